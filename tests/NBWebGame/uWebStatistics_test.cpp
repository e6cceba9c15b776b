// The addresses of the player's statistics events: the fixed query of each
// event, the URL-encoding of "ex" (letters, digits and ! $ ' ( ) * - . _ @
// stay, a blank becomes "+", every other byte "%" and two lower-case hex
// digits), no address without a host; and the play time in whole seconds
// across the tick count's wrap.
#include "NBWebGame/uWebStatistics.h"

#include <gtest/gtest.h>

#include <string>

using namespace NBWebGame;

TEST(WebStatistics, TheEventAddressesCarryTheirQueryAndTheEncodedValues) {
    EXPECT_EQ(GameStartUrl("http://log:81", "0123abcd", 1001),
              "http://log:81/get/?t=2&id=51&sub=&v=1&ex=mid%3d0123abcd%26gameid%3d1001&md5=");
    EXPECT_EQ(PlayTimeUrl("http://log", 61, "m", 4294967296LL, -2),
              "http://log/get/?t=5&id=52&sub=61&v=1&ex=mid%3dm%26gameid%3d4294967296%26chl%3d-2&md5=");
    EXPECT_EQ(GameStartUrl("", "m", 1), "");
    EXPECT_EQ(PlayTimeUrl("", 1, "m", 1, 0), "");

    // The encoding, by what the machine id holds.
    const struct {
        const char* Mid;
        const char* Encoded;
    } table[] = {
        {"AZaz09", "AZaz09"},
        {"!$'()*-._@", "!$'()*-._@"},
        {"a b", "a+b"},
        {"=&+/?#%~", "%3d%26%2b%2f%3f%23%25%7e"},
        {"\xE6\x98\x9F", "%e6%98%9f"}, // a character above 127: every byte
        {"\t\x7F", "%09%7f"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.Mid);
        EXPECT_EQ(GameStartUrl("h", row.Mid, 7),
                  std::string("h/get/?t=2&id=51&sub=&v=1&ex=mid%3d") + row.Encoded + "%26gameid%3d7&md5=");
    }
}

TEST(WebStatistics, PlayTimeIsWholeSecondsAlsoAcrossTheWrap) {
    const struct {
        uint32_t Start, Now, Seconds;
    } table[] = {
        {1000, 1000, 0},
        {1000, 1999, 0},
        {0, 61900, 61},
        {0x7FFFFFFFu - 30000, 0x7FFFFFFFu + 31900, 61},
        {0xFFFFFFFFu - 30000, 31899, 61}, // 61 900 ms across the wrap
        {0xFFFFFFFFu, 0, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << row.Start << " -> " << row.Now);
        EXPECT_EQ(PlaySeconds(row.Start, row.Now), row.Seconds);
    }
}
