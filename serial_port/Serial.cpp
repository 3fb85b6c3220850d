// What CSerial does the same on every OS: ownership of the open port, the
// not-open and already-open answers, the bound of writes, and the fill byte of
// reads.
#include "SerialBackend.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Bytes of a read buffer that received nothing keep this value.
const unsigned char kReadFillByte = 0xDC;

// A write fails when the line has not taken it, counted from its first wait,
// within the time its bytes take at the slowest bit rate, 110 bit/s with 12
// bits a character (start, 8 data, parity, 2 stop): 110 ms a byte, and a
// second to spare. A 9-byte frame gets 1.99 s; a line that slow takes it in 0.98 s.
const std::chrono::milliseconds kWriteSpare(1000);
const std::chrono::milliseconds kWritePerByte(110);

// Beyond this many bytes the bound (years) stops growing, so that it cannot overflow the clock.
const std::size_t kLongestBoundedWrite = std::size_t(1) << 30;

}

int serial_backend::WriteDeadline::MillisecondsLeft()
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_started) {
        const auto bytes = static_cast<std::chrono::milliseconds::rep>(std::min(m_length, kLongestBoundedWrite));
        m_deadline = now + kWriteSpare + bytes * kWritePerByte;
        m_started = true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - now);
    if (left.count() <= 0)
        return 0;
    return left.count() < INT_MAX ? static_cast<int>(left.count()) : INT_MAX;
}

CSerial::CSerial() : m_pPort(nullptr) {}

CSerial::~CSerial() { Close(); }

int CSerial::Open(const wchar_t* device, unsigned long inQueue, unsigned long outQueue)
{
    if (m_pPort != nullptr)
        return kSerialAlreadyInitialized;
    if (device == nullptr)
        return kSerialInvalidParameter;
    return serial_backend::Open(device, inQueue, outQueue, m_pPort);
}

int CSerial::Close()
{
    if (m_pPort != nullptr) {
        serial_backend::Close(m_pPort);
        m_pPort = nullptr;
    }
    return kSerialSuccess;
}

bool CSerial::IsOpen() const { return m_pPort != nullptr; }

int CSerial::Setup(EBaudrate baudrate, EDataBits dataBits, EParity parity, EStopBits stopBits)
{
    if (m_pPort == nullptr)
        return kSerialInvalidHandle;
    return serial_backend::Setup(*m_pPort, baudrate, dataBits, parity, stopBits);
}

int CSerial::SetupHandshaking(EHandshake handshake)
{
    if (m_pPort == nullptr)
        return kSerialInvalidHandle;
    return serial_backend::SetupHandshaking(*m_pPort, handshake);
}

namespace {

SerialLineSettings SettingsOf(const CSerial::Port* port)
{
    SerialLineSettings settings = {CSerial::EBaudUnknown, CSerial::EDataUnknown, CSerial::EParUnknown,
                                   CSerial::EStopUnknown, CSerial::EHandshakeUnknown};
    if (port != nullptr)
        serial_backend::GetSettings(*port, settings);
    return settings;
}

}

CSerial::EBaudrate CSerial::GetBaudrate() const { return SettingsOf(m_pPort).baudrate; }

CSerial::EDataBits CSerial::GetDataBits() const { return SettingsOf(m_pPort).dataBits; }

CSerial::EParity CSerial::GetParity() const { return SettingsOf(m_pPort).parity; }

CSerial::EStopBits CSerial::GetStopBits() const { return SettingsOf(m_pPort).stopBits; }

CSerial::EHandshake CSerial::GetHandshaking() const { return SettingsOf(m_pPort).handshake; }

int CSerial::Write(const void* data, std::size_t length, std::size_t* written)
{
    std::size_t count = 0;
    serial_backend::WriteDeadline deadline(length);
    const int result =
        m_pPort == nullptr ? kSerialInvalidHandle : serial_backend::Write(*m_pPort, data, length, count, deadline);
    if (written != nullptr)
        *written = count;
    return result;
}

int CSerial::Read(void* buffer, std::size_t length, std::size_t* received)
{
    return ReadWait(buffer, length, received, 0);
}

int CSerial::ReadWait(void* buffer, std::size_t length, std::size_t* received, int timeoutMs)
{
    std::size_t count = 0;
    int result = kSerialInvalidHandle;
    if (m_pPort != nullptr) {
        std::memset(buffer, kReadFillByte, length);
        result = timeoutMs > 0 ? serial_backend::ReadWait(*m_pPort, buffer, length, count, timeoutMs)
                               : serial_backend::Read(*m_pPort, buffer, length, count);
    }
    if (received != nullptr)
        *received = count;
    return result;
}

int CSerial::Purge()
{
    if (m_pPort == nullptr)
        return kSerialInvalidHandle;
    return serial_backend::Purge(*m_pPort);
}
