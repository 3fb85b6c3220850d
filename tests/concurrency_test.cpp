// Eight controllers, turrets and nosepieces mixed, on eight emulated devices,
// each driven by a thread of its own at the same time. Every device must have
// received exactly the frames its controller sent, in order: none lost, none
// cut, none from another line. And one changer shared by eight threads
// through the C interface, whose calls take turns.
#include <Optiswap.h>
#include <OptiswapC.h>
#include <emulator/EmulatedDevices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::chrono::milliseconds kDriveTime(2500);
// The devices use the eight numbers from 60 to 67, each tied to its device through a variable from
// OPTISWAP_COM60 to OPTISWAP_COM67.
const int kFirstPortNumber = 60;
const int kNosepiecePositions = 6;
const int kTurretPositions = 4;
// Each turret reconnect sends "mo" and pauses: it also paces the turret's thread.
const int kRoundsPerConnection = 10;

CLensChangeControlInfo RecordFor(int portNumber)
{
    CLensChangeControlInfo info(0);
    info.m_strPortNo = std::to_wstring(portNumber);
    return info;
}

// False, with a failure naming the operation, when it did not return 1.
bool Succeeded(int result, const char* operation, int round)
{
    // A non-fatal failure with a result to test, because the fatal ASSERT macros work only in
    // functions that return void, and the drivers return their frames.
    if (result != 1)
        ADD_FAILURE() << operation << " failed in round " << round;
    return result == 1;
}

// Runs the controller until the deadline and returns the frames the device should have received,
// in order and without the closing carriage return. A frame is noted only once it has been sent,
// so the list stays right when an operation fails and the loop ends early.
std::vector<std::string> DriveNosepiece(const CLensChangeControlInfo& record, Clock::time_point until)
{
    std::vector<std::string> sent;
    CLensChangeControl_Nikon nikon(0);
    if (!Succeeded(nikon.Connect(record), "Connect", 0))
        return sent;
    for (int round = 0; Clock::now() < until; ++round) {
        const int position = round % kNosepiecePositions;
        if (!Succeeded(nikon.SetPosition(position), "SetPosition", round))
            break;
        sent.push_back("cRDC" + std::to_string(position + 1));
        int reported = 0;
        const int queried = nikon.GetPosition(reported);
        // Noted before the result is looked at: the query has gone out even when its answer fails
        // to come.
        sent.push_back("rRAR");
        if (!Succeeded(queried, "GetPosition", round))
            break;
        // An exact check is possible because no other thread moves this nosepiece. Set counts from
        // zero and the report from one.
        EXPECT_EQ(reported, position + 1) << "round " << round;
        if (!Succeeded(nikon.Forward(), "Forward", round))
            break;
        sent.push_back("cRCW");
        if (!Succeeded(nikon.Backward(), "Backward", round))
            break;
        sent.insert(sent.end(), {"cRCC", "cRCC"});
        // True in rounds 9, 19, 29 and so on. Reconnecting in mid-run shows that frames sent just
        // before the port closes still reach the device.
        if (round % kRoundsPerConnection == kRoundsPerConnection - 1) {
            nikon.Disconnect();
            if (!Succeeded(nikon.Connect(record), "Connect", round))
                break;
        }
    }
    return sent;
}

std::vector<std::string> DriveTurret(const CLensChangeControlInfo& record, Clock::time_point until)
{
    std::vector<std::string> sent;
    CLensChangeControl_LinearTurret turret(0);
    if (!Succeeded(turret.Connect(record), "Connect", 0))
        return sent;
    // Unlike the nosepiece, a turret sends a frame on every connect, so the list needs an entry
    // here and after each reconnect.
    sent.push_back("mo");
    for (int round = 0; Clock::now() < until; ++round) {
        const int position = 1 + round % kTurretPositions;
        if (!Succeeded(turret.SetPosition(position), "SetPosition", round))
            break;
        sent.push_back("xq##t" + std::to_string(position));
        int remembered = 0;
        if (!Succeeded(turret.GetPosition(remembered), "GetPosition", round))
            break;
        EXPECT_EQ(remembered, position) << "round " << round;
        if (!Succeeded(turret.GoHoming(), "GoHoming", round))
            break;
        // One homing call sends both frames, in this order.
        sent.insert(sent.end(), {"kl", "xq##gh"});
        if (round % kRoundsPerConnection == kRoundsPerConnection - 1) {
            turret.Disconnect();
            if (!Succeeded(turret.Connect(record), "Connect", round))
                break;
            sent.push_back("mo");
        }
    }
    return sent;
}

