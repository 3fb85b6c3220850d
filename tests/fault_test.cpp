// The serial controllers when things go wrong: the device vanishes or stops
// reading, another process holds the port or dies holding it, the answer is
// missing, late, broken or garbage, and the controller is disconnected or
// destroyed in whatever state it is in.
#include "ProcessCounters.h"
#include "SerialPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <emulator/EmulatedDevices.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using std::chrono::milliseconds;

// Far more than any failing operation may take; a hang would take forever.
const milliseconds kPromptly(1000);

// Lets one test body run against both controllers. The function pointers are filled by lambdas
// without captures, and the two results on a dead line are 1 for success and 0 for failure.
struct ControllerKind {
    const char* name;
    std::unique_ptr<CSerialLensChangeControl> (*make)();
    // What the device gets from a successful Connect; empty for the nosepiece, which sends nothing
    // then.
    std::string connectFrames;
    // The turret's frame carries the position as given, the nosepiece's one more: position 2
    // becomes "xq##t2" or "cRDC3".
    std::string (*setPositionFrame)(int position);
    // On a dead line: the turret still reports the position it remembers, and
    // the nosepiece's homing sends nothing.
    int getPositionOnDeadLine;
    int goHomingOnDeadLine;
};

const ControllerKind kKinds[] = {
    {"LinearTurret",
     [] { return std::unique_ptr<CSerialLensChangeControl>(new CLensChangeControl_LinearTurret(0)); }, "mo\r",
     [](int position) { return "xq##t" + std::to_string(position) + "\r"; }, 1, 0},
    {"Nikon", [] { return std::unique_ptr<CSerialLensChangeControl>(new CLensChangeControl_Nikon(0)); }, "",
     [](int position) { return "cRDC" + std::to_string(position + 1) + "\r"; }, 0, 1},
};

// ---- the device vanishes ----

TEST(DeviceVanishes, LineOperationsFailAtOnceAndTheReturningDeviceConnects)
{
    for (const ControllerKind& kind : kKinds)
        for (const bool disconnectFirst : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (disconnectFirst ? ", disconnected" : ", destroyed while connected"));
            // Counted before the peer exists, so the comparison at the end covers the handles of
            // the peer as well as those of the controller.
            const long handles = OpenHandles();
            auto peer = std::make_unique<SerialPeer>();
            auto controller = kind.make();
            ASSERT_EQ(controller->Connect(RecordFor(peer->PortNo())), 1);
            ASSERT_EQ(controller->SetPosition(2), 1);
            if (!peer->Vanish())
                GTEST_SKIP() << "the peer of this platform cannot hang up the line";

            const auto start = std::chrono::steady_clock::now();
            // 42 is a position no device here reports, so finding it afterwards shows that a
            // failed query left the caller's variable alone.
            int position = 42;
            EXPECT_EQ(controller->SetPosition(3), 0);
            // Must be read right after the operation it belongs to, since the next one replaces
            // it.
            EXPECT_EQ(controller->GetLastPortError(), 1167) << "the device hung up";
            EXPECT_EQ(controller->Forward(), 0);
            EXPECT_EQ(controller->Backward(), 0);
            EXPECT_EQ(controller->GoHoming(), kind.goHomingOnDeadLine);
            EXPECT_EQ(controller->GetPosition(position), kind.getPositionOnDeadLine);
            // The turret answers from memory with 2, the last position it was sent to with
            // success. The failed move to 3 and the failed steps must not have changed that.
            EXPECT_EQ(position, kind.getPositionOnDeadLine ? 2 : 42);
            EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
            EXPECT_EQ(controller->GetLastPortError(), kind.getPositionOnDeadLine ? 0 : 1167)
                << "the last operation's own outcome";
            if (disconnectFirst) {
                controller->Disconnect();
                EXPECT_FALSE(controller->IsOpen());
                // Disconnect closes the port but leaves the connected flag set, so IsOpen and
                // GetConnected disagree from here until the next Connect.
                EXPECT_EQ(controller->GetConnected(), 1);
            } else {
                // The assignment destroys the old controller while its dead line is still open, so
                // its destructor has to release the port. The new controller is made first, but
                // takes no port until Connect.
                controller = kind.make();
            }

            // The device is back: a new pseudo-terminal under the same COM number.
            peer = std::make_unique<SerialPeer>();
            ASSERT_EQ(controller->Connect(RecordFor(peer->PortNo())), 1);
            EXPECT_EQ(controller->SetPosition(4), 1);
            // The new line gets the connect frames and this one move, with nothing left over from
            // the operations that failed.
            EXPECT_TRUE(peer->Receives(kind.connectFrames + kind.setPositionFrame(4)));
            // Both ends must be gone before the handles are counted.
            controller.reset();
            peer.reset();
            EXPECT_EQ(OpenHandles(), handles);
        }
}

