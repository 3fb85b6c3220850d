// What the socket layer does the same on every system.
#include "Socket.h"
#include "SocketSystem.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

// Turns a "HOST:PORT" target into a connected stream socket and covers the parts of using it that
// need no system-specific code. Connect splits the target, resolves the host, then tries the
// addresses in order, with one Deadline spanning resolution and connecting. A name is resolved on
// a detached thread that shares a Resolution with the caller, so a stuck resolver can't hold the
// caller past the deadline. System differences stay behind socket_system and StartDetached.
std::string CanonicalPeer(const std::string& peer)
{
    static const char kMapped[] = "[::ffff:";
    const std::size_t prefix = sizeof kMapped - 1;
    const std::size_t close = peer.find(']');
    if (peer.compare(0, prefix, kMapped) != 0 || close == std::string::npos ||
        peer.find_first_not_of("0123456789.", prefix) != close || peer.find('.', prefix) > close)
        return peer;
    return peer.substr(prefix, close - prefix) + peer.substr(close + 1);
}

bool SplitHostPort(const std::string& target, std::string& host, std::string& port)
{
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:5000"
    // gives "[::1]" and "5000". The outputs may already be overwritten when a later check returns
    // false.
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of("[]:") != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    // Digits only, so no sign or space gets through, and at most five of them, so stol can neither
    // throw nor overflow.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = std::stol(port);
    if (number < 1 || number > 65535)
        return false;
    // Writing the number back drops leading zeros: "00080" becomes "80".
    port = std::to_string(number);
    return true;
}

int HandshakeMs(std::chrono::steady_clock::time_point started)
{
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The cap is applied in long long, before the narrowing to int, so a long wait can't wrap
    // around.
    return static_cast<int>(std::min<long long>(took.count(), StreamSocket::kLongestRoundTripMs));
}

int StreamSocket::CheckConnected()
{
    // The flag answers one call only and is cleared here; the next call peeks at the connection
    // unless the flag has been set again.
    if (m_seenOpenAndEmpty) {
        m_seenOpenAndEmpty = false;
        return CSerial::EResultSuccess;
    }
    return PeekConnected();
}

// Repeats Send from the first byte not yet taken: if 6 of 10 bytes are taken, the next call offers
// the remaining 4. On every failure `sent` still holds what was taken earlier, and a zero length
// succeeds without calling Send.
int StreamSocket::SendWithin(const void* data, std::size_t length, std::size_t& sent, Deadline& deadline)
{
    const char* bytes = static_cast<const char*>(data);
    sent = 0;
    while (sent < length) {
        std::size_t taken = 0;
        const int result = Send(bytes + sent, length - sent, taken);
        if (result != CSerial::EResultSuccess)
            return result;
        sent += taken;
        // Leaves before the wait, so a finished send can't be reported as a timeout because the
        // buffer is full.
        if (sent == length)
            break;
        bool ready = false;
        const int waited = WaitWritable(deadline.MillisecondsLeft(), ready);
        if (waited != CSerial::EResultSuccess)
            return waited;
        if (!ready)
            return CSerial::EResultTimeout;
    }
    return CSerial::EResultSuccess;
}

namespace {

// What the resolving thread and the waiting caller share; the last of the two to let go frees it.
struct Resolution {
    // Guards the three fields below; `done` and `abandoned` are never both set, which settles who
    // owns `result`.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    void* result = nullptr;
};

}

void* ResolveWithin(std::function<void*()> resolve, void (*release)(void*), Deadline& deadline)
{
    const auto shared = std::make_shared<Resolution>();
    // Captured by value because the thread may outlive this call and its arguments.
    const bool started = StartDetached([shared, resolve, release] {
        void* const result = resolve();
        std::lock_guard<std::mutex> lock(shared->mutex);
        // The caller has given up, so the result must be released here or it would leak.
        if (shared->abandoned) {
            if (result != nullptr)
                release(result);
            return;
        }
        shared->result = result;
        shared->done = true;
        shared->finished.notify_one();
    });
    if (!started)
        return nullptr;  // no thread to spare: no resolution either
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The predicate covers a thread that finished before the wait began, as well as spurious
    // wakeups. It is checked once more at the deadline, so a result stored by then is still
    // returned.
    if (!shared->finished.wait_until(lock, deadline.End(), [&] { return shared->done; })) {
        shared->abandoned = true;
        return nullptr;
    }
    return shared->result;
}

