// A changer its description defines: the check of the description, and the
// wheel it describes served on a real line by a responder of the test's own,
// which answers as the wheel's manual says; then the same wheel emulated.
#include <Optiswap.h>
#include <OptiswapC.h>

#include "PercentEncoded.h"
#include "SerialPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests changers that are made from a text description rather than a built-in kind. One part feeds
// descriptions to the check and the creator and compares the reason, the line number or the
// resulting capabilities. The other part connects a changer, either to a wheel played by a thread
// at the far end of a serial line or to a port name that emulates one, then sends commands and
// compares the frames that arrived, the result of the wait and the last error. The test thread and
// the wheel's thread share the wheel's script and its log of frames under one lock. An answer has
// to be scripted before the command it is meant for is sent.
struct Destroy {
    void operator()(OptiswapChanger* changer) const { optiswap_destroy(changer); }
};
using Changer = std::unique_ptr<OptiswapChanger, Destroy>;

// The wheel's manual: "M<n>" moves, "OK" when there, "E<e>" when not;
// "P?" asks, "P<n>" answers; "F", "B" step and "H" homes.
std::string WheelDescription(const std::string& line, int first)
{
    // The doubled backslashes leave a backslash and a letter in the text, so it is the reader of
    // the description that turns them into CR and LF, not the C++ compiler. Both arguments go in
    // as they are, which lets a caller vary the line settings and the numbering and nothing else.
    return "# a five-position filter wheel\n"
           "line = \"" + line + "\"\n"
           "end = \"\\r\"\n"
           "answer-end = \"\\r\\n\"\n"
           "first = " + std::to_string(first) + "\n"
           "move = \"M{n}\"\n"
           "moved = \"OK\"\n"
           "refused = \"E{e}\"\n"
           "query = \"P?\"\n"
           "position = \"P{n}\"\n"
           "forward = \"F\"\n"
           "backward = \"B\"\n"
           "home = \"H\"\n"
           "answer-ms = 1000\n"
           "move-ms = 2000\n";
}

// The wheel at the far end of the line, numbering its five positions from
// `first`: each frame ends with CR, each answer with CR LF; a position it
// has not is refused with E2, a command it does not know with E1.
class Wheel {
public:
    // The thread starts inside the initialiser list and uses the other members at once. That works
    // because m_thread is declared last, so the members above it are already built. The peer is
    // held by reference and must outlive the wheel, hence the tests declare it first.
    Wheel(SerialPeer& peer, int first) : m_peer(peer), m_first(first), m_thread([this] { Serve(); }) {}
    ~Wheel()
    {
        // The flag has to be set before the join, because Serve looks at it only between rounds.
        // Without the join the thread would go on using members that are being destroyed.
        m_stop = true;
        m_thread.join();
    }

    // The next frame gets `answer` instead of its own ("" for none).
    void AnswerNextWith(const std::string& answer)
    {
        // Must be called before the command goes out, since the wheel may answer before the test's
        // next statement runs. The separate flag is needed because an empty text is itself a valid
        // order: stay silent.
        std::lock_guard<std::mutex> hold(m_lock);
        m_override = answer;
        m_overriding = true;
    }
    // Sends `bytes` unasked; returns once they are on the line.
    void Say(const std::string& bytes)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_toSay = bytes;
        // Serve empties m_toSay only after sending it, so empty means sent. The wait releases the
        // lock, without which Serve could not get at the text.
        m_changed.wait(hold, [this] { return m_toSay.empty(); });
    }
    // The frames come so far, once there are `count`.
    std::vector<std::string> Frames(std::size_t count)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // The predicate is tested before sleeping, so frames that came earlier count too. After 30
        // seconds the wait gives up and whatever has come is returned, so a missing frame shows up
        // as a failed comparison in the test instead of a hang.
        m_changed.wait_for(hold, std::chrono::seconds(30), [&] { return m_frames.size() >= count; });
        return m_frames;
    }

