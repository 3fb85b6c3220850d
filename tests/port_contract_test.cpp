// The contract of the serial-port class, the same for every kind of port:
// open and close, one owner, settings, write then read, time-outs, purge and
// hang-up. On Linux over a pseudo-terminal, an emulated nosepiece in the
// process, and tcp:// and rfc2217:// through ser2net to a pseudo-terminal;
// under Wine over a COM port and the emulated nosepiece. What a kind cannot
// honour, its row in kKinds says, with the reason.
//
// Every far end plays a nosepiece at position 1 that answers at once, so that
// each kind carries the same exchange: "rRAR" CR out, "aRAR1" CR LF back.
#include "SerialPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include "Ser2net.h"
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kQuery = "rRAR\r";
const std::string kAnswer = "aRAR1\r\n";
// Far more than any call that must not wait may take.
const milliseconds kPromptly(1000);

// The other end of the line, as a test drives it.
class FarEnd {
public:
    virtual ~FarEnd() = default;
    // The name CSerial::Open takes.
    virtual OptiswapString Name() const = 0;
    // Takes the query the port sent, checks its bytes, and answers it.
    virtual void Answer() = 0;
    // The line settings as the far end sees them; false where it cannot see them.
    virtual bool View(SerialPeer::LineView& view) const = 0;
    // What reached the line as data since the last exchange.
    virtual std::string Unasked() = 0;
    // Goes away, as an unplugged device or a server that ends does.
    virtual void HangUp() = 0;
};

// A peer of SerialPeer's, reached as its COM port: a pseudo-terminal's
// master on Linux, the partner of a socat pair under Wine.
class LinePeer : public FarEnd {
public:
    OptiswapString Name() const override { return m_peer.PortName(); }
    void Answer() override
    {
        EXPECT_EQ(m_peer.ReadBytes(kQuery.size()), kQuery);
        m_peer.Send(kAnswer);
    }
    bool View(SerialPeer::LineView& view) const override { return m_peer.View(view); }
    std::string Unasked() override { return m_peer.ReadUntilQuiet(100); }
    void HangUp() override { ASSERT_TRUE(m_peer.Vanish()); }

protected:
    SerialPeer m_peer;
};

// The emulated nosepiece, which lives inside the port: it answers by itself
// and shows nothing of the line.
class EmulatedDevice : public FarEnd {
public:
    OptiswapString Name() const override { return L"emulate:nikon?answer-ms=0"; }
    void Answer() override {}
    bool View(SerialPeer::LineView&) const override { return false; }
    std::string Unasked() override { return ""; }
    void HangUp() override { FAIL() << "an emulated device cannot hang up"; }
};

#if !defined(_WIN32)
// The peer's pseudo-terminal served by ser2net, set to 9600 8N2, and reached through `scheme`.
class ServedPeer : public LinePeer {
public:
    explicit ServedPeer(const std::string& scheme)
        : m_server(std::getenv(("OPTISWAP_COM" + Narrow(m_peer.PortNo())).c_str())), m_scheme(scheme)
    {
    }
    OptiswapString Name() const override
    {
        const std::string name = m_server.Target(m_scheme);
        return OptiswapString(name.begin(), name.end());
    }
    void HangUp() override
    {
        m_server.Stop();
        // Until the end of the connection has come through.
        std::this_thread::sleep_for(milliseconds(100));
    }

private:
    static std::string Narrow(const OptiswapString& text) { return std::string(text.begin(), text.end()); }

    Ser2net m_server;
    std::string m_scheme;
};
#endif

// What a kind does with settings.
enum Settings {
    kTaken,       // taken and read back as set
    kNotCarried,  // taken without a word to the line and read as unknown
};

