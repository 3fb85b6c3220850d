/*
 * Turns a request into a Routed value: a finished answer, the order to open an event stream, or
 * the order to start an operation. Nothing here changes a unit or waits for a changer; Server
 * carries the orders out. Dispatch checks the host, then, for all but the open page, the token and
 * a POST's own conditions, and only then calls the member function that a row of the two tables
 * names.
 */
#include "Routes.h"

#include "HttpText.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace panel {

namespace http = boost::beast::http;
using boost::beast::string_view;

namespace {

Answer MethodNotAllowed(http::verb method)
{
    const std::string name(http::to_string(method));
    return ErrorAnswer(http::status::method_not_allowed, "use " + name, {{"Allow", name}});
}

}

struct Routes::PanelRoute {
    const char* path;
    http::verb method;
    Routed (Routes::*handle)(const Request&) const;
    bool open;  // served without the token: the page, which holds none and takes it from its address
};

const Routes::PanelRoute Routes::kPanelRoutes[] = {
    {.path = "/", .method = http::verb::get, .handle = &Routes::Page, .open = true},
    {.path = "/api/events", .method = http::verb::get, .handle = &Routes::Events, .open = false},
    {.path = "/api/changers", .method = http::verb::get, .handle = &Routes::List, .open = false},
};

// A changer's own routes, /api/changers/NAME/ACTION.
struct Routes::ChangerRoute {
    const char* action;
    http::verb method;
    Routed (Routes::*handle)(const Request&, Unit&, Operation) const;
    Operation operation;
};

// The state row's operation only fills the field, as State ignores it.
const Routes::ChangerRoute Routes::kChangerRoutes[] = {
    {.action = "state", .method = http::verb::get, .handle = &Routes::State, .operation = Operation::kMove},
    {.action = "move", .method = http::verb::post, .handle = &Routes::Operate, .operation = Operation::kMove},
    {.action = "forward", .method = http::verb::post, .handle = &Routes::Operate, .operation = Operation::kForward},
    {.action = "backward", .method = http::verb::post, .handle = &Routes::Operate, .operation = Operation::kBackward},
    {.action = "home", .method = http::verb::post, .handle = &Routes::Operate, .operation = Operation::kHome},
};

// A standard exception thrown while a request is handled becomes a 500 answer here, so that it
// does not unwind into the server's loop and end the panel.
Routed Routes::Route(const Request& request) const
{
    try {
        return Dispatch(request);
    } catch (const std::exception& error) {
        return ErrorAnswer(http::status::internal_server_error, std::string("the panel failed: ") + error.what());
    }
}

Routed Routes::Dispatch(const Request& request) const
{
    if (std::optional<Answer> refused = m_access.HostRefusal(request))
        return *refused;
    const string_view target = request.target();
    // The query plays no part in the match: "/api/move?x=1" is looked up as "/api/move".
    const string_view path = target.substr(0, target.find('?'));
    const PanelRoute* panelRoute = nullptr;
    for (const PanelRoute& route : kPanelRoutes)
        if (path == route.path)
            panelRoute = &route;
    // A path that is in no table needs the token too, so the 404s below, which can name the
    // changers, go only to a caller who has shown it. A POST to the open page skips these checks
    // but starts nothing: the method test answers it with 405.
    if (panelRoute == nullptr || !panelRoute->open) {
        if (std::optional<Answer> refused = m_access.TokenRefusal(request))
            return *refused;
        if (request.method() == http::verb::post)
            if (std::optional<Answer> refused = m_access.ChangeRefusal(request))
                return *refused;
    }
    if (panelRoute != nullptr)
        return request.method() == panelRoute->method ? (this->*panelRoute->handle)(request)
                                                      : MethodNotAllowed(panelRoute->method);

    Unit* unit = nullptr;
    string_view action;
    const string_view kChangers = "/api/changers/";
    if (path.substr(0, kChangers.size()) == kChangers) {
        // "/api/changers/Wheel/move" leaves "Wheel/move" here, so the name is "Wheel" and the
        // action "move". Without that slash the action stays empty, matches no row and ends in the
        // last 404.
        const string_view rest = path.substr(kChangers.size());
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        unit = FindUnit(name);
        if (unit == nullptr)
            return ErrorAnswer(http::status::not_found, "no changer '" + name + "' (" + UnitNames() + ")");
        if (slash != string_view::npos)
            action = rest.substr(slash + 1);
    } else if (!m_instrument && path.substr(0, 5) == "/api/") {
        // With only the command line's changer, "/api/move" is short for its longer path. With an
        // instrument file a changer has to be named, so the short form finds no unit.
        unit = m_units.front().get();
        action = path.substr(5);
    }
    if (unit != nullptr)
        for (const ChangerRoute& route : kChangerRoutes)
            if (action == route.action)
                return request.method() == route.method ? (this->*route.handle)(request, *unit, route.operation)
                                                        : MethodNotAllowed(route.method);
    return ErrorAnswer(http::status::not_found, "no such path: " + std::string(path));
}

