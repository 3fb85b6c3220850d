#include "Trace.h"
#include "Bytes.h"
#include "TraceFile.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace serial_trace {

std::atomic<Sink*> g_sink{nullptr};

namespace {

// Lines a host's function has yet to take while it is busy with one; beyond
// this many bytes they are dropped, and the function is told how many.
const std::size_t kPendingLimit = 1 << 20;

std::string Timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long micros = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
    std::tm local = std::tm();
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%06ld", micros);
    return text;
}

}

// Where the lines go: a host's function while one is set, otherwise what
// OPTISWAP_TRACE names. There is one, for the life of the process.
//
// A host's function is called with no lock held, so it may call into the
// library. Calls never overlap: a line that comes while one runs is queued,
// and the thread in the call passes it on after, so no port ever waits for
// the function. Lines from the function's own port calls are not traced:
// they would feed it without end.
class Sink {
public:
    // Reads OPTISWAP_TRACE; a file that cannot be written is said so, once.
    void Start()
    {
        const char* target = std::getenv("OPTISWAP_TRACE");
        const trace_file::Target kind = trace_file::TargetOf(target);
        if (kind == trace_file::Target::kNone)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (kind == trace_file::Target::kStandardError) {
            m_output = kFile;
            m_file = trace_file::StandardError();
        } else if (kind == trace_file::Target::kDebugger) {
            m_output = kDebugger;
        } else {
            std::string why;
            m_file = trace_file::Open(target, why);
            if (m_file == trace_file::Invalid()) {
                const std::string report =
                    std::string("optiswap: cannot write the trace to ") + target + " (" + why + "); nothing is traced\n";
                trace_file::Write(trace_file::StandardError(), report.data(), report.size());
                return;
            }
            m_output = kFile;
        }
        Publish();
    }

    void Write(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_function == nullptr) {
            WriteOutput(line);
            return;
        }
        if (InFunction())
            return;
        if (!m_pending.empty() && m_pendingBytes + line.size() > kPendingLimit) {
            ++m_dropped;
            return;
        }
        Queue(line);
        if (m_delivering)
            return;
        m_delivering = true;
        Deliver(lock);
        m_delivering = false;
    }

    void SetFunction(LineFunction function, void* context)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_function = function;
        m_context = context;
        const unsigned long generation = ++m_generation;
        // Lines not yet passed on were the replaced function's.
        m_pending.clear();
        m_pendingBytes = 0;
        m_dropped = 0;
        Publish();
        // The function calling this ends its call; none after it starts.
        if (InFunction())
            return;
        m_idle.wait(lock, [&] { return !m_calling || m_callingGeneration >= generation; });
    }

private:
    enum Output { kNone, kFile, kDebugger };

    bool InFunction() const { return m_calling && m_callingThread == std::this_thread::get_id(); }

    void Publish() { g_sink.store(m_function != nullptr || m_output != kNone ? this : nullptr, std::memory_order_release); }

    void Queue(const std::string& line)
    {
        if (m_dropped > 0) {
            m_pending.push_back("trace: " + std::to_string(m_dropped) +
                                " lines dropped while the trace function was busy");
            m_dropped = 0;
        }
        m_pending.push_back(line);
        m_pendingBytes += line.size();
    }

    void Deliver(std::unique_lock<std::mutex>& lock)
    {
        while (!m_pending.empty()) {
            const std::string line = std::move(m_pending.front());
            m_pending.pop_front();
            m_pendingBytes -= m_pendingBytes < line.size() ? m_pendingBytes : line.size();
            const LineFunction function = m_function;
            void* const context = m_context;
            m_calling = true;
            m_callingThread = std::this_thread::get_id();
            m_callingGeneration = m_generation;
            lock.unlock();
            function(context, line.c_str());
            lock.lock();
            m_calling = false;
            m_idle.notify_all();
        }
    }

    void WriteOutput(const std::string& line)
    {
        if (m_output == kNone)
            return;
        const std::string stamped = Timestamp() + " " + line + "\n";
#if defined(_WIN32)
        if (m_output == kDebugger) {
            OutputDebugStringA(stamped.c_str());
            return;
        }
#endif
        trace_file::Write(m_file, stamped.data(), stamped.size());
    }

    std::mutex m_mutex;
    Output m_output = kNone;
    trace_file::Handle m_file = trace_file::Invalid();

    LineFunction m_function = nullptr;
    void* m_context = nullptr;
    unsigned long m_generation = 0;  // counts the functions set

    std::deque<std::string> m_pending;
    std::size_t m_pendingBytes = 0;
    std::size_t m_dropped = 0;  // since the last line queued
    bool m_delivering = false;  // a thread is passing the queue on

    bool m_calling = false;  // that thread is in the function
    std::thread::id m_callingThread;
    unsigned long m_callingGeneration = 0;
    std::condition_variable m_idle;  // a call ended
};

namespace {

std::once_flag g_started;

// Never destroyed: a port may trace while the process exits.
Sink& TheSink()
{
    static Sink* const sink = new Sink();
    return *sink;
}

}

void Start()
{
    std::call_once(g_started, [] { TheSink().Start(); });
}

void Frame(Sink& sink, const char* portName, bool sent, const void* bytes, std::size_t length)
{
    const char* p = static_cast<const char*>(bytes);
    const std::string prefix = std::string(portName) + (sent ? " -> " : " <- ");
    if (sent) {
        sink.Write(prefix + DescribeBytes(p, length));
        return;
    }
    for (std::size_t start = 0; start < length;) {
        const void* feed = std::memchr(p + start, '\n', length - start);
        const std::size_t end = feed != nullptr ? static_cast<const char*>(feed) - p + 1 : length;
        sink.Write(prefix + DescribeBytes(p + start, end - start));
        start = end;
    }
}

void SetLineFunction(LineFunction function, void* context)
{
    Start();
    try {
        TheSink().SetFunction(function, context);
    } catch (...) {
        // A lock the system could not take: the trace stays as it was.
    }
}

}
