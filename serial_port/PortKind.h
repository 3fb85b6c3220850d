// The kinds of port behind CSerial. The core (Serial.cpp) owns what every
// kind shares: the name's meaning, ownership, validation, the settings to
// change, the bound of writes, the fill byte of reads, the result codes and
// the trace. A kind is called only with valid arguments on a port that is
// open, and makes only its own calls:
//
//   NativePort_posix.cpp   a terminal device, through termios
//   NativePort_win32.cpp   a Windows COM port, overlapped
//   EmulatedPort.cpp       an emulated changer inside this process
//   TcpPort.cpp            a raw byte stream over TCP
//   Rfc2217Port.cpp        Telnet with the COM port control option, over TCP
//
// The two network kinds share a socket (Socket.h, Socket.cpp), whose calls
// each system makes in a file of its own (Socket_posix.cpp, Socket_win32.cpp).
#ifndef OPTISWAP_PORT_KIND_H
#define OPTISWAP_PORT_KIND_H

#include "Optiswap.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// Line settings. Read from a port, a field the port cannot tell is Unknown;
// given to a port, an Unknown field is one to leave as it is.
struct SerialLineSettings {
    CSerial::EBaudrate baudrate;
    CSerial::EDataBits dataBits;
    CSerial::EParity parity;
    CSerial::EStopBits stopBits;
    CSerial::EHandshake handshake;
};

const SerialLineSettings kUnknownSettings = {CSerial::EBaudUnknown, CSerial::EDataUnknown, CSerial::EParUnknown,
                                             CSerial::EStopUnknown, CSerial::EHandshakeUnknown};

// Puts the fields of `change` that are not Unknown into `settings`.
void ApplyChange(SerialLineSettings& settings, const SerialLineSettings& change);

// How long a write of `length` bytes may wait for the line. The clock starts
// at the first wait, so that a write the line takes at once reads no clock.
class WriteDeadline {
public:
    explicit WriteDeadline(std::size_t length) : m_length(length), m_started(false) {}
    // What is left, in whole milliseconds rounded up; 0 once it has passed.
    int MillisecondsLeft();

private:
    std::size_t m_length;
    bool m_started;
    std::chrono::steady_clock::time_point m_deadline;
};

class SerialPortKind {
public:
    virtual ~SerialPortKind() = default;

    // Fills every field it can tell; on failure leaves `settings` untouched.
    virtual int GetSettings(SerialLineSettings& settings) = 0;
    // Changes the fields that are not Unknown, and nothing else.
    virtual int ChangeSettings(const SerialLineSettings& settings) = 0;
    // Returns when the line has taken all `length` bytes, or on failure. When
    // the line has not taken them once `deadline` has passed, discards what
    // is still to send and returns EResultTimeout; `written` counts what it took.
    virtual int Write(const void* data, std::size_t length, std::size_t& written, WriteDeadline& deadline) = 0;
    // Takes what has arrived, at most `length` bytes, without waiting.
    virtual int Read(void* buffer, std::size_t length, std::size_t& received) = 0;
    // As Read, but waits up to `timeoutMs` for a first byte when none has arrived.
    virtual int ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs) = 0;
    // Discards what has been received and not read.
    virtual int Purge() = 0;
};

using PortKindPointer = std::unique_ptr<SerialPortKind>;

// Each kind's opener; `target` is what the port's name stands for, without
// the kind's prefix: a device, "nikon?positions=6", "host:port".
int OpenNativePort(const std::string& target, unsigned long inQueue, unsigned long outQueue, PortKindPointer& port);
int OpenEmulatedPort(const std::string& target, PortKindPointer& port);
int OpenTcpPort(const std::string& target, PortKindPointer& port);
int OpenRfc2217Port(const std::string& target, PortKindPointer& port);

// What each system says about names: the value of an environment variable
// (false when it is not set), and the system's own port for COM<n> (false
// when there is none).
bool EnvironmentVariable(const std::string& name, std::string& value);
bool SystemComPort(int number, std::string& target);

#endif
