// An instrument file: every changer of a microscope by its name, with its
// kind, its port, its number of positions and a label for each position.
//
//   [changers.objectives]
//   kind = "nikon"
//   port = "3"
//   labels = ["4x", "10x", "20x", "40x", "60x oil", "100x oil"]
//
//   [changers.filters]
//   kind = "turret"
//   port = "/dev/ttyUSB1"
//   settle-ms = 800
//
//   [changers.wheel]
//   kind = "described"
//   port = "/dev/ttyUSB2"
//   protocol = { move = "M{n}", moved = "OK", end = "\r", answer-end = "\r\n" }
//
// Positions are the changer's own numbers, counted from 1: label i names
// position i. docs/instrument.md has the rules.
#ifndef OPTISWAP_TOOLS_INSTRUMENT_H
#define OPTISWAP_TOOLS_INSTRUMENT_H

#include <Optiswap.h>

#include <optional>
#include <string>
#include <vector>

namespace instrument {

struct Changer {
    std::string name;
    const CLensChangerKind* kind = nullptr;
    std::string port;                  // as the file gives it; "" when it gives none
    int positions = 0;
    std::vector<std::string> labels;   // labels[i] names position i + 1; there may be fewer than positions
    std::optional<int> settleMs;       // settle-ms: how long its moves last once sent; none: its kind's
    std::optional<int> answerMs;       // answer-ms: how long its queries wait for the answer; none: its kind's
    std::string description;           // a described changer's protocol, as the library reads it; else ""
    int line = 0;                      // where its table begins in the file

    // The position `label` names, or 0 for none.
    int PositionOf(const std::string& label) const;
    // The label of `position`, or "" for none.
    std::string LabelOf(int position) const;
    // The position `text` stands for: a label, else a number of 1 to
    // positions; 0 when it is neither.
    int Read(const std::string& text) const;
};

struct Instrument {
    std::string file;
    std::vector<Changer> changers;     // in the file's order

    // The changer called `name`, or null.
    const Changer* Find(const std::string& name) const;
};

// Reads and checks the file at `path`. On a fault (TOML it cannot read, an
// unknown key or kind, a duplicate label, more labels than positions, a bad
// port name, a control character in a label, ...) returns false with
// "FILE:LINE: reason" in `error`; "FILE: reason" when it is no file to read
// (a folder, a device, a pipe, over 1 MiB). Bytes that are not UTF-8, and
// nesting deeper or lines denser than a file needs, are refused before the
// TOML parser runs.
bool Read(const std::string& path, Instrument& instrument, std::string& error);
// The same checks of `text`, the contents of a file named `file`.
bool ReadText(const std::string& file, std::string text, Instrument& instrument, std::string& error);

}

#endif
