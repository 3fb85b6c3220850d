// What CSerial does the same for every kind of port: what a name stands for,
// ownership of the open port, the not-open and already-open answers, the
// validation of settings, the bound of writes, the fill byte of reads and the
// trace of every frame.
#include "PortKind.h"
#include "Trace.h"
#include "../src/framework/Utf8.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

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

const CSerial::EBaudrate kBaudrates[] = {CSerial::EBaud110,    CSerial::EBaud300,    CSerial::EBaud600,
                                         CSerial::EBaud1200,   CSerial::EBaud2400,   CSerial::EBaud4800,
                                         CSerial::EBaud9600,   CSerial::EBaud14400,  CSerial::EBaud19200,
                                         CSerial::EBaud38400,  CSerial::EBaud56000,  CSerial::EBaud57600,
                                         CSerial::EBaud115200, CSerial::EBaud128000, CSerial::EBaud256000};

// The ports open in this process, by what their names stand for: a port is
// open in one object at a time, whatever its kind and whatever name reached it.
std::mutex g_openMutex;
std::set<std::string> g_open;

enum class Kind { kNative, kEmulated, kTcp, kRfc2217 };

struct KindPrefix {
    Kind kind;
    const char* prefix;
};

const KindPrefix kPrefixes[] = {
    {Kind::kEmulated, "emulate:"},
    {Kind::kTcp, "tcp://"},
    {Kind::kRfc2217, "rfc2217://"},
};

// The number of a canonical name COM<n>, or -1.
long ComNumber(const std::string& name)
{
    if (name.compare(0, 3, "COM") != 0 || name.size() == 3 || (name.size() > 4 && name[3] == '0'))
        return -1;
    long number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || number > INT_MAX / 10)
            return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number <= INT_MAX ? number : -1;
}

// What `name` stands for: the port OPTISWAP_COM<n> names for a name COM<n>,
// else the system's COM<n>, else the name itself; then its kind, by prefix.
bool Resolve(const std::string& name, Kind& kind, std::string& target)
{
    target = name;
    const long number = ComNumber(name);
    if (number >= 0) {
        if (EnvironmentVariable("OPTISWAP_" + name, target)) {
            if (target.empty())
                return false;
        } else if (!SystemComPort(static_cast<int>(number), target)) {
            return false;
        }
    }
    kind = Kind::kNative;
    for (const KindPrefix& candidate : kPrefixes) {
        const std::size_t length = std::strlen(candidate.prefix);
        if (target.compare(0, length, candidate.prefix) == 0) {
            kind = candidate.kind;
            target.erase(0, length);
        }
    }
    return !target.empty();
}

int OpenKind(Kind kind, const std::string& target, unsigned long inQueue, unsigned long outQueue,
             PortKindPointer& port)
{
    switch (kind) {
    case Kind::kNative: return OpenNativePort(target, inQueue, outQueue, port);
    case Kind::kEmulated: return OpenEmulatedPort(target, port);
    case Kind::kTcp: return OpenTcpPort(target, port);
    case Kind::kRfc2217: return OpenRfc2217Port(target, port);
    }
    return CSerial::EResultNoSuchPort;
}

}

struct CSerial::Port {
    PortKindPointer kind;
    std::string claim;       // what the name stands for, as held in g_open
    std::string traceName;   // the name as opened, e.g. COM3
    std::unique_ptr<unsigned char[]> lineMemory;
    std::size_t lineMemorySize = 0;
};

void ApplyChange(SerialLineSettings& settings, const SerialLineSettings& change)
{
    if (change.baudrate != CSerial::EBaudUnknown)
        settings.baudrate = change.baudrate;
    if (change.dataBits != CSerial::EDataUnknown)
        settings.dataBits = change.dataBits;
    if (change.parity != CSerial::EParUnknown)
        settings.parity = change.parity;
    if (change.stopBits != CSerial::EStopUnknown)
        settings.stopBits = change.stopBits;
    if (change.handshake != CSerial::EHandshakeUnknown)
        settings.handshake = change.handshake;
}

