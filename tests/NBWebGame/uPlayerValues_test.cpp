// A player process's values: the keys of its argument text (integers 0 when
// missing or not numbers, window handles only as 32-bit values), the text
// taken out of the environment once, copied-data texts read up to their
// zero or their end, and the sound switch: with SoundOn false, what the
// process writes through waveOut reaches the device as silence of the same
// length, and the arguments pass on unchanged.
#include "NBWebGame/uPlayerValues.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Base/Text.h"
#include "Platform/Hook/WaveOut.h"
#include "uCmdLineParser.h"
#include "uGlobalFunc.h"

using namespace NBWebGame;

TEST(PlayerValues, TheKeysOfTheArgumentTextAreReadAsTheirTypes) {
    const TPlayerArguments page =
        ParsePlayerArguments("child:1|parent:65537|id:3|gid:4294967297|name:星海弹珠|url:http://a/"
                             "b?c=d:e|callback:65538|allmute:0|"
                             "home:h|pay:p|support:s|bbs:b|");
    EXPECT_TRUE(page.Child);
    EXPECT_EQ(page.Parent, 65537u);
    EXPECT_EQ(page.PageID, 3);
    EXPECT_EQ(page.GameID, 4294967297LL);
    EXPECT_EQ(page.Name, "星海弹珠");
    EXPECT_EQ(page.Url, "http://a/b?c=d:e");
    EXPECT_EQ(page.Callback, 65538u);
    EXPECT_FALSE(page.AllMute);
    EXPECT_EQ(page.Home + page.Pay + page.Support + page.Bbs, "hpsb");

    const TPlayerArguments frame =
        ParsePlayerArguments("gid:12|userid:x|machineid:m1|parentid:9|parent:4294967296|callback:-5|");
    EXPECT_FALSE(frame.Child);
    EXPECT_EQ(frame.UserID, 0) << "not a number";
    EXPECT_EQ(frame.MachineID, "m1");
    EXPECT_EQ(frame.ParentID, 9);
    EXPECT_EQ(frame.Parent, 0u) << "no 32-bit window handle";
    EXPECT_EQ(frame.Callback, 0u);
    EXPECT_EQ(frame.Text, "gid:12|userid:x|machineid:m1|parentid:9|parent:4294967296|callback:-5|");
}

TEST(PlayerValues, CopiedTextsEndAtTheirZeroOrTheirBlock) {
    const std::string bytes = CopyDataTextBytes("ab星");
    EXPECT_EQ(bytes.size(), 2u * 3 + 2);
    EXPECT_EQ(CopyDataText(bytes.data(), static_cast<uint32_t>(bytes.size())), "ab星");
    // No terminating zero: read to the end; an odd last byte does not count.
    EXPECT_EQ(CopyDataText(bytes.data(), 5), "ab");
    EXPECT_EQ(CopyDataText("a\0b\0\0\0c\0", 8), "ab");
    EXPECT_EQ(CopyDataText(nullptr, 4), "");
    EXPECT_EQ(CopyDataText(bytes.data(), 0), "");

    // The same over a block held as bytes, as the client reads what it was sent.
    struct TCase {
        const char* Name;
        std::string Payload;
        std::string Text;
    };
    const TCase cases[] = {
        {"text and its zero", Platform::Utf8ToUtf16LEBytes("id:5|name:x", true), "id:5|name:x"},
        {"no terminating zero", Platform::Utf8ToUtf16LEBytes("id:6"), "id:6"},
        {"stops at the first zero", std::string("a\0b\0\0\0c\0", 8), "ab"},
        {"odd last byte ignored", Platform::Utf8ToUtf16LEBytes("abc") + "x", "abc"},
        {"Chinese text", Platform::Utf8ToUtf16LEBytes("name:游戏", true), "name:游戏"},
        {"empty", std::string(), ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(CopyDataText(c.Payload), c.Text);
    }
}

TEST(PlayerValues, WithTheSoundOffTheDeviceGetsSilenceOfTheSameLength) {
    std::vector<std::string> played;
    std::vector<Platform::HWAVEOUT> handles;
    Platform::SetWaveOutDevice([&](Platform::HWAVEOUT h, Platform::WAVEHDR* pwh, Platform::UINT) {
        handles.push_back(h);
        played.emplace_back(pwh->lpData, pwh->dwBufferLength);
        return Platform::MMSYSERR_NOERROR;
    });
    const auto write = [](Platform::HWAVEOUT Handle, std::string Samples) {
        Platform::WAVEHDR header{};
        header.lpData = Samples.data();
        header.dwBufferLength = static_cast<Platform::DWORD>(Samples.size());
        return Platform::waveOutWrite(Handle, &header, sizeof header);
    };
    // Before the switch is installed nothing is silenced.
    SoundOn = false;
    EXPECT_EQ(write(1, "ab"), Platform::MMSYSERR_NOERROR);
    InstallSoundSwitch();
    EXPECT_EQ(write(2, "loud"), Platform::MMSYSERR_NOERROR);
    SoundOn = true;
    EXPECT_EQ(write(3, "on"), Platform::MMSYSERR_NOERROR);
    RemoveSoundSwitch();
    SoundOn = false;
    EXPECT_EQ(write(4, "off"), Platform::MMSYSERR_NOERROR);
    SoundOn = true;
    Platform::SetWaveOutDevice(nullptr);
    EXPECT_EQ(played, (std::vector<std::string>{"ab", std::string(4, '\0'), "on", "off"}));
    EXPECT_EQ(handles, (std::vector<Platform::HWAVEOUT>{1, 2, 3, 4}));
}