// The policy admits script and style only inline and connections only to the panel itself, so a
// page changed to load a script file or call another host would be blocked until the policy
// changes too.
Routed Routes::Page(const Request&) const
{
    // Opened by a page of another origin, it gets no hold on this one.
    return Answer{http::status::ok, "text/html; charset=utf-8", m_page,
                  {{"Content-Security-Policy",
                    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                    "img-src data:; frame-ancestors 'none'; form-action 'none'; base-uri 'none'"},
                   {"Referrer-Policy", "no-referrer"},
                   {"Cross-Origin-Opener-Policy", "same-origin"}}};
}

Routed Routes::Events(const Request&) const
{
    return OpenEvents{};
}

Routed Routes::List(const Request&) const
{
    json changers = json::array();
    for (const auto& unit : m_units)
        changers.push_back({{"name", unit->name},
                            {"kind", unit->kind.m_pszName},
                            {"positions", unit->positions},
                            {"labels", unit->labels},
                            {"state", StateNow(*unit)}});
    return Answer{http::status::ok, "application/json", Dump(json{{"changers", changers}}), {}};
}

Routed Routes::State(const Request&, Unit& unit, Operation) const
{
    return Answer{http::status::ok, "application/json", Dump(StateNow(unit)), {}};
}

// Checks what the request itself can get wrong; whether the changer is busy is left to
// Server::Start. An empty body counts as {}, which will do for home, forward and backward, while a
// move without a target is refused below.
Routed Routes::Operate(const Request& request, Unit& unit, Operation operation) const
{
    json body = json::object();
    if (!request.body().empty()) {
        if (!IsJsonMediaType(request[http::field::content_type]))
            return ErrorAnswer(http::status::unsupported_media_type, "the body must be application/json");
        // With exceptions off, text that is no JSON comes back as a discarded value, so it gets a
        // 400 here and not Route's 500.
        body = json::parse(request.body(), nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return ErrorAnswer(http::status::bad_request, "the body must be a JSON object");
    }
    int position = 0;
    if (operation == Operation::kMove) {
        const auto label = body.find("label");
        const auto value = body.find("position");
        if (label != body.end() && value == body.end()) {
            // A label that is no string counts as not found, since get would throw on it. If two
            // positions share a label, the first is taken.
            const auto named = label->is_string()
                                   ? std::find(unit.labels.begin(), unit.labels.end(), label->get<std::string>())
                                   : unit.labels.end();
            if (named == unit.labels.end()) {
                std::string labels;
                for (const std::string& each : unit.labels)
                    labels += (labels.empty() ? "" : ", ") + Dump(each);
                return ErrorAnswer(http::status::bad_request, "no label " + Dump(*label) + " on " + unit.name + " (" +
                                                                  (labels.empty() ? "it has none" : labels) + ")");
            }
            // Positions count from 1: with labels Red and Green, Green is at index 1 and gives 2.
            position = static_cast<int>(named - unit.labels.begin()) + 1;
        } else {
            // NAN stands for each wrong form at once: neither key, both keys, or a position that
            // is no number. The next test refuses it along with 2.5, while 2.0 passes.
            const double number =
                label == body.end() && value != body.end() && value->is_number() ? value->get<double>() : NAN;
            if (!std::isfinite(number) || std::floor(number) != number)
                return ErrorAnswer(http::status::bad_request,
                                   "move takes {\"position\": N}, N a whole number, or {\"label\": \"LABEL\"}");
            // Compared as a double, so that no value wraps on the way: whole
            // numbers this small are exact there.
            if (number < 1 || number > unit.positions)
                return ErrorAnswer(http::status::bad_request, "position " + Dump(*value) + " is out of range 1 to " +
                                                                  std::to_string(unit.positions));
            position = static_cast<int>(number);
        }
    }
    // cannotStep is empty for a changer that can step; otherwise it holds the reason, which is
    // sent as it is.
    if ((operation == Operation::kForward || operation == Operation::kBackward) && !unit.cannotStep.empty())
        return ErrorAnswer(http::status::bad_request, unit.cannotStep);
    return StartOperation{&unit, operation, position};
}

Unit* Routes::FindUnit(const std::string& name) const
{
    for (const auto& unit : m_units)
        if (unit->name == name)
            return unit.get();
    return nullptr;
}

std::string Routes::UnitNames() const
{
    std::string names;
    for (const auto& unit : m_units)
        names += (names.empty() ? "" : ", ") + unit->name;
    return names;
}

}
