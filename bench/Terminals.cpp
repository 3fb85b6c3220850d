#include "Terminals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

void RouteComPort(int portNumber, const std::string& slavePath)
{
    const std::string variable = "OPTISWAP_COM" + std::to_string(portNumber);
    setenv(variable.c_str(), slavePath.c_str(), 1);
}

CLensChangeControlInfo RecordFor(int portNumber)
{
    CLensChangeControlInfo record(0);
    record.m_strPortNo = std::to_wstring(portNumber);
    return record;
}

int OpenRawSlave(const std::string& slavePath)
{
    const int fd = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0)
        Die("open slave");
    cfmakeraw(&tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        Die("tcsetattr");
    return fd;
}

void WriteAll(int fd, const char* bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t count = write(fd, bytes, length);
        if (count > 0) {
            bytes += count;
            length -= static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EINTR)
            Die("write");
        pollfd writable = {fd, POLLOUT, 0};
        poll(&writable, 1, -1);
    }
}

void Die(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

DrainedTerminal::DrainedTerminal(int portNumber)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        Die("posix_openpt");
    const std::string slavePath = ptsname(m_master);
    RouteComPort(portNumber, slavePath);
    // Holding the slave open keeps the master readable while a controller's
    // port is closed; once the last slave descriptor closes, master reads fail
    // with EIO, which is how the drain learns to stop.
    m_slave = OpenRawSlave(slavePath);
    m_drain = std::thread(&DrainedTerminal::Drain, this);
}

DrainedTerminal::~DrainedTerminal()
{
    close(m_slave);
    m_drain.join();
    close(m_master);
}

void DrainedTerminal::Drain()
{
    char chunk[4096];
    while (read(m_master, chunk, sizeof chunk) > 0) {
    }
}
