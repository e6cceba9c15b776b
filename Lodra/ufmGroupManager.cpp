#include "ufmGroupManager.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Text.h"
#include "QXMD5.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uGlobalManager_PageCalls.h"
#include "uPexEdit.h"
#include "uPexHintWindow.h"
#include <QLineEdit>
#include "uInternetDownloader.h"
#include "uWebCall.h"

using namespace Platform;

namespace {

TCheckUserFetch gFetch;
std::string gApiHost;
bool gApiHostSet = false;
std::function<void(TPexEdit*, const std::string&)> gTip;

} // namespace

std::string CheckUserPlainText(const std::string& UserName, const std::string& Password) {
    return std::string("username=") + EncodeQueryValue(Trim(UserName)) + "&password=" +
           EncodeQueryValue(Trim(Password));
}

std::string CheckUserAddress(const std::string& ApiHost, const std::string& UserName, const std::string& Password) {
    const std::string data = EncryptUtf8Fixed(CheckUserPlainText(UserName, Password));
    TMD5Digest digest;
    MD5String(data, digest);
    const std::string md5 = LowerCase(MD5DigestToStr(digest));
    std::string host = ApiHost;
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + "/api/game/Handler.ashx?fun=CheckUser&data=" + data + "&md5=" + md5 +
           "&clientver=" + std::to_string(CheckUserClientVersion);
}

TCheckUserAnswer ReadCheckUserAnswer(const std::string& Reply, const std::string& TypedName, bool RequirePositiveID) {
    TCheckUserAnswer answer;
    const nlohmann::json json = nlohmann::json::parse(Reply, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return answer;
    const auto user = json.find("username");
    const auto id = json.find("varloid");
    if (user == json.end() || !user->is_string() || id == json.end()) return answer;
    int64_t number = 0;
    if (id->is_number_integer())
        number = id->get<int64_t>();
    else if (id->is_string())
        try {
            size_t used = 0;
            const std::string text = id->get<std::string>();
            number = std::stoll(text, &used);
            if (used != text.size()) return answer;
        } catch (const std::exception&) {
            return answer;
        }
    else
        return answer;
    if (number < INT32_MIN || number > INT32_MAX) return answer;
    answer.UserName = Trim(user->get<std::string>());
    answer.UserID = static_cast<int32_t>(number);
    const std::string typed = Trim(TypedName);
    const bool same = !typed.empty() && (SameText(typed, answer.UserName) || typed == std::to_string(number));
    answer.Verified = same && !answer.UserName.empty() && (!RequirePositiveID || answer.UserID > 0);
    return answer;
}

std::string CutGroupName(const std::string& Text, bool& Cut) {
    std::string kept = Utf8PrefixWithinGbkBytes(Text, GroupNameMaxBytes);
    Cut = kept.size() < Text.size();
    return kept;
}

void SetCheckUserFetch(TCheckUserFetch Fetch) {
    gFetch = std::move(Fetch);
}

void FetchCheckUser(const std::string& Url, TCheckUserDone Done) {
    if (gFetch) {
        gFetch(Url, std::move(Done));
        return;
    }
    TGlobalManager* app = GlobalManagerAssigned() ? GlobalManager() : nullptr;
    if (!app) {
        Done(false, {});
        return;
    }
    auto stream = std::make_shared<TMemoryStream>();
    auto done = std::make_shared<TCheckUserDone>(std::move(Done));
    app->GetInternetDownloader()->DownloadToStream(
        Url, stream, 0, 0, app,
        [done, stream](TInternetDownloader*, const TDownNotification&) {
            const auto* bytes = reinterpret_cast<const char*>(stream->Memory());
            (*done)(true, std::string(bytes, static_cast<size_t>(stream->Size())));
        },
        [done](TInternetDownloader*, const TDownNotification&) { (*done)(false, {}); }, {});
}

void SetCheckUserApiHost(const std::string& Host) {
    gApiHost = Host;
    gApiHostSet = true;
}

std::string CheckUserApiHost() {
    if (gApiHostSet) return gApiHost;
    return WebSetup().ApiHost;
}

bool LimitGroupNameEdit(TPexEdit* Edit) {
    bool cut = false;
    const std::string kept = CutGroupName(Edit->Text(), cut);
    if (!cut) return false;
    Edit->SetText(kept);
    if (QLineEdit* line = Edit->LineEdit()) line->setCursorPosition(static_cast<int>(Utf8ToUtf16(kept).size()));
    if (gTip)
        gTip(Edit, GroupNameTooLongTip);
    else
        PopupTipAtWindow(Edit->Handle(), GroupNameTooLongTip, "", static_cast<int>(GroupNameTipMs), ttInformationIcon,
                         0);
    return true;
}

void SetGroupNameTip(std::function<void(TPexEdit*, const std::string&)> Show) {
    gTip = std::move(Show);
}
