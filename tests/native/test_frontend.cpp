// The option table both programs parse with: what a command line sets or why it is refused, and
// the usage text made from the same rows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "SharedOptions.h"

namespace {

struct Parsed {
    ParseOutcome outcome;
    std::string error;
    std::vector<std::string> operands;
};

// A command's table as a program of several commands builds it: the shared rows it takes, one of
// its own and a hidden one, and an option only another command takes.
struct Table {
    SharedOptions shared;
    bool own = false;
    std::string hidden;
    CommandLine line;

    // The --internal row captures this, so a copy of a Table would hold a row that still writes to
    // the original's hidden. Tables here are built in place and never copied.
    Table()
    {
        line.program = "prog";
        line.synopsis = "FILE...";
        line.command = "acquire";
        // A name listed here is refused as "not an option of acquire" where --bogus gets "unknown
        // option".
        line.otherCommands = {"--missing"};
        line.options = SharedRows(shared, OPT_JSON | OPT_TARGET | OPT_RECURSIVE | OPT_JOBS);
        line.options.push_back({"--own", "", "", "a flag of its own", SetFlag(own)});
        // The setter returns true to accept the value. The last true hides the row: it parses like
        // the others, but Usage leaves it out.
        line.options.push_back({"--internal", "", "X", "for tests only", [this](const std::string& v, std::string&) {
                                    hidden = v;
                                    return true;
                                }, true});
    }

    Parsed Parse(const std::vector<std::string>& args)
    {
        Parsed p;
        // Besides filling p, parsing runs the rows' setters, which write to this Table's members.
        // A second Parse would start from the values the first one left.
        p.outcome = ParseCommandLine(line, args, p.operands, p.error);
        return p;
    }
};

TEST(CommandLine, EachArgumentSetsItsRowOrIsRefusedByName)
{
    struct Case {
        std::vector<std::string> args;
        const char* error;  // empty: parsed
        std::vector<std::string> operands;
    };
    // A dash does not always mean an option: -14 after --target is its value, -5.wav and a lone -
    // are operands, and after -- even --json is one. The refused numbers lie just outside their
    // ranges, 65 over 64 and -70.5 under -70.
    const Case cases[] = {
        {{"a", "--json", "-r", "b"}, "", {"a", "b"}},
        {{"--jobs=8", "--target", "-14", "--own", "--internal", "x", "a"}, "", {"a"}},
        {{"-j", "3", "-5.wav", "-", "--", "--json"}, "", {"-5.wav", "-", "--json"}},
        {{"--missing", "a"}, "--missing is not an option of acquire", {}},
        {{"--bogus"}, "unknown option --bogus", {}},
        {{"-x"}, "unknown option -x", {}},
        {{"--jobs"}, "--jobs needs a value (N)", {}},
        {{"--jobs", "65"}, "bad --jobs: 65 (1..64)", {}},
        {{"--target=1"}, "bad --target: 1 (-70..0)", {}},
        {{"--target", "-70.5"}, "bad --target: -70.5 (-70..0)", {}},
        {{"--json=yes"}, "--json takes no value", {}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Table t;
        const Parsed p = t.Parse(c.args);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.outcome, *c.error ? ParseOutcome::UsageError : ParseOutcome::Run);
        // After a refusal the operands are left unchecked, so a case such as --missing a makes no
        // promise about them.
        if (*c.error == '\0') {
            EXPECT_EQ(p.operands, c.operands);
        }
    }
    // The loop above checks outcomes and operands; this parse checks that the values reach their
    // fields.
    Table t;
    ASSERT_EQ(t.Parse({"--jobs=8", "--target", "-14", "--own", "--internal", "x", "-r", "--json"}).error, "");
    EXPECT_EQ(t.shared.jobs, 8u);
    EXPECT_EQ(t.shared.levelling.targetLufs, -14.0);
    EXPECT_TRUE(t.own);
    EXPECT_EQ(t.hidden, "x");
    EXPECT_TRUE(t.shared.recursive);
    EXPECT_EQ(t.shared.view, View::Json);
    EXPECT_EQ(Table().Parse({"a", "-h"}).outcome, ParseOutcome::Help);
}

TEST(CommandLine, UsageShowsEveryRowButTheHiddenWrappedToItsWidth)
{
    Table t;
    // The setter can be null because this table is never parsed. With help starting after 21
    // columns, the w's, a space and the x's would end at column 112, so the line must break before
    // the x's; the continuation with its tail ends at 86.
    t.line.options.push_back({"--long", "", "", std::string(30, 'w') + " " + std::string(60, 'x') + " tail", nullptr});
    const std::string usage = t.line.Usage();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(usage.rfind("usage: prog FILE...\n", 0), 0u) << usage;
    for (const char* shown : {"  --json ", "  --target LUFS ", "  --recursive, -r ", "  --jobs, -j N ", "  --own ",
                              "  --help, -h "})
        EXPECT_NE(usage.find(shown), std::string::npos) << shown << "\n" << usage;
    EXPECT_EQ(usage.find("--internal"), std::string::npos) << usage;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), USAGE_WIDTH) << line;
    // A help line too long for one line goes on under its first word's column.
    EXPECT_NE(usage.find("\n" + std::string(21, ' ') + std::string(60, 'x') + " tail\n"), std::string::npos) << usage;
}

TEST(SharedOptions, LevellingOptionsOnlyWithALevellingView)
{
    for (const View view : {View::Full, View::Json, View::Summary, View::Csv, View::Html}) {
        SharedOptions o;
        o.view = view;
        // Without a levelling option no view is refused; setting albums then makes the answer
        // depend on the view alone.
        EXPECT_EQ(MisplacedLevelling(o), "");
        o.levelling.albums = true;
        EXPECT_EQ(MisplacedLevelling(o).empty(), ShowsLevelling(view));
    }
}

}  // namespace
