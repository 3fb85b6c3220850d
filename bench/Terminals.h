// The pseudo-terminals that the benchmarks run on. A controller reaches a
// terminal's slave as COM<n> once RouteComPort(n, path) has run.
#ifndef OPTISWAP_BENCH_TERMINALS_H
#define OPTISWAP_BENCH_TERMINALS_H

#include "Optiswap.h"

#include <cstddef>
#include <string>
#include <thread>

/// Points the library's COM<portNumber> at @p slavePath.
void RouteComPort(int portNumber, const std::string& slavePath);

/// The record that makes a controller's Connect open COM<portNumber>.
CLensChangeControlInfo RecordFor(int portNumber);

/// Opens @p slavePath as the library opens a port (read and write, not
/// blocking, no controlling terminal) and makes the line raw.
int OpenRawSlave(const std::string& slavePath);

/// write(2) until all of @p length bytes are taken, waiting in poll(2) when the
/// line is full: what any caller of a non-blocking descriptor has to do.
void WriteAll(int fd, const char* bytes, std::size_t length);

/// Prints what failed with errno's text and ends the process: a benchmark
/// cannot go on without its terminal.
[[noreturn]] void Die(const char* what);

/// A pseudo-terminal whose master a thread reads and discards as fast as the
/// bytes come, reached as COM<portNumber>.
class DrainedTerminal {
public:
    explicit DrainedTerminal(int portNumber);
    DrainedTerminal(const DrainedTerminal&) = delete;
    DrainedTerminal& operator=(const DrainedTerminal&) = delete;
    ~DrainedTerminal();

    /// A descriptor of the slave from OpenRawSlave(), for writes that bypass the library.
    int Slave() const { return m_slave; }

private:
    void Drain();

    int m_master = -1;
    int m_slave = -1;
    std::thread m_drain;
};

#endif
