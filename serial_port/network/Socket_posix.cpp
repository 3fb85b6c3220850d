// The socket calls on POSIX systems.
#include "Socket.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <new>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A send to a peer that has gone must fail, not raise SIGPIPE in the host.
#ifdef MSG_NOSIGNAL
const int kSendFlags = MSG_NOSIGNAL;
#else
const int kSendFlags = 0;
#endif

// errno of a transfer as the code the port reports.
int TransferError(int error)
{
    switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return CSerial::EResultDeviceNotConnected;
    case ENOMEM:
    case ENOBUFS:
        return CSerial::EResultNoMemory;
    default:
        return 31;  // ERROR_GEN_FAILURE
    }
}

int Descriptor(std::uintptr_t handle) { return static_cast<int>(handle); }

// Waits for `events` on `fd` up to `timeoutMs`, through signals.
int Wait(int fd, short events, int timeoutMs, bool& ready)
{
    Deadline deadline{std::chrono::milliseconds(timeoutMs)};
    for (;;) {
        pollfd descriptor = {fd, events, 0};
        const int count = poll(&descriptor, 1, timeoutMs);
        if (count >= 0) {
            ready = count > 0;
            return CSerial::EResultSuccess;
        }
        if (errno != EINTR)
            return TransferError(errno);
        timeoutMs = deadline.MillisecondsLeft();
    }
}

// errno of a failed connection as the code the port reports.
int ConnectError(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return CSerial::EResultConnectionRefused;
    case ENETUNREACH:
        return CSerial::EResultNetworkUnreachable;
    case EHOSTUNREACH:
        return CSerial::EResultHostUnreachable;
    case ETIMEDOUT:
        return CSerial::EResultTimeout;
    default:
        return TransferError(error);
    }
}

// Connects one address within `timeoutMs`; the descriptor, or -1 with
// `error` saying why.
int ConnectAddress(const addrinfo& address, int timeoutMs, int& error)
{
    const int fd = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (fd < 0) {
        error = TransferError(errno);
        return -1;
    }
    const int on = 1;
    const int sendBuffer = StreamSocket::kSendBufferBytes;
    const int receiveBuffer = StreamSocket::kReceiveBufferBytes;
    bool connected = fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0 &&
                     setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
                     setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) == 0 &&
                     setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) == 0;
#ifdef SO_NOSIGPIPE
    connected = connected && setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
    error = connected ? CSerial::EResultSuccess : TransferError(errno);
    if (connected && connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = ConnectError(errno);
        } else {
            bool ready = false;
            int failure = 0;
            socklen_t size = sizeof failure;
            error = Wait(fd, POLLOUT, timeoutMs, ready);
            if (error == CSerial::EResultSuccess && !ready)
                error = CSerial::EResultTimeout;
            else if (error == CSerial::EResultSuccess && getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
                error = TransferError(errno);
            else if (error == CSerial::EResultSuccess && failure != 0)
                error = ConnectError(failure);
        }
    }
    if (error == CSerial::EResultSuccess)
        return fd;
    close(fd);
    return -1;
}

// The addresses of `host`: an address written in numbers at once, a name on
// a thread of its own within `deadline`. Null when there are none.
addrinfo* Resolve(const std::string& host, const std::string& port, Deadline& deadline)
{
    addrinfo hints = addrinfo();
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) == 0)
        return addresses;
    hints.ai_flags = AI_NUMERICSERV;
    void* found = ResolveWithin(
        [host, port, hints]() -> void* {
            addrinfo* resolved = nullptr;
            return getaddrinfo(host.c_str(), port.c_str(), &hints, &resolved) == 0 ? resolved : nullptr;
        },
        [](void* resolved) { freeaddrinfo(static_cast<addrinfo*>(resolved)); }, deadline);
    return static_cast<addrinfo*>(found);
}

}

bool StartDetached(std::function<void()> work)
{
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

int StreamSocket::Connect(const std::string& target, std::unique_ptr<StreamSocket>& socket)
{
    std::string host;
    std::string port;
    if (!SplitHostPort(target, host, port))
        return CSerial::EResultInvalidName;
    // Resolution, then each address in turn, all of it within one bound; the
    // last address's failure is the reason.
    Deadline deadline{std::chrono::milliseconds(kConnectTimeoutMs)};
    addrinfo* addresses = Resolve(host, port, deadline);
    if (addresses == nullptr)
        return deadline.Passed() ? CSerial::EResultTimeout : CSerial::EResultHostNotFound;
    int fd = -1;
    int error = CSerial::EResultTimeout;
    for (const addrinfo* address = addresses; address != nullptr && fd < 0; address = address->ai_next) {
        const int left = deadline.MillisecondsLeft();
        if (left == 0)
            break;
        fd = ConnectAddress(*address, left, error);
    }
    freeaddrinfo(addresses);
    if (fd < 0)
        return error;
    socket.reset(new (std::nothrow) StreamSocket(static_cast<std::uintptr_t>(fd)));
    if (socket)
        return CSerial::EResultSuccess;
    close(fd);
    return CSerial::EResultNoMemory;
}

StreamSocket::~StreamSocket() { close(Descriptor(m_handle)); }

int StreamSocket::Send(const void* data, std::size_t length, std::size_t& sent)
{
    sent = 0;
    for (;;) {
        const ssize_t count = send(Descriptor(m_handle), data, length, kSendFlags);
        if (count >= 0) {
            sent = static_cast<std::size_t>(count);
            return CSerial::EResultSuccess;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return CSerial::EResultSuccess;
        if (errno != EINTR)
            return TransferError(errno);
    }
}

int StreamSocket::Receive(void* buffer, std::size_t length, std::size_t& received)
{
    received = 0;
    m_seenOpenAndEmpty = false;
    for (;;) {
        const ssize_t count = recv(Descriptor(m_handle), buffer, length, 0);
        if (count > 0) {
            received = static_cast<std::size_t>(count);
            return CSerial::EResultSuccess;
        }
        if (count == 0)
            return CSerial::EResultDeviceNotConnected;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            m_seenOpenAndEmpty = true;
            return CSerial::EResultSuccess;
        }
        if (errno != EINTR)
            return TransferError(errno);
    }
}

int StreamSocket::PeekConnected()
{
    char next;
    for (;;) {
        const ssize_t count = recv(Descriptor(m_handle), &next, 1, MSG_PEEK);
        if (count > 0 || (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return CSerial::EResultSuccess;
        if (count == 0)
            return CSerial::EResultDeviceNotConnected;
        if (errno != EINTR)
            return TransferError(errno);
    }
}

int StreamSocket::WaitReadable(int timeoutMs, bool& ready) { return Wait(Descriptor(m_handle), POLLIN, timeoutMs, ready); }

int StreamSocket::WaitWritable(int timeoutMs, bool& ready) { return Wait(Descriptor(m_handle), POLLOUT, timeoutMs, ready); }

std::string StreamSocket::PeerAddress() const
{
    sockaddr_storage address = sockaddr_storage();
    socklen_t size = sizeof address;
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getpeername(Descriptor(m_handle), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::string();
    return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

int StreamSocket::CountArrived(std::size_t& count)
{
    int arrived = 0;
    if (ioctl(Descriptor(m_handle), FIONREAD, &arrived) != 0)
        return TransferError(errno);
    count = static_cast<std::size_t>(arrived);
    return CSerial::EResultSuccess;
}
