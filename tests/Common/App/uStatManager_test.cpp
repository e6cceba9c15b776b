// The statistics manager on a fake date: its counters in "config.ini", the
// event addresses, the install reports and their milestones, and the date
// fetched once a day.
#include "uStatManager.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Text.h"
#include "Platform/Win/Processes.h"
#include "QXMD5.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "uGlobalFunc.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr const char* kLogHost = "http://log.test";
constexpr const char* kInstallHost = "http://install.test";
// MD5 of the machine string "M".
constexpr const char* kMid = "69691c7bdcc3ce6d5d8a1361f22d04ac";

// The fields of an install report, deciphered from its address.
std::map<std::string, std::string> InstallFields(const std::string& Url) {
    const std::string prefix = std::string(kInstallHost) + "/Instal2010.aspx?content=";
    std::map<std::string, std::string> fields;
    if (Url.compare(0, prefix.size(), prefix) != 0) return fields;
    const std::string plain = Platform::GbkToUtf8(
        DecryptStrDES(Url.substr(prefix.size()), GetTextEncryptionIV(), GetTextEncryptionKey()));
    std::vector<std::string> pairs;
    SplitString(plain, "&", pairs);
    for (const std::string& pair : pairs) {
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) fields[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return fields;
}

class Stats : public ::testing::Test {
protected:
    std::string Config() const { return Dir / "config.ini"; }
    std::unique_ptr<TStatManager> Start() {
        TStatManagerSetup setup;
        setup.ConfigFile = Config();
        setup.LogHost = kLogHost;
        setup.InstallHost = kInstallHost;
        setup.Facts.MachineString = "M";
        setup.Facts.AdapterList = "00-11-22-33-44-55, 66-77-88-99-AA-BB";
        setup.Facts.CpuId = " 000306A9-00100800-7FBAE3FF-BFEBFBFF ";
        setup.Facts.DiskSerial = " WD-123 ";
        setup.Now = [this] { return Today; };
        setup.SendReport = [this](const std::string& Url) { Sent.push_back(Url); };
        setup.Fetch = [this](const std::string& Url, std::function<void(bool, const std::string&)> Done) {
            Fetches.push_back(Url);
            PendingFetch = std::move(Done);
        };
        return std::make_unique<TStatManager>(setup);
    }
    // The install reports sent since the last call, as their fields.
    std::vector<std::map<std::string, std::string>> Installs() {
        std::vector<std::map<std::string, std::string>> out;
        for (const std::string& url : Sent)
            if (url.rfind(kInstallHost, 0) == 0) out.push_back(InstallFields(url));
        Sent.clear();
        return out;
    }
    Platform::TIniFile Ini() { return Platform::TIniFile(Config()); }

    testsupport::TempDir Dir;
    Platform::TDateTime Today = Platform::EncodeDateTime(2024, 3, 20, 15, 30, 0, 0);
    std::vector<std::string> Sent;
    std::vector<std::string> Fetches;
    std::function<void(bool, const std::string&)> PendingFetch;
};

TEST(StatEvents, AddressesOfEveryEvent) {
    EXPECT_EQ(StatUrlEncode("a b@!$'()*-._~=&中/"), "a+b@!$'()*-._%7e%3d%26%e4%b8%ad%2f");
    testsupport::TempDir dir;
    TStatManagerSetup setup;
    setup.ConfigFile = dir / "config.ini";
    setup.LogHost = kLogHost;
    setup.Facts.MachineString = "M";
    TStatManager stats(setup);
    const std::string m = std::string("mid%3d") + kMid;
    const std::string base = std::string(kLogHost) + "/get/?t=";
    struct Case {
        int32_t t, id, sub;
        const char* ex;
    } cases[] = {
        {2, 47, 0, "gameid%3d9000000001"},
        {2, 48, 0, "%26chl%3d1003"},
        {2, 49, 0, ""},
        {2, 50, 0, "%26chl%3d1003"},
        {2, 51, 0, "%26gameid%3d9000000001"},
        {5, 52, 75, "%26gameid%3d9000000001%26chl%3d1003"},
        {2, 53, 0, "%26gameid%3d9000000001%26chl%3d1003"},
        {5, 54, 120, "%26gameid%3d9000000001%26chl%3d1003"},
        {2, 46, 0, nullptr},
        {2, 55, 3, nullptr},
    };
    for (const Case& c : cases) {
        std::string ex = c.ex == nullptr ? "" : (c.id == 47 ? std::string(c.ex) : m + c.ex);
        const std::string sub = c.sub ? std::to_string(c.sub) : "";
        EXPECT_EQ(stats.EventUrl(c.t, c.id, c.sub, 9000000001LL),
                  base + std::to_string(c.t) + "&id=" + std::to_string(c.id) + "&sub=" + sub +
                      "&v=1&ex=" + ex + "&md5=")
            << c.id;
    }
    setup.LogHost.clear();
    TStatManager silent(setup);
    EXPECT_EQ(silent.EventUrl(2, 48, 0, 0), "") << "no log host, no request";
}

TEST_F(Stats, FirstStartCountsAndReportsTheDaysSinceInstall) {
    // The installer writes the install keys; "Install" and "install" are one section.
    WriteAll(Config(), "[Install]\nNewInstallTime=2024-03-15 08:00:00\nInstallType=4\n[Parent]\nID=2001\n"
                       "[Macs]\nInstallMacs=66-77-88-99-AA-BB\n[GUID]\nGUID={G}\n");
    auto stats = Start();
    EXPECT_TRUE(stats->IsFirstRun());
    EXPECT_EQ(stats->ParentID(), 2001);
    EXPECT_EQ(stats->IsNetBar(), 0) << "an adapter of the install";
    stats->ReportStart();
    stats->ReportFirstRun();
    stats->ReportLiveTime();
    ASSERT_EQ(Sent.size(), 3u);
    EXPECT_NE(Sent[0].find("id=48"), std::string::npos);
    EXPECT_NE(Sent[1].find("id=50"), std::string::npos);
    const auto installs = Installs();
    ASSERT_EQ(installs.size(), 1u);
    const auto& r = installs[0];
    EXPECT_EQ(r.at("version"), "1201");
    EXPECT_EQ(r.at("type"), "1");
    EXPECT_EQ(r.at("ParentID"), "2001");
    EXPECT_EQ(r.at("installType"), "4");
    EXPECT_EQ(r.at("isNetBar"), "0");
    EXPECT_EQ(r.at("LiveTime"), "5");
    EXPECT_EQ(r.at("isFirstRun"), "1");
    EXPECT_EQ(r.at("mac"), "00-11-22-33-44-55, 66-77-88-99-AA-BB");
    EXPECT_EQ(r.at("guid"), "{G}");
    EXPECT_EQ(r.at("cpu"), "000306A9-00100800-7FBAE3FF-BFEBFBFF");
    EXPECT_EQ(r.at("hd"), "WD-123");
    EXPECT_EQ(r.at("NewInstallTime"), "2024-03-15 08:00:00");
    EXPECT_EQ(r.at("InstallTime"), "2024-03-20 15:30:00") << "ActiveTime defaults to now";
    TMD5Digest d;
    MD5String("1201120014051" + r.at("mac") + "{G}" + r.at("cpu") + "WD-123" + r.at("InstallTime") +
                  r.at("NewInstallTime") + DefaultInstallDigestSalt,
              d);
    EXPECT_EQ(r.at("md5"), MD5DigestToStr(d));
    EXPECT_EQ(Ini().ReadInteger("Lodra", "LiveTimeSended", 0), 5);
    EXPECT_EQ(Ini().ReadInteger("Lodra", "RunCount", 0), 1);

    stats.reset();
    stats = Start();
    EXPECT_FALSE(stats->IsFirstRun());
    EXPECT_EQ(stats->RunCount(), 2);
}

// Each milestone goes once; a long absence reports only the highest reached.
TEST_F(Stats, LiveTimeMilestones) {
    struct Case {
        int32_t last, days, expected;
    } cases[] = {
        {-1, 2, -1}, {-1, 3, 3},  {2, 3, 3},    {3, 6, -1},   {3, 7, 7},     {3, 10, 7},    {7, 12, -1},
        {7, 29, -1}, {7, 31, 30}, {30, 89, -1}, {30, 90, 90}, {-1, 100, 90}, {90, 400, -1}, {5, 6, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LiveTimeMilestone(c.last, c.days), c.expected) << c.last << "/" << c.days;

    const Platform::TDateTime installed = Platform::EncodeDateTime(2024, 1, 1, 23, 59, 0, 0);
    WriteAll(Config(),
             "[Lodra]\nRunCount=4\nLiveTimeSended=3\n[install]\nNewInstallTime=2024-01-01 23:59:00\n");
    struct Step {
        int day;
        int32_t sent; // -1: none
    } steps[] = {{10, 7}, {12, -1}, {31, 30}};
    for (const Step& s : steps) {
        Today = installed + s.day - 0.5; // the date parts count, not the hours
        auto stats = Start();
        stats->ReportLiveTime();
        const auto installs = Installs();
        if (s.sent < 0) {
            EXPECT_TRUE(installs.empty()) << "day " << s.day;
        } else {
            ASSERT_EQ(installs.size(), 1u) << "day " << s.day;
            EXPECT_EQ(installs[0].at("LiveTime"), std::to_string(s.sent));
            EXPECT_EQ(installs[0].at("isFirstRun"), "0");
        }
    }
    EXPECT_EQ(Ini().ReadInteger("Lodra", "LiveTimeSended", 0), 30);

    Ini().WriteInteger("Lodra", "LiveTimeSended", -1);
    Today = installed + 100;
    Start()->ReportLiveTime();
    const auto installs = Installs();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].at("LiveTime"), "90");
}

