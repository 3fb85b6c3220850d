// How a request is read: its limits, and the answer to one that breaks them
// or is no HTTP.
#ifndef OPTISWAP_TOOLS_PANEL_REQUEST_PARSER_H
#define OPTISWAP_TOOLS_PANEL_REQUEST_PARSER_H

#include "Answer.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string>

namespace panel {

const std::size_t kHeaderLimit = 8 * 1024;
const std::size_t kBodyLimit = 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

inline void LimitRequest(RequestParser& parser)
{
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
}

// The answer to a request the parser gave up on with `error`.
inline Answer UnreadableAnswer(boost::beast::error_code error)
{
    namespace http = boost::beast::http;
    if (error == http::error::body_limit)
        return ErrorAnswer(http::status::payload_too_large, "request body over " + std::to_string(kBodyLimit) + " bytes");
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return ErrorAnswer(http::status::request_header_fields_too_large,
                           "request headers over " + std::to_string(kHeaderLimit) + " bytes");
    return ErrorAnswer(http::status::bad_request, "malformed request: " + error.message());
}

}

#endif
