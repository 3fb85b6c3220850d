// The nosepiece's answer through GetPosition(). The first input byte is the
// length of what the device sends unasked before the query; the rest is what
// it answers once the query has arrived, followed by an error line so that
// every query ends without waiting out the controller's budget. The query
// must go out as one write of "rRAR" CR, and the result must be the one the
// answer's documented reading gives: lines end with CR, line feeds at a
// line's start are ignored, a line that began before the query cannot answer
// it, and the first other line beginning "aRAR" or "nRAR" decides; "aRAR"
// followed by a digit is that position, anything else is a failure that
// leaves the caller's int alone.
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

bool DocumentedAnswer(const std::string& unasked, const std::string& answer, int& position)
{
    // The unasked bytes' last line, unfinished, goes on in the answer.
    const std::size_t lastEnd = unasked.rfind('\r');
    const std::string unfinished = unasked.substr(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    const bool begunBeforeQuery = unfinished.find_first_not_of('\n') != std::string::npos;
    const std::string reply = unfinished + answer;
    std::size_t start = 0;
    if (begunBeforeQuery)
        start = reply.find('\r') + 1;
    while (start < reply.size()) {
        std::size_t end = reply.find('\r', start);
        if (end == std::string::npos)
            end = reply.size();
        while (start < end && reply[start] == '\n')
            ++start;
        const std::string line = reply.substr(start, end - start);
        if (line.compare(0, 4, "nRAR") == 0)
            return false;
        if (line.compare(0, 4, "aRAR") == 0) {
            if (line.size() < 5 || line[4] < '0' || line[4] > '9')
                return false;
            position = line[4] - '0';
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
