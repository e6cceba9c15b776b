// The player's statistics pings against the maker's simulator: a page's
// start sends event 51, its close after 61.9 seconds (on the fake clock,
// across the tick count's wrap) event 52 with sub=61, each once, with the
// machine id, game id and channel, and the agent "Lodra*ZAV*"; a page
// process is started with its argument text in its environment.
#include "NBWebGame/uGlobalManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NBWebGame/uWebStatistics.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Processes.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uCmdLineParser.h"

using namespace NBWebGame;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("playerstats");

std::vector<nlohmann::json> Events(const lodratest::TMakerSim& Sim) {
    const nlohmann::json stats = nlohmann::json::parse(Sim.Control("/__sim/stats"), nullptr, false);
    std::vector<nlohmann::json> events;
    if (stats.is_object() && stats.contains("events"))
        for (const auto& e : stats["events"])
            events.push_back(e);
    return events;
}

} // namespace

TEST(PlayerStatistics, APageSendsItsStartAndItsPlayTimeOnceEach) {
    lodratest::TMakerSim sim;
    ASSERT_TRUE(sim.Running());
    testsupport::TempDir dir;
    // The page "process" writes its argument text where the test can read it.
    const std::string script = dir / "page.sh";
    const std::string seen = dir / "seen.txt";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$" << ArgumentTextEnv << "\" > '" << seen << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    TPlayerArguments arguments;
    arguments.MachineID = "d41d8cd98f00b204e9800998ecf8427e";
    arguments.ParentID = 12;
    TPlayerSetup setup;
    setup.LogHost = sim.BaseUrl();
    setup.PageProgram = script;
    TGlobalManager manager(arguments, false, setup);

    Platform::TScopedFakeClock clock((uint64_t{1} << 32) - 30000);
    {
        TRoPageManager pages(manager);
        TRoWebPanel* page =
            pages.NewPage(TPageGame{1001, "星海弹珠", "http://game/1001", "", "", "", ""}, 0x12345, 7);
        ASSERT_NE(page->ProcessID(), 0);
        ASSERT_TRUE(Platform::WaitForProcess(page->ProcessID(), 10000));
        clock.clock.Advance(61900);
        page->ClosePage();
        // Freed with the manager: its play time went already.
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Events(sim).size() >= 2; }));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return manager.Pings()->Pending() == 0; }));

    // The two GETs run side by side: either may reach the server first.
    const std::vector<nlohmann::json> events = Events(sim);
    ASSERT_EQ(events.size(), 2u);
    const auto event = [&](const char* Id) -> const nlohmann::json& {
        const auto found = std::find_if(events.begin(), events.end(),
                                        [&](const nlohmann::json& E) { return E.value("id", "") == Id; });
        return found != events.end() ? *found : events.front();
    };
    ASSERT_NE(events[0].value("id", ""), events[1].value("id", "")) << events[0] << events[1];
    const nlohmann::json& start = event("51");
    EXPECT_EQ(start["t"], "2");
    EXPECT_EQ(start["id"], "51");
    EXPECT_EQ(start["sub"], "");
    EXPECT_EQ(start["md5"], "");
    EXPECT_EQ(start["ex_pairs"], (nlohmann::json{{"mid", arguments.MachineID}, {"gameid", "1001"}}));
    const nlohmann::json& closed = event("52");
    EXPECT_EQ(closed["t"], "5");
    EXPECT_EQ(closed["id"], "52");
    EXPECT_EQ(closed["sub"], "61");
    EXPECT_EQ(closed["ex_pairs"],
              (nlohmann::json{{"mid", arguments.MachineID}, {"gameid", "1001"}, {"chl", "12"}}));
    EXPECT_EQ(start["user_agent"], StatPingUserAgent);
    EXPECT_EQ(closed["user_agent"], StatPingUserAgent);

    // The page got its text in its environment, every key in place.
    std::ifstream in(seen);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const TCmdLineParser parsed(text);
    EXPECT_TRUE(parsed.GetBool("child"));
    EXPECT_EQ(parsed.GetInt64("parent"), 0x12345);
    EXPECT_EQ(parsed.GetInt64("id"), 1);
    EXPECT_EQ(parsed.GetInt64("gid"), 1001);
    EXPECT_NE(parsed.GetInt64("callback"), 0);
    std::string value;
    parsed.GetString("allmute", value);
    EXPECT_EQ(value, "0");
    parsed.GetString("name", value);
    EXPECT_EQ(value, "星海弹珠");
    parsed.GetString("home", value);
    EXPECT_EQ(value, "") << "empty texts are left out";
    EXPECT_EQ(text.find("home:"), std::string::npos);
}
