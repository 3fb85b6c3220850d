#include "Instrument.h"

#include <OptiswapC.h>

#include <toml.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace instrument {

namespace {

// What no instrument file comes near: a larger, deeper or denser file is
// refused before the parser, which recurses for each level and takes time for
// each value by the length of its line, sees it.
const std::size_t kLargestFile = 1 << 20;
const int kDeepestNesting = 8;
const int kMostValuesOnALine = 256;
const char kByteOrderMark[] = "\xEF\xBB\xBF";

using Value = toml::basic_value<toml::discard_comments, std::map, std::vector>;

// A fault of the file, at the line of the byte at `offset`.
struct Fault {
    std::size_t offset;
    std::string reason;
};

// A control character of ASCII (C0 or DEL), or the second byte of a C1
// control's UTF-8 (0xC2 0x80-0x9F): what a terminal may take as a command.
bool IsControl(const std::string& text, std::size_t at)
{
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F)
        return true;
    return byte >= 0x80 && byte <= 0x9F && at > 0 && static_cast<unsigned char>(text[at - 1]) == 0xC2;
}

// `text`, safe to print: a control character written as TOML writes it (\u001B).
std::string Escaped(const std::string& text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string escaped;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (!IsControl(text, at)) {
            escaped += text[at];
            continue;
        }
        if (byte >= 0x80)
            escaped.pop_back();  // the 0xC2 before it
        escaped += {'\\', 'u', '0', '0', kDigits[byte >> 4], kDigits[byte & 0xF]};
    }
    return escaped;
}

// `text` in quotes, safe to print, its quotes and backslashes escaped.
std::string Quoted(const std::string& text)
{
    std::string quoted;
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return "\"" + Escaped(quoted) + "\"";
}

bool HoldsControl(const std::string& text)
{
    for (std::size_t at = 0; at < text.size(); ++at)
        if (IsControl(text, at) && text[at] != '\t')
            return true;
    return false;
}

// Where `value` begins in the text. Its line is counted once a fault is
// found: the parser's own count starts from the top each time it is asked.
std::size_t OffsetOf(const Value& value)
{
    const auto* region = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(value));
    return region == nullptr ? 0 : static_cast<std::size_t>(region->first() - region->begin());
}

// A name that a URL, a command line and a Tango property carry unchanged.
bool IsPlainName(const std::string& name)
{
    // Compared by ranges because isalnum depends on the locale and must not be given a negative
    // char.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string KindNames()
{
    std::string names;
    // Relies on FindLensChangerKind returning null for the first index past the last kind.
    for (int kind = 0; const CLensChangerKind* row = FindLensChangerKind(kind); ++kind)
        names += (names.empty() ? "" : ", ") + std::string(row->m_pszName);
    return names;
}

const Value& Expect(const Value& value, toml::value_t type, const std::string& what)
{
    if (value.type() != type)
        throw Fault{OffsetOf(value), what + " must be " + (type == toml::value_t::string    ? "a string"
                                                          : type == toml::value_t::integer ? "an integer"
                                                          : type == toml::value_t::array   ? "an array of strings"
                                                                                           : "a table")};
    return value;
}

// Whether each changer of `kind` is made from a description of its
// protocol: the row that has no way to make one without it.
bool TakesDescription(const CLensChangerKind& kind)
{
    return kind.m_pfnCreate == nullptr;
}

// TOML's short escape of `c` (\r for CR), or 0 for none.
char ShortEscape(char c)
{
    switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
    }
}

// `text` as a TOML basic string: what the library's description reads.
std::string BasicString(const std::string& text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (const char escape = ShortEscape(c))
            quoted += {'\\', escape};
        else if (byte < 0x20 || byte == 0x7F)
            quoted += {'\\', 'u', '0', '0', kDigits[byte >> 4], kDigits[byte & 0xF]};
        else
            quoted += c;
    }
    return quoted + "\"";
}

