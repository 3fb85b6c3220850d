/*
 * Sends server-sent events to many clients as chunked HTTP responses. Broadcast queues one shared
 * text with each stream; WriteNext writes a batch, and its handler releases that batch and starts
 * the next, so a stream has one write under way at a time. Queue and Release keep the byte counts
 * that decide who is closed. Handlers hold the stream through shared_from_this, so a shared_ptr
 * must own it, and it lives on after Close until they are gone.
 */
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

// How far behind a client may fall, and the memory of all clients' unsent events.
const std::size_t kStreamBacklogLimit = 1024 * 1024;
const std::size_t kEventMemoryLimit = 8 * 1024 * 1024;
// What an event waiting for a client costs besides its text: its place in the queue.
const std::size_t kEventOverhead = 64;
// Events written in one chunk at most.
const std::size_t kBatch = 256;

}

// A line break ends a field and a blank line the event, so kind and data must hold no line break.
Event MakeEvent(const std::string& kind, const std::string& data)
{
    return std::make_shared<EventText>(EventText{"event: " + kind + "\ndata: " + data + "\n\n"});
}

EventStream::EventStream(beast::tcp_stream stream, std::shared_ptr<Connections> connections)
    : m_stream(std::move(stream)), m_connections(std::move(connections))
{
    // Counted by lifetime, not by Close: the slot is free again once the last handler lets go of
    // the stream.
    m_connections->policy.StreamOpened();
}

EventStream::~EventStream()
{
    m_connections->policy.StreamClosed();
}

void EventStream::Open(const std::vector<Event>& backlog)
{
    // The write only refers to the response and serializer, so its handler holds both until the
    // header is out.
    auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    response->set(http::field::content_type, "text/event-stream");
    response->set(http::field::cache_control, "no-store");
    response->set("Cross-Origin-Resource-Policy", "same-origin");
    response->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    m_stream.expires_never();
    for (const Event& event : backlog)
        Queue(event);
    http::async_write_header(m_stream, *serializer,
                             [self = shared_from_this(), response, serializer](beast::error_code error, std::size_t) {
                                 if (error)
                                     return self->Close();
                                 self->m_open = true;
                                 self->WriteNext();
                             });
    ReadUntilClosed();
}

bool EventStream::Send(const Event& event)
{
    // With texts of 1000 bytes each event counts 1064, so a client with none of them written yet
    // holds 985 and is refused the 986th.
    if (m_pendingBytes + event->text.size() + kEventOverhead > kStreamBacklogLimit)
        return false;
    Queue(event);
    if (m_open && m_writing == 0)
        WriteNext();
    return true;
}

void EventStream::Close()
{
    if (m_closed)
        return;
    // Set first, since closing the socket ends the pending read and write with an error, and their
    // handlers call Close again.
    m_closed = true;
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
    for (const Event& event : m_pending)
        Release(event);
    m_pending.clear();
    m_connections->streams.erase(shared_from_this());
}

void EventStream::Queue(const Event& event)
{
    m_pending.push_back(event);
    m_pendingBytes += event->text.size() + kEventOverhead;
    // A text of 100 bytes queued for three clients adds 164, 64 and 64 here, 292 in all, while
    // each client's own count grows by 164.
    m_connections->eventBytes += kEventOverhead + (event->clients++ == 0 ? event->text.size() : 0);
}

void EventStream::Release(const Event& event)
{
    m_pendingBytes -= event->text.size() + kEventOverhead;
    m_connections->eventBytes -= kEventOverhead + (--event->clients == 0 ? event->text.size() : 0);
}

// The events waiting go out as one chunk; they count until they are out.
void EventStream::WriteNext()
{
    // Falls to 0 once the queue is empty, which tells Send to start the next write itself.
    m_writing = std::min(m_pending.size(), kBatch);
    if (m_writing == 0 || m_closed)
        return;
    std::vector<net::const_buffer> buffers;
    // The copy keeps the texts alive while they are written, even when Close empties m_pending.
    std::vector<Event> batch(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_writing));
    for (const Event& event : batch)
        buffers.push_back(net::buffer(event->text));
    auto chunk = std::make_shared<http::chunk_body<std::vector<net::const_buffer>>>(http::make_chunk(buffers));
    net::async_write(m_stream, *chunk,
                     [self = shared_from_this(), chunk, batch = std::move(batch)](beast::error_code error, std::size_t) {
                         if (error || self->m_closed)
                             return self->Close();
                         for (std::size_t i = 0; i < batch.size(); ++i) {
                             self->Release(self->m_pending.front());
                             self->m_pending.pop_front();
                         }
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
    // Close erases from the set walked here, so the closing waits until the walk is over.
    std::vector<std::shared_ptr<EventStream>> behind;
    for (const auto& stream : connections.streams)
        if (!stream->Send(event))
            behind.push_back(stream);
    for (const auto& stream : behind)
        stream->Close();
    // A shared text stays counted until the last client it waits for lets go of it, so one closing
    // may free little. The slowest is sought afresh each time, because Close erases its entry.
    while (connections.eventBytes > kEventMemoryLimit && !connections.streams.empty()) {
        const auto slowest =
            std::max_element(connections.streams.begin(), connections.streams.end(),
                             [](const auto& a, const auto& b) { return a->PendingBytes() < b->PendingBytes(); });
        (*slowest)->Close();
    }
}

}
