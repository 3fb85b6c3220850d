// CSerial on POSIX systems, through termios. A name COM<n> is the device in
// OPTISWAP_COM<n>, else /dev/ttyS<n-1>, the mapping Wine uses too.
#include "SerialBackend.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct CSerial::Port {
    int fd;
};

namespace {

// errno as the Windows system error code that the kit reports.
//   ENOENT, ENODEV, ENXIO         2  ERROR_FILE_NOT_FOUND    no such device
//   EACCES, EPERM, EBUSY, EAGAIN  5  ERROR_ACCESS_DENIED     held elsewhere or refused
//   EBADF                         6  ERROR_INVALID_HANDLE
//   EMFILE, ENFILE                4  ERROR_TOO_MANY_OPEN_FILES
//   ENOMEM                        8  ERROR_NOT_ENOUGH_MEMORY
//   EINVAL                       87  ERROR_INVALID_PARAMETER
//   ENOTTY                        1  ERROR_INVALID_FUNCTION  not a serial device
//   EIO                        1117  ERROR_IO_DEVICE         the line went away
//   anything else                31  ERROR_GEN_FAILURE
int WindowsCode(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return kSerialFileNotFound;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EAGAIN:
        return kSerialAccessDenied;
    case EBADF:
        return kSerialInvalidHandle;
    case EMFILE:
    case ENFILE:
        return 4;
    case ENOMEM:
        return 8;
    case EINVAL:
        return kSerialInvalidParameter;
    case ENOTTY:
        return 1;
    case EIO:
        return 1117;
    default:
        return 31;
    }
}

int LastError() { return WindowsCode(errno); }

// errno of a read or write: there EIO means the line hung up (a pseudo-terminal
// whose master closed, an adapter unplugged).
int LineError() { return errno == EIO ? kSerialDeviceNotConnected : LastError(); }

// The device path for a name COM<n>; false when there is none.
bool DevicePath(const wchar_t* device, char (&path)[PATH_MAX])
{
    if (std::wcsncmp(device, L"COM", 3) != 0 || device[3] == L'\0')
        return false;
    long number = 0;
    for (const wchar_t* digit = device + 3; *digit != L'\0'; ++digit) {
        if (*digit < L'0' || *digit > L'9' || number > INT_MAX / 10)
            return false;
        number = number * 10 + (*digit - L'0');
    }
    char variable[32];
    std::snprintf(variable, sizeof variable, "OPTISWAP_COM%ld", number);
    if (const char* configured = std::getenv(variable)) {
        const int length = std::snprintf(path, sizeof path, "%s", configured);
        return *configured != '\0' && length < static_cast<int>(sizeof path);
    }
    if (number < 1)
        return false;
    std::snprintf(path, sizeof path, "/dev/ttyS%ld", number - 1);
    return true;
}

// A Windows COM port has no line discipline: no echo, no line editing, no
// CR/NL translation, no signals, and no XON/XOFF, which the line discipline
// does here and every terminal starts with; left on, one XOFF byte from the
// device would stop every later write for good. Bit rate, framing and
// hardware flow control stay.
void MakeRaw(termios& tio)
{
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

struct BaudEntry {
    CSerial::EBaudrate baudrate;
    speed_t speed;
};

const BaudEntry kBaudTable[] = {
    {CSerial::EBaud110, B110},       {CSerial::EBaud300, B300},       {CSerial::EBaud600, B600},
    {CSerial::EBaud1200, B1200},     {CSerial::EBaud2400, B2400},     {CSerial::EBaud4800, B4800},
    {CSerial::EBaud9600, B9600},     {CSerial::EBaud19200, B19200},   {CSerial::EBaud38400, B38400},
    {CSerial::EBaud57600, B57600},   {CSerial::EBaud115200, B115200},
};

int Apply(int fd, const termios& tio) { return tcsetattr(fd, TCSANOW, &tio) == 0 ? kSerialSuccess : LastError(); }

}

