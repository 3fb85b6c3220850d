// A terminal device on POSIX systems, through termios.
#include "PortKind.h"
#include "ResultText.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <termios.h>
#include <unistd.h>

namespace {

// errno as the Windows system error code that the kit reports (CSerial::EResult);
// on an open line, EIO is the line hanging up (LineError: 1167).
//   ENOENT, ENODEV, ENXIO,        2  ERROR_FILE_NOT_FOUND    no such device
//   ENOTDIR
//   EACCES, EPERM, EBUSY, EAGAIN  5  ERROR_ACCESS_DENIED     held elsewhere or refused
//   EBADF                         6  ERROR_INVALID_HANDLE
//   EMFILE, ENFILE                4  ERROR_TOO_MANY_OPEN_FILES
//   ENOMEM                        8  ERROR_NOT_ENOUGH_MEMORY
//   EINVAL                       87  ERROR_INVALID_PARAMETER
//   ENAMETOOLONG                206  ERROR_FILENAME_EXCED_RANGE
//   ENOTTY                     1200  ERROR_BAD_DEVICE        not a serial device
//   EIO                        1117  ERROR_IO_DEVICE
//   anything else                31  ERROR_GEN_FAILURE
int WindowsCode(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return CSerial::EResultNoSuchPort;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EAGAIN:
        return CSerial::EResultAccessDenied;
    case EBADF:
        return CSerial::EResultNotOpen;
    case EMFILE:
    case ENFILE:
        return CSerial::EResultTooManyOpenFiles;
    case ENOMEM:
        return CSerial::EResultNoMemory;
    case EINVAL:
        return CSerial::EResultInvalidParameter;
    case ENAMETOOLONG:
        return CSerial::EResultNameTooLong;
    case ENOTTY:
        return CSerial::EResultNotASerialPort;
    case EIO:
        return CSerial::EResultIoError;
    default:
        return CSerial::EResultDeviceFailure;
    }
}

int LastError() { return WindowsCode(errno); }

// errno of a read or write: there EIO means the line hung up (a pseudo-terminal
// whose master closed, an adapter unplugged).
int LineError() { return errno == EIO ? CSerial::EResultDeviceNotConnected : LastError(); }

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

// RTS/CTS flow control is no part of POSIX termios; where the system has
// none, hardware handshaking is refused.
#ifdef CRTSCTS
const tcflag_t kHardwareFlowControl = CRTSCTS;
#else
const tcflag_t kHardwareFlowControl = 0;
#endif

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

int Apply(int fd, const termios& tio) { return tcsetattr(fd, TCSANOW, &tio) == 0 ? CSerial::EResultSuccess : LastError(); }

// Linux's pseudo-terminal slaves (Unix98 majors 136-143, the old BSD ones 3)
// hold 8 data bits without parity whatever they are told.
bool IsPseudoTerminal(dev_t device)
{
#ifdef __linux__
    const unsigned int number = major(device);
    return number == 3 || (number >= 136 && number <= 143);
#else
    (void)device;
    return false;
#endif
}

// glibc reads the line back after setting it, and calls a data size or a
// parity that the driver did not take EINVAL, though the rest was set. A
// pseudo-terminal holds 8 data bits without parity whatever it is told:
// there that is no fault, else the same settings would fail every connect
// after the first.
int ApplyHeld(int fd, const termios& wanted, bool pseudoTerminal)
{
    if (tcsetattr(fd, TCSANOW, &wanted) == 0 || (errno == EINVAL && pseudoTerminal))
        return CSerial::EResultSuccess;
    return LastError();
}

// Sets the data bits, parity and stop bits that are given; false for a value termios cannot take.
bool SetFraming(const SerialLineSettings& change, termios& tio)
{
    if (change.dataBits != CSerial::EDataUnknown) {
        tio.c_cflag &= ~CSIZE;
        switch (change.dataBits) {
        case CSerial::EData5: tio.c_cflag |= CS5; break;
        case CSerial::EData6: tio.c_cflag |= CS6; break;
        case CSerial::EData7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8; break;
        }
    }
    if (change.parity != CSerial::EParUnknown) {
        tio.c_cflag &= ~(PARENB | PARODD);
        switch (change.parity) {
        case CSerial::EParNone: break;
        case CSerial::EParOdd: tio.c_cflag |= PARENB | PARODD; break;
        case CSerial::EParEven: tio.c_cflag |= PARENB; break;
#ifdef CMSPAR
        case CSerial::EParMark: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
        case CSerial::EParSpace: tio.c_cflag |= PARENB | CMSPAR; break;
#endif
        default: return false;  // mark and space parity are Linux's own
        }
#ifdef CMSPAR
        if (change.parity != CSerial::EParMark && change.parity != CSerial::EParSpace)
            tio.c_cflag &= ~CMSPAR;
#endif
        if (change.parity == CSerial::EParNone)
            tio.c_iflag &= ~INPCK;
        else
            tio.c_iflag |= INPCK;
    }
    switch (change.stopBits) {
    case CSerial::EStopUnknown: break;
    case CSerial::EStop1: tio.c_cflag &= ~CSTOPB; break;
    case CSerial::EStop2: tio.c_cflag |= CSTOPB; break;
    // A UART sends one and a half stop bits for two with five data bits.
    case CSerial::EStop1_5:
        if ((tio.c_cflag & CSIZE) != CS5)
            return false;
        tio.c_cflag |= CSTOPB;
        break;
    default: return false;
    }
    return true;
}