// Where `received` first differs from `sent`, or "" when it does not.
std::string FirstDifference(const std::vector<std::string>& sent, const std::vector<emulator::ReceivedFrame>& received)
{
    // Runs to the end of the longer list, so a missing or surplus frame is reported too: with 3
    // sent and 4 received, index 3 compares "(nothing)" with the extra frame.
    for (std::size_t i = 0; i < sent.size() || i < received.size(); ++i) {
        const std::string wanted = i < sent.size() ? sent[i] : "(nothing)";
        const std::string got = i < received.size() ? received[i].text : "(nothing)";
        if (wanted != got)
            return "frame " + std::to_string(i) + " of " + std::to_string(sent.size()) + ": sent " +
                   DescribeBytes(wanted) + ", received " + DescribeBytes(got);
    }
    return "";
}

// Owns the device for the whole test. The list is written by the lane's own thread and read only
// after the join, so it needs no lock.
struct Lane {
    std::unique_ptr<emulator::EmulatedDevice> device;
    std::vector<std::string> (*drive)(const CLensChangeControlInfo&, Clock::time_point);
    std::vector<std::string> sent;
};

TEST(Concurrency, EightControllersOnEightDevicesAtOnce)
{
    // Quick devices, so that a query's answer never waits behind a long move.
    emulator::NosepieceOptions nosepiece;
    nosepiece.positions = kNosepiecePositions;
    nosepiece.moveTime = std::chrono::milliseconds(1);
    nosepiece.answerDelay = std::chrono::milliseconds(1);
    emulator::TurretOptions turret;
    turret.positions = kTurretPositions;
    turret.moveTime = std::chrono::milliseconds(0);

    std::vector<Lane> lanes;
    for (int i = 0; i < 8; ++i) {
        if (i % 2 == 0)
            lanes.push_back({std::make_unique<emulator::EmulatedNosepiece>(nosepiece), DriveNosepiece, {}});
        else
            lanes.push_back({std::make_unique<emulator::EmulatedTurret>(turret), DriveTurret, {}});
        // Before any thread starts: the controllers read the environment when they connect.
        const std::string variable = "OPTISWAP_COM" + std::to_string(kFirstPortNumber + i);
        setenv(variable.c_str(), lanes.back().device->SlavePath().c_str(), 1);
    }

    // One deadline for all threads, set after the devices exist. The drivers look at it only
    // between rounds, so the last round is completed. The threads hold a reference to lanes, which
    // must not grow from here on.
    const Clock::time_point until = Clock::now() + kDriveTime;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&lanes, i, until] { lanes[i].sent = lanes[i].drive(RecordFor(kFirstPortNumber + i), until); });
    for (std::thread& thread : threads)
        thread.join();

    std::size_t frames = 0;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("COM" + std::to_string(kFirstPortNumber + i));
        frames += lanes[i].sent.size();
        Lane& lane = lanes[i];
        // Guards against an empty success: two empty lists would compare as equal.
        EXPECT_GT(lane.sent.size(), 100u) << "the controller hardly ran";
        // The controller may be done before the device has read its last bytes, so the comparison
        // has to wait until the device has handled that many frames.
        EXPECT_TRUE(lane.device->WaitUntilHandled(lane.sent.size(), std::chrono::seconds(10)));
        EXPECT_EQ(FirstDifference(lane.sent, lane.device->Received()), "");
    }
    std::printf("8 controllers sent %zu frames in %lld ms\n", frames, static_cast<long long>(kDriveTime.count()));
}

