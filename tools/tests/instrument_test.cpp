// The instrument file's rules, from the table of good and bad files that the
// Python package's reader is held to as well.
#include <Instrument.h>
#include <Optiswap.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Parses the table anew for each test; text that is not JSON makes parse throw, which fails the
// calling test.
nlohmann::json Cases()
{
    std::ifstream file(OPTISWAP_INSTRUMENT_CASES);
    return nlohmann::json::parse(file);
}

// A case's file: its text `times` times over, each character a byte when it
// is given as `bytes` (U+0000 to U+00FF, two bytes each of UTF-8 above 0x7F).
// A reason's {KINDS}: the kinds of the library's table, as the reader lists them.
std::string WithKinds(std::string reason)
{
    std::string kinds;
    for (int kind = 0; const CLensChangerKind* row = FindLensChangerKind(kind); ++kind)
        kinds += (kind == 0 ? "" : ", ") + std::string(row->m_pszName);
    // Only the first {KINDS} is replaced, 7 being its length; a reason without it comes back
    // unchanged.
    const std::size_t at = reason.find("{KINDS}");
    return at == std::string::npos ? reason : reason.replace(at, 7, kinds);
}

std::string FileOf(const nlohmann::json& c)
{
    std::string text = c["file"];
    if (c.value("bytes", false)) {
        std::string bytes;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            // Joins a two-byte UTF-8 character back into one byte: for C3 A9 (U+00E9) the low bits
            // 03 shift to C0, and 29 from the second byte makes it E9. The inner ++i steps over
            // that second byte, so the loop goes on with the next character.
            bytes += byte < 0x80 ? static_cast<char>(byte) : static_cast<char>((byte & 0x03) << 6 | (text[++i] & 0x3F));
        }
        text = bytes;
    }
    std::string file;
    // A case without a count gets its text once.
    for (int i = c.value("times", 1); i > 0; --i)
        file += text;
    return file;
}

// `text` in a file of its own in the test's folder, removed when it goes.
struct TestFile {
    TestFile(const std::string& name, const std::string& text) : path(testing::TempDir() + "instrument-" + name + ".toml")
    {
        // Binary mode keeps the bytes as given, and the temporary stream closes at the end of this
        // statement, before the reader opens the file.
        std::ofstream(path, std::ios::binary) << text;
    }
    // Runs also when an ASSERT leaves the test early, so a failing case does not leave its file
    // behind.
    ~TestFile() { std::remove(path.c_str()); }
    const std::string path;
};

// Case names become part of a file name, so their spaces turn into dashes: "two changers" gives
// "two-changers".
std::string Slug(std::string name)
{
    for (char& c : name)
        if (c == ' ')
            c = '-';
    return name;
}

}

