// What the panel's connections hold together: how many are open, the event
// streams and the bytes of events they have yet to send. Shared, because
// handlers the stopped loop never ran outlive the server.
#ifndef OPTISWAP_TOOLS_PANEL_CONNECTIONS_H
#define OPTISWAP_TOOLS_PANEL_CONNECTIONS_H

#include <cstddef>
#include <memory>
#include <set>

namespace panel {

// Connections at once, requests and event streams together; one more is closed at once.
const std::size_t kConnectionLimit = 64;

class EventStream;

struct Connections {
    std::size_t open = 0;
    std::set<std::shared_ptr<EventStream>> streams;
    std::size_t eventBytes = 0;
};

}

#endif
