// The one place in the tools that reads port texts and trace targets as the
// port layer does: through its own headers, so that no tool needs them.
#include "PortText.h"

#include <PortName.h>
#include <TraceFile.h>

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace port_text {

OptiswapString Wide(const std::string& text)
{
#ifdef _WIN32
    // Called with no buffer, this returns how many wide characters the text needs. The length is
    // passed explicitly, so no terminator is counted, and an empty text gives 0 and an empty
    // result.
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    OptiswapString wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
#else
    OptiswapString wide;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // 0 marks a byte from 0x80 to 0xBF, which can continue a character but not begin one.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        // The mask drops the length bits of the lead byte. For 0xC3 0xA9 it is 0x1F, leaving 3,
        // and the loop below makes (3 << 6) | 0x29 = 0xE9.
        unsigned long character = length == 1 ? lead : length == 0 ? 0 : lead & (0x7F >> length);
        std::size_t taken = 1;
        while (length > 1 && taken < length && i + taken < text.size() &&
               (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80)
            character = (character << 6) | (static_cast<unsigned char>(text[i + taken++]) & 0x3F);
        // A broken sequence gives up only its lead byte, and reading resumes at the very next one,
        // so valid characters after it are kept and the loop still advances.
        if (length == 0 || taken < length) {
            wide += static_cast<wchar_t>(lead);
            ++i;
        } else {
            wide += static_cast<wchar_t>(character);
            i += length;
        }
    }
    return wide;
#endif
}

std::string Label(const std::string& text)
{
    std::string name;
    if (port_name::ReadPortText(text, name) != port_name::PortText::kNumber)
        return name;
    int number = 0;
    // The label is built from the number read, not from the text's own spelling.
    port_name::LeadingNumber(Wide(text), number);
    return "COM" + std::to_string(number);
}

bool WholeNumber(const std::string& text, bool negativeAllowed, int& number, bool& fits)
{
    return port_name::WholeNumber(text, negativeAllowed, number, fits);
}

Form Read(const std::string& text, std::string& name)
{
    switch (port_name::ReadPortText(text, name)) {
    case port_name::PortText::kEmpty:
        return Form::kEmpty;
    case port_name::PortText::kNumber:
        return Form::kNumber;
    case port_name::PortText::kName:
        break;
    }
    return Form::kName;
}

bool SplitHostPort(const std::string& text, std::string& host, unsigned short& port)
{
    // The last colon separates the port, so the colons of a bracketed address stay in the host:
    // "[::1]:4000" gives "::1" and 4000.
    const std::size_t colon = text.rfind(':');
    // More than 6 counts the colon and at most five digits, which keeps the value below 100000, so
    // the sum below cannot overflow.
    if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon > 6)
        return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned value = 0;
    for (char digit : text.substr(colon + 1)) {
        // On this return `host` has already been written; `port` is set only on success.
        if (digit < '0' || digit > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

std::string CheckTraceTarget()
{
    const char* target = std::getenv("OPTISWAP_TRACE");
    // Only a file target is tried out; for the others nothing is opened.
    if (trace_file::TargetOf(target) != trace_file::Target::kFile)
        return "";
    std::string why;
    // Opening the file is the test itself; the handle is closed again at once.
    const trace_file::Handle file = trace_file::Open(target, why);
    if (file == trace_file::Invalid())
        return "OPTISWAP_TRACE: cannot write the trace to " + std::string(target) + " (" + why + ")";
    trace_file::Close(file);
    return "";
}

std::string EmulatedPort(const CLensChangerKind& row, int positions, const std::string& description,
                         const std::string& misbehaviour)
{
    if (row.m_pszEmulation == nullptr)
        return "";
    static const char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : description) {
        const auto byte = static_cast<unsigned char>(c);
        // Plain ranges instead of isalnum keep the encoding independent of the locale. Characters
        // such as '&' and '=' are encoded, so a description cannot end its own option or begin
        // another.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        // The unsigned byte keeps the shift from giving a negative index for bytes from 0x80 up. A
        // space, 0x20, becomes "%20".
        encoded += plain ? std::string(1, c) : std::string{'%', kDigits[byte >> 4], kDigits[byte & 0xF]};
    }
    const std::pair<const char*, std::string> given[] = {
        {"positions", positions != 0 ? std::to_string(positions) : ""},
        {"description", encoded},
        {"misbehave", misbehaviour},
    };
    // Empty values are left out, and the first one present takes '?', the rest '&': 4 positions
    // and the description "a b" give "?positions=4&description=a%20b".
    std::string options;
    for (const auto& [key, value] : given)
        if (!value.empty())
            options += (options.empty() ? "?" : "&") + std::string(key) + "=" + value;
    return "emulate:" + std::string(row.m_pszEmulation) + options;
}

std::string RouteCom(int number, const std::string& port)
{
    const std::string variable = "OPTISWAP_COM" + std::to_string(number);
#ifdef _WIN32
    // This changes the process's own environment block, not the copy that the C runtime's getenv
    // reads.
    SetEnvironmentVariableA(variable.c_str(), port.c_str());
#else
    // The final 1 replaces a value the variable already has.
    setenv(variable.c_str(), port.c_str(), 1);
#endif
    return std::to_string(number);
}

}
