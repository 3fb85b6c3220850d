// Who keeps a connection when many are open. A connection that has not shown
// the token gets a small share of the slots and is the first closed under
// pressure, so that no one without the token keeps the user out; one that
// has shown it is closed only while it waits between requests, and only when
// the slots are full; a request with the token is never closed for another.
// Event streams have their own, larger budget.
#ifndef OPTISWAP_TOOLS_PANEL_CONNECTION_POLICY_H
#define OPTISWAP_TOOLS_PANEL_CONNECTION_POLICY_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <list>

namespace panel {

// Connections that have not shown the token. Past the share the oldest is
// closed that has had its answer or came before the grace, never one with a
// request waiting to be read; the others are spared up to the limit, so that
// a client that has just connected has its time to send its request. Past
// the limit, the oldest with no request waiting goes.
const std::size_t kUnprovenSlots = 16;
const std::size_t kUnprovenLimit = 48;
const auto kUnprovenGrace = std::chrono::milliseconds(250);
// Request connections in all; past it the proven one that has waited
// longest for its next request is closed.
const std::size_t kRequestSlots = 64;
// Event streams; one more is refused (503).
const std::size_t kStreamSlots = 2048;

// A request connection as the policy sees it.
class PolicedConnection {
public:
    // Closes the connection at once, unanswered.
    virtual void Evict() = 0;
    // Whether bytes of a request wait to be read: under a flood, a request
    // that has come is served before a connection that sends nothing.
    virtual bool RequestWaiting() const = 0;
    // Whether it has had its answer and is closing.
    virtual bool Answered() const = 0;

protected:
    ~PolicedConnection() = default;

private:
    friend class ConnectionPolicy;
    enum class Standing { kGone, kUnproven, kIdle, kBusy };
    Standing m_standing = Standing::kGone;
    std::chrono::steady_clock::time_point m_admitted;
    std::list<PolicedConnection*>::iterator m_entry;
};

class ConnectionPolicy {
public:
    // A new connection, not yet proven: admitted, others closed to make room.
    void Admit(PolicedConnection& connection);
    // It showed the token; from now on it is proven, working on a request.
    void Prove(PolicedConnection& connection);
    // A proven connection waits for its next request, or works on one.
    void Idle(PolicedConnection& connection);
    void Busy(PolicedConnection& connection);
    // It is closed, or became an event stream.
    void Leave(PolicedConnection& connection);

    bool StreamFits() const { return m_streams < kStreamSlots; }
    void StreamOpened() { ++m_streams; }
    void StreamClosed() { --m_streams; }

private:
    using Standing = PolicedConnection::Standing;

    void Place(PolicedConnection& connection, Standing standing);
    void EvictFirst(std::list<PolicedConnection*>& list);
    void Evict(PolicedConnection& connection);
    // False when every one past the share is spared.
    bool EvictUnproven();
    // The unproven beyond their share, spared a while, take no proven one's place.
    std::size_t Requests() const { return std::min(m_unproven.size(), kUnprovenSlots) + m_idle.size() + m_busy; }

    std::list<PolicedConnection*> m_unproven;  // oldest first
    std::list<PolicedConnection*> m_idle;      // proven, waiting: the longest waiting first
    std::size_t m_busy = 0;                    // proven, working on a request
    std::size_t m_streams = 0;
};

}

#endif
