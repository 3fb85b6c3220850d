/*
 * Decides whether a panel request may go on: each of the three refusal checks returns a ready
 * error answer, or nullopt to let the request pass. The constructor fixes the token, address and
 * port, and the checks compare the request's headers with them. The printed address carries the
 * token after '#', a part browsers do not send, so requests must bring it in their Authorization
 * header.
 */
#include "Access.h"

#include "HttpText.h"
#include "PortText.h"

#include <random>

namespace panel {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

namespace {

std::string NewToken()
{
    std::random_device device;
    std::string token;
    const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        // Each 32-bit word gives eight digits, lowest byte first: 0x12345678 becomes "78563412".
        // Eight words make a token of 64 digits.
        const unsigned word = device();
        for (int shift = 0; shift < 32; shift += 8)
            token += kHex[(word >> (shift + 4)) & 15], token += kHex[(word >> shift) & 15];
    }
    return token;
}

// Compares in time that depends on the length only.
bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string JoinHostPort(const ip::address& address, unsigned short port)
{
    const std::string host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}

Access::Access(const ip::address& address, unsigned short port) : Access(address, port, NewToken()) {}

// An unspecified address is no place to browse to, so the printed one uses IPv4 loopback instead.
// The initializer of m_hostPort reads m_wildcard, which must therefore be declared before it in
// the class.
Access::Access(const ip::address& address, unsigned short port, std::string token)
    : m_token(std::move(token)), m_address(address), m_port(port), m_wildcard(address.is_unspecified()),
      m_hostPort(JoinHostPort(m_wildcard ? ip::address(ip::address_v4::loopback()) : address, port))
{
}

std::string Access::Address() const
{
    return "http://" + m_hostPort + "/#token=" + m_token;
}

bool Access::HostAllowed(boost::beast::string_view hostHeader) const
{
    const std::string host(hostHeader);
    std::string name;
    unsigned short port = 0;
    boost::system::error_code error;
    if (!port_text::SplitHostPort(host, name, port) || port != m_port)
        return false;
    // An IPv6 literal must stand in brackets and an IPv4 one must not. A name such as localhost
    // fails to parse and is refused.
    const bool bracketed = host.front() == '[';
    const ip::address address = ip::make_address(name, error);
    if (error || address.is_v6() != bracketed)
        return false;
    // Listening on every address: any literal address of ours, never a name.
    return m_wildcard || address == m_address;
}

std::optional<Answer> Access::HostRefusal(const Request& request) const
{
    if (!HostAllowed(request[http::field::host]))
        return ErrorAnswer(http::status::misdirected_request, "the Host header must be " + m_hostPort);
    return std::nullopt;
}

std::optional<Answer> Access::TokenRefusal(const Request& request) const
{
    const std::string offered = BearerToken(request[http::field::authorization]);
    if (offered.empty())
        return ErrorAnswer(http::status::unauthorized, "no token: open the address optiswap panel printed");
    if (!SameSecret(offered, m_token))
        return ErrorAnswer(http::status::unauthorized, "wrong token: open the address optiswap panel printed");
    return std::nullopt;
}

// Absent headers pass, since clients other than browsers may send neither. Origin is compared with
// the request's own Host, so the result means little unless HostRefusal has passed first.
std::optional<Answer> Access::ChangeRefusal(const Request& request) const
{
    const boost::beast::string_view origin = request[http::field::origin];
    const boost::beast::string_view site = request["Sec-Fetch-Site"];
    if ((!origin.empty() && !boost::beast::iequals(origin, "http://" + std::string(request[http::field::host]))) ||
        (!site.empty() && site != "same-origin" && site != "none"))
        return ErrorAnswer(http::status::forbidden, "a request from another site may not change anything");
    return std::nullopt;
}

}
