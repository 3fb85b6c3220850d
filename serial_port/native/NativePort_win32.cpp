// A Windows COM port, through plain (not overlapped) ReadFile and WriteFile:
// under Wine an overlapped transfer costs several server round trips more
// than a plain one, a third of a position query, and the driver's time-outs
// bound every wait as well as an overlapped wait would.
//
// Writes: the driver's write time-outs are the kit's bound of writes. Reads:
// the driver's total time-out is the wait of the read that waits, set only
// when it changes; a read of no more than ClearCommError reports as queued
// completes at once, whatever the time-outs, which is how Read takes what has
// arrived. (Under Wine the driver's "return at once" setting pends on an
// empty port; a total time-out is honoured.)
#include "PortKind.h"
#include "ResultText.h"
#include "Utf8.h"
#include "Wine.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <new>
#include <string>

namespace {

int LastError() { return static_cast<int>(GetLastError()); }

// The error of a read or write. A line that hung up is reported as not ready
// or as a broken pipe (Wine, when the far end of its pseudo-terminal closed,
// the one for a write, the other for a read), or as a device removed or no
// longer there (an adapter unplugged).
int LineError()
{
    switch (const DWORD error = GetLastError()) {
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
        return CSerial::EResultDeviceNotConnected;
    default:
        return static_cast<int>(error);
    }
}

// The one name of a port, however it was written: upper case, without the
// device namespace prefix.
OptiswapString LineName(OptiswapString device)
{
    if (device.compare(0, 4, L"\\\\.\\") == 0)
        device.erase(0, 4);
    for (wchar_t& c : device)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return device;
}

// A system error of opening and setting up a port as the code Linux gives for
// the same cause (WindowsCode in NativePort_posix.cpp), so that a host hears
// one reason on either system.
int OpenError(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:  // /dev/pts/1 as \\.\/dev/pts/1
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_DEV_TYPE:
    case ERROR_BAD_UNIT:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
        return CSerial::EResultNoSuchPort;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_DEVICE_IN_USE:
        return CSerial::EResultAccessDenied;
    case ERROR_TOO_MANY_OPEN_FILES:
        return CSerial::EResultTooManyOpenFiles;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
        return CSerial::EResultNoMemory;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        return CSerial::EResultInvalidName;
    case ERROR_FILENAME_EXCED_RANGE:
        return CSerial::EResultNameTooLong;
    case ERROR_INVALID_PARAMETER:
        return CSerial::EResultInvalidParameter;
    case ERROR_INVALID_FUNCTION:  // a device without the serial calls
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_HANDLE:    // CON, which no file handle reaches
    case ERROR_BAD_DEVICE:
        return CSerial::EResultNotASerialPort;
    case ERROR_IO_DEVICE:
        return CSerial::EResultIoError;
    default:
        return CSerial::EResultDeviceFailure;
    }
}

int OpenError() { return OpenError(GetLastError()); }

// Claims the line that `file` reached. Under Wine, whose ports are Linux
// devices and which lets a port open twice, the line is the Linux device the
// name reaches (two COM links to one device, a \\.\Z:\dev\... path to it are
// one line), claimed in the lock Linux hosts and other prefixes take too. On
// Windows the system refuses a second opener itself, and the line is its name.
int ClaimLine(HANDLE file, const OptiswapString& device, LineClaim& claim)
{
    wchar_t reached[MAX_PATH];
    const DWORD length = GetFinalPathNameByHandleW(file, reached, MAX_PATH, FILE_NAME_NORMALIZED);
    std::string unixPath;
    if (length > 0 && length < MAX_PATH && WineUnixPath(reached, unixPath)) {
        const std::string key = "serial:" + unixPath;
        const int result = claim.Claim(key);
        return result == CSerial::EResultSuccess ? claim.Lock(key, LockTrust::kOwnerOnly) : result;
    }
    return claim.Claim("serial:" + ToUtf8(LineName(device)));
}