TEST(Instrument, GoodFilesNameTheirChangers)
{
    const nlohmann::json cases = Cases();
    for (const auto& c : cases["good"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        instrument::Instrument read;
        std::string error;
        const TestFile file(Slug(c["name"]), FileOf(c));
        ASSERT_TRUE(instrument::Read(file.path, read, error)) << error;
        // Fatal on a differing count, since the loop below indexes the expected list by the same
        // i.
        ASSERT_EQ(read.changers.size(), c["changers"].size());
        for (std::size_t i = 0; i < read.changers.size(); ++i) {
            const instrument::Changer& changer = read.changers[i];
            const auto& expected = c["changers"][i];
            EXPECT_EQ(changer.name, expected["name"]);
            EXPECT_STREQ(changer.kind->m_pszName, expected["kind"].get<std::string>().c_str());
            EXPECT_EQ(changer.port, expected["port"]);
            EXPECT_EQ(changer.positions, expected["positions"]);
            EXPECT_EQ(changer.labels, expected["labels"].get<std::vector<std::string>>());
            // A case without settle_ms expects no value at all, which is not the same as 0.
            EXPECT_EQ(changer.settleMs, expected.contains("settle_ms") ? std::optional<int>(expected["settle_ms"])
                                                                       : std::nullopt);
            EXPECT_EQ(changer.description, expected.value("description", ""));
            // Compares addresses: Find must return the element of read.changers itself, not merely
            // an equal one.
            EXPECT_EQ(read.Find(changer.name), &changer);
        }
    }
}

TEST(Instrument, BadFilesAreRefusedWithTheFileTheLineAndTheReason)
{
    const nlohmann::json cases = Cases();
    for (const auto& c : cases["bad"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const TestFile file(Slug(c["name"]), FileOf(c));
        const std::string& path = file.path;
        instrument::Instrument read;
        std::string error;
        ASSERT_FALSE(instrument::Read(path, read, error));
        // A refused file leaves no changer half read in the result.
        EXPECT_TRUE(read.changers.empty());
        const int line = c["line"];
        // A line of 0 or less is left out of the prefix: 4 gives "PATH:4: ", 0 gives "PATH: ".
        const std::string where = path + (line > 0 ? ":" + std::to_string(line) : "") + ": ";
        ASSERT_EQ(error.compare(0, where.size(), where), 0) << error;
        // A null reason leaves the wording after the prefix free.
        if (!c["reason"].is_null())
            EXPECT_EQ(error.substr(where.size()), WithKinds(c["reason"]));
        else
            EXPECT_EQ(error.find("toml::"), std::string::npos) << "the parser's own names stay out: " << error;
    }
    // Beyond the table: a path with no file behind it must be named in the error too.
    instrument::Instrument read;
    std::string error;
    EXPECT_FALSE(instrument::Read(testing::TempDir() + "no-such-instrument.toml", read, error));
    EXPECT_NE(error.find("no-such-instrument.toml: cannot be read"), std::string::npos) << error;
}

// A folder, a pipe or a device in place of the file: refused without reading
// from it, so that a pipe nobody writes to does not hold the reader.
TEST(Instrument, WhatIsNotAFileIsRefusedByItsKind)
{
    const nlohmann::json cases = Cases();
    for (const auto& c : cases["not files"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        // Cases that make neither a folder nor a fifo use this device.
        std::string path = "/dev/null";
        if (c["make"] == "folder") {
            path = testing::TempDir() + "instrument-folder";
            mkdir(path.c_str(), 0700);
        } else if (c["make"] == "fifo") {
            path = testing::TempDir() + "instrument-fifo";
            // A pipe left by an earlier run would make mkfifo fail.
            unlink(path.c_str());
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        instrument::Instrument read;
        std::string error;
        EXPECT_FALSE(instrument::Read(path, read, error));
        EXPECT_EQ(error, path + ": " + c["reason"].get<std::string>());
        if (c["make"] == "folder")
            rmdir(path.c_str());
        else if (c["make"] == "fifo")
            unlink(path.c_str());
    }
}

// Read turns a label or a number into the changer's own position, 1 to 6 here, and gives 0 for
// what is neither: 7 is past the last, "40X" differs in case from the label and " 4" starts with a
// space. LabelOf goes the other way and gives an empty text past the end.
TEST(Instrument, APositionIsALabelOrANumberItHas)
{
    instrument::Instrument read;
    std::string error;
    ASSERT_TRUE(instrument::Read(OPTISWAP_MICROSCOPE, read, error)) << error;
    const instrument::Changer* objectives = read.Find("objectives");
    ASSERT_NE(objectives, nullptr);
    EXPECT_EQ(objectives->Read("40x"), 4);
    EXPECT_EQ(objectives->Read("60x oil"), 5);
    EXPECT_EQ(objectives->Read("2"), 2);
    for (const char* no : {"", "0", "7", "-1", "2x", "40X", " 4"})
        EXPECT_EQ(objectives->Read(no), 0) << no;
    EXPECT_EQ(objectives->LabelOf(6), "100x oil");
    EXPECT_EQ(objectives->LabelOf(7), "");
    EXPECT_EQ(read.Find("filters")->kind->m_nKind, 2);
    EXPECT_EQ(read.Find("stage"), nullptr);
}
