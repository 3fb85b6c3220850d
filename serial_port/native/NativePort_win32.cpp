// A Windows COM port: an overlapped handle and one manual-reset event through
// which every read and write is waited for.
//
// Under Wine a ReadFile on an empty port waits for data whatever the read
// time-outs say, so reads never ask for more than ClearCommError reports as
// queued; only ReadWait lets a read wait, bounded by a total time-out.
#include "PortKind.h"
#include "Utf8.h"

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

// Who holds a COM port, across the processes of the machine: a named mutex
// that exists exactly while an Optiswap host has the port open. Windows
// refuses a second opener of a COM port itself; Wine does not, so there this
// is what keeps two hosts apart. The Global\ namespace reaches every session
// (a service and a desktop program); Wine keeps it per wineserver, which is
// where its COM ports are mapped too. Gives the mutex's handle in `hold`.
int TakeHold(const OptiswapString& line, HANDLE& hold)
{
    const OptiswapString name = L"Global\\Optiswap." + line;
    hold = CreateMutexW(nullptr, FALSE, name.c_str());
    if (hold == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED ? CSerial::EResultAccessDenied : LastError();
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(hold);
        hold = nullptr;
        return CSerial::EResultAccessDenied;
    }
    return CSerial::EResultSuccess;
}

// The one name of a port, however it was written: upper case, without the
// device namespace prefix, a backslash (which a kernel object's name may not
// hold) as a slash.
OptiswapString LineName(OptiswapString device)
{
    if (device.compare(0, 4, L"\\\\.\\") == 0)
        device.erase(0, 4);
    for (wchar_t& c : device) {
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
        else if (c == L'\\')
            c = L'/';
    }
    return device;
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

class NativePort : public SerialPortKind {
public:
    NativePort(HANDLE hold, HANDLE file, HANDLE event) : m_hold(hold), m_file(file), m_event(event), m_readAtOnce() {}
    ~NativePort() override
    {
        if (m_event != nullptr)
            CloseHandle(m_event);
        CloseHandle(m_file);
        CloseHandle(m_hold);
    }

    int Configure(const wchar_t* device, unsigned long inQueue, unsigned long outQueue);
    int GetSettings(SerialLineSettings& settings) override;
    int ChangeSettings(const SerialLineSettings& change) override;
    int Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline) override;
    int Read(void* buffer, std::size_t length, std::size_t& received) override;
    int ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs) override;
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

    // ReadFile and WriteFile reset the event themselves when they start; under
    // Wine a ResetEvent of our own would cost one more server round trip.
    OVERLAPPED StartOverlapped()
    {
        OVERLAPPED overlapped = OVERLAPPED();
        overlapped.hEvent = m_event;
        return overlapped;
    }
    int ReadOverlapped(void* buffer, DWORD length, DWORD& received);
    int CountQueued(DWORD& queued);
    int ReadQueued(void* buffer, std::size_t length, DWORD queued, std::size_t& received);

    const HANDLE m_hold;  // let go of once the port is closed
    const HANDLE m_file;
    const HANDLE m_event;
    COMMTIMEOUTS m_readAtOnce;  // the driver's write time-outs; reads return at once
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
    if (!GetCommTimeouts(m_file, &m_readAtOnce))
        return OpenError();
    m_readAtOnce.ReadIntervalTimeout = MAXDWORD;
    m_readAtOnce.ReadTotalTimeoutMultiplier = 0;
    m_readAtOnce.ReadTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(m_file, &m_readAtOnce))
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

