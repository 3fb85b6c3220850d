/*
 * Turns the text of a changer's description into a checked Description, and puts numbers into its
 * patterns or gets them out again. Read works in two passes: it first parses the text line by line
 * into a map of values, where syntax, unknown keys, repeats and stray fields are caught, and then
 * checks the values against each other and moves them into a local Description. The caller's
 * Description is assigned once all checks have passed. Helpers report failure as a phrase and
 * success as an empty string; Read puts the key's name before the phrase and sets the line at
 * fault. Fill and Match rely on the rule enforced here that a pattern holds its field once.
 */
#include "ChangerDescription.h"

#include "Baudrates.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

namespace described {

namespace {

// The form ReadValue demands of a key's value: a quoted string or a bare integer.
enum class Type { kText, kNumber };

// What each key is, and the one field its text must hold, if any ('n' the
// device's position, 'e' its error number).
struct Key {
    const char* name;
    Type type;
    char field;
};

// A key missing here is refused by Read as unknown. A field of 0 makes CheckFields refuse both {n}
// and {e} in that key's text.
const Key kKeys[] = {
    {"line", Type::kText, 0},      {"end", Type::kText, 0},       {"answer-end", Type::kText, 0},
    {"first", Type::kNumber, 0},   {"move", Type::kText, 'n'},    {"moved", Type::kText, 0},
    {"refused", Type::kText, 'e'}, {"query", Type::kText, 0},     {"position", Type::kText, 'n'},
    {"forward", Type::kText, 0},   {"backward", Type::kText, 0},  {"home", Type::kText, 0},
    {"answer-ms", Type::kNumber, 0}, {"move-ms", Type::kNumber, 0},
};

const Key* FindKey(const std::string& name)
{
    for (const Key& key : kKeys)
        if (name == key.name)
            return &key;
    return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Appends the UTF-8 form of `code`, one to four bytes by its size. ReadString has already refused
// surrogates and codes above 0x10FFFF, which this does not check. For example 0xE9 takes two
// bytes: 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
void AppendUtf8(unsigned long code, std::string& out)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The byte a one-letter TOML escape stands for, or 0 when `letter` makes none.
char SimpleEscape(char letter)
{
    switch (letter) {
    case 'b': return '\b';
    case 't': return '\t';
    case 'n': return '\n';
    case 'f': return '\f';
    case 'r': return '\r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
    }
}

// Reads a TOML basic string from `at` (its opening quote) into `out`; `at`
// ends after the closing quote. "" or why it cannot be read.
std::string ReadString(const std::string& line, std::size_t& at, std::string& out)
{
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            ++at;
            return "";
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash that ends the line leaves nothing to escape, so it is reported as a missing
        // closing quote.
        if (++at == line.size())
            break;
        const char escape = line[at];
        const char simple = SimpleEscape(escape);
        if (simple != 0) {
            out += simple;
            continue;
        }
        // Here `at` is on the escape letter and the digits follow it; 0 digits marks a letter that
        // is no escape at all.
        const std::size_t digits = escape == 'u' ? 4 : escape == 'U' ? 8 : 0;
        unsigned long code = 0;
        const char* begin = line.data() + at + 1;
        if (digits == 0 || at + digits >= line.size() ||
            std::from_chars(begin, begin + digits, code, 16).ptr != begin + digits || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return std::string("holds an escape TOML has not: \\") + escape;
        AppendUtf8(code, out);
        // Leaves `at` on the last digit; the loop's own step moves past it.
        at += digits;
    }
    return "has no closing quote";
}

// Reads "9600 8N1": bit rate, data bits, parity, stop bits.
std::string ReadLine(const std::string& text, LineSettings& line)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    unsigned long rate = 0;
    const auto read = std::from_chars(p, end, rate);
    p = read.ptr;
    const char* framing = p;
    while (framing < end && *framing == ' ')
        ++framing;
    // `framing == p` means that no space followed the rate, so "96008N1" is refused. At least
    // three characters must remain, one each for data bits, parity and stop bits, which makes the
    // indexing below valid.
    if (read.ec != std::errc() || framing == p || end - framing < 3 || framing[0] < '0' || framing[0] > '9')
        return "must read as bit rate, data bits, parity and stop bits, e.g. \"9600 8N1\"";
    const std::string stop(framing + 2, end);
    if (BaudrateOf(rate) == CSerial::EBaudUnknown)
        return "has a bit rate no port takes: " + std::to_string(rate);
    // `line` is filled before the remaining checks, so after a failure its content is not to be
    // used; Read passes a local that it then discards.
    line.bitRate = static_cast<long>(rate);
    line.dataBits = framing[0] - '0';
    line.parity = framing[1];
    if (line.dataBits < 5 || line.dataBits > 8)
        return "has data bits no line has: " + std::string(1, framing[0]) + " (5 to 8)";
    if (std::strchr("NOEMS", line.parity) == nullptr || line.parity == '\0')
        return "has a parity no line has: " + std::string(1, framing[1]) + " (N, O, E, M or S)";
    if (stop != "1" && stop != "1.5" && stop != "2")
        return "has stop bits no line has: " + stop + " (1, 1.5 or 2)";
    // Counted in halves to stay an integer: "1" gives 2, "1.5" gives 3 and "2" gives 4.
    line.stopHalves = stop == "1" ? 2 : stop == "2" ? 4 : 3;
    if (line.stopHalves == 3 && line.dataBits != 5)
        return "has 1.5 stop bits, which only 5 data bits take";
    return "";
}

// Checks the fields of `text`, which `key` holds: exactly one of its own, none of any other.
std::string CheckFields(const Key& key, const std::string& text)
{
    int count = 0;
    // The search resumes just after the last opening brace, not after its closing one, so that a
    // literal brace cannot hide a field: in "{ {n}" the first try yields " {n", is skipped, and
    // the second finds "n".
    for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        const std::size_t close = text.find('}', open);
        // A brace that is never closed is plain text, and no later one can be closed either.
        if (close == std::string::npos)
            break;
        const std::string field = text.substr(open + 1, close - open - 1);
        if (field.find('{') != std::string::npos)
            continue;
        if (field != "n" && field != "e")
            return "holds {" + field + "}, which is none of {n} and {e}";
        if (field[0] != key.field)
            return "holds {" + field + "}, which means nothing there";
        if (++count == 2)
            return "holds {" + field + "} twice";
    }
    if (key.field != 0 && count == 0)
        return std::string("lacks {") + key.field + "}";
    return "";
}

// One parsed value. `text` or `number` is set according to the key's type, and `line` is kept so
// that faults found after parsing can still name their line.
struct Value {
    std::string text;
    long long number = 0;
    int line = 0;
};

// Reads the value of `key` from `at` of `line` to its end, a comment
// after it allowed. "" or why it cannot be read, after the key's name.
std::string ReadValue(const Key& key, const std::string& line, std::size_t at, Value& value)
{
    const char* const wrongType = key.type == Type::kText ? "must be text" : "must be a whole number";
    if (at < line.size() && line[at] == '"') {
        if (key.type != Type::kText)
            return wrongType;
        const std::string problem = ReadString(line, at, value.text);
        if (!problem.empty())
            return problem;
    } else {
        const std::size_t digits = at;
        if (at < line.size() && (line[at] == '+' || line[at] == '-'))
            ++at;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])))
            ++at;
        // from_chars takes a minus sign but not a plus, so a leading plus is stepped over.
        const char* begin = line.data() + digits + (at > digits && line[digits] == '+' ? 1 : 0);
        const auto read = std::from_chars(begin, line.data() + at, value.number);
        // Nothing consumed means a bare word or an empty value. Text after the digits, as in
        // "12ab", is left to the check for a trailing comment below.
        if (at == digits || read.ptr != line.data() + at || key.type != Type::kNumber)
            return wrongType;
        // from_chars leaves the number unchanged on overflow, so it would stay 0, which is valid
        // for "first". With 60001 instead, Read's range check reports the key's permitted range.
        if (read.ec != std::errc())
            value.number = kLongestMs + 1LL;  // out of every range a number may have
    }
    while (at < line.size() && IsBlank(line[at]))
        ++at;
    if (at < line.size() && line[at] != '#')
        return "is followed by more than a comment";
    // "line" has a format of its own, which ReadLine checks later.
    return key.type == Type::kText && std::strcmp(key.name, "line") != 0 ? CheckFields(key, value.text) : "";
}

}

