// The operating system's side of CSerial. Each OS has one implementation file;
// the checks, bounds and buffer handling that every OS shares live in
// Serial.cpp, so a backend is called only with an open port and valid
// arguments, and makes only the system's calls.
#ifndef OPTISWAP_SERIAL_BACKEND_H
#define OPTISWAP_SERIAL_BACKEND_H

#include "Optiswap.h"

#include <chrono>
#include <cstddef>

// Windows system error codes, which the kit returns on every platform.
enum SerialResult : int {
    kSerialSuccess = 0,
    kSerialFileNotFound = 2,            // ERROR_FILE_NOT_FOUND
    kSerialAccessDenied = 5,            // ERROR_ACCESS_DENIED
    kSerialInvalidHandle = 6,           // ERROR_INVALID_HANDLE
    kSerialInvalidParameter = 87,       // ERROR_INVALID_PARAMETER
    kSerialDeviceNotConnected = 1167,   // ERROR_DEVICE_NOT_CONNECTED: the line hung up
    kSerialAlreadyInitialized = 1247,   // ERROR_ALREADY_INITIALIZED
    kSerialTimeout = 1460               // ERROR_TIMEOUT: the line did not take a write in time
};

struct SerialLineSettings {
    CSerial::EBaudrate baudrate;
    CSerial::EDataBits dataBits;
    CSerial::EParity parity;
    CSerial::EStopBits stopBits;
    CSerial::EHandshake handshake;
};

namespace serial_backend {

// How long a write of `length` bytes may wait for the line. The clock starts
// at the first wait, so that a write the driver takes at once reads no clock.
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

// Opens `device`; on success sets `port` to a new Port and returns 0.
int Open(const wchar_t* device, unsigned long inQueue, unsigned long outQueue, CSerial::Port*& port);
// Releases everything Open acquired, `port` included.
void Close(CSerial::Port* port);
int Setup(CSerial::Port& port, CSerial::EBaudrate baudrate, CSerial::EDataBits dataBits, CSerial::EParity parity,
          CSerial::EStopBits stopBits);
int SetupHandshaking(CSerial::Port& port, CSerial::EHandshake handshake);
// Fills every field of `settings`; on failure leaves it untouched.
int GetSettings(const CSerial::Port& port, SerialLineSettings& settings);
// Returns when the driver has taken all `length` bytes, or on failure. When
// the line has not taken them once `deadline` has passed, discards what the driver still
// holds to send and returns kSerialTimeout; `written` counts what it took.
int Write(CSerial::Port& port, const void* data, std::size_t length, std::size_t& written, WriteDeadline& deadline);
// Takes what has arrived, at most `length` bytes, without waiting.
int Read(CSerial::Port& port, void* buffer, std::size_t length, std::size_t& received);
// As Read, but waits up to `timeoutMs` for a first byte when none has arrived.
int ReadWait(CSerial::Port& port, void* buffer, std::size_t length, std::size_t& received, int timeoutMs);
// Discards what has been received and not read.
int Purge(CSerial::Port& port);

}

#endif
