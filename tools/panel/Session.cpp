/*
 * Serves one connection: reads a request, has the server answer it, then reads again or closes.
 * Control goes from Read to Received, on to the server's Handle and through its callback to
 * Respond, which ends in Read, Linger or Close. Every pending step holds a pointer from
 * shared_from_this, so a session must be owned by a shared_ptr before Read is called, and it lives
 * at least as long as a step is pending. Along the way it tells the server's shared policy whether
 * the connection is idle, busy or proven.
 */
#include "Session.h"

#include "PanelServer.h"

#include <boost/beast/http.hpp>

namespace panel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

Session::Session(tcp::socket socket, Server& server)
    : m_stream(std::move(socket)), m_server(server), m_connections(server.Held())
{
}

Session::~Session()
{
    m_connections->policy.Leave(*this);
}

// Leaves the policy before the stream moves away, and sets the mark that makes a later Close, from
// Evict for instance, keep its hands off the moved socket.
beast::tcp_stream Session::HandOver()
{
    m_connections->policy.Leave(*this);
    m_handedOver = true;
    return std::move(m_stream);
}

// Asks the socket how many bytes wait without reading them. A lingering session says no, since
// what still arrives there is only drained.
bool Session::RequestWaiting() const
{
    beast::error_code error;
    return !m_lingering && m_stream.socket().available(error) > 0 && !error;
}

void Session::Read()
{
    Answered();
    m_connections->policy.Idle(*this);
    m_parser.emplace();
    m_stream.expires_after(kRequestTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->Received(error); });
}

void Session::Received(beast::error_code error)
{
    // With these errors the connection just closes; any other read error gets one answer and then
    // ends the connection.
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == net::error::eof ||
        error == net::error::connection_reset || error == net::error::operation_aborted)
        return Close();
    if (error)
        return Respond(UnreadableAnswer(error), false);
    const Request& request = m_parser->get();
    // A request of many cookies leaves no large buffer behind.
    if (m_buffer.size() == 0)
        m_buffer.shrink_to_fit();
    const bool proven = m_server.Proves(request);
    if (proven)
        m_connections->policy.Prove(*this);
    else
        m_connections->policy.Busy(*this);
    // A client without the token gets one answer a connection.
    m_keepAlive = request.keep_alive() && proven;
    m_stream.expires_never();
    m_server.Handle(request, *this,
                    [self = shared_from_this()](const Answer& answer) { self->Respond(answer, self->m_keepAlive); });
}

void Session::Respond(const Answer& answer, bool keepAlive)
{
    keepAlive = keepAlive && !m_server.Stopping();
    // The flag lets the server hear of the start once and, through Answered, of the end once, so
    // that the two calls stay paired.
    if (!m_answering)
        m_server.Answering(m_answering = true);
    auto response = std::make_shared<http::response<http::string_body>>(answer.status, 11);
    response->set(http::field::server, "optiswap panel");
    response->set(http::field::content_type, answer.contentType);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    // No page of another origin may embed an answer either.
    response->set("Cross-Origin-Resource-Policy", "same-origin");
    for (const auto& header : answer.headers)
        response->set(header.first, header.second);
    response->body() = answer.body;
    response->keep_alive(keepAlive);
    response->prepare_payload();
    m_stream.expires_after(kRequestTimeout);
    // The write works on the response's own memory, so the handler holds the shared pointer until
    // it is done.
    http::async_write(m_stream, *response,
                      [self = shared_from_this(), response, keepAlive](beast::error_code error, std::size_t) {
                          if (error)
                              return self->Close();
                          if (!keepAlive)
                              return self->Linger();
                          self->Read();
                      });
}

void Session::Close()
{
    if (m_handedOver)
        return;
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
    Answered();
}

void Session::Answered()
{
    if (m_answering)
        m_server.Answering(m_answering = false);
}

// Ends our side and drops what the client still sends, so that an answer
// to a request cut short (a body too large) is read before the close.
void Session::Linger()
{
    m_lingering = true;
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(kLingerTimeout);
    Drain();
}

void Session::Drain()
{
    m_stream.async_read_some(net::buffer(m_drain), [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (error)
            return self->Close();
        self->Drain();
    });
}

}