// Syntax faults come first, in line order; faults between keys are looked for after the whole text
// has parsed. On failure `description` is untouched.
std::string Read(const std::string& text, Description& description, int& lineAtFault)
{
    std::map<std::string, Value> values;
    const auto fault = [&lineAtFault](int line, const std::string& reason) {
        lineAtFault = line;
        return reason;
    };
    int number = 0;
    // `<=` lets empty text, or the empty piece after a final line feed, pass through as a blank
    // line. The last piece sets `start` to size + 1, which ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string::npos)
            stop = text.size();
        std::string line = text.substr(start, stop - start);
        start = stop + 1;
        ++number;
        // Accepts text with CRLF line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::size_t at = 0;
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        if (at == line.size() || line[at] == '#')
            continue;
        const std::size_t nameStart = at;
        // The cast matters: isalnum is undefined for negative values, which bytes above 0x7F can
        // be where char is signed.
        while (at < line.size() && (std::isalnum(static_cast<unsigned char>(line[at])) || line[at] == '-' ||
                                    line[at] == '_'))
            ++at;
        const std::string name = line.substr(nameStart, at - nameStart);
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        if (name.empty() || at == line.size() || line[at] != '=')
            return fault(number, "is not KEY = VALUE");
        const Key* key = FindKey(name);
        if (key == nullptr)
            return fault(number, "unknown key " + name);
        if (values.count(name) != 0)
            return fault(number, name + " given twice");
        for (++at; at < line.size() && IsBlank(line[at]);)
            ++at;
        Value value;
        value.line = number;
        const std::string problem = ReadValue(*key, line, at, value);
        if (!problem.empty())
            return fault(number, name + " " + problem);
        values[name] = std::move(value);
    }

    const auto has = [&values](const char* name) { return values.count(name) != 0; };
    const auto lineOf = [&values](const char* name) { return values.at(name).line; };
    // An absent key leaves `field` alone, so the defaults of Description stand.
    const auto take = [&values](const char* name, std::string& field) {
        const auto found = values.find(name);
        if (found != values.end())
            field = found->second.text;
    };
    if (!has("move"))
        return fault(0, "no move command");
    // Each pair is listed both ways round, so that either key alone is refused and the fault names
    // the line of the one present.
    for (const auto& pair : {std::make_pair("query", "position"), std::make_pair("position", "query"),
                             std::make_pair("forward", "backward"), std::make_pair("backward", "forward")})
        if (has(pair.first) && !has(pair.second))
            return fault(lineOf(pair.first), std::string(pair.first) + " without " + pair.second);
    Description read;
    if (has("line")) {
        const std::string problem = ReadLine(values.at("line").text, read.line);
        if (!problem.empty())
            return fault(lineOf("line"), "line " + problem);
    }
    // Both endings must be settled before the loop over the patterns below, which searches for
    // them.
    take("end", read.end);
    take("answer-end", read.answerEnd);
    // An empty ending would be found in any text, so each pattern would be refused below for
    // holding it.
    for (const char* name : {"end", "answer-end"})
        if (has(name) && values.at(name).text.empty())
            return fault(lineOf(name), std::string(name) + " is empty");
    for (const char* name : {"first", "answer-ms", "move-ms"}) {
        if (!has(name))
            continue;
        const long long value = values.at(name).number;
        const bool first = std::strcmp(name, "first") == 0;
        // The range is checked while the value is still a long long, so the cast to int below
        // cannot lose anything.
        if (first ? (value != 0 && value != 1) : (value < 1 || value > kLongestMs))
            return fault(lineOf(name), std::string(name) + (first ? " must be 0 or 1" : " must be 1 to 60000"));
        (first ? read.first : std::strcmp(name, "answer-ms") == 0 ? read.answerMs : read.moveMs) =
            static_cast<int>(value);
    }
    struct Field {
        const char* name;
        std::string* text;
        bool command;
    };
    // `command` picks the ending a text is checked against: `end` for what is sent to the device,
    // `answer-end` for what it sends back.
    const Field fields[] = {{"move", &read.move, true},         {"moved", &read.moved, false},
                            {"refused", &read.refused, false},  {"query", &read.query, true},
                            {"position", &read.position, false}, {"forward", &read.forward, true},
                            {"backward", &read.backward, true}, {"home", &read.home, true}};
    for (const Field& field : fields) {
        if (!has(field.name))
            continue;
        take(field.name, *field.text);
        const std::string& ending = field.command ? read.end : read.answerEnd;
        // In Description an empty text means that the feature is absent, so a key that is given
        // must not be empty.
        if (field.text->empty())
            return fault(lineOf(field.name), std::string(field.name) + " is empty");
        // The ending inside a text would cut it short: with the default end, a move of "M{n}\r" is
        // refused, since the ending is not part of the pattern.
        if (field.text->find(ending) != std::string::npos)
            return fault(lineOf(field.name), std::string(field.name) + " holds the end of " +
                                                 (field.command ? "a command (end)" : "an answer (answer-end)"));
    }
    description = read;
    lineAtFault = 0;
    return "";
}

