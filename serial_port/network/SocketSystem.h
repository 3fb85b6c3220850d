// The few socket calls that each system makes its own way, for what the
// socket layer writes once (Socket.cpp): Socket_posix.cpp and
// Socket_win32.cpp define them, as libusb's core stands on each system's
// event primitives.
#ifndef OPTISWAP_SOCKET_SYSTEM_H
#define OPTISWAP_SOCKET_SYSTEM_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace socket_system {

#ifdef _WIN32
using Handle = SOCKET;
const Handle kNoSocket = INVALID_SOCKET;
#else
using Handle = int;
const Handle kNoSocket = -1;
#endif

// Starts the system's sockets, once (Winsock); false when they cannot be.
bool Start();
// The last socket call's error, as the system numbers it.
int LastError();
// Whether `error` is a non-blocking connect still under way.
bool ConnectPending(int error);
// A failed connection's error, and a transfer's, as the code the port reports.
int ConnectError(int error);
int TransferError(int error);
// Makes a new socket of `family` what a port needs: not inherited,
// non-blocking, without Nagle's delay, with the port's buffers and TCP's
// patience (and on Windows an IPv6 one reaching IPv4 hosts too).
bool Prepare(Handle s, int family);
void Close(Handle s);
// Waits up to `timeoutMs` until `s` can be read or, with `forWrite`, written;
// an error of the socket counts as ready.
int Wait(Handle s, bool forWrite, int timeoutMs, bool& ready);

}

#endif
