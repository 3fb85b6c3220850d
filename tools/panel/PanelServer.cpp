// The panel's HTTP server. One thread runs every socket; one more for each
// changer drives it, so that a move never holds up the page, the log, a
// refusal or another changer. Nothing wakes while nothing happens: the threads
// block until a request, a frame or the end of a move arrives; only a changer
// whose line is lost, or can be looked at, is tended every few seconds.
#include "Instrument.h"
#include "Panel.h"
#include "PanelChanger.h"

#include <OptiswapC.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "PortText.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace panel {

extern const char kPage[];

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::json;

const std::size_t kHeaderLimit = 8 * 1024;
const std::size_t kBodyLimit = 1024;
const std::size_t kFramesKept = 500;
const std::size_t kMovesKept = 20;
// Connections at once, requests and event streams together; one more is closed at once.
const std::size_t kConnectionLimit = 64;
// Unread events a client may let pile up, and all clients together; past the
// total, the client furthest behind is dropped first.
const std::size_t kStreamBacklogLimit = 1024 * 1024;
const std::size_t kEventMemoryLimit = 8 * 1024 * 1024;
// What an event held for a client costs besides its text: its slot and its share.
const std::size_t kEventOverhead = 64;
// Whole times, that no trickle of bytes extends: a request from the first
// byte we wait for to its last, and the lingering after a closing answer.
const auto kRequestTimeout = std::chrono::seconds(10);
const auto kLingerTimeout = std::chrono::seconds(2);
// How long accepting waits after a failure (out of descriptors), doubling.
const auto kAcceptRetryFirst = std::chrono::milliseconds(10);
const auto kAcceptRetryLast = std::chrono::seconds(1);

// Milliseconds since 1970 with microseconds, the clock a browser's
// performance.timeOrigin + performance.now() follows on the same machine.
double WallMs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

std::string NewToken()
{
    std::random_device device;
    std::string token;
    const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        const unsigned word = device();
        for (int shift = 0; shift < 32; shift += 8)
            token += kHex[(word >> (shift + 4)) & 15], token += kHex[(word >> shift) & 15];
    }
    return token;
}

// Compares in time that depends on the length only.
bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The value of `name` in a query string or a Cookie header.
std::string FindValue(beast::string_view text, const std::string& name, char separator)
{
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(separator), text.size());
        beast::string_view pair = text.substr(0, end);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return {};
}

// RFC 9110 5.6.2: the characters of a token.
bool TokenChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

beast::string_view TakeToken(beast::string_view& text)
{
    std::size_t length = 0;
    while (length < text.size() && TokenChar(text[length]))
        ++length;
    const beast::string_view token = text.substr(0, length);
    text.remove_prefix(length);
    return token;
}

void SkipSpace(beast::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
}

// The token of an `Authorization: Bearer T` header; the scheme is
// case-insensitive (RFC 9110 11.1). Empty for any other header.
std::string BearerToken(beast::string_view value)
{
    const beast::string_view scheme = TakeToken(value);
    if (!beast::iequals(scheme, "Bearer") || value.empty() || value.front() != ' ')
        return {};
    SkipSpace(value);
    return std::string(value);
}

// Whether a Content-Type names JSON: type and subtype case-insensitive, then
// parameters (RFC 9110 8.3.1). JSON is UTF-8, so a charset must say so.
bool IsJsonMediaType(beast::string_view value)
{
    SkipSpace(value);
    const beast::string_view type = TakeToken(value);
    if (value.empty() || value.front() != '/')
        return false;
    value.remove_prefix(1);
    const beast::string_view subtype = TakeToken(value);
    if (!beast::iequals(type, "application") || !beast::iequals(subtype, "json"))
        return false;
    for (;;) {
        SkipSpace(value);
        if (value.empty())
            return true;
        if (value.front() != ';')
            return false;
        value.remove_prefix(1);
        SkipSpace(value);
        if (value.empty() || value.front() == ';')
            continue;
        const beast::string_view name = TakeToken(value);
        if (name.empty() || value.empty() || value.front() != '=')
            return false;
        value.remove_prefix(1);
        std::string parameter;
        if (!value.empty() && value.front() == '"') {
            value.remove_prefix(1);
            while (!value.empty() && value.front() != '"') {
                if (value.front() == '\\')
                    value.remove_prefix(1);
                if (value.empty())
                    return false;
                parameter += value.front();
                value.remove_prefix(1);
            }
            if (value.empty())
                return false;
            value.remove_prefix(1);
        } else {
            parameter = std::string(TakeToken(value));
            if (parameter.empty())
                return false;
        }
        if (beast::iequals(name, "charset") && !beast::iequals(parameter, "utf-8"))
            return false;
    }
}

