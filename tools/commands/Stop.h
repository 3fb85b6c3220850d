// A request to stop the tool: Ctrl-C, a closed terminal or console, SIGTERM.
// The tool answers it by cutting the step it is in, disconnecting and
// exiting with Status().
#ifndef OPTISWAP_TOOLS_STOP_H
#define OPTISWAP_TOOLS_STOP_H

#include <atomic>

namespace stop {

// From now on a request to stop sets Asked() instead of ending the process;
// a second Ctrl-C or SIGINT ends it at once.
void Catch();

// The run is over and its lines written. After a closed console on Windows
// the console handler then ends the process, with Status(), and this never
// returns: should this thread end the process, the system would end it
// again, with a status of its own, once that handler's thread is gone.
void Finished();

// Set by the first request; nothing else is done where it comes.
const std::atomic<bool>& Asked();

// The exit status for the request: 128 plus its signal on POSIX (130 for
// Ctrl-C, 129 a hang-up, 143 SIGTERM); on Windows 130 for Ctrl-C or
// Ctrl-Break and 129 for a closed console, a logoff or a shutdown.
int Status();

}

#endif
