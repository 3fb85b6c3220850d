// The pseudo-terminals that the benchmarks run on. A controller reaches a
// terminal's slave as COM<n> once RouteComPort(n, path) has run.
#ifndef OPTISWAP_BENCH_TERMINALS_H
#define OPTISWAP_BENCH_TERMINALS_H

#include "Optiswap.h"

#include <PseudoTerminal.h>

#include <thread>
#include <sched.h>

/// The record that makes a controller's Connect open COM<portNumber>.
CLensChangeControlInfo RecordFor(int portNumber);

/// Prints what failed with errno's text and ends the process: a benchmark
/// cannot go on without its terminal.
[[noreturn]] void Die(const char* what);

/// A pseudo-terminal whose master a thread reads and discards as fast as the
/// bytes come, reached as COM<portNumber>. Where the process may run on two
/// CPUs or more, the calling thread runs on the first of them and the drain on
/// the last while the terminal lives, so that every case finds the writer and
/// the far end placed alike: left to the scheduler, a case whose two threads
/// happen to share a CPU pays a switch a write, and the next case may not.
class DrainedTerminal {
public:
    explicit DrainedTerminal(int portNumber);
    DrainedTerminal(const DrainedTerminal&) = delete;
    DrainedTerminal& operator=(const DrainedTerminal&) = delete;
    ~DrainedTerminal();

    /// A descriptor of the slave from OpenRawSlave(), for writes that bypass the library.
    int Slave() const { return m_slave; }

private:
    PseudoTerminal m_terminal;
    int m_slave = -1;
    std::thread m_drain;
    cpu_set_t m_callerCpus;
    bool m_pinned = false;
};

#endif