using port_text::SplitHostPort;

std::string HostPort(const net::ip::address& address, unsigned short port)
{
    const std::string host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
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

class Server;

// The changer's thread: takes one operation at a time from the server and
// hands each outcome back to the server's thread.
class Worker {
public:
    using Done = std::function<void(const Outcome&, double ms)>;

    explicit Worker(PanelChanger& changer) : m_changer(changer), m_thread([this] { Loop(); }) {}

    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    // From now on the changer is tended between operations (PanelChanger::Tend);
    // `news` gets what that changes, on this thread.
    void Tend(std::function<void(const Outcome&)> news)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_news = std::move(news);
        }
        m_wake.notify_one();
    }

    void Start(Operation operation, int position, Done done)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_job = Job{operation, position, std::move(done)};
        }
        m_wake.notify_one();
    }

private:
    struct Job {
        Operation operation;
        int position;
        Done done;
    };

    void Loop()
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto asked = [this] { return m_stopping || m_job.has_value(); };
            // Between operations the changer is tended; with nothing to tend
            // the thread sleeps until woken: by a job, the end, or tending begun.
            if (!m_news || !m_changer.Tends()) {
                if (!asked())
                    m_wake.wait(lock);
            } else if (!m_wake.wait_for(lock, PanelChanger::kReconnectEvery, asked)) {
                lock.unlock();
                if (const std::optional<Outcome> news = m_changer.Tend())
                    m_news(*news);
                continue;
            }
            if (m_stopping)
                return;
            if (!m_job)
                continue;
            Job job = std::move(*m_job);
            m_job.reset();
            lock.unlock();
            const auto start = std::chrono::steady_clock::now();
            const Outcome outcome = m_changer.Perform(job.operation, job.position);
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            job.done(outcome, took.count());
        }
    }

    PanelChanger& m_changer;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Job> m_job;
    std::function<void(const Outcome&)> m_news;
    bool m_stopping = false;
    std::thread m_thread;
};

// One changer of the panel: its controller, its thread and its state.
struct Unit {
    Unit(const std::string& name, const std::string& device, const std::string& port, int positions,
         const std::vector<std::string>& labels, int waitMs)
        : name(name), kind(*FindLensChangerKind(device.c_str())), labels(labels), positions(positions),
          portLabel(port_text::Label(port)), changer(device, port, waitMs), worker(std::make_unique<Worker>(changer))
    {
    }

    const std::string name;
    const CLensChangerKind& kind;
    const std::vector<std::string> labels;  // labels[i] names position i + 1
    const int positions;
    const std::string portLabel;  // how the trace and the messages name its port
    PanelChanger changer;
    std::unique_ptr<Worker> worker;
    json state;
};

using Units = std::vector<std::unique_ptr<Unit>>;

class EventStream;

// What the connections hold together: how many are open, the event streams
// and the bytes of events they have yet to send. Shared, because handlers the
// stopped loop never ran outlive the server.
struct Connections {
    std::size_t open = 0;
    std::set<std::shared_ptr<EventStream>> streams;
    std::size_t eventBytes = 0;
};

// One event, shared by every client it is queued for.
using Event = std::shared_ptr<const std::string>;

std::size_t Cost(const Event& event)
{
    return event->size() + kEventOverhead;
}

// One client of the event stream: its events go out one write at a time.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(beast::tcp_stream stream, std::shared_ptr<Connections> connections)
        : m_stream(std::move(stream)), m_connections(std::move(connections))
    {
        ++m_connections->open;
    }

    ~EventStream() { --m_connections->open; }

    void Open(const std::vector<Event>& backlog)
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

    void Send(const Event& event)
    {
        if (m_pendingBytes + Cost(event) > kStreamBacklogLimit)
            return Close();
        Queue(event);
        if (!m_writing)
            WriteNext();
    }

    std::size_t PendingBytes() const { return m_pendingBytes; }

    void Close()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.socket().close(ignored);
        m_connections->eventBytes -= m_pendingBytes;
        m_pendingBytes = 0;
        m_pending.clear();
        m_connections->streams.erase(shared_from_this());
    }

