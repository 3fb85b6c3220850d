// What CSerial does the same for every kind of port: what a name stands for,
// ownership of the open port, the not-open and already-open answers, the
// validation of settings, the bound of writes, the fill byte of reads and the
// trace of every frame.
#include "AnswerTime.h"
#include "PortKind.h"
#include "Trace.h"
#include "PortName.h"
#include "ResultText.h"
#include "Utf8.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

namespace {

// Bytes of a read buffer that received nothing keep this value.
const unsigned char kReadFillByte = 0xDC;

// The lines open in this process, by their claims' keys.
std::mutex g_openMutex;
std::set<std::string> g_open;

// Why each object's last Open() failed, where its kind told more than the
// code: kept beside the objects rather than in them, so that the class keeps
// its size for hosts built against an earlier header.
struct OpenFailure {
    int code;
    std::string text;
};
std::mutex g_failureMutex;
std::map<const CSerial*, OpenFailure> g_openFailures;

void ForgetOpenFailure(const CSerial* serial)
{
    std::lock_guard<std::mutex> lock(g_failureMutex);
    g_openFailures.erase(serial);
}

// The table of kinds: a name that starts with a kind's prefix is of that
// kind, any other name is a device of this system.
const PortKindEntry kPortKinds[] = {
    {"emulate:", OpenEmulatedPort},
    {"tcp://", OpenTcpPort},
    {"rfc2217://", OpenRfc2217Port},
};
const PortKindEntry kNativeKind = {"", OpenNativePort};

// The kind whose prefix `target` starts with, or null.
const PortKindEntry* KindOf(const std::string& target)
{
    for (const PortKindEntry& kind : kPortKinds)
        if (target.compare(0, std::strlen(kind.prefix), kind.prefix) == 0)
            return &kind;
    return nullptr;
}

// The kind of `target` by its prefix, which is taken off. A prefix that no
// kind has ("udp://", "emulat:"), or a second one after the first
// ("emulate:tcp://"), makes the name invalid rather than a device's.
int KindByPrefix(std::string& target, const PortKindEntry*& kind)
{
    kind = KindOf(target);
    if (kind == nullptr) {
        if (port_name::HasPrefixForm(target) || target.find("://") != std::string::npos)
            return CSerial::EResultInvalidName;
        kind = &kNativeKind;
    }
    target.erase(0, std::strlen(kind->prefix));
    if (KindOf(target) != nullptr || target.find("://") != std::string::npos)
        return CSerial::EResultInvalidName;
    return CSerial::EResultSuccess;
}

// What `name` stands for: the port OPTISWAP_COM<n> names for a name COM<n>,
// else the system's COM<n>, else the name itself; then its kind, by prefix.
int Resolve(const std::string& name, const PortKindEntry*& kind, std::string& target)
{
    target = name;
    const int number = port_name::ComNumber(name);
    if (number >= 0) {
        if (EnvironmentVariable("OPTISWAP_COM" + std::to_string(number), target)) {
            if (target.empty())
                return CSerial::EResultNoSuchPort;
        } else if (!SystemComPort(number, target)) {
            return CSerial::EResultNoSuchPort;
        }
    }
    const int formed = KindByPrefix(target, kind);
    if (formed != CSerial::EResultSuccess)
        return formed;
    return target.empty() ? CSerial::EResultNoSuchPort : CSerial::EResultSuccess;
}

}

int CSerial::CheckName(const wchar_t* device)
{
    if (device == nullptr)
        return EResultInvalidParameter;
    try {
        std::string target = ToUtf8(device);
        const PortKindEntry* kind = nullptr;
        return port_name::ComNumber(target) >= 0 ? EResultSuccess : KindByPrefix(target, kind);
    } catch (const std::bad_alloc&) {
        return EResultNoMemory;
    }
}

LineClaim::~LineClaim()
{
    if (m_lock != -1)
        UnlockLine(m_lockKey, m_lock);
    if (!m_key.empty()) {
        std::lock_guard<std::mutex> lock(g_openMutex);
        g_open.erase(m_key);
    }
}

int LineClaim::Claim(const std::string& key)
{
    std::lock_guard<std::mutex> lock(g_openMutex);
    if (!g_open.insert(key).second)
        return CSerial::EResultAccessDenied;
    m_key = key;
    return CSerial::EResultSuccess;
}

int LineClaim::Lock(const std::string& key, LockTrust trust)
{
    if (m_lock != -1)
        return CSerial::EResultSuccess;
    const int result = LockLine(key, trust, m_lock);
    if (result == CSerial::EResultSuccess)
        m_lockKey = key;
    return result;
}

std::string LineLockName(const std::string& key)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string name = "optiswap-line-";
    for (const char c : key) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '.' || byte == '-' || byte == '_') {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 15];
        }
    }
    return name;
}

