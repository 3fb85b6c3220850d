/*
 * Sets up a pseudo-terminal behind a COM number, with a second thread emptying its master. The
 * constructor saves the caller's CPU mask before narrowing it, and the destructor puts that mask
 * back once the drain has ended; a failed affinity call ends the process through Die.
 */
#include "Terminals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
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

namespace {

void RunOn(pthread_t thread, int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(thread, sizeof one, &one) != 0)
        Die("pinning a thread");
}

}

DrainedTerminal::DrainedTerminal(int portNumber)
{
    RouteComPort(portNumber, m_terminal.SlavePath());
    // Holding the slave open keeps the master readable while a controller's
    // port is closed; the drain stops once the last slave descriptor closes.
    m_slave = OpenRawSlave(m_terminal.SlavePath());
    m_drain = std::thread(&PseudoTerminal::DrainUntilClosed, &m_terminal);
    if (pthread_getaffinity_np(pthread_self(), sizeof m_callerCpus, &m_callerCpus) != 0)
        Die("reading the CPUs allowed");
    int first = -1;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &m_callerCpus)) {
            first = first < 0 ? cpu : first;
            last = cpu;
        }
    }
    // With CPUs 2, 3 and 5 allowed, first is 2 and last is 5; with a single one they are equal and
    // nothing is pinned.
    if (first != last) {
        RunOn(pthread_self(), first);
        RunOn(m_drain.native_handle(), last);
        m_pinned = true;
    }
}

DrainedTerminal::~DrainedTerminal()
{
    // Must precede the join, which would otherwise wait forever on a drain that this open
    // descriptor keeps going.
    close(m_slave);
    m_drain.join();
    if (m_pinned && pthread_setaffinity_np(pthread_self(), sizeof m_callerCpus, &m_callerCpus) != 0)
        Die("restoring the CPUs allowed");
}