private:
    void Queue(const Event& event)
    {
        m_pending.push_back(event);
        m_pendingBytes += Cost(event);
        m_connections->eventBytes += Cost(event);
    }

    // The front event is being written; it counts until it is out.
    void WriteNext()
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
    void ReadUntilClosed()
    {
        m_stream.socket().async_read_some(net::buffer(m_drain),
                                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                                              if (error)
                                                  return self->Close();
                                              self->ReadUntilClosed();
                                          });
    }

    beast::tcp_stream m_stream;
    std::shared_ptr<Connections> m_connections;
    std::deque<Event> m_pending;
    std::size_t m_pendingBytes = 0;
    bool m_writing = false;
    char m_drain[256];
};

class Session;

class Server {
public:
    Server(net::io_context& io, const Units& units, bool instrument, const net::ip::address& address,
           unsigned short port)
        : m_io(io), m_units(units), m_instrument(instrument), m_acceptor(io), m_acceptRetry(io), m_token(NewToken())
    {
        const tcp::endpoint endpoint(address, port);
        m_acceptor.open(endpoint.protocol());
#ifdef _WIN32
        // Windows lets a second socket bind an address that SO_REUSEADDR
        // marks, and take our connections; this one it refuses.
        m_acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
        // On POSIX only our own connections in TIME_WAIT may share the address.
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
        m_acceptor.bind(endpoint);
        m_acceptor.listen();
        m_address = address;
        m_port = m_acceptor.local_endpoint().port();
        m_wildcard = address.is_unspecified();
        m_hostPort = HostPort(m_wildcard ? net::ip::address(net::ip::address_v4::loopback()) : address, m_port);
        m_cookie = "optiswap_panel_" + std::to_string(m_port);
        for (const auto& unit : units)
            unit->state = {{"name", unit->name},
                           {"device", unit->kind.m_pszName},
                           {"port", unit->kind.Can(CLensChangerKind::kCapPort) ? unit->portLabel : ""},
                           {"positions", unit->positions},
                           {"labels", unit->labels},
                           {"position", nullptr},
                           {"source", unit->changer.PositionSource()},
                           {"canStep", unit->changer.CanStep()},
                           {"busy", false},
                           {"operation", nullptr},
                           {"target", nullptr},
                           {"status", "ok"},
                           {"message", "connected"},
                           {"moves", json::array()},
                           {"seq", 0}};
    }

    std::string Address() const { return "http://" + m_hostPort + "/?token=" + m_token; }

    static void SetPosition(Unit& unit, std::optional<int> position)
    {
        unit.state["position"] = position ? json(*position) : json(nullptr);
    }

    void Accept();

    // No new connection or operation from now on; the operation running is
    // answered, then the loop ends.
    void Stop()
    {
        m_stopping = true;
        beast::error_code ignored;
        m_acceptor.close(ignored);
        m_acceptRetry.cancel();
        for (auto stream : std::set<std::shared_ptr<EventStream>>(m_connections->streams))
            stream->Close();
        StopWhenIdle();
    }
    bool Stopping() const { return m_stopping; }
    // Counts the answers being written or lingered over, so that stopping
    // waits until their clients have them.
    void Answering(bool answering)
    {
        m_answering += answering ? 1 : -1;
        StopWhenIdle();
    }

    const std::shared_ptr<Connections>& Held() const { return m_connections; }

    // The trace's sink: called on a changer's thread, with lines of any changer.
    static void Trace(void* context, const char* line)
    {
        auto* server = static_cast<Server*>(context);
        net::post(server->m_io, [server, frame = json{{"t", WallMs()}, {"line", line}}]() mutable {
            frame["changer"] = server->ChangerOf(frame["line"].get_ref<const std::string&>());
            server->Publish("frame", frame.dump());
        });
    }

    // What tending a changer changed (its line lost, or back), from the
    // changer's thread; an operation running will say so itself.
    void LineNews(Unit& unit, const Outcome& news)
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

