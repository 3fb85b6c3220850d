// JSON as the panel writes it, and the clock its texts carry.
#ifndef OPTISWAP_TOOLS_PANEL_JSON_H
#define OPTISWAP_TOOLS_PANEL_JSON_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace panel {

using json = nlohmann::json;

// A request's path or header can hold any byte: text that is no UTF-8 is
// written with U+FFFD in its place, never thrown over.
inline std::string Dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Milliseconds since 1970 with microseconds, the clock a browser's
// performance.timeOrigin + performance.now() follows on the same machine.
inline double WallMs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

}

#endif
