// The one reading of port names and port numbers, for the core, the port
// list, the controllers, the tool and the emulator: decimal ASCII digits only,
// whatever the C runtime's idea of a digit, on every system.
#ifndef OPTISWAP_PORT_NAME_H
#define OPTISWAP_PORT_NAME_H

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace port_name {

// Reads the ASCII digits at the start of [begin, end) as a number of that
// sign; returns where they stop. `fits` is false when the number does not fit
// an int, `value` then meaning nothing.
template <class Char>
const Char* ReadDigits(const Char* begin, const Char* end, bool negative, int& value, bool& fits)
{
    long long number = 0;
    fits = true;
    for (; begin != end && *begin >= Char('0') && *begin <= Char('9'); ++begin) {
        if (fits)
            number = number * 10 + (*begin - Char('0'));
        if (number > (negative ? -static_cast<long long>(INT_MIN) : INT_MAX))
            fits = false;
    }
    value = fits ? static_cast<int>(negative ? -number : number) : 0;
    return begin;
}

// The n of a name "<prefix><n>", n written in digits without a leading zero
// and fitting an int; -1 for any other name.
template <class Char>
int NumberAfter(const std::basic_string<Char>& name, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    if (name.size() <= length || (name.size() > length + 1 && name[length] == Char('0')))
        return -1;
    for (std::size_t i = 0; i < length; ++i)
        if (name[i] != Char(static_cast<unsigned char>(prefix[i])))
            return -1;
    const Char* end = name.data() + name.size();
    int number = 0;
    bool fits = false;
    return ReadDigits(name.data() + length, end, false, number, fits) == end && fits ? number : -1;
}

// The n of a name COM<n> in any case of its letters, with or without the
// device namespace prefix: COM15, com15 and \\.\COM15 all name port 15; -1
// for any other name.
inline int ComNumber(std::string name)
{
    if (name.compare(0, 4, "\\\\.\\") == 0)
        name.erase(0, 4);
    for (std::size_t i = 0; i < 3 && i < name.size(); ++i)
        if (name[i] >= 'a' && name[i] <= 'z')
            name[i] = static_cast<char>(name[i] - 'a' + 'A');
    return NumberAfter(name, "COM");
}

// White space as the C locale has it, whatever the runtime's wide classes say.
template <class Char>
bool IsAsciiSpace(Char c)
{
    return c == Char(' ') || (c >= Char('\t') && c <= Char('\r'));
}

// The number a port number text names: leading white space, one optional
// sign, then digits up to the first other character; no digits name 0.
// False when the number does not fit an int.
inline bool LeadingNumber(const std::wstring& text, int& number)
{
    const wchar_t* p = text.c_str();
    const wchar_t* end = p + text.size();
    while (p != end && IsAsciiSpace(*p))
        ++p;
    bool negative = false;
    if (p != end && (*p == L'+' || *p == L'-'))
        negative = *p++ == L'-';
    bool fits = false;
    ReadDigits(p, end, negative, number, fits);
    return fits;
}

// What a port text names: the record's port number text, the C record's
// port_no, Python's port=, the tool's --port.
enum class PortText {
    kEmpty,   // nothing but blanks
    kNumber,  // a sign or a digit first: the number LeadingNumber reads, COM<n>
    kName,    // anything else: the port's own name
};

// Reads `text` after its leading blanks; for kName, `name` is the text from
// its first character that is not blank.
template <class Char>
PortText ReadPortText(const std::basic_string<Char>& text, std::basic_string<Char>& name)
{
    std::size_t first = 0;
    while (first < text.size() && IsAsciiSpace(text[first]))
        ++first;
    if (first == text.size())
        return PortText::kEmpty;
    const Char c = text[first];
    if (c == Char('+') || c == Char('-') || (c >= Char('0') && c <= Char('9')))
        return PortText::kNumber;
    name = text.substr(first);
    return PortText::kName;
}

// Whether `name` begins as a kind's name does: an ASCII letter, then at least
// one more letter or digit, then a colon (emulate:nikon, tcp://HOST:PORT,
// rfc2217://HOST:PORT, udp://...).
template <class Char>
bool HasPrefixForm(const std::basic_string<Char>& name)
{
    const auto letter = [](Char c) { return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z')); };
    const auto letterOrDigit = [&](Char c) { return letter(c) || (c >= Char('0') && c <= Char('9')); };
    const auto colon = std::find_if_not(name.begin(), name.end(), letterOrDigit);
    return !name.empty() && letter(name[0]) && colon - name.begin() >= 2 && colon != name.end() && *colon == Char(':');
}

// Whether `name` has the form of a port's name: a COM name (COM<digits> in any
// case of its letters, or any name under the device namespace \\.\), on
// Windows NUL, the null device (as /dev/null elsewhere), an absolute path
// (/dev/ttyUSB0), or a name with a kind's prefix (HasPrefixForm).
// Which prefixes are kinds the table of kinds says: CSerial::Open refuses the
// others. A name with a NUL in it is none: the system would read it cut short.
template <class Char>
bool IsPortName(const std::basic_string<Char>& name)
{
    if (name.find(Char(0)) != std::basic_string<Char>::npos)
        return false;
    const auto digit = [](Char c) { return c >= Char('0') && c <= Char('9'); };
    if (name.size() > 3 && (name[0] | 0x20) == Char('c') && (name[1] | 0x20) == Char('o') &&
        (name[2] | 0x20) == Char('m') && std::all_of(name.begin() + 3, name.end(), digit))
        return true;
    if (name.size() > 4 && name.compare(0, 4, std::basic_string<Char>{Char('\\'), Char('\\'), Char('.'), Char('\\')}) == 0)
        return true;
#ifdef _WIN32
    if (name.size() == 3 && (name[0] | 0x20) == Char('n') && (name[1] | 0x20) == Char('u') && (name[2] | 0x20) == Char('l'))
        return true;
#endif
    if (name[0] == Char('/'))
        return name.size() > 1;
    return HasPrefixForm(name);
}

// The number a whole text of digits names, as a command line gives it (leading
// zeros allowed); false for anything else or for a number beyond an int.
inline bool WholeNumber(const std::string& text, bool negativeAllowed, int& number, bool& fits)
{
    const bool negative = negativeAllowed && !text.empty() && text[0] == '-';
    const char* begin = text.data() + (negative ? 1 : 0);
    const char* end = text.data() + text.size();
    return begin != end && ReadDigits(begin, end, negative, number, fits) == end;
}

}

#endif
