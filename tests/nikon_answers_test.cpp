// The nosepiece's answers matched to the commands they answer: late answers,
// answers queued behind a move, duplicated answers, noise, lost answers, many
// answers awaited at once, and moves confirmed.
#include "SerialPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;

// A nosepiece on the peer's end of the line, with positions 1 to 6, that
// handles its commands one at a time in the order they come, as the real one
// does: a move takes `moveMs` and is then answered, a query is answered
// `answerMs` after its turn comes. It can be told to swallow queries.
class ScriptedNosepiece {
public:
    ScriptedNosepiece(SerialPeer& peer, int moveMs, int answerMs)
        : m_peer(peer), m_moveMs(moveMs), m_answerMs(answerMs), m_thread([this] { Run(); })
    {
    }
    ~ScriptedNosepiece()
    {
        m_stopping = true;
        m_thread.join();
    }
    ScriptedNosepiece(const ScriptedNosepiece&) = delete;
    ScriptedNosepiece& operator=(const ScriptedNosepiece&) = delete;

    void SwallowQueries(int count) { m_swallow = count; }
    int Queries() const { return m_queries; }

private:
    void Run()
    {
        std::string pending;
        while (!m_stopping) {
            pending += m_peer.ReadBytes(1, 20);
            for (std::size_t end; (end = pending.find('\r')) != std::string::npos; pending.erase(0, end + 1))
                Handle(pending.substr(0, end));
        }
    }
    void Handle(const std::string& frame)
    {
        if (frame == "rRAR") {
            ++m_queries;
            if (m_swallow > 0) {
                --m_swallow;
                return;
            }
            std::this_thread::sleep_for(milliseconds(m_answerMs));
            m_peer.Send("aRAR" + std::to_string(m_position) + "\r\n");
        } else if (frame.compare(0, 4, "cRDC") == 0) {
            const int target = std::stoi(frame.substr(4));
            if (target < 1 || target > 6) {
                m_peer.Send("nRDC2\r\n");
                return;
            }
            std::this_thread::sleep_for(milliseconds(m_moveMs));
            m_position = target;
            m_peer.Send("oRDC\r\n");
        } else if (frame == "cRCW") {
            m_position = m_position % 6 + 1;
            m_peer.Send("oRCW\r\n");
        }
    }

    SerialPeer& m_peer;
    const int m_moveMs;
    const int m_answerMs;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_swallow{0};
    std::atomic<int> m_queries{0};
    int m_position = 1;
    std::thread m_thread;
};

struct Timing {
    const char* name;
    int moveMs;
    int answerMs;
};

class LateAnswers : public testing::TestWithParam<Timing> {};

