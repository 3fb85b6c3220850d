// The socket calls on Windows, through Winsock 2.
// SIO_TCP_INFO is declared from Windows 10 1703 on; older systems refuse the
// call at run time, and the port falls back on the handshake's round trip.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include "Socket.h"
#include "SocketSystem.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <new>

namespace {

// The socket option that bounds how long TCP retransmits, in seconds
// (documented by Winsock as TCP_MAXRT, which these headers lack).
const int kMaxRetransmitOption = 5;

SOCKET Handle(std::uintptr_t handle) { return static_cast<SOCKET>(handle); }

using socket_system::TransferError;

// An IPv6 socket on Windows reaches IPv6 addresses only, unless told to: an
// IPv4-mapped address ([::ffff:127.0.0.1]) then reaches its IPv4 host, as on Linux.
bool DualStack(SOCKET s)
{
    const DWORD off = 0;
    return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) == 0;
}

}

namespace socket_system {

// Winsock is started once, on the first connection, and stays for the process.
bool Start()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

int LastError() { return WSAGetLastError(); }

bool ConnectPending(int error) { return error == WSAEWOULDBLOCK; }

// Winsock's codes are Windows system error codes themselves.
int TransferError(int error)
{
    switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
    case WSAENOTCONN:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
        return CSerial::EResultDeviceNotConnected;
    case WSAENOBUFS:
        return CSerial::EResultNoMemory;
    default:
        return error;
    }
}

int ConnectError(int error)
{
    switch (error) {
    case WSAECONNREFUSED:
        return CSerial::EResultConnectionRefused;
    case WSAENETUNREACH:
        return CSerial::EResultNetworkUnreachable;
    case WSAEHOSTUNREACH:
        return CSerial::EResultHostUnreachable;
    case WSAETIMEDOUT:
        return CSerial::EResultTimeout;
    default:
        return error;
    }
}

bool Prepare(Handle s, int family)
{
    u_long nonBlocking = 1;
    const BOOL on = TRUE;
    const int sendBuffer = StreamSocket::kSendBufferBytes;
    const int receiveBuffer = StreamSocket::kReceiveBufferBytes;
    const bool prepared =
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) &&
        ioctlsocket(s, FIONBIO, &nonBlocking) == 0 &&
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0 &&
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer) == 0 &&
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer) == 0 &&
        (family != AF_INET6 || DualStack(s));
    // TCP's patience, in seconds; a system without the option keeps its own.
    const DWORD patience = StreamSocket::kPatienceMs / 1000;
    setsockopt(s, IPPROTO_TCP, kMaxRetransmitOption, reinterpret_cast<const char*>(&patience), sizeof patience);
    return prepared;
}

void Close(Handle s) { closesocket(s); }

int Wait(Handle s, bool forWrite, int timeoutMs, bool& ready)
{
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);
    timeval interval;
    interval.tv_sec = timeoutMs / 1000;
    interval.tv_usec = (timeoutMs % 1000) * 1000;
    const int count = select(0, forWrite ? nullptr : &wanted, forWrite ? &wanted : nullptr, &failed, &interval);
    if (count == SOCKET_ERROR)
        return TransferError(WSAGetLastError());
    ready = count > 0;
    return CSerial::EResultSuccess;
}

}

namespace {

struct DetachedWork {
    std::function<void()> work;
    HMODULE module;  // held for the thread, let go of as it ends
};

// The work, then FreeLibraryAndExitThread: the module may go with the last
// reference, so no code of the module may run after it, not even a return.
DWORD WINAPI RunDetached(void* parameter)
{
    HMODULE module;
    {
        const std::unique_ptr<DetachedWork> detached(static_cast<DetachedWork*>(parameter));
        module = detached->module;
        detached->work();
    }
    FreeLibraryAndExitThread(module, 0);
}

}

bool StartDetached(std::function<void()> work)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunDetached), &module))
        return false;
    DetachedWork* detached = new (std::nothrow) DetachedWork{std::move(work), module};
    const HANDLE thread = detached == nullptr ? nullptr : CreateThread(nullptr, 0, RunDetached, detached, 0, nullptr);
    if (thread == nullptr) {
        delete detached;
        FreeLibrary(module);
        return false;
    }
    CloseHandle(thread);
    return true;
}

int StreamSocket::Send(const void* data, std::size_t length, std::size_t& sent)
{
    sent = 0;
    const int chunk = length < INT_MAX ? static_cast<int>(length) : INT_MAX;
    const int count = send(Handle(m_handle), static_cast<const char*>(data), chunk, 0);
    if (count != SOCKET_ERROR) {
        sent = static_cast<std::size_t>(count);
        return CSerial::EResultSuccess;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? CSerial::EResultSuccess : TransferError(WSAGetLastError());
}

int StreamSocket::Receive(void* buffer, std::size_t length, std::size_t& received)
{
    received = 0;
    m_seenOpenAndEmpty = false;
    const int chunk = length < INT_MAX ? static_cast<int>(length) : INT_MAX;
    const int count = recv(Handle(m_handle), static_cast<char*>(buffer), chunk, 0);
    if (count > 0) {
        received = static_cast<std::size_t>(count);
        return CSerial::EResultSuccess;
    }
    if (count == 0)
        return CSerial::EResultDeviceNotConnected;
    if (WSAGetLastError() != WSAEWOULDBLOCK)
        return TransferError(WSAGetLastError());
    m_seenOpenAndEmpty = true;
    return CSerial::EResultSuccess;
}

int StreamSocket::PeekConnected()
{
    char next;
    const int count = recv(Handle(m_handle), &next, 1, MSG_PEEK);
    if (count > 0 || (count == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK))
        return CSerial::EResultSuccess;
    return count == 0 ? CSerial::EResultDeviceNotConnected : TransferError(WSAGetLastError());
}

int StreamSocket::CountArrived(std::size_t& count)
{
    u_long arrived = 0;
    if (ioctlsocket(Handle(m_handle), FIONREAD, &arrived) != 0)
        return TransferError(WSAGetLastError());
    count = static_cast<std::size_t>(arrived);
    return CSerial::EResultSuccess;
}

namespace {

// What the system tells of the connection; false where it tells nothing
// (before Windows 10 1703, and under Wine).
bool TcpInfo(SOCKET s, TCP_INFO_v0& info)
{
    DWORD version = 0;
    DWORD size = 0;
    return WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &size, nullptr, nullptr) == 0 &&
           size >= sizeof info;
}

}

int StreamSocket::RoundTripMs() const
{
    TCP_INFO_v0 info = TCP_INFO_v0();
    if (TcpInfo(Handle(m_handle), info) && info.RttUs > 0)
        return static_cast<int>(std::min<ULONG>((info.RttUs + 999) / 1000, kLongestRoundTripMs));
    return m_handshakeMs;
}

bool StreamSocket::Undelivered() const
{
    TCP_INFO_v0 info = TCP_INFO_v0();
    return TcpInfo(Handle(m_handle), info) && info.BytesInFlight > 0;
}
