// Pseudo-terminals for the programs that play the far end of a serial line:
// the tests' peer, the benchmarks' lines and the emulated devices. The holder
// keeps the master; a controller reaches the slave as COM<n> once
// RouteComPort(n, SlavePath()) has run. POSIX only. A failure to set one up
// throws std::system_error.
#ifndef OPTISWAP_TESTING_PSEUDO_TERMINAL_H
#define OPTISWAP_TESTING_PSEUDO_TERMINAL_H

#include <cstddef>
#include <string>

class PseudoTerminal {
public:
    // kCooked leaves the terminal's defaults, so that it takes whoever opens
    // the slave to set the line up; kRaw makes the slave raw at once.
    enum LineMode { kCooked, kRaw };

    explicit PseudoTerminal(LineMode mode = kCooked);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // -1 once vanished.
    int Master() const { return m_master; }
    // The path a controller opens, e.g. "/dev/pts/3".
    const std::string& SlavePath() const { return m_slavePath; }

    // Reads and writes of the master return at once instead of waiting.
    void MakeNonBlocking();
    // Everything that arrives until the line has been quiet for `quietMs`.
    std::string ReadUntilQuiet(int quietMs);
    // What arrives until `count` bytes have come or `timeoutMs` has passed.
    std::string ReadBytes(std::size_t count, int timeoutMs);
    // Reads and throws away what arrives until no slave is open any more.
    void DrainUntilClosed();
    // Closes the master for good, as a device that is unplugged: the slave
    // then fails every read and write.
    void Vanish();

private:
    int m_master = -1;
    std::string m_slavePath;
};

// Points the library's COM<portNumber> at `path`, through OPTISWAP_COM<portNumber>.
void RouteComPort(int portNumber, const std::string& path);

// Opens a slave as the library opens a port (read and write, not blocking, no
// controlling terminal) and makes the line raw.
int OpenRawSlave(const std::string& slavePath);

// Writes all `length` bytes, waiting up to `timeoutMs` each time the line is
// full (-1: for as long as it takes, 0: not at all). False when the line
// failed or stayed full: then only part was written.
bool WriteAll(int fd, const void* bytes, std::size_t length, int timeoutMs = -1);

#endif
