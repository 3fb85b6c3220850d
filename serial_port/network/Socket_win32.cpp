// The socket calls on Windows, through Winsock 2.
#include "Socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <climits>
#include <memory>
#include <new>

namespace {

// Winsock is started once, on the first connection, and stays for the process.
bool WinsockStarted()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// WSAGetLastError() of a transfer as the code the port reports; Winsock's
// codes are Windows system error codes themselves.
int TransferError()
{
    const int error = WSAGetLastError();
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

SOCKET Handle(std::uintptr_t handle) { return static_cast<SOCKET>(handle); }

timeval Interval(int timeoutMs)
{
    timeval interval;
    interval.tv_sec = timeoutMs / 1000;
    interval.tv_usec = (timeoutMs % 1000) * 1000;
    return interval;
}

// Waits up to `timeoutMs` until `s` is readable or writable; an error of the
// socket (a failed connect among them) counts as ready too.
int Wait(SOCKET s, bool forWrite, int timeoutMs, bool& ready)
{
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);
    timeval interval = Interval(timeoutMs);
    const int count = select(0, forWrite ? nullptr : &wanted, forWrite ? &wanted : nullptr, &failed, &interval);
    if (count == SOCKET_ERROR)
        return TransferError();
    ready = count > 0;
    return CSerial::EResultSuccess;
}

// A Winsock code of a failed connection as the code the port reports.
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

// An IPv6 socket on Windows reaches IPv6 addresses only, unless told to: an
// IPv4-mapped address ([::ffff:127.0.0.1]) then reaches its IPv4 host, as on Linux.
bool DualStack(SOCKET s)
{
    const DWORD off = 0;
    return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) == 0;
}

// Connects one address within `timeoutMs`; the socket, or INVALID_SOCKET with
// `error` saying why.
SOCKET ConnectAddress(const addrinfo& address, int timeoutMs, int& error)
{
    const SOCKET s = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == INVALID_SOCKET) {
        error = TransferError();
        return s;
    }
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
        (address.ai_family != AF_INET6 || DualStack(s));
    error = prepared ? CSerial::EResultSuccess : TransferError();
    if (prepared && connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            error = ConnectError(WSAGetLastError());
        } else {
            bool ready = false;
            int failure = 0;
            int size = sizeof failure;
            error = Wait(s, true, timeoutMs, ready);
            if (error == CSerial::EResultSuccess && !ready)
                error = CSerial::EResultTimeout;
            else if (error == CSerial::EResultSuccess &&
                     getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size) != 0)
                error = TransferError();
            else if (error == CSerial::EResultSuccess && failure != 0)
                error = ConnectError(failure);
        }
    }
    if (error == CSerial::EResultSuccess)
        return s;
    closesocket(s);
    return INVALID_SOCKET;
}

// The addresses of `host`: an address written in numbers at once, a name on
// a thread of its own within `deadline`. Null when there are none.
addrinfo* Resolve(const std::string& host, const std::string& port, Deadline& deadline)
{
    addrinfo hints = addrinfo();
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) == 0)
        return addresses;
    hints.ai_flags = 0;
    void* found = ResolveWithin(
        [host, port, hints]() -> void* {
            addrinfo* resolved = nullptr;
            return getaddrinfo(host.c_str(), port.c_str(), &hints, &resolved) == 0 ? resolved : nullptr;
        },
        [](void* resolved) { freeaddrinfo(static_cast<addrinfo*>(resolved)); }, deadline);
    return static_cast<addrinfo*>(found);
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

int StreamSocket::Connect(const std::string& target, std::unique_ptr<StreamSocket>& socket)
{
    std::string host;
    std::string port;
    if (!SplitHostPort(target, host, port))
        return CSerial::EResultInvalidName;
    if (!WinsockStarted())
        return TransferError();
    // Resolution, then each address in turn, all of it within one bound; the
    // last address's failure is the reason.
    Deadline deadline{std::chrono::milliseconds(kConnectTimeoutMs)};
    addrinfo* addresses = Resolve(host, port, deadline);
    if (addresses == nullptr)
        return deadline.Passed() ? CSerial::EResultTimeout : CSerial::EResultHostNotFound;
    SOCKET s = INVALID_SOCKET;
    int error = CSerial::EResultTimeout;
    for (const addrinfo* address = addresses; address != nullptr && s == INVALID_SOCKET; address = address->ai_next) {
        const int left = deadline.MillisecondsLeft();
        if (left == 0)
            break;
        s = ConnectAddress(*address, left, error);
    }
    freeaddrinfo(addresses);
    if (s == INVALID_SOCKET)
        return error;
    socket.reset(new (std::nothrow) StreamSocket(static_cast<std::uintptr_t>(s)));
    if (socket)
        return CSerial::EResultSuccess;
    closesocket(s);
    return CSerial::EResultNoMemory;
}

StreamSocket::~StreamSocket() { closesocket(Handle(m_handle)); }

int StreamSocket::Send(const void* data, std::size_t length, std::size_t& sent)
{
    sent = 0;
    const int chunk = length < INT_MAX ? static_cast<int>(length) : INT_MAX;
    const int count = send(Handle(m_handle), static_cast<const char*>(data), chunk, 0);
    if (count != SOCKET_ERROR) {
        sent = static_cast<std::size_t>(count);
        return CSerial::EResultSuccess;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? CSerial::EResultSuccess : TransferError();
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
        return TransferError();
    m_seenOpenAndEmpty = true;
    return CSerial::EResultSuccess;
}

int StreamSocket::PeekConnected()
{
    char next;
    const int count = recv(Handle(m_handle), &next, 1, MSG_PEEK);
    if (count > 0 || (count == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK))
        return CSerial::EResultSuccess;
    return count == 0 ? CSerial::EResultDeviceNotConnected : TransferError();
}

int StreamSocket::WaitReadable(int timeoutMs, bool& ready) { return Wait(Handle(m_handle), false, timeoutMs, ready); }

int StreamSocket::WaitWritable(int timeoutMs, bool& ready) { return Wait(Handle(m_handle), true, timeoutMs, ready); }

std::string StreamSocket::PeerAddress() const
{
    sockaddr_storage address = sockaddr_storage();
    int size = sizeof address;
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getpeername(Handle(m_handle), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::string();
    return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

int StreamSocket::CountArrived(std::size_t& count)
{
    u_long arrived = 0;
    if (ioctlsocket(Handle(m_handle), FIONREAD, &arrived) != 0)
        return TransferError();
    count = static_cast<std::size_t>(arrived);
    return CSerial::EResultSuccess;
}
