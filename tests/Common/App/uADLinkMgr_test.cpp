// The advertising lines: reading "AdLink2.dat" (lines with fewer than two
// elements skipped, names without regard to case, colours and styles), and
// the refresh rule on a fake clock: four whole hours since "UpdateTime", a
// stamp that does not read, a broken file, and a failed download that is
// stamped so that it is not tried again for four hours.
#include "uADLinkMgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Platform/Base/DateTime.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

const std::string kLines = R"(<?xml version="1.0" encoding="utf-8"?>
<AdLink>
  <UpdateTime>0</UpdateTime>
  <LINE><Text>星海弹珠 新版上线</Text><URL>lodra://1001|星海弹珠|http://x/</URL><Color>#FF8000</Color><Style>bU</Style></LINE>
  <line><text>only a text</text></line>
  <line><text>plain</text><url>http://y/</url></line>
  <other><text>not a line</text><url>http://z/</url></other>
  <line><text>no colour</text><url>http://w/</url><color>red</color><style>is</style></line>
</AdLink>
)";

TEST(ADLinks, ParseKeepsLinesWithTwoElementsOrMore) {
    std::vector<TADLink> links;
    ASSERT_TRUE(ParseADLinks(kLines, links));
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].Text, "星海弹珠 新版上线");
    EXPECT_EQ(links[0].Url, "lodra://1001|星海弹珠|http://x/");
    EXPECT_EQ(links[0].Color, 0xFFFF8000u);
    EXPECT_EQ(links[0].Style, 1 | 4);
    EXPECT_EQ(links[1].Text, "plain");
    EXPECT_EQ(links[1].Color, 0xFF000000u) << "no colour: opaque black";
    EXPECT_EQ(links[1].Style, 0);
    EXPECT_EQ(links[2].Color, 0xFF000000u) << "a colour that is no number";
    EXPECT_EQ(links[2].Style, 2 | 8);
    for (const char* broken : {"", "<adlink><line>", "not xml", "<?xml version=\"1.0\"?>"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(ParseADLinks(broken, links));
        EXPECT_TRUE(links.empty());
    }
}

TEST(ADLinks, UpdateTimeIsWrittenWithAPointAndReadWithEither) {
    const Platform::TDateTime t = 45291.5625;
    EXPECT_EQ(ADLinkTimeText(t), "45291.5625");
    Platform::TDateTime read = 0;
    for (const char* text : {"45291.5625", "45291,5625", " 45291.5625 "}) {
        ASSERT_TRUE(ParseADLinkTime(text, read)) << text;
        EXPECT_DOUBLE_EQ(read, t);
    }
    for (const char* bad : {"", "soon", "1.2.3", "nan"})
        EXPECT_FALSE(ParseADLinkTime(bad, read)) << bad;
}

std::string WithComma(std::string Text) {
    for (char& c : Text)
        if (c == '.') c = ',';
    return Text;
}

// The text of the file's "UpdateTime" element.
std::string StampOf(const std::string& Xml) {
    const size_t from = Xml.find("<UpdateTime>");
    const size_t to = Xml.find("</UpdateTime>");
    return from == std::string::npos || to == std::string::npos ? std::string()
                                                                : Xml.substr(from + 12, to - from - 12);
}

class ADLinkMgrTest : public ::testing::Test {
protected:
    // The manager with the fake clock and a download that records its calls;
    // Answer decides the outcome (writing Body into the file on success).
    std::unique_ptr<TADLinkMgr> Make(const std::string& Host = "http://api.test") {
        TADLinkSetup setup;
        setup.DataFolder = Dir.Path();
        setup.ApiHost = Host;
        setup.Now = [this] { return Now; };
        setup.Download = [this](const std::string& Url, const std::string& Folder,
                                const std::string& FileName, std::function<void(bool)> Done) {
            Urls.push_back(Url);
            if (Succeed) WriteAll(Folder + FileName, Body);
            Done(Succeed);
        };
        return std::make_unique<TADLinkMgr>(setup);
    }
    std::string File() const { return Dir / ADLinkFileName; }
    std::string WithStamp(const std::string& Stamp) const {
        return "<adlink><UpdateTime>" + Stamp +
               "</UpdateTime><line><text>old</text><url>http://old/</url></line></adlink>";
    }

    testsupport::TempDir Dir;
    Platform::TDateTime Now = Platform::EncodeDateTime(2024, 3, 1, 12, 0, 0, 0);
    std::vector<std::string> Urls;
    bool Succeed = true;
    std::string Body = kLines;
};