// The protocol table as the library's description: one key a line, in the
// file's order, checked by the library. A value that is neither text nor a
// whole number is handed over as neither, so that the check says which the
// key takes. A fault is put at the line of the key it names; one of the
// whole at the protocol table's, or where it has none of its own (dotted
// keys), at `whole`, the changer's.
std::string Description(const std::string& where, const Value& protocol, std::size_t whole)
{
    std::vector<std::pair<std::size_t, std::string>> lines;
    for (const auto& [key, value] : protocol.as_table()) {
        std::string line = key + " = ";
        if (value.is_string())
            line += BasicString(value.as_string().str);
        else if (value.is_integer())
            line += std::to_string(value.as_integer());
        else
            line += "(" + toml::stringize(value.type()) + ")";  // which the check refuses as the key's wrong type
        lines.emplace_back(OffsetOf(value), line);
    }
    std::sort(lines.begin(), lines.end());
    std::string description;
    for (const auto& [at, line] : lines)
        description += line + "\n";
    int line = 0;
    if (const char* wrong = optiswap_check_description(description.c_str(), &line))
        throw Fault{line >= 1 && line <= static_cast<int>(lines.size()) ? lines[line - 1].first
                    : OffsetOf(protocol) != 0                          ? OffsetOf(protocol)
                                                                        : whole,
                    where + ": protocol: " + wrong};
    return description;
}

// The changer of `table`, and where its table begins.
std::pair<std::size_t, Changer> ReadChanger(const std::string& name, const Value& table)
{
    const std::string where = "changer " + Quoted(name);
    if (!IsPlainName(name))
        throw Fault{OffsetOf(table), where + ": a name is letters, digits, '-' and '_'"};
    Expect(table, toml::value_t::table, where);
    Changer changer;
    changer.name = name;
    const std::size_t offset = OffsetOf(table);
    const Value* positions = nullptr;
    const Value* labels = nullptr;
    const Value* port = nullptr;
    const Value* settleMs = nullptr;
    const Value* answerMs = nullptr;
    const Value* protocol = nullptr;
    for (const auto& [key, value] : table.as_table()) {
        if (key == "kind") {
            const std::string& kind = Expect(value, toml::value_t::string, where + ": kind").as_string().str;
            changer.kind = FindLensChangerKind(kind.c_str());
            if (changer.kind == nullptr)
                throw Fault{OffsetOf(value), where + ": unknown kind " + Quoted(kind) + " (" + KindNames() + ")"};
        } else if (key == "port") {
            port = &Expect(value, toml::value_t::string, where + ": port");
        } else if (key == "positions") {
            positions = &Expect(value, toml::value_t::integer, where + ": positions");
        } else if (key == "labels") {
            labels = &Expect(value, toml::value_t::array, where + ": labels");
        } else if (key == "settle-ms") {
            settleMs = &Expect(value, toml::value_t::integer, where + ": settle-ms");
        } else if (key == "answer-ms") {
            answerMs = &Expect(value, toml::value_t::integer, where + ": answer-ms");
        } else if (key == "protocol") {
            protocol = &Expect(value, toml::value_t::table, where + ": protocol");
        } else {
            throw Fault{OffsetOf(value), where + ": unknown key " + Quoted(key) +
                                             " (kind, port, positions, labels, settle-ms, answer-ms, protocol)"};
        }
    }
    if (changer.kind == nullptr)
        throw Fault{offset, where + ": no kind (" + KindNames() + ")"};
    if (protocol != nullptr && !TakesDescription(*changer.kind))
        throw Fault{OffsetOf(*protocol), where + ": a protocol is for a changer of kind \"described\", not " +
                                             Quoted(changer.kind->m_pszName)};
    if (protocol == nullptr && TakesDescription(*changer.kind))
        throw Fault{offset, where + ": a described changer needs its [changers." + name + ".protocol] table"};
    if (protocol != nullptr)
        changer.description = Description(where, *protocol, offset);
    // A described changer's times are its protocol's, in one place.
    const std::tuple<const Value*, const char*, const char*> times[] = {{settleMs, "settle-ms", "move-ms"},
                                                                         {answerMs, "answer-ms", "answer-ms"}};
    for (const auto& [given, key, own] : times)
        if (given != nullptr && protocol != nullptr)
            throw Fault{OffsetOf(*given), where + ": a described changer's " + key + " is its protocol's " + own};
    if (port != nullptr) {
        changer.port = port->as_string().str;
        if (HoldsControl(changer.port))
            throw Fault{OffsetOf(*port), where + ": port " + Quoted(changer.port) + " holds a control character"};
        const int code = optiswap_check_port_no(changer.port.c_str());
        if (code != 0)
            throw Fault{OffsetOf(*port), where + ": bad port " + Quoted(changer.port) + ": " + optiswap_error_text(code)};
    }
    if (settleMs != nullptr) {
        if (const char* wrong = optiswap_check_settle_ms(changer.kind->m_nKind, settleMs->as_integer()))
            throw Fault{OffsetOf(*settleMs), where + ": settle-ms " + wrong};
        changer.settleMs = static_cast<int>(settleMs->as_integer());
    }
    if (answerMs != nullptr) {
        if (const char* wrong = optiswap_check_answer_ms(changer.kind->m_nKind, answerMs->as_integer()))
            throw Fault{OffsetOf(*answerMs), where + ": answer-ms " + wrong};
        changer.answerMs = static_cast<int>(answerMs->as_integer());
    }
    if (labels != nullptr) {
        std::set<std::string> seen;
        for (const Value& label : labels->as_array()) {
            const std::string& text = Expect(label, toml::value_t::string, where + ": a label").as_string().str;
            if (text.empty())
                throw Fault{OffsetOf(label), where + ": a label is empty"};
            if (HoldsControl(text))
                throw Fault{OffsetOf(label), where + ": label " + Quoted(text) + " holds a control character"};
            if (!seen.insert(text).second)
                throw Fault{OffsetOf(label), where + ": label " + Quoted(text) + " appears twice"};
            changer.labels.push_back(text);
        }
    }
    if (positions != nullptr) {
        const auto count = positions->as_integer();
        if (count < 1 || count > 9999)
            throw Fault{OffsetOf(*positions), where + ": positions must be 1 to 9999, not " + std::to_string(count)};
        changer.positions = static_cast<int>(count);
    } else {
        changer.positions = changer.labels.empty() ? changer.kind->m_nPositions : static_cast<int>(changer.labels.size());
    }
    if (static_cast<int>(changer.labels.size()) > changer.positions)
        throw Fault{OffsetOf(*labels), where + ": " + std::to_string(changer.labels.size()) + " labels for " +
                                         std::to_string(changer.positions) + " positions"};
    return {offset, changer};
}

