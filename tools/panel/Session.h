// One connection: reads a request, answers it, and reads the next while the
// client keeps the connection.
#ifndef OPTISWAP_TOOLS_PANEL_SESSION_H
#define OPTISWAP_TOOLS_PANEL_SESSION_H

#include "Answer.h"
#include "EventStreams.h"
#include "RequestParser.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace panel {

// Whole times, that no trickle of bytes extends: a request from the first
// byte we wait for to its last, and the lingering after a closing answer.
const auto kRequestTimeout = std::chrono::seconds(10);
const auto kLingerTimeout = std::chrono::seconds(2);

class Server;

class Session : public std::enable_shared_from_this<Session>, public PolicedConnection {
public:
    Session(boost::asio::ip::tcp::socket socket, Server& server);
    ~Session();

    void Read();
    void Evict() override { Close(); }
    bool RequestWaiting() const override;
    bool Answered() const override { return m_lingering; }
    // The connection goes to an event stream; the session ends.
    boost::beast::tcp_stream HandOver();

private:
    void Received(boost::beast::error_code error);
    void Respond(const Answer& answer, bool keepAlive);
    void Close();
    void Answered();
    void Linger();
    void Drain();

    boost::beast::tcp_stream m_stream;
    Server& m_server;
    const std::shared_ptr<Connections> m_connections;
    char m_drain[1024];
    boost::beast::flat_buffer m_buffer{kRequestBufferLimit};
    std::optional<RequestParser> m_parser;
    bool m_keepAlive = false;
    bool m_answering = false;
    bool m_handedOver = false;
    bool m_lingering = false;  // answered, its client reading the answer
};

}

#endif