int WriteDeadline::MillisecondsLeft()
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
        return EResultAlreadyOpen;
    if (device == nullptr)
        return EResultInvalidParameter;
    try {
        const std::string name = ToUtf8(device);
        Kind kind = Kind::kNative;
        std::string target;
        if (!Resolve(name, kind, target))
            return EResultNoSuchPort;
        std::unique_ptr<Port> port(new Port);
        port->claim = target;
        port->traceName = name;
        {
            std::lock_guard<std::mutex> lock(g_openMutex);
            if (!g_open.insert(target).second)
                return EResultAccessDenied;
        }
        const int result = OpenKind(kind, target, inQueue, outQueue, port->kind);
        if (result != EResultSuccess) {
            std::lock_guard<std::mutex> lock(g_openMutex);
            g_open.erase(target);
            return result;
        }
        serial_trace::Start();
        m_pPort = port.release();
        return EResultSuccess;
    } catch (const std::bad_alloc&) {
        return EResultNoMemory;
    }
}

int CSerial::Close()
{
    if (m_pPort != nullptr) {
        m_pPort->kind.reset();
        {
            std::lock_guard<std::mutex> lock(g_openMutex);
            g_open.erase(m_pPort->claim);
        }
        delete m_pPort;
        m_pPort = nullptr;
    }
    return EResultSuccess;
}

bool CSerial::IsOpen() const { return m_pPort != nullptr; }

int CSerial::Setup(EBaudrate baudrate, EDataBits dataBits, EParity parity, EStopBits stopBits)
{
    if (m_pPort == nullptr)
        return EResultNotOpen;
    if (std::find(std::begin(kBaudrates), std::end(kBaudrates), baudrate) == std::end(kBaudrates) ||
        dataBits < EData5 || dataBits > EData8 || parity < EParNone || parity > EParSpace || stopBits < EStop1 ||
        stopBits > EStop2)
        return EResultInvalidParameter;
    SerialLineSettings change = kUnknownSettings;
    change.baudrate = baudrate;
    change.dataBits = dataBits;
    change.parity = parity;
    change.stopBits = stopBits;
    return m_pPort->kind->ChangeSettings(change);
}

int CSerial::SetupHandshaking(EHandshake handshake)
{
    if (m_pPort == nullptr)
        return EResultNotOpen;
    if (handshake < EHandshakeOff || handshake > EHandshakeSoftware)
        return EResultInvalidParameter;
    SerialLineSettings change = kUnknownSettings;
    change.handshake = handshake;
    return m_pPort->kind->ChangeSettings(change);
}

namespace {

SerialLineSettings SettingsOf(const CSerial::Port* port)
{
    SerialLineSettings settings = kUnknownSettings;
    if (port != nullptr)
        port->kind->GetSettings(settings);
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
    int result = EResultNotOpen;
    if (m_pPort != nullptr) {
        WriteDeadline deadline(length);
        result = m_pPort->kind->Write(data, length, count, deadline);
        if (serial_trace::Sink* sink = serial_trace::Current())
            if (count > 0)
                serial_trace::Frame(*sink, m_pPort->traceName.c_str(), true, data, count);
    }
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
    int result = EResultNotOpen;
    if (m_pPort != nullptr) {
        std::memset(buffer, kReadFillByte, length);
        result = timeoutMs > 0 ? m_pPort->kind->ReadWait(buffer, length, count, timeoutMs)
                               : m_pPort->kind->Read(buffer, length, count);
        if (serial_trace::Sink* sink = serial_trace::Current())
            if (count > 0)
                serial_trace::Frame(*sink, m_pPort->traceName.c_str(), false, buffer, count);
    }
    if (received != nullptr)
        *received = count;
    return result;
}

int CSerial::Purge()
{
    if (m_pPort == nullptr)
        return EResultNotOpen;
    return m_pPort->kind->Purge();
}

void* CSerial::LineMemory(std::size_t size)
{
    if (m_pPort == nullptr)
        return nullptr;
    if (m_pPort->lineMemorySize < size) {
        m_pPort->lineMemory.reset(new (std::nothrow) unsigned char[size]());
        m_pPort->lineMemorySize = m_pPort->lineMemory ? size : 0;
    }
    return m_pPort->lineMemory.get();
}
