#include "Settling.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace settling {

namespace {

const long long kNsPerMs = 1000000;

}

bool WaitSettled(long long sentNs, int timeoutMs, int settleMs, int allowanceMs)
{
    if (sentNs == 0)
        return true;
    const long long settledNs = sentNs + (std::max(settleMs, 0) + static_cast<long long>(allowanceMs)) * kNsPerMs;
    const long long deadlineNs = NowNs() + std::max(timeoutMs, 0) * kNsPerMs;
    // A sleep may end a little early (Windows' timer): it ends no sooner than asked.
    const long long untilNs = std::min(settledNs, deadlineNs);
    for (long long nowNs = NowNs(); nowNs < untilNs; nowNs = NowNs())
        std::this_thread::sleep_for(std::chrono::nanoseconds(untilNs - nowNs));
    return settledNs <= deadlineNs;
}

}
