/*
 * Builds the escaped text and the hex dump side by side in one pass over the bytes, then joins
 * them into one line for a log.
 */
#include "Bytes.h"

#include <cstdio>

namespace {

void AppendEscaped(unsigned char byte, std::string& text)
{
    char escaped[8];
    switch (byte) {
    case '\r': text += "\\r"; return;
    case '\n': text += "\\n"; return;
    case '\\': text += "\\\\"; return;
    default:
        if (byte >= 0x20 && byte < 0x7f) {
            text += static_cast<char>(byte);
            return;
        }
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        text += escaped;
    }
}

}

std::string DescribeBytes(const void* bytes, std::size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::string text;
    std::string hex;
    char digits[4];
    for (std::size_t i = 0; i < length; ++i) {
        AppendEscaped(p[i], text);
        // The leading space also parts the hex from text that needs no padding.
        std::snprintf(digits, sizeof digits, " %02x", p[i]);
        hex += digits;
    }
    // Longer text is kept whole, and its hex starts further right.
    if (text.size() < 14)
        text.resize(14, ' ');
    return text + hex;
}