CSerial::EParity ParityOf(const termios& tio)
{
    if (!(tio.c_cflag & PARENB))
        return CSerial::EParNone;
#ifdef CMSPAR
    if (tio.c_cflag & CMSPAR)
        return (tio.c_cflag & PARODD) ? CSerial::EParMark : CSerial::EParSpace;
#endif
    return (tio.c_cflag & PARODD) ? CSerial::EParOdd : CSerial::EParEven;
}

class NativePort : public SerialPortKind {
public:
    NativePort(int fd, bool pseudoTerminal) : m_fd(fd), m_pseudoTerminal(pseudoTerminal) {}
    ~NativePort() override { close(m_fd); }

    int GetSettings(SerialLineSettings& settings) override;
    int ChangeSettings(const SerialLineSettings& change) override;
    int Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline) override;
    int Read(void* buffer, std::size_t length, std::size_t& received) override;
    int ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs) override;
    int Purge() override { return tcflush(m_fd, TCIFLUSH) == 0 ? CSerial::EResultSuccess : LastError(); }

private:
    // Reads what poll found arrived; `revents` tells a read of nothing after a hang-up.
    int TakeArrived(void* buffer, std::size_t length, std::size_t& received, short revents);

    const int m_fd;
    const bool m_pseudoTerminal;
};

int NativePort::ChangeSettings(const SerialLineSettings& change)
{
    termios tio;
    if (tcgetattr(m_fd, &tio) != 0)
        return LastError();
    if (change.baudrate != CSerial::EBaudUnknown) {
        const BaudEntry* entry = nullptr;
        for (const BaudEntry& candidate : kBaudTable)
            if (candidate.baudrate == change.baudrate)
                entry = &candidate;
        if (entry == nullptr || cfsetispeed(&tio, entry->speed) != 0 || cfsetospeed(&tio, entry->speed) != 0)
            return CSerial::EResultInvalidParameter;
    }
    if (!SetFraming(change, tio))
        return CSerial::EResultInvalidParameter;
    if (change.handshake == CSerial::EHandshakeHardware && kHardwareFlowControl == 0)
        return CSerial::EResultInvalidParameter;
    if (change.handshake != CSerial::EHandshakeUnknown) {
        tio.c_cflag &= ~kHardwareFlowControl;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        if (change.handshake == CSerial::EHandshakeHardware)
            tio.c_cflag |= kHardwareFlowControl;
        else if (change.handshake == CSerial::EHandshakeSoftware)
            tio.c_iflag |= IXON | IXOFF;
    }
    const int result = ApplyHeld(m_fd, tio, m_pseudoTerminal);
    if (result != CSerial::EResultSuccess || change.handshake != CSerial::EHandshakeOff)
        return result;
    // Without handshaking DTR and RTS are dropped. Lines without modem
    // control (pseudo-terminals, some adapters) refuse this, which is harmless,
    // as is a system whose terminals have no modem-control requests.
#ifdef TIOCMBIC
    const int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(m_fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
        return LastError();
#endif
    return CSerial::EResultSuccess;
}

int NativePort::GetSettings(SerialLineSettings& settings)
{
    termios tio;
    if (tcgetattr(m_fd, &tio) != 0)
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
    settings.parity = ParityOf(tio);
    settings.stopBits = !(tio.c_cflag & CSTOPB)       ? CSerial::EStop1
                        : (tio.c_cflag & CSIZE) == CS5 ? CSerial::EStop1_5
                                                       : CSerial::EStop2;
    const bool hardware = tio.c_cflag & kHardwareFlowControl;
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
    return CSerial::EResultSuccess;
}

int NativePort::Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline)
{
    const char* bytes = static_cast<const char*>(data);
    while (written < length) {
        const ssize_t count = write(m_fd, bytes + written, length - written);
        if (count >= 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return LineError();
        pollfd writable = {m_fd, POLLOUT, 0};
        const int ready = poll(&writable, 1, deadline.MillisecondsLeft());
        if (ready < 0 && errno != EINTR)
            return LastError();
        if (ready == 0) {
            // The rest of a frame must not reach the device later, glued to the next one.
            tcflush(m_fd, TCOFLUSH);
            return CSerial::EResultTimeout;
        }
        if (writable.revents & POLLHUP)
            return CSerial::EResultDeviceNotConnected;
    }
    return CSerial::EResultSuccess;
}

// One poll tells whether anything has arrived and whether the line hung up,
// so that a read of an empty line makes one call; only what has arrived is read.
int NativePort::Read(void* buffer, std::size_t length, std::size_t& received)
{
    if (length == 0)
        return CSerial::EResultSuccess;
    pollfd line = {m_fd, POLLIN, 0};
    const int ready = poll(&line, 1, 0);
    if (ready < 0)
        return errno == EINTR ? CSerial::EResultSuccess : LastError();
    if (ready == 0)
        return CSerial::EResultSuccess;
    if (!(line.revents & POLLIN))
        return (line.revents & (POLLHUP | POLLERR)) ? CSerial::EResultDeviceNotConnected : CSerial::EResultSuccess;
    return TakeArrived(buffer, length, received, line.revents);
}

int NativePort::TakeArrived(void* buffer, std::size_t length, std::size_t& received, short revents)
{
    for (;;) {
        const ssize_t count = read(m_fd, buffer, length);
        if (count > 0) {
            received = static_cast<std::size_t>(count);
            return CSerial::EResultSuccess;
        }
        if (count == 0)
            return (revents & (POLLHUP | POLLERR)) ? CSerial::EResultDeviceNotConnected : CSerial::EResultSuccess;
        if (errno == EAGAIN)
            return CSerial::EResultSuccess;
        if (errno != EINTR)
            return LineError();
    }
}

int NativePort::ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs)
{
    pollfd readable = {m_fd, POLLIN, 0};
    const int ready = poll(&readable, 1, timeoutMs);
    if (ready < 0 && errno != EINTR)
        return LastError();
    if (ready <= 0 || length == 0)
        return CSerial::EResultSuccess;
    if (!(readable.revents & POLLIN))
        return (readable.revents & (POLLHUP | POLLERR)) ? CSerial::EResultDeviceNotConnected : CSerial::EResultSuccess;
    return TakeArrived(buffer, length, received, readable.revents);
}