int NativePort::Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline)
{
    if (length > MAXDWORD)
        return CSerial::EResultInvalidParameter;
    OVERLAPPED overlapped = StartOverlapped();
    DWORD count = 0;
    int result = CSerial::EResultSuccess;
    if (!WriteFile(m_file, data, static_cast<DWORD>(length), &count, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return LineError();
        const DWORD waitMs = static_cast<DWORD>(deadline.MillisecondsLeft());
        const bool inTime = WaitForSingleObject(m_event, waitMs) == WAIT_OBJECT_0;
        if (!inTime)
            CancelIoEx(m_file, &overlapped);
        // Collects the write, a cancelled one too, which may still be using the buffer.
        if (!GetOverlappedResult(m_file, &overlapped, &count, TRUE))
            result = inTime ? LineError() : CSerial::EResultTimeout;
    }
    written = count;
    // A short write is the driver's own write time-out running out.
    if (result == CSerial::EResultSuccess && count != length)
        result = CSerial::EResultTimeout;
    if (result == CSerial::EResultTimeout)
        // The rest of a frame must not reach the device later, glued to the next one.
        PurgeComm(m_file, PURGE_TXABORT | PURGE_TXCLEAR);
    return result;
}

// Reads up to `length` bytes and waits until the read completes; `received` holds its count.
int NativePort::ReadOverlapped(void* buffer, DWORD length, DWORD& received)
{
    OVERLAPPED overlapped = StartOverlapped();
    if (ReadFile(m_file, buffer, length, &received, &overlapped))
        return CSerial::EResultSuccess;
    if (GetLastError() != ERROR_IO_PENDING)
        return LineError();
    WaitForSingleObject(m_event, INFINITE);
    return GetOverlappedResult(m_file, &overlapped, &received, FALSE) ? CSerial::EResultSuccess : LineError();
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
    const int result = count == 0 ? CSerial::EResultSuccess : ReadOverlapped(buffer, count, got);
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

int NativePort::ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs)
{
    DWORD queued = 0;
    int result = CountQueued(queued);
    if (result != CSerial::EResultSuccess)
        return result;
    if (queued > 0 || length == 0)
        return ReadQueued(buffer, length, queued, received);

    // A total time-out bounds a read of an empty port, under Wine as on Windows.
    COMMTIMEOUTS waitForFirst = m_readAtOnce;
    waitForFirst.ReadIntervalTimeout = 0;
    waitForFirst.ReadTotalTimeoutMultiplier = 0;
    waitForFirst.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs);
    if (!SetCommTimeouts(m_file, &waitForFirst))
        return LastError();
    DWORD first = 0;
    result = ReadOverlapped(buffer, 1, first);
    // Windows ends a timed-out read with success and no byte; Wine with ERROR_TIMEOUT.
    if (result == ERROR_TIMEOUT)
        result = CSerial::EResultSuccess;
    if (!SetCommTimeouts(m_file, &m_readAtOnce) && result == CSerial::EResultSuccess)
        result = LastError();
    received = first;
    if (result != CSerial::EResultSuccess || first == 0 || length == 1)
        return result;

    std::size_t more = 0;
    result = Read(static_cast<unsigned char*>(buffer) + 1, length - 1, more);
    received += more;
    return result;
}

}

int OpenNativePort(const std::string& target, unsigned long inQueue, unsigned long outQueue, LineClaim& claim,
                   PortKindPointer& port)
{
    OptiswapString device;
    if (!AppendUtf8(target.c_str(), device))
        return ERROR_INVALID_NAME;
    const OptiswapString line = LineName(device);
    // The device namespace prefix reaches every port name, COM10 and above included.
    const OptiswapString path = device.compare(0, 4, L"\\\\.\\") == 0 ? device : L"\\\\.\\" + device;
    if (path.size() >= MAX_PATH)
        return CSerial::EResultNameTooLong;
    int result = claim.Claim(ToUtf8(line));
    if (result != CSerial::EResultSuccess)
        return result;
    HANDLE hold = nullptr;
    result = TakeHold(line, hold);
    if (result != CSerial::EResultSuccess)
        return result;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        result = OpenError();
        // The system refuses a directory as access denied; it is no serial port.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (result == CSerial::EResultAccessDenied && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            result = CSerial::EResultNotASerialPort;
        CloseHandle(hold);
        return result;
    }
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::unique_ptr<NativePort> opened(new (std::nothrow) NativePort(hold, file, event));
    if (!opened) {
        if (event != nullptr)
            CloseHandle(event);
        CloseHandle(file);
        CloseHandle(hold);
        return CSerial::EResultNoMemory;
    }
    result = event == nullptr ? OpenError() : opened->Configure(path.c_str() + 4, inQueue, outQueue);
    if (result == CSerial::EResultSuccess)
        port = std::move(opened);
    return result;
}