struct Kind {
    const char* name;
    std::unique_ptr<FarEnd> (*make)();
    Settings settings;
    // Why the far end cannot hang up; null when it can.
    const char* noHangUp;
    // The far end needs ser2net.
    bool served;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

const Kind kKinds[] = {
#if defined(_WIN32)
    {"ComPort", [] { return std::unique_ptr<FarEnd>(new LinePeer); }, kTaken,
     "the socat pair behind the COM port outlives anything the test can close", false},
#else
    {"PseudoTerminal", [] { return std::unique_ptr<FarEnd>(new LinePeer); }, kTaken, nullptr, false},
    {"Tcp", [] { return std::unique_ptr<FarEnd>(new ServedPeer("tcp")); }, kNotCarried, nullptr, true},
    {"Rfc2217", [] { return std::unique_ptr<FarEnd>(new ServedPeer("rfc2217")); }, kTaken, nullptr, true},
#endif
    {"Emulated", [] { return std::unique_ptr<FarEnd>(new EmulatedDevice); }, kTaken,
     "an emulated device has no line to lose", false},
};

class PortContract : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
#if !defined(_WIN32)
        if (GetParam().served && !Ser2net::Installed())
            GTEST_SKIP() << "ser2net is not installed";
#endif
        m_far = GetParam().make();
        ASSERT_EQ(m_port.Open(m_far->Name().c_str()), 0);
    }

    // Sends the query and reads what comes back, until the answer's length or 5 s.
    std::string Exchange(CSerial& port)
    {
        std::size_t written = 0;
        EXPECT_EQ(port.Write(kQuery.data(), kQuery.size(), &written), 0);
        EXPECT_EQ(written, kQuery.size());
        m_far->Answer();
        return ReadBytes(port, kAnswer.size());
    }

    static std::string ReadBytes(CSerial& port, std::size_t count)
    {
        std::string bytes;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (bytes.size() < count && Clock::now() < deadline) {
            char chunk[64];
            std::size_t received = 0;
            if (port.ReadWait(chunk, count - bytes.size(), &received, 100) != 0)
                break;
            bytes.append(chunk, received);
        }
        return bytes;
    }

    std::unique_ptr<FarEnd> m_far;
    CSerial m_port;
};

}

TEST_P(PortContract, OneOwnerAtATimeAndClosedIsNotOpen)
{
    EXPECT_TRUE(m_port.IsOpen());
    EXPECT_EQ(m_port.Open(m_far->Name().c_str()), CSerial::EResultAlreadyOpen);
    EXPECT_TRUE(m_port.IsOpen()) << "a second Open keeps the first port";
    CSerial second;
    EXPECT_EQ(second.Open(m_far->Name().c_str()), CSerial::EResultAccessDenied);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(Exchange(m_port), kAnswer);

    EXPECT_EQ(m_port.Close(), 0);
    EXPECT_FALSE(m_port.IsOpen());
    char buffer[4] = {'a', 'b', 'c', 'd'};
    std::size_t received = 99;
    EXPECT_EQ(m_port.Write(kQuery.data(), kQuery.size()), CSerial::EResultNotOpen);
    EXPECT_EQ(m_port.Read(buffer, sizeof buffer, &received), CSerial::EResultNotOpen);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(std::string(buffer, 4), "abcd") << "a closed port leaves the buffer alone";
    EXPECT_EQ(m_port.Close(), 0);
    EXPECT_EQ(second.Open(m_far->Name().c_str()), 0) << "free again once closed";
}

TEST_P(PortContract, WriteThenReadCarriesTheExactBytesAndFillsTheRest)
{
    unsigned char buffer[16];
    std::size_t received = 99;
    const auto start = Clock::now();
    ASSERT_EQ(m_port.Read(buffer, sizeof buffer, &received), 0);
    EXPECT_LT(Clock::now() - start, kPromptly) << "a read of an empty line returns at once";
    EXPECT_EQ(received, 0u);
    for (unsigned char byte : buffer)
        EXPECT_EQ(byte, 0xDC);

    EXPECT_EQ(Exchange(m_port), kAnswer);
    // Once more into one buffer: what did not arrive keeps the fill byte.
    ASSERT_EQ(m_port.Write(kQuery.data(), kQuery.size()), 0);
    m_far->Answer();
    ASSERT_EQ(m_port.ReadWait(buffer, sizeof buffer, &received, 30000), 0);
    std::size_t more = 0;
    if (received < kAnswer.size()) {
        ASSERT_EQ(m_port.ReadWait(buffer + received, kAnswer.size() - received, &more, 30000), 0);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received + more), kAnswer);
    for (std::size_t i = kAnswer.size(); i < sizeof buffer; ++i)
        EXPECT_EQ(buffer[i], 0xDC) << i;
}

