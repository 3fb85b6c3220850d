/*
 * Reads a TOML file of lens changers into an Instrument and looks up changers, labels and
 * positions in it. Read parses the file and passes each table under "changers" to ReadChanger,
 * which checks it key by key. A fault is thrown with its line, and Read turns it into a
 * "path:line: reason" text and empties the list, so a reported failure leaves no changers behind.
 * Positions count from 1 throughout, which leaves 0 free to mean that none was found.
 */
#include "Instrument.h"

#include <OptiswapC.h>

#include <toml.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace instrument {

namespace {

using Value = toml::basic_value<toml::discard_comments, std::map, std::vector>;

// A fault of the file, at a line of it.
struct Fault {
    int line;
    std::string reason;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

int LineOf(const Value& value) { return static_cast<int>(value.location().line()); }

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

// Returns the value it was given, so that a check and the access can stand in one expression. For
// an array only the type itself is checked here; ReadChanger checks the elements.
const Value& Expect(const Value& value, toml::value_t type, const std::string& what)
{
    if (value.type() != type)
        throw Fault{LineOf(value), what + " must be " + (type == toml::value_t::string    ? "a string"
                                                          : type == toml::value_t::integer ? "an integer"
                                                          : type == toml::value_t::array   ? "an array of strings"
                                                                                           : "a table")};
    return value;
}

Changer ReadChanger(const std::string& name, const Value& table)
{
    const std::string where = "changer " + Quoted(name);
    if (!IsPlainName(name))
        throw Fault{LineOf(table), where + ": a name is letters, digits, '-' and '_'"};
    Expect(table, toml::value_t::table, where);
    Changer changer;
    changer.name = name;
    changer.line = LineOf(table);
    // Kept until the loop is over, because the map yields keys in alphabetical order and not as
    // written, and the checks below need several keys together. They point into the table, which
    // outlives them.
    const Value* positions = nullptr;
    const Value* labels = nullptr;
    const Value* port = nullptr;
    for (const auto& [key, value] : table.as_table()) {
        if (key == "kind") {
            const std::string& kind = Expect(value, toml::value_t::string, where + ": kind").as_string().str;
            changer.kind = FindLensChangerKind(kind.c_str());
            if (changer.kind == nullptr)
                throw Fault{LineOf(value), where + ": unknown kind " + Quoted(kind) + " (" + KindNames() + ")"};
        } else if (key == "port") {
            port = &Expect(value, toml::value_t::string, where + ": port");
        } else if (key == "positions") {
            positions = &Expect(value, toml::value_t::integer, where + ": positions");
        } else if (key == "labels") {
            labels = &Expect(value, toml::value_t::array, where + ": labels");
        } else {
            throw Fault{LineOf(value), where + ": unknown key " + Quoted(key) + " (kind, port, positions, labels)"};
        }
    }
    if (changer.kind == nullptr)
        throw Fault{changer.line, where + ": no kind (" + KindNames() + ")"};
    if (port != nullptr) {
        changer.port = port->as_string().str;
        const int code = optiswap_check_port_no(changer.port.c_str());
        if (code != 0)
            throw Fault{LineOf(*port), where + ": bad port " + Quoted(changer.port) + ": " + optiswap_error_text(code)};
    }
    if (labels != nullptr) {
        std::set<std::string> seen;
        for (const Value& label : labels->as_array()) {
            const std::string& text = Expect(label, toml::value_t::string, where + ": a label").as_string().str;
            // An empty label could not be told from the empty text LabelOf returns for a position
            // without one.
            if (text.empty())
                throw Fault{LineOf(label), where + ": a label is empty"};
            // PositionOf finds the first match only, so a second position with the same label
            // could not be reached by it.
            if (!seen.insert(text).second)
                throw Fault{LineOf(label), where + ": label " + Quoted(text) + " appears twice"};
            changer.labels.push_back(text);
        }
    }
    if (positions != nullptr) {
        const auto count = positions->as_integer();
        // Checked in TOML's wider integer type, before the cast to int could turn a huge number
        // into one within the range.
        if (count < 1 || count > 9999)
            throw Fault{LineOf(*positions), where + ": positions must be 1 to 9999, not " + std::to_string(count)};
        changer.positions = static_cast<int>(count);
    } else {
        // Without a count, three labels make three positions; with no labels, or an empty array of
        // them, the kind's usual count applies.
        changer.positions = changer.labels.empty() ? changer.kind->m_nPositions : static_cast<int>(changer.labels.size());
    }
    // Fewer labels than positions are allowed: with four labels for six positions, 5 and 6 simply
    // have none.
    if (static_cast<int>(changer.labels.size()) > changer.positions)
        throw Fault{LineOf(*labels), where + ": " + std::to_string(changer.labels.size()) + " labels for " +
                                         std::to_string(changer.positions) + " positions"};
    return changer;
}

// The first line of a TOML error, without the parser's own function name.
std::string SyntaxReason(const char* what)
{
    std::string reason(what);
    reason = reason.substr(0, reason.find('\n'));
    if (reason.compare(0, 8, "[error] ") == 0)
        reason.erase(0, 8);
    // Cuts up to the first ": ", so "toml::parse_key: bad key" becomes "bad key".
    if (reason.compare(0, 6, "toml::") == 0 && reason.find(": ") != std::string::npos)
        reason.erase(0, reason.find(": ") + 2);
    return reason;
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

bool Read(const std::string& path, Instrument& instrument, std::string& error)
{
    // Clears whatever an earlier read left in the caller's object. The error text is written only
    // on failure.
    instrument = Instrument{path, {}};
    try {
        const Value data = toml::parse<toml::discard_comments, std::map, std::vector>(path);
        // Unknown keys come before the missing table, so that a misspelt "changer" is reported by
        // name and line.
        for (const auto& [key, value] : data.as_table())
            if (key != "changers")
                throw Fault{LineOf(value), "unknown key " + Quoted(key) + " (changers)"};
        if (!data.contains("changers"))
            throw Fault{1, "the file names no changer: one [changers.NAME] table each"};
        const Value& changers = Expect(data.at("changers"), toml::value_t::table, "changers");
        for (const auto& [name, table] : changers.as_table())
            instrument.changers.push_back(ReadChanger(name, table));
        if (instrument.changers.empty())
            throw Fault{LineOf(changers), "the file names no changer: one [changers.NAME] table each"};
        // The map gave the changers by name; sorting by line restores the order of the file.
        std::sort(instrument.changers.begin(), instrument.changers.end(),
                  [](const Changer& a, const Changer& b) { return a.line < b.line; });
        return true;
    } catch (const Fault& fault) {
        error = path + ":" + std::to_string(fault.line) + ": " + fault.reason;
    } catch (const toml::exception& fault) {
        error = path + ":" + std::to_string(fault.location().line()) + ": " + SyntaxReason(fault.what());
    } catch (const std::runtime_error&) {
        error = path + ": cannot be read";  // toml11's only other failure: a file it cannot open
    }
    instrument.changers.clear();
    return false;
}

}
