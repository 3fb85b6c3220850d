// The one reading of port names and port numbers, for the core, the port
// list, the controllers, the tool and the emulator: decimal ASCII digits only,
// whatever the C runtime's idea of a digit, on every system.
#ifndef OPTISWAP_PORT_NAME_H
#define OPTISWAP_PORT_NAME_H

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
