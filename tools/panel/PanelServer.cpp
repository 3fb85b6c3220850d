/*
 * Accepts connections, routes their requests and tells the viewers what changed, all on the one
 * thread that runs the loop. Unit states, kept frames and the set of streams are used there
 * without a lock, so what arrives on a changer's thread is posted to the loop before it touches
 * them. An operation marks its unit busy in Start, runs on the changer's worker and ends in
 * Finish, which clears the mark and answers the request. After Stop the loop ends once no unit is
 * busy and no answer is outstanding.
 */
#include "PanelServer.h"

#include "Session.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace panel {

extern const char kPage[];

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

const std::size_t kFramesKept = 500;
const std::size_t kMovesKept = 20;
// How long accepting waits after a failure (out of descriptors), doubling.
const auto kAcceptRetryFirst = std::chrono::milliseconds(10);
const auto kAcceptRetryLast = std::chrono::seconds(1);

// Goes step by step because the address option has to be set after open and before bind. Each call
// throws on failure, which leaves the constructor and is what Run catches.
tcp::acceptor Listen(net::io_context& io, const tcp::endpoint& endpoint)
{
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol());
#ifdef _WIN32
    // Windows lets a second socket bind an address that SO_REUSEADDR
    // marks, and take our connections; this one it refuses.
    acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
    // On POSIX only our own connections in TIME_WAIT may share the address.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor;
}

const char* OperationName(Operation operation)
{
    switch (operation) {
    case Operation::kMove:
        return "move";
    case Operation::kForward:
        return "forward";
    case Operation::kBackward:
        return "backward";
    case Operation::kHome:
        return "home";
    }
    return "";
}

}

// The class declares the acceptor before m_access, so it is bound by the time m_access asks for
// its port. With port 0 the system picks one, and Access has to know that one, not 0.
Server::Server(net::io_context& io, Units& units, Drives& drives, bool instrument, const net::ip::address& address,
               unsigned short port)
    : m_io(io), m_units(units), m_drives(drives), m_acceptor(Listen(io, tcp::endpoint(address, port))),
      m_acceptRetry(io), m_access(address, m_acceptor.local_endpoint().port()),
      m_routes(m_access, units, instrument, kPage)
{
    for (const auto& unit : units)
        unit->state = FirstState(*unit);
}

void Server::Stop()
{
    m_stopping = true;
    beast::error_code ignored;
    m_acceptor.close(ignored);
    m_acceptRetry.cancel();
    // Walks a copy, so that the set may change while its streams close.
    for (auto stream : std::set<std::shared_ptr<EventStream>>(m_connections->streams))
        stream->Close();
    StopWhenIdle();
}

void Server::Answering(bool answering)
{
    m_answering += answering ? 1 : -1;
    StopWhenIdle();
}

// Tested on Stop and whenever m_answering changes. Finish does not call it: its answer is counted
// through Answering, and the call that brings the count back to zero ends the loop.
void Server::StopWhenIdle()
{
    const bool busy = std::any_of(m_units.begin(), m_units.end(),
                                  [](const auto& unit) { return unit->state["busy"].template get<bool>(); });
    if (m_stopping && !busy && m_answering == 0)
        m_io.stop();
}

void Server::Trace(void* context, const char* line)
{
    auto* server = static_cast<Server*>(context);
    // The line and its time are taken here, on the changer's thread, into a value the handler
    // owns, since the pointer need not outlive the call. The server is held as a bare pointer, so
    // the trace has to be unset before the server goes, as Run does.
    net::post(server->m_io, [server, frame = json{{"t", WallMs()}, {"line", line}}]() mutable {
        frame["changer"] = server->ChangerOf(frame["line"].get_ref<const std::string&>());
        server->Publish("frame", Dump(frame));
    });
}

void Server::Publish(const std::string& kind, const std::string& data)
{
    const Event event = MakeEvent(kind, data);
    if (kind == "frame") {
        m_frames.push_back(event->text);
        if (m_frames.size() > kFramesKept)
            m_frames.pop_front();
        m_framesBacklog.reset();
    }
    Broadcast(*m_connections, event);
}

void Server::PublishState(Unit& unit)
{
    unit.state["seq"] = unit.state["seq"].get<int>() + 1;
    unit.state["now"] = WallMs();
    Publish("state", Dump(unit.state));
}

// A trace line begins "PORT -> " or "PORT: ".
json Server::ChangerOf(const std::string& line) const
{
    for (const auto& unit : m_units) {
        const std::string& port = unit->portLabel;
        // The next character is checked so that a port cannot claim a longer one's lines: "COM1"
        // also begins "COM10 -> ", but a 0 follows it there. The size test comes first to keep
        // that index inside the line.
        if (line.size() > port.size() && line.compare(0, port.size(), port) == 0 &&
            (line[port.size()] == ' ' || line[port.size()] == ':'))
            return unit->name;
    }
    return nullptr;
}

void Server::Handle(const Request& request, Session& session, const Reply& reply)
{
    const Routed routed = m_routes.Route(request);
    if (const auto* answer = std::get_if<Answer>(&routed))
        return reply(*answer);
    if (std::holds_alternative<panel::OpenEvents>(routed))
        return OpenEvents(session, reply);
    Start(std::get<StartOperation>(routed), reply);
}