TEST_F(Stats, PlaysReportActivityFirstAndDeepActivityAtTheFifth) {
    WriteAll(Config(), "[Lodra]\nRunCount=3\nServerTime=45370.5\n");
    auto stats = Start();
    stats->CountPlay();
    auto installs = Installs();
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[0].at("type"), "2");
    EXPECT_EQ(installs[0].at("LiveTime"), "0");
    EXPECT_EQ(installs[0].at("InstallTime"), DateTimeToText(45370.5)) << "activation at the server date";
    EXPECT_EQ(installs[1].at("type"), "5");
    EXPECT_EQ(installs[1].at("LiveTime"), "0");
    for (int i = 2; i <= 4; ++i) {
        stats->CountPlay();
        EXPECT_TRUE(Installs().empty()) << "play " << i;
    }
    stats->CountPlay();
    installs = Installs();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].at("type"), "6");
    stats->CountPlay();
    EXPECT_TRUE(Installs().empty());
    Sent.clear();
    stats->OnGameStarted(9000000001LL, true);
    ASSERT_EQ(Sent.size(), 1u) << "event 47; the counts report nothing more";
    EXPECT_NE(Sent[0].find("id=47&"), std::string::npos);
    stats->OnGameStarted(5, false);
    EXPECT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Ini().ReadInteger("Lodra", "PlayCount", 0), 8);
    EXPECT_TRUE(Ini().ReadBool("Lodra", "Active", false));
    EXPECT_TRUE(Ini().ReadBool("Lodra", "DeepActive", false));

    // Days of play count from the activation to the server date.
    stats.reset();
    Ini().WriteFloat("Lodra", "ServerTime", 45370.5 + 8);
    Start()->CountPlay();
    installs = Installs();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].at("type"), "5");
    EXPECT_EQ(installs[0].at("LiveTime"), "7");
}

