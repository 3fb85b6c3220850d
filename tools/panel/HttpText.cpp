/*
 * Reads header values with small helpers that eat the front of a string_view passed by reference,
 * so that what remains is the text still to be read. BearerToken and IsJsonMediaType work on their
 * own copy of the view, and answer text that does not fit with an empty string or false.
 */
#include "HttpText.h"

#include <cctype>
#include <cstring>

namespace panel {

namespace beast = boost::beast;

namespace {

// RFC 9110 5.6.2: the characters of a token.
bool TokenChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

beast::string_view TakeToken(beast::string_view& text)
{
    std::size_t length = 0;
    // strchr also finds the null that ends its list, so TokenChar would accept a null character;
    // it is stopped here.
    while (length < text.size() && text[length] != '\0' && TokenChar(text[length]))
        ++length;
    const beast::string_view token = text.substr(0, length);
    text.remove_prefix(length);
    return token;
}

void SkipSpace(beast::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
}

}

std::string BearerToken(beast::string_view value)
{
    const beast::string_view scheme = TakeToken(value);
    // "Bearerabc" is a single token and fails the comparison; "Bearer abc" leaves " abc", and the
    // text after the spaces is returned as it stands.
    if (!beast::iequals(scheme, "Bearer") || value.empty() || value.front() != ' ')
        return {};
    SkipSpace(value);
    return std::string(value);
}

bool IsJsonMediaType(beast::string_view value)
{
    SkipSpace(value);
    const beast::string_view type = TakeToken(value);
    if (value.empty() || value.front() != '/')
        return false;
    value.remove_prefix(1);
    const beast::string_view subtype = TakeToken(value);
    if (!beast::iequals(type, "application") || !beast::iequals(subtype, "json"))
        return false;
    // Each round takes one parameter: `; charset="UTF-8"` passes, `; charset=latin1` fails, and so
    // does `; charset =utf-8`, as no space may stand before the equals sign.
    for (;;) {
        SkipSpace(value);
        if (value.empty())
            return true;
        if (value.front() != ';')
            return false;
        value.remove_prefix(1);
        SkipSpace(value);
        // An empty parameter is skipped, so "application/json;" passes.
        if (value.empty() || value.front() == ';')
            continue;
        const beast::string_view name = TakeToken(value);
        if (name.empty() || value.empty() || value.front() != '=')
            return false;
        value.remove_prefix(1);
        std::string parameter;
        if (!value.empty() && value.front() == '"') {
            value.remove_prefix(1);
            while (!value.empty() && value.front() != '"') {
                // The character after a backslash is taken literally, so an escaped quote does not
                // end the value.
                if (value.front() == '\\')
                    value.remove_prefix(1);
                if (value.empty())
                    return false;
                parameter += value.front();
                value.remove_prefix(1);
            }
            if (value.empty())
                return false;
            value.remove_prefix(1);
        } else {
            parameter = std::string(TakeToken(value));
            // Only a quoted value may be empty.
            if (parameter.empty())
                return false;
        }
        if (beast::iequals(name, "charset") && !beast::iequals(parameter, "utf-8"))
            return false;
    }
}

}
