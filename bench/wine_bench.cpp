// The Windows DLL's device operations, each beside the same Win32 calls made
// directly on the same kind of port: the floor under Windows or Wine. A
// write's floor is a plain WriteFile; the query's, a plain WriteFile and one
// ReadFile that waits with a total time-out, and beside it the four calls
// with overlapped waits that the kit once made.
//   wine_bench time REPETITIONS CALLS   prints, as JSON, the median and cv of
//                                       the time per call of every case and
//                                       the median CPU time per call, of the
//                                       process and of the wineserver that
//                                       OPTISWAP_WINESERVER_PID names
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
// The emulated nosepiece's whole answer: "aRAR1\r\n".
const DWORD kAnswerLength = 7;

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

// A port opened as the kit once opened it: overlapped, reads that return at once.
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

    // The position query's exchange in the kit's former calls: take in what is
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

// The plainest query: a port opened without overlapped I/O whose reads wait
// up to the answer budget (ReadTotalTimeoutConstant), a WriteFile of the
// query and one ReadFile of the whole answer.
class PlainPort {
public:
    explicit PlainPort(const wchar_t* name)
    {
        const std::wstring path = std::wstring(L"\\\\.\\") + name;
        m_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        COMMTIMEOUTS timeouts = COMMTIMEOUTS();
        if (m_file == INVALID_HANDLE_VALUE || !GetCommTimeouts(m_file, &timeouts))
            Die("opening the port");
        timeouts.ReadIntervalTimeout = 0;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = kAnswerBudgetMs;
        if (!SetCommTimeouts(m_file, &timeouts))
            Die("SetCommTimeouts");
    }
    PlainPort(const PlainPort&) = delete;
    PlainPort& operator=(const PlainPort&) = delete;
    ~PlainPort() { CloseHandle(m_file); }

    void Write(const char* bytes, DWORD length)
    {
        DWORD count = 0;
        if (!WriteFile(m_file, bytes, length, &count, nullptr) || count != length)
            Die("WriteFile");
    }

    void Query()
    {
        char answer[kAnswerLength];
        Write(kQueryFrame, sizeof kQueryFrame - 1);
        DWORD count = 0;
        if (!ReadFile(m_file, answer, sizeof answer, &count, nullptr) || count != sizeof answer)
            Die("ReadFile");
    }

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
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

template <class Port>
std::function<void()> Raw(std::shared_ptr<void>& holder, const wchar_t* port, void (*call)(Port&))
{
    auto raw = std::make_shared<Port>(port);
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
         return Raw<PlainPort>(h, kDrainedPort, [](PlainPort& p) { p.Write(kTurretFrame, sizeof kTurretFrame - 1); });
     }},
    {"NosepieceForward",
     [](std::shared_ptr<void>& h) {
         return Connected<CLensChangeControl_Nikon>(h, kDrainedPort, [](auto& c) { return c.Forward(); });
     }},
    {"RawWriteFile/forward_frame",
     [](std::shared_ptr<void>& h) {
         return Raw<PlainPort>(h, kDrainedPort, [](PlainPort& p) { p.Write(kForwardFrame, sizeof kForwardFrame - 1); });
     }},
    {"NosepieceGetPosition",
     [](std::shared_ptr<void>& h) {
         return Connected<CLensChangeControl_Nikon>(h, kNosepiecePort, [](auto& c) {
             int position = 0;
             return c.GetPosition(position);
         });
     }},
    {"RawPositionQuery",
     [](std::shared_ptr<void>& h) { return Raw<RawPort>(h, kNosepiecePort, [](RawPort& p) { p.Query(); }); }},
    {"PlainPositionQuery",
     [](std::shared_ptr<void>& h) { return Raw<PlainPort>(h, kNosepiecePort, [](PlainPort& p) { p.Query(); }); }},
};

// CPU time a Linux process has used, in ns, from its /proc stat (clock ticks
// of 10 ms): the wineserver's.
double CpuNanoseconds(const std::string& pid)
{
    const std::string path = "Z:\\proc\\" + pid + "\\stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return 0;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* fields = read ? std::strrchr(line, ')') : nullptr;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (fields == nullptr ||
        std::sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return 0;
    return static_cast<double>(user + system) * 1e7;
}

// This process's CPU time in ns. (Under Wine the server opens files, so
// /proc/self would be the server's.)
double ProcessCpuNanoseconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    const auto ns = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100;
    };
    return ns(kernel) + ns(user);
}

struct Sample {
    double ns;
    double processCpuNs;
    double serverCpuNs;
};

Sample PerCall(const Case& c, long calls)
{
    std::shared_ptr<void> holder;
    const std::function<void()> call = c.prepare(holder);
    const char* server = std::getenv("OPTISWAP_WINESERVER_PID");
    const std::string serverPid = server != nullptr ? server : "";
    const double processStart = ProcessCpuNanoseconds();
    const double serverStart = serverPid.empty() ? 0 : CpuNanoseconds(serverPid);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i)
        call();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    const double n = static_cast<double>(calls);
    return {took.count() / n, (ProcessCpuNanoseconds() - processStart) / n,
            serverPid.empty() ? 0 : (CpuNanoseconds(serverPid) - serverStart) / n};
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Time(int repetitions, long calls)
{
    std::vector<std::vector<double>> samples(std::size(kCases));
    std::vector<std::vector<double>> processCpu(std::size(kCases));
    std::vector<std::vector<double>> serverCpu(std::size(kCases));
    std::vector<std::size_t> order(std::size(kCases));
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 random(12345);
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t index : order) {
            const Sample sample = PerCall(kCases[index], calls);
            samples[index].push_back(sample.ns);
            processCpu[index].push_back(sample.processCpuNs);
            serverCpu[index].push_back(sample.serverCpuNs);
        }
    }
    const auto wineVersion = reinterpret_cast<const char* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
    std::printf("{\"wine\": \"%s\", \"repetitions\": %d, \"calls\": %ld, \"cases\": {",
                wineVersion ? wineVersion() : "none", repetitions, calls);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const std::vector<double>& times = samples[i];
        const std::size_t n = times.size();
        const double median = Median(times);
        const double mean = std::accumulate(times.begin(), times.end(), 0.0) / n;
        double squares = 0;
        for (const double t : times)
            squares += (t - mean) * (t - mean);
        const double cv = n > 1 ? std::sqrt(squares / (n - 1)) / mean : 0;
        std::printf("%s\"%s\": {\"ns\": %.1f, \"cv\": %.4f, \"process_cpu_ns\": %.1f, \"server_cpu_ns\": %.1f}",
                    i ? ", " : "", kCases[i].name, median, cv, Median(processCpu[i]), Median(serverCpu[i]));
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
