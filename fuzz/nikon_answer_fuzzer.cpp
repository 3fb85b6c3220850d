// The nosepiece's answer through GetPosition(). The first input byte is the
// length of what the device sends unasked before the query; the rest is what
// it answers once the query has arrived, followed by an error line so that
// every query ends without waiting out the controller's budget. The query
// must go out as one write of "rRAR" CR, and the result must be the one the
// answer's documented reading gives: lines end with CR; a line's answer is
// its first verdict letter and command name ("oRDC", "oRCW", "oRCC", "aRAR",
// "n" and any of the four), wherever it begins, and the rest of the line is
// not looked at; an answer that began before the query cannot answer it; the
// first other "aRAR" or "nRAR" decides: "aRAR" followed by a digit is that
// position, anything else is a failure that leaves the caller's int alone; so
// does a whole line without an answer that began after the query (its first
// byte other than LF), being the query's answer garbled.
#include "FuzzLine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const int kPort = 9;
const int kUntouched = -12345;
// The controller's budget for the answer. The answer is there as soon as the
// query is, so a failure is a fault unless a slow machine took that long.
const std::chrono::milliseconds kAnswerBudget(50);

bool IsAnswer(const std::string& line, std::size_t at)
{
    if (at + 4 > line.size())
        return false;
    const std::string name = line.substr(at + 1, 3);
    const bool query = name == "RAR";
    const bool motion = name == "RDC" || name == "RCW" || name == "RCC";
    return (line[at] == 'n' && (query || motion)) || (line[at] == 'o' && motion) || (line[at] == 'a' && query);
}

bool DocumentedAnswer(const std::string& unasked, const std::string& answer, int& position)
{
    const std::string received = unasked + answer;
    for (std::size_t start = 0; start < received.size();) {
        std::size_t end = received.find('\r', start);
        if (end == std::string::npos)
            end = received.size();
        const std::string line = received.substr(start, end - start);
        std::size_t at = 0;
        while (at < line.size() && !IsAnswer(line, at))
            ++at;
        const bool afterQuery = start + at >= unasked.size();
        const std::size_t first = line.find_first_not_of('\n');
        if (at == line.size() && end < received.size() && first != std::string::npos &&
            start + first >= unasked.size())
            return false;
        if (at < line.size() && afterQuery && line.compare(at + 1, 3, "RAR") == 0) {
            if (line[at] == 'n' || at + 4 >= line.size() || line[at + 4] < '0' || line[at + 4] > '9')
                return false;
            position = line[at + 4] - '0';
            return true;
        }
        start = end + 1;
    }
    return false;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t unaskedLength = std::min<std::size_t>(data[0], size - 1);
    const std::string unasked(data + 1, data + 1 + unaskedLength);
    std::string answer(data + 1 + unaskedLength, data + size);
    answer += "\rnRAR1\r";
    int expected = kUntouched;
    const bool succeeds = DocumentedAnswer(unasked, answer, expected);

    // A fresh line and controller for each input, so that nothing of an earlier one lingers.
    FuzzLine line(kPort);
    CLensChangeControl_Nikon nikon(0);
    if (nikon.Connect(line.Record()) != 1)
        FuzzFault("Connect failed");
    line.Send(unasked);
    line.ReplyToNextWrite(answer);
    int position = kUntouched;
    const auto start = std::chrono::steady_clock::now();
    const int result = nikon.GetPosition(position);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    nikon.Disconnect();

    if (line.TakeWrites() != std::vector<std::string>{"rRAR\r"})
        FuzzFault("the controller did not send one query, rRAR CR");
    if (result == 1 && (!succeeds || position != expected))
        FuzzFault("GetPosition reported a position the fresh answer does not give");
    if (result == 0 && position != kUntouched)
        FuzzFault("a failed GetPosition changed the caller's int");
    if (result == 0 && succeeds && elapsed < kAnswerBudget)
        FuzzFault("GetPosition failed on an answer that gives a position");
    return 0;
}
