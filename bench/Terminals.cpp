#include "Terminals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

CLensChangeControlInfo RecordFor(int portNumber)
{
    CLensChangeControlInfo record(0);
    record.m_strPortNo = std::to_wstring(portNumber);
    return record;
}

void Die(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

DrainedTerminal::DrainedTerminal(int portNumber)
{
    RouteComPort(portNumber, m_terminal.SlavePath());
    // Holding the slave open keeps the master readable while a controller's
    // port is closed; the drain stops once the last slave descriptor closes.
    m_slave = OpenRawSlave(m_terminal.SlavePath());
    m_drain = std::thread(&PseudoTerminal::DrainUntilClosed, &m_terminal);
}

DrainedTerminal::~DrainedTerminal()
{
    close(m_slave);
    m_drain.join();
}
