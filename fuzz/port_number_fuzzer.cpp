// The record's port number text through Connect(). Each input byte is one
// character of the text. Only COM7 and COM8 lead to a line; a controller holds
// COM8 throughout. A fresh controller must connect exactly when the text names
// 7 and then reach that line alone, and give the line back when destroyed;
// the holding controller's port and flag must stay untouched exactly when the
// text names no port at all (a negative number or one beyond int).
#include "FuzzLine.h"

#include <climits>
#include <cstdint>
#include <cwctype>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int kFreePort = 7;
const int kHeldPort = 8;

// The number the text names: leading white space, one optional sign, then
// decimal digits up to the first other character; no digits name 0. False
// when the number is negative or does not fit an int.
bool NamedNumber(const std::wstring& text, long long& number)
{
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    number = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        if (number <= INT_MAX)
            number = number * 10 + (text[i] - L'0');
    return number <= INT_MAX && !(negative && number != 0);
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
    long long number = 0;
    const bool namesAPort = NamedNumber(record.m_strPortNo, number);

    {
        CLensChangeControl_Nikon fresh(0);
        const int connected = fresh.Connect(record);
        if (connected != (namesAPort && number == kFreePort ? 1 : 0))
            FuzzFault("a fresh controller's Connect disagrees with the number the text names");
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
    if (lines.holder.GetConnected() != (namesAPort ? 0 : 1))
        FuzzFault("the flag after a second Connect disagrees with the number the text names");
    if (namesAPort) {
        lines.holder.Disconnect();
        if (lines.holder.Connect(lines.held.Record()) != 1)
            FuzzFault("the holding controller cannot connect again");
    }
    return 0;
}