private:
    // Works out the answer without its line end and moves the wheel as a side effect. Runs on the
    // serving thread with m_lock held.
    std::string Answer(const std::string& command)
    {
        int n = 0;
        char rest = 0;
        // Positions are kept from 1 whatever the numbering on the line: with `first` 0, position 3
        // is reported as P2, with `first` 1 as P3.
        if (command == "P?")
            return "P" + std::to_string(m_position - 1 + m_first);
        if (command == "F" || command == "B" || command == "H") {
            // Both steps wrap round five positions. Forward from 5 gives 5 % 5 + 1 = 1; backward
            // from 1 gives (1 + 3) % 5 + 1 = 5, and from 3 it gives 6 % 5 + 1 = 2. Adding 3
            // instead of subtracting keeps the remainder from going negative.
            m_position = command == "H" ? 1 : (m_position + (command == "F" ? 0 : 3)) % 5 + 1;
            return "OK";
        }
        // The trailing %c is there to catch leftovers: "M3" converts one item, "M3x" converts two,
        // and a bare "M" none. Only exactly one is a move.
        if (std::sscanf(command.c_str(), "M%d%c", &n, &rest) != 1)
            return "E1";
        // Taking off `first` gives an index from 0 to 4 under either numbering. Position 6 arrives
        // as M6 or M5, both come to 5, and so both get E2.
        if (n - m_first < 0 || n - m_first >= 5)
            return "E2";
        // Back from the numbering on the line to the one from 1: M2 with `first` 0 is position 3.
        m_position = n - m_first + 1;
        return "OK";
    }

    // The thread's loop: send what Say has left, read what has come, then answer each whole frame
    // in order.
    void Serve()
    {
        // Lives outside the loop so that a frame arriving in pieces is kept until its CR comes.
        std::string bytes;
        while (!m_stop) {
            {
                // Held only for this block, so that the read below does not keep the test thread
                // out of Say, Frames and AnswerNextWith.
                std::lock_guard<std::mutex> hold(m_lock);
                if (!m_toSay.empty()) {
                    m_peer.Send(m_toSay);
                    m_toSay.clear();
                    m_changed.notify_all();
                }
            }
            bytes += m_peer.ReadBytes(64, 10);
            // One read may bring several frames, so this goes on until no CR is left. The position
            // found in the condition is used again by the erase, which removes the frame together
            // with its CR.
            for (std::size_t cr; (cr = bytes.find('\r')) != std::string::npos; bytes.erase(0, cr + 1)) {
                std::lock_guard<std::mutex> hold(m_lock);
                // Answer runs even when its text is about to be replaced, so a move with a
                // scripted answer still turns the wheel.
                std::string answer = Answer(bytes.substr(0, cr));
                if (m_overriding)
                    answer = m_override;
                // Cleared after each frame, so a scripted answer serves once and the following
                // frame gets the wheel's own again.
                m_overriding = false;
                if (!answer.empty())
                    m_peer.Send(answer + "\r\n");
                // Logged after the answer is sent, with its CR. Once Frames shows a command, its
                // answer has already been handed to the peer.
                m_frames.push_back(bytes.substr(0, cr + 1));
                m_changed.notify_all();
            }
        }
    }

    SerialPeer& m_peer;
    // The number the wheel gives its first position on the line, 0 or 1 in these tests.
    const int m_first;
    // Counted from 1, and touched by the serving thread alone once it runs.
    int m_position = 1;
    // Guards the frames, the scripted answer with its flag, and the text to say. m_stop is atomic
    // instead, as the loop reads it without the lock.
    std::mutex m_lock;
    // Signalled both when a text has been said and when a frame has been logged; each waiter tests
    // its own condition, so sharing it does no harm.
    std::condition_variable m_changed;
    std::vector<std::string> m_frames;
    std::string m_override;
    bool m_overriding = false;
    std::string m_toSay;
    std::atomic<bool> m_stop{false};
    // Has to stay the last member: it must start after the others are built.
    std::thread m_thread;
};

// This and Wide convert character by character without any decoding, which is enough for port
// names and percent-encoded text in plain ASCII.
std::string Narrow(const OptiswapString& text) { return std::string(text.begin(), text.end()); }
OptiswapString Wide(const std::string& text) { return OptiswapString(text.begin(), text.end()); }

