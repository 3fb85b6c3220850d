// What the socket layer does the same on every system.
#include "Socket.h"

#include <condition_variable>
#include <mutex>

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
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = std::stol(port);
    if (number < 1 || number > 65535)
        return false;
    port = std::to_string(number);
    return true;
}

int StreamSocket::CheckConnected()
{
    if (m_seenOpenAndEmpty) {
        m_seenOpenAndEmpty = false;
        return CSerial::EResultSuccess;
    }
    return PeekConnected();
}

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
    const bool started = StartDetached([shared, resolve, release] {
        void* const result = resolve();
        std::lock_guard<std::mutex> lock(shared->mutex);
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
    if (!shared->finished.wait_until(lock, deadline.End(), [&] { return shared->done; })) {
        shared->abandoned = true;
        return nullptr;
    }
    return shared->result;
}
