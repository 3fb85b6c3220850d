// The event stream's clients: each event goes to every client, one write at a
// time each, and no client's unread events grow without bound.
#ifndef OPTISWAP_TOOLS_PANEL_EVENT_STREAMS_H
#define OPTISWAP_TOOLS_PANEL_EVENT_STREAMS_H

#include "Connections.h"

#include <boost/beast/core/tcp_stream.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace panel {

// One event, shared by every client it is queued for.
using Event = std::shared_ptr<const std::string>;

Event MakeEvent(const std::string& kind, const std::string& data);

// One client of the event stream.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(boost::beast::tcp_stream stream, std::shared_ptr<Connections> connections);
    ~EventStream();

    // Answers the request with the stream's header, then the backlog.
    void Open(const std::vector<Event>& backlog);
    void Send(const Event& event);
    std::size_t PendingBytes() const { return m_pendingBytes; }
    void Close();

private:
    void Queue(const Event& event);
    void WriteNext();
    void ReadUntilClosed();

    boost::beast::tcp_stream m_stream;
    std::shared_ptr<Connections> m_connections;
    std::deque<Event> m_pending;
    std::size_t m_pendingBytes = 0;
    bool m_writing = false;
    char m_drain[256];
};

// Sends the event to every client; past the limit of all clients together,
// the client furthest behind is dropped first.
void Broadcast(Connections& connections, const Event& event);

}

#endif
