// Networked ports, tcp:// and rfc2217://. On every platform against a server
// that the test plays itself on 127.0.0.1, byte for byte; on Linux also
// against ser2net serving the emulated changers on pseudo-terminals. The
// serial-port class's contract over both kinds, through ser2net, is
// port_contract_test's; the time-out, purge and settings cases here stay,
// as the only ones of the kinds that run under Wine too.
#include <AnswerTime.h>
#include <Optiswap.h>
#include <OptiswapC.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include "Ser2net.h"
#include <dlfcn.h>
#include <emulator/EmulatedDevices.h>
#include <netinet/in.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Far more than any operation that must not wait may take.
const milliseconds kPromptly(1000);

#if defined(_WIN32)
using Descriptor = SOCKET;
const Descriptor kNoSocket = INVALID_SOCKET;
void CloseSocket(Descriptor s) { closesocket(s); }
void StartSockets()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    ASSERT_TRUE(started);
}
#else
using Descriptor = int;
const Descriptor kNoSocket = -1;
void CloseSocket(Descriptor s) { close(s); }
void StartSockets() {}
#endif

// Waits up to `timeoutMs` until `s` can be read.
bool Readable(Descriptor s, int timeoutMs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval interval = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(static_cast<int>(s) + 1, &readable, nullptr, nullptr, &interval) > 0;
}

// The server's end of one connection.
class Peer {
public:
    explicit Peer(Descriptor s) : m_socket(s) {}
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Waits up to `timeoutMs` for `count` bytes and returns what came.
    std::string Receive(std::size_t count, int timeoutMs = 5000)
    {
        std::string bytes;
        const auto deadline = Clock::now() + milliseconds(timeoutMs);
        while (bytes.size() < count && Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (!Readable(m_socket, static_cast<int>(left)))
                break;
            char chunk[4096];
            const int got = recv(m_socket, chunk, static_cast<int>(std::min(sizeof chunk, count - bytes.size())), 0);
            if (got <= 0)
                break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }
    // Waits up to `timeoutMs` for bytes that end with `end` and returns what came.
    std::string ReceiveThrough(const std::string& end, int timeoutMs = 30000)
    {
        std::string bytes;
        const auto deadline = Clock::now() + milliseconds(timeoutMs);
        auto ended = [&] { return bytes.size() >= end.size() && bytes.compare(bytes.size() - end.size(), end.size(), end) == 0; };
        while (!ended() && Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            char chunk[65536];
            int got = 0;
            if (!Readable(m_socket, static_cast<int>(left)) || (got = recv(m_socket, chunk, sizeof chunk, 0)) <= 0)
                break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }
    // What arrives until nothing has for `quietMs`: only to show that nothing
    // more comes, which a slow machine cannot make fail.
    std::string ReceiveUntilQuiet(int quietMs = 200)
    {
        std::string bytes;
        char chunk[65536];
        int got = 0;
        while (Readable(m_socket, quietMs) && (got = recv(m_socket, chunk, sizeof chunk, 0)) > 0)
            bytes.append(chunk, static_cast<std::size_t>(got));
        return bytes;
    }
    void Send(const std::string& bytes) { send(m_socket, bytes.data(), static_cast<int>(bytes.size()), 0); }
    // Each byte on its own, so that the port reads every command in pieces.
    void SendByteByByte(const std::string& bytes)
    {
        for (char byte : bytes) {
            Send(std::string(1, byte));
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    void Close()
    {
        if (m_socket != kNoSocket)
            CloseSocket(m_socket);
        m_socket = kNoSocket;
    }
    // Closes with a reset rather than an orderly end.
    void Reset()
    {
        linger abort = {1, 0};
        setsockopt(m_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
        Close();
    }

private:
    Descriptor m_socket;
};

// A listening socket on the loopback address, on a port the system picks.
class Listener {
public:
    // `receiveBuffer`, when not 0, is the size of each accepted connection's receive buffer.
    explicit Listener(int family = AF_INET, int receiveBuffer = 0) : m_family(family)
    {
        StartSockets();
        m_socket = socket(family, SOCK_STREAM, IPPROTO_TCP);
        if (m_socket == kNoSocket)
            return;
        if (receiveBuffer != 0)
            setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                       sizeof receiveBuffer);
        sockaddr_storage address = sockaddr_storage();
        socklen_t size = 0;
        if (family == AF_INET6) {
            sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            size = sizeof v6;
        } else {
            sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof v4;
        }
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(m_socket, 4) != 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            CloseSocket(m_socket);
            m_socket = kNoSocket;
            return;
        }
        m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Listening() const { return m_socket != kNoSocket; }
    int Port() const { return m_port; }
    // The port's name for this listener, e.g. tcp://127.0.0.1:40000.
    OptiswapString Name(const std::string& scheme, const std::string& host = "") const
    {
        const std::string h = !host.empty() ? host : m_family == AF_INET6 ? "[::1]" : "127.0.0.1";
        const std::string name = scheme + "://" + h + ":" + std::to_string(m_port);
        return OptiswapString(name.begin(), name.end());
    }
    std::unique_ptr<Peer> Accept(int timeoutMs = 5000)
    {
        if (m_socket == kNoSocket || !Readable(m_socket, timeoutMs))
            return nullptr;
        const Descriptor s = accept(m_socket, nullptr, nullptr);
        return s == kNoSocket ? nullptr : std::unique_ptr<Peer>(new Peer(s));
    }
    // Stops listening, so that connecting to the port is refused.
    void Close()
    {
        if (m_socket != kNoSocket)
            CloseSocket(m_socket);
        m_socket = kNoSocket;
    }

private:
    int m_family;
    Descriptor m_socket = kNoSocket;
    int m_port = 0;
};

// ---- Telnet and its COM port control option, as the server sees them ----

const int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, GA = 249, NOP = 241, SE = 240;
const int kComPort = 44;

std::string Bytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int value : values)
        bytes += static_cast<char>(value);
    return bytes;
}

// IAC SB COM-PORT-OPTION payload IAC SE
std::string ComPort(std::initializer_list<int> payload)
{
    return Bytes({IAC, SB, kComPort}) + Bytes(payload) + Bytes({IAC, SE});
}

// What the port sends on connecting, and then to ask the server's settings.
const std::string kOpening = Bytes({IAC, WILL, kComPort, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3});
const std::string kSettingsQuery = ComPort({1, 0, 0, 0, 0}) + ComPort({2, 0}) + ComPort({3, 0}) + ComPort({4, 0});
// The request of Setup(19200, 8, none, 1), and a server's answer that it took them.
const std::string kSetup19200N81 = ComPort({1, 0, 0, 0x4B, 0}) + ComPort({2, 8}) + ComPort({3, 1}) + ComPort({4, 1});
const std::string kTook19200N81 =
    ComPort({101, 0, 0, 0x4B, 0}) + ComPort({102, 8}) + ComPort({103, 1}) + ComPort({104, 1});

// The server side of opening an rfc2217:// port: agrees to the option and reports 19200 8N1.
void ServeOpening(Peer& peer)
{
    peer.Send(Bytes({IAC, DO, kComPort}));
    EXPECT_EQ(peer.Receive(kOpening.size()), kOpening);
    EXPECT_EQ(peer.Receive(kSettingsQuery.size()), kSettingsQuery);
    peer.Send(kTook19200N81);
}

struct Kind {
    const char* scheme;
};
const Kind kTcp = {"tcp"};
const Kind kRfc2217 = {"rfc2217"};

std::string KindName(const testing::TestParamInfo<Kind>& info) { return info.param.scheme; }
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.scheme; }

// Opens the listener's port as `kind`, the server's side played on a thread
// of its own, and gives the server's end of the connection.
std::unique_ptr<Peer> OpenServed(CSerial& port, Listener& listener, const Kind& kind)
{
    std::unique_ptr<Peer> peer;
    std::thread server([&] {
        peer = listener.Accept();
        if (peer && kind.scheme == kRfc2217.scheme)
            ServeOpening(*peer);
    });
    EXPECT_EQ(port.Open(listener.Name(kind.scheme).c_str()), 0);
    server.join();
    return peer;
}

// Reads until `count` bytes have come or `timeoutMs` has passed.
std::string ReadBytes(CSerial& port, std::size_t count, int timeoutMs = 5000)
{
    std::string bytes;
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (bytes.size() < count && Clock::now() < deadline) {
        char chunk[512];
        std::size_t received = 0;
        if (port.ReadWait(chunk, std::min(sizeof chunk, count - bytes.size()), &received, 100) != 0)
            break;
        bytes.append(chunk, received);
    }
    return bytes;
}

std::string EveryByteValue()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

class NetworkPort : public testing::TestWithParam<Kind> {};

}