    // What a request gets; `reply` is called at once or, for an operation, once it is done.
    using Reply = std::function<void(http::status, const std::string& contentType, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers)>;
    // An event stream takes the connection over.
    void Handle(const http::request<http::string_body>& request, beast::tcp_stream& stream, const Reply& reply);

private:
    void Publish(const std::string& kind, const std::string& data)
    {
        const Event event = std::make_shared<const std::string>("event: " + kind + "\ndata: " + data + "\n\n");
        if (kind == "frame") {
            m_frames.push_back(event);
            if (m_frames.size() > kFramesKept)
                m_frames.pop_front();
        }
        for (auto stream : std::set<std::shared_ptr<EventStream>>(m_connections->streams))
            stream->Send(event);
        while (m_connections->eventBytes > kEventMemoryLimit) {
            const auto slowest = std::max_element(
                m_connections->streams.begin(), m_connections->streams.end(),
                [](const auto& a, const auto& b) { return a->PendingBytes() < b->PendingBytes(); });
            (*slowest)->Close();
        }
    }

    void PublishState(Unit& unit)
    {
        unit.state["seq"] = unit.state["seq"].get<int>() + 1;
        unit.state["now"] = WallMs();
        Publish("state", unit.state.dump());
    }

    // The changer whose port a trace line names (it begins "PORT -> " or
    // "PORT: "), or null for a line of no changer's.
    json ChangerOf(const std::string& line) const
    {
        for (const auto& unit : m_units) {
            const std::string& port = unit->portLabel;
            if (line.size() > port.size() && line.compare(0, port.size(), port) == 0 &&
                (line[port.size()] == ' ' || line[port.size()] == ':'))
                return unit->name;
        }
        return nullptr;
    }

    Unit* FindUnit(const std::string& name) const
    {
        for (const auto& unit : m_units)
            if (unit->name == name)
                return unit.get();
        return nullptr;
    }

    std::string UnitNames() const
    {
        std::string names;
        for (const auto& unit : m_units)
            names += (names.empty() ? "" : ", ") + unit->name;
        return names;
    }

    void StopWhenIdle()
    {
        const bool busy = std::any_of(m_units.begin(), m_units.end(),
                                      [](const auto& unit) { return unit->state["busy"].template get<bool>(); });
        if (m_stopping && !busy && m_answering == 0)
            m_io.stop();
    }
    void AcceptLater();
    bool HostAllowed(beast::string_view hostHeader) const;
    void StartOperation(Unit& unit, Operation operation, int position, const Reply& reply);

    net::io_context& m_io;
    const Units& m_units;
    const bool m_instrument;  // the changers of an instrument file, under /api/changers only
    tcp::acceptor m_acceptor;
    net::steady_timer m_acceptRetry;
    std::chrono::milliseconds m_acceptWait{0};
    const std::string m_token;
    net::ip::address m_address;
    unsigned short m_port = 0;
    bool m_wildcard = false;
    bool m_stopping = false;
    int m_answering = 0;
    std::string m_hostPort;
    std::string m_cookie;
    std::deque<Event> m_frames;
    std::shared_ptr<Connections> m_connections = std::make_shared<Connections>();
};

// One connection: reads a request, answers it, and reads the next while the
// client keeps the connection.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server& server)
        : m_stream(std::move(socket)), m_server(server), m_connections(server.Held())
    {
        ++m_connections->open;
    }

    ~Session() { --m_connections->open; }

    void Read()
    {
        Answered();
        m_parser.emplace();
        m_parser->header_limit(kHeaderLimit);
        m_parser->body_limit(kBodyLimit);
        m_stream.expires_after(kRequestTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->Received(error); });
    }