void Server::OpenEvents(Session& session, const Reply& reply)
{
    if (!m_connections->policy.StreamFits())
        return reply(ErrorAnswer(http::status::service_unavailable,
                                 "the panel has " + std::to_string(kStreamSlots) + " viewers, as many as it serves"));
    // Joining the set and gathering the backlog happen in one handler, so no event is published in
    // between: a frame is neither missed nor sent twice.
    auto events = std::make_shared<EventStream>(session.HandOver(), m_connections);
    m_connections->streams.insert(events);
    // The states first, so that the page knows its changers before their frames.
    std::vector<Event> backlog;
    for (const auto& unit : m_units)
        backlog.push_back(MakeEvent("state", Dump(StateNow(*unit))));
    // The frames as one event, made once for every viewer that opens until the next frame.
    if (!m_framesBacklog) {
        std::string frames;
        for (const std::string& frame : m_frames)
            frames += frame;
        m_framesBacklog = std::make_shared<EventText>(EventText{std::move(frames)});
    }
    backlog.push_back(m_framesBacklog);
    events->Open(backlog);
}

void Server::Start(const StartOperation& start, const Reply& reply)
{
    if (m_stopping)
        return reply(ErrorAnswer(http::status::service_unavailable, "the panel is stopping"));
    Unit& unit = *start.unit;
    json& state = unit.state;
    // Tested and set on the loop's thread, so of two requests for one changer the second is
    // refused, not queued.
    if (state["busy"].get<bool>())
        return reply(ErrorAnswer(http::status::conflict, "busy: " + state["operation"].get<std::string>() + " is running"));
    // Position is 0 for all but a move, which gives no label. With labels Red and Green, a move to
    // 2 is named "move 2 (Green)" and one to 3 plain "move 3".
    const int position = start.position;
    const std::string label =
        position >= 1 && position <= static_cast<int>(unit.labels.size()) ? " (" + unit.labels[position - 1] + ")" : "";
    const std::string name = std::string(OperationName(start.operation)) +
                             (start.operation == Operation::kMove ? " " + std::to_string(position) + label : "");
    state["busy"] = true;
    state["operation"] = name;
    state["target"] = start.operation == Operation::kMove ? json(position) : json(nullptr);
    state["status"] = "moving";
    state["message"] = name + " ...";
    PublishState(unit);
    // Units and drives are filled in pairs and have to stay in the same order, as the unit's index
    // picks its drive.
    const auto index = std::find_if(m_units.begin(), m_units.end(), [&](const auto& each) { return each.get() == &unit; }) -
                       m_units.begin();
    // The loop has nothing of its own to wait for while the changer works.
    auto work = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(m_io.get_executor());
    // The callback only posts the outcome. The work guard travels on into the posted handler, so
    // the loop cannot run dry between the end of the move and its answer.
    m_drives[index]->worker->Start(start.operation, position,
                                   [this, &unit, name, reply, work](const Outcome& outcome, double ms) {
                                       net::post(m_io, [this, &unit, name, reply, outcome, ms, work] {
                                           Finish(unit, name, outcome, ms, reply);
                                       });
                                   });
}

void Server::LineNews(Unit& unit, const Outcome& news)
{
    net::post(m_io, [this, &unit, news] {
        if (unit.state["busy"].get<bool>())
            return;
        SetPosition(unit, news.position);
        unit.state["status"] = news.ok ? "ok" : "reconnecting";
        unit.state["message"] = news.message;
        PublishState(unit);
    });
}

void Server::Finish(Unit& unit, const std::string& name, const Outcome& outcome, double ms, const Reply& reply)
{
    json& state = unit.state;
    // An outcome without a position leaves the last one standing, unless the line was lost: then
    // even an empty position replaces it.
    if (outcome.position || outcome.lost)
        SetPosition(unit, outcome.position);
    state["busy"] = false;
    state["operation"] = nullptr;
    state["target"] = nullptr;
    state["status"] = outcome.ok ? "ok" : outcome.lost ? "reconnecting" : outcome.refused ? "refused" : "failed";
    state["message"] = name + ": " + outcome.message;
    json& moves = state["moves"];
    moves.push_back({{"operation", name}, {"ms", ms}, {"ok", outcome.ok}});
    if (moves.size() > kMovesKept)
        moves.erase(moves.begin());
    PublishState(unit);
    const json answer = {{"ok", outcome.ok}, {"message", state["message"]}, {"state", state}};
    // The changer was reached but did not do it.
    reply({outcome.ok ? http::status::ok : http::status::bad_gateway, "application/json", Dump(answer), {}});
}

void Server::Accept()
{
    m_acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        // Closing the acceptor ends the pending accept with an error; without this test that would
        // be taken for a failure and retried.
        if (!m_acceptor.is_open())
            return;
        if (error)
            return AcceptLater();
        m_acceptWait = std::chrono::milliseconds(0);
        const auto session = std::make_shared<Session>(std::move(socket), *this);
        m_connections->policy.Admit(*session);
        session->Read();
        Accept();
    });
}

// Accepting failed, most often for want of descriptors: trying again at once
// would spin, so wait a little longer each time until one is accepted.
void Server::AcceptLater()
{
    // From 0 the waits run 10, 20, 40 and so on to 640 ms, then stay at 1 s, as 1280 is cut.
    m_acceptWait = std::min<std::chrono::milliseconds>(std::max(m_acceptWait * 2, kAcceptRetryFirst), kAcceptRetryLast);
    m_acceptRetry.expires_after(m_acceptWait);
    m_acceptRetry.async_wait([this](beast::error_code error) {
        // Stop's cancel arrives here as an error; the second test covers a timer that had already
        // run out when Stop came.
        if (!error && m_acceptor.is_open())
            Accept();
    });
}

}
