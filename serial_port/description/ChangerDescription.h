// A changer described by its protocol rather than coded: the text that
// describes it, read and checked once here for the library, its controller
// and the emulated device that plays it. The text is lines `key = value`,
// value a TOML basic string or a decimal integer, with blank lines and `#`
// comments.
#ifndef OPTISWAP_CHANGER_DESCRIPTION_H
#define OPTISWAP_CHANGER_DESCRIPTION_H

#include <string>

namespace described {

// The line's settings, as "9600 8N1" says them.
struct LineSettings {
    long bitRate = 9600;
    int dataBits = 8;
    char parity = 'N';      // N, O, E, M or S
    int stopHalves = 2;     // stop bits in halves: 2, 3 or 4
};

struct Description {
    LineSettings line;
    std::string end = "\r";        // ends each command
    std::string answerEnd = "\r";  // ends each answer
    int first = 1;                 // the device's number of the first position
    std::string move;              // with {n}
    std::string moved;             // empty: moves are not confirmed
    std::string refused;           // with {e}; empty: none
    std::string query;             // empty: no query
    std::string position;          // with {n}
    std::string forward, backward, home;  // empty: none
    int answerMs = 50;
    int moveMs = 1000;

    bool Confirms() const { return !moved.empty(); }
    bool Reports() const { return !query.empty(); }
    bool Steps() const { return !forward.empty(); }
    bool Homes() const { return !home.empty(); }
};

// The longest answer-ms and move-ms: a minute.
const int kLongestMs = 60000;

// Reads `text` into `description`. Returns why it cannot work, with the
// 1-based line at fault in `line` (0 for the whole text), or "" when it can.
std::string Read(const std::string& text, Description& description, int& line);

// `pattern` with its field ("{n}" or "{e}") replaced by `value` in decimal.
std::string Fill(const std::string& pattern, const char* field, long long value);
// Whether `answer` is `pattern` with its field replaced by a decimal number,
// which goes into `value`.
bool Match(const std::string& pattern, const char* field, const std::string& answer, long long& value);

}

#endif
