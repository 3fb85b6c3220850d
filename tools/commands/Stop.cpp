#include "Stop.h"

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

namespace stop {

namespace {

std::atomic<bool> g_asked{false};
std::atomic<int> g_status{0};

// Keeps the first request's status: it names what stopped the run.
void Ask(int status)
{
    int none = 0;
    g_status.compare_exchange_strong(none, status);
    g_asked.store(true);
}

#ifdef _WIN32
const int kInterruptStatus = 128 + SIGINT;
const int kClosedStatus = 129;  // as a hang-up on POSIX

// Set once the run is over after a closed console.
HANDLE g_finished = nullptr;
std::atomic<bool> g_closing{false};

// On a thread of its own. After a closed console, a logoff or a shutdown the
// system ends the process as soon as this returns, or once this thread ends,
// as it does when another thread exits: this waits for the run to be over,
// then ends the process itself, with the tool's status.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (g_asked.load())
            return FALSE;  // the second: the system's own handler ends the process
        Ask(kInterruptStatus);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        Ask(kClosedStatus);
        g_closing.store(true);
        WaitForSingleObject(g_finished, INFINITE);
        ExitProcess(static_cast<UINT>(g_status.load()));
    default:
        return FALSE;
    }
}
#else
void OnSignal(int signal)
{
    Ask(128 + signal);
}
#endif

}

void Catch()
{
#ifdef _WIN32
    g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Once caught, a signal's next coming does what it does by default.
    action.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
#endif
}

void Finished()
{
#ifdef _WIN32
    if (g_closing.load()) {
        SetEvent(g_finished);
        Sleep(INFINITE);
    }
#endif
}

const std::atomic<bool>& Asked()
{
    return g_asked;
}

int Status()
{
    return g_status.load();
}

}
