// The statistics manager's requests as the maker's simulator on 127.0.0.1
// receives them: events at "/get/" with their extra text, install reports
// that the simulator deciphers and whose digest it checks with its salt, and
// the install host's date.
#include "uStatManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Base/Classes.h"
#include "QXMD5.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uGlobalFunc.h"
#include "uInternetDownloader.h"
#include "uInternetDownloader_QX.h"

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("stat-int");

TEST(StatManagerIntegration, ReportsArriveAndTheDateComesBack) {
    lodratest::TMakerSim sim;
    ASSERT_TRUE(sim.Running());
    sim.Control("/__sim/install?servertime=2024-01-02%2003:04:05");
    testsupport::TempDir dir;
    testsupport::WriteAll(dir / "config.ini",
                          "[install]\nNewInstallTime=2024-01-01 08:00:00\nInstallType=2\n");

    TInternetDownloader_QX reports;
    TInternetDownloader downloader;
    TStatManagerSetup setup;
    setup.ConfigFile = dir / "config.ini";
    setup.LogHost = sim.BaseUrl();
    setup.InstallHost = sim.BaseUrl();
    setup.Facts.MachineString = "AABBCCDDEEFFLodra";
    setup.Facts.AdapterList = "AA-BB-CC-DD-EE-FF";
    setup.Facts.CpuId = "000306A9-00100800-7FBAE3FF-BFEBFBFF";
    setup.Facts.DiskSerial = "硬盘 1";
    setup.Now = [] { return Platform::EncodeDateTime(2024, 1, 4, 12, 0, 0, 0); };
    setup.SendReport = [&](const std::string& Url) { reports.AddUrl(Url); };
    setup.Fetch = [&](const std::string& Url, std::function<void(bool, const std::string&)> Done) {
        auto stream = std::make_shared<Platform::TMemoryStream>();
        downloader.DownloadToStream(
            Url, stream, 0, 0, &downloader,
            [Done, stream](TInternetDownloader*, const TDownNotification&) {
                Done(true, std::string(reinterpret_cast<const char*>(stream->Memory()),
                                       static_cast<size_t>(stream->Size())));
            },
            [Done](TInternetDownloader*, const TDownNotification&) { Done(false, {}); }, {});
    };
    TStatManager stats(setup);
    stats.FetchServerTime();
    ASSERT_TRUE(testsupport::PumpUntil([&] { return stats.StatServerTime() < 45294; }));
    EXPECT_EQ(DateTimeToText(stats.StatServerTime()), "2024-01-02 03:04:05");

    stats.ReportStart();
    stats.ReportPlaySeconds(95, 9000000001LL);
    stats.ReportLiveTime();
    stats.CountPlay();
    nlohmann::json got;
    ASSERT_TRUE(testsupport::PumpUntil([&] {
        got = nlohmann::json::parse(sim.Control("/__sim/stats"), nullptr, false);
        return got.is_object() && got["events"].size() == 2 && got["installs"].size() == 3;
    })) << got.dump();

    TMD5Digest mid;
    MD5String("AABBCCDDEEFFLodra", mid);
    const auto& start = got["events"][0];
    EXPECT_EQ(start["id"], "48");
    EXPECT_EQ(start["ex_pairs"]["mid"], MD5DigestToStr(mid));
    EXPECT_EQ(start["ex_pairs"]["chl"], "1003");
    const auto& end = got["events"][1];
    EXPECT_EQ(end["t"], "5");
    EXPECT_EQ(end["sub"], "95");
    EXPECT_EQ(end["ex_pairs"]["gameid"], "9000000001");

    const char* types[] = {"1", "2", "5"};
    for (size_t i = 0; i < 3; ++i) {
        const auto& report = got["installs"][i];
        EXPECT_TRUE(report["ok"].get<bool>()) << report.dump();
        EXPECT_EQ(report["fields"]["type"], types[i]);
        EXPECT_EQ(report["fields"]["hd"], "硬盘 1") << "the 8-bit text arrives as it was";
    }
    EXPECT_EQ(got["installs"][0]["fields"]["LiveTime"], "3");
    EXPECT_EQ(got["installs"][1]["fields"]["InstallTime"], "2024-01-02 03:04:05");
}

} // namespace
