// The pieces of HTTP header text the panel reads (RFC 9110).
#ifndef OPTISWAP_TOOLS_PANEL_HTTP_TEXT_H
#define OPTISWAP_TOOLS_PANEL_HTTP_TEXT_H

#include <boost/beast/core/string.hpp>

#include <string>

namespace panel {

// The token of an `Authorization: Bearer T` header; the scheme is
// case-insensitive (RFC 9110 11.1). Empty for any other header.
std::string BearerToken(boost::beast::string_view value);

// Whether a Content-Type names JSON: type and subtype case-insensitive, then
// parameters (RFC 9110 8.3.1). JSON is UTF-8, so a charset must say so.
bool IsJsonMediaType(boost::beast::string_view value);

}

#endif
