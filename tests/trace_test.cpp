// The frame trace and its host: a trace function is never called once
// optiswap_set_trace has replaced it, may call into the library, and makes no
// port wait for it; the OPTISWAP_TRACE file cannot block, kill or leak into
// the process (a FIFO without a reader, one whose reader goes away, a file
// that cannot be opened, a child process).
#include <OptiswapC.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Deleter that hands the controller back to optiswap_destroy, so a Changer ends with its scope,
// also when an ASSERT leaves the test early.
struct Destroy {
    void operator()(OptiswapChanger* changer) const { optiswap_destroy(changer); }
};
using Changer = std::unique_ptr<OptiswapChanger, Destroy>;

// Goes through the C runtime on Windows, because a value set there is also seen by getenv in this
// process. An empty value removes the variable on Windows, while setenv keeps it as an empty one.
void SetVariable(const std::string& name, const std::string& value)
{
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

// A nosepiece, or the turret, connected to an emulated one as COM<number>.
Changer EmulatedNosepiece(int number, bool turret = false)
{
    // The variable must be set before the connect below, which has to find the emulated device
    // under this number.
    SetVariable("OPTISWAP_COM" + std::to_string(number), turret ? "emulate:turret" : "emulate:nikon");
    Changer changer(optiswap_create(turret ? OPTISWAP_LINEAR_TURRET : OPTISWAP_NIKON, 0));
    // The record only points at this text, so the string has to live until optiswap_connect has
    // returned.
    const std::string portNo = std::to_string(number);
    OptiswapRecord record;
    optiswap_record_init(&record, 0);
    record.port_no = portNo.c_str();
    // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
    // function that returns a value. After a failed connect the caller still gets the changer, and
    // the test is marked as failed.
    EXPECT_EQ(optiswap_connect(changer.get(), &record), 1) << "COM" << number;
    return changer;
}

// Runs `body`, failing rather than hanging when it does not end in 20 s.
template <typename Body>
void WithinTime(const char* what, Body body)
{
    // The body needs a thread of its own, or the wait below could not time out.
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end: a deadlock";
        // Returning is no way out here: the destructor of a std::async future waits for its task
        // and would hang on the same deadlock. _Exit ends the process at once, without
        // destructors.
        std::_Exit(1);
    }
    // Rethrows in the test's thread whatever exception the body threw.
    done.get();
}

// What Count records about one traced run. The members are atomic because the trace function may
// run on the traffic thread while the test reads them.
struct Calls {
    std::atomic<int> running{0};
    std::atomic<int> made{0};
    std::atomic<bool> replaced{false};
    std::atomic<int> afterReplaced{0};
};

void Count(void* context, const char*)
{
    // The context lives on the stack of one loop round, so a call made after that round would
    // touch a dead object.
    Calls& calls = *static_cast<Calls*>(context);
    // The test sets `replaced` only after optiswap_set_trace has returned, so a call that finds it
    // set came too late.
    if (calls.replaced)
        ++calls.afterReplaced;
    ++calls.running;
    ++calls.made;
    // Stretches the time in which `running` is not zero, so that a replacement that does not wait
    // for a call in progress is more likely to be caught.
    std::this_thread::yield();
    --calls.running;
}

void Ignore(void*, const char*) {}

}

TEST(Trace, AReplacedFunctionIsNeitherRunningNorCalledOnceSetTraceReturns)
{
    Changer changer = EmulatedNosepiece(41);
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        int position = 0;
        while (!stop)
            optiswap_get_position(changer.get(), &position);
    });
    int made = 0;
    for (int run = 0; run < 300; ++run) {
        Calls calls;
        optiswap_set_trace(Count, &calls);
        // Each run replaces a function that is known to be in use. This is also what makes the
        // total at the end at least 300, one call or more for each of the 300 runs.
        while (calls.made == 0)
            std::this_thread::yield();
        // Even runs clear the trace and odd runs put Ignore in its place, so both ways of
        // replacing are covered.
        optiswap_set_trace(run % 2 == 0 ? nullptr : Ignore, nullptr);
        calls.replaced = true;
        ASSERT_EQ(calls.running.load(), 0) << "run " << run;
        // Leaves the traffic thread time for a late call while `calls` still exists to count it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(calls.afterReplaced.load(), 0) << "run " << run;
        made += calls.made;
    }
    // The thread uses the changer, so it is stopped and joined before the changer goes out of
    // scope.
    stop = true;
    traffic.join();
    optiswap_set_trace(nullptr, nullptr);
    EXPECT_GE(made, 300);
}

