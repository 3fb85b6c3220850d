// The Windows DLL's device operations, each beside the same Win32 calls made
// directly on the same kind of port: the floor under Windows or Wine.
//   wine_bench time REPETITIONS CALLS   prints, as JSON, the median and cv of
//                                       the time per call of every case
//   wine_bench loop CASE CALLS          makes one case's calls between two
//                                       marker requests, for counting Wine
//                                       server requests (WINEDEBUG=+server)
// COM7 is a line whose far end drains what comes; COM8 a nosepiece that
// answers its position query at once.
#include "Optiswap.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

const wchar_t kDrainedPort[] = L"COM7";
const wchar_t kNosepiecePort[] = L"COM8";
const char kTurretFrame[] = "xq##t2\r";
const char kForwardFrame[] = "cRCW\r";
const char kQueryFrame[] = "rRAR\r";
// GetPosition returns once the fifth byte of "aRAR1\r\n" is in.
const DWORD kAnswerBytesAwaited = 5;
const DWORD kAnswerBudgetMs = 50;

[[noreturn]] void Die(const char* what)
{
    std::fprintf(stderr, "%s failed with error %lu\n", what, GetLastError());
    std::exit(2);
}

CLensChangeControlInfo RecordFor(const wchar_t* port)
{
    CLensChangeControlInfo record(0);
    record.m_strPortNo = port + 3;
    return record;
}

// A port opened as the kit opens it: overlapped, reads that return at once.
class RawPort {
public:
    explicit RawPort(const wchar_t* name)
    {
        const std::wstring path = std::wstring(L"\\\\.\\") + name;
        m_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_file == INVALID_HANDLE_VALUE || m_event == nullptr || !GetCommTimeouts(m_file, &m_readAtOnce))
            Die("opening the port");
        m_readAtOnce.ReadIntervalTimeout = MAXDWORD;
        m_readAtOnce.ReadTotalTimeoutMultiplier = 0;
        m_readAtOnce.ReadTotalTimeoutConstant = 0;
        if (!SetCommTimeouts(m_file, &m_readAtOnce))
            Die("SetCommTimeouts");
    }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;
    ~RawPort()
    {
        CloseHandle(m_event);
        CloseHandle(m_file);
    }

    // WriteFile, and the wait for it when it pends.
    void Write(const char* bytes, DWORD length)
    {
        DWORD count = 0;
        Transfer(WriteFile(m_file, bytes, length, &count, Overlapped()), count, "WriteFile");
    }

    // The position query's exchange in the kit's calls: take in what is
    // queued, write the query, then read until the answer's fifth byte, waiting for a first byte
    // with a read time-out when nothing is queued.
    void Query()
    {
        char answer[16];
        // What arrived since the last query is taken in first.
        if (const DWORD stale = std::min<DWORD>(Queued(), sizeof answer)) {
            DWORD got = 0;
            Transfer(ReadFile(m_file, answer, stale, &got, Overlapped()), got, "ReadFile");
        }
        Write(kQueryFrame, sizeof kQueryFrame - 1);
        DWORD received = 0;
        while (received < kAnswerBytesAwaited) {
            DWORD queued = Queued();
            if (queued == 0) {
                COMMTIMEOUTS waitForFirst = m_readAtOnce;
                waitForFirst.ReadIntervalTimeout = 0;
                waitForFirst.ReadTotalTimeoutConstant = kAnswerBudgetMs;
                SetCommTimeouts(m_file, &waitForFirst);
                DWORD first = 0;
                Transfer(ReadFile(m_file, answer, 1, &first, Overlapped()), first, "ReadFile");
                SetCommTimeouts(m_file, &m_readAtOnce);
                if (first == 0)
                    Die("waiting for the answer");
                received += first;
                queued = Queued();
            }
            DWORD got = 0;
            const DWORD count = std::min<DWORD>(queued, sizeof answer);
            if (count > 0)
                Transfer(ReadFile(m_file, answer, count, &got, Overlapped()), got, "ReadFile");
            received += got;
        }
    }

private:
    OVERLAPPED* Overlapped()
    {
        m_overlapped = OVERLAPPED();
        m_overlapped.hEvent = m_event;
        return &m_overlapped;
    }

    void Transfer(BOOL started, DWORD& count, const char* what)
    {
        if (started)
            return;
        if (GetLastError() != ERROR_IO_PENDING)
            Die(what);
        WaitForSingleObject(m_event, INFINITE);
        if (!GetOverlappedResult(m_file, &m_overlapped, &count, FALSE))
            Die(what);
    }

    DWORD Queued()
    {
        DWORD errors = 0;
        COMSTAT status = COMSTAT();
        if (!ClearCommError(m_file, &errors, &status))
            Die("ClearCommError");
        return status.cbInQue;
    }

    HANDLE m_file = INVALID_HANDLE_VALUE;
    HANDLE m_event = nullptr;
    OVERLAPPED m_overlapped = OVERLAPPED();
    COMMTIMEOUTS m_readAtOnce = COMMTIMEOUTS();
};