// Creates a changer and connects it to the named port. The checks are EXPECT because the ASSERT
// macros return without a value and cannot be used in a function that returns one.
Changer Connected(const std::string& description, const std::string& portNo)
{
    Changer changer(optiswap_create_described(description.c_str(), 0));
    EXPECT_TRUE(changer);
    OptiswapRecord record;
    optiswap_record_init(&record, 0);
    // The record holds only a pointer into portNo, which stays valid through the connect call
    // below.
    record.port_no = portNo.c_str();
    EXPECT_EQ(optiswap_connect(changer.get(), &record), 1) << optiswap_last_error_text(changer.get());
    return changer;
}

}

TEST(DescribedChanger, TheCheckSaysWhichLineCannotWorkAndWhy)
{
    const struct {
        const char* text;
        // Counted from 1, with blank and comment lines included. 0 means that no single line is at
        // fault, as when the move command is lacking altogether. Where two keys clash, it is the
        // line of the key named in the reason.
        int line;
        const char* reason;
    } refused[] = {
        {"", 0, "no move command"},
        {"moved = \"OK\"", 0, "no move command"},
        {"move = \"M\"", 1, "move lacks {n}"},
        {"move = \"M{n}{n}\"", 1, "move holds {n} twice"},
        {"move = \"M{x}\"", 1, "move holds {x}, which is none of {n} and {e}"},
        {"move = \"M{n}\"\nmoved = \"{n}\"", 2, "moved holds {n}, which means nothing there"},
        {"move = \"M{n}\"\nrefused = \"E\"", 2, "refused lacks {e}"},
        {"move = \"M{n}\"\nrefused = \"E{e}{e}\"", 2, "refused holds {e} twice"},
        {"move = \"M{n}\"\nquery = \"P?\"", 2, "query without position"},
        {"move = \"M{n}\"\n\nposition = \"P{n}\"", 3, "position without query"},
        {"move = \"M{n}\"\nbackward = \"B\"", 2, "backward without forward"},
        {"# a wheel\nmove = \"M{n}\"\nspeed = 3", 3, "unknown key speed"},
        {"move = \"M{n}\"\nmove = \"G{n}\"", 2, "move given twice"},
        {"move = 5", 1, "move must be text"},
        {"move = \"M{n}\"\nfirst = \"1\"", 2, "first must be a whole number"},
        {"move = \"M{n}\"\nfirst = 2", 2, "first must be 0 or 1"},
        {"move = \"M{n}\"\nanswer-ms = 0", 2, "answer-ms must be 1 to 60000"},
        {"move = \"M{n}\"\nmove-ms = 60001", 2, "move-ms must be 1 to 60000"},
        {"move = \"M{n}\"\nend = \"\"", 2, "end is empty"},
        {"move = \"M{n}\\r\"", 1, "move holds the end of a command (end)"},
        {"answer-end = \"\\r\\n\"\nmove = \"M{n}\"\nmoved = \"OK\\r\\n\"", 3,
         "moved holds the end of an answer (answer-end)"},
        {"move = \"M{n}\"\nline = \"9600 9N1\"", 2, "line has data bits no line has: 9 (5 to 8)"},
        {"move = \"M{n}\"\nline = \"9600 8X1\"", 2, "line has a parity no line has: X (N, O, E, M or S)"},
        {"move = \"M{n}\"\nline = \"9600 8N3\"", 2, "line has stop bits no line has: 3 (1, 1.5 or 2)"},
        {"move = \"M{n}\"\nline = \"9600 8N1.5\"", 2, "line has 1.5 stop bits, which only 5 data bits take"},
        {"move = \"M{n}\"\nline = \"9601 8N1\"", 2, "line has a bit rate no port takes: 9601"},
        {"move = \"M{n}\"\nline = \"fast\"", 2,
         "line must read as bit rate, data bits, parity and stop bits, e.g. \"9600 8N1\""},
        {"move = \"M{n}\\q\"", 1, "move holds an escape TOML has not: \\q"},
        {"move = \"M{n}", 1, "move has no closing quote"},
        {"move = \"M{n}\" M", 1, "move is followed by more than a comment"},
        {"move \"M{n}\"", 1, "is not KEY = VALUE"},
    };
    for (const auto& c : refused) {
        // Starts at a value that no case expects, so a check that leaves the line unset fails the
        // comparison.
        int line = -1;
        const char* reason = optiswap_check_description(c.text, &line);
        ASSERT_NE(reason, nullptr) << c.text;
        EXPECT_STREQ(reason, c.reason) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        // Creating must refuse whatever the check refuses, by returning null.
        EXPECT_EQ(optiswap_create_described(c.text, 0), nullptr) << c.text;
    }
    // Forms that are easy to break: a move command as the only key, a comment after a value, CR LF
    // line ends, Unicode and tab escapes, and 1.5 stop bits with the 5 data bits they require.
    const std::string works[] = {
        WheelDescription("9600 8N1", 1),
        "move = \"M{n}\"",
        "move = \"GO {n} NOW\"  # a comment after the value\r\nline = \"1200 5N1.5\"\r\n",
        "move = \"\\u00e9{n}\\t\"\nend = \"\\n\"\nfirst = 0\nline = \"115200 7S2\"\n",
    };
    for (const std::string& text : works) {
        int line = -1;
        EXPECT_EQ(optiswap_check_description(text.c_str(), &line), nullptr) << text;
        // A description that works still writes the line, as 0.
        EXPECT_EQ(line, 0);
    }
    EXPECT_STREQ(optiswap_check_description(nullptr, nullptr), "no description");
}

