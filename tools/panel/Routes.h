// What each request asks the panel for, as a table of routes: the page, the
// event stream, the list of changers and each changer's state and
// operations. Pure: it reads the request and the changers' states and says
// what to do, so that a test can feed it any request without a socket.
#ifndef OPTISWAP_TOOLS_PANEL_ROUTES_H
#define OPTISWAP_TOOLS_PANEL_ROUTES_H

#include "Access.h"
#include "Answer.h"
#include "PanelChanger.h"
#include "Unit.h"

#include <variant>

namespace panel {

// The connection becomes a client of the event stream.
struct OpenEvents {};

// An operation of a changer, its arguments checked; the server runs it.
struct StartOperation {
    Unit* unit;
    Operation operation;
    int position;  // for a move, 1 to N
};

using Routed = std::variant<Answer, OpenEvents, StartOperation>;

class Routes {
public:
    // The page of one changer answers its own routes under /api/ too; an
    // instrument's only under /api/changers/NAME/.
    Routes(const Access& access, const Units& units, bool instrument, const char* page)
        : m_access(access), m_units(units), m_instrument(instrument), m_page(page)
    {
    }

    // What the request gets. A handler that fails answers 500; nothing is thrown.
    Routed Route(const Request& request) const;

private:
    struct PanelRoute;
    struct ChangerRoute;
    static const PanelRoute kPanelRoutes[];
    static const ChangerRoute kChangerRoutes[];

    Routed Dispatch(const Request& request) const;
    Routed Page(const Request& request) const;
    Routed Events(const Request& request) const;
    Routed List(const Request& request) const;
    Routed State(const Request& request, Unit& unit, Operation operation) const;
    Routed Operate(const Request& request, Unit& unit, Operation operation) const;

    Unit* FindUnit(const std::string& name) const;
    std::string UnitNames() const;

    const Access& m_access;
    const Units& m_units;
    const bool m_instrument;
    const char* m_page;
};

}

#endif