struct CSerial::Port {
    LineClaim claim;          // let go of after the kind has closed the line
    PortKindPointer kind;
    std::string traceName;    // the name as opened, e.g. COM3
    std::unique_ptr<unsigned char[]> lineMemory;
    std::size_t lineMemorySize = 0;
    AnswerTimeEstimate answerTime;  // a networked port's, from this open on
    int answerFloorMs = 0;          // the least time the device is given to answer, from this open on
};

namespace {

// Received bytes the port had to drop, as one line of the trace before the
// frames read after them: "COM3: 4096 received bytes dropped, -> " and no bytes.
void TraceDropped(serial_trace::Sink& sink, CSerial::Port& port)
{
    const std::size_t dropped = port.kind->TakeDropped();
    if (dropped == 0)
        return;
    const std::string note = port.traceName + ": " + std::to_string(dropped) + " received bytes dropped,";
    serial_trace::Frame(sink, note.c_str(), true, "", 0);
}

}

CSerial::CSerial() : m_pPort(nullptr) {}

CSerial::~CSerial() { Close(); }

int CSerial::Open(const wchar_t* device, unsigned long inQueue, unsigned long outQueue)
{
    if (m_pPort != nullptr)
        return EResultAlreadyOpen;
    if (device == nullptr)
        return EResultInvalidParameter;
    ForgetOpenFailure(this);
    try {
        const std::string name = ToUtf8(device);
        const PortKindEntry* kind = nullptr;
        std::string target;
        const int resolved = Resolve(name, kind, target);
        if (resolved != EResultSuccess)
            return resolved;
        std::unique_ptr<Port> port(new Port);
        port->traceName = name;
        const int result = kind->open(target, inQueue, outQueue, port->claim, port->kind);
        if (result != EResultSuccess) {
            if (!port->claim.failureText.empty()) {
                std::lock_guard<std::mutex> lock(g_failureMutex);
                g_openFailures[this] = {result, std::move(port->claim.failureText)};
            }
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
        delete m_pPort;
        m_pPort = nullptr;
    }
    ForgetOpenFailure(this);
    return EResultSuccess;
}

std::string CSerial::DescribeResult(int code) const
{
    {
        std::lock_guard<std::mutex> lock(g_failureMutex);
        const auto failure = g_openFailures.find(this);
        if (failure != g_openFailures.end() && failure->second.code == code)
            return failure->second.text;
    }
    return ResultText(code);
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
        Deadline deadline = WriteBound(length);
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
    return ReadAwaited(buffer, length, received, timeoutMs, 1);
}

int CSerial::ReadAwaited(void* buffer, std::size_t length, std::size_t* received, int timeoutMs, std::size_t awaited)
{
    std::size_t count = 0;
    int result = EResultNotOpen;
    if (m_pPort != nullptr) {
        std::memset(buffer, kReadFillByte, length);
        SerialPortKind& kind = *m_pPort->kind;
        if (timeoutMs <= 0)
            result = kind.Read(buffer, length, count);
        else
            result = kind.ReadAwaited(buffer, length, count, timeoutMs, awaited);
        if (serial_trace::Sink* sink = serial_trace::Current()) {
            TraceDropped(*sink, *m_pPort);
            if (count > 0)
                serial_trace::Frame(*sink, m_pPort->traceName.c_str(), false, buffer, count);
        }
    }
    if (received != nullptr)
        *received = count;
    return result;
}

bool CSerial::CountWaiting(std::size_t& count)
{
    return m_pPort != nullptr && m_pPort->kind->CountWaiting(count);
}

int CSerial::Purge()
{
    if (m_pPort == nullptr)
        return EResultNotOpen;
    const int result = m_pPort->kind->Purge();
    if (serial_trace::Sink* sink = serial_trace::Current())
        TraceDropped(*sink, *m_pPort);
    return result;
}

int CSerial::AnswerAllowanceMs() const
{
    const int roundTripMs = m_pPort != nullptr ? m_pPort->kind->RoundTripMs() : -1;
    if (roundTripMs < 0)
        return 0;
    return static_cast<int>(m_pPort->answerTime.Allowance(std::chrono::milliseconds(roundTripMs)).count());
}

void CSerial::LearnAnswerTime(long long microseconds)
{
    if (m_pPort != nullptr)
        m_pPort->answerTime.Learn(std::chrono::microseconds(microseconds));
}

int CSerial::AnswerFloorMs() const { return m_pPort != nullptr ? m_pPort->answerFloorMs : 0; }

bool CSerial::SetAnswerFloorMs(int ms)
{
    if (m_pPort == nullptr)
        return false;
    m_pPort->answerFloorMs = ms;
    return true;
}

bool CSerial::Undelivered() const { return m_pPort != nullptr && m_pPort->kind->Undelivered(); }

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
