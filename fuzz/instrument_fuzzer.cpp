// The instrument file's reader, from text in memory. Whatever the text, the
// reader returns: a file it takes names at least one changer, each as the
// rules have it (a plain name, a kind, 1 to 9999 positions, labels that are
// there, none twice, no more than the positions, no control character in a
// label or a port, a port of a port's form), at lines of the file in the
// file's order; a file it refuses gives "FILE:LINE: reason" with a line of
// the file, a reason that does not begin with the parser's own names and
// holds nothing a terminal would take as a command, and no changer.
#include "FuzzLine.h"

#include <Instrument.h>
#include <OptiswapC.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

namespace {

const char kFile[] = "fuzz.toml";

bool HoldsControl(const std::string& text, bool tabToo)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c >= 0x80 && c <= 0x9F && i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xC2;
        if ((c < 0x20 && (tabToo || c != '\t')) || c == 0x7F || c1)
            return true;
    }
    return false;
}

bool IsPlainName(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

void CheckChanger(const instrument::Changer& changer, int lines)
{
    if (!IsPlainName(changer.name) || changer.kind == nullptr)
        FuzzFault("a changer without a plain name or a kind");
    if (changer.positions < 1 || changer.positions > 9999 ||
        changer.labels.size() > static_cast<std::size_t>(changer.positions))
        FuzzFault("positions out of range, or more labels than positions");
    std::set<std::string> seen;
    for (const std::string& label : changer.labels)
        if (label.empty() || HoldsControl(label, false) || !seen.insert(label).second)
            FuzzFault("an empty label, one twice, or one with a control character");
    if (HoldsControl(changer.port, false) || (!changer.port.empty() && optiswap_check_port_no(changer.port.c_str()) != 0))
        FuzzFault("a port with a control character, or of no port's form");
    if (changer.line < 1 || changer.line > lines)
        FuzzFault("a changer's line is not a line of the file");
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(data, data + size);
    const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    instrument::Instrument read;
    std::string error;
    if (instrument::ReadText(kFile, text, read, error)) {
        if (read.changers.empty() || read.file != kFile)
            FuzzFault("a file taken names no changer");
        int previous = 0;
        for (const instrument::Changer& changer : read.changers) {
            CheckChanger(changer, lines);
            if (changer.line < previous || read.Find(changer.name) != &changer)
                FuzzFault("changers out of the file's order, or two of one name");
            previous = changer.line;
        }
        return 0;
    }
    const std::string where = std::string(kFile) + ":";
    std::size_t digits = where.size();
    while (digits < error.size() && error[digits] >= '0' && error[digits] <= '9')
        ++digits;
    if (error.compare(0, where.size(), where) != 0 || digits == where.size() || error.compare(digits, 2, ": ") != 0)
        FuzzFault("a refusal not of the form FILE:LINE: reason");
    const long line = std::stol(error.substr(where.size(), digits - where.size()));
    if (line < 1 || line > lines)
        FuzzFault("a refusal's line is not a line of the file");
    const std::string reason = error.substr(digits + 2);
    if (reason.compare(0, 6, "toml::") == 0 || reason.compare(0, 7, "[error]") == 0 || HoldsControl(error, true))
        FuzzFault("a refusal with the parser's names or a control character in it");
    if (!read.changers.empty())
        FuzzFault("a refused file left changers");
    return 0;
}
