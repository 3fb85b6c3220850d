// Who may ask the panel anything: the token of this run, the Host a browser
// used and, for a change, the site it comes from.
#ifndef OPTISWAP_TOOLS_PANEL_ACCESS_H
#define OPTISWAP_TOOLS_PANEL_ACCESS_H

#include "Answer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>

namespace panel {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

class Access {
public:
    // `address` and `port` as listened on; a new token for each run.
    Access(const boost::asio::ip::address& address, unsigned short port);
    // The same with a given token, for a test.
    Access(const boost::asio::ip::address& address, unsigned short port, std::string token);

    // The page's address with the token in its fragment, which no request carries.
    std::string Address() const;
    // HOST:PORT, how a browser names the panel.
    const std::string& HostPort() const { return m_hostPort; }

    // Against DNS rebinding: the name a browser used must be our own address.
    bool HostAllowed(boost::beast::string_view hostHeader) const;
    // Why a request with this Host may not be served, or nothing.
    std::optional<Answer> HostRefusal(const Request& request) const;
    // Why a request without the token may not be served, or nothing. The
    // token is taken from `Authorization: Bearer` alone: a cookie or a query
    // could be set or read by a page of another local origin.
    std::optional<Answer> TokenRefusal(const Request& request) const;
    // Why a change may not be made from where it comes, or nothing.
    std::optional<Answer> ChangeRefusal(const Request& request) const;

private:
    const std::string m_token;
    boost::asio::ip::address m_address;
    unsigned short m_port;
    bool m_wildcard;
    std::string m_hostPort;
};

}

#endif