// ---- both kinds, against the test's own server ----

TEST_P(NetworkPort, CarriesEveryByteValueBothWaysAndPurgeDropsWhatCame)
{
    Listener listener;
    ASSERT_TRUE(listener.Listening());
    CSerial port;
    const std::unique_ptr<Peer> peer = OpenServed(port, listener, GetParam());
    ASSERT_TRUE(peer);

    const std::string all = EveryByteValue() + EveryByteValue();
    std::size_t written = 0;
    ASSERT_EQ(port.Write(all.data(), all.size(), &written), 0);
    EXPECT_EQ(written, all.size());
    // The Telnet port sends IAC doubled; the raw one as it is.
    const std::string onTheWire = GetParam().scheme == kTcp.scheme ? all : [&] {
        std::string escaped;
        for (char byte : all)
            escaped += static_cast<unsigned char>(byte) == IAC ? std::string(2, byte) : std::string(1, byte);
        return escaped;
    }();
    EXPECT_EQ(peer->Receive(onTheWire.size()), onTheWire);
    EXPECT_EQ(peer->ReceiveUntilQuiet(100), "");

    peer->Send(onTheWire);
    EXPECT_EQ(ReadBytes(port, all.size()), all);

    char buffer[4];
    std::size_t received = 99;
    const auto start = Clock::now();
    EXPECT_EQ(port.ReadWait(buffer, sizeof buffer, &received, 300), 0);
    EXPECT_EQ(received, 0u);
    EXPECT_GE(Clock::now() - start, milliseconds(290)) << "ReadWait waits its time for a first byte";

    // Its first byte read shows that the rest has come too: one send on loopback arrives whole.
    peer->Send("stale");
    EXPECT_EQ(ReadBytes(port, 1, 30000), "s");
    EXPECT_EQ(port.Purge(), 0);
    EXPECT_EQ(port.Read(buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(received, 0u);
    peer->Send("new");
    EXPECT_EQ(ReadBytes(port, 3), "new");
}

TEST_P(NetworkPort, APeerThatGoesAwayIsNotConnectedAtOnce)
{
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        Listener listener;
        CSerial port;
        const std::unique_ptr<Peer> peer = OpenServed(port, listener, GetParam());
        ASSERT_TRUE(peer);
        if (reset) {
            peer->Reset();
        } else {
            peer->Send("last");
            peer->Close();
        }

        // Read until the port sees the end; what came before it is still read.
        char buffer[8];
        std::size_t received = 0;
        std::string before;
        int result = 0;
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (result == 0 && Clock::now() < giveUp) {
            result = port.ReadWait(buffer, sizeof buffer, &received, 100);
            if (result == 0)
                before.append(buffer, received);
        }
        EXPECT_EQ(result, 1167);
        EXPECT_EQ(before, reset ? "" : "last");
        const auto start = Clock::now();
        EXPECT_EQ(port.Write("cRCW\r", 5), 1167);
        EXPECT_EQ(port.Read(buffer, sizeof buffer, &received), 1167);
        EXPECT_EQ(port.ReadWait(buffer, sizeof buffer, &received, 5000), 1167);
        EXPECT_EQ(port.Write("cRCW\r", 5), 1167);
        EXPECT_LT(Clock::now() - start, kPromptly);
    }
}

TEST_P(NetworkPort, AStalledPeerFailsTheWriteWithinItsBoundAndWhatWasNotTakenIsDropped)
{
    Listener listener(AF_INET, 4096);
    CSerial port;
    const std::unique_ptr<Peer> peer = OpenServed(port, listener, GetParam());
    ASSERT_TRUE(peer);

    // 9-byte frames until the server, which reads nothing, lets no more through.
    const std::string frame = "xq##t2\r\r\r";
    std::size_t taken = 0;
    std::size_t written = 0;
    int result = 0;
    Clock::duration failedAfter{};
    for (int frames = 0; frames < 1000000 && result == 0; ++frames) {
        const auto start = Clock::now();
        result = port.Write(frame.data(), frame.size(), &written);
        failedAfter = Clock::now() - start;
        taken += written;
    }
    EXPECT_EQ(result, 1460);
    // 1 s and 110 ms a byte.
    EXPECT_GE(failedAfter, milliseconds(1990 - 20));
    EXPECT_LT(failedAfter, milliseconds(1990) + kPromptly);

    // Once the server reads again, it gets each byte the port took, once, and no more.
    const std::string arrived = peer->Receive(taken, 60000);
    EXPECT_EQ(arrived.size(), taken);
    EXPECT_EQ(peer->ReceiveUntilQuiet(100), "");
    EXPECT_EQ(arrived.substr(0, 18), frame + frame);
}

TEST_P(NetworkPort, ServersThatAreNotThereAndMalformedNamesSayWhy)
{
    Listener closed;
    const std::wstring refused = closed.Name(GetParam().scheme);
    closed.Close();
    const std::wstring scheme(GetParam().scheme, GetParam().scheme + std::string(GetParam().scheme).size());
    const struct {
        std::wstring name;
        int code;
    } cases[] = {
        {refused, CSerial::EResultConnectionRefused},
        {scheme + L"://optiswap-no-such-host.invalid:80", CSerial::EResultHostNotFound},
        {scheme + L"://127.0.0.1", CSerial::EResultInvalidName},
        {scheme + L"://127.0.0.1:", CSerial::EResultInvalidName},
        {scheme + L"://:80", CSerial::EResultInvalidName},
        {scheme + L"://127.0.0.1:0", CSerial::EResultInvalidName},
        {scheme + L"://127.0.0.1:65536", CSerial::EResultInvalidName},
        {scheme + L"://127.0.0.1:8x", CSerial::EResultInvalidName},
        {scheme + L"://::1:80", CSerial::EResultInvalidName},
        {scheme + L"://[::1:80", CSerial::EResultInvalidName},
        {scheme + L"://[]:80", CSerial::EResultInvalidName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        CSerial port;
        const auto start = Clock::now();
        EXPECT_EQ(port.Open(c.name.c_str()), c.code);
        EXPECT_LT(Clock::now() - start, kPromptly);
        EXPECT_FALSE(port.IsOpen());
    }
}

TEST_P(NetworkPort, ReachesHostsByNameByIPv4AndByIPv6)
{
    struct Host {
        int family;
        const char* host;
    };
    for (const Host& host : {Host{AF_INET, "localhost"}, Host{AF_INET, "127.0.0.1"}, Host{AF_INET6, "[::1]"}}) {
        SCOPED_TRACE(host.host);
        Listener listener(host.family);
        if (!listener.Listening()) {
            std::printf("skipped %s: this machine has no IPv6 loopback\n", host.host);
            continue;
        }
        CSerial port;
        std::unique_ptr<Peer> peer;
        std::thread server([&] {
            peer = listener.Accept();
            if (peer && GetParam().scheme == kRfc2217.scheme)
                ServeOpening(*peer);
        });
        EXPECT_EQ(port.Open(listener.Name(GetParam().scheme, host.host).c_str()), 0);
        server.join();
        ASSERT_TRUE(peer);
        EXPECT_EQ(port.Write("rRAR\r", 5), 0);
        EXPECT_EQ(peer->Receive(5), "rRAR\r");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetworkPort, testing::Values(kTcp, kRfc2217), KindName);

TEST_P(NetworkPort, TwoSpellingsOfOneServerAreOneLine)
{
    Listener listener;
    ASSERT_TRUE(listener.Listening());
    CSerial port;
    const std::unique_ptr<Peer> peer = OpenServed(port, listener, GetParam());
    ASSERT_TRUE(peer);
    for (const char* scheme : {"tcp", "rfc2217"}) {
        // An IPv4-mapped IPv6 address is its IPv4 address.
        for (const char* host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]"}) {
            SCOPED_TRACE(std::string(scheme) + "://" + host);
            std::thread server([&] { listener.Accept(2000); });
            CSerial second;
            EXPECT_EQ(second.Open(listener.Name(scheme, host).c_str()), CSerial::EResultAccessDenied);
            server.join();
        }
    }
}

TEST_P(NetworkPort, PurgeReturnsWhileThePeerFloods)
{
    Listener listener;
    CSerial port;
    const std::unique_ptr<Peer> peer = OpenServed(port, listener, GetParam());
    ASSERT_TRUE(peer);
    std::atomic<bool> purged{false};
    std::thread flood([&] {
        const std::string chunk(4096, 'x');
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (!purged && Clock::now() < giveUp)
            peer->Send(chunk);
    });
    EXPECT_EQ(ReadBytes(port, 1, 30000), "x") << "the flood has begun";
    EXPECT_EQ(port.Purge(), 0);
    purged = true;
    // The flood's send may wait for room that only a reader makes: closing ends it.
#if !defined(_WIN32)
    std::signal(SIGPIPE, SIG_IGN);
#endif
    port.Close();
    flood.join();
}

// ---- the answer time a networked port learns ----

namespace {

struct LearningCase {
    const char* name;
    std::vector<int> answerMs;  // the answers seen, in order
    int linkRoundTripMs;        // the socket's own measure
    int allowanceMs;            // what is allowed for the next answer
};

const LearningCase kLearningCases[] = {
    {"BeforeAnyAnswerCautious", {}, 1, 1000},
    {"BeforeAnyAnswerNeverBelowTheLink", {}, 1500, 1500},
    {"BeforeAnyAnswerBounded", {}, 3000, 2000},
    {"FirstAnswerAndHalfItsTimeAsVariation", {120}, 1, 360},
    {"AnInstantAnswerStillAllowsTheGranularity", {0}, 1, 1},
    {"OnceAnsweredTheLinkNoLongerCounts", {5}, 1500, 15},
    {"ASteadyLineSettlesOnItsTime", std::vector<int>(30, 120), 1, 121},
    {"AFastLineShrinksIt", {150, 150, 150, 150, 150, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 91},
    {"ALateAnswerAllowsMoreThanItTook", {1, 1, 1, 1, 130}, 1, 147},
    {"AnAnswerReadLongAfterCountsAsTheBound", {10000}, 1, 2000},
};

}

TEST(AnswerTimeEstimate, LearnsFromTheAnswersAsTcpDoes)
{
    for (const LearningCase& c : kLearningCases) {
        SCOPED_TRACE(c.name);
        AnswerTimeEstimate estimate;
        for (int ms : c.answerMs)
            estimate.Learn(milliseconds(ms));
        EXPECT_EQ(estimate.Allowance(milliseconds(c.linkRoundTripMs)).count(), c.allowanceMs);
    }
}

namespace {

// A nosepiece behind a server that holds each answer back, as a tunnel or a
// proxy on either side of the socket does: the i-th query is answered
// "aRAR<i % 10>" after delaysMs[i], or never when that is negative; the
// connection stays open until the host closes it.
class DelayedNosepiece {
public:
    DelayedNosepiece(Listener& listener, std::vector<int> delaysMs)
        : m_thread([this, &listener, delaysMs] {
              const std::unique_ptr<Peer> peer = listener.Accept();
              for (std::size_t i = 0; peer && i < delaysMs.size() && peer->Receive(5) == "rRAR\r"; ++i) {
                  if (delaysMs[i] < 0)
                      continue;
                  std::this_thread::sleep_for(milliseconds(delaysMs[i]));
                  peer->Send("aRAR" + std::to_string(i % 10) + "\r");
                  ++m_answered;
              }
              if (peer)
                  peer->Receive(1, 30000);  // held open until the host closes
          })
    {
    }
    ~DelayedNosepiece() { m_thread.join(); }

    int Answered() const { return m_answered; }

private:
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

CLensChangeControlInfo RecordOf(const Listener& listener)
{
    CLensChangeControlInfo info(0);
    info.m_strPortNo = listener.Name("tcp");
    return info;
}

}

TEST(AnswerTime, ThroughASlowTunnelTheFirstQueryIsAnsweredAndAFastLineShrinksTheWait)
{
    Listener listener;
    ASSERT_TRUE(listener.Listening());
    // 150 ms: three times the device's own budget, which the socket's loopback round trip never shows.
    std::vector<int> delaysMs(5, 150);
    delaysMs.resize(25, 0);
    delaysMs.push_back(-1);
    DelayedNosepiece server(listener, delaysMs);
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordOf(listener)), 1);
    for (int query = 0; query < 25; ++query) {
        SCOPED_TRACE(query);
        int position = 42;
        ASSERT_EQ(nikon.GetPosition(position), 1) << nikon.GetLastPortError();
        EXPECT_EQ(position, query % 10);
    }
    // Unanswered now, it fails well before the cautious second of the start.
    const auto start = Clock::now();
    int position = 42;
    EXPECT_EQ(nikon.GetPosition(position), 0);
    EXPECT_EQ(nikon.GetLastPortError(), CSerial::EResultTimeout);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    EXPECT_EQ(position, 42);
    nikon.Disconnect();
}

TEST(AnswerTime, ALateAnswerIsNeverTakenForALaterQueryAndTeachesTheNextToWait)
{
    Listener listener;
    ASSERT_TRUE(listener.Listening());
    std::vector<int> delaysMs(10, 0);
    delaysMs.resize(15, 300);
    DelayedNosepiece server(listener, delaysMs);
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordOf(listener)), 1);
    int position = 42;
    for (int query = 0; query < 10; ++query)
        ASSERT_EQ(nikon.GetPosition(position), 1);
    // The line slows down: the first slow answer comes after the query gave up.
    position = 42;
    EXPECT_EQ(nikon.GetPosition(position), 0);
    EXPECT_EQ(nikon.GetLastPortError(), CSerial::EResultTimeout);
    EXPECT_EQ(position, 42);
    const auto late = Clock::now() + std::chrono::seconds(10);
    while (server.Answered() < 11 && Clock::now() < late)
        std::this_thread::sleep_for(milliseconds(5));
    // Its answer, 0, settles that query only; each later query gets its own.
    for (int query = 11; query < 15; ++query) {
        SCOPED_TRACE(query);
        ASSERT_EQ(nikon.GetPosition(position), 1) << nikon.GetLastPortError();
        EXPECT_EQ(position, query % 10);
    }
    nikon.Disconnect();
}

