#include "NBWebGame/uWebGameInfo.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Base/Text.h"
#include "uGlobalFunc.h"
#include "uJsonMembers.h"

namespace NBWebGame {

namespace {

// The JSON objects of the lines of Text, in order.
std::vector<nlohmann::json> JsonLines(const std::string& Text) {
    std::vector<std::string> lines;
    SplitString(Text, "\n", lines);
    std::vector<nlohmann::json> objects;
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_object()) objects.push_back(std::move(object));
    }
    return objects;
}

} // namespace

void TWebGameInfoList::Add(const std::string& Name, const std::string& Url, int64_t GameID,
                           const std::string& Pay, const std::string& Home, const std::string& Support,
                           const std::string& Bbs) {
    if (GameID <= 0 || Name.empty() || Url.empty()) return;
    auto it =
        std::find_if(FItems.begin(), FItems.end(), [&](const auto& item) { return item->GameID == GameID; });
    std::unique_ptr<TWebGameInfo> item;
    if (it != FItems.end()) {
        item = std::move(*it);
        FItems.erase(it);
    } else {
        item = std::make_unique<TWebGameInfo>();
        item->GameID = GameID;
    }
    item->Name = Name;
    item->Url = Url;
    item->Pay = Pay;
    item->Home = Home;
    item->Support = Support;
    item->Bbs = Bbs;
    FItems.push_back(std::move(item));
}

void TWebGameInfoList::Remove(int64_t GameID) {
    if (GameID <= 0) return;
    auto it =
        std::find_if(FItems.begin(), FItems.end(), [&](const auto& item) { return item->GameID == GameID; });
    if (it != FItems.end()) FItems.erase(it);
}

const TWebGameInfo* TWebGameInfoList::Find(int64_t GameID) const {
    for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
        if ((*it)->GameID == GameID) return it->get();
    return nullptr;
}

const TWebGameInfo* TWebGameInfoList::GetItem(int Index) const {
    return Index >= 0 && Index < Count() ? FItems[static_cast<size_t>(Index)].get() : nullptr;
}

void LoadGameListFromJson(const std::string& Text, TWebGameInfoList& List) {
    for (const nlohmann::json& game : JsonLines(Text))
        List.Add(JsonMemberText(game, "name"), JsonMemberText(game, "url"), JsonMemberInteger(game, "gid"),
                 JsonMemberText(game, "pay"), JsonMemberText(game, "home"), JsonMemberText(game, "support"),
                 JsonMemberText(game, "bbs"));
}

void RemoveGamesFromJson(const std::string& Text, TWebGameInfoList& List) {
    for (const nlohmann::json& game : JsonLines(Text))
        List.Remove(JsonMemberInteger(game, "gid"));
}

} // namespace NBWebGame
