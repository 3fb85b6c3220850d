// A text as an option of an `emulate:` port name carries it.
#ifndef OPTISWAP_TESTS_PERCENT_ENCODED_H
#define OPTISWAP_TESTS_PERCENT_ENCODED_H

#include <cctype>
#include <cstdio>
#include <string>

inline std::string PercentEncoded(const std::string& text)
{
    std::string encoded;
    for (const unsigned char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return encoded;
}

#endif