TEST_P(PortContract, ReadWaitWaitsItsTimeForAFirstByte)
{
    for (const int timeoutMs : {30, 300}) {
        SCOPED_TRACE(timeoutMs);
        char buffer[4];
        std::size_t received = 99;
        const auto start = Clock::now();
        ASSERT_EQ(m_port.ReadWait(buffer, sizeof buffer, &received, timeoutMs), 0);
        EXPECT_EQ(received, 0u);
        EXPECT_GE(Clock::now() - start, milliseconds(timeoutMs - std::max(5, timeoutMs / 30)));
        EXPECT_LT(Clock::now() - start, milliseconds(timeoutMs) + kPromptly);
    }
}

TEST_P(PortContract, SettingsAsTheKindKeepsThem)
{
    const bool taken = GetParam().settings == kTaken;
    ASSERT_EQ(m_port.Setup(CSerial::EBaud19200, CSerial::EData8, CSerial::EParNone, CSerial::EStop1), 0);
    ASSERT_EQ(m_port.SetupHandshaking(CSerial::EHandshakeOff), 0);
    EXPECT_EQ(m_port.GetHandshaking(), taken ? CSerial::EHandshakeOff : CSerial::EHandshakeUnknown);
    EXPECT_EQ(m_port.GetBaudrate(), taken ? CSerial::EBaud19200 : CSerial::EBaudUnknown);

    ASSERT_EQ(m_port.Setup(CSerial::EBaud4800, CSerial::EData8, CSerial::EParNone, CSerial::EStop2), 0);
    ASSERT_EQ(m_port.SetupHandshaking(CSerial::EHandshakeSoftware), 0);
    EXPECT_EQ(m_port.GetBaudrate(), taken ? CSerial::EBaud4800 : CSerial::EBaudUnknown);
    EXPECT_EQ(m_port.GetDataBits(), taken ? CSerial::EData8 : CSerial::EDataUnknown);
    EXPECT_EQ(m_port.GetParity(), taken ? CSerial::EParNone : CSerial::EParUnknown);
    EXPECT_EQ(m_port.GetStopBits(), taken ? CSerial::EStop2 : CSerial::EStopUnknown);
    EXPECT_EQ(m_port.GetHandshaking(), taken ? CSerial::EHandshakeSoftware : CSerial::EHandshakeUnknown);
    EXPECT_EQ(m_far->Unasked(), "") << "nothing of the settings goes on the line as data";
    SerialPeer::LineView view;
    if (m_far->View(view)) {
        // Not carried, the line keeps what ser2net set it to.
        EXPECT_EQ(view.baud, taken ? 4800 : 9600);
        EXPECT_EQ(view.stopBits, 2);
        EXPECT_EQ(view.flowControl, taken);
        EXPECT_TRUE(view.raw);
    }
    EXPECT_EQ(Exchange(m_port), kAnswer) << "the line carries data as before";
}

TEST_P(PortContract, PurgeDropsWhatCameAndNothingAfter)
{
    ASSERT_EQ(m_port.Write(kQuery.data(), kQuery.size()), 0);
    m_far->Answer();
    // Its first byte read shows that the rest has come too: the far end sends it in one piece.
    char buffer[16];
    std::size_t received = 99;
    ASSERT_EQ(m_port.ReadWait(buffer, 1, &received, 30000), 0);
    ASSERT_EQ(received, 1u);
    ASSERT_EQ(m_port.Purge(), 0);
    ASSERT_EQ(m_port.Read(buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(Exchange(m_port), kAnswer);
}

TEST_P(PortContract, AHangUpFailsEveryCallAtOnce)
{
    if (GetParam().noHangUp != nullptr)
        GTEST_SKIP() << GetParam().noHangUp;
    m_far->HangUp();
    const auto start = Clock::now();
    char buffer[8];
    std::size_t received = 99;
    EXPECT_EQ(m_port.Read(buffer, sizeof buffer, &received), CSerial::EResultDeviceNotConnected);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(m_port.ReadWait(buffer, sizeof buffer, &received, 5000), CSerial::EResultDeviceNotConnected);
    EXPECT_EQ(m_port.Write(kQuery.data(), kQuery.size()), CSerial::EResultDeviceNotConnected);
    EXPECT_EQ(m_port.Write(kQuery.data(), kQuery.size()), CSerial::EResultDeviceNotConnected);
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_TRUE(m_port.IsOpen()) << "a hung-up port stays open until closed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortContract, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });
