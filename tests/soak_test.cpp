// Long runs of one controller, which must neither leak descriptors or handles
// nor grow its memory: Connect/Disconnect cycles, and commands against a peer
// that checks every frame and answers every query. The counts come from
// OPTISWAP_SOAK_CYCLES and OPTISWAP_SOAK_COMMANDS; the defaults are the short
// form that every test run takes, and scripts/soak runs the full counts.
#include "ProcessCounters.h"
#include "SerialPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

namespace {

const long kShortCycles = 500;
const long kShortCommands = 5000;
// The first rounds make the allocator and the test framework take what later
// rounds reuse; they are not counted.
const long kWarmUp = 50;
// What the allocator may still settle after the warm-up. Growth per round
// would pass it within a few thousand rounds.
const std::size_t kMemoryTolerance = 256 * 1024;

long CountFrom(const char* variable, long shortForm)
{
    const char* text = std::getenv(variable);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : shortForm;
}

// Memory checkers hold freed memory back and grow memory of their own, and
// they find leaks themselves: there the process's memory tells nothing.
bool UnderAMemoryChecker()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(RUNNING_ON_VALGRIND)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// Handles and memory at the start of the counted rounds, checked at their end.
class Usage {
public:
    Usage() : m_handles(OpenHandles()), m_memory(MemoryInUse()) {}

    void ExpectFlat(const char* what, long rounds) const
    {
        const long handles = OpenHandles();
        const std::size_t memory = MemoryInUse();
        std::printf("%ld %s: %ld handles before, %ld after; %zu KiB of memory before, %zu KiB after%s\n", rounds,
                    what, m_handles, handles, m_memory / 1024, memory / 1024,
                    UnderAMemoryChecker() ? " (not compared under a memory checker)" : "");
        EXPECT_EQ(handles, m_handles);
        if (!UnderAMemoryChecker()) {
            EXPECT_LE(memory, m_memory + kMemoryTolerance);
        }
    }

private:
    long m_handles;
    std::size_t m_memory;
};

TEST(Soak, ConnectDisconnectCycles)
{
    const long cycles = CountFrom("OPTISWAP_SOAK_CYCLES", kShortCycles);
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    const CLensChangeControlInfo record = RecordFor(peer.PortNo());
    for (long i = 0; i < kWarmUp; ++i) {
        ASSERT_EQ(nikon.Connect(record), 1);
        nikon.Disconnect();
    }
    const Usage usage;
    for (long i = 0; i < cycles; ++i) {
        ASSERT_EQ(nikon.Connect(record), 1) << "cycle " << i;
        nikon.Disconnect();
    }
    usage.ExpectFlat("Connect/Disconnect cycles", cycles);
}

// The commands of the soak, in turn: a move, a step each way, a query.
enum { kSetPosition, kForward, kBackward, kGetPosition, kCommandKinds };

std::string FrameOf(long command)
{
    switch (command % kCommandKinds) {
    case kSetPosition: return "cRDC" + std::to_string(command % 7 + 1) + "\r";
    case kForward: return "cRCW\r";
    case kBackward: return "cRCC\rcRCC\r";
    default: return "rRAR\r";
    }
}

// The position the peer answers to the query that is command `command`.
int AnswerOf(long command) { return static_cast<int>(command / kCommandKinds % 10); }

int Perform(CLensChangeControl_Nikon& nikon, long command)
{
    switch (command % kCommandKinds) {
    case kSetPosition: return nikon.SetPosition(static_cast<int>(command % 7));
    case kForward: return nikon.Forward();
    case kBackward: return nikon.Backward();
    default: {
        int position = -1;
        const int result = nikon.GetPosition(position);
        return result == 1 && position == AnswerOf(command) ? 1 : 0;
    }
    }
}

TEST(Soak, CommandsOnOneController)
{
    const long commands = CountFrom("OPTISWAP_SOAK_COMMANDS", kShortCommands);
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    std::string mismatch;
    std::thread device([&] {
        std::string arrived;  // a read may bring the start of the next frame too
        for (long command = 0; command < kWarmUp + commands; ++command) {
            const std::string frame = FrameOf(command);
            while (arrived.size() < frame.size()) {
                const std::string more = peer.ReadBytes(frame.size() - arrived.size());
                if (more.empty())
                    break;
                arrived += more;
            }
            if (arrived.compare(0, frame.size(), frame) != 0) {
                mismatch = "command " + std::to_string(command) + ": expected " + frame + ", got " + arrived;
                return;
            }
            arrived.erase(0, frame.size());
            // Answered as the nosepiece does, a motion once it is done.
            switch (command % kCommandKinds) {
            case kSetPosition: peer.Send("oRDC\r\n"); break;
            case kForward: peer.Send("oRCW\r\n"); break;
            case kBackward: peer.Send("oRCC\r\noRCC\r\n"); break;
            default: peer.Send("aRAR" + std::to_string(AnswerOf(command)) + "\r\n");
            }
        }
    });
    long failed = -1;
    for (long command = 0; command < kWarmUp && failed < 0; ++command)
        if (Perform(nikon, command) != 1)
            failed = command;
    const Usage usage;
    for (long command = kWarmUp; command < kWarmUp + commands && failed < 0; ++command)
        if (Perform(nikon, command) != 1)
            failed = command;
    device.join();
    EXPECT_EQ(failed, -1) << "the first command that failed";
    EXPECT_EQ(mismatch, "");
    usage.ExpectFlat("commands", commands);
}

}