// What a user who may not open a port is told under Wine, where a port opens
// as often as asked and a refusal is the Linux device's permission. On
// Windows a port held by another program is refused the same way, and the
// code's own text stays.
void TellWhyRefused(const OptiswapString& device, DWORD error, LineClaim& claim)
{
    std::string unixPath;
    if (error != ERROR_ACCESS_DENIED || !WineUnixPath(L"C:\\", unixPath))
        return;
    wchar_t user[257];
    DWORD length = 257;
    const std::string name = GetUserNameW(user, &length) && length > 0 ? ToUtf8(OptiswapString(user, length - 1)) : "?";
    claim.failureText = PermissionDeniedText(name, ToUtf8(device));
}

// The DCB fields each flow-control mode sets. GetSettings recognises a mode by
// its flow-control flags alone: Wine reports the DTR and RTS lines as enabled
// whatever was set.
struct FlowControl {
    CSerial::EHandshake mode;
    DWORD ctsFlow;
    DWORD dsrFlow;
    DWORD dtrControl;
    DWORD rtsControl;
    DWORD xonXoff;
};

const FlowControl kFlowControls[] = {
    {CSerial::EHandshakeOff, FALSE, FALSE, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, FALSE},
    {CSerial::EHandshakeHardware, TRUE, FALSE, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, FALSE},
    {CSerial::EHandshakeSoftware, FALSE, FALSE, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, TRUE},
};

const char kXon = 0x11;
const char kXoff = 0x13;

// The longest piece of a read's wait. Under Wine a read's wait does not end
// when the line hangs up: it runs its whole time and reports nothing
// received, and only the next call fails. A wait goes in pieces of at most
// this, the line asked after each piece that ran out, so that a hang-up ends
// it this soon. A position query's answer wait fits in one piece.
const DWORD kHangUpCheckMs = 50;

class NativePort : public SerialPortKind {
public:
    explicit NativePort(HANDLE file) : m_file(file) {}
    ~NativePort() override { CloseHandle(m_file); }

    int Configure(const wchar_t* device, unsigned long inQueue, unsigned long outQueue);
    int GetSettings(SerialLineSettings& settings) override;
    int ChangeSettings(const SerialLineSettings& change) override;
    int Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline) override;
    int Read(void* buffer, std::size_t length, std::size_t& received) override;
    int ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs) override;
    int ReadAwaited(void* buffer, std::size_t length, std::size_t& received, int timeoutMs,
                    std::size_t awaited) override;
    bool CountWaiting(std::size_t& count) override
    {
        DWORD queued = 0;
        if (CountQueued(queued) != CSerial::EResultSuccess)
            return false;
        count = queued;
        return true;
    }
    int Purge() override
    {
        return PurgeComm(m_file, PURGE_RXCLEAR | PURGE_RXABORT) ? CSerial::EResultSuccess : LastError();
    }

private:
    bool GetState(DCB& dcb) const
    {
        dcb = DCB();
        dcb.DCBlength = sizeof dcb;
        return GetCommState(m_file, &dcb) != FALSE;
    }
    int SetState(DCB& dcb) { return SetCommState(m_file, &dcb) ? CSerial::EResultSuccess : LastError(); }

    int ReadFor(void* buffer, DWORD length, DWORD& received);
    int SetReadWait(DWORD waitMs);
    int CountQueued(DWORD& queued);
    int ReadQueued(void* buffer, std::size_t length, DWORD queued, std::size_t& received);

    const HANDLE m_file;
    COMMTIMEOUTS m_timeouts = COMMTIMEOUTS();  // as set on the port
};

// The system's stored line settings for the port; without any it can apply, the line stays as it is.
void ApplyDefaultConfig(HANDLE file, const wchar_t* device)
{
    COMMCONFIG config = COMMCONFIG();
    config.dwSize = sizeof config;
    DWORD size = sizeof config;
    if (GetDefaultCommConfigW(device, &config, &size))
        SetCommConfig(file, &config, size);
}

int NativePort::Configure(const wchar_t* device, unsigned long inQueue, unsigned long outQueue)
{
    ApplyDefaultConfig(m_file, device);
    // With abort-on-error one line error (a framing error, an overrun) fails
    // every later read and write until someone calls ClearCommError.
    DCB dcb;
    if (!GetState(dcb))
        return CSerial::EResultNotASerialPort;  // a file, NUL, a pipe: no line settings
    if (dcb.fAbortOnError) {
        dcb.fAbortOnError = FALSE;
        if (!SetCommState(m_file, &dcb))
            return OpenError();
    }
    m_timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>(kWriteBoundPerByte.count());
    m_timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(kWriteBoundBase.count());
    if (!SetCommTimeouts(m_file, &m_timeouts))
        return OpenError();
    if ((inQueue != 0 || outQueue != 0) && !SetupComm(m_file, inQueue, outQueue))
        return OpenError();
    return CSerial::EResultSuccess;
}