private:
    void Received(beast::error_code error)
    {
        if (error == http::error::body_limit)
            return Send(http::status::payload_too_large, "request body over " + std::to_string(kBodyLimit) + " bytes",
                        false);
        if (error == http::error::header_limit || error == http::error::buffer_overflow)
            return Send(http::status::request_header_fields_too_large,
                        "request headers over " + std::to_string(kHeaderLimit) + " bytes", false);
        if (error == http::error::end_of_stream || error == beast::error::timeout || error == net::error::eof ||
            error == net::error::connection_reset || error == net::error::operation_aborted)
            return Close();
        if (error)
            return Send(http::status::bad_request, "malformed request: " + error.message(), false);
        const http::request<http::string_body>& request = m_parser->get();
        m_keepAlive = request.keep_alive();
        m_stream.expires_never();
        m_server.Handle(
            request, m_stream,
            [self = shared_from_this()](http::status status, const std::string& contentType, const std::string& body,
                                        const std::vector<std::pair<std::string, std::string>>& headers) {
                self->Respond(status, contentType, body, headers, self->m_keepAlive);
            });
    }

    void Send(http::status status, const std::string& message, bool keepAlive)
    {
        Respond(status, "application/json", json{{"error", message}}.dump(), {}, keepAlive);
    }

    void Respond(http::status status, const std::string& contentType, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers, bool keepAlive)
    {
        keepAlive = keepAlive && !m_server.Stopping();
        if (!m_answering)
            m_server.Answering(m_answering = true);
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        response->set(http::field::server, "optiswap panel");
        response->set(http::field::content_type, contentType);
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        for (const auto& header : headers)
            response->set(header.first, header.second);
        response->body() = body;
        response->keep_alive(keepAlive);
        response->prepare_payload();
        m_stream.expires_after(kRequestTimeout);
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response, keepAlive](beast::error_code error, std::size_t) {
                              if (error)
                                  return self->Close();
                              if (!keepAlive)
                                  return self->Linger();
                              self->Read();
                          });
    }

    void Close()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.socket().close(ignored);
        Answered();
    }

    void Answered()
    {
        if (m_answering)
            m_server.Answering(m_answering = false);
    }

    // Ends our side and drops what the client still sends, so that an answer
    // to a request cut short (a body too large) is read before the close.
    void Linger()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.expires_after(kLingerTimeout);
        Drain();
    }

    void Drain()
    {
        m_stream.async_read_some(net::buffer(m_drain), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error)
                return self->Close();
            self->Drain();
        });
    }

    beast::tcp_stream m_stream;
    Server& m_server;
    const std::shared_ptr<Connections> m_connections;
    char m_drain[1024];
    beast::flat_buffer m_buffer{kHeaderLimit + kBodyLimit};
    std::optional<http::request_parser<http::string_body>> m_parser;
    bool m_keepAlive = false;
    bool m_answering = false;
};

void Server::Accept()
{
    m_acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (!m_acceptor.is_open())
            return;
        if (error)
            return AcceptLater();
        m_acceptWait = std::chrono::milliseconds(0);
        if (m_connections->open < kConnectionLimit)
            std::make_shared<Session>(std::move(socket), *this)->Read();
        else
            socket.close(error);
        Accept();
    });
}

// Accepting failed, most often for want of descriptors: trying again at once
// would spin, so wait a little longer each time until one is accepted.
void Server::AcceptLater()
{
    m_acceptWait = std::min<std::chrono::milliseconds>(std::max(m_acceptWait * 2, kAcceptRetryFirst), kAcceptRetryLast);
    m_acceptRetry.expires_after(m_acceptWait);
    m_acceptRetry.async_wait([this](beast::error_code error) {
        if (!error && m_acceptor.is_open())
            Accept();
    });
}

// Against DNS rebinding: the name a browser used must be our own address.
bool Server::HostAllowed(beast::string_view hostHeader) const
{
    const std::string host(hostHeader);
    std::string name;
    unsigned short port = 0;
    beast::error_code error;
    if (!SplitHostPort(host, name, port) || port != m_port)
        return false;
    const bool bracketed = host.front() == '[';
    const net::ip::address address = net::ip::make_address(name, error);
    if (error || address.is_v6() != bracketed)
        return false;
    // Listening on every address: any literal address of ours, never a name.
    return m_wildcard || address == m_address;
}

