/*
 * Converts between UTF-8 and wide strings one code point at a time, using surrogate pairs where
 * wchar_t has two bytes. Bad input is treated differently each way: AppendUtf8 stops and refuses
 * it, while ToUtf8 puts in a replacement and carries on.
 */
#include "Utf8.h"

namespace {

const unsigned long kReplacement = 0xFFFD;

// Expects a valid code point, which ToUtf8 sees to. U+20AC takes the three-byte branch and gives
// E2 82 AC.
void AppendCodePoint(unsigned long code, std::string& text)
{
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | code >> 6);
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | code >> 12);
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | code >> 18);
        text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}

// On false, the characters decoded before the bad one stay in `wide`.
bool AppendUtf8(const char* text, OptiswapString& wide)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        unsigned long code = *p++;
        int more = 0;
        // The smallest value that needs this many bytes: C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        unsigned long least = 0;
        if (code < 0x80) {
        } else if ((code & 0xE0) == 0xC0) {
            more = 1, least = 0x80, code &= 0x1F;
        } else if ((code & 0xF0) == 0xE0) {
            more = 2, least = 0x800, code &= 0x0F;
        } else if ((code & 0xF8) == 0xF0) {
            more = 3, least = 0x10000, code &= 0x07;
        } else {
            return false;
        }
        for (; more > 0; --more, ++p) {
            if ((*p & 0xC0) != 0x80)
                return false;  // also ends a text cut short by its NUL
            code = code << 6 | (*p & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        if (sizeof(wchar_t) == 2 && code >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper and lower ten bits give D83D and DE00.
            code -= 0x10000;
            wide += static_cast<wchar_t>(0xD800 + (code >> 10));
            wide += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(code);
        }
    }
    return true;
}

std::string ToUtf8(const OptiswapString& wide)
{
    std::string text;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        unsigned long code = static_cast<unsigned long>(wide[i]);
        // The bound on i + 1 lets a high half at the very end fall to the next branch, as any
        // unpaired half does. For a pair, ++i skips the low half.
        if (sizeof(wchar_t) == 2 && code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size() &&
            wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned long>(wide[++i]) - 0xDC00);
        } else if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            code = kReplacement;
        }
        AppendCodePoint(code, text);
    }
    return text;
}