// A host that moves and queries back to back: no query may report a position
// from before the last move it commanded. A query answered in time gives the
// new position; one that is not fails.
TEST_P(LateAnswers, AreNeverTakenForALaterQuery)
{
    const Timing& timing = GetParam();
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    ScriptedNosepiece device(peer, timing.moveMs, timing.answerMs);
    int answered = 0;
    for (const int target : {3, 0, 4, 1}) {
        ASSERT_EQ(nikon.SetPosition(target), 1);
        for (int query = 0; query < 6; ++query) {
            int position = 42;
            if (nikon.GetPosition(position) == 1) {
                EXPECT_EQ(position, target + 1) << "after SetPosition(" << target << ")";
                ++answered;
            } else {
                EXPECT_EQ(position, 42);
            }
        }
    }
    // The same host, confirming each move first, is always answered.
    for (const int target : {2, 5}) {
        ASSERT_EQ(nikon.SetPosition(target), 1);
        ASSERT_EQ(nikon.WaitForMove(2000), 1);
        if (timing.answerMs < 50) {
            int position = 42;
            EXPECT_EQ(nikon.GetPosition(position), 1);
            EXPECT_EQ(position, target + 1);
        }
    }
    if (timing.answerMs < 50) {
        EXPECT_GT(answered, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Timings, LateAnswers,
                         testing::Values(Timing{"QueuedBehindAMove", 200, 2}, Timing{"JustPastTheBudget", 0, 55},
                                         Timing{"WellPastTheBudget", 0, 60}, Timing{"MuchLater", 0, 120},
                                         Timing{"LateAndBehindAMove", 100, 58}),
                         [](const testing::TestParamInfo<Timing>& info) { return std::string(info.param.name); });

TEST(LostAnswer, IsWrittenOffSoLaterQueriesAreAnsweredAgain)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    ScriptedNosepiece device(peer, 0, 2);
    device.SwallowQueries(1);
    int position = 42;
    EXPECT_EQ(nikon.GetPosition(position), 0);
    EXPECT_EQ(nikon.GetLastPortError(), 1460);
    // Until then a new query would be answered after the lost one: none is sent.
    EXPECT_EQ(nikon.GetPosition(position), 0);
    EXPECT_EQ(device.Queries(), 1);
    EXPECT_EQ(position, 42);

    std::this_thread::sleep_for(milliseconds(CLensChangeControl_Nikon::kAnswerWriteOffMs + 100));
    EXPECT_EQ(nikon.GetPosition(position), 1);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(device.Queries(), 2);
}

TEST(WaitForMove, ReportsEachMoveOutcomeOnce)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    EXPECT_EQ(nikon.WaitForMove(0), 0) << "not connected";
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    EXPECT_EQ(nikon.WaitForMove(0), 1) << "nothing sent, nothing to wait for";
    {
        ScriptedNosepiece device(peer, 30, 2);
        ASSERT_EQ(nikon.SetPosition(2), 1);
        ASSERT_EQ(nikon.Forward(), 1);
        EXPECT_EQ(nikon.WaitForMove(2000), 1);
        int position = 0;
        ASSERT_EQ(nikon.GetPosition(position), 1);
        EXPECT_EQ(position, 4);

        ASSERT_EQ(nikon.SetPosition(8), 1);  // cRDC9: refused
        ASSERT_EQ(nikon.SetPosition(0), 1);
        EXPECT_EQ(nikon.WaitForMove(2000), 0);
        EXPECT_EQ(nikon.GetLastPortError(), CSerialLensChangeControl::kDeviceRefused + 2);
        EXPECT_EQ(nikon.WaitForMove(0), 1) << "the refusal was reported";

        // Answers a query has already taken in count.
        ASSERT_EQ(nikon.SetPosition(5), 1);
        std::this_thread::sleep_for(milliseconds(60));
        ASSERT_EQ(nikon.GetPosition(position), 1);
        EXPECT_EQ(position, 6);
        EXPECT_EQ(nikon.WaitForMove(0), 1);
    }
    // Nobody answers now.
    ASSERT_EQ(nikon.Forward(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nikon.WaitForMove(100), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
    EXPECT_EQ(nikon.GetLastPortError(), 1460);
    nikon.Disconnect();
    EXPECT_EQ(nikon.WaitForMove(0), 0) << "the port is closed";
}

// A move's answer that comes when nobody awaits it: left by a session cut
// short, to arrive before the next session connects or after, before that
// session's first move is written; or a move's of this session, written off
// as never answered. It confirms no later move, which waits for its own.
TEST(StaleAnswer, ConfirmsNoLaterMove)
{
    enum Source { kWaitingAtConnect, kComeAfterConnecting, kWrittenOffMove };
    const struct {
        const char* name;
        Source source;
    } cases[] = {
        {"an earlier session's, waiting when this one connects", kWaitingAtConnect},
        {"an earlier session's, come after connecting", kComeAfterConnecting},
        {"a written-off move's", kWrittenOffMove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialPeer peer;
        CLensChangeControl_Nikon nikon(0);
        if (c.source == kWrittenOffMove) {
            ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
            ASSERT_EQ(nikon.SetPosition(1), 1);
            ASSERT_TRUE(peer.Receives("cRDC2\r"));
            EXPECT_EQ(nikon.WaitForMove(CLensChangeControl_Nikon::kAnswerWriteOffMs + 5000), 0);
            EXPECT_EQ(nikon.GetLastPortError(), 1460) << "never answered";
        } else {
            CLensChangeControl_Nikon cutShort(0);
            ASSERT_EQ(cutShort.Connect(RecordFor(peer.PortNo())), 1);
            ASSERT_EQ(cutShort.SetPosition(1), 1);
            ASSERT_TRUE(peer.Receives("cRDC2\r"));
        }
        if (c.source == kComeAfterConnecting) {
            ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
        }
        peer.Send("oRDC\r\n");
        if (!peer.AwaitUnreadAtController(6))
            GTEST_SKIP() << "the peer of this platform cannot look at the controller's end";
        if (c.source == kWaitingAtConnect) {
            ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
            char byte = 0;
            std::size_t received = 1;
            EXPECT_EQ(nikon.Read(&byte, 1, &received), 0);
            EXPECT_EQ(received, 0u) << "connecting discards what waits on the line";
        }

        ASSERT_EQ(nikon.SetPosition(3), 1);
        EXPECT_TRUE(peer.Receives("cRDC4\r")) << "nothing else is sent";
        EXPECT_EQ(nikon.WaitForMove(100), 0) << "the old answer confirmed the move";
        EXPECT_EQ(nikon.GetLastPortError(), 1460);
        peer.Send("oRDC\r\n");
        EXPECT_EQ(nikon.WaitForMove(10000), 1);
    }
}

// The nosepiece repeats a position answer while it is still moving: it is
// not the answer of the query sent after the move, which comes after the
// move's own answer.
TEST(DuplicatedAnswer, DuringAMoveIsNotThePosition)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    ASSERT_EQ(nikon.SetPosition(2), 1);
    EXPECT_EQ(peer.ReadBytes(6), "cRDC3\r");
    std::thread device([&] {
        EXPECT_EQ(peer.ReadBytes(5), "rRAR\r");
        peer.Send("aRAR1\r\n");  // the old position, repeated
    });
    int position = 42;
    EXPECT_EQ(nikon.GetPosition(position), 0);
    device.join();
    EXPECT_EQ(position, 42);
    EXPECT_EQ(nikon.GetLastPortError(), 1460);

    peer.Send("oRDC\r\naRAR3\r\n");  // the move's answer, then the query's
    EXPECT_EQ(nikon.WaitForMove(2000), 1);
    std::thread answer([&] {
        EXPECT_EQ(peer.ReadBytes(5), "rRAR\r");
        peer.Send("aRAR3\r\n");
    });
    EXPECT_EQ(nikon.GetPosition(position), 1);
    answer.join();
    EXPECT_EQ(position, 3);
}

// Noise without a carriage return (a stray byte, a NUL, 0xFF, a power-up
// banner, a line cut short) costs nothing: the answer after it is read.
TEST(Noise, CostsAtMostTheLineItIsIn)
{
    const std::string kNoises[] = {"#", std::string(1, '\0'), "\xff", "READY", "oRD", "aRA", "nRD", "\r\n\xfe\x01"};
    for (const std::string& noise : kNoises) {
        SCOPED_TRACE(testing::PrintToString(noise));
        SerialPeer peer;
        CLensChangeControl_Nikon nikon(0);
        ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
        // Before a move's answer.
        ASSERT_EQ(nikon.SetPosition(2), 1);
        EXPECT_EQ(peer.ReadBytes(6), "cRDC3\r");
        peer.Send(noise + "oRDC\r\n");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(nikon.WaitForMove(20000), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10000)) << "not the whole wait";
        // Before a query's answer, and before the query itself.
        for (const bool beforeTheQuery : {false, true}) {
            if (beforeTheQuery) {
                peer.Send(noise);
                std::this_thread::sleep_for(milliseconds(20));
            }
            std::thread device([&] {
                EXPECT_EQ(peer.ReadBytes(5), "rRAR\r");
                peer.Send((beforeTheQuery ? "" : noise) + "aRAR3\r\n");
            });
            int position = 42;
            EXPECT_EQ(nikon.GetPosition(position), 1) << beforeTheQuery;
            device.join();
            EXPECT_EQ(position, 3) << beforeTheQuery;
        }
    }
}

// A whole line that is none of the nosepiece's answers, come where an answer
// is due, is that answer garbled: the query or the wait for the move fails
// with 13 at once, and the next command's answer is its own. An empty line is
// no answer, and a garbled line from before the command was sent fails nothing.
TEST(GarbledAnswer, FailsTheQueryOrTheMoveAtOnce)
{
    const std::string kGarbled = "#?\xfe\x01\r\n";
    const struct {
        const char* name;
        bool query;
        std::string line;
        int result;
        int error;
    } cases[] = {
        {"a query's, garbled", true, kGarbled, 0, 13},
        {"a query's, cut short", true, "aRA\r\n", 0, 13},
        {"a query's, after an empty line", true, "\r\naRAR4\r\n", 1, 0},
        {"a move's, garbled", false, kGarbled, 0, 13},
        {"a move's, cut short", false, "oRD\r\n", 0, 13},
        {"a move's, after an empty line", false, "\r\noRDC\r\n", 1, 0},
    };
    const milliseconds kLongWait(20000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialPeer peer;
        CLensChangeControl_Nikon nikon(0);
        ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
        ASSERT_EQ(nikon.SetAnswerMs(static_cast<int>(kLongWait.count())), 1);
        const auto start = std::chrono::steady_clock::now();
        if (c.query) {
            const std::pair<int, int> outcome = QueryWhileAnswering(peer, nikon, {{0, c.line}});
            EXPECT_EQ(outcome, std::make_pair(c.result, c.result == 1 ? 4 : 42));
        } else {
            ASSERT_EQ(nikon.SetPosition(2), 1);
            ASSERT_TRUE(peer.Receives("cRDC3\r"));
            peer.Send(c.line);
            EXPECT_EQ(nikon.WaitForMove(static_cast<int>(kLongWait.count())), c.result);
        }
        EXPECT_EQ(nikon.GetLastPortError(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kLongWait / 2) << "not the whole wait";

        // The next command's answer is its own, and the failure was reported once.
        EXPECT_EQ(QueryWhileAnswering(peer, nikon, {{0, "aRAR5\r\n"}}), std::make_pair(1, 5));
        ASSERT_EQ(nikon.SetPosition(3), 1);
        ASSERT_TRUE(peer.Receives("cRDC4\r"));
        peer.Send("oRDC\r\n");
        EXPECT_EQ(nikon.WaitForMove(static_cast<int>(kLongWait.count())), 1);
    }

    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    peer.Send(kGarbled);
    if (!peer.AwaitUnreadAtController(kGarbled.size()))
        GTEST_SKIP() << "the peer of this platform cannot look at the controller's end";
    ASSERT_EQ(nikon.SetPosition(2), 1);
    ASSERT_TRUE(peer.Receives("cRDC3\r"));
    peer.Send("oRDC\r\n");
    EXPECT_EQ(nikon.WaitForMove(static_cast<int>(kLongWait.count())), 1) << "the line before the move fails nothing";
}

// Many moves sent before any is confirmed are matched one for one; a command
// beyond what may await an answer is refused before it is sent.
TEST(ManyAwaited, AreMatchedExactlyAndTheLimitRefusesBeforeSending)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    const int limit = CLensChangeControl_Nikon::kAwaitedLimit;
    EXPECT_EQ(limit, 256);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(nikon.SetPosition(i % 6), 1);
    EXPECT_EQ(peer.ReadAtLeast(40 * 6).size(), 40u * 6);
    std::string answers;
    for (int i = 0; i < 39; ++i)
        answers += "oRDC\r\n";
    peer.Send(answers + "nRDC2\r\n");  // the last one is refused
    EXPECT_EQ(nikon.WaitForMove(2000), 0);
    EXPECT_EQ(nikon.GetLastPortError(), CSerialLensChangeControl::kDeviceRefused + 2) << "the 40th, not a lost one";

    // Runs of one kind take one place however long they are; runs of
    // alternating kinds, unanswered, reach the limit.
    for (int i = 0; i < limit; ++i)
        ASSERT_EQ(i % 2 == 0 ? nikon.Forward() : nikon.SetPosition(1), 1) << i;
    ASSERT_EQ(nikon.SetPosition(1), 1) << "it goes on the last run";
    EXPECT_EQ(nikon.Forward(), 0);
    EXPECT_EQ(nikon.GetLastPortError(), CLensChangeControl_Nikon::kTooManyAwaited);
    EXPECT_EQ(nikon.Backward(), 0);
    int position = 42;
    EXPECT_EQ(nikon.GetPosition(position), 0);
    EXPECT_EQ(nikon.GetLastPortError(), CLensChangeControl_Nikon::kTooManyAwaited);
    const std::size_t allowed = limit / 2 * 5u + (limit / 2 + 1) * 6u;
    const std::string sent = peer.ReadAtLeast(allowed);
    EXPECT_EQ(sent.size(), allowed) << "nothing beyond the limit went out";
    EXPECT_EQ(sent.substr(sent.size() - 12), "cRDC2\rcRDC2\r");

    answers.clear();
    for (int i = 0; i < limit; ++i)
        answers += i % 2 == 0 ? "oRCW\r\n" : "oRDC\r\n";
    peer.Send(answers + "oRDC\r\n");
    // Refused, sending nothing, until the answers have arrived and made room.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool forwarded = false;
    while (!(forwarded = nikon.Forward() == 1) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(forwarded) << "the answers that arrived made room";
    peer.Send("oRCW\r\n");
    EXPECT_EQ(nikon.WaitForMove(2000), 1);
    for (int i = 0; i < 3 * limit; ++i)  // as many as the line holds unread
        ASSERT_EQ(nikon.Forward(), 1) << "one long run of one kind";
    EXPECT_EQ(peer.ReadAtLeast((1 + 3 * limit) * 5).size(), (1 + 3u * limit) * 5);
}

}