// Received data beyond what the port holds is dropped and traced, and data that
// came before the port was open is none of the host's.
TEST(Rfc2217Port, HoldsNoMoreThanAnInputBufferAndNothingFromBeforeItOpened)
{
    const std::size_t kHeld = 4096;
    struct Trace {
        std::mutex mutex;
        std::vector<std::string> lines;
    } trace;
    optiswap_set_trace(
        [](void* context, const char* line) {
            Trace& t = *static_cast<Trace*>(context);
            std::lock_guard<std::mutex> lock(t.mutex);
            t.lines.push_back(line);
        },
        &trace);
    Listener listener;
    CSerial port;
    std::unique_ptr<Peer> peer;
    const std::string stale(100000, 's');
    std::thread server([&] {
        peer = listener.Accept();
        ASSERT_TRUE(peer);
        peer->Send(stale);
        peer->Send(Bytes({IAC, DO, kComPort}));
        EXPECT_EQ(peer->Receive(kOpening.size()), kOpening);
        EXPECT_EQ(peer->Receive(kSettingsQuery.size()), kSettingsQuery);
        peer->Send(kTook19200N81);
    });
    ASSERT_EQ(port.Open(listener.Name("rfc2217").c_str()), 0);
    server.join();
    EXPECT_EQ(ReadBytes(port, 1, 200), "") << "what came while the port opened is dropped";

    // A flood while the port waits for the server to take a setting.
    server = std::thread([&] {
        EXPECT_EQ(peer->Receive(kSetup19200N81.size()), kSetup19200N81);
        peer->Send(std::string(100000, 'f'));
        peer->Send(kTook19200N81);
    });
    EXPECT_EQ(port.Setup(CSerial::EBaud19200, CSerial::EData8, CSerial::EParNone, CSerial::EStop1), 0);
    server.join();
    EXPECT_EQ(ReadBytes(port, 2 * kHeld, 300), std::string(kHeld, 'f'));
    optiswap_set_trace(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(trace.mutex);
    std::string drops;
    for (const std::string& line : trace.lines)
        if (line.find("dropped") != std::string::npos)
            drops += line + "\n";
    EXPECT_NE(drops.find(std::to_string(stale.size()) + " received bytes dropped"), std::string::npos) << drops;
    EXPECT_NE(drops.find(std::to_string(100000 - kHeld) + " received bytes dropped"), std::string::npos) << drops;
}

// A server that asks and asks, and never reads the answers, costs no more
// than the answers a short queue holds: the rest are not kept, and what it
// gets are whole answers.
TEST(Rfc2217Port, KeepsNoMoreUnsentAnswersThanItsBound)
{
    const std::size_t kRequests = 300000;
    const std::string request = Bytes({IAC, DO, 24});  // terminal type, which the port refuses each time
    const std::string refusal = Bytes({IAC, WONT, 24});
    Listener listener(AF_INET, 4096);
    CSerial port;
    const std::unique_ptr<Peer> peer = OpenServed(port, listener, kRfc2217);
    ASSERT_TRUE(peer);
    std::thread server([&] {
        std::string requests;
        for (std::size_t i = 0; i < kRequests; ++i)
            requests += request;
        peer->Send(requests);
        peer->Send("end");
    });
    // Read in pieces as large as the port takes in, so that the requests go quickly.
    std::string data;
    char chunk[512];
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (data.empty() && Clock::now() < giveUp) {
        std::size_t received = 0;
        if (port.ReadWait(chunk, sizeof chunk, &received, 100) != 0)
            break;
        data.assign(chunk, received);
    }
    EXPECT_EQ(data, "end") << "the requests are no data";
    server.join();

    // The server reads at last, while the host goes on reading and so sends
    // what the port kept; data goes after it, and the line carries it both ways.
    std::string arrived;
    std::thread drain([&] { arrived = peer->ReceiveThrough("rRAR\r", 60000); });
    char buffer[16];
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(port.Write("rRAR\r", 5), 0);
    drain.join();
    ASSERT_GE(arrived.size(), 5u);
    EXPECT_EQ(arrived.substr(arrived.size() - 5), "rRAR\r");
    arrived.resize(arrived.size() - 5);
    peer->Send("oRAR3\r\n");
    EXPECT_EQ(ReadBytes(port, 7), "oRAR3\r\n");

    std::printf("%zu of %zu answer bytes arrived\n", arrived.size(), kRequests * refusal.size());
    // The system's buffers on both ends, and the port's 4096 bytes.
    EXPECT_LT(arrived.size(), 100000u);
    EXPECT_GT(arrived.size(), 4096u);
    ASSERT_EQ(arrived.size() % refusal.size(), 0u);
    for (std::size_t i = 0; i < arrived.size(); i += refusal.size())
        ASSERT_EQ(arrived.substr(i, refusal.size()), refusal) << "at " << i;
}

TEST(TcpPort, SettingsStayTheServersAndReadAsUnknown)
{
    Listener listener;
    CSerial port;
    const std::unique_ptr<Peer> peer = OpenServed(port, listener, kTcp);
    ASSERT_TRUE(peer);
    EXPECT_EQ(port.Setup(CSerial::EBaud19200, CSerial::EData8, CSerial::EParNone, CSerial::EStop1), 0);
    EXPECT_EQ(port.SetupHandshaking(CSerial::EHandshakeOff), 0);
    EXPECT_EQ(port.GetBaudrate(), CSerial::EBaudUnknown);
    EXPECT_EQ(port.GetDataBits(), CSerial::EDataUnknown);
    EXPECT_EQ(port.GetParity(), CSerial::EParUnknown);
    EXPECT_EQ(port.GetStopBits(), CSerial::EStopUnknown);
    EXPECT_EQ(port.GetHandshaking(), CSerial::EHandshakeUnknown);
    EXPECT_EQ(peer->ReceiveUntilQuiet(100), "") << "nothing of the settings goes on the stream";
}

// One session with a server that sends everything byte by byte, so that every
// command reaches the port in pieces.
TEST(Rfc2217Port, NegotiatesAndCarriesSettingsAndDataThroughCommandsInPieces)
{
    Listener listener;
    CSerial port;
    std::unique_ptr<Peer> peer;
    std::thread server([&] {
        peer = listener.Accept();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->Receive(kOpening.size()), kOpening);
        // Terminal type and echo are refused; the agreements to what the port asked for need no answer.
        peer->SendByteByByte(Bytes({IAC, DO, 24, IAC, WILL, 1, IAC, DO, 0, IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 3,
                                    IAC, NOP, IAC, DO, kComPort}));
        const std::string expected = Bytes({IAC, WONT, 24, IAC, DONT, 1}) + kSettingsQuery;
        EXPECT_EQ(peer->Receive(expected.size()), expected);
        // A notification first, then the port's 9600 7E2.
        peer->SendByteByByte(ComPort({107, 0}) + ComPort({101, 0, 0, 0x25, 0x80}) + ComPort({102, 7}) +
                             ComPort({103, 3}) + ComPort({104, 2}));
    });
    ASSERT_EQ(port.Open(listener.Name("rfc2217").c_str()), 0);
    server.join();
    ASSERT_TRUE(peer);
    EXPECT_EQ(port.GetBaudrate(), CSerial::EBaud9600);
    EXPECT_EQ(port.GetDataBits(), CSerial::EData7);
    EXPECT_EQ(port.GetParity(), CSerial::EParEven);
    EXPECT_EQ(port.GetStopBits(), CSerial::EStop2);
    EXPECT_EQ(port.GetHandshaking(), CSerial::EHandshakeUnknown);

    // Setup waits for the server to answer each of its four settings.
    server = std::thread([&] {
        EXPECT_EQ(peer->Receive(kSetup19200N81.size()), kSetup19200N81);
        peer->SendByteByByte(kTook19200N81);
    });
    EXPECT_EQ(port.Setup(CSerial::EBaud19200, CSerial::EData8, CSerial::EParNone, CSerial::EStop1), 0);
    server.join();
    EXPECT_EQ(port.GetBaudrate(), CSerial::EBaud19200);
    EXPECT_EQ(port.GetDataBits(), CSerial::EData8);
    EXPECT_EQ(port.GetParity(), CSerial::EParNone);
    EXPECT_EQ(port.GetStopBits(), CSerial::EStop1);

    // Handshake off: no flow control, DTR off, RTS off; a server that answers none of them is fine.
    auto start = Clock::now();
    EXPECT_EQ(port.SetupHandshaking(CSerial::EHandshakeOff), 0);
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_EQ(peer->Receive(21), ComPort({5, 1}) + ComPort({5, 9}) + ComPort({5, 12}));
    EXPECT_EQ(port.GetHandshaking(), CSerial::EHandshakeOff);
    EXPECT_EQ(port.SetupHandshaking(CSerial::EHandshakeHardware), 0);
    EXPECT_EQ(peer->Receive(7), ComPort({5, 3}));
    peer->SendByteByByte(ComPort({105, 1}));  // the server says it keeps no flow control

    // Data: IAC doubled both ways; commands among the data are taken out, in whatever pieces they come.
    const std::string data = "a\xFF" "b\xFF\xFF";
    EXPECT_EQ(port.Write(data.data(), data.size()), 0);
    EXPECT_EQ(peer->Receive(8), "a\xFF\xFF" "b\xFF\xFF\xFF\xFF");
    peer->SendByteByByte("x" + Bytes({IAC, IAC}) + "y" + Bytes({IAC, NOP}) + "z" + ComPort({106, 0x60}) +
                         Bytes({IAC, GA}) + "\r\n");
    EXPECT_EQ(ReadBytes(port, 6), "x\xFFyz\r\n");
    EXPECT_EQ(port.GetHandshaking(), CSerial::EHandshakeOff);

    // A setting the server's port did not take is refused, and reads as what it took.
    server = std::thread([&] {
        const std::string request = ComPort({1, 0, 3, 0xE8, 0}) + ComPort({2, 8}) + ComPort({3, 1}) + ComPort({4, 1});
        EXPECT_EQ(peer->Receive(request.size()), request);
        peer->Send(ComPort({101, 0, 1, 0xC2, 0}) + ComPort({102, 8}) + ComPort({103, 1}) + ComPort({104, 1}));
    });
    EXPECT_EQ(port.Setup(CSerial::EBaud256000, CSerial::EData8, CSerial::EParNone, CSerial::EStop1), 87);
    server.join();
    EXPECT_EQ(port.GetBaudrate(), CSerial::EBaud115200);

    // A server that does not answer a setting costs one short wait, and no
    // more after it: the changes read as last set.
    start = Clock::now();
    EXPECT_EQ(port.Setup(CSerial::EBaud9600, CSerial::EData8, CSerial::EParNone, CSerial::EStop1), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(490));
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_EQ(port.GetBaudrate(), CSerial::EBaud9600);
    start = Clock::now();
    EXPECT_EQ(port.Setup(CSerial::EBaud4800, CSerial::EData7, CSerial::EParEven, CSerial::EStop2), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(490)) << "not the short wait again";
    EXPECT_EQ(port.GetBaudrate(), CSerial::EBaud4800);
    EXPECT_EQ(port.GetParity(), CSerial::EParEven);

    peer->Close();
    char buffer[4];
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 1167);
}

