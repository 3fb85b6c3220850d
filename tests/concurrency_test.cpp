// Eight controllers, turrets and nosepieces mixed, on eight emulated devices,
// each driven by a thread of its own at the same time. Every device must have
// received exactly the frames its controller sent, in order: none lost, none
// cut, none from another line.
#include <Optiswap.h>
#include <emulator/EmulatedDevices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::chrono::milliseconds kDriveTime(2500);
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
    if (result != 1)
        ADD_FAILURE() << operation << " failed in round " << round;
    return result == 1;
}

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
        sent.push_back("rRAR");
        if (!Succeeded(queried, "GetPosition", round))
            break;
        EXPECT_EQ(reported, position + 1) << "round " << round;
        if (!Succeeded(nikon.Forward(), "Forward", round))
            break;
        sent.push_back("cRCW");
        if (!Succeeded(nikon.Backward(), "Backward", round))
            break;
        sent.insert(sent.end(), {"cRCC", "cRCC"});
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
    for (std::size_t i = 0; i < sent.size() || i < received.size(); ++i) {
        const std::string wanted = i < sent.size() ? sent[i] : "(nothing)";
        const std::string got = i < received.size() ? received[i].text : "(nothing)";
        if (wanted != got)
            return "frame " + std::to_string(i) + " of " + std::to_string(sent.size()) + ": sent " +
                   DescribeBytes(wanted) + ", received " + DescribeBytes(got);
    }
    return "";
}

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
        EXPECT_GT(lane.sent.size(), 100u) << "the controller hardly ran";
        EXPECT_TRUE(lane.device->WaitUntilHandled(lane.sent.size(), std::chrono::seconds(10)));
        EXPECT_EQ(FirstDifference(lane.sent, lane.device->Received()), "");
    }
    std::printf("8 controllers sent %zu frames in %lld ms\n", frames, static_cast<long long>(kDriveTime.count()));
}

}