namespace {

// Context of CallBack. It borrows both changers, so they are declared before it in the test and
// outlive it. The test reads the results after WithinTime has returned.
struct Reentry {
    OptiswapChanger* changer;
    OptiswapChanger* other;
    std::vector<std::string> lines;
    int moves = 0;
    bool replaceItself = false;
};

// Calls into the library from inside the trace, on its own changer and on
// another's port, and may replace itself.
void CallBack(void* context, const char* line)
{
    Reentry& reentry = *static_cast<Reentry*>(context);
    reentry.lines.push_back(line);
    // The move goes to the other changer's port and counts only when both calls return 1.
    if (optiswap_get_connected(reentry.changer) == 1 && optiswap_set_position(reentry.other, 2) == 1)
        ++reentry.moves;
    // Replacing the trace from inside its own call is the hard case: if optiswap_set_trace waited
    // here for the running call to end, it would wait for itself.
    if (reentry.replaceItself)
        optiswap_set_trace(nullptr, nullptr);
}

}

TEST(Trace, AFunctionMayCallTheLibraryAndReplaceItself)
{
    Changer changer = EmulatedNosepiece(42);
    Changer turret = EmulatedNosepiece(48, true);
    Reentry reentry{changer.get(), turret.get(), {}, 0, false};
    WithinTime("a trace function calling the library", [&] {
        optiswap_set_trace(CallBack, &reentry);
        EXPECT_EQ(optiswap_set_position(changer.get(), 3), 1);
        // Waits for the answer to the move before the trace is removed; without it the second
        // expected line might not have come yet. Positions are set from 0 but sent from 1, so 3
        // goes out as cRDC4.
        EXPECT_EQ(optiswap_wait_for_move(changer.get(), 5000), 1);
        optiswap_set_trace(nullptr, nullptr);
    });
    // Its own moves are not traced: only the nosepiece's move and its answer are.
    EXPECT_EQ(reentry.lines, (std::vector<std::string>{"COM42 -> cRDC4\\r        63 52 44 43 34 0d",
                                                        "COM42 <- oRDC\\r\\n       6f 52 44 43 0d 0a"}));
    // One turret move for each of the two traced lines.
    EXPECT_EQ(reentry.moves, 2);

    Reentry once{changer.get(), turret.get(), {}, 0, true};
    WithinTime("a trace function replacing itself", [&] {
        optiswap_set_trace(CallBack, &once);
        int position = 0;
        EXPECT_EQ(optiswap_get_position(changer.get(), &position), 1);
        // The query gives the position as the device counts it, from 1, so the earlier move to 3
        // reads back as 4.
        EXPECT_EQ(position, 4);
        // Makes further frames after the function has removed itself; none of them may reach
        // `once`.
        EXPECT_EQ(optiswap_set_position(changer.get(), 1), 1);
    });
    EXPECT_EQ(once.lines.size(), 1u) << "a function that replaced itself is not called again";
}

TEST(Trace, NoPortWaitsForABusyFunction)
{
    // Holds the trace function inside its first call until the test opens the gate. The mutex
    // guards every other member while calls can still come.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        std::vector<std::string> lines;
    } gate;
    const OptiswapTraceFunction hold = [](void* context, const char* line) {
        Gate& g = *static_cast<Gate*>(context);
        std::unique_lock<std::mutex> lock(g.mutex);
        g.lines.push_back(line);
        g.entered = true;
        g.changed.notify_all();
        // The wait gives up the mutex, so the test can see `entered` and later set `open`. Once
        // `open` is true, later calls pass straight through.
        g.changed.wait(lock, [&] { return g.open; });
    };
    Changer first = EmulatedNosepiece(43);
    Changer second = EmulatedNosepiece(44, true);
    optiswap_set_trace(hold, &gate);
    // Runs on its own thread because this move may be stuck in the trace function until the gate
    // opens.
    std::thread held([&] { optiswap_set_position(first.get(), 2); });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Only from here on is the function known to be busy, which the next check depends on.
        gate.changed.wait(lock, [&] { return gate.entered; });
    }
    WithinTime("a port while the trace function is busy", [&] {
        EXPECT_EQ(optiswap_set_position(second.get(), 3), 1);
    });
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    }
    // The move is finished and the trace cleared before `gate.lines` is read without the lock;
    // after optiswap_set_trace returns, no call can still be adding to it.
    held.join();
    optiswap_set_trace(nullptr, nullptr);
    // The lines that came while it was busy were passed on after, in order.
    ASSERT_GE(gate.lines.size(), 2u);
    EXPECT_EQ(gate.lines[0].substr(0, 9), "COM43 -> ");
    EXPECT_EQ(gate.lines[1].substr(0, 9), "COM44 -> ");
}

