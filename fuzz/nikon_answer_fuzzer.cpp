// The nosepiece's answer through GetPosition(). The first input byte is the
// length of what the device sends unasked before the query; the rest is what
// it answers once the query has arrived, followed by an error line so that
// every query ends without waiting out the controller's budget. The result
// must be the one the answer's documented reading gives: lines end with CR,
// line feeds at a line's start are ignored, a line that began before the
// query cannot answer it, and the first other line beginning "aRAR" or
// "nRAR" decides; "aRAR" followed by a digit is that position, anything else
// is a failure that leaves the caller's int alone.
#include "FuzzLine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/ioctl.h>
#include <thread>

namespace {

const int kPort = 9;
const int kUntouched = -12345;
// Within this the query always gets its answer, terminated; a failure after
// it may be the controller's budget running out on a slow machine.
const std::chrono::milliseconds kAnswerBudget(50);
// The pseudo-terminal holds this much unread; beyond it a writer would block.
const std::size_t kLongestAnswer = 4096;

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

// Waits until `count` bytes are queued for reading at the slave.
void WaitQueued(int slave, std::size_t count)
{
    for (int tries = 0; tries < 2000; ++tries) {
        int queued = 0;
        if (ioctl(slave, FIONREAD, &queued) != 0)
            FuzzFault("FIONREAD");
        if (static_cast<std::size_t>(queued) == count)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    FuzzFault("the unasked bytes did not arrive");
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t unaskedLength = std::min<std::size_t>(data[0], size - 1);
    const std::string unasked(data + 1, data + 1 + unaskedLength);
    std::string answer(data + 1 + unaskedLength, data + std::min(size, 1 + unaskedLength + kLongestAnswer));
    answer += "\rnRAR1\r";
    int expected = kUntouched;
    const bool succeeds = DocumentedAnswer(unasked, answer, expected);

    // A fresh line for each input, so that nothing of an earlier one lingers.
    FuzzLine line(kPort);
    // Opened before the controller locks others out; it only counts what is queued.
    const int slave = open(line.SlavePath(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        FuzzFault("cannot open the slave");
    CLensChangeControl_Nikon nikon(0);
    if (nikon.Connect(line.Record()) != 1)
        FuzzFault("Connect failed");
    line.Send(unasked);
    WaitQueued(slave, unasked.size());

    std::string query;
    std::thread device([&] {
        query = line.ReadThrough("\r");
        line.Send(answer);
    });
    int position = kUntouched;
    const auto start = std::chrono::steady_clock::now();
    const int result = nikon.GetPosition(position);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    device.join();
    close(slave);

    if (query != "rRAR\r")
        FuzzFault("the query is not rRAR CR");
    if (result == 1 && (!succeeds || position != expected))
        FuzzFault("GetPosition reported a position the fresh answer does not give");
    if (result == 0 && position != kUntouched)
        FuzzFault("a failed GetPosition changed the caller's int");
    if (result == 0 && succeeds && elapsed < kAnswerBudget)
        FuzzFault("GetPosition failed on an answer that gives a position");
    return 0;
}