// What the description gives, the changer's row says.
TEST(DescribedChanger, ItsRowHasWhatItsDescriptionGives)
{
    const struct {
        std::string text;
        unsigned capabilities;
        // 0 where the description has `moved`, since the answer then ends the move. Otherwise it
        // is move-ms, or 1000 when that is not given.
        int settleMs;
        int answerMs;  // 0: it asks nothing
    } cases[] = {
        {WheelDescription("9600 8N1", 1),
         OPTISWAP_CAP_PORT | OPTISWAP_CAP_STEP | OPTISWAP_CAP_CONFIRM | OPTISWAP_CAP_REPORT | OPTISWAP_CAP_HOME, 0,
         1000},
        {"move = \"M{n}\"\nmove-ms = 300", OPTISWAP_CAP_PORT, 300, 0},
        {"move = \"M{n}\"\nhome = \"H\"\nquery = \"?\"\nposition = \"{n}\"",
         OPTISWAP_CAP_PORT | OPTISWAP_CAP_HOME | OPTISWAP_CAP_REPORT, 1000, 50},
    };
    for (const auto& c : cases) {
        Changer changer(optiswap_create_described(c.text.c_str(), 3));
        ASSERT_TRUE(changer);
        OptiswapKindInfo info;
        ASSERT_EQ(optiswap_changer_info(changer.get(), &info), 1);
        EXPECT_EQ(info.kind, OPTISWAP_DESCRIBED);
        EXPECT_STREQ(info.name, "described");
        EXPECT_EQ(info.capabilities, c.capabilities) << c.text;
        EXPECT_EQ(info.set_position_offset, 0);
        // Read before the setter below is tried, which may change it.
        EXPECT_EQ(optiswap_settle_ms(changer.get()), c.settleMs) << c.text;
        EXPECT_EQ(optiswap_set_settle_ms(changer.get(), 10), c.settleMs == 0 ? 0 : 1) << "only if it confirms nothing";
        EXPECT_EQ(optiswap_answer_ms(changer.get()), c.answerMs);
        EXPECT_EQ(optiswap_set_answer_ms(changer.get(), 2000), c.answerMs == 0 ? 0 : 1) << "only if it asks";
        // The index is the second argument given at creation, handed back unchanged.
        EXPECT_EQ(optiswap_get_index(changer.get()), 3);
    }
    EXPECT_EQ(optiswap_create(OPTISWAP_DESCRIBED, 0), nullptr) << "it needs its description";
    EXPECT_EQ(optiswap_changer_info(nullptr, nullptr), 0);
}