TEST(Rfc2217Port, AServerWithoutTheOptionIsNotASerialPort)
{
    for (const bool refuses : {true, false}) {
        SCOPED_TRACE(refuses ? "refuses the option" : "says nothing, as a raw stream does");
        Listener listener;
        std::unique_ptr<Peer> peer;
        std::thread server([&] {
            peer = listener.Accept();
            if (peer && refuses)
                peer->Send(Bytes({IAC, DONT, kComPort}));
        });
        CSerial port;
        const auto start = Clock::now();
        EXPECT_EQ(port.Open(listener.Name("rfc2217").c_str()), CSerial::EResultNotASerialPort);
        const auto took = Clock::now() - start;
        server.join();
        EXPECT_FALSE(port.IsOpen());
        if (refuses)
            EXPECT_LT(took, kPromptly);
        else
            EXPECT_GE(took, milliseconds(2990));
    }
}

// ---- ser2net in front of the emulated changers ----

#if defined(_WIN32)

TEST(Ser2net, ServesTheEmulatedChangers)
{
    GTEST_SKIP() << "ser2net and the emulated changers run on Linux; network_wine_test.sh takes the Windows tool "
                    "through them";
}

#else

// This program's own getaddrinfo, which the library calls in place of the C
// library's: a name of kSlowHost resolves, to the loopback address, only after
// kSlowResolution; every other name as the C library resolves it.
namespace {
const char kSlowHost[] = "slow.example";
const milliseconds kSlowResolution(4000);
std::atomic<int> slowResolutions{0};  // those that have returned
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) noexcept
{
    using Resolver = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Resolver resolve = reinterpret_cast<Resolver>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || std::string(node) != kSlowHost)
        return resolve(node, service, hints, result);
    if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0)
        return EAI_NONAME;
    std::this_thread::sleep_for(kSlowResolution);
    const int found = resolve("127.0.0.1", service, hints, result);
    ++slowResolutions;
    return found;
}

