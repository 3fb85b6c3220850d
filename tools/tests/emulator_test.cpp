// The emulated devices, driven both by a raw peer on their slave (exact bytes)
// and by the library's controllers, which reach them as COM<n>.
#include "emulator/EmulatedDevices.h"

#include <Optiswap.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace emulator;

namespace {

// The longest a wait may take, not a delay: each wait ends as soon as its condition holds, so only
// a failing test spends the 30 seconds.
const std::chrono::milliseconds kGenerous(30000);

// The host's end of the line, opened plainly: no settings of its own.
class Host {
public:
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    // The device must exist first, as its slave path is what gets opened.
    explicit Host(const EmulatedDevice& device) : m_fd(open(device.SlavePath().c_str(), O_RDWR | O_NOCTTY)) {}
    ~Host() { close(m_fd); }

    int Fd() const { return m_fd; }

    // Each frame gets one CR, and all go out in a single write, so later commands are already
    // queued while the device works on the first: {"cRDC4", "rRAR"} becomes "cRDC4\rrRAR\r". A
    // failed ASSERT here leaves Send only; the calling test goes on.
    void Send(const std::vector<std::string>& frames) const
    {
        std::string bytes;
        for (const std::string& frame : frames)
            bytes += frame + '\r';
        ASSERT_EQ(write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What arrives until `count` bytes have (or a generous ceiling has
    // passed), and whatever follows them at once.
    std::string Receive(std::size_t count) const
    {
        // Short of `count`, it polls in slices of 20 ms and looks at the deadline between them.
        // With `count` reached, 50 ms of silence ends it, so surplus bytes are returned too and
        // spoil an exact comparison. A `count` of 0 goes straight to the check for silence.
        std::string bytes;
        const auto giveUp = std::chrono::steady_clock::now() + kGenerous;
        pollfd readable = {m_fd, POLLIN, 0};
        char chunk[256];
        for (;;) {
            const bool waiting = bytes.size() < count;
            if (waiting && std::chrono::steady_clock::now() >= giveUp)
                break;
            if (poll(&readable, 1, waiting ? 20 : 50) <= 0) {
                if (waiting)
                    continue;
                break;
            }
            // End of file or an error ends the wait early, and the caller gets the bytes that came
            // before it.
            const ssize_t got = read(m_fd, chunk, sizeof chunk);
            if (got <= 0)
                break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }

private:
    int m_fd;
};

std::vector<std::string> Texts(const std::vector<ReceivedFrame>& frames)
{
    std::vector<std::string> texts;
    for (const ReceivedFrame& frame : frames)
        texts.push_back(frame.text);
    return texts;
}

// Points COM<number> at the device, as a host does through the environment.
CLensChangeControlInfo PortFor(const EmulatedDevice& device, int number)
{
    // The variable replaces an earlier value and stays set after the test, so the tests here take
    // different numbers, 61 to 64. The device must outlive the use of the port, since its slave
    // path is what the variable holds.
    setenv(("OPTISWAP_COM" + std::to_string(number)).c_str(), device.SlavePath().c_str(), 1);
    CLensChangeControlInfo info(0);
    info.m_strPortNo = std::to_wstring(number);
    return info;
}

}

TEST(EmulatedDevice, MakesItsSlaveRawBeforeAnyControllerOpensIt)
{
    EmulatedNosepiece device;
    Host host(device);
    termios tio;
    ASSERT_EQ(tcgetattr(host.Fd(), &tio), 0);
    // With ECHO the device's own answers would come back to it as if the host had sent them, and
    // ICANON would hold them until a line ended. Host sets nothing itself, so what is read here
    // was there before it opened the slave.
    EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    // ICRNL would hand the host an LF for the CR in "oRDC\r\n", and IXON would take flow control
    // characters out of the stream.
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

// `frames` are written without their CR, `answers` is everything the device sends back, joined and
// byte for byte, and `position` is where it stands after the last frame.
struct NosepieceCase {
    const char* name;
    std::vector<std::string> frames;
    std::string answers;
    int position;
};

class NosepieceAnswers : public testing::TestWithParam<NosepieceCase> {};

TEST_P(NosepieceAnswers, OneCommandAtATimeInOrder)
{
    const NosepieceCase& c = GetParam();
    EmulatedNosepiece device;
    Host host(device);
    host.Send(c.frames);
    // The position is read only after the device has handled as many frames as were sent; earlier
    // it could still be that of an unfinished move.
    ASSERT_TRUE(device.WaitUntilHandled(c.frames.size(), kGenerous));
    EXPECT_EQ(host.Receive(c.answers.size()), c.answers);
    EXPECT_EQ(device.Position(), c.position);
    EXPECT_EQ(Texts(device.Received()), c.frames);
}

// Positions run from 1 to 6 and steps wrap: cRCC from 1 gives 6, and cRCW from 6 gives 1. A
// refusal is "n", the command's letters and a code, 2 for a target that is out of range or no
// number and 1 for an unknown command, and it leaves the position alone: cRDC0 gives nRDC2, and
// the next query still says 1.
INSTANTIATE_TEST_SUITE_P(
    Nosepiece, NosepieceAnswers,
    testing::Values(NosepieceCase{"QueryAtStart", {"rRAR"}, "aRAR1\r\n", 1},
                    NosepieceCase{"QueryDuringAMoveAnswersAfterIt", {"cRDC4", "rRAR"}, "oRDC\r\naRAR4\r\n", 4},
                    NosepieceCase{"MoveToTheLast", {"cRDC6"}, "oRDC\r\n", 6},
                    NosepieceCase{"MoveBelowTheRange", {"cRDC0", "rRAR"}, "nRDC2\r\naRAR1\r\n", 1},
                    NosepieceCase{"MoveAboveTheRange", {"cRDC7"}, "nRDC2\r\n", 1},
                    NosepieceCase{"MoveNowhere", {"cRDCx"}, "nRDC2\r\n", 1},
                    NosepieceCase{"Forward", {"cRCW"}, "oRCW\r\n", 2},
                    NosepieceCase{"BackwardWraps", {"cRCC"}, "oRCC\r\n", 6},
                    NosepieceCase{"ForwardWraps", {"cRDC6", "cRCW"}, "oRDC\r\noRCW\r\n", 1},
                    NosepieceCase{"UnknownCommand", {"cXYZ"}, "nXYZ1\r\n", 1},
                    NosepieceCase{"EmptyFrame", {""}, "n1\r\n", 1}),
    [](const testing::TestParamInfo<NosepieceCase>& info) { return std::string(info.param.name); });

TEST(EmulatedNosepiece, ServesTheNikonControllerAcrossReconnects)
{
    EmulatedNosepiece device;
    CLensChangeControl_Nikon nikon(0);
    const CLensChangeControlInfo info = PortFor(device, 61);
    int position = 0;

    ASSERT_EQ(nikon.Connect(info), 1);
    // SetPosition counts from 0 and GetPosition reports the device's own number from 1, so 2 goes
    // out as cRDC3 and comes back as 3.
    ASSERT_EQ(nikon.SetPosition(2), 1);
    // Asked while still moving, the nosepiece answers after the move's acknowledgement.
    ASSERT_EQ(nikon.GetPosition(position), 1);
    EXPECT_EQ(position, 3);
    ASSERT_EQ(nikon.Forward(), 1);
    ASSERT_EQ(nikon.GetPosition(position), 1);
    EXPECT_EQ(position, 4);
    nikon.Disconnect();

    ASSERT_EQ(nikon.Connect(info), 1);
    // Backward sends cRCC twice, so from 4, where the first connection left the device, it ends at
    // 2.
    ASSERT_EQ(nikon.Backward(), 1);
    ASSERT_EQ(nikon.GetPosition(position), 1);
    EXPECT_EQ(position, 2);
    nikon.Disconnect();

    const std::vector<ReceivedFrame> frames = device.Received();
    // The device's record covers both connections, and connecting and disconnecting add no frame
    // to it.
    EXPECT_EQ(Texts(frames), (std::vector<std::string>{"cRDC3", "rRAR", "cRCW", "rRAR", "cRCC", "cRCC", "rRAR"}));
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_LE(frames[i - 1].at, frames[i].at);
}

struct MisbehaviourCase {
    const char* name;
    Misbehaviour misbehaviour;
    int getResult;
};

class NosepieceMisbehaviour : public testing::TestWithParam<MisbehaviourCase> {};

TEST_P(NosepieceMisbehaviour, DecidesWhetherTheControllerGetsItsAnswer)
{
    // SetPosition succeeds under each misbehaviour, even for a silent device; the fault shows in
    // GetPosition, which then returns 0 and leaves `position` at the 0 it had.
    const MisbehaviourCase& c = GetParam();
    EmulatedNosepiece device;
    device.Misbehave(c.misbehaviour);
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(PortFor(device, 62)), 1);
    ASSERT_EQ(nikon.SetPosition(1), 1);
    int position = 0;
    EXPECT_EQ(nikon.GetPosition(position), c.getResult);
    EXPECT_EQ(position, c.getResult == 1 ? 2 : 0);
    // It carries out its commands all the same.
    ASSERT_TRUE(device.WaitUntilHandled(2, kGenerous));
    EXPECT_EQ(device.Position(), 2);
}

INSTANTIATE_TEST_SUITE_P(Nosepiece, NosepieceMisbehaviour,
                         testing::Values(MisbehaviourCase{"None", Misbehaviour::kNone, 1},
                                         MisbehaviourCase{"Silent", Misbehaviour::kSilent, 0},
                                         MisbehaviourCase{"Late", Misbehaviour::kLate, 0},
                                         MisbehaviourCase{"Garbage", Misbehaviour::kGarbage, 0}),
                         [](const testing::TestParamInfo<MisbehaviourCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EmulatedNosepiece, ThatVanishedFailsTheController)
{
    EmulatedNosepiece device;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(PortFor(device, 63)), 1);
    // The device goes only after Connect has succeeded, so it is the operations on an open port
    // that must fail.
    device.Vanish();
    int position = 0;
    EXPECT_EQ(nikon.Forward(), 0);
    EXPECT_EQ(nikon.GetPosition(position), 0);
}

TEST(EmulatedDevice, GarbageAlsoComesForFramesThatNeedNoAnswer)
{
    EmulatedTurret device;
    device.Misbehave(Misbehaviour::kGarbage);
    Host host(device);
    host.Send({"mo", "xq##t2"});
    ASSERT_TRUE(device.WaitUntilHandled(2, kGenerous));
    // A turret normally answers nothing, yet here each of the two frames draws one kNoise, and the
    // move to 2 is still made.
    const std::string noise = std::string(EmulatedDevice::kNoise) + EmulatedDevice::kNoise;
    EXPECT_EQ(host.Receive(noise.size()), noise);
    EXPECT_EQ(device.Position(), 2);
}

struct TurretCase {
    const char* name;
    std::vector<std::string> frames;
    bool motorOn;
    int position;
};

class TurretMoves : public testing::TestWithParam<TurretCase> {};

TEST_P(TurretMoves, OnlyWithItsMotorOnAndAnswersNothing)
{
    const TurretCase& c = GetParam();
    EmulatedTurret device;
    Host host(device);
    host.Send(c.frames);
    ASSERT_TRUE(device.WaitUntilHandled(c.frames.size(), kGenerous));
    // This listens for 50 ms of silence after all frames are handled, so an answer would be caught
    // here.
    EXPECT_EQ(host.Receive(0), "");
    EXPECT_EQ(device.MotorOn(), c.motorOn);
    EXPECT_EQ(device.Position(), c.position);
}

// Moves count only after "mo", and a target outside 1 to 4 leaves the turret where it is. "xq##gh"
// goes home only when "kl" is the frame directly before it: with "mo" between them the turret
// stays at 3.
INSTANTIATE_TEST_SUITE_P(
    Turret, TurretMoves,
    testing::Values(TurretCase{"MotorOff", {"xq##t2"}, false, 1},
                    TurretCase{"Move", {"mo", "xq##t2"}, true, 2},
                    TurretCase{"MoveToTheLast", {"mo", "xq##t4"}, true, 4},
                    TurretCase{"MoveAboveTheRange", {"mo", "xq##t5"}, true, 1},
                    TurretCase{"MoveBelowTheRange", {"mo", "xq##t-1"}, true, 1},
                    TurretCase{"Home", {"mo", "xq##t3", "kl", "xq##gh"}, true, 1},
                    TurretCase{"HomeWithoutStopping", {"mo", "xq##t3", "xq##gh"}, true, 3},
                    TurretCase{"HomeAfterAnotherCommand", {"mo", "xq##t3", "kl", "mo", "xq##gh"}, true, 3}),
    [](const testing::TestParamInfo<TurretCase>& info) { return std::string(info.param.name); });

TEST(EmulatedTurret, FollowsTheLinearTurretController)
{
    EmulatedTurret device;
    CLensChangeControl_LinearTurret turret(0);
    ASSERT_EQ(turret.Connect(PortFor(device, 64)), 1);
    ASSERT_EQ(turret.SetPosition(3), 1);
    // The turret confirms nothing, so the test waits on the device instead. The count runs from
    // the device's start: Connect's "mo" and the move make 2, and GoHoming's "kl" and "xq##gh"
    // make 4.
    ASSERT_TRUE(device.WaitUntilHandled(2, kGenerous));
    EXPECT_EQ(device.Position(), 3);
    ASSERT_EQ(turret.GoHoming(), 1);
    ASSERT_TRUE(device.WaitUntilHandled(4, kGenerous));
    EXPECT_EQ(device.Position(), 1);
    turret.Disconnect();
    EXPECT_EQ(Texts(device.Received()), (std::vector<std::string>{"mo", "xq##t3", "kl", "xq##gh"}));
}