TEST_F(ADLinkMgrTest, TheFileIsDownloadedAgainOnceItIsFourWholeHoursOld) {
    const double hour = 1.0 / 24, minute = hour / 60;
    struct TCase {
        const char* Name;
        std::string Stamp;
        bool Download;
    };
    const TCase cases[] = {
        {"3 h 59 min old", ADLinkTimeText(Now - 3 * hour - 59 * minute), false},
        {"4 h old", ADLinkTimeText(Now - 4 * hour), true},
        {"4 h ahead (a clock set back)", ADLinkTimeText(Now + 4 * hour), true},
        {"3 h 59 min ahead", ADLinkTimeText(Now + 3 * hour + 59 * minute), false},
        {"a stamp with a comma, 1 h old", WithComma(ADLinkTimeText(Now - hour)), false},
        {"a stamp that is no number", "gestern", true},
        {"no stamp", "", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Urls.clear();
        WriteAll(File(), WithStamp(c.Stamp));
        auto links = Make();
        ASSERT_EQ(links->Count(), 1) << "the constructor loads the file";
        links->RefreshLinks();
        EXPECT_EQ(Urls.size(), c.Download ? 1u : 0u);
        if (c.Download) {
            EXPECT_EQ(Urls[0], "http://api.test/api/ad/DownADLink2.aspx?version=1201");
            EXPECT_EQ(links->Count(), 3) << "the new file is loaded";
            Platform::TDateTime stamp = 0;
            ASSERT_TRUE(ParseADLinkTime(StampOf(ReadAll(File())), stamp));
            EXPECT_NEAR(stamp, Now, 1e-9) << "stamped with the time of the attempt";
        } else {
            EXPECT_EQ(links->GetItem(0)->Text, "old");
        }
    }
}

// A failed download is stamped, so that it is not tried again for four hours.
TEST_F(ADLinkMgrTest, AFailedDownloadIsStampedAndNotRetriedForFourHours) {
    Succeed = false;
    auto links = Make();
    EXPECT_EQ(links->Count(), 0);
    links->RefreshLinks();
    ASSERT_EQ(Urls.size(), 1u);
    EXPECT_EQ(links->Count(), 0);
    const std::string stamped = ReadAll(File());
    EXPECT_NE(stamped.find("encoding=\"utf-8\""), std::string::npos) << stamped;
    EXPECT_NE(stamped.find("<adlink>"), std::string::npos) << stamped;
    EXPECT_NE(stamped.find("<UpdateTime>" + ADLinkTimeText(Now) + "</UpdateTime>"), std::string::npos)
        << stamped;

    Now += 3.5 / 24;
    links->RefreshLinks();
    EXPECT_EQ(Urls.size(), 1u) << "not within four hours";
    Now += 0.5 / 24;
    Succeed = true;
    links->RefreshLinks();
    EXPECT_EQ(Urls.size(), 2u);
    EXPECT_EQ(links->Count(), 3);
    EXPECT_EQ(links->GetItem(2)->Text, "no colour");
    EXPECT_EQ(links->GetItem(3), nullptr);
    EXPECT_EQ(links->GetItem(-1), nullptr);
}

TEST_F(ADLinkMgrTest, ABrokenFileGivesNoLinesAndIsFetchedAgain) {
    WriteAll(File(), "<adlink><line><text>cut off");
    auto links = Make();
    EXPECT_EQ(links->Count(), 0);
    EXPECT_EQ(ReadAll(File()), "<adlink><line><text>cut off") << "loading leaves the file alone";
    // The download itself brings a broken file: it is deleted by the stamp.
    Body = "garbage";
    links->RefreshLinks();
    EXPECT_EQ(Urls.size(), 1u);
    EXPECT_EQ(links->Count(), 0);
    EXPECT_TRUE(ReadAll(File()).empty());
    // With nothing there, the next refresh fetches at once.
    Body = kLines;
    links->RefreshLinks();
    EXPECT_EQ(Urls.size(), 2u);
    EXPECT_EQ(links->Count(), 3);
}

TEST_F(ADLinkMgrTest, WithoutAnApiHostNothingIsFetched) {
    auto links = Make("");
    links->RefreshLinks();
    EXPECT_TRUE(Urls.empty());
    EXPECT_NE(ReadAll(File()).find("<UpdateTime>"), std::string::npos);
}

} // namespace
