// The panel's HTTP server. One thread runs every socket; one more for each
// changer drives it (ChangerWorker). Nothing wakes while nothing happens: the
// threads block until a request, a frame or the end of a move arrives; only a
// changer whose line is lost, or can be looked at, is tended every few seconds.
#ifndef OPTISWAP_TOOLS_PANEL_SERVER_H
#define OPTISWAP_TOOLS_PANEL_SERVER_H

#include "Access.h"
#include "ChangerWorker.h"
#include "EventStreams.h"
#include "Routes.h"
#include "Unit.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace panel {

class Session;

// What drives one changer: its controller and its thread.
struct Drive {
    Drive(const MadeChanger& made, const std::string& port, int waitMs, const ChangerTimes& times)
        : changer(made, port, waitMs, times)
    {
    }

    PanelChanger changer;
    std::unique_ptr<ChangerWorker> worker = std::make_unique<ChangerWorker>(changer);
};

using Drives = std::vector<std::unique_ptr<Drive>>;

class Server {
public:
    // Listens on `address` and `port` (0 for a free one); throws what binding throws.
    Server(boost::asio::io_context& io, Units& units, Drives& drives, bool instrument,
           const boost::asio::ip::address& address, unsigned short port);

    std::string Address() const { return m_access.Address(); }

    void Accept();
    // No new connection or operation from now on; the operation running is
    // answered, then the loop ends.
    void Stop();
    bool Stopping() const { return m_stopping; }
    // Counts the answers being written or lingered over, so that stopping
    // waits until their clients have them.
    void Answering(bool answering);

    const std::shared_ptr<Connections>& Held() const { return m_connections; }

    // The trace's sink: called on a changer's thread, with lines of any changer.
    static void Trace(void* context, const char* line);

    // What tending a changer changed (its line lost, or back), from the
    // changer's thread; an operation running will say so itself.
    void LineNews(Unit& unit, const Outcome& news);

    // What a request gets; `reply` is called at once or, for an operation, once it is done.
    using Reply = std::function<void(const Answer&)>;
    // An event stream takes the session's connection over.
    void Handle(const Request& request, Session& session, const Reply& reply);
    // Whether the request shows the token.
    bool Proves(const Request& request) const { return !m_access.TokenRefusal(request); }

private:
    void Publish(const std::string& kind, const std::string& data);
    void PublishState(Unit& unit);
    void OpenEvents(Session& session, const Reply& reply);
    void Start(const StartOperation& start, const Reply& reply);
    void Finish(Unit& unit, const std::string& name, const Outcome& outcome, double ms, const Reply& reply);
    // The changer whose port a trace line names, or null for a line of no changer's.
    json ChangerOf(const std::string& line) const;
    void StopWhenIdle();
    void AcceptLater();

    boost::asio::io_context& m_io;
    Units& m_units;
    Drives& m_drives;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_acceptRetry;
    std::chrono::milliseconds m_acceptWait{0};
    const Access m_access;
    const Routes m_routes;
    bool m_stopping = false;
    int m_answering = 0;
    std::deque<std::string> m_frames;
    Event m_framesBacklog;  // the frames as one event; null once a frame came since
    std::shared_ptr<Connections> m_connections = std::make_shared<Connections>();
};

}

#endif