// The line of the byte at `at`, counted from 1.
int LineAt(const std::string& text, std::size_t at)
{
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// Where `text` stops being UTF-8, or npos: as strict as the standard (no
// overlong form, no surrogate, nothing beyond U+10FFFF), as Python reads it.
std::size_t FirstNonUtf8(const std::string& text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        unsigned char lowest = 0x80, highest = 0xBF;  // the second byte's range
        if (lead < 0x80) {
            ++at;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            lowest = lead == 0xE0 ? 0xA0 : 0x80;
            highest = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            lowest = lead == 0xF0 ? 0x90 : 0x80;
            highest = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return at;
        }
        for (std::size_t i = 1; i < length; ++i) {
            if (at + i >= text.size())
                return at;
            const auto byte = static_cast<unsigned char>(text[at + i]);
            if (i == 1 ? byte < lowest || byte > highest : byte < 0x80 || byte > 0xBF)
                return at;
        }
        at += length;
    }
    return std::string::npos;
}

// Refuses what the parser cannot take in bounded stack and time, outside
// strings and comments. It recurses into arrays and inline tables, and a
// dotted key costs it time for each of its dots: the depth is the brackets
// and braces open, plus the dots of the key (or number) being read. Each
// value costs it time for the length of its line: a line holds no more
// values (commas) than kMostValuesOnALine.
void CheckStructure(const std::string& text)
{
    enum class In { kText, kComment, kBasic, kLiteral, kLongBasic, kLongLiteral } in = In::kText;
    int open = 0;
    int dots = 0;
    int commas = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool tripled = text.compare(at, 3, std::string(3, c)) == 0;
        switch (in) {
        case In::kText:
            if (c == '#') {
                in = In::kComment;
            } else if (c == '"' || c == '\'') {
                in = c == '"' ? (tripled ? In::kLongBasic : In::kBasic) : (tripled ? In::kLongLiteral : In::kLiteral);
                at += tripled ? 2 : 0;
            } else if (c == '[' || c == '{') {
                ++open;
                dots = 0;
            } else if (c == ']' || c == '}') {
                open = std::max(open - 1, 0);
                dots = 0;
            } else if (c == '.') {
                ++dots;
            } else if (c == '=' || c == ',' || c == '\n') {
                dots = 0;
                commas = c == ',' ? commas + 1 : c == '\n' ? 0 : commas;
            }
            if (open + dots > kDeepestNesting)
                throw Fault{at, "nested deeper than " + std::to_string(kDeepestNesting) +
                                    " levels of arrays, tables and dotted keys"};
            if (commas > kMostValuesOnALine)
                throw Fault{at, "more than " + std::to_string(kMostValuesOnALine) +
                                    " values on one line (an array may take many lines)"};
            break;
        case In::kComment:
            if (c == '\n') {
                in = In::kText;
                dots = 0;
                commas = 0;
            }
            break;
        case In::kBasic:
            if (c == '\\')
                ++at;  // an escaped character, a quote among them
            else if (c == '"' || c == '\n')
                in = In::kText;  // a newline: an unclosed string, where the parser stops
            break;
        case In::kLiteral:
            if (c == '\'' || c == '\n')
                in = In::kText;
            break;
        case In::kLongBasic:
        case In::kLongLiteral:
            if (c == '\\' && in == In::kLongBasic) {
                ++at;
            } else if (c == (in == In::kLongBasic ? '"' : '\'') && tripled) {
                // The string's last quotes may be its own: the run of quotes ends it.
                while (at + 1 < text.size() && text[at + 1] == c)
                    ++at;
                in = In::kText;
            }
            break;
        }
    }
}

