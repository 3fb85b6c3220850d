// Telnet (RFC 854) with the COM port control option (RFC 2217), over TCP: the
// data of a serial port, and its line settings, which travel to the server.
//
// The server acknowledges bit rate, data size, parity and stop size with the
// values its port took; a change waits for those answers, briefly, until the
// server once fails to give them in time: from then on the port takes its
// settings as set, so that a server that never acknowledges costs one short
// wait per open, not one per setting. Control lines (flow control, DTR, RTS)
// are sent and not waited for: some servers never answer them, e.g. ser2net
// on a pseudo-terminal.
//
// What the port holds is bounded: the data received and not read yet by
// kInputBufferBytes, as a driver's input buffer (what comes beyond it is
// dropped, and counted for the trace), and the answers to the server's
// negotiation by kLongestUnsent. Data that comes before the options are
// agreed is no answer to this host and is dropped too.
#include "PortKind.h"
#include "Rfc2217Telnet.h"
#include "Socket.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace {

// Telnet's commands and the options negotiated here.
const unsigned char kIac = 255;
const unsigned char kDont = 254;
const unsigned char kDo = 253;
const unsigned char kWont = 252;
const unsigned char kWill = 251;
const unsigned char kSb = 250;
const unsigned char kSe = 240;
const unsigned char kBinary = 0;
const unsigned char kSuppressGoAhead = 3;
const unsigned char kComPortOption = 44;

// COM port control commands; the server answers each with its code plus 100.
const unsigned char kSetBaudrate = 1;
const unsigned char kSetDataSize = 2;
const unsigned char kSetParity = 3;
const unsigned char kSetStopSize = 4;
const unsigned char kSetControl = 5;
const unsigned char kServerAnswer = 100;
// Values of SET-CONTROL.
const unsigned char kNoFlowControl = 1;
const unsigned char kXonXoffFlowControl = 2;
const unsigned char kHardwareFlowControl = 3;
const unsigned char kDtrOff = 9;
const unsigned char kRtsOff = 12;
// A value of 0 asks for the current setting.
const unsigned char kAskCurrent = 0;

// How long the server may take to agree to the option.
const std::chrono::milliseconds kOptionAgreementTime(3000);
// How long the server may take to acknowledge settings, once per open.
const std::chrono::milliseconds kAcknowledgementTime(500);


// The option's wire values: parity none, odd, even, mark, space are 1 to 5;
// stop sizes one, two, one and a half are 1, 2, 3.
unsigned char WireParity(CSerial::EParity parity) { return static_cast<unsigned char>(parity + 1); }

CSerial::EParity ParityOf(unsigned char value)
{
    return value >= 1 && value <= 5 ? static_cast<CSerial::EParity>(value - 1) : CSerial::EParUnknown;
}

unsigned char WireStopSize(CSerial::EStopBits stopBits)
{
    return stopBits == CSerial::EStop1 ? 1 : stopBits == CSerial::EStop2 ? 2 : 3;
}

CSerial::EStopBits StopBitsOf(unsigned char value)
{
    switch (value) {
    case 1: return CSerial::EStop1;
    case 2: return CSerial::EStop2;
    case 3: return CSerial::EStop1_5;
    default: return CSerial::EStopUnknown;
    }
}

// IAC SB COM-PORT-OPTION command value IAC SE, an IAC in the value doubled.
void AppendCommand(std::string& request, unsigned char command, const std::string& value)
{
    request += {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPortOption),
                static_cast<char>(command)};
    for (char byte : value) {
        request += byte;
        if (static_cast<unsigned char>(byte) == kIac)
            request += byte;
    }
    request += {static_cast<char>(kIac), static_cast<char>(kSe)};
}

std::string OneByte(unsigned char value) { return std::string(1, static_cast<char>(value)); }