void Server::Handle(const http::request<http::string_body>& request, beast::tcp_stream& stream, const Reply& reply)
{
    const auto fail = [&reply](http::status status, const std::string& message) {
        reply(status, "application/json", json{{"error", message}}.dump(), {});
    };
    if (!HostAllowed(request[http::field::host]))
        return fail(http::status::misdirected_request, "the Host header must be " + m_hostPort);

    const beast::string_view target = request.target();
    const std::size_t question = target.find('?');
    const beast::string_view path = target.substr(0, question);
    const beast::string_view query = question == beast::string_view::npos ? "" : target.substr(question + 1);
    const std::string queryToken = FindValue(query, "token", '&');
    const std::string cookieToken = FindValue(request[http::field::cookie], m_cookie, ';');
    const std::string bearer = BearerToken(request[http::field::authorization]);
    const std::string& offered = !queryToken.empty() ? queryToken : !bearer.empty() ? bearer : cookieToken;
    if (offered.empty())
        return fail(http::status::unauthorized, "no token: open the address optiswap panel printed");
    if (!SameSecret(offered, m_token))
        return fail(http::status::unauthorized, "wrong token: open the address optiswap panel printed");

    const bool post = request.method() == http::verb::post;
    if (post) {
        const beast::string_view origin = request[http::field::origin];
        const beast::string_view site = request["Sec-Fetch-Site"];
        if ((!origin.empty() && !beast::iequals(origin, "http://" + std::string(request[http::field::host]))) ||
            (!site.empty() && site != "same-origin" && site != "none"))
            return fail(http::status::forbidden, "a request from another site may not change anything");
    }

    const auto allow = [&](const char* method) {
        reply(http::status::method_not_allowed, "application/json",
              json{{"error", std::string("use ") + method}}.dump(), {{"Allow", method}});
    };

    if (path == "/") {
        if (request.method() != http::verb::get)
            return allow("GET");
        if (!queryToken.empty()) {
            // The token leaves the address bar and lives on in a cookie that scripts cannot read.
            reply(http::status::see_other, "text/plain", "",
                  {{"Location", "/"},
                   {"Set-Cookie", m_cookie + "=" + m_token + "; Path=/; HttpOnly; SameSite=Strict"}});
            return;
        }
        reply(http::status::ok, "text/html; charset=utf-8", kPage,
              {{"Content-Security-Policy",
                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                "img-src data:; frame-ancestors 'none'; form-action 'none'; base-uri 'none'"},
               {"Referrer-Policy", "no-referrer"}});
        return;
    }
    if (path == "/api/events") {
        if (request.method() != http::verb::get)
            return allow("GET");
        auto events = std::make_shared<EventStream>(std::move(stream), m_connections);
        m_connections->streams.insert(events);
        // The states first, so that the page knows its changers before their frames.
        std::vector<Event> backlog;
        for (const auto& unit : m_units) {
            json state = unit->state;
            state["now"] = WallMs();
            backlog.push_back(std::make_shared<const std::string>("event: state\ndata: " + state.dump() + "\n\n"));
        }
        backlog.insert(backlog.end(), m_frames.begin(), m_frames.end());
        events->Open(backlog);
        return;
    }
    if (path == "/api/changers") {
        if (request.method() != http::verb::get)
            return allow("GET");
        json changers = json::array();
        for (const auto& unit : m_units) {
            json state = unit->state;
            state["now"] = WallMs();
            changers.push_back({{"name", unit->name},
                                {"kind", unit->kind.m_pszName},
                                {"positions", unit->positions},
                                {"labels", unit->labels},
                                {"state", state}});
        }
        reply(http::status::ok, "application/json", json{{"changers", changers}}.dump(), {});
        return;
    }

    // A changer's own routes, /api/changers/NAME/ACTION; the panel of one
    // changer also answers them as /api/ACTION.
    Unit* unit = nullptr;
    std::string action;
    const beast::string_view kChangers = "/api/changers/";
    if (path.substr(0, kChangers.size()) == kChangers) {
        const beast::string_view rest = path.substr(kChangers.size());
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        unit = FindUnit(name);
        if (unit == nullptr)
            return fail(http::status::not_found, "no changer '" + name + "' (" + UnitNames() + ")");
        if (slash != beast::string_view::npos)
            action = std::string(rest.substr(slash + 1));
    } else if (!m_instrument && path.substr(0, 5) == "/api/") {
        unit = m_units.front().get();
        action = std::string(path.substr(5));
    }

    if (unit != nullptr && action == "state") {
        if (request.method() != http::verb::get)
            return allow("GET");
        json state = unit->state;
        state["now"] = WallMs();
        reply(http::status::ok, "application/json", state.dump(), {});
        return;
    }
    static const std::map<std::string, Operation> kOperations = {{"move", Operation::kMove},
                                                                  {"forward", Operation::kForward},
                                                                  {"backward", Operation::kBackward},
                                                                  {"home", Operation::kHome}};
    const auto found = kOperations.find(action);
    if (unit == nullptr || found == kOperations.end())
        return fail(http::status::not_found, "no such path: " + std::string(path));
    if (!post)
        return allow("POST");

    json body = json::object();
    if (!request.body().empty()) {
        if (!IsJsonMediaType(request[http::field::content_type]))
            return fail(http::status::unsupported_media_type, "the body must be application/json");
        body = json::parse(request.body(), nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return fail(http::status::bad_request, "the body must be a JSON object");
    }
    int position = 0;
    if (found->second == Operation::kMove) {
        const auto label = body.find("label");
        const auto value = body.find("position");
        if (label != body.end() && value == body.end()) {
            const auto named = label->is_string()
                                   ? std::find(unit->labels.begin(), unit->labels.end(), label->get<std::string>())
                                   : unit->labels.end();
            if (named == unit->labels.end()) {
                std::string labels;
                for (const std::string& each : unit->labels)
                    labels += (labels.empty() ? "" : ", ") + json(each).dump();
                return fail(http::status::bad_request, "no label " + label->dump() + " on " + unit->name + " (" +
                                                           (labels.empty() ? "it has none" : labels) + ")");
            }
            position = static_cast<int>(named - unit->labels.begin()) + 1;
        } else {
            const double number = label == body.end() && value != body.end() && value->is_number()
                                      ? value->get<double>()
                                      : NAN;
            if (!std::isfinite(number) || std::floor(number) != number)
                return fail(http::status::bad_request,
                            "move takes {\"position\": N}, N a whole number, or {\"label\": \"LABEL\"}");
            // Compared as a double, so that no value wraps on the way: whole
            // numbers this small are exact there.
            if (number < 1 || number > unit->positions)
                return fail(http::status::bad_request, "position " + value->dump() + " is out of range 1 to " +
                                                           std::to_string(unit->positions));
            position = static_cast<int>(number);
        }
    }
    if ((found->second == Operation::kForward || found->second == Operation::kBackward) && !unit->changer.CanStep())
        return fail(http::status::bad_request, unit->changer.CannotStep());
    StartOperation(*unit, found->second, position, reply);
}

void Server::StartOperation(Unit& unit, Operation operation, int position, const Reply& reply)
{
    if (m_stopping) {
        reply(http::status::service_unavailable, "application/json", json{{"error", "the panel is stopping"}}.dump(),
              {});
        return;
    }
    json& state = unit.state;
    if (state["busy"].get<bool>()) {
        reply(http::status::conflict, "application/json",
              json{{"error", "busy: " + state["operation"].get<std::string>() + " is running"}}.dump(), {});
        return;
    }
    const std::string label =
        position >= 1 && position <= static_cast<int>(unit.labels.size()) ? " (" + unit.labels[position - 1] + ")" : "";
    const std::string name = std::string(OperationName(operation)) +
                             (operation == Operation::kMove ? " " + std::to_string(position) + label : "");
    state["busy"] = true;
    state["operation"] = name;
    state["target"] = operation == Operation::kMove ? json(position) : json(nullptr);
    state["status"] = "moving";
    state["message"] = name + " ...";
    PublishState(unit);
    // The loop has nothing of its own to wait for while the changer works.
    auto work = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(m_io.get_executor());
    unit.worker->Start(operation, position, [this, &unit, name, reply, work](const Outcome& outcome, double ms) {
        net::post(m_io, [this, &unit, name, reply, outcome, ms, work] {
            json& state = unit.state;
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
            json answer = {{"ok", outcome.ok}, {"message", state["message"]}, {"state", state}};
            // The changer was reached but did not do it.
            reply(outcome.ok ? http::status::ok : http::status::bad_gateway, "application/json", answer.dump(), {});
        });
    });
}

#ifdef _WIN32
net::io_context* g_stopping = nullptr;
std::function<void()> g_stop;
HANDLE g_disconnected = nullptr;

// On a thread of its own. Ctrl-C and Ctrl-Break stop the panel as SIGINT
// does; after a closed console, a logoff or a shutdown the system ends the
// process once this returns, so it returns only after the disconnect.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !ending)
        return FALSE;
    net::post(*g_stopping, g_stop);
    if (ending)
        WaitForSingleObject(g_disconnected, INFINITE);
    return TRUE;
}
#endif