// One case: sets up its port, then gives the call that is timed.
struct Case {
    const char* name;
    std::function<std::function<void()>(std::shared_ptr<void>& holder)> prepare;
};

template <class Controller>
std::function<void()> Connected(std::shared_ptr<void>& holder, const wchar_t* port, int (*call)(Controller&))
{
    auto controller = std::make_shared<Controller>(0);
    if (!controller->Connect(RecordFor(port)))
        Die("Connect");
    holder = controller;
    return [controller, call] {
        if (!call(*controller))
            Die("the device operation");
    };
}

std::function<void()> Raw(std::shared_ptr<void>& holder, const wchar_t* port, void (*call)(RawPort&))
{
    auto raw = std::make_shared<RawPort>(port);
    holder = raw;
    return [raw, call] { call(*raw); };
}

const Case kCases[] = {
    {"TurretSetPosition",
     [](std::shared_ptr<void>& h) {
         return Connected<CLensChangeControl_LinearTurret>(h, kDrainedPort, [](auto& c) { return c.SetPosition(2); });
     }},
    {"RawWriteFile/turret_frame",
     [](std::shared_ptr<void>& h) {
         return Raw(h, kDrainedPort, [](RawPort& p) { p.Write(kTurretFrame, sizeof kTurretFrame - 1); });
     }},
    {"NosepieceForward",
     [](std::shared_ptr<void>& h) {
         return Connected<CLensChangeControl_Nikon>(h, kDrainedPort, [](auto& c) { return c.Forward(); });
     }},
    {"RawWriteFile/forward_frame",
     [](std::shared_ptr<void>& h) {
         return Raw(h, kDrainedPort, [](RawPort& p) { p.Write(kForwardFrame, sizeof kForwardFrame - 1); });
     }},
    {"NosepieceGetPosition",
     [](std::shared_ptr<void>& h) {
         return Connected<CLensChangeControl_Nikon>(h, kNosepiecePort, [](auto& c) {
             int position = 0;
             return c.GetPosition(position);
         });
     }},
    {"RawPositionQuery", [](std::shared_ptr<void>& h) { return Raw(h, kNosepiecePort, [](RawPort& p) { p.Query(); }); }},
};

double NanosecondsPerCall(const Case& c, long calls)
{
    std::shared_ptr<void> holder;
    const std::function<void()> call = c.prepare(holder);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i)
        call();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(calls);
}

int Time(int repetitions, long calls)
{
    std::vector<std::vector<double>> samples(std::size(kCases));
    std::vector<std::size_t> order(std::size(kCases));
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 random(12345);
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t index : order)
            samples[index].push_back(NanosecondsPerCall(kCases[index], calls));
    }
    const auto wineVersion = reinterpret_cast<const char* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
    std::printf("{\"wine\": \"%s\", \"repetitions\": %d, \"calls\": %ld, \"cases\": {",
                wineVersion ? wineVersion() : "none", repetitions, calls);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        std::vector<double>& times = samples[i];
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        const double mean = std::accumulate(times.begin(), times.end(), 0.0) / n;
        double squares = 0;
        for (const double t : times)
            squares += (t - mean) * (t - mean);
        const double cv = n > 1 ? std::sqrt(squares / (n - 1)) / mean : 0;
        std::printf("%s\"%s\": {\"ns\": %.1f, \"cv\": %.4f}", i ? ", " : "", kCases[i].name, median, cv);
    }
    std::printf("}}\n");
    return 0;
}

// A request that nothing else makes, so that it marks the loop in a server trace.
void Mark(const wchar_t* name)
{
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
    CloseHandle(event);
}

int Loop(const char* name, long calls)
{
    for (const Case& c : kCases) {
        if (std::strcmp(c.name, name) != 0)
            continue;
        std::shared_ptr<void> holder;
        const std::function<void()> call = c.prepare(holder);
        Mark(L"optiswap-loop-begin");
        for (long i = 0; i < calls; ++i)
            call();
        Mark(L"optiswap-loop-end");
        return 0;
    }
    std::fprintf(stderr, "no case %s\n", name);
    return 2;
}

}

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "time") == 0)
        return Time(std::atoi(argv[2]), std::atol(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "loop") == 0)
        return Loop(argv[2], std::atol(argv[3]));
    std::fprintf(stderr, "usage: wine_bench time REPETITIONS CALLS | loop CASE CALLS\n");
    return 2;
}
