// Optiswap's device operations on pseudo-terminals, each beside the raw system
// calls that carry the same bytes on the same kind of terminal: the floor on
// this machine. Every timed loop also counts its heap allocations.
#include "AllocationCount.h"
#include "Terminals.h"
#include "emulator/EmulatedDevices.h"

#include <OptiswapC.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The COM number that each benchmark routes to its terminal; they run one at a time.
const int kPort = 71;

const char kTurretFrame[] = "xq##t2\r";
const char kForwardFrame[] = "cRCW\r";
const char kBackwardFrame[] = "cRCC\r";
const char kQueryFrame[] = "rRAR\r";
// GetPosition returns once the fifth byte of "aRAR1\r\n" is in.
const std::size_t kAnswerBytesAwaited = 5;
// Where the emulated nosepiece starts and, never moved, stays.
const int kFirstPosition = 1;
// Calls of each side in one turn of an in-turns comparison.
const int kCallsPerTurn = 1000;
// As long as GetPosition waits for an answer.
const int kAnswerBudgetMs = 50;

bool g_failed = false;

void Fail(benchmark::State& state, const char* what)
{
    g_failed = true;
    state.SkipWithError(what);
}

emulator::NosepieceOptions AnswersAtOnce()
{
    emulator::NosepieceOptions options;
    options.answerDelay = std::chrono::milliseconds(0);
    return options;
}

// This thread's heap allocations between construction and Report(), per iteration.
class AllocationMeter {
public:
    AllocationMeter()
        : m_operatorNewAtStart(OperatorNewCalls())
#if defined(OPTISWAP_BENCH_COUNTS_MALLOC)
        , m_mallocAtStart(MallocCalls())
#endif
    {
    }

    void Report(benchmark::State& state) const
    {
        const long operatorNew = OperatorNewCalls() - m_operatorNewAtStart;
#if defined(OPTISWAP_BENCH_COUNTS_MALLOC)
        const long mallocCalls = MallocCalls() - m_mallocAtStart;
        state.counters["malloc/op"] =
            benchmark::Counter(static_cast<double>(mallocCalls), benchmark::Counter::kAvgIterations);
#endif
        state.counters["new/op"] =
            benchmark::Counter(static_cast<double>(operatorNew), benchmark::Counter::kAvgIterations);
    }

private:
    long m_operatorNewAtStart;
#if defined(OPTISWAP_BENCH_COUNTS_MALLOC)
    long m_mallocAtStart;
#endif
};

// One device operation per iteration, on a connected controller whose line a thread drains.
template <class Controller, class Operation>
void DeviceOperation(benchmark::State& state, const char* name, Operation operation)
{
    DrainedTerminal terminal(kPort);
    Controller controller(0);
    if (!controller.Connect(RecordFor(kPort)))
        return Fail(state, "Connect");
    const AllocationMeter meter;
    for (auto _ : state) {
        if (!operation(controller))
            return Fail(state, name);
    }
    meter.Report(state);
}

void TurretSetPosition(benchmark::State& state)
{
    DeviceOperation<CLensChangeControl_LinearTurret>(state, "SetPosition", [](auto& c) { return c.SetPosition(2); });
}

// The move and its floor take turns on one terminal, kCallsPerTurn calls
// each, so that both meet the same load on a shared machine: an iteration is
// one turn of each, timed as the move's turn. The counters are medians over
// the turns: "move_ns" and "floor_ns" per call, and "ratio" of the two.
void TurretSetPositionInTurns(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    DrainedTerminal terminal(kPort);
    CLensChangeControl_LinearTurret turret(0);
    if (!turret.Connect(RecordFor(kPort)))
        return Fail(state, "Connect");
    std::vector<double> moveNs, floorNs, ratios;
    moveNs.reserve(state.max_iterations);
    floorNs.reserve(state.max_iterations);
    ratios.reserve(state.max_iterations);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kCallsPerTurn; ++i)
            if (!turret.SetPosition(2))
                return Fail(state, "SetPosition");
        const Clock::time_point moved = Clock::now();
        for (int i = 0; i < kCallsPerTurn; ++i)
            if (!WriteAll(terminal.Slave(), kTurretFrame, sizeof kTurretFrame - 1))
                Die("write");
        const Clock::time_point wrote = Clock::now();
        const double move = std::chrono::duration<double, std::nano>(moved - start).count() / kCallsPerTurn;
        const double floor = std::chrono::duration<double, std::nano>(wrote - moved).count() / kCallsPerTurn;
        state.SetIterationTime(move * kCallsPerTurn * 1e-9);
        moveNs.push_back(move);
        floorNs.push_back(floor);
        ratios.push_back(move / floor);
    }
    const auto median = [](std::vector<double>& values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    state.counters["move_ns"] = median(moveNs);
    state.counters["floor_ns"] = median(floorNs);
    state.counters["ratio"] = median(ratios);
}

// The same call through the C interface, which wraps it.
void CInterfaceTurretSetPosition(benchmark::State& state)
{
    DrainedTerminal terminal(kPort);
    OptiswapChanger* turret = optiswap_create(OPTISWAP_LINEAR_TURRET, 0);
    const std::string portNo = std::to_string(kPort);
    OptiswapRecord record;
    optiswap_record_init(&record, 0);
    record.port_no = portNo.c_str();
    if (!optiswap_connect(turret, &record)) {
        optiswap_destroy(turret);
        return Fail(state, "optiswap_connect");
    }
    const AllocationMeter meter;
    for (auto _ : state) {
        if (!optiswap_set_position(turret, 2)) {
            optiswap_destroy(turret);
            return Fail(state, "optiswap_set_position");
        }
    }
    meter.Report(state);
    optiswap_destroy(turret);
}