// Why the address cannot be listened on, the same words on every system.
std::string ListenError(const boost::system::error_code& code)
{
#ifdef _WIN32
    // What Windows says for an address another socket holds exclusively.
    if (code == net::error::access_denied)
        return "address already in use";
#endif
    return code == net::error::address_in_use ? "address already in use" : code.message();
}

// The address line ends in a bare LF on every system, so that a script reads
// the token as it is; later lines end as the console's text mode has them.
void PrintAddress(const std::string& address)
{
#ifdef _WIN32
    std::fflush(stdout);
    const int mode = _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
#ifdef _WIN32
    _setmode(_fileno(stdout), mode);
#endif
}

}

std::string CheckListen(const std::string& listen)
{
    std::string host;
    unsigned short port = 0;
    beast::error_code error;
    if (SplitHostPort(listen, host, port))
        net::ip::make_address(host, error);
    if (!SplitHostPort(listen, host, port) || error)
        return "--listen takes an IP address and a port, as 127.0.0.1:8080 or [::1]:0, not '" + listen + "'";
    return "";
}

// The changers to serve: the instrument file's, each emulated when asked, or
// the one of the command line. False, having said why, for a file that cannot be.
bool MakeUnits(const Settings& settings, Units& units)
{
    if (settings.instrument.empty()) {
        units.push_back(std::make_unique<Unit>(settings.device, settings.device, settings.port, settings.positions,
                                               std::vector<std::string>(), settings.waitMs));
        return true;
    }
    instrument::Instrument file;
    std::string error;
    if (!instrument::Read(settings.instrument, file, error)) {
        std::fprintf(stderr, "optiswap panel: %s\n", error.c_str());
        return false;
    }
    for (const instrument::Changer& changer : file.changers) {
        const CLensChangerKind& kind = *changer.kind;
        const std::string where = file.file + ":" + std::to_string(changer.line) + ": changer \"" + changer.name + "\": ";
        std::string port = changer.port;
        if (settings.emulate && kind.m_pszEmulation != nullptr)
            port = std::string("emulate:") + kind.m_pszEmulation + "?positions=" + std::to_string(changer.positions);
        if (changer.positions > kind.m_nMostPositions)
            error = where + "the " + kind.m_pszNoun + " has at most " + std::to_string(kind.m_nMostPositions) +
                    " positions";
        else if (port.empty() && kind.Can(CLensChangerKind::kCapPort))
            error = where + "the " + kind.m_pszNoun + " needs a port, or --emulate";
        if (!error.empty()) {
            std::fprintf(stderr, "optiswap panel: %s\n", error.c_str());
            return false;
        }
        units.push_back(std::make_unique<Unit>(changer.name, kind.m_pszName, port, changer.positions, changer.labels,
                                               settings.waitMs));
    }
    return true;
}