// The line is set as the description says when the changer connects: the
// far end of a real line sees its speed and stop bits (a pseudo-terminal
// keeps 8 data bits without parity whatever it is told), an emulated port
// keeps all of it. A second connect finds the line as the first left it,
// and connects alike.
TEST(DescribedChanger, ConnectingSetsTheLine)
{
    const struct {
        const char* line;
        int baud;
        CSerial::EDataBits dataBits;
        CSerial::EParity parity;
        CSerial::EStopBits stopBits;
        int peerStopBits;  // a UART's 1.5 with 5 data bits is the setting of 2
    } cases[] = {
        {"9600 8N1", 9600, CSerial::EData8, CSerial::EParNone, CSerial::EStop1, 1},
        {"19200 7E2", 19200, CSerial::EData7, CSerial::EParEven, CSerial::EStop2, 2},
        {"4800 7O1", 4800, CSerial::EData7, CSerial::EParOdd, CSerial::EStop1, 1},
        {"1200 5N1.5", 1200, CSerial::EData5, CSerial::EParNone, CSerial::EStop1_5, 2},
        {"115200 8M1", 115200, CSerial::EData8, CSerial::EParMark, CSerial::EStop1, 1},
        {"2400 6S2", 2400, CSerial::EData6, CSerial::EParSpace, CSerial::EStop2, 2},
    };
    // One peer serves all the cases, so each one starts from a line that the case before it left
    // set otherwise.
    SerialPeer peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string description = WheelDescription(c.line, 1);
        // The changer of the first round is destroyed at the end of that round, so the second
        // really opens the port anew.
        for (const char* connect : {"first", "again"}) {
            SCOPED_TRACE(connect);
            Changer changer = Connected(description, Narrow(peer.PortNo()));
            SerialPeer::LineView view;
            // Where the peer cannot tell how its line is set, these two comparisons are skipped
            // and the emulated port below carries the case.
            if (peer.View(view)) {
                EXPECT_EQ(view.baud, c.baud);
                EXPECT_EQ(view.stopBits, c.peerStopBits);
            }
        }
        // Made through the C++ interface, because the settings are read from the object itself
        // further down.
        std::unique_ptr<CLensChangeControl> control(CreateDescribedChanger(description.c_str(), 0));
        ASSERT_TRUE(control);
        ASSERT_EQ(control->Connect(RecordFor(
                      Wide("emulate:described?description=" + PercentEncoded(description)))),
                  1);
        // A cast across to the serial side of the same object; it yields null if the changer is
        // not also a CSerial.
        const CSerial* line = dynamic_cast<const CSerial*>(control.get());
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->GetBaudrate(), c.baud);
        EXPECT_EQ(line->GetDataBits(), c.dataBits);
        EXPECT_EQ(line->GetParity(), c.parity);
        EXPECT_EQ(line->GetStopBits(), c.stopBits);
    }
}

// The exact bytes of each command, and what each answer comes to.
TEST(DescribedChanger, TalksToAWheelAsItsDescriptionSays)
{
    // Running with both numberings catches a changer that sends its own position number without
    // applying `first`.
    for (const int first : {1, 0}) {
        SCOPED_TRACE(first);
        SerialPeer peer;
        Wheel wheel(peer, first);
        Changer changer = Connected(WheelDescription("9600 8N1", first), Narrow(peer.PortNo()));
        OptiswapChanger* c = changer.get();
        // Position 3 as it goes over the line: 3 with `first` 1, 2 with `first` 0.
        const std::string number = std::to_string(3 - 1 + first);
        // Collects the frames expected since the start. The whole log is compared at each stage,
        // so an extra or misplaced command is noticed too.
        std::vector<std::string> sent;

        // A move, confirmed.
        ASSERT_EQ(optiswap_set_position(c, 3), 1);
        EXPECT_EQ(optiswap_wait_for_move(c, 5000), 1);
        sent.push_back("M" + number + "\r");
        EXPECT_EQ(wheel.Frames(sent.size()), sent);

        // Its position, asked.
        int position = 0;
        ASSERT_EQ(optiswap_get_position(c, &position), 1) << optiswap_last_error_text(c);
        EXPECT_EQ(position, 3);
        sent.push_back("P?\r");
        EXPECT_EQ(wheel.Frames(sent.size()), sent);

        // Steps and homing, each confirmed.
        ASSERT_EQ(optiswap_forward(c), 1);
        ASSERT_EQ(optiswap_backward(c), 1);
        ASSERT_EQ(optiswap_go_homing(c), 1);
        // The three commands above went out without a wait between them, so their confirmations
        // are waited for together here.
        EXPECT_EQ(optiswap_wait_for_move(c, 5000), 1);
        sent.insert(sent.end(), {"F\r", "B\r", "H\r"});
        EXPECT_EQ(wheel.Frames(sent.size()), sent);

        // A position it has not: refused with its error number.
        ASSERT_EQ(optiswap_set_position(c, 6), 1);
        EXPECT_EQ(optiswap_wait_for_move(c, 5000), 0);
        EXPECT_EQ(optiswap_last_error(c), OPTISWAP_DEVICE_REFUSED + 2);
        sent.push_back("M" + std::to_string(6 - 1 + first) + "\r");
        EXPECT_EQ(wheel.Frames(sent.size()), sent);
    }
}

