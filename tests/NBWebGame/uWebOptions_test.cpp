// "WebGame.xml": the defaults of a missing file (written at once with the
// empty root), a file holding only some values, a file that is no XML
// replaced by a fresh one, a switch turned off surviving the next run, and
// the file always written whole through a temporary file.
#include "NBWebGame/uWebOptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/Base/Exceptions.h"
#include "support/TempDir.h"

using namespace NBWebGame;

namespace {

std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& Path, const std::string& Text) {
    std::ofstream(Path, std::ios::binary) << Text;
}

struct TExpected {
    bool Exit, Pay, CloseTab, Tip;
    int32_t Times;
};

void ExpectPrompt(const TWebGamePromptOption& P, const TExpected& E) {
    EXPECT_EQ(P.ExitPrompt, E.Exit);
    EXPECT_EQ(P.PayPrompt, E.Pay);
    EXPECT_EQ(P.CloseTabPrompt, E.CloseTab);
    EXPECT_EQ(P.DoToolTip, E.Tip);
    EXPECT_EQ(P.ToolTipTime, E.Times);
}

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

} // namespace

TEST(WebGameOptions, WhatAFileHoldsDecidesTheValuesAndTheFileIsRepaired) {
    const struct {
        const char* Name;
        const char* Content; // nullptr: no file
        TExpected Values;
        // What the file holds right after loading.
        const char* Written;
    } cases[] = {
        {"no file", nullptr, {true, true, true, true, 0}, "<Options />"},
        {"no XML", "this is no XML <<<", {true, true, true, true, 0}, "<Options />"},
        {"empty", "", {true, true, true, true, 0}, "<Options />"},
        {"only the tip count",
         "<Options><WebGamePrompt><ToolTipTime>3</ToolTipTime></WebGamePrompt></Options>",
         {true, true, true, true, 3},
         "<ToolTipTime>3</ToolTipTime>"},
        {"some switches off",
         "<?xml version=\"1.0\" encoding=\"gbk\"?><Options><WebGamePrompt><ExitPrompt>False</ExitPrompt>"
         "<PayPrompt>false</PayPrompt><DoToolTip>maybe</DoToolTip><ToolTipTime>x</ToolTipTime>"
         "</WebGamePrompt></Options>",
         {false, false, true, true, 0},
         "<ExitPrompt>False</ExitPrompt>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::TempDir dir;
        const std::string file = dir / "WebGame.xml";
        if (c.Content) WriteFile(file, c.Content);
        {
            TWebGameOptions options(file);
            ExpectPrompt(options.Prompt(), c.Values);
            const std::string written = ReadFile(file);
            EXPECT_EQ(written.rfind(kDeclaration, 0), 0u) << written;
            EXPECT_NE(written.find(c.Written), std::string::npos) << written;
        }
        // Saved as the options go: every value, in their order.
        const std::string saved = ReadFile(file);
        const size_t exit = saved.find("<ExitPrompt>"), pay = saved.find("<PayPrompt>"),
                     close = saved.find("<CloseTabPrompt>"), tip = saved.find("<DoToolTip>"),
                     times = saved.find("<ToolTipTime>");
        ASSERT_NE(times, std::string::npos) << saved;
        EXPECT_TRUE(exit < pay && pay < close && close < tip && tip < times) << saved;
        EXPECT_NE(saved.find("<ToolTipTime>" + std::to_string(c.Values.Times) + "</ToolTipTime>"),
                  std::string::npos)
            << saved;
        EXPECT_NE(saved.find("\n    <ExitPrompt>"), std::string::npos) << "written indented: " << saved;
        TWebGameOptions again(file);
        ExpectPrompt(again.Prompt(), c.Values);
    }
}

TEST(WebGameOptions, AChangeIsSavedAndReadByTheNextRunWithNoTemporaryFileLeft) {
    testsupport::TempDir dir;
    const std::string file = dir / "WebGame.xml";
    {
        TWebGameOptions options(file);
        options.Prompt().ExitPrompt = false;
        options.Prompt().ToolTipTime = 5;
    }
    EXPECT_NE(ReadFile(file).find("<ExitPrompt>False</ExitPrompt>"), std::string::npos);
    TWebGameOptions next(file);
    ExpectPrompt(next.Prompt(), {false, true, true, true, 5});
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "WebGame.xml");
    }
    EXPECT_EQ(entries, 1);

    // Saving into no element is a programming error.
    TWebGamePromptOption prompt;
    EXPECT_THROW(prompt.SaveTo(pugi::xml_node()), Platform::EAssertionFailed);
}
