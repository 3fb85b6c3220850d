// The far end of a serial line for the fuzz targets, inside the process: the
// fuzz build's own kind of port, which stands in for the emulated devices
// behind the names emulate:fuzz<n>. What the target sends waits for the
// controller's reads, and what the controller writes is kept write by write.
// No pseudo-terminal, no thread and no clock, so that an input costs
// microseconds; the core in front of it (names, ownership, validation, result
// codes) is the library's own.
#ifndef OPTISWAP_FUZZ_FUZZ_LINE_H
#define OPTISWAP_FUZZ_FUZZ_LINE_H

#include <Optiswap.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Stops the run with a message: a fuzz target reports a fault by crashing.
[[noreturn]] inline void FuzzFault(const char* what)
{
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

class FuzzLine {
public:
    // The line is COM<portNumber> while it exists.
    explicit FuzzLine(int portNumber);
    ~FuzzLine();
    FuzzLine(const FuzzLine&) = delete;
    FuzzLine& operator=(const FuzzLine&) = delete;

    // A record whose Connect opens this line.
    CLensChangeControlInfo Record() const;
    // What the device sends now: the controller's next reads take it.
    void Send(const std::string& bytes);
    // What the device sends once the controller's next write has arrived.
    void ReplyToNextWrite(const std::string& bytes);
    // The controller's writes since the last call, one string each, in order.
    std::vector<std::string> TakeWrites();
    // Whether a port holds the line open.
    bool IsOpen() const { return m_open; }

private:
    friend class FuzzPort;

    int m_portNumber;
    bool m_open = false;
    std::string m_incoming;  // sent by the device, not yet read
    std::string m_reply;
    bool m_replyPending = false;
    std::vector<std::string> m_writes;
};

#endif