void NosepieceForward(benchmark::State& state)
{
    DeviceOperation<CLensChangeControl_Nikon>(state, "Forward", [](auto& c) { return c.Forward(); });
}

void NosepieceBackward(benchmark::State& state)
{
    DeviceOperation<CLensChangeControl_Nikon>(state, "Backward", [](auto& c) { return c.Backward(); });
}

// The frame written @p times with write(2) per iteration.
void RawWrite(benchmark::State& state, const char* frame, int times)
{
    DrainedTerminal terminal(kPort);
    const std::size_t length = std::strlen(frame);
    const AllocationMeter meter;
    for (auto _ : state) {
        for (int i = 0; i < times; ++i)
            if (!WriteAll(terminal.Slave(), frame, length))
                Die("write");
    }
    meter.Report(state);
}

void NosepieceGetPosition(benchmark::State& state)
{
    emulator::EmulatedNosepiece device(AnswersAtOnce());
    RouteComPort(kPort, device.SlavePath());
    CLensChangeControl_Nikon nosepiece(0);
    if (!nosepiece.Connect(RecordFor(kPort)))
        return Fail(state, "Connect");
    const AllocationMeter meter;
    for (auto _ : state) {
        int position = 0;
        if (!nosepiece.GetPosition(position) || position != kFirstPosition)
            return Fail(state, "GetPosition");
    }
    meter.Report(state);
}

// The same exchange in system calls: take in what is there, write the query, wait for the answer.
void RawPositionQuery(benchmark::State& state)
{
    emulator::EmulatedNosepiece device(AnswersAtOnce());
    const int fd = OpenRawSlave(device.SlavePath());
    const AllocationMeter meter;
    for (auto _ : state) {
        char answer[16];
        if (read(fd, answer, sizeof answer) < 0 && errno != EAGAIN) {
            close(fd);
            return Fail(state, "the line failed");
        }
        if (!WriteAll(fd, kQueryFrame, sizeof kQueryFrame - 1))
            Die("write");
        std::size_t received = 0;
        while (received < kAnswerBytesAwaited) {
            pollfd readable = {fd, POLLIN, 0};
            const ssize_t got = poll(&readable, 1, kAnswerBudgetMs) == 1 ? read(fd, answer, sizeof answer) : -1;
            if (got <= 0) {
                close(fd);
                return Fail(state, "no answer");
            }
            received += static_cast<std::size_t>(got);
        }
    }
    meter.Report(state);
    close(fd);
}

// The plainest exchange there is: the query written, the answer taken by
// blocking reads that wake when it comes. Two system calls when it comes whole.
void PlainPositionQuery(benchmark::State& state)
{
    emulator::EmulatedNosepiece device(AnswersAtOnce());
    const int fd = OpenRawSlave(device.SlavePath());
    termios tio;
    if (tcgetattr(fd, &tio) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        Die("making the line block");
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        Die("making the line block");
    const AllocationMeter meter;
    for (auto _ : state) {
        if (!WriteAll(fd, kQueryFrame, sizeof kQueryFrame - 1))
            Die("write");
        char answer[16];
        std::size_t received = 0;
        while (received < kAnswerBytesAwaited) {
            const ssize_t got = read(fd, answer, sizeof answer);
            if (got <= 0) {
                close(fd);
                return Fail(state, "no answer");
            }
            received += static_cast<std::size_t>(got);
        }
    }
    meter.Report(state);
    close(fd);
}

void NosepieceConnectDisconnect(benchmark::State& state)
{
    DrainedTerminal terminal(kPort);
    const CLensChangeControlInfo record = RecordFor(kPort);
    CLensChangeControl_Nikon nosepiece(0);
    const AllocationMeter meter;
    for (auto _ : state) {
        if (!nosepiece.Connect(record))
            return Fail(state, "Connect");
        nosepiece.Disconnect();
    }
    meter.Report(state);
}

}

BENCHMARK(TurretSetPosition)->UseRealTime();
BENCHMARK(TurretSetPositionInTurns)->UseManualTime();
BENCHMARK(CInterfaceTurretSetPosition)->UseRealTime();
BENCHMARK_CAPTURE(RawWrite, turret_frame, kTurretFrame, 1)->UseRealTime();
BENCHMARK(NosepieceForward)->UseRealTime();
BENCHMARK_CAPTURE(RawWrite, forward_frame, kForwardFrame, 1)->UseRealTime();
BENCHMARK(NosepieceBackward)->UseRealTime();
BENCHMARK_CAPTURE(RawWrite, backward_frame_twice, kBackwardFrame, 2)->UseRealTime();
BENCHMARK(NosepieceGetPosition)->UseRealTime();
BENCHMARK(RawPositionQuery)->UseRealTime();
BENCHMARK(PlainPositionQuery)->UseRealTime();
BENCHMARK(NosepieceConnectDisconnect)->UseRealTime();

// BENCHMARK_MAIN, except that a failed device operation fails the program.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
