// The event stream's clients: each event goes to every client, the events
// waiting for a client written together, and no client's unread events, nor
// all of theirs, grow without bound.
#ifndef OPTISWAP_TOOLS_PANEL_EVENT_STREAMS_H
#define OPTISWAP_TOOLS_PANEL_EVENT_STREAMS_H

#include "ConnectionPolicy.h"

#include <boost/beast/core/tcp_stream.hpp>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace panel {

// One event's text, shared by every client it waits for.
struct EventText {
    const std::string text;
    std::size_t clients = 0;  // that it waits for
};
using Event = std::shared_ptr<EventText>;

Event MakeEvent(const std::string& kind, const std::string& data);

class EventStream;

// What the connections hold together. Shared, because handlers the stopped
// loop never ran outlive the server.
struct Connections {
    ConnectionPolicy policy;
    std::set<std::shared_ptr<EventStream>> streams;
    // The memory of the events not yet sent: each event's text once, however
    // many clients it waits for, and each client's place in the queue.
    std::size_t eventBytes = 0;
};

// One client of the event stream.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(boost::beast::tcp_stream stream, std::shared_ptr<Connections> connections);
    ~EventStream();

    // Answers the request with the stream's header, then the backlog.
    void Open(const std::vector<Event>& backlog);
    // False when the client is too far behind to take it: it is to be closed.
    bool Send(const Event& event);
    // How far behind the client is: the bytes of its events not yet sent.
    std::size_t PendingBytes() const { return m_pendingBytes; }
    void Close();

private:
    void Queue(const Event& event);
    void Release(const Event& event);
    void WriteNext();
    void ReadUntilClosed();

    boost::beast::tcp_stream m_stream;
    std::shared_ptr<Connections> m_connections;
    std::deque<Event> m_pending;  // the first m_writing of them are being written
    std::size_t m_writing = 0;
    std::size_t m_pendingBytes = 0;
    bool m_open = false;
    bool m_closed = false;
    char m_drain[256];
};

// Sends the event to every client; a client too far behind is dropped, and
// past the limit of all clients together, the one furthest behind first.
void Broadcast(Connections& connections, const Event& event);

}

#endif