namespace serial_backend {

int Open(const wchar_t* device, unsigned long, unsigned long, CSerial::Port*& port)
{
    char path[PATH_MAX];
    if (!DevicePath(device, path))
        return kSerialFileNotFound;
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return LastError();
    // flock alone makes the port exclusive: it refuses a second opener, in
    // this process or another, and the kernel lets go of it when the holder
    // dies. TIOCEXCL would outlive a killed holder and not stop root anyway.
    termios tio;
    int result = kSerialSuccess;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        result = errno == EWOULDBLOCK ? kSerialAccessDenied : LastError();
    else if (tcgetattr(fd, &tio) != 0)
        result = LastError();
    else {
        MakeRaw(tio);
        result = Apply(fd, tio);
    }
    if (result == kSerialSuccess) {
        port = new (std::nothrow) CSerial::Port{fd};
        if (port != nullptr)
            return kSerialSuccess;
        result = 8;
    }
    close(fd);
    return result;
}

void Close(CSerial::Port* port)
{
    close(port->fd);
    delete port;
}

int Setup(CSerial::Port& port, CSerial::EBaudrate baudrate, CSerial::EDataBits dataBits, CSerial::EParity parity,
          CSerial::EStopBits stopBits)
{
    termios tio;
    if (tcgetattr(port.fd, &tio) != 0)
        return LastError();
    const BaudEntry* entry = nullptr;
    for (const BaudEntry& candidate : kBaudTable)
        if (candidate.baudrate == baudrate)
            entry = &candidate;
    if (entry == nullptr || cfsetispeed(&tio, entry->speed) != 0 || cfsetospeed(&tio, entry->speed) != 0)
        return kSerialInvalidParameter;

    tio.c_cflag &= ~CSIZE;
    switch (dataBits) {
    case CSerial::EData5: tio.c_cflag |= CS5; break;
    case CSerial::EData6: tio.c_cflag |= CS6; break;
    case CSerial::EData7: tio.c_cflag |= CS7; break;
    case CSerial::EData8: tio.c_cflag |= CS8; break;
    default: return kSerialInvalidParameter;
    }

    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (parity) {
    case CSerial::EParNone: break;
    case CSerial::EParOdd: tio.c_cflag |= PARENB | PARODD; break;
    case CSerial::EParEven: tio.c_cflag |= PARENB; break;
    case CSerial::EParMark: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case CSerial::EParSpace: tio.c_cflag |= PARENB | CMSPAR; break;
    default: return kSerialInvalidParameter;
    }
    if (parity == CSerial::EParNone)
        tio.c_iflag &= ~INPCK;
    else
        tio.c_iflag |= INPCK;

    switch (stopBits) {
    case CSerial::EStop1: tio.c_cflag &= ~CSTOPB; break;
    case CSerial::EStop2: tio.c_cflag |= CSTOPB; break;
    default: return kSerialInvalidParameter;  // termios has no one and a half stop bits
    }
    return Apply(port.fd, tio);
}

int SetupHandshaking(CSerial::Port& port, CSerial::EHandshake handshake)
{
    termios tio;
    if (tcgetattr(port.fd, &tio) != 0)
        return LastError();
    tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    switch (handshake) {
    case CSerial::EHandshakeOff: break;
    case CSerial::EHandshakeHardware: tio.c_cflag |= CRTSCTS; break;
    case CSerial::EHandshakeSoftware: tio.c_iflag |= IXON | IXOFF; break;
    default: return kSerialInvalidParameter;
    }
    const int result = Apply(port.fd, tio);
    if (result != kSerialSuccess || handshake != CSerial::EHandshakeOff)
        return result;
    // Without handshaking DTR and RTS are dropped. Lines without modem
    // control (pseudo-terminals, some adapters) refuse this, which is harmless.
    const int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(port.fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
        return LastError();
    return kSerialSuccess;
}

int GetSettings(const CSerial::Port& port, SerialLineSettings& settings)
{
    termios tio;
    if (tcgetattr(port.fd, &tio) != 0)
        return LastError();
    settings.baudrate = CSerial::EBaudUnknown;
    for (const BaudEntry& entry : kBaudTable)
        if (entry.speed == cfgetospeed(&tio))
            settings.baudrate = entry.baudrate;
    switch (tio.c_cflag & CSIZE) {
    case CS5: settings.dataBits = CSerial::EData5; break;
    case CS6: settings.dataBits = CSerial::EData6; break;
    case CS7: settings.dataBits = CSerial::EData7; break;
    default: settings.dataBits = CSerial::EData8; break;
    }
    if (!(tio.c_cflag & PARENB))
        settings.parity = CSerial::EParNone;
    else if (tio.c_cflag & CMSPAR)
        settings.parity = (tio.c_cflag & PARODD) ? CSerial::EParMark : CSerial::EParSpace;
    else
        settings.parity = (tio.c_cflag & PARODD) ? CSerial::EParOdd : CSerial::EParEven;
    settings.stopBits = (tio.c_cflag & CSTOPB) ? CSerial::EStop2 : CSerial::EStop1;
    const bool hardware = tio.c_cflag & CRTSCTS;
    const bool software = (tio.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF);
    const bool anySoftware = tio.c_iflag & (IXON | IXOFF);
    if (!hardware && !anySoftware)
        settings.handshake = CSerial::EHandshakeOff;
    else if (hardware && !anySoftware)
        settings.handshake = CSerial::EHandshakeHardware;
    else if (software && !hardware)
        settings.handshake = CSerial::EHandshakeSoftware;
    else
        settings.handshake = CSerial::EHandshakeUnknown;
    return kSerialSuccess;
}

int Write(CSerial::Port& port, const void* data, std::size_t length, std::size_t& written, WriteDeadline& deadline)
{
    const char* bytes = static_cast<const char*>(data);
    while (written < length) {
        const ssize_t count = write(port.fd, bytes + written, length - written);
        if (count >= 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return LineError();
        pollfd writable = {port.fd, POLLOUT, 0};
        const int ready = poll(&writable, 1, deadline.MillisecondsLeft());
        if (ready < 0 && errno != EINTR)
            return LastError();
        if (ready == 0) {
            // The rest of a frame must not reach the device later, glued to the next one.
            tcflush(port.fd, TCOFLUSH);
            return kSerialTimeout;
        }
        if (writable.revents & POLLHUP)
            return kSerialDeviceNotConnected;
    }
    return kSerialSuccess;
}

int Read(CSerial::Port& port, void* buffer, std::size_t length, std::size_t& received)
{
    for (;;) {
        const ssize_t count = read(port.fd, buffer, length);
        if (count > 0) {
            received = static_cast<std::size_t>(count);
            return kSerialSuccess;
        }
        if (count == 0) {
            // A raw line that returns at once gives 0 both when nothing has
            // arrived and when it has hung up; only poll tells them apart.
            pollfd line = {port.fd, POLLIN, 0};
            if (length > 0 && poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR)))
                return kSerialDeviceNotConnected;
            return kSerialSuccess;
        }
        if (errno == EAGAIN)
            return kSerialSuccess;
        if (errno != EINTR)
            return LineError();
    }
}

int ReadWait(CSerial::Port& port, void* buffer, std::size_t length, std::size_t& received, int timeoutMs)
{
    pollfd readable = {port.fd, POLLIN, 0};
    const int ready = poll(&readable, 1, timeoutMs);
    if (ready < 0 && errno != EINTR)
        return LastError();
    if (ready <= 0)
        return kSerialSuccess;
    return Read(port, buffer, length, received);
}

int Purge(CSerial::Port& port) { return tcflush(port.fd, TCIFLUSH) == 0 ? kSerialSuccess : LastError(); }

}