// A name that takes longer to resolve than the whole connect may take fails
// the open within that bound, from C++ and through the C interface; what the
// resolver gives later is let go.
TEST(NetworkPort, NameResolutionCountsWithinTheConnectDeadline)
{
    const milliseconds bound(3000);
    OptiswapRecord record;
    optiswap_record_init(&record, 0);
    record.port_no = "rfc2217://slow.example:1";
    for (const char* name : {"tcp://slow.example:1", "C: nosepiece at rfc2217://slow.example:1"}) {
        SCOPED_TRACE(name);
        const int returned = slowResolutions;
        const auto start = Clock::now();
        int code = 0;
        if (name[0] == 'C') {
            std::unique_ptr<OptiswapChanger, void (*)(OptiswapChanger*)> nikon(optiswap_create(OPTISWAP_NIKON, 0),
                                                                               optiswap_destroy);
            EXPECT_EQ(optiswap_connect(nikon.get(), &record), 0);
            code = optiswap_last_error(nikon.get());
        } else {
            CSerial port;
            const std::string text(name);
            code = port.Open(OptiswapString(text.begin(), text.end()).c_str());
            EXPECT_FALSE(port.IsOpen());
        }
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        EXPECT_GE(took, bound.count() - 20);
        EXPECT_LT(took, bound.count() + kPromptly.count());
        EXPECT_EQ(code, CSerial::EResultTimeout);
        const auto late = Clock::now() + 5 * kSlowResolution;
        while (slowResolutions == returned && Clock::now() < late)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_GT(slowResolutions, returned) << "the resolution went on after the open had given up";
    }
}

