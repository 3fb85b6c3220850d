// The far end of a serial line for the fuzz targets: the master of a fresh
// pseudo-terminal, whose slave a controller reaches as COM<n>. The line keeps
// a terminal's defaults until the controller opens it, so that it is the
// library's own raw mode that makes every byte arrive unchanged.
#ifndef OPTISWAP_FUZZ_FUZZ_LINE_H
#define OPTISWAP_FUZZ_FUZZ_LINE_H

#include <Optiswap.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

// Stops the run with a message: a fuzz target reports a fault by crashing.
[[noreturn]] inline void FuzzFault(const char* what)
{
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

class FuzzLine {
public:
    explicit FuzzLine(int portNumber) : m_portNumber(portNumber)
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            FuzzFault("no pseudo-terminal");
        const std::string variable = "OPTISWAP_COM" + std::to_string(portNumber);
        setenv(variable.c_str(), ptsname(m_master), 1);
    }
    ~FuzzLine() { close(m_master); }
    FuzzLine(const FuzzLine&) = delete;
    FuzzLine& operator=(const FuzzLine&) = delete;

    int Master() const { return m_master; }
    const char* SlavePath() const { return ptsname(m_master); }

    CLensChangeControlInfo Record() const
    {
        CLensChangeControlInfo info(0);
        info.m_strPortNo = std::to_wstring(m_portNumber);
        return info;
    }

    void Send(const std::string& bytes) const
    {
        if (write(m_master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            FuzzFault("the line took fewer bytes than sent");
    }

    // Reads until what came ends with `end`; a fault when the line stays
    // quiet for two seconds first.
    std::string ReadThrough(const std::string& end) const
    {
        std::string bytes;
        while (bytes.size() < end.size() || bytes.compare(bytes.size() - end.size(), end.size(), end) != 0) {
            pollfd readable = {m_master, POLLIN, 0};
            char chunk[256];
            ssize_t got = 0;
            if (poll(&readable, 1, 2000) <= 0 || (got = read(m_master, chunk, sizeof chunk)) <= 0)
                FuzzFault("the line went quiet before the expected bytes");
            bytes.append(chunk, static_cast<size_t>(got));
        }
        return bytes;
    }

private:
    int m_portNumber;
    int m_master = -1;
};

#endif
