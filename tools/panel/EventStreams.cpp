#include "EventStreams.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace panel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Unread events a client may let pile up, and all clients together.
const std::size_t kStreamBacklogLimit = 1024 * 1024;
const std::size_t kEventMemoryLimit = 8 * 1024 * 1024;
// What an event held for a client costs besides its text: its slot and its share.
const std::size_t kEventOverhead = 64;

std::size_t Cost(const Event& event)
{
    return event->size() + kEventOverhead;
}

}

Event MakeEvent(const std::string& kind, const std::string& data)
{
    return std::make_shared<const std::string>("event: " + kind + "\ndata: " + data + "\n\n");
}

EventStream::EventStream(beast::tcp_stream stream, std::shared_ptr<Connections> connections)
    : m_stream(std::move(stream)), m_connections(std::move(connections))
{
    ++m_connections->open;
}

EventStream::~EventStream()
{
    --m_connections->open;
}

void EventStream::Open(const std::vector<Event>& backlog)
{
    auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    response->set(http::field::content_type, "text/event-stream");
    response->set(http::field::cache_control, "no-store");
    response->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    m_stream.expires_never();
    for (const Event& event : backlog)
        Queue(event);
    m_writing = true;
    http::async_write_header(m_stream, *serializer,
                             [self = shared_from_this(), response, serializer](beast::error_code error, std::size_t) {
                                 if (error)
                                     return self->Close();
                                 self->WriteNext();
                             });
    ReadUntilClosed();
}

void EventStream::Send(const Event& event)
{
    if (m_pendingBytes + Cost(event) > kStreamBacklogLimit)
        return Close();
    Queue(event);
    if (!m_writing)
        WriteNext();
}

void EventStream::Close()
{
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
    m_connections->eventBytes -= m_pendingBytes;
    m_pendingBytes = 0;
    m_pending.clear();
    m_connections->streams.erase(shared_from_this());
}

void EventStream::Queue(const Event& event)
{
    m_pending.push_back(event);
    m_pendingBytes += Cost(event);
    m_connections->eventBytes += Cost(event);
}

// The front event is being written; it counts until it is out.
void EventStream::WriteNext()
{
    m_writing = !m_pending.empty();
    if (!m_writing)
        return;
    net::async_write(m_stream, http::make_chunk(net::buffer(*m_pending.front())),
                     [self = shared_from_this(), event = m_pending.front()](beast::error_code error, std::size_t) {
                         if (error || self->m_pending.empty())
                             return self->Close();
                         self->m_pendingBytes -= Cost(event);
                         self->m_connections->eventBytes -= Cost(event);
                         self->m_pending.pop_front();
                         self->WriteNext();
                     });
}

// Only to learn that the client went away; what it sends is dropped.
void EventStream::ReadUntilClosed()
{
    m_stream.socket().async_read_some(net::buffer(m_drain), [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (error)
            return self->Close();
        self->ReadUntilClosed();
    });
}

void Broadcast(Connections& connections, const Event& event)
{
    for (auto stream : std::set<std::shared_ptr<EventStream>>(connections.streams))
        stream->Send(event);
    while (connections.eventBytes > kEventMemoryLimit) {
        const auto slowest =
            std::max_element(connections.streams.begin(), connections.streams.end(),
                             [](const auto& a, const auto& b) { return a->PendingBytes() < b->PendingBytes(); });
        (*slowest)->Close();
    }
}

}