namespace {

using namespace emulator;

// COM<number> names `target`; gives the record that reaches it.
CLensChangeControlInfo RecordFor(int number, const std::string& target)
{
    setenv(("OPTISWAP_COM" + std::to_string(number)).c_str(), target.c_str(), 1);
    CLensChangeControlInfo info(0);
    info.m_strPortNo = std::to_wstring(number);
    return info;
}

std::vector<std::string> Texts(const std::vector<ReceivedFrame>& frames)
{
    std::vector<std::string> texts;
    for (const ReceivedFrame& frame : frames)
        texts.push_back(frame.text);
    return texts;
}

// What `stty -a -F device` says of the line.
std::string Stty(const std::string& device)
{
    FILE* pipe = popen(("stty -a -F " + device + " 2>&1").c_str(), "r");
    std::string out;
    char chunk[256];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, got);
    pclose(pipe);
    return out;
}

// The words of stty's settings that say bit rate and framing.
std::string Framing(const std::string& stty)
{
    std::istringstream words(stty);
    std::string word;
    std::string framing;
    std::string previous;
    while (words >> word) {
        if (word == "baud;")
            framing += "speed " + previous + " ";
        for (const char* wanted : {"cs5", "cs6", "cs7", "cs8", "parenb", "-parenb", "cstopb", "-cstopb"})
            if (word == wanted)
                framing += word + " ";
        previous = word;
    }
    return framing;
}