void DisconnectAll(const Units& units)
{
    for (const auto& unit : units)
        unit->changer.Disconnect();
}

int Run(const Settings& settings)
{
    std::string host;
    unsigned short port = 0;
    SplitHostPort(settings.listen, host, port);

    Units units;
    if (!MakeUnits(settings, units))
        return 1;
    const bool instrument = !settings.instrument.empty();
    net::io_context io(1);
    std::unique_ptr<Server> server;
    try {
        server = std::make_unique<Server>(io, units, instrument, net::ip::make_address(host), port);
    } catch (const boost::system::system_error& error) {
        std::fprintf(stderr, "optiswap panel: cannot listen on %s: %s\n", settings.listen.c_str(),
                     ListenError(error.code()).c_str());
        return 1;
    }
    // From before the connect, so that the page gets the connect's frames.
    optiswap_set_trace(&Server::Trace, server.get());
    for (const auto& unit : units) {
        const std::string connected = unit->changer.Connect();
        if (connected != "ok") {
            std::fprintf(stderr, "optiswap panel: %sconnect: %s\n", instrument ? (unit->name + ": ").c_str() : "",
                         connected.c_str());
            DisconnectAll(units);
            optiswap_set_trace(nullptr, nullptr);
            return 1;
        }
        Server::SetPosition(*unit, unit->changer.Query());
    }
    for (const auto& unit : units)
        unit->worker->Tend([&server = *server, &unit = *unit](const Outcome& news) { server.LineNews(unit, news); });
    server->Accept();

    const auto stop = [&] { server->Stop(); };
#ifdef _WIN32
    g_stopping = &io;
    g_stop = stop;
    g_disconnected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) { stop(); });
#endif
    PrintAddress(server->Address());
    io.run();
    // Each worker finishes the operation it runs.
    for (const auto& unit : units)
        unit->worker.reset();
    DisconnectAll(units);
    std::printf("disconnect: ok\n");
    std::fflush(stdout);
    optiswap_set_trace(nullptr, nullptr);
#ifdef _WIN32
    SetEvent(g_disconnected);
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
#endif
    return 0;
}

}