// Replaces the first occurrence, so "M{n}" with 12 gives "M12"; a pattern without the field comes
// back unchanged.
std::string Fill(const std::string& pattern, const char* field, long long value)
{
    const std::size_t at = pattern.find(field);
    if (at == std::string::npos)
        return pattern;
    return pattern.substr(0, at) + std::to_string(value) + pattern.substr(at + std::strlen(field));
}

// Compares the text before and after the field, then requires all that lies between to be digits.
// Pattern "P{n}." has at = 1 and after = 1, so "P12." gives 12. Use `value` only on true: "P12x."
// returns false but has already stored 12.
bool Match(const std::string& pattern, const char* field, const std::string& answer, long long& value)
{
    const std::size_t at = pattern.find(field);
    // Wraps round when the field is absent, which is harmless because the npos test comes before
    // any use of `after`.
    const std::size_t after = pattern.size() - at - std::strlen(field);
    // The 1 in the length test reserves room for at least one digit, so `*begin` below lies inside
    // the answer and the two ends cannot overlap.
    if (at == std::string::npos || answer.size() < at + after + 1 || answer.compare(0, at, pattern, 0, at) != 0 ||
        answer.compare(answer.size() - after, after, pattern, pattern.size() - after, after) != 0)
        return false;
    const char* begin = answer.data() + at;
    const char* end = answer.data() + answer.size() - after;
    // Keeps out a minus sign, which from_chars would accept.
    if (*begin < '0' || *begin > '9')
        return false;
    const auto read = std::from_chars(begin, end, value);
    // A number too large for long long fails through `ec`, even when all its characters are
    // digits.
    return read.ec == std::errc() && read.ptr == end;
}

}
