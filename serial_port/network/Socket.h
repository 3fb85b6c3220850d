// The TCP connection under the networked ports (tcp:// and rfc2217://):
// connected within a bound, without Nagle's delay, non-blocking. The calls of
// each system are in Socket_posix.cpp and Socket_win32.cpp; Socket.cpp holds
// what both share.
#ifndef OPTISWAP_SOCKET_H
#define OPTISWAP_SOCKET_H

#include "PortKind.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class StreamSocket {
public:
    // How long connecting to a server may take.
    static constexpr int kConnectTimeoutMs = 3000;
    // The send buffer, about a serial driver's output queue: a server that
    // stops reading holds up writes after this much, not after the megabytes
    // that the system would let pile up.
    static constexpr int kSendBufferBytes = 16384;
    // The receive buffer, about a serial driver's input queue: a server that
    // floods is held back by TCP once this much waits unread.
    static constexpr int kReceiveBufferBytes = 4096;
    // The longest round trip the socket reports: the longest allowance for
    // an answer (AnswerTime.h).
    static constexpr int kLongestRoundTripMs = 2000;
    // How long what was sent may go unacknowledged before the connection is
    // given up (a hang-up): a partition that heals sooner costs nothing.
    static constexpr int kPatienceMs = 30000;
    // The longest gap between TCP's retransmissions, where the system lets
    // it be bounded (Linux from 6.15): a link that comes back after a
    // partition carries what waits within this, not after TCP's back-off of
    // many seconds. The least such a system takes.
    static constexpr int kLongestRetransmitGapMs = 1000;

    // Connects to "HOST:PORT", HOST being a name, an IPv4 address or an IPv6
    // address in brackets, all within kConnectTimeoutMs, name resolution
    // included. EResultInvalidName when the target is malformed,
    // EResultHostNotFound when the host does not resolve, EResultTimeout when
    // the time ran out, else the reason the last address failed:
    // EResultConnectionRefused, EResultNetworkUnreachable, EResultHostUnreachable.
    static int Connect(const std::string& target, std::unique_ptr<StreamSocket>& socket);

    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;
    ~StreamSocket();

    // Hands the socket what it takes now; `sent` counts it.
    int Send(const void* data, std::size_t length, std::size_t& sent);
    // Sends all `length` bytes, waiting for room; once `deadline` has passed,
    // returns EResultTimeout with `sent` counting what the socket took.
    int SendWithin(const void* data, std::size_t length, std::size_t& sent, Deadline& deadline);
    // Takes what has arrived, at most `length` (more than 0) bytes, without
    // waiting. EResultDeviceNotConnected once the peer has closed or reset
    // the connection and nothing it sent before is left to read.
    int Receive(void* buffer, std::size_t length, std::size_t& received);
    // EResultDeviceNotConnected when the peer has closed or reset the
    // connection and nothing it sent is left unread, else EResultSuccess. A
    // send to a peer that has just closed still succeeds once, so a write asks
    // first; right after a receive that found the connection open and empty
    // (what a controller does before each command) it knows without asking.
    int CheckConnected();
    // The address and port connected to, in numbers ("127.0.0.1:5000",
    // "[::1]:5000"): the same for every spelling of one server.
    std::string PeerAddress() const;
    // How many bytes have arrived and wait to be received.
    int CountArrived(std::size_t& count);
    // Wait up to `timeoutMs` for something to read (an end of the connection
    // counts) or for room to send; `ready` says whether it came.
    int WaitReadable(int timeoutMs, bool& ready);
    int WaitWritable(int timeoutMs, bool& ready);
    // The round trip to the server as the system measures it (its smoothed
    // round-trip time), else the one the connection's handshake took; in ms,
    // at most kLongestRoundTripMs.
    int RoundTripMs() const;
    // Whether the server has not yet acknowledged everything sent to it.
    bool Undelivered() const;

private:
    StreamSocket(std::uintptr_t handle, int handshakeMs) : m_handle(handle), m_handshakeMs(handshakeMs) {}

    // Looks at the connection without taking anything (a peek); CheckConnected's answer.
    int PeekConnected();

    const std::uintptr_t m_handle;
    const int m_handshakeMs;
    bool m_seenOpenAndEmpty = false;  // the last receive found nothing waiting
};

// The one text of a peer's address and port: an IPv4-mapped IPv6 address
// ("[::ffff:127.0.0.1]:P") is its IPv4 address ("127.0.0.1:P").
std::string CanonicalPeer(const std::string& peer);

// Connects to `target` and claims the line by the server's address and port,
// in this process and across the processes of the machine, so that tcp://
// and rfc2217:// to one server, by any spelling of it, are one line.
inline int ConnectAndClaim(const std::string& target, LineClaim& claim, std::unique_ptr<StreamSocket>& socket)
{
    int result = StreamSocket::Connect(target, socket);
    if (result != CSerial::EResultSuccess)
        return result;
    const std::string key = "server:" + CanonicalPeer(socket->PeerAddress());
    result = claim.Claim(key);
    return result == CSerial::EResultSuccess ? claim.Lock(key, LockTrust::kAnyUser) : result;
}

// Runs `resolve` (a name resolution, which can block far beyond any bound)
// on a thread of its own and waits for it until `deadline`. Gives what it
// returned, or null once the time has run out: then what it returns later
// goes to `release`. No system bounds its resolver's wait in a way that
// works everywhere (not under Wine), so the wait is bounded here.
void* ResolveWithin(std::function<void*()> resolve, void (*release)(void*), Deadline& deadline);

// Runs `work` on a thread of its own that nobody waits for; false when no
// thread could be started. On Windows the thread holds this module until it
// has ended, so that a host that unloads the library meanwhile does not take
// the code from under it.
bool StartDetached(std::function<void()> work);

// The milliseconds since `started`, at most StreamSocket::kLongestRoundTripMs:
// what a connection's handshake took, its first round trip.
int HandshakeMs(std::chrono::steady_clock::time_point started);

// Splits "HOST:PORT" (HOST possibly "[IPv6]") into a host without brackets
// and a port of 1 to 65535 as decimal text; false when it is malformed.
bool SplitHostPort(const std::string& target, std::string& host, std::string& port);

#endif
