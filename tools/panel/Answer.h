// What the panel answers a request: its status, body and extra headers.
#ifndef OPTISWAP_TOOLS_PANEL_ANSWER_H
#define OPTISWAP_TOOLS_PANEL_ANSWER_H

#include "PanelJson.h"

#include <boost/beast/http/status.hpp>

#include <string>
#include <utility>
#include <vector>

namespace panel {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string contentType = "application/json";
    std::string body;
    Headers headers;
};

// Every error answer is {"error": "why"}.
inline Answer ErrorAnswer(boost::beast::http::status status, const std::string& message, Headers headers = {})
{
    return {status, "application/json", Dump(json{{"error", message}}), std::move(headers)};
}

}

#endif