TEST(DeviceVanishes, WhileTheNosepieceIsAskedItsPosition)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    std::string query;
    bool vanished = false;
    std::thread device([&] {
        // Reading the whole five-byte query first makes the hang-up fall in the wait for the
        // answer, not in the write.
        query = peer.ReadBytes(5);
        vanished = peer.Vanish();
    });
    int position = 42;
    // An EXPECT, because returning from the test before the join would destroy a running
    // std::thread, which ends the whole program.
    EXPECT_EQ(nikon.GetPosition(position), 0);
    device.join();
    // The skip has to wait until here: the result is known only once the thread has ended, and
    // joining it makes the thread's variables fit to read.
    if (!vanished)
        GTEST_SKIP() << "the peer of this platform cannot hang up the line";
    EXPECT_EQ(query, "rRAR\r");
    EXPECT_EQ(position, 42);
    EXPECT_EQ(nikon.GetLastPortError(), 1167) << "a hang-up, not silence";
}

// The line hangs up during a move: the wait for it ends then, not when its
// time runs out.
TEST(DeviceVanishes, WhileAMoveIsAwaited)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    ASSERT_EQ(nikon.SetPosition(2), 1);
    // The frame must have arrived before the hang-up, otherwise the failure could be that of the
    // write.
    ASSERT_TRUE(peer.Receives("cRDC3\r"));
    bool vanished = false;
    std::chrono::steady_clock::time_point vanishedAt;
    std::thread device([&] {
        std::this_thread::sleep_for(milliseconds(300));  // into the move
        vanishedAt = std::chrono::steady_clock::now();
        vanished = peer.Vanish();
        // Where the line can't hang up, this answer ends the move, so the test doesn't sit out the
        // 30 seconds before it skips.
        if (!vanished)
            peer.Send("oRDC\r\n");
    });
    const int result = nikon.WaitForMove(30000);
    const auto ended = std::chrono::steady_clock::now();
    device.join();
    if (!vanished)
        GTEST_SKIP() << "the peer of this platform cannot hang up the line";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(nikon.GetLastPortError(), 1167) << "a hang-up, not a time-out";
    // Measured from the hang-up, not from the start of the wait. One second against a limit of 30
    // tells the two endings apart.
    EXPECT_LT(ended - vanishedAt, kPromptly);
}

// ---- the line stops taking bytes ----

// How long a write of `length` bytes may wait for a line that takes nothing.
milliseconds WriteBound(std::size_t length) { return milliseconds(1000 + 110 * static_cast<long>(length)); }

