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

    // The page's address with the token.
    std::string Address() const;
    const std::string& CookieName() const { return m_cookie; }
    const std::string& Token() const { return m_token; }
    // HOST:PORT, how a browser names the panel.
    const std::string& HostPort() const { return m_hostPort; }

    // Against DNS rebinding: the name a browser used must be our own address.
    bool HostAllowed(boost::beast::string_view hostHeader) const;
    // The token as the request offers it, wherever it carries it; empty for none.
    std::string Offered(const Request& request) const;
    // Why the request may not be served, or nothing: its Host, then its token.
    std::optional<Answer> Refusal(const Request& request) const;
    // Why a change may not be made from where it comes, or nothing.
    std::optional<Answer> ChangeRefusal(const Request& request) const;

private:
    const std::string m_token;
    boost::asio::ip::address m_address;
    unsigned short m_port;
    bool m_wildcard;
    std::string m_hostPort;
    std::string m_cookie;
};

}

#endif
