// The record's port text through Connect(). Each input byte is one character
// of the text. Only COM7 and COM8 lead to a line; a controller holds COM8
// throughout. A fresh controller must connect exactly when the text leads to
// COM7 (the number 7, the name COM7 in any case, with or without \\.\, or
// emulate:fuzz7) and then reach that line alone, and give the line back when
// destroyed; the holding controller's port and flag must stay untouched
// exactly when the text names no port at all (blanks only, a negative number
// or one beyond int, a name of no port's form or with a NUL in it). Paths and network addresses
// are left out: they name files of this machine and other machines.
#include "FuzzLine.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int kFreePort = 7;
const int kHeldPort = 8;

bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// The decimal digits from `i` on as a number; false when it does not fit an int.
bool Digits(const std::wstring& text, std::size_t i, long long& number)
{
    number = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i)
        if (number <= INT_MAX)
            number = number * 10 + (text[i] - L'0');
    return number <= INT_MAX;
}

// What the text names: `opens` when Connect goes as far as opening a port,
// `free` when that port is the free line's.
struct Named {
    bool elsewhere = false;  // a path or a network address: not this fuzz's to open
    bool opens = false;
    bool free = false;
};

Named WhatTheTextNames(const std::wstring& text)
{
    Named named;
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    if (i == text.size())
        return named;
    long long number = 0;
    if (text[i] == L'+' || text[i] == L'-' || IsDigit(text[i])) {
        const bool negative = text[i] == L'-';
        if (!IsDigit(text[i]))
            ++i;
        named.opens = Digits(text, i, number) && !(negative && number != 0);
        named.free = named.opens && number == kFreePort;
        return named;
    }
    std::wstring name = text.substr(i);
    const bool path = name[0] == L'/';
    std::wstring com = name.compare(0, 4, L"\\\\.\\") == 0 ? name.substr(4) : name;
    const bool comName = com.size() > 3 && (com[0] | 0x20) == L'c' && (com[1] | 0x20) == L'o' &&
                         (com[2] | 0x20) == L'm' &&
                         std::all_of(com.begin() + 3, com.end(), IsDigit);
    std::size_t letters = 0;
    while (letters < name.size() && (IsLetter(name[letters]) || (letters > 0 && IsDigit(name[letters]))))
        ++letters;
    const bool prefixed = letters >= 2 && letters < name.size() && name[letters] == L':';
    std::wstring prefix = name.substr(0, prefixed ? letters : 0);
    for (wchar_t& c : prefix)
        c = static_cast<wchar_t>(c | 0x20);
    named.elsewhere = path || prefix == L"tcp" || prefix == L"rfc2217";
    // A NUL would cut the name short: no such name reaches a port.
    named.opens = name.find(L'\0') == std::wstring::npos &&
                  (comName || (name.size() > 4 && name.compare(0, 4, L"\\\\.\\") == 0) || path || prefixed);
    named.free = named.opens && ((comName && com[3] != L'0' && Digits(com, 3, number) && number == kFreePort) ||
                                 name == L"emulate:fuzz" + std::to_wstring(kFreePort));
    return named;
}

struct Lines {
    FuzzLine free{kFreePort};
    FuzzLine held{kHeldPort};
    CLensChangeControl_Nikon holder{1};

    Lines()
    {
        // Real serial ports of this machine stay out of the run.
        for (int number = 1; number <= 256; ++number) {
            const std::string device = "/dev/ttyS" + std::to_string(number - 1);
            const std::string variable = "OPTISWAP_COM" + std::to_string(number);
            if (number != kFreePort && number != kHeldPort && access(device.c_str(), F_OK) == 0)
                setenv(variable.c_str(), "/nonexistent/optiswap-fuzz", 1);
        }
        if (holder.Connect(held.Record()) != 1)
            FuzzFault("the holding controller cannot connect");
    }
};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Lines lines;
    CLensChangeControlInfo record(0);
    record.m_strPortNo.assign(data, data + size);
    record.m_nControlType = 9;
    const Named named = WhatTheTextNames(record.m_strPortNo);
    if (named.elsewhere)
        return 0;

    {
        CLensChangeControl_Nikon fresh(0);
        const int connected = fresh.Connect(record);
        if (connected != (named.free ? 1 : 0))
            FuzzFault("a fresh controller's Connect disagrees with the port the text names");
        if (fresh.GetControlType() != 9)
            FuzzFault("Connect did not keep the record");
        if (connected && (fresh.Forward() != 1 || lines.free.TakeWrites() != std::vector<std::string>{"cRCW\r"}))
            FuzzFault("the connected controller does not reach its line");
        if (!lines.held.TakeWrites().empty())
            FuzzFault("a fresh controller wrote to the line another one holds");
    }
    if (lines.free.IsOpen())
        FuzzFault("a destroyed controller left its port open");

    if (lines.holder.Connect(record) != 0)
        FuzzFault("a second Connect of an open controller succeeded");
    if (!lines.holder.IsOpen() || !lines.held.IsOpen())
        FuzzFault("Connect closed the port it held");
    if (lines.holder.GetConnected() != (named.opens ? 0 : 1))
        FuzzFault("the flag after a second Connect disagrees with the port the text names");
    if (named.opens) {
        lines.holder.Disconnect();
        if (lines.holder.Connect(lines.held.Record()) != 1)
            FuzzFault("the holding controller cannot connect again");
    }
    return 0;
}