int NativePort::ChangeSettings(const SerialLineSettings& change)
{
    DCB dcb;
    if (!GetState(dcb))
        return LastError();
    if (change.baudrate != CSerial::EBaudUnknown)
        dcb.BaudRate = static_cast<DWORD>(change.baudrate);
    if (change.dataBits != CSerial::EDataUnknown)
        dcb.ByteSize = static_cast<BYTE>(change.dataBits);
    if (change.parity != CSerial::EParUnknown) {
        dcb.Parity = static_cast<BYTE>(change.parity);
        dcb.fParity = change.parity != CSerial::EParNone;
    }
    if (change.stopBits != CSerial::EStopUnknown)
        dcb.StopBits = static_cast<BYTE>(change.stopBits);
    if (change.handshake != CSerial::EHandshakeUnknown) {
        const FlowControl* flow = std::find_if(std::begin(kFlowControls), std::end(kFlowControls),
                                               [&change](const FlowControl& f) { return f.mode == change.handshake; });
        dcb.fOutxCtsFlow = flow->ctsFlow;
        dcb.fOutxDsrFlow = flow->dsrFlow;
        dcb.fDtrControl = flow->dtrControl;
        dcb.fRtsControl = flow->rtsControl;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = flow->xonXoff;
        dcb.fInX = flow->xonXoff;
        if (flow->xonXoff) {
            dcb.XonChar = kXon;
            dcb.XoffChar = kXoff;
        }
    }
    return SetState(dcb);
}

int NativePort::GetSettings(SerialLineSettings& settings)
{
    DCB dcb;
    if (!GetState(dcb))
        return LastError();
    settings.baudrate =
        BaudrateOf(dcb.BaudRate);
    settings.dataBits = dcb.ByteSize >= CSerial::EData5 && dcb.ByteSize <= CSerial::EData8
                            ? static_cast<CSerial::EDataBits>(dcb.ByteSize)
                            : CSerial::EDataUnknown;
    settings.parity = dcb.Parity <= CSerial::EParSpace ? static_cast<CSerial::EParity>(dcb.Parity) : CSerial::EParUnknown;
    settings.stopBits =
        dcb.StopBits <= CSerial::EStop2 ? static_cast<CSerial::EStopBits>(dcb.StopBits) : CSerial::EStopUnknown;
    settings.handshake = CSerial::EHandshakeUnknown;
    for (const FlowControl& flow : kFlowControls) {
        if (dcb.fOutxCtsFlow == flow.ctsFlow && dcb.fOutxDsrFlow == flow.dsrFlow && dcb.fOutX == flow.xonXoff &&
            dcb.fInX == flow.xonXoff)
            settings.handshake = flow.mode;
    }
    return CSerial::EResultSuccess;
}

int NativePort::Write(const void* data, std::size_t length, std::size_t& written, Deadline&)
{
    if (length > MAXDWORD)
        return CSerial::EResultInvalidParameter;
    DWORD count = 0;
    int result = WriteFile(m_file, data, static_cast<DWORD>(length), &count, nullptr) ? CSerial::EResultSuccess
                                                                                       : LineError();
    written = count;
    // A short write, or Wine's ERROR_TIMEOUT, is the bound of writes running out.
    if (result == ERROR_TIMEOUT || (result == CSerial::EResultSuccess && count != length)) {
        result = CSerial::EResultTimeout;
        // The rest of a frame must not reach the device later, glued to the next one.
        PurgeComm(m_file, PURGE_TXABORT | PURGE_TXCLEAR);
    }
    return result;
}

// Reads `length` bytes, waiting for them as the read time-outs say; `received`
// holds how many came, fewer when the wait ran out.
int NativePort::ReadFor(void* buffer, DWORD length, DWORD& received)
{
    if (ReadFile(m_file, buffer, length, &received, nullptr))
        return CSerial::EResultSuccess;
    // Windows ends a timed-out read with success and fewer bytes; Wine with ERROR_TIMEOUT.
    return GetLastError() == ERROR_TIMEOUT ? CSerial::EResultSuccess : LineError();
}