// The name of the user this process runs as, or its uid.
std::string UserName()
{
    std::string user = "uid " + std::to_string(static_cast<unsigned long long>(geteuid()));
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        user = found->pw_name;
    return user;
}

}

int OpenNativePort(const std::string& target, unsigned long, unsigned long, LineClaim& claim, PortKindPointer& port)
{
    // A line is its device, whatever path or link reaches it. Only a
    // character device can be one; anything else is not opened at all.
    struct stat device;
    if (stat(target.c_str(), &device) != 0)
        return LastError();
    if (!S_ISCHR(device.st_mode))
        return CSerial::EResultNotASerialPort;
    int result = claim.Claim("device:" + std::to_string(static_cast<unsigned long long>(device.st_rdev)));
    if (result != CSerial::EResultSuccess)
        return result;
    // Opened before anything is locked: a process that may not open the line
    // takes no lock that would keep out one that may.
    const int fd = open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            claim.failureText = PermissionDeniedText(UserName(), target);
        return WindowsCode(error);
    }
    // flock on the device is the lock Linux hosts meet, and other programs
    // that take it (picocom, say); the kernel lets go of it when the holder
    // dies. TIOCEXCL would outlive a killed holder and not stop root anyway.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        result = errno == EWOULDBLOCK ? CSerial::EResultAccessDenied : LastError();
    // A Windows host under Wine takes no flock: it meets the lock on the
    // file of the device's own path, as it finds it too (LineLock_posix.cpp).
    char* reached = result == CSerial::EResultSuccess ? realpath(target.c_str(), nullptr) : nullptr;
    if (result == CSerial::EResultSuccess && reached == nullptr)
        result = LastError();
    if (reached != nullptr) {
        result = claim.Lock(std::string("serial:") + reached, LockTrust::kOwnerOnly);
        std::free(reached);
    }
    termios tio;
    if (result == CSerial::EResultSuccess) {
        if (tcgetattr(fd, &tio) != 0) {
            result = LastError();
        } else {
            MakeRaw(tio);
            result = Apply(fd, tio);
        }
    }
    if (result == CSerial::EResultSuccess) {
        port.reset(new (std::nothrow) NativePort(fd, IsPseudoTerminal(device.st_rdev)));
        if (port)
            return CSerial::EResultSuccess;
        result = CSerial::EResultNoMemory;
    }
    close(fd);
    return result;
}
