// The socket calls on POSIX systems.
#include "Socket.h"
#include "SocketSystem.h"

#include <algorithm>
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
// Where send has no such flag, SO_NOSIGPIPE, which Prepare sets on systems that define it, covers
// the whole socket instead.
const int kSendFlags = 0;
#endif

int Descriptor(std::uintptr_t handle) { return static_cast<int>(handle); }

using socket_system::TransferError;

#ifdef __linux__
// TCP_RTO_MAX_MS, from Linux 6.15 on; older headers lack it.
const int kRetransmitGapOption = 44;
#endif

}

namespace socket_system {

bool Start() { return true; }

// The next failing system call overwrites errno, so read it straight after the call in question.
int LastError() { return errno; }

// The connection's real outcome comes later, once the socket turns writable.
bool ConnectPending(int error) { return error == EINPROGRESS; }

// The errors of a lost peer or route fold into one code, so that callers see a lost device. An
// errno not listed becomes a general failure and is not passed on as a number.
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
        return CSerial::EResultDeviceFailure;
    }
}

// ETIMEDOUT is a timeout here but a lost device in TransferError. A code without a case of its
// own, such as ECONNRESET, falls through to that mapping.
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

// The checks stop at the first refusal, and a false result leaves the descriptor open for the
// caller to close.
bool Prepare(Handle fd, int)
{
    const int on = 1;
    const int sendBuffer = StreamSocket::kSendBufferBytes;
    const int receiveBuffer = StreamSocket::kReceiveBufferBytes;
    bool prepared = fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0 &&
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
                    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) == 0 &&
                    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) == 0;
#ifdef TCP_USER_TIMEOUT
    // The option takes milliseconds in an unsigned int. Data unacknowledged for that long ends the
    // connection with ETIMEDOUT, which TransferError reports as not connected.
    const unsigned int patience = StreamSocket::kPatienceMs;
    prepared = prepared && setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &patience, sizeof patience) == 0;
#endif
#ifdef SO_NOSIGPIPE
    prepared = prepared && setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
#ifdef __linux__
    // An older kernel refuses it and keeps its own back-off.
    const int gap = StreamSocket::kLongestRetransmitGapMs;
    setsockopt(fd, IPPROTO_TCP, kRetransmitGapOption, &gap, sizeof gap);
#endif
    return prepared;
}

void Close(Handle fd) { close(fd); }

// Through signals, within the one bound.
int Wait(Handle fd, bool forWrite, int timeoutMs, bool& ready)
{
    // Fixed before the first poll, so that repeated signals cannot stretch the wait: 500 ms
    // interrupted after 200 goes on with about 300.
    Deadline deadline{std::chrono::milliseconds(timeoutMs)};
    for (;;) {
        pollfd descriptor = {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int count = poll(&descriptor, 1, timeoutMs);
        if (count >= 0) {
            // poll also counts a socket with an error or a hang-up, though neither was asked for;
            // the next send or recv then tells which it was. On failure `ready` keeps its old
            // value.
            ready = count > 0;
            return CSerial::EResultSuccess;
        }
        if (errno != EINTR)
            return TransferError(errno);
        timeoutMs = deadline.MillisecondsLeft();
    }
}

}

// False means that no thread was started and the work has not run. The work must catch its own
// exceptions, as one that escapes the new thread ends the process.
bool StartDetached(std::function<void()> work)
{
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

// May take fewer bytes than given. A full send buffer is a success with `sent` at 0, so the caller
// has to wait for the socket to become writable and send the rest.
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

// Success with `received` at 0 means that nothing has arrived yet, while the peer's orderly close
// comes back as not connected. `length` must not be 0: recv would return 0 and an open connection
// would read as closed.
int StreamSocket::Receive(void* buffer, std::size_t length, std::size_t& received)
{
    received = 0;
    // Cleared first, so that data, a close or an error leaves it false and an empty open socket
    // alone sets it.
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

// The peeked byte stays queued for Receive. A peer that closed after sending therefore still
// counts as connected until its last bytes are read.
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

int StreamSocket::CountArrived(std::size_t& count)
{
    int arrived = 0;
    if (ioctl(Descriptor(m_handle), FIONREAD, &arrived) != 0)
        return TransferError(errno);
    count = static_cast<std::size_t>(arrived);
    return CSerial::EResultSuccess;
}

int StreamSocket::RoundTripMs() const
{
#ifdef TCP_INFO
    tcp_info info = tcp_info();
    socklen_t size = sizeof info;
    // The kernel counts in microseconds, rounded up here so that a short trip does not become 0:
    // 1500 gives 2 ms, 1 gives 1 ms. A value of 0 is no measurement and falls back on the
    // handshake's time.
    if (getsockopt(Descriptor(m_handle), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_rtt > 0)
        return static_cast<int>(std::min<unsigned int>((info.tcpi_rtt + 999) / 1000, kLongestRoundTripMs));
#endif
    return m_handshakeMs;
}

// When the system cannot tell, the answer is false, as if everything had been delivered.
bool StreamSocket::Undelivered() const
{
    int unacknowledged = 0;
    return ioctl(Descriptor(m_handle), TIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;
}