int NativePort::SetReadWait(DWORD waitMs)
{
    if (m_timeouts.ReadTotalTimeoutConstant == waitMs)
        return CSerial::EResultSuccess;
    COMMTIMEOUTS timeouts = m_timeouts;
    timeouts.ReadTotalTimeoutConstant = waitMs;
    if (!SetCommTimeouts(m_file, &timeouts))
        return LastError();
    m_timeouts = timeouts;
    return CSerial::EResultSuccess;
}

int NativePort::CountQueued(DWORD& queued)
{
    DWORD errors = 0;
    COMSTAT status = COMSTAT();
    if (!ClearCommError(m_file, &errors, &status))
        return LineError();
    queued = status.cbInQue;
    return CSerial::EResultSuccess;
}

// A read of no more than is queued completes at once, on Windows and under Wine.
int NativePort::ReadQueued(void* buffer, std::size_t length, DWORD queued, std::size_t& received)
{
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(length, queued));
    DWORD got = 0;
    const int result = count == 0 ? CSerial::EResultSuccess : ReadFor(buffer, count, got);
    received = got;
    return result;
}

int NativePort::Read(void* buffer, std::size_t length, std::size_t& received)
{
    DWORD queued = 0;
    const int result = CountQueued(queued);
    if (result != CSerial::EResultSuccess)
        return result;
    return ReadQueued(buffer, length, queued, received);
}

int NativePort::ReadAwaited(void* buffer, std::size_t length, std::size_t& received, int timeoutMs,
                            std::size_t awaited)
{
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(std::min(length, awaited), MAXDWORD));
    unsigned char* const bytes = static_cast<unsigned char*>(buffer);
    Deadline deadline{std::chrono::milliseconds(timeoutMs)};
    int result = CSerial::EResultSuccess;
    DWORD got = 0;
    for (int left = deadline.MillisecondsLeft(); result == CSerial::EResultSuccess && got < count && left > 0;
         left = deadline.MillisecondsLeft()) {
        result = SetReadWait(std::min(static_cast<DWORD>(left), kHangUpCheckMs));
        DWORD piece = 0;
        if (result == CSerial::EResultSuccess)
            result = ReadFor(bytes + got, count - got, piece);
        got += piece;
        DWORD queued = 0;
        if (result == CSerial::EResultSuccess && got < count)
            result = CountQueued(queued);  // fails once the line has hung up
    }
    received = got;
    if (result != CSerial::EResultSuccess || got < count || count == length)
        return result;
    // What else has arrived, without waiting.
    std::size_t more = 0;
    result = Read(bytes + got, length - got, more);
    received += more;
    return result;
}

int NativePort::ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs)
{
    return ReadAwaited(buffer, length, received, timeoutMs, 1);
}

}

int OpenNativePort(const std::string& target, unsigned long inQueue, unsigned long outQueue, LineClaim& claim,
                   PortKindPointer& port)
{
    OptiswapString device;
    if (!AppendUtf8(target.c_str(), device))
        return ERROR_INVALID_NAME;
    // The device namespace prefix reaches every port name, COM10 and above included.
    const OptiswapString path = device.compare(0, 4, L"\\\\.\\") == 0 ? device : L"\\\\.\\" + device;
    if (path.size() >= MAX_PATH)
        return CSerial::EResultNameTooLong;
    // Opening changes nothing on the line; it is claimed before anything does.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const int result = OpenError(error);
        // The system refuses a directory as access denied; it is no serial port.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (result == CSerial::EResultAccessDenied && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return CSerial::EResultNotASerialPort;
        TellWhyRefused(device, error, claim);
        return result;
    }
    std::unique_ptr<NativePort> opened(new (std::nothrow) NativePort(file));
    if (!opened) {
        CloseHandle(file);
        return CSerial::EResultNoMemory;
    }
    int result = ClaimLine(file, device, claim);
    if (result == CSerial::EResultSuccess)
        result = opened->Configure(path.c_str() + 4, inQueue, outQueue);
    if (result == CSerial::EResultSuccess)
        port = std::move(opened);
    return result;
}