std::string FourBytes(unsigned long value)
{
    return {static_cast<char>(value >> 24 & 0xFF), static_cast<char>(value >> 16 & 0xFF),
            static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

class Rfc2217Port : public SerialPortKind {
public:
    explicit Rfc2217Port(std::unique_ptr<StreamSocket> socket) : m_socket(std::move(socket)) {}

    // Agrees on the options with the server and asks for its port's settings.
    int Start();
    int GetSettings(SerialLineSettings& settings) override
    {
        settings = m_telnet.settings;
        return CSerial::EResultSuccess;
    }
    int ChangeSettings(const SerialLineSettings& change) override;
    int Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline) override;
    int Read(void* buffer, std::size_t length, std::size_t& received) override;
    int ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs) override;
    int Purge() override;
    std::size_t TakeDropped() override
    {
        const std::size_t dropped = m_telnet.dropped;
        m_telnet.dropped = 0;
        return dropped;
    }
    int RoundTripMs() override { return m_socket->RoundTripMs(); }
    bool Undelivered() override { return !m_telnet.unsent.empty() || m_socket->Undelivered(); }

private:
    // Reads at most `limit` bytes of what has arrived, keeps the data and
    // answers the commands; `taken` counts the bytes read.
    int TakeIn(std::size_t limit, std::size_t& taken);

    // Sends the rest of what must reach the server whole before any other byte.
    int SendUnsent(Deadline& deadline);
    // Sends `bytes` whole after the unsent rest; what the socket did not take
    // of them stays unsent once they are `begun`, else they are dropped.
    int SendWhole(const std::string& bytes, Deadline& deadline, bool& begun);
    // Sends what the socket takes of the unsent rest, without waiting.
    int SendUnsentNow();
    // Takes in what arrives until the server has answered every awaited
    // setting, or until kAcknowledgementTime has passed: then the server
    // counts as one that does not acknowledge, and nothing is awaited again.
    int AwaitAnswers();

    std::unique_ptr<StreamSocket> m_socket;
    Rfc2217Telnet m_telnet;
    bool m_acknowledges = true;  // the server has answered settings in time so far
};

}

Rfc2217Telnet::OptionState* Rfc2217Telnet::Ours(unsigned char option)
{
    switch (option) {
    case kBinary: return &m_ourBinary;
    case kSuppressGoAhead: return &m_ourSuppressGoAhead;
    case kComPortOption: return &m_ourComPort;
    default: return nullptr;
    }
}

Rfc2217Telnet::OptionState* Rfc2217Telnet::Theirs(unsigned char option)
{
    switch (option) {
    case kBinary: return &m_theirBinary;
    case kSuppressGoAhead: return &m_theirSuppressGoAhead;
    default: return nullptr;
    }
}