TEST(DescribedChanger, OnlyItsOwnAnswerConfirmsAMove)
{
    SerialPeer peer;
    Wheel wheel(peer, 1);
    Changer changer = Connected(WheelDescription("9600 8N1", 1), Narrow(peer.PortNo()));
    OptiswapChanger* c = changer.get();

    // An answer from before the move was sent confirms nothing.
    wheel.Say("OK\r\n");
    // Four bytes are OK with its CR and LF. Without this wait the stale answer might arrive after
    // the move and be taken for its confirmation.
    ASSERT_TRUE(peer.AwaitUnreadAtController(4)) << "it is there before the move is sent";
    wheel.AnswerNextWith("");
    ASSERT_EQ(optiswap_set_position(c, 2), 1);
    EXPECT_EQ(wheel.Frames(1), std::vector<std::string>{"M2\r"});
    // The wheel has the command but was told to keep silent, so the wait must run out.
    EXPECT_EQ(optiswap_wait_for_move(c, 200), 0);
    EXPECT_EQ(optiswap_last_error(c), 1460);
    // Its own answer, late, still does.
    wheel.Say("OK\r\n");
    // The wait that ran out has not given up the move: no new command is sent, and the late answer
    // still completes it.
    EXPECT_EQ(optiswap_wait_for_move(c, 5000), 1);

    // An answer of no form the description has is garbled, as is one too
    // long for any, though it ends like one. (A position's answer to a move
    // is another command's: it confirms nothing.)
    const std::vector<std::string> garbledAnswers = {"O K", "E", "Ex1", "OK!", std::string(300, '.') + "OK"};
    // The same changer is used throughout, so this also shows that a garbled answer does not spoil
    // the next move.
    for (const std::string& garbled : garbledAnswers) {
        wheel.AnswerNextWith(garbled);
        ASSERT_EQ(optiswap_set_position(c, 4), 1);
        EXPECT_EQ(optiswap_wait_for_move(c, 5000), 0) << garbled;
        EXPECT_EQ(optiswap_last_error(c), 13) << garbled;
    }
    // Fits the form of a position up to the place where the number should be.
    wheel.AnswerNextWith("P?");
    int position = 0;
    EXPECT_EQ(optiswap_get_position(c, &position), 0);
    EXPECT_EQ(optiswap_last_error(c), 13);
    // A refusal counts for a question as it does for a move: E7 comes back as the base code plus
    // 7.
    wheel.AnswerNextWith("E7");
    EXPECT_EQ(optiswap_get_position(c, &position), 0);
    EXPECT_EQ(optiswap_last_error(c), OPTISWAP_DEVICE_REFUSED + 7);
    // Still the starting value, so none of the failed questions passed off a number as a position.
    EXPECT_EQ(position, 0);
}