TEST(StalledLine, WritesFailInTimeAndTheControllerWorksOnceTheLineDrains)
{
    // Each controller connects before the line fills, the turret then
    // disconnects to connect again: a terminal filled before it was made raw
    // makes room when it is.
    const struct {
        const char* name;
        const ControllerKind& kind;
        bool disconnectFirst;
        // The bytes the operation tries to send, CR included: "mo\r" is 3, "xq##t2\r" is 7, and
        // the nosepiece's frames here are 5. The time allowed for the write depends on it.
        std::size_t frameLength;
        int (*operation)(CSerialLensChangeControl& controller, const SerialPeer& peer);
    } cases[] = {
        {"turret Connect", kKinds[0], true, 3,
         [](CSerialLensChangeControl& c, const SerialPeer& peer) { return c.Connect(RecordFor(peer.PortNo())); }},
        {"turret SetPosition", kKinds[0], false, 7,
         [](CSerialLensChangeControl& c, const SerialPeer&) { return c.SetPosition(2); }},
        {"nosepiece Forward", kKinds[1], false, 5,
         [](CSerialLensChangeControl& c, const SerialPeer&) { return c.Forward(); }},
        {"nosepiece GetPosition", kKinds[1], false, 5,
         [](CSerialLensChangeControl& c, const SerialPeer&) {
             int position = 42;
             const int result = c.GetPosition(position);
             EXPECT_EQ(position, 42);
             return result;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialPeer peer;
        auto controller = c.kind.make();
        ASSERT_EQ(controller->Connect(RecordFor(peer.PortNo())), 1);
        // Takes the connect frames off the line, so that filler is all that is left to be read
        // once the line is full.
        ASSERT_TRUE(peer.Receives(c.kind.connectFrames));
        if (c.disconnectFirst)
            controller->Disconnect();
        std::size_t filled = 0;
        if (!peer.FillControllerSide(filled))
            GTEST_SKIP() << "the peer of this platform cannot open the controller's end to fill it";

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.operation(*controller, peer), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        // For the turret's 7 bytes the bound is 1000 + 770 = 1770 ms, so the call must take from
        // 1750 to just under 2770. The 20 ms below the bound allow for timers that fire a little
        // early.
        EXPECT_GE(took, WriteBound(c.frameLength) - milliseconds(20));
        EXPECT_LT(took, WriteBound(c.frameLength) + kPromptly);
        EXPECT_EQ(controller->GetLastPortError(), 1460);

        // The device reads again: nothing of the failed frame reaches it, and
        // what the driver still held was discarded.
        const std::string next = c.kind.setPositionFrame(3);
        std::string drained;
        // The device reads in its own thread because the line may still be full when the next
        // write starts.
        std::thread device([&] { drained = peer.ReadThrough(next); });
        // This must work even in the case where Connect returned 0: the port is still open there
        // and takes commands.
        EXPECT_EQ(controller->SetPosition(3), 1);
        device.join();
        // Without this guard the subtraction below would wrap around if too little had been read.
        ASSERT_GE(drained.size(), next.size());
        EXPECT_EQ(drained.substr(drained.size() - next.size()), next);
        drained.resize(drained.size() - next.size());
        // All that came before the new frame must be filler, and less of it than was put in, since
        // a part was thrown away when the write failed.
        EXPECT_EQ(drained.find_first_not_of(SerialPeer::kFiller), std::string::npos);
        EXPECT_LT(drained.size(), filled);
    }
}

// ---- another process holds the port ----

#if !defined(_WIN32)
// A child process that opens the port through CSerial and holds it until the
// holder is destroyed.
class PortHolder {
public:
    explicit PortHolder(const OptiswapString& portName)
    {
        // One pipe carries the child's result to the parent, the other the parent's leave to
        // finish. Failures are added without returning, since an ASSERT can't be used in a
        // constructor.
        if (pipe(m_letGo) != 0 || pipe(m_opened) != 0)
            ADD_FAILURE() << "no pipe";
        m_child = fork();
        if (m_child == 0) {
            int result = 0;
            {
                // The inner block destroys the port before _exit, which runs no destructors.
                CSerial port;
                result = port.Open(portName.c_str());
                char letGo = 0;
                // After reporting, the child blocks on the read, and this is what keeps the port
                // held until the parent writes its byte.
                if (write(m_opened[1], &result, sizeof result) != sizeof result || read(m_letGo[0], &letGo, 1) < 0)
                    result = -1;
            }
            // _exit instead of exit, so the child doesn't run the exit handlers or flush the
            // buffers it inherited from the test program.
            _exit(result == 0 ? 0 : 1);
        }
        // Blocks until the child has tried to open the port, so a test can rely on OpenResult as
        // soon as the holder is built.
        if (read(m_opened[0], &m_openResult, sizeof m_openResult) != sizeof m_openResult)
            ADD_FAILURE() << "the child did not report";
    }
    ~PortHolder()
    {
        const char letGo = 0;
        EXPECT_EQ(write(m_letGo[1], &letGo, 1), 1);
        int status = -1;
        // Waiting for the child to end means that the port is free when the destructor returns.
        // Status 0 also says that the child had opened the port.
        waitpid(m_child, &status, 0);
        EXPECT_EQ(status, 0);
        for (const int fd : {m_letGo[0], m_letGo[1], m_opened[0], m_opened[1]})
            close(fd);
    }
    // A copy would signal and wait for the same child twice and close the same descriptors twice.
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    int OpenResult() const { return m_openResult; }

private:
    // In both pipes, index 0 is the end to read from and index 1 the end to write to.
    int m_letGo[2] = {-1, -1};
    int m_opened[2] = {-1, -1};
    pid_t m_child = -1;
    int m_openResult = -1;
};
#endif

TEST(PortHeldElsewhere, ConnectIsRefusedUntilTheOtherProcessLetsGo)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the test holds the port from a forked child; Windows has no fork";
#else
    SerialPeer peer;
    {
        PortHolder holder(peer.PortName());
        // If the child had failed to open the port, the refusals below would prove nothing about a
        // port in use.
        ASSERT_EQ(holder.OpenResult(), 0);
        for (const ControllerKind& kind : kKinds) {
            SCOPED_TRACE(kind.name);
            auto controller = kind.make();
            EXPECT_EQ(controller->Connect(RecordFor(peer.PortNo())), 0);
            EXPECT_EQ(controller->GetConnected(), 0);
            EXPECT_FALSE(controller->IsOpen());
        }
    }
    // The holder is gone by now, so this looks at the line after both refused attempts.
    EXPECT_EQ(peer.ReadUntilQuiet(50), "") << "a refused controller sends nothing";
    for (const ControllerKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        // The temporary controller is destroyed at the end of the statement, which frees the port
        // for the next kind.
        EXPECT_EQ(kind.make()->Connect(RecordFor(peer.PortNo())), 1);
    }
#endif
}

// ---- a host dies holding the port ----

#if !defined(_WIN32)
// Connects a controller of `kind` to the peer's line in a child process and
// kills the child with SIGKILL while it is connected.
void ConnectInAChildThenKillIt(const ControllerKind& kind, const SerialPeer& peer)
{
    int connected[2];
    ASSERT_EQ(pipe(connected), 0);
    const pid_t child = fork();
    if (child == 0) {
        const char result = static_cast<char>(kind.make()->Connect(RecordFor(peer.PortNo())));
        if (write(connected[1], &result, 1) != 1)
            _exit(1);
        // The child doesn't end by itself, so the signal is what ends it.
        for (;;)
            pause();
    }
    char result = 0;
    // Waits for the child to finish its Connect, so the kill can't come too early.
    EXPECT_EQ(read(connected[0], &result, 1), 1);
    EXPECT_EQ(result, 1) << "the child connects";
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Makes sure the child died of the signal and not of an exit of its own.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    close(connected[0]);
    close(connected[1]);
}

// Open's result for the port, tried by a child process as user and group `id`.
int OpenAsUser(uid_t id, const OptiswapString& portName)
{
    const pid_t child = fork();
    if (child == 0) {
        // The order matters: once the user is changed, the process no longer has the right to
        // change its groups. 255 is kept for a failure of this step.
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
            _exit(255);
        CSerial port;
        const int result = port.Open(portName.c_str());
        // An exit status has 8 bits, so an error of 256 would come out as 0 and look like success.
        // Anything from 255 up is reported as 254.
        _exit(result < 255 ? result : 254);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // -1 stands for a child that did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

TEST(KilledHost, LeavesNoPortThatTheNextOpenerCannotOpen)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the test kills a forked child; Windows has no fork";
#else
    const uid_t kNobody = 65534;
    // Switching to another user takes root, so that part runs only then.
    const bool root = geteuid() == 0;
    for (const ControllerKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SerialPeer peer;
        ConnectInAChildThenKillIt(kind, peer);
        if (root) {
            const OptiswapString portNo = peer.PortNo();
            // The variable named after the COM number holds the path of the peer's line. The port
            // number is digits, so copying it character by character into a narrow string loses
            // nothing.
            const char* slave = std::getenv(("OPTISWAP_COM" + std::string(portNo.begin(), portNo.end())).c_str());
            // Opens the file mode to everyone, so a refusal to the other user can't come from
            // ordinary permissions.
            ASSERT_EQ(chmod(slave, 0666), 0);
            EXPECT_EQ(OpenAsUser(kNobody, peer.PortName()), 0) << "a user who is not root";
        }
        CSerial port;
        EXPECT_EQ(port.Open(peer.PortName().c_str()), 0) << "this process";
    }
    // Skipping after the loop keeps the checks made as this user: they have already run, and a
    // failure among them still counts.
    if (!root)
        GTEST_SKIP() << "not root: the opener after the killed host was this user alone; trying another takes root";
#endif
}

// ---- the nosepiece's answer ----
// Missing, late and split answers that serial_test's NikonQuery table leaves out.

TEST(NikonAnswers, BrokenAndGarbledAnswers)
{
    // A whole line of noise ends the query with 13, though a good answer follows, while noise
    // ahead of an answer in the same line is passed over. Of the line longer than the buffer, the
    // aRAR9 inside must not be taken. The digit of a refusal is added to kDeviceRefused. The zero
    // byte is built separately because a literal would end at it, and "\x01" stands apart from
    // "aRAR2" because the escape would otherwise swallow the a.
    const struct {
        const char* name;
        // Pieces the device sends in turn, each with the milliseconds to wait before it.
        std::vector<AnswerPiece> answer;
        std::pair<int, int> expected;  // result and position; 42: left as it was
        int error;
    } cases[] = {
        {"a line of noise in place of the answer",
         {{0, std::string(1, '\0') + "\xff\xdc#?\xfe\x01\r\n"}, {0, "aRAR2\r\n"}}, {0, 42}, 13},
        {"noise in the answer's line", {{0, std::string(1, '\0') + "\xff\xdc#?\xfe\x01" "aRAR2\r\n"}}, {1, 2}, 0},
        {"an answer inside a line longer than the buffer", {{0, "oRDC-xxxxxxxxxxxxxxxx-aRAR9\r\naRAR3\r\n"}}, {1, 3}, 0},
        {"an error before an answer", {{0, "nRAR1\r\naRAR3\r\n"}}, {0, 42}, CSerialLensChangeControl::kDeviceRefused + 1},
        {"an answer that begins in time and ends late", {{0, "aRA"}, {120, "R7\r\n"}}, {0, 42}, 1460},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new line for each case, so the unread rest of one answer can't reach the next query.
        SerialPeer peer;
        CLensChangeControl_Nikon nikon(0);
        ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
        EXPECT_EQ(QueryWhileAnswering(peer, nikon, c.answer), c.expected);
        EXPECT_EQ(nikon.GetLastPortError(), c.error);
    }
}

TEST(NikonAnswers, ALateAnswerIsNotTakenForTheNextQuery)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    // Sent 120 ms on, the answer comes after the query has given up.
    EXPECT_EQ(QueryWhileAnswering(peer, nikon, {{120, "aRAR6\r\n"}}).first, 0);
    std::this_thread::sleep_for(milliseconds(100));  // the late answer is there, unread
    // The two answers differ, so a query that took the stale one would report 6 instead of 3.
    EXPECT_EQ(QueryWhileAnswering(peer, nikon, {{0, "aRAR3\r\n"}}), std::make_pair(1, 3));
}

TEST(NikonAnswers, ADeviceThatNeverStopsTalkingCannotHoldTheQuery)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    // Read by the device thread while this thread clears it, hence atomic.
    std::atomic<bool> talking{true};
    std::thread device([&] {
        while (talking) {
            // The noise comes in complete lines about a millisecond apart, so a query that started
            // its wait anew with each line would not end.
            peer.Send("#?\xfe\x01\r\n");
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    int position = 42;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nikon.GetPosition(position), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    EXPECT_EQ(position, 42);
    // Cleared before the join, which would otherwise wait for a loop that doesn't stop.
    talking = false;
    device.join();
    // Once the talking has stopped, the controller still sends commands on the same connection.
    EXPECT_EQ(nikon.Forward(), 1);
}

#if !defined(_WIN32)
// An emulated nosepiece that misbehaves as told: commands still go out and are
// carried out, queries fail, and once it behaves again the position is right:
// at once when its answers were late or noise, and once the lost answer has
// been written off when it sent none.
TEST(NikonAnswers, AnEmulatedNosepieceThatMisbehaves)
{
    using emulator::Misbehaviour;
    const struct {
        Misbehaviour misbehaviour;
        int queryError;
    } cases[] = {{Misbehaviour::kSilent, 1460}, {Misbehaviour::kLate, 1460}, {Misbehaviour::kGarbage, 13}};
    for (const auto& [misbehaviour, queryError] : cases) {
        SCOPED_TRACE(static_cast<int>(misbehaviour));
        emulator::EmulatedNosepiece device;
        // Points COM50 at the emulator's terminal, replacing any earlier value, so it has to come
        // before Connect.
        setenv("OPTISWAP_COM50", device.SlavePath().c_str(), 1);
        CLensChangeControl_Nikon nikon(0);
        ASSERT_EQ(nikon.Connect(RecordFor(L"50")), 1);
        device.Misbehave(misbehaviour);
        // These commands succeed because they don't wait for the device's answer, so its
        // misbehaviour shows only in the query.
        EXPECT_EQ(nikon.SetPosition(2), 1);
        EXPECT_EQ(nikon.Forward(), 1);
        EXPECT_EQ(nikon.Backward(), 1);
        int position = 42;
        EXPECT_EQ(nikon.GetPosition(position), 0);
        EXPECT_EQ(nikon.GetLastPortError(), queryError);
        EXPECT_EQ(position, 42);

        // Five frames: one each for the move, the step forward and the query, and two for the step
        // back. A command's answer is decided when it starts, so the device must be through with
        // them before it is told to behave.
        ASSERT_TRUE(device.WaitUntilHandled(5, std::chrono::seconds(5)));
        device.Misbehave(Misbehaviour::kNone);
        std::this_thread::sleep_for(milliseconds(50));  // the last late answer is there, unread
        if (misbehaviour == Misbehaviour::kSilent) {
            // This call fails without sending anything: the frames below hold just two queries,
            // the first and the last.
            EXPECT_EQ(nikon.GetPosition(position), 0) << "the query's answer is still awaited";
            std::this_thread::sleep_for(milliseconds(CLensChangeControl_Nikon::kAnswerWriteOffMs));
        }
        EXPECT_EQ(nikon.GetPosition(position), 1);
        // The nosepiece goes 3, 4, 3, 2. GetPosition reports the device's own number, whereas
        // SetPosition adds one to what it is given.
        EXPECT_EQ(position, 2) << "moved to 3, one forward, two back";
        std::vector<std::string> frames;
        for (const emulator::ReceivedFrame& frame : device.Received())
            frames.push_back(frame.text);
        EXPECT_EQ(frames, (std::vector<std::string>{"cRDC3", "cRCW", "cRCC", "cRCC", "rRAR", "rRAR"}));
    }
}
#endif

// ---- Disconnect and destruction in every state of the channel ----

TEST(EveryChannelState, DisconnectAndDestructionReleaseThePortAndSendNothing)
{
    const struct {
        const char* name;
        // Brings a new controller into the state. An ASSERT that fails in here leaves just the
        // lambda, so the test checks the state again after the call.
        void (*reach)(CSerialLensChangeControl& controller, const SerialPeer& peer);
        bool open;
        int connected;
        bool connectedOnce;  // the kind's connect frames went out
    } states[] = {
        {"new", [](CSerialLensChangeControl&, const SerialPeer&) {}, false, 0, false},
        {"open", [](CSerialLensChangeControl& c, const SerialPeer& peer) { ASSERT_EQ(c.Connect(RecordFor(peer.PortNo())), 1); },
         true, 1, true},
        {"refused", [](CSerialLensChangeControl& c, const SerialPeer&) { ASSERT_EQ(c.Connect(RecordFor(L"200")), 0); },
         false, 0, false},
        {"still open, flag cleared",
         [](CSerialLensChangeControl& c, const SerialPeer& peer) {
             ASSERT_EQ(c.Connect(RecordFor(peer.PortNo())), 1);
             // Connecting again while the port is open returns 0 and clears the flag, but the port
             // stays open. That is how open and not connected come together.
             ASSERT_EQ(c.Connect(RecordFor(peer.PortNo())), 0);
         },
         true, 0, true},
        {"closed, flag set",
         [](CSerialLensChangeControl& c, const SerialPeer& peer) {
             ASSERT_EQ(c.Connect(RecordFor(peer.PortNo())), 1);
             c.Disconnect();
         },
         false, 1, true},
    };
    // One line serves all the rounds, so a port left open or a byte left unread in one would show
    // in the next.
    SerialPeer peer;
    for (const ControllerKind& kind : kKinds)
        for (const auto& state : states)
            for (const bool disconnectFirst : {true, false}) {
                SCOPED_TRACE(std::string(kind.name) + ", " + state.name + (disconnectFirst ? ", disconnected" : ""));
                const long handles = OpenHandles();
                {
                    // The inner block ends the controller's life before the checks below. In the
                    // rounds without Disconnect, its destructor has to close the port.
                    auto controller = kind.make();
                    state.reach(*controller, peer);
                    ASSERT_EQ(controller->IsOpen(), state.open);
                    ASSERT_EQ(controller->GetConnected(), state.connected);
                    // Takes the connect frames off the line now, so that the later read finds only
                    // what Disconnect or the destructor might send.
                    ASSERT_TRUE(peer.Receives(state.connectedOnce ? kind.connectFrames : ""));
                    if (disconnectFirst) {
                        controller->Disconnect();
                        // A second Disconnect on a closed port must change nothing.
                        controller->Disconnect();
                        EXPECT_FALSE(controller->IsOpen());
                        EXPECT_EQ(controller->GetConnected(), state.connected) << "Disconnect keeps the flag";
                    }
                }
                EXPECT_EQ(peer.ReadUntilQuiet(30), "");
                CSerial port;
                EXPECT_EQ(port.Open(peer.PortName().c_str()), 0) << "the port is free again";
                // Closed by hand, since the port would otherwise still count as an open handle on
                // the next line.
                port.Close();
                EXPECT_EQ(OpenHandles(), handles);
            }
}

}