class Ser2netPort : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (!Ser2net::Installed())
            GTEST_SKIP() << "ser2net is not installed";
    }
};

}

TEST_P(Ser2netPort, NosepieceSession)
{
    EmulatedNosepiece device;
    Ser2net server(device.SlavePath());
    ASSERT_TRUE(server.Up());
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(71, server.Target(GetParam().scheme))), 1);
    // The nosepiece keeps the line as it is; through RFC 2217 the server tells how that is.
    const bool told = GetParam().scheme == kRfc2217.scheme;
    EXPECT_EQ(nikon.GetBaudrate(), told ? CSerial::EBaud9600 : CSerial::EBaudUnknown);
    EXPECT_EQ(nikon.GetStopBits(), told ? CSerial::EStop2 : CSerial::EStopUnknown);
    int position = 0;
    EXPECT_EQ(nikon.SetPosition(2), 1);
    EXPECT_EQ(nikon.GetPosition(position), 1);
    EXPECT_EQ(position, 3);
    EXPECT_EQ(nikon.Forward(), 1);
    EXPECT_EQ(nikon.WaitForMove(5000), 1);
    EXPECT_EQ(nikon.GetPosition(position), 1);
    EXPECT_EQ(position, 4);
    nikon.Disconnect();
    EXPECT_EQ(Texts(device.Received()), (std::vector<std::string>{"cRDC3", "rRAR", "cRCW", "rRAR"}));
    EXPECT_EQ(device.Position(), 4);
}