TEST(Trace, SettingAFunctionOftenKeepsNothing)
{
    // LeakSanitizer, in the sanitizer build, sees what each call would keep.
    int context = 0;
    // Every third call clears the trace and the two between set Ignore, so setting, setting again
    // and clearing all repeat.
    for (int i = 0; i < 100000; ++i)
        optiswap_set_trace(i % 3 == 0 ? nullptr : Ignore, &context);
    optiswap_set_trace(nullptr, nullptr);
}

// The file OPTISWAP_TRACE names is read once a process: each case below runs
// in a child process of this program, the TraceChild test of its name, which
// does nothing unless OPTISWAP_TRACE_CHILD is set.
namespace {

bool InChildProcess() { return std::getenv("OPTISWAP_TRACE_CHILD") != nullptr; }

// Connects twice and queries; false when one failed.
bool ConnectAndQuery()
{
    // The changer is destroyed at the end of each round, so the second round connects afresh. That
    // lets the cases check that a second connect neither opens the trace again nor repeats a
    // message.
    for (int round = 0; round < 2; ++round) {
        Changer changer = EmulatedNosepiece(45);
        int position = 0;
        if (optiswap_get_connected(changer.get()) != 1 || optiswap_get_position(changer.get(), &position) != 1)
            return false;
    }
    return true;
}

// `status` is the exit code, or on POSIX the signal number when `exited` is false. `err` stays
// empty on Windows, where standard error is not captured.
struct ChildOutcome {
    bool exited;  // false when it was killed
    int status;
    std::string err;
};

}

#if defined(_WIN32)

namespace {

ChildOutcome RunChild(const char* test, const std::string& trace)
{
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    // The spawned child inherits this process's environment, so the variables are set here and
    // cleared again once _P_WAIT has seen the child end.
    _putenv_s("OPTISWAP_TRACE_CHILD", "1");
    _putenv_s("OPTISWAP_TRACE", trace.c_str());
    const std::wstring filter = L"--gtest_filter=TraceChild." + std::wstring(test, test + std::strlen(test));
    const intptr_t status = _wspawnl(_P_WAIT, program, program, filter.c_str(), nullptr);
    _putenv_s("OPTISWAP_TRACE_CHILD", "");
    _putenv_s("OPTISWAP_TRACE", "");
    // _wspawnl returns -1 when the child could not be started, which gives `exited` as false.
    return {status >= 0, static_cast<int>(status), ""};
}

// The handle of this process open on the file at `path`, if any.
HANDLE HandleOn(const std::string& path)
{
    // Access 0 asks for the file's attributes only, and full sharing keeps this open from clashing
    // with the handle being looked for.
    const HANDLE own = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION wanted = {};
    GetFileInformationByHandle(own, &wanted);
    HANDLE found = nullptr;
    // Windows handle values are multiples of 4, so the scan tries 4, 8, 12 and so on below
    // 0x10000. Volume serial number and file index together identify the file, whatever path it
    // was opened by. `own` is left out, or the search could find itself.
    for (uintptr_t value = 4; value < 0x10000 && found == nullptr; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        BY_HANDLE_FILE_INFORMATION info = {};
        if (handle != own && GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
            info.dwVolumeSerialNumber == wanted.dwVolumeSerialNumber && info.nFileIndexHigh == wanted.nFileIndexHigh &&
            info.nFileIndexLow == wanted.nFileIndexLow)
            found = handle;
    }
    CloseHandle(own);
    return found;
}

}

