// The Windows side of CSerial: an overlapped handle on the COM port and one
// manual-reset event through which every read and write is waited for.
//
// Under Wine a ReadFile on an empty port waits for data whatever the read
// time-outs say, so reads never ask for more than ClearCommError reports as
// queued; only ReadWait lets a read wait, bounded by a total time-out.
#include "SerialBackend.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <new>

struct CSerial::Port {
    HANDLE file;
    HANDLE event;
    COMMTIMEOUTS readAtOnce;  // the driver's write time-outs; reads return at once
};

namespace {

int LastError() { return static_cast<int>(GetLastError()); }

// The error of a read or write. Wine reports a line that hung up (the far
// end of its pseudo-terminal closed) as not ready.
int LineError()
{
    const DWORD error = GetLastError();
    return error == ERROR_NOT_READY ? kSerialDeviceNotConnected : static_cast<int>(error);
}

const DWORD kListedBaudrates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                  19200, 38400, 56000, 57600, 115200, 128000, 256000};

bool IsListedBaudrate(DWORD baudrate)
{
    return std::find(std::begin(kListedBaudrates), std::end(kListedBaudrates), baudrate) != std::end(kListedBaudrates);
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

bool GetState(const CSerial::Port& port, DCB& dcb)
{
    dcb = DCB();
    dcb.DCBlength = sizeof dcb;
    return GetCommState(port.file, &dcb) != FALSE;
}

int SetState(CSerial::Port& port, DCB& dcb) { return SetCommState(port.file, &dcb) ? kSerialSuccess : LastError(); }

// The system's stored line settings for the port; without any it can apply, the line stays as it is.
void ApplyDefaultConfig(HANDLE file, const wchar_t* device)
{
    COMMCONFIG config = COMMCONFIG();
    config.dwSize = sizeof config;
    DWORD size = sizeof config;
    if (GetDefaultCommConfigW(device, &config, &size))
        SetCommConfig(file, &config, size);
}

int Configure(CSerial::Port& port, const wchar_t* device, unsigned long inQueue, unsigned long outQueue)
{
    ApplyDefaultConfig(port.file, device);
    // With abort-on-error one line error (a framing error, an overrun) fails
    // every later read and write until someone calls ClearCommError.
    DCB dcb;
    if (!GetState(port, dcb))
        return LastError();
    if (dcb.fAbortOnError) {
        dcb.fAbortOnError = FALSE;
        const int result = SetState(port, dcb);
        if (result != kSerialSuccess)
            return result;
    }
    if (!GetCommTimeouts(port.file, &port.readAtOnce))
        return LastError();
    port.readAtOnce.ReadIntervalTimeout = MAXDWORD;
    port.readAtOnce.ReadTotalTimeoutMultiplier = 0;
    port.readAtOnce.ReadTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(port.file, &port.readAtOnce))
        return LastError();
    if ((inQueue != 0 || outQueue != 0) && !SetupComm(port.file, inQueue, outQueue))
        return LastError();
    return kSerialSuccess;
}

// ReadFile and WriteFile reset the event themselves when they start; under
// Wine a ResetEvent of our own would cost one more server round trip.
OVERLAPPED StartOverlapped(CSerial::Port& port)
{
    OVERLAPPED overlapped = OVERLAPPED();
    overlapped.hEvent = port.event;
    return overlapped;
}

// Completes a ReadFile or WriteFile that returned `started`; `transferred` holds its count.
int FinishOverlapped(CSerial::Port& port, OVERLAPPED& overlapped, BOOL started, DWORD& transferred)
{
    if (started)
        return kSerialSuccess;
    if (GetLastError() != ERROR_IO_PENDING)
        return LineError();
    WaitForSingleObject(port.event, INFINITE);
    return GetOverlappedResult(port.file, &overlapped, &transferred, FALSE) ? kSerialSuccess : LineError();
}

int ReadOverlapped(CSerial::Port& port, void* buffer, DWORD length, DWORD& received)
{
    OVERLAPPED overlapped = StartOverlapped(port);
    const BOOL started = ReadFile(port.file, buffer, length, &received, &overlapped);
    return FinishOverlapped(port, overlapped, started, received);
}

int CountQueued(CSerial::Port& port, DWORD& queued)
{
    DWORD errors = 0;
    COMSTAT status = COMSTAT();
    if (!ClearCommError(port.file, &errors, &status))
        return LineError();
    queued = status.cbInQue;
    return kSerialSuccess;
}

// A read of no more than is queued completes at once, on Windows and under Wine.
int ReadQueued(CSerial::Port& port, void* buffer, std::size_t length, DWORD queued, std::size_t& received)
{
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(length, queued));
    DWORD got = 0;
    const int result = count == 0 ? kSerialSuccess : ReadOverlapped(port, buffer, count, got);
    received = got;
    return result;
}

}