// Eight threads drive one nosepiece through one C handle at once: moves,
// their confirmations, queries and steps. Every call must succeed, the
// nosepiece must have received exactly the frames sent, none cut or mixed, and
// the two frames of a step back must come together, as one call sends them.
TEST(Concurrency, EightThreadsShareOneNosepieceThroughTheCInterface)
{
    const int kThreads = 8;
    const int kRounds = 15;
    emulator::NosepieceOptions options;
    options.positions = kNosepiecePositions;
    options.moveTime = std::chrono::milliseconds(1);
    options.answerDelay = std::chrono::milliseconds(1);
    emulator::EmulatedNosepiece device(options);
    const std::string port = device.SlavePath();

    OptiswapChanger* nikon = optiswap_create(OPTISWAP_NIKON, 0);
    ASSERT_NE(nikon, nullptr);
    OptiswapRecord record;
    optiswap_record_init(&record, 0);
    record.port_no = port.c_str();
    ASSERT_EQ(optiswap_connect(nikon, &record), 1);

    // One map for each thread, created up front, so counting needs no lock and adds no extra order
    // between the calls.
    std::vector<std::map<std::string, int>> sent(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::map<std::string, int>& mine = sent[t];
            for (int round = 0; round < kRounds; ++round) {
                // Starts each thread at a different position: thread 7 in round 4 has 11 % 6 = 5,
                // which goes out as cRDC6.
                const int position = (t + round) % kNosepiecePositions;
                if (!Succeeded(optiswap_set_position(nikon, position), "set_position", round))
                    return;
                ++mine["cRDC" + std::to_string(position + 1)];
                // A failed wait is reported but does not end the thread, since waiting sends no
                // frame and the counts stay right.
                Succeeded(optiswap_wait_for_move(nikon, 10000), "wait_for_move", round);
                int reported = 0;
                if (!Succeeded(optiswap_get_position(nikon, &reported), "get_position", round))
                    return;
                ++mine["rRAR"];
                // Other threads move the nosepiece between this thread's calls, so only the range
                // is certain.
                EXPECT_TRUE(reported >= 1 && reported <= kNosepiecePositions) << reported;
                if (!Succeeded(optiswap_forward(nikon), "forward", round))
                    return;
                ++mine["cRCW"];
                if (!Succeeded(optiswap_backward(nikon), "backward", round))
                    return;
                mine["cRCC"] += 2;
                Succeeded(optiswap_wait_for_move(nikon, 10000), "wait_for_move", round);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    optiswap_destroy(nikon);

    std::map<std::string, int> wanted;
    std::size_t frames = 0;
    for (const auto& mine : sent)
        for (const auto& [frame, count] : mine) {
            wanted[frame] += count;
            frames += static_cast<std::size_t>(count);
        }
    // A round sends five frames, namely one move, one query, one step forward and two for the step
    // back: 8 x 15 x 5 = 600.
    EXPECT_EQ(frames, static_cast<std::size_t>(kThreads * kRounds * 5)) << "a thread stopped early";
    ASSERT_TRUE(device.WaitUntilHandled(frames, std::chrono::seconds(10)));
    const std::vector<emulator::ReceivedFrame> received = device.Received();
    std::map<std::string, int> got;
    for (const emulator::ReceivedFrame& frame : received)
        ++got[frame.text];
    // Only the number of each frame is compared, because the order in which the threads got their
    // turns is not known.
    EXPECT_EQ(got, wanted);
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (received[i].text != "cRCC")
            continue;
        ASSERT_TRUE(i + 1 < received.size() && received[i + 1].text == "cRCC") << "a step back split at frame " << i;
        // Skips the second frame of the pair, so that two steps back in a row, four equal frames,
        // are checked as two pairs.
        ++i;
    }
}

}