// What the parser may safely be given: UTF-8, in a structure it reads in bounded stack and time.
void CheckText(const std::string& text)
{
    const std::size_t notUtf8 = FirstNonUtf8(text);
    if (notUtf8 != std::string::npos)
        throw Fault{notUtf8, "not UTF-8 text"};
    CheckStructure(text);
}

const char kTooLarge[] = "is larger than 1 MiB, more than an instrument file needs";
const char kFolder[] = "is a folder, not a file";
const char kNotAFile[] = "is not a file (a device or a pipe)";
const char kUnreadable[] = "cannot be read";

// The bytes of the file at `path`, a regular file of at most kLargestFile
// bytes; else false with the reason. A pipe or a device is refused before
// anything is read from it, and opening one does not wait for a writer.
#ifdef _WIN32
bool ReadFileText(const std::string& path, std::string& text, std::string& reason)
{
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        reason = kFolder;
        return false;
    }
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = kUnreadable;
        return false;
    }
    LARGE_INTEGER size{};
    reason = GetFileType(file) != FILE_TYPE_DISK                                         ? kNotAFile
             : !GetFileSizeEx(file, &size)                                               ? kUnreadable
             : static_cast<unsigned long long>(size.QuadPart) > kLargestFile ? kTooLarge
                                                                                         : "";
    // Read to the end, as the file may have grown since.
    char buffer[65536];
    DWORD got = 0;
    while (reason.empty() && text.size() <= kLargestFile && ReadFile(file, buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    if (reason.empty() && text.size() > kLargestFile)
        reason = kTooLarge;
    return reason.empty();
}
#else
bool ReadFileText(const std::string& path, std::string& text, std::string& reason)
{
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        reason = kUnreadable;
        return false;
    }
    struct stat status {};
    reason = fstat(file, &status) != 0                                   ? kUnreadable
             : S_ISDIR(status.st_mode)                                   ? kFolder
             : !S_ISREG(status.st_mode)                                  ? kNotAFile
             : static_cast<unsigned long long>(status.st_size) > kLargestFile ? kTooLarge
                                                                         : "";
    // Read to the end, as the file may have grown since, but never beyond the limit.
    char buffer[65536];
    ssize_t got = 0;
    while (reason.empty() && text.size() <= kLargestFile && (got = read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    close(file);
    if (reason.empty() && (got < 0 || text.size() > kLargestFile))
        reason = got < 0 ? kUnreadable : kTooLarge;
    return reason.empty();
}
#endif

// The first line of a TOML error, without the parser's own function name.
std::string SyntaxReason(const char* what)
{
    std::string reason(what);
    reason = reason.substr(0, reason.find('\n'));
    if (reason.compare(0, 8, "[error] ") == 0)
        reason.erase(0, 8);
    if (reason.compare(0, 6, "toml::") == 0)
        reason.erase(0, reason.find(": ") == std::string::npos ? std::string::npos : reason.find(": ") + 2);
    // The parser's text may quote the file: its control characters are shown as escapes.
    return reason.empty() ? "not TOML" : Escaped(reason);
}

}

int Changer::PositionOf(const std::string& label) const
{
    const auto found = std::find(labels.begin(), labels.end(), label);
    return found == labels.end() ? 0 : static_cast<int>(found - labels.begin()) + 1;
}

std::string Changer::LabelOf(int position) const
{
    return position >= 1 && position <= static_cast<int>(labels.size()) ? labels[position - 1] : std::string();
}

int Changer::Read(const std::string& text) const
{
    // A label wins over a number: with the labels "2" and "1", the text "2" means position 1.
    if (const int labelled = PositionOf(text))
        return labelled;
    int number = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number must take up the whole text, so "3x", " 3" and "+3" give 0, as does one too large
    // for an int.
    if (text.empty() || read.ec != std::errc() || read.ptr != text.data() + text.size())
        return 0;
    return number >= 1 && number <= positions ? number : 0;
}

const Changer* Instrument::Find(const std::string& name) const
{
    // The pointer returned leads into the vector and holds only until the list is changed.
    for (const Changer& changer : changers)
        if (changer.name == name)
            return &changer;
    return nullptr;
}

bool ReadText(const std::string& file, std::string text, Instrument& instrument, std::string& error)
{
    instrument = Instrument{file, {}};
    if (text.compare(0, 3, kByteOrderMark) == 0)
        text.erase(0, 3);
    try {
        CheckText(text);
        std::istringstream stream(text);
        const Value data = toml::parse<toml::discard_comments, std::map, std::vector>(stream, file);
        for (const auto& [key, value] : data.as_table())
            if (key != "changers")
                throw Fault{OffsetOf(value), "unknown key " + Quoted(key) + " (changers)"};
        if (!data.contains("changers"))
            throw Fault{0, "the file names no changer: one [changers.NAME] table each"};
        const Value& changers = Expect(data.at("changers"), toml::value_t::table, "changers");
        std::vector<std::pair<std::size_t, Changer>> read;
        for (const auto& [name, table] : changers.as_table())
            read.push_back(ReadChanger(name, table));
        if (read.empty())
            throw Fault{OffsetOf(changers), "the file names no changer: one [changers.NAME] table each"};
        // In the file's order, each with its line, counted in one pass.
        std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t counted = 0;
        int line = 1;
        for (auto& [offset, changer] : read) {
            line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                                text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
            counted = offset;
            changer.line = line;
            instrument.changers.push_back(std::move(changer));
        }
        return true;
    } catch (const Fault& fault) {
        error = file + ":" + std::to_string(LineAt(text, fault.offset)) + ": " + fault.reason;
    } catch (const toml::exception& fault) {
        // The parser ends the text with a newline of its own: a fault at the end is on the file's last line.
        const int line = std::min(static_cast<int>(fault.location().line()), LineAt(text, text.size()));
        error = file + ":" + std::to_string(line) + ": " + SyntaxReason(fault.what());
    }
    instrument.changers.clear();
    return false;
}

bool Read(const std::string& path, Instrument& instrument, std::string& error)
{
    std::string text;
    std::string reason;
    if (!ReadFileText(path, text, reason)) {
        instrument = Instrument{path, {}};
        error = path + ": " + reason;
        return false;
    }
    return ReadText(path, std::move(text), instrument, error);
}

}
