/*
 * Cuts named sections out of one built-in text and fills in their placeholders, and turns
 * arbitrary bytes into text fit for a terminal or for JSON. Both conversions walk the input the
 * same way: the next character is decoded and measured, checked for being a control, then copied
 * or escaped, and a byte that begins no character is stepped over alone. The terminal form escapes
 * byte by byte, the JSON form by code point. Nothing is kept between calls.
 */
#include "ToolText.h"

#include <cstdio>
#include <cstring>

extern const char kToolText[];

namespace {

// The length of the UTF-8 character at `at`, its code point in `character`;
// 0 for a byte that begins none (a stray continuation, an overlong form, a
// surrogate, beyond U+10FFFF, cut short).
std::size_t CharacterAt(const std::string& text, std::size_t at, unsigned long& character)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // 0xC0 and 0xC1 could begin only overlong forms, and bytes from 0xF5 up only code points
    // beyond U+10FFFF, so they count as no lead.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length <= 1) {
        character = lead;
        return length;
    }
    if (at + length > text.size())
        return 0;
    character = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        character = (character << 6) | (next & 0x3Fu);
    }
    // Indexed by length, the smallest code point that needs that many bytes: 0xE0 0x80 0x80
    // decodes to 0, below 0x800, and is refused.
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (character < least[length] || (character >= 0xD800 && character <= 0xDFFF) || character > 0x10FFFF)
        return 0;
    return length;
}

bool IsControl(unsigned long character)
{
    return character < 0x20 || (character >= 0x7F && character <= 0x9F);
}

}

std::string ToolText(const std::string& name, const std::map<std::string, std::string>& words)
{
    const std::string all = kToolText;
    // The newline in front means a bracketed name matches only at the start of a line, so the
    // first section needs a line break before it too.
    const std::string heading = "\n[" + name + "]\n";
    const std::size_t begin = all.find(heading);
    if (begin == std::string::npos)
        return name;
    const std::size_t start = begin + heading.size();
    // A line that begins with '[' ends the section, so its body cannot hold one.
    std::size_t end = all.find("\n[", start);
    if (end == std::string::npos)
        end = all.size();
    std::string text = all.substr(start, end - start);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (const auto& word : words) {
        const std::string key = "{" + word.first + "}";
        // The search goes on behind the inserted value, so a value that contains its own
        // placeholder does not loop for ever.
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + word.second.size()))
            text.replace(at, key.size(), word.second);
    }
    return text;
}

std::string Printable(const std::string& text)
{
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        unsigned long character = 0;
        std::size_t length = CharacterAt(text, at, character);
        const bool escaped = length == 0 || IsControl(character);
        length = length == 0 ? 1 : length;
        // Each byte of the character is escaped separately: U+009B shows as \xc2\x9b.
        for (std::size_t i = 0; escaped && i < length; ++i) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[at + i]));
            shown += escape;
        }
        if (!escaped)
            shown.append(text, at, length);
        at += length;
    }
    return shown;
}

std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (std::size_t at = 0; at < text.size();) {
        unsigned long character = 0;
        const std::size_t length = CharacterAt(text, at, character);
        // One replacement for each bad byte: a three-byte character cut off after two bytes gives
        // two.
        if (length == 0) {
            quoted += "\\ufffd";
            ++at;
            continue;
        }
        if (character == '"' || character == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(character);
        } else if (IsControl(character)) {
            // Controls end at 0x9F, so four hex digits suffice, and seven bytes hold the escape
            // and its terminator.
            char escape[7];
            std::snprintf(escape, sizeof escape, "\\u%04lx", character);
            quoted += escape;
        } else {
            quoted.append(text, at, length);
        }
        at += length;
    }
    return quoted + "\"";
}