TEST_F(Stats, TheDateIsFetchedOnceADay) {
    auto stats = Start();
    stats->FetchServerTime();
    ASSERT_EQ(Fetches.size(), 1u);
    EXPECT_EQ(Fetches[0], std::string(kInstallHost) + "/GetServerTime.aspx");
    EXPECT_EQ(stats->StatServerTime(), Today) << "now until the answer";
    PendingFetch(true, "2024-03-19 23:58:01\r\n");
    EXPECT_EQ(DateTimeToText(stats->StatServerTime()), "2024-03-19 23:58:01");
    stats->FetchServerTime();
    EXPECT_EQ(Fetches.size(), 1u) << "the same day";

    stats.reset();
    stats = Start();
    EXPECT_EQ(DateTimeToText(stats->StatServerTime()), "2024-03-19 23:58:01") << "kept in config.ini";
    stats->FetchServerTime();
    EXPECT_EQ(Fetches.size(), 1u) << "a later start of the same day";

    Today += 1;
    stats->FetchServerTime();
    ASSERT_EQ(Fetches.size(), 2u);
    PendingFetch(true, "not a date");
    EXPECT_EQ(stats->StatServerTime(), Today);
    Today += 1;
    stats->FetchServerTime();
    ASSERT_EQ(Fetches.size(), 3u);
    PendingFetch(false, "");
    stats->FetchServerTime();
    EXPECT_EQ(Fetches.size(), 4u) << "a failure does not count as fetched";
    auto late = std::move(PendingFetch);
    stats.reset();
    late(true, "2030-01-01 00:00:00"); // reaches nothing
}

// The float values of the file read the same under a locale that writes a comma.
TEST_F(Stats, FloatsUseAPointInAnyLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    bool switched = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    testsupport::TempDir locales;
    if (!switched) {
        // Made for this test when the machine has none installed.
        Platform::TProcessInfo info;
        int code = -1;
        if (Platform::CreateProcess({"localedef", "-i", "de_DE", "-f", "UTF-8", locales / "de_DE.UTF-8"}, {},
                                    info) &&
            Platform::WaitForProcess(info.pid, 60000, &code) && code == 0) {
            setenv("LOCPATH", locales.Path().c_str(), 1);
            switched = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        }
        Platform::CloseProcessInfo(info);
    }
    if (switched) {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        EXPECT_STREQ(text, "1,5") << "the locale writes a comma";
    }
    Today = Platform::EncodeDateTime(2024, 3, 20, 12, 0, 0, 0);
    {
        auto stats = Start();
        stats->FetchServerTime();
        PendingFetch(true, "2024-03-20 06:00:00");
        stats->CountPlay();
    }
    const std::string file = ReadAll(Config());
    std::setlocale(LC_ALL, previous.c_str());
    unsetenv("LOCPATH");
    EXPECT_NE(file.find("LastDate=45371.5"), std::string::npos) << file;
    EXPECT_NE(file.find("ServerTime=45371.25"), std::string::npos) << file;
    EXPECT_EQ(file.find(','), std::string::npos) << file;
    if (!switched) GTEST_SKIP() << "no comma locale could be had; checked under the C locale only";
}

} // namespace