namespace {

using socket_system::Handle;
using socket_system::kNoSocket;

Handle HandleOf(std::uintptr_t handle) { return static_cast<Handle>(handle); }

// Connects one address within `timeoutMs`; the socket, or kNoSocket with
// `error` saying why.
Handle ConnectAddress(const addrinfo& address, int timeoutMs, int& error)
{
    const Handle s = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == kNoSocket) {
        error = socket_system::TransferError(socket_system::LastError());
        return kNoSocket;
    }
    const bool prepared = socket_system::Prepare(s, address.ai_family);
    error = prepared ? CSerial::EResultSuccess : socket_system::TransferError(socket_system::LastError());
    if (prepared && connect(s, address.ai_addr, static_cast<socklen_t>(address.ai_addrlen)) != 0) {
        const int started = socket_system::LastError();
        if (!socket_system::ConnectPending(started)) {
            error = socket_system::ConnectError(started);
        } else {
            // A pending connect becomes writable when it fails too, so readiness alone proves
            // nothing; SO_ERROR holds the outcome, with 0 meaning connected.
            bool ready = false;
            int failure = 0;
            socklen_t size = sizeof failure;
            error = socket_system::Wait(s, true, timeoutMs, ready);
            if (error == CSerial::EResultSuccess && !ready)
                error = CSerial::EResultTimeout;
            else if (error == CSerial::EResultSuccess &&
                     getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size) != 0)
                error = socket_system::TransferError(socket_system::LastError());
            else if (error == CSerial::EResultSuccess && failure != 0)
                error = socket_system::ConnectError(failure);
        }
    }
    if (error == CSerial::EResultSuccess)
        return s;
    socket_system::Close(s);
    return kNoSocket;
}

// The addresses of `host`: an address written in numbers at once, a name on
// a thread of its own within `deadline`. Null when there are none.
addrinfo* Resolve(const std::string& host, const std::string& port, Deadline& deadline)
{
    addrinfo hints = addrinfo();
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // With AI_NUMERICHOST no name lookup takes place, so this call can run on the caller's thread.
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
    // The list belongs to the caller, who must pass it to freeaddrinfo.
    return static_cast<addrinfo*>(found);
}

}

int StreamSocket::Connect(const std::string& target, std::unique_ptr<StreamSocket>& socket)
{
    std::string host;
    std::string port;
    if (!SplitHostPort(target, host, port))
        return CSerial::EResultInvalidName;
    if (!socket_system::Start())
        return socket_system::TransferError(socket_system::LastError());
    // Resolution, then each address in turn, all of it within one bound; the
    // last address's failure is the reason.
    Deadline deadline{std::chrono::milliseconds(kConnectTimeoutMs)};
    addrinfo* addresses = Resolve(host, port, deadline);
    // Null stands for both a failed and an unfinished resolution; the deadline tells them apart.
    if (addresses == nullptr)
        return deadline.Passed() ? CSerial::EResultTimeout : CSerial::EResultHostNotFound;
    Handle s = kNoSocket;
    // Stands if the time is used up before the first attempt; after an attempt, `error` holds that
    // address's reason.
    int error = CSerial::EResultTimeout;
    auto started = std::chrono::steady_clock::now();
    for (const addrinfo* address = addresses; address != nullptr && s == kNoSocket; address = address->ai_next) {
        const int left = deadline.MillisecondsLeft();
        if (left == 0)
            break;
        // Restarted for each address, so time spent on failed ones isn't counted in the handshake.
        started = std::chrono::steady_clock::now();
        s = ConnectAddress(*address, left, error);
    }
    freeaddrinfo(addresses);
    if (s == kNoSocket)
        return error;
    socket.reset(new (std::nothrow) StreamSocket(static_cast<std::uintptr_t>(s), HandshakeMs(started)));
    if (socket)
        return CSerial::EResultSuccess;
    // No object owns the handle yet, so it has to be closed here.
    socket_system::Close(s);
    return CSerial::EResultNoMemory;
}

// Copying is deleted, so one object owns the handle and closes it once.
StreamSocket::~StreamSocket() { socket_system::Close(HandleOf(m_handle)); }

int StreamSocket::WaitReadable(int timeoutMs, bool& ready)
{
    return socket_system::Wait(HandleOf(m_handle), false, timeoutMs, ready);
}

int StreamSocket::WaitWritable(int timeoutMs, bool& ready)
{
    return socket_system::Wait(HandleOf(m_handle), true, timeoutMs, ready);
}

// Asks for numeric forms, so no reverse lookup is made; returns an empty string when either call
// fails.
std::string StreamSocket::PeerAddress() const
{
    sockaddr_storage address = sockaddr_storage();
    socklen_t size = sizeof address;
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getpeername(HandleOf(m_handle), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::string();
    return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}