namespace serial_backend {

int Open(const wchar_t* device, unsigned long inQueue, unsigned long outQueue, CSerial::Port*& port)
{
    // The device namespace prefix reaches every port name, COM10 and above included.
    const wchar_t prefix[] = L"\\\\.\\";
    const std::size_t prefixLength = std::size(prefix) - 1;
    const std::size_t nameLength = std::wcslen(device);
    if (nameLength >= MAX_PATH - prefixLength)
        return ERROR_FILENAME_EXCED_RANGE;
    wchar_t path[MAX_PATH];
    std::wmemcpy(path, prefix, prefixLength);
    std::wmemcpy(path + prefixLength, device, nameLength + 1);

    const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastError();
    CSerial::Port opened = {file, CreateEventW(nullptr, TRUE, FALSE, nullptr), COMMTIMEOUTS()};
    int result = opened.event == nullptr ? LastError() : Configure(opened, device, inQueue, outQueue);
    if (result == kSerialSuccess) {
        port = new (std::nothrow) CSerial::Port(opened);
        if (port == nullptr)
            result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result != kSerialSuccess) {
        if (opened.event != nullptr)
            CloseHandle(opened.event);
        CloseHandle(file);
    }
    return result;
}

void Close(CSerial::Port* port)
{
    CloseHandle(port->event);
    CloseHandle(port->file);
    delete port;
}

int Setup(CSerial::Port& port, CSerial::EBaudrate baudrate, CSerial::EDataBits dataBits, CSerial::EParity parity,
          CSerial::EStopBits stopBits)
{
    if (!IsListedBaudrate(static_cast<DWORD>(baudrate)) || dataBits < CSerial::EData5 || dataBits > CSerial::EData8 ||
        parity < CSerial::EParNone || parity > CSerial::EParSpace || stopBits < CSerial::EStop1 ||
        stopBits > CSerial::EStop2)
        return kSerialInvalidParameter;
    DCB dcb;
    if (!GetState(port, dcb))
        return LastError();
    dcb.BaudRate = static_cast<DWORD>(baudrate);
    dcb.ByteSize = static_cast<BYTE>(dataBits);
    dcb.Parity = static_cast<BYTE>(parity);
    dcb.StopBits = static_cast<BYTE>(stopBits);
    dcb.fParity = parity != CSerial::EParNone;
    return SetState(port, dcb);
}

int SetupHandshaking(CSerial::Port& port, CSerial::EHandshake handshake)
{
    const FlowControl* flow = std::find_if(std::begin(kFlowControls), std::end(kFlowControls),
                                           [handshake](const FlowControl& f) { return f.mode == handshake; });
    if (flow == std::end(kFlowControls))
        return kSerialInvalidParameter;
    DCB dcb;
    if (!GetState(port, dcb))
        return LastError();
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
    return SetState(port, dcb);
}

int GetSettings(const CSerial::Port& port, SerialLineSettings& settings)
{
    DCB dcb;
    if (!GetState(port, dcb))
        return LastError();
    settings.baudrate =
        IsListedBaudrate(dcb.BaudRate) ? static_cast<CSerial::EBaudrate>(dcb.BaudRate) : CSerial::EBaudUnknown;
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
    return kSerialSuccess;
}

int Write(CSerial::Port& port, const void* data, std::size_t length, std::size_t& written, WriteDeadline& deadline)
{
    if (length > MAXDWORD)
        return kSerialInvalidParameter;
    OVERLAPPED overlapped = StartOverlapped(port);
    DWORD count = 0;
    int result = kSerialSuccess;
    if (!WriteFile(port.file, data, static_cast<DWORD>(length), &count, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return LineError();
        const DWORD waitMs = static_cast<DWORD>(deadline.MillisecondsLeft());
        const bool inTime = WaitForSingleObject(port.event, waitMs) == WAIT_OBJECT_0;
        if (!inTime)
            CancelIoEx(port.file, &overlapped);
        // Collects the write, a cancelled one too, which may still be using the buffer.
        if (!GetOverlappedResult(port.file, &overlapped, &count, TRUE))
            result = inTime ? LineError() : kSerialTimeout;
    }
    written = count;
    // A short write is the driver's own write time-out running out.
    if (result == kSerialSuccess && count != length)
        result = kSerialTimeout;
    if (result == kSerialTimeout)
        // The rest of a frame must not reach the device later, glued to the next one.
        PurgeComm(port.file, PURGE_TXABORT | PURGE_TXCLEAR);
    return result;
}

int Read(CSerial::Port& port, void* buffer, std::size_t length, std::size_t& received)
{
    DWORD queued = 0;
    const int result = CountQueued(port, queued);
    if (result != kSerialSuccess)
        return result;
    return ReadQueued(port, buffer, length, queued, received);
}

int ReadWait(CSerial::Port& port, void* buffer, std::size_t length, std::size_t& received, int timeoutMs)
{
    DWORD queued = 0;
    int result = CountQueued(port, queued);
    if (result != kSerialSuccess)
        return result;
    if (queued > 0 || length == 0)
        return ReadQueued(port, buffer, length, queued, received);

    // A total time-out bounds a read of an empty port, under Wine as on Windows.
    COMMTIMEOUTS waitForFirst = port.readAtOnce;
    waitForFirst.ReadIntervalTimeout = 0;
    waitForFirst.ReadTotalTimeoutMultiplier = 0;
    waitForFirst.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs);
    if (!SetCommTimeouts(port.file, &waitForFirst))
        return LastError();
    DWORD first = 0;
    result = ReadOverlapped(port, buffer, 1, first);
    // Windows ends a timed-out read with success and no byte; Wine with ERROR_TIMEOUT.
    if (result == ERROR_TIMEOUT)
        result = kSerialSuccess;
    if (!SetCommTimeouts(port.file, &port.readAtOnce) && result == kSerialSuccess)
        result = LastError();
    received = first;
    if (result != kSerialSuccess || first == 0 || length == 1)
        return result;

    std::size_t more = 0;
    result = Read(port, static_cast<unsigned char*>(buffer) + 1, length - 1, more);
    received += more;
    return result;
}

int Purge(CSerial::Port& port)
{
    return PurgeComm(port.file, PURGE_RXCLEAR | PURGE_RXABORT) ? kSerialSuccess : LastError();
}

}