TEST_P(Ser2netPort, TurretLineSettingsReachThePseudoTerminalOnlyThroughRfc2217)
{
    EmulatedTurret device;
    Ser2net server(device.SlavePath());
    ASSERT_TRUE(server.Up());
    CLensChangeControl_LinearTurret turret(0);
    ASSERT_EQ(turret.Connect(RecordFor(72, server.Target(GetParam().scheme))), 1);
    EXPECT_EQ(turret.SetPosition(2), 1);
    ASSERT_TRUE(device.WaitUntilHandled(2, std::chrono::seconds(5)));
    EXPECT_EQ(Texts(device.Received()), (std::vector<std::string>{"mo", "xq##t2"}));
    // ser2net sets the line as its connector says, 9600 8N2, and keeps it while the client is there.
    const bool travels = GetParam().scheme == kRfc2217.scheme;
    EXPECT_EQ(Framing(Stty(device.SlavePath())), travels ? "speed 19200 -parenb cs8 -cstopb "
                                                         : "speed 9600 -parenb cs8 cstopb ");
    EXPECT_EQ(turret.GetBaudrate(), travels ? CSerial::EBaud19200 : CSerial::EBaudUnknown);
    EXPECT_EQ(turret.GetStopBits(), travels ? CSerial::EStop1 : CSerial::EStopUnknown);
    turret.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ser2netPort, testing::Values(kTcp, kRfc2217), KindName);

#endif
