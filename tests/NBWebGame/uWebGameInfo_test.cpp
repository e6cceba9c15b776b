// The frame's game lists: adding a known game replaces its texts and moves it
// to the end, games without an id, name or address are not taken, removal
// by id, and the client's JSON line lists (objects only, ids as numbers or
// texts, the list not cleared first).
#include "NBWebGame/uWebGameInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NBWebGame;

namespace {

std::vector<int64_t> Ids(const TWebGameInfoList& List) {
    std::vector<int64_t> ids;
    for (int i = 0; i < List.Count(); ++i)
        ids.push_back(List.GetItem(i)->GameID);
    return ids;
}

} // namespace

TEST(WebGameInfoList, AKnownGameMovesToTheEndWithItsNewTexts) {
    TWebGameInfoList list;
    list.Add("A", "http://a/", 1, "pay", "home", "support", "bbs");
    list.Add("B", "http://b/", 2, "", "", "", "");
    list.Add("A2", "http://a2/", 1, "", "h", "", "");
    EXPECT_EQ(Ids(list), (std::vector<int64_t>{2, 1}));
    const TWebGameInfo* a = list.Find(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Name + a->Url + a->Pay + a->Home, "A2http://a2/h");

    list.Add("C", "http://c/", 0, "", "", "", "");
    list.Add("", "http://c/", 3, "", "", "", "");
    list.Add("C", "", 3, "", "", "", "");
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Find(3), nullptr);
    EXPECT_EQ(list.GetItem(2), nullptr);
    EXPECT_EQ(list.GetItem(-1), nullptr);

    list.Remove(0);
    list.Remove(2);
    EXPECT_EQ(Ids(list), (std::vector<int64_t>{1}));
}

TEST(WebGameInfoList, JsonLinesAddObjectsOnlyAndRemoveByTheirIds) {
    TWebGameInfoList list;
    list.Add("Z", "http://z/", 9, "", "", "", "");
    LoadGameListFromJson("{\"gid\":5,\"name\":\"E\",\"url\":\"http://e/\",\"pay\":\"p\",\"home\":\"h\","
                         "\"support\":\"s\",\"bbs\":\"b\"}\r\n[1,2]\r\n\r\n"
                         "{\"gid\":\"6\",\"name\":\"F\",\"url\":\"http://f/\"}\r\n{\"gid\":7}",
                         list);
    EXPECT_EQ(Ids(list), (std::vector<int64_t>{9, 5, 6}));
    const TWebGameInfo* e = list.Find(5);
    EXPECT_EQ(e->Pay + e->Home + e->Support + e->Bbs, "phsb");
    RemoveGamesFromJson("{\"gid\":9}\r\nnot json\r\n{\"gid\":\"6\"}", list);
    EXPECT_EQ(Ids(list), (std::vector<int64_t>{5}));
}
