/*
 * Writes the tool's lines and steps to the standard streams, and keeps the library's trace frames
 * until the step they belong to is printed. CollectFrames hooks CollectFrame into the library,
 * which fills g_stepFrames; PrintStep empties that list and prints it as text or within a JSON
 * object. Output goes out through WriteText, which reports whether it was written.
 */
#include "Output.h"

#include "ToolText.h"

#include <OptiswapC.h>

#include <mutex>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace {

// Guards g_stepFrames and also keeps lines printed through PrintLine whole. It is not recursive,
// so PrintLine must not be called with it held.
std::mutex g_output;

// The frames the library traces during a step, printed with the step.
std::vector<std::string> g_stepFrames;

void CollectFrame(void*, const char* line)
{
    std::lock_guard<std::mutex> lock(g_output);
    g_stepFrames.push_back(line);
}

std::string JsonStep(const std::string& name, const StepResult& result, long long ms,
                     const std::vector<std::string>* frames, const std::string& changer)
{
    std::string json = "{\"operation\":" + JsonString(name);
    if (!changer.empty())
        json += ",\"changer\":" + JsonString(changer);
    json += std::string(",\"ok\":") + (result.ok ? "true" : "false");
    if (result.position)
        json += ",\"position\":" + std::to_string(*result.position);
    if (!result.label.empty())
        json += ",\"label\":" + JsonString(result.label);
    // A failure without a code, such as an interrupted wait, has "error":null, so the key is there
    // for every failed step.
    if (!result.ok)
        json += ",\"error\":" + (result.error ? std::to_string(*result.error) : std::string("null")) +
                ",\"error_text\":" + JsonString(result.reason);
    json += ",\"ms\":" + std::to_string(ms);
    // Null leaves the key out, while an empty list gives "frames":[].
    if (frames != nullptr) {
        json += ",\"frames\":[";
        for (std::size_t i = 0; i < frames->size(); ++i)
            json += (i == 0 ? "" : ",") + JsonString((*frames)[i]);
        json += "]";
    }
    return json + "}";
}

}

// A Windows console takes characters: given bytes, it would read them in its
// own code page. Anywhere else the text goes as its bytes.
bool WriteText(const std::string& text, std::FILE* stream)
{
#ifdef _WIN32
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        // One wide unit per byte is always enough: a three-byte character takes one unit and a
        // four-byte one takes two.
        std::wstring wide(text.size(), L'\0');
        const int length = text.empty() ? 0
                                        : MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                              &wide[0], static_cast<int>(wide.size()));
        DWORD written = 0;
        // WriteConsoleW goes past the stream's buffer, so what is still in it must go out first to
        // keep the order.
        return std::fflush(stream) == 0 &&
               WriteConsoleW(handle, wide.data(), static_cast<DWORD>(length), &written, nullptr) &&
               written == static_cast<DWORD>(length);
    }
#endif
    // The flush makes a failed write show here, not at some later call.
    return std::fputs(text.c_str(), stream) >= 0 && std::fflush(stream) == 0;
}

bool PrintLine(const std::string& line, std::FILE* stream)
{
    std::lock_guard<std::mutex> lock(g_output);
    return WriteText(Printable(line) + "\n", stream);
}

void CollectFrames()
{
    optiswap_set_trace(CollectFrame, nullptr);
}

// A failed step goes to standard error with its frames, so that they stay
// beside the failure they explain.
bool PrintStep(const std::string& name, const StepResult& result, long long ms, bool json, bool trace,
               const std::string& changer)
{
    std::vector<std::string> frames;
    {
        // The swap leaves the list empty for the next step, and the block frees the lock before
        // PrintLine takes it.
        std::lock_guard<std::mutex> lock(g_output);
        frames.swap(g_stepFrames);
    }
    // With json a failed step goes to standard output too, so a reader of that stream gets an
    // object for it.
    if (json)
        return PrintLine(JsonStep(name, result, ms, trace ? &frames : nullptr, changer));
    std::FILE* stream = result.ok ? stdout : stderr;
    bool printed = PrintLine(name + ": " + result.text, stream);
    for (const std::string& frame : frames)
        printed = printed && PrintLine("  " + frame, stream);
    return printed;
}

int UsageFailure(const std::string& reason)
{
    WriteText("optiswap: " + Printable(reason) + "\nsee optiswap --help\n", stderr);
    return kUsageError;
}

int PrintText(const std::string& text)
{
    return WriteText(text, stdout) ? 0 : kStepFailed;
}
