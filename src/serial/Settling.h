// What the serial controllers whose moves are not confirmed share: the
// wait for a move to be over by the clock alone.
#ifndef OPTISWAP_SETTLING_H
#define OPTISWAP_SETTLING_H

#if defined(_WIN32)
#include <chrono>
#else
#include <time.h>
#endif

namespace settling {

// Now on the monotonic clock, in ns. On POSIX straight from the system (the
// vDSO, no system call), as std::chrono's steady_clock would one call further
// away; inline, as every move reads it once after its write.
inline long long NowNs()
{
#if defined(_WIN32)
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#else
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
#endif
}

// Waits until `settleMs` plus `allowanceMs` have passed since `sentNs`, the
// time the last command of a move was written (0: none), or until
// `timeoutMs` runs out (a negative one counts as 0). True once settled, at
// once when nothing was sent; false when the time ran out first.
bool WaitSettled(long long sentNs, int timeoutMs, int settleMs, int allowanceMs);

}

#endif