void Rfc2217Telnet::QueueAnswer(unsigned char verb, unsigned char option)
{
    if (unsent.size() < kLongestUnsent)
        unsent += {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

void Rfc2217Telnet::KeepData(unsigned char byte)
{
    if (agreed && data.size() < kInputBufferBytes)
        data += static_cast<char>(byte);
    else
        ++dropped;
}

void Rfc2217Telnet::AskForOptions()
{
    Ask(kWill, kComPortOption);
    Ask(kWill, kBinary);
    Ask(kDo, kBinary);
    Ask(kWill, kSuppressGoAhead);
    Ask(kDo, kSuppressGoAhead);
}

void Rfc2217Telnet::Ask(unsigned char verb, unsigned char option)
{
    (verb == kWill ? Ours(option) : Theirs(option))->asked = true;
    QueueAnswer(verb, option);
}

// Agrees to what is asked of the options we have, refuses the others, and
// answers only a change of state, so that no two ends ever loop (RFC 854).
void Rfc2217Telnet::AnswerNegotiation(unsigned char verb, unsigned char option)
{
    const bool aboutOurs = verb == kDo || verb == kDont;
    const bool enable = verb == kDo || verb == kWill;
    OptionState* state = aboutOurs ? Ours(option) : Theirs(option);
    const unsigned char agree = aboutOurs ? (enable ? kWill : kWont) : (enable ? kDo : kDont);
    if (option == kComPortOption && aboutOurs)
        m_comPortRefused = !enable;
    if (state == nullptr) {
        if (enable)
            QueueAnswer(aboutOurs ? kWont : kDont, option);
        return;
    }
    if (state->enabled != enable) {
        state->enabled = enable;
        if (!state->asked)
            QueueAnswer(agree, option);
    }
    state->asked = false;
}

void Rfc2217Telnet::Subnegotiation()
{
    const std::string& sub = m_subnegotiation;
    if (sub.size() < 3 || static_cast<unsigned char>(sub[0]) != kComPortOption)
        return;
    const unsigned char answer = static_cast<unsigned char>(sub[1]);
    if (answer <= kServerAnswer)
        return;
    const unsigned char command = static_cast<unsigned char>(answer - kServerAnswer);
    const unsigned char value = static_cast<unsigned char>(sub[2]);
    switch (command) {
    case kSetBaudrate: {
        if (sub.size() < 6)
            return;
        unsigned long baudrate = 0;
        for (std::size_t i = 2; i < 6; ++i)
            baudrate = baudrate << 8 | static_cast<unsigned char>(sub[i]);
        settings.baudrate = BaudrateOf(baudrate);
        break;
    }
    case kSetDataSize:
        settings.dataBits = value >= 5 && value <= 8 ? static_cast<CSerial::EDataBits>(value) : CSerial::EDataUnknown;
        break;
    case kSetParity: settings.parity = ParityOf(value); break;
    case kSetStopSize: settings.stopBits = StopBitsOf(value); break;
    case kSetControl:
        // The answers about DTR, RTS and break say nothing of the flow control.
        if (value == kNoFlowControl)
            settings.handshake = CSerial::EHandshakeOff;
        else if (value == kXonXoffFlowControl)
            settings.handshake = CSerial::EHandshakeSoftware;
        else if (value == kHardwareFlowControl)
            settings.handshake = CSerial::EHandshakeHardware;
        return;
    default: return;
    }
    if (Awaited(command) > 0)
        --Awaited(command);
}

void Rfc2217Telnet::Interpret(unsigned char byte)
{
    switch (m_parse) {
    case Parse::kData:
        if (byte == kIac)
            m_parse = Parse::kCommand;
        else
            KeepData(byte);
        break;
    case Parse::kCommand:
        m_parse = Parse::kData;
        if (byte == kIac) {
            KeepData(byte);
        } else if (byte >= kWill) {
            m_verb = byte;
            m_parse = Parse::kOption;
        } else if (byte == kSb) {
            m_subnegotiation.clear();
            m_parse = Parse::kSubnegotiation;
        }
        // Every other command (NOP, GA, data mark, ...) means nothing to a serial line.
        break;
    case Parse::kOption:
        m_parse = Parse::kData;
        AnswerNegotiation(m_verb, byte);
        break;
    case Parse::kSubnegotiation:
        if (byte == kIac)
            m_parse = Parse::kSubnegotiationCommand;
        else if (m_subnegotiation.size() < kLongestSubnegotiation)
            m_subnegotiation += static_cast<char>(byte);
        break;
    case Parse::kSubnegotiationCommand:
        if (byte == kIac) {
            m_parse = Parse::kSubnegotiation;
            if (m_subnegotiation.size() < kLongestSubnegotiation)
                m_subnegotiation += static_cast<char>(byte);
            break;
        }
        // IAC SE ends it; any other command ends it too, and counts as that command.
        Subnegotiation();
        m_parse = Parse::kCommand;
        if (byte == kSe)
            m_parse = Parse::kData;
        else
            Interpret(byte);
        break;
    }
}

int Rfc2217Port::SendUnsentNow()
{
    std::size_t sent = 0;
    const int result = m_socket->Send(m_telnet.unsent.data(), m_telnet.unsent.size(), sent);
    m_telnet.unsent.erase(0, sent);
    return result;
}

int Rfc2217Port::TakeIn(std::size_t limit, std::size_t& taken)
{
    unsigned char bytes[512];
    int result = m_socket->Receive(bytes, std::min(limit, sizeof bytes), taken);
    for (std::size_t i = 0; i < taken; ++i)
        m_telnet.Interpret(bytes[i]);
    if (!m_telnet.unsent.empty()) {
        const int sent = SendUnsentNow();
        if (result == CSerial::EResultSuccess)
            result = sent;
    }
    return result;
}

int Rfc2217Port::SendUnsent(Deadline& deadline)
{
    std::size_t sent = 0;
    const int result = m_socket->SendWithin(m_telnet.unsent.data(), m_telnet.unsent.size(), sent, deadline);
    m_telnet.unsent.erase(0, sent);
    return result;
}

int Rfc2217Port::SendWhole(const std::string& bytes, Deadline& deadline, bool& begun)
{
    begun = false;
    int result = SendUnsent(deadline);
    if (result != CSerial::EResultSuccess)
        return result;
    std::size_t sent = 0;
    result = m_socket->SendWithin(bytes.data(), bytes.size(), sent, deadline);
    begun = sent > 0;
    if (begun)
        m_telnet.unsent.assign(bytes, sent, std::string::npos);
    return result;
}

int Rfc2217Port::AwaitAnswers()
{
    Deadline deadline(kAcknowledgementTime);
    for (;;) {
        if (!m_acknowledges || std::all_of(std::begin(m_telnet.awaited), std::end(m_telnet.awaited), [](int count) { return count == 0; }))
            return CSerial::EResultSuccess;
        const int left = deadline.MillisecondsLeft();
        if (left == 0) {
            m_acknowledges = false;
            std::fill(std::begin(m_telnet.awaited), std::end(m_telnet.awaited), 0);
            return CSerial::EResultSuccess;
        }
        bool ready = false;
        int result = m_socket->WaitReadable(left, ready);
        std::size_t taken = 0;
        if (result == CSerial::EResultSuccess && ready)
            result = TakeIn(512, taken);
        if (result != CSerial::EResultSuccess)
            return result;
    }
}

int Rfc2217Port::Start()
{
    m_telnet.AskForOptions();
    Deadline sendDeadline = WriteBound(m_telnet.unsent.size());
    int result = SendUnsent(sendDeadline);
    Deadline deadline(kOptionAgreementTime);
    while (result == CSerial::EResultSuccess && !m_telnet.ComPortEnabled()) {
        const int left = deadline.MillisecondsLeft();
        if (m_telnet.ComPortRefused() || left == 0)
            return CSerial::EResultNotASerialPort;  // no serial port behind this server
        bool ready = false;
        result = m_socket->WaitReadable(left, ready);
        std::size_t taken = 0;
        if (result == CSerial::EResultSuccess && ready)
            result = TakeIn(512, taken);
    }
    if (result != CSerial::EResultSuccess)
        return result;

    // What the server's port is set to, for GetSettings; a server that does
    // not tell leaves them unknown.
    std::string request;
    AppendCommand(request, kSetBaudrate, FourBytes(kAskCurrent));
    AppendCommand(request, kSetDataSize, OneByte(kAskCurrent));
    AppendCommand(request, kSetParity, OneByte(kAskCurrent));
    AppendCommand(request, kSetStopSize, OneByte(kAskCurrent));
    Deadline requestDeadline = WriteBound(request.size());
    bool begun = false;
    result = SendWhole(request, requestDeadline, begun);
    if (result != CSerial::EResultSuccess)
        return result;
    for (int& count : m_telnet.awaited)
        ++count;
    result = AwaitAnswers();
    m_telnet.agreed = true;
    return result;
}

int Rfc2217Port::ChangeSettings(const SerialLineSettings& change)
{
    std::string request;
    int awaited[4] = {0, 0, 0, 0};
    if (change.baudrate != CSerial::EBaudUnknown) {
        AppendCommand(request, kSetBaudrate, FourBytes(static_cast<unsigned long>(change.baudrate)));
        awaited[kSetBaudrate - 1] = 1;
    }
    if (change.dataBits != CSerial::EDataUnknown) {
        AppendCommand(request, kSetDataSize, OneByte(static_cast<unsigned char>(change.dataBits)));
        awaited[kSetDataSize - 1] = 1;
    }
    if (change.parity != CSerial::EParUnknown) {
        AppendCommand(request, kSetParity, OneByte(WireParity(change.parity)));
        awaited[kSetParity - 1] = 1;
    }
    if (change.stopBits != CSerial::EStopUnknown) {
        AppendCommand(request, kSetStopSize, OneByte(WireStopSize(change.stopBits)));
        awaited[kSetStopSize - 1] = 1;
    }
    if (change.handshake != CSerial::EHandshakeUnknown) {
        const unsigned char flow = change.handshake == CSerial::EHandshakeHardware   ? kHardwareFlowControl
                                   : change.handshake == CSerial::EHandshakeSoftware ? kXonXoffFlowControl
                                                                                     : kNoFlowControl;
        AppendCommand(request, kSetControl, OneByte(flow));
        if (change.handshake == CSerial::EHandshakeOff) {
            AppendCommand(request, kSetControl, OneByte(kDtrOff));
            AppendCommand(request, kSetControl, OneByte(kRtsOff));
        }
    }
    if (request.empty())
        return CSerial::EResultSuccess;
    Deadline deadline = WriteBound(request.size());
    bool begun = false;
    int result = SendWhole(request, deadline, begun);
    if (!begun)
        return result;  // nothing of it went
    // Until the server answers, a setting reads as it was last set.
    ApplyChange(m_telnet.settings, change);
    for (int i = 0; i < 4; ++i)
        m_telnet.awaited[i] += awaited[i];
    if (result != CSerial::EResultSuccess)
        return result;
    result = AwaitAnswers();
    if (result != CSerial::EResultSuccess || !m_acknowledges)
        return result;
    // The server answers with what its port took.
    if ((change.baudrate != CSerial::EBaudUnknown && m_telnet.settings.baudrate != change.baudrate) ||
        (change.dataBits != CSerial::EDataUnknown && m_telnet.settings.dataBits != change.dataBits) ||
        (change.parity != CSerial::EParUnknown && m_telnet.settings.parity != change.parity) ||
        (change.stopBits != CSerial::EStopUnknown && m_telnet.settings.stopBits != change.stopBits))
        return CSerial::EResultInvalidParameter;
    return CSerial::EResultSuccess;
}

int Rfc2217Port::Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline)
{
    int result = m_socket->CheckConnected();
    if (result == CSerial::EResultSuccess)
        result = SendUnsent(deadline);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (result == CSerial::EResultSuccess && written < length) {
        // Data goes escaped: each IAC doubled.
        char escaped[512];
        std::size_t count = 0;
        const std::size_t chunkEnd = std::min(length, written + sizeof escaped / 2);
        for (std::size_t i = written; i < chunkEnd; ++i) {
            escaped[count++] = static_cast<char>(bytes[i]);
            if (bytes[i] == kIac)
                escaped[count++] = static_cast<char>(kIac);
        }
        std::size_t sent = 0;
        result = m_socket->SendWithin(escaped, count, sent, deadline);
        // Counts the bytes that went; a doubled IAC cut in two counts as sent,
        // and its second half must go before anything else.
        for (std::size_t position = 0; position < sent; ++written) {
            position += bytes[written] == kIac ? 2 : 1;
            if (position > sent)
                m_telnet.unsent.assign(1, static_cast<char>(kIac));
        }
    }
    return result;
}

int Rfc2217Port::Read(void* buffer, std::size_t length, std::size_t& received)
{
    if (length == 0)
        return CSerial::EResultSuccess;
    int result = CSerial::EResultSuccess;
    // Reads no more than the caller can still take, so that data never piles up here.
    if (m_telnet.data.size() < length) {
        std::size_t taken = 0;
        result = TakeIn(length - m_telnet.data.size(), taken);
    }
    received = std::min(length, m_telnet.data.size());
    std::copy(m_telnet.data.begin(), m_telnet.data.begin() + static_cast<std::ptrdiff_t>(received), static_cast<char*>(buffer));
    m_telnet.data.erase(0, received);
    return received > 0 ? CSerial::EResultSuccess : result;
}

int Rfc2217Port::ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs)
{
    // What arrives may be commands only; the wait goes on until data comes.
    Deadline deadline{std::chrono::milliseconds(timeoutMs)};
    for (;;) {
        int result = Read(buffer, length, received);
        if (result != CSerial::EResultSuccess || received > 0 || length == 0)
            return result;
        const int left = deadline.MillisecondsLeft();
        if (left == 0)
            return CSerial::EResultSuccess;
        bool ready = false;
        result = m_socket->WaitReadable(left, ready);
        if (result != CSerial::EResultSuccess || !ready)
            return result;
    }
}

// Discards what has arrived by now, and no more: a server that keeps sending
// must not keep the purge going. Commands among it are still answered.
int Rfc2217Port::Purge()
{
    std::size_t arrived = 0;
    int result = m_socket->CountArrived(arrived);
    while (result == CSerial::EResultSuccess && arrived > 0) {
        std::size_t taken = 0;
        result = TakeIn(std::min<std::size_t>(arrived, 512), taken);
        if (taken == 0)
            break;
        arrived -= taken;
        m_telnet.data.clear();
    }
    m_telnet.data.clear();
    return result;
}


int OpenRfc2217Port(const std::string& target, unsigned long, unsigned long, LineClaim& claim, PortKindPointer& port)
{
    std::unique_ptr<StreamSocket> socket;
    int result = ConnectAndClaim(target, claim, socket);
    if (result != CSerial::EResultSuccess)
        return result;
    std::unique_ptr<Rfc2217Port> opened(new (std::nothrow) Rfc2217Port(std::move(socket)));
    if (!opened)
        return CSerial::EResultNoMemory;
    result = opened->Start();
    if (result == CSerial::EResultSuccess)
        port = std::move(opened);
    return result;
}
