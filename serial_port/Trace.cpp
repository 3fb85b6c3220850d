#include "Trace.h"
#include "Bytes.h"
#include "OptiswapC.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace serial_trace {

std::atomic<Sink*> g_sink{nullptr};

// Where the lines go: a host's function, or what OPTISWAP_TRACE names.
// Each line is written whole, whichever thread's port it comes from.
class Sink {
public:
    enum Kind { kFunction, kStream, kDebugger };

    Sink(OptiswapTraceFunction function, void* context) : m_kind(kFunction), m_function(function), m_context(context) {}
    Sink(Kind kind, std::FILE* stream) : m_kind(kind), m_stream(stream) {}

    void Write(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_kind == kFunction) {
            m_function(m_context, line.c_str());
            return;
        }
        const std::string stamped = Timestamp() + " " + line + "\n";
#if defined(_WIN32)
        if (m_kind == kDebugger) {
            OutputDebugStringA(stamped.c_str());
            return;
        }
#endif
        std::fputs(stamped.c_str(), m_stream);
        std::fflush(m_stream);
    }

private:
    static std::string Timestamp()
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

    const Kind m_kind;
    OptiswapTraceFunction m_function = nullptr;
    void* m_context = nullptr;
    std::FILE* m_stream = nullptr;
    std::mutex m_mutex;
};

namespace {

// What OPTISWAP_TRACE names; it lives as long as the process.
Sink* EnvironmentSink()
{
    const char* target = std::getenv("OPTISWAP_TRACE");
    if (target == nullptr || *target == '\0')
        return nullptr;
    if (std::strcmp(target, "stderr") == 0)
        return new Sink(Sink::kStream, stderr);
#if defined(_WIN32)
    if (std::strcmp(target, "debugger") == 0)
        return new Sink(Sink::kDebugger, nullptr);
#endif
    std::FILE* file = std::fopen(target, "a");
    return file != nullptr ? new Sink(Sink::kStream, file) : nullptr;
}

std::once_flag g_started;
Sink* g_environmentSink = nullptr;
// A host's sink, kept until the next one replaces it, so that a port in the
// middle of a frame never writes to a sink that is gone.
Sink* g_hostSink = nullptr;
std::mutex g_hostSinkMutex;

}

void Start()
{
    std::call_once(g_started, [] {
        g_environmentSink = EnvironmentSink();
        Sink* expected = nullptr;
        g_sink.compare_exchange_strong(expected, g_environmentSink);
    });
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

}

extern "C" void optiswap_set_trace(OptiswapTraceFunction function, void* context)
{
    using namespace serial_trace;
    Start();
    std::lock_guard<std::mutex> lock(g_hostSinkMutex);
    // The sink it replaces is kept: a frame already under way may still hold it.
    g_hostSink = function != nullptr ? new (std::nothrow) Sink(function, context) : nullptr;
    g_sink.store(g_hostSink != nullptr ? g_hostSink : g_environmentSink, std::memory_order_release);
}