// Without `moved` and `query`: a move settles for move-ms, and the position
// reported is the last one sent.
TEST(DescribedChanger, OneThatAnswersNothingSettlesAndReportsWhatWasSent)
{
    SerialPeer peer;
    Changer changer = Connected("move = \"GO {n}\"\nend = \"\\n\"\nmove-ms = 50\n", Narrow(peer.PortNo()));
    OptiswapChanger* c = changer.get();
    ASSERT_EQ(optiswap_set_position(c, 4), 1);
    // Position 4 goes out as 4 although the description gives no `first`, so numbering from 1 is
    // the default.
    EXPECT_TRUE(peer.Receives("GO 4\n"));
    EXPECT_EQ(optiswap_wait_for_move(c, 5000), 1);
    int position = 0;
    EXPECT_EQ(optiswap_get_position(c, &position), 1);
    EXPECT_EQ(position, 4);
    EXPECT_EQ(optiswap_forward(c), 0) << "it cannot step";
    EXPECT_EQ(optiswap_go_homing(c), 1) << "it needs no homing";
    EXPECT_EQ(optiswap_wait_for_move(c, 5000), 1) << "homing sent nothing to wait for";
    ASSERT_EQ(optiswap_set_position(c, 1), 1);
    // A wait of 0 asks without waiting. Straight after the move, the 50 ms of move-ms are not over
    // yet.
    EXPECT_EQ(optiswap_wait_for_move(c, 0), 0) << "not settled yet";
    EXPECT_EQ(optiswap_last_error(c), 1460);
}

// The same wheel, emulated from its description.
TEST(DescribedChanger, TheEmulatedWheelPlaysItsDescription)
{
    for (const int first : {1, 0}) {
        const std::string description = WheelDescription("9600 8N1", first);
        // The description is escaped because its line breaks, quotes and signs would otherwise mix
        // with the syntax of the port name. The emulated wheel and the changer get the same text,
        // so they agree on each command and answer.
        const std::string port = "emulate:described?positions=5&description=" + PercentEncoded(description);
        Changer changer = Connected(description, port);
        OptiswapChanger* c = changer.get();
        ASSERT_EQ(optiswap_set_position(c, 5), 1);
        EXPECT_EQ(optiswap_wait_for_move(c, 5000), 1);
        int position = 0;
        ASSERT_EQ(optiswap_get_position(c, &position), 1);
        EXPECT_EQ(position, 5);
        // The wheel stands at the last of its five positions, so this step has to wrap.
        ASSERT_EQ(optiswap_forward(c), 1);
        EXPECT_EQ(optiswap_wait_for_move(c, 5000), 1);
        ASSERT_EQ(optiswap_get_position(c, &position), 1);
        EXPECT_EQ(position, 1) << "a wheel goes round";
        ASSERT_EQ(optiswap_set_position(c, 6), 1);
        EXPECT_EQ(optiswap_wait_for_move(c, 5000), 0);
        EXPECT_EQ(optiswap_last_error(c), OPTISWAP_DEVICE_REFUSED + 2);
    }
    const std::string description = WheelDescription("9600 8N1", 1);
    Changer garbled = Connected(description, "emulate:described?misbehave=garbage&description=" +
                                                 PercentEncoded(description));
    ASSERT_EQ(optiswap_set_position(garbled.get(), 2), 1);
    // The emulated wheel answers with garbage here, which must end in the same error as a garbled
    // answer on the real line.
    EXPECT_EQ(optiswap_wait_for_move(garbled.get(), 5000), 0);
    EXPECT_EQ(optiswap_last_error(garbled.get()), 13);

    // A port name whose description cannot work names no device.
    Changer changer(optiswap_create_described(description.c_str(), 0));
    // (An escaped NUL reaches the check only through such a name.)
    for (const std::string& name :
         {std::string("emulate:described"), std::string("emulate:described?description=x"),
          std::string("emulate:described?description=%4"),
          std::string("emulate:described?description=move%20%3D%20%22M%7Bn%7D%5C%00%22")}) {
        OptiswapRecord record;
        optiswap_record_init(&record, 0);
        record.port_no = name.c_str();
        // The changer's own description works, so the failure comes from the port name alone.
        EXPECT_EQ(optiswap_connect(changer.get(), &record), 0) << name;
        EXPECT_EQ(optiswap_last_error(changer.get()), 160) << name;
    }
}
