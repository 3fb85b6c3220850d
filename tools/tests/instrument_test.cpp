// The instrument file's rules, from the table of good and bad files that the
// Python package's reader is held to as well.
#include <Instrument.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Parsed anew for each test. A table that is absent or malformed makes parse throw, which fails
// the test instead of passing it with no cases.
nlohmann::json Cases()
{
    std::ifstream file(OPTISWAP_INSTRUMENT_CASES);
    return nlohmann::json::parse(file);
}

// Writes `text` to a file of its own in the test's folder; returns its path.
std::string WriteFile(const std::string& name, const std::string& text)
{
    const std::string path = testing::TempDir() + "instrument-" + name + ".toml";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. Binary mode writes the line ends just as the table gives them.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Case names have spaces; the argument is a copy, so the table's own name is unchanged.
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
        ASSERT_TRUE(instrument::Read(WriteFile(Slug(c["name"]), c["file"]), read, error)) << error;
        ASSERT_EQ(read.changers.size(), c["changers"].size());
        for (std::size_t i = 0; i < read.changers.size(); ++i) {
            const instrument::Changer& changer = read.changers[i];
            const auto& expected = c["changers"][i];
            EXPECT_EQ(changer.name, expected["name"]);
            EXPECT_STREQ(changer.kind->m_pszName, expected["kind"].get<std::string>().c_str());
            EXPECT_EQ(changer.port, expected["port"]);
            EXPECT_EQ(changer.positions, expected["positions"]);
            EXPECT_EQ(changer.labels, expected["labels"].get<std::vector<std::string>>());
            // Compares addresses: Find must return the element inside `read.changers`, not a copy,
            // so its result lasts only as long as `read`.
            EXPECT_EQ(read.Find(changer.name), &changer);
        }
    }
}

TEST(Instrument, BadFilesAreRefusedWithTheFileTheLineAndTheReason)
{
    const nlohmann::json cases = Cases();
    for (const auto& c : cases["bad"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::string path = WriteFile(Slug(c["name"]), c["file"]);
        instrument::Instrument read;
        std::string error;
        ASSERT_FALSE(instrument::Read(path, read, error));
        EXPECT_TRUE(read.changers.empty());
        // An error starts with "path:line: ", and the reason follows. Where the table gives null
        // for the reason, its wording is left open and only the parser's "toml::" names are ruled
        // out.
        const std::string where = path + ":" + std::to_string(c["line"].get<int>()) + ": ";
        ASSERT_EQ(error.compare(0, where.size(), where), 0) << error;
        if (!c["reason"].is_null())
            EXPECT_EQ(error.substr(where.size()), c["reason"]);
        else
            EXPECT_EQ(error.find("toml::"), std::string::npos) << "the parser's own names stay out: " << error;
    }
    // A file that cannot be opened has no line to name, so the message goes from the path straight
    // to the reason.
    instrument::Instrument read;
    std::string error;
    EXPECT_FALSE(instrument::Read(testing::TempDir() + "no-such-instrument.toml", read, error));
    EXPECT_NE(error.find("no-such-instrument.toml: cannot be read"), std::string::npos) << error;
}

TEST(Instrument, APositionIsALabelOrANumberItHas)
{
    instrument::Instrument read;
    std::string error;
    ASSERT_TRUE(instrument::Read(OPTISWAP_MICROSCOPE, read, error)) << error;
    // Read tries the text as a label or a whole number from 1 to 6 and gives 0 for neither. The
    // match is exact: "40x" is 4, while "40X", "2x" and " 4" are all 0.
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
