// How a request is read: its limits, and the answer to one that breaks them
// or is no HTTP.
#ifndef OPTISWAP_TOOLS_PANEL_REQUEST_PARSER_H
#define OPTISWAP_TOOLS_PANEL_REQUEST_PARSER_H

#include "Answer.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace panel {

// The request line and every header but Cookie.
const std::size_t kHeaderLimit = 8 * 1024;
// Cookies are read past, never refused: every local port shares them, so a
// page of another local origin can set as many as the browser keeps (about
// 180 of 4 KiB each) to have the panel's page refused.
const std::size_t kCookieLimit = 1024 * 1024;
const std::size_t kBodyLimit = 1024;
// What a connection's buffer may grow to while a request comes.
const std::size_t kRequestBufferLimit = kHeaderLimit + kCookieLimit + kBodyLimit;

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Reads a request, its Cookie headers left out: they may be far larger than
// a request's fields can hold, and the panel takes nothing from them. The
// rest of the headers are held to kHeaderLimit.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    RequestParser()
    {
        header_limit(kHeaderLimit + kCookieLimit);
        body_limit(kBodyLimit);
    }

    Request& get() { return m_request; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    using field = boost::beast::http::field;

    void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target, int version,
                         error_code& error) override
    {
        Count(methodText.size() + target.size() + 12, error);
        if (error)
            return;
        if (method == boost::beast::http::verb::unknown)
            m_request.method_string(methodText);
        else
            m_request.method(method);
        m_request.target(target);
        m_request.version(version);
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(field name, string_view nameText, string_view value, error_code& error) override
    {
        if (name == field::cookie)
            return;
        Count(nameText.size() + value.size() + 4, error);
        if (!error)
            m_request.insert(name, nameText, value);
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override
    {
        m_request.body().append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& error) override
    {
        return on_body_impl(body, error);
    }
    void on_finish_impl(error_code&) override {}

    void Count(std::size_t bytes, error_code& error)
    {
        m_headerBytes += bytes;
        if (m_headerBytes > kHeaderLimit)
            error = boost::beast::http::error::header_limit;
    }

    Request m_request;
    std::size_t m_headerBytes = 0;
};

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