TEST(TraceChild, FileIsWrittenAndNotInherited)
{
    if (!InChildProcess())
        GTEST_SKIP() << "runs as a child of TraceFile.IsWrittenAndNotInherited";
    // Has to come first: the traffic is what makes the library open the trace file.
    ASSERT_TRUE(ConnectAndQuery());
    const HANDLE file = HandleOn(std::getenv("OPTISWAP_TRACE"));
    ASSERT_NE(file, nullptr) << "the trace file is open";
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(file, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(TraceFile, IsWrittenAndNotInherited)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    // The process id keeps test runs at the same time from sharing a file.
    const std::string path = std::string(folder) + "optiswap_trace_test_" + std::to_string(GetCurrentProcessId()) + ".log";
    const ChildOutcome outcome = RunChild("FileIsWrittenAndNotInherited", path);
    EXPECT_EQ(outcome.status, 0);
    std::FILE* written = std::fopen(path.c_str(), "r");
    ASSERT_NE(written, nullptr);
    char line[256] = {};
    EXPECT_NE(std::fgets(line, sizeof line, written), nullptr);
    std::fclose(written);
    std::remove(path.c_str());
    EXPECT_NE(std::strstr(line, " COM45 -> rRAR"), nullptr) << line;
}

#else

namespace {

// Runs the child case `test` with OPTISWAP_TRACE=`trace`; its standard error.
ChildOutcome RunChild(const char* test, const std::string& trace)
{
    int errPipe[2];
    EXPECT_EQ(pipe(errPipe), 0);
    const std::string filter = std::string("--gtest_filter=TraceChild.") + test;
    const pid_t child = fork();
    if (child == 0) {
        // Standard error goes to the pipe, where the parent checks it word for word; standard
        // output is dropped, so the child's test report does not mix with the parent's.
        dup2(errPipe[1], STDERR_FILENO);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        close(errPipe[0]);
        close(errPipe[1]);
        setenv("OPTISWAP_TRACE_CHILD", "1", 1);
        setenv("OPTISWAP_TRACE", trace.c_str(), 1);
        // /proc/self/exe is this same program wherever it was started from. With exec the child
        // starts with fresh library state and reads OPTISWAP_TRACE anew.
        execl("/proc/self/exe", "trace_test", filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
        // Reached only when exec failed. _exit keeps the copied process from flushing the parent's
        // buffers or running its exit handlers.
        _exit(127);
    }
    // While the parent holds a write end, read never reports the end of the pipe and the loop
    // below would not finish.
    close(errPipe[1]);
    std::string err;
    char buffer[256];
    // Reads to the end before waitpid, so a child that writes more than the pipe holds is not
    // stuck while the parent waits for it.
    for (ssize_t n; (n = read(errPipe[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(n));
    close(errPipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), err};
}

// The id is that of the calling process, so a child would build another path; it gets the parent's
// path through OPTISWAP_TRACE instead.
std::string TempPath(const char* name) { return "/tmp/optiswap_trace_test_" + std::to_string(getpid()) + name; }

// Compares the whole of standard error, so a message said twice fails as surely as a missing one.
void ExpectClean(const ChildOutcome& outcome, const std::string& err)
{
    EXPECT_TRUE(outcome.exited) << "killed by signal " << outcome.status;
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, err);
}

}

// Defines the child test `name`, which runs the function called name plus Body: Refused runs
// RefusedBody, which must be declared above. If the body hangs, SIGALRM kills the child after 20 s
// and the parent sees `exited` as false.
#define CHILD_CASE(name)                                            \
    TEST(TraceChild, name)                                          \
    {                                                               \
        if (!InChildProcess())                                      \
            GTEST_SKIP() << "runs as a child of a TraceFile test";  \
        alarm(20);                                                  \
        name##Body(std::getenv("OPTISWAP_TRACE"));                  \
    }

void RefusedBody(const char*)
{
    // Clearing the trace function and then connecting twice must still give a single message.
    optiswap_set_trace(nullptr, nullptr);
    EXPECT_TRUE(ConnectAndQuery());
}
CHILD_CASE(Refused)

void ReaderGoesAwayBody(const char* fifo)
{
    // O_NONBLOCK lets the read end open without a writer. It must be open before the first
    // connect, or the FIFO would be refused as one that nothing reads.
    const int reader = open(fifo, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Changer changer = EmulatedNosepiece(46);
    int position = 0;
    EXPECT_EQ(optiswap_get_position(changer.get(), &position), 1);
    char first[64];
    // The read does not wait, so it succeeds only if the frames were already written when the
    // query returned.
    ASSERT_GT(read(reader, first, sizeof first), 0) << "the query's frames";
    close(reader);
    // With the reader closed, writing to the pipe would raise SIGPIPE, whose default action kills
    // the process; the queries must succeed all the same.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(optiswap_get_position(changer.get(), &position), 1);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE held back by a signal mask would still be pending here and strike as soon as it
    // was unblocked.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}
CHILD_CASE(ReaderGoesAway)

void NobodyReadsBody(const char* fifo)
{
    // A reader that keeps the pipe open and reads nothing: it fills.
    const int reader = open(fifo, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Changer changer = EmulatedNosepiece(47);
    int position = 0;
    // The two lines of a query, command and answer, take about 80 characters, so 2000 queries make
    // some 160 KB, well over the 64 KiB that a Linux pipe holds by default.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(optiswap_get_position(changer.get(), &position), 1);
}
CHILD_CASE(NobodyReads)

void ClosedOnExecBody(const char* path)
{
    ASSERT_TRUE(ConnectAndQuery());
    struct stat wanted;
    ASSERT_EQ(stat(path, &wanted), 0);
    int found = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat info;
        // Device and inode identify the file behind each descriptor; numbers that are not open
        // fail fstat and are passed over.
        if (fstat(fd, &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino) {
            ++found;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
        }
    }
    // Exactly one, although ConnectAndQuery connected twice: the second connect opened no further
    // descriptor.
    EXPECT_EQ(found, 1);
}
CHILD_CASE(ClosedOnExec)

void QueriesBody(const char*) { ASSERT_TRUE(ConnectAndQuery()); }
CHILD_CASE(Queries)

TEST(TraceFile, TheVariableReadsAsASwitchOrAPath)
{
    const struct {
        const char* value;
        bool onStandardError;
    } cases[] = {{"1", true}, {"stderr", true}, {"0", false}, {"", false}};
    for (const auto& c : cases) {
        const ChildOutcome outcome = RunChild("Queries", c.value);
        EXPECT_TRUE(outcome.exited && outcome.status == 0) << c.value;
        EXPECT_EQ(outcome.err.find(" COM45 -> rRAR") != std::string::npos, c.onStandardError)
            << c.value << ": " << outcome.err;
        // A value taken as a switch must not also have been used as a path, which would leave a
        // file of that name in the working directory.
        EXPECT_NE(access(c.value, F_OK), 0) << "a file named " << c.value;
    }
}

TEST(TraceFile, AFifoWithoutAReaderIsRefusedAndSaidOnceNotWaitedFor)
{
    const std::string fifo = TempPath(".fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing normally waits for a reader. Had the library waited, the child's
    // alarm would have ended it and ExpectClean would report the signal.
    const ChildOutcome outcome = RunChild("Refused", fifo);
    // Removed before the checks, so a failure leaves nothing behind.
    unlink(fifo.c_str());
    ExpectClean(outcome, "optiswap: cannot write the trace to " + fifo + " (a FIFO that nothing reads); nothing is traced\n");
}

TEST(TraceFile, AFileThatCannotBeOpenedIsSaidOnce)
{
    ExpectClean(RunChild("Refused", "/nonexistent/trace.log"),
                "optiswap: cannot write the trace to /nonexistent/trace.log (No such file or directory); nothing is "
                "traced\n");
}

TEST(TraceFile, AReaderThatGoesAwayCostsTheLinesNotTheProcess)
{
    const std::string fifo = TempPath(".gone");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const ChildOutcome outcome = RunChild("ReaderGoesAway", fifo);
    unlink(fifo.c_str());
    // The empty text also requires that losing the reader is not reported on standard error.
    ExpectClean(outcome, "");
}

TEST(TraceFile, AFullPipeDropsLinesRatherThanBlocking)
{
    const std::string fifo = TempPath(".full");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const ChildOutcome outcome = RunChild("NobodyReads", fifo);
    unlink(fifo.c_str());
    ExpectClean(outcome, "");
}

TEST(TraceFile, IsWrittenAndClosedOnExec)
{
    const std::string path = TempPath(".log");
    // The child has ended when this returns, so the file can be read as it was left.
    const ChildOutcome outcome = RunChild("ClosedOnExec", path);
    std::FILE* written = std::fopen(path.c_str(), "r");
    ASSERT_NE(written, nullptr);
    char line[256] = {};
    EXPECT_NE(std::fgets(line, sizeof line, written), nullptr);
    std::fclose(written);
    unlink(path.c_str());
    ExpectClean(outcome, "");
    // The first traced line is the query of the first round. It is searched for rather than
    // compared from the start, as other text comes before the port name.
    EXPECT_NE(std::strstr(line, " COM45 -> rRAR"), nullptr) << line;
}

#endif
