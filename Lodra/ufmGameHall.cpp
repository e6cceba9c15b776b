#include "ufmGameHall.h"

#include "uQXLog.h"
#include "ufmWeb.h"

using namespace Platform;

std::string TfmGameHall::HomeAddress(const std::string& WebHost) {
    std::string host = WebHost;
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    if (host.empty()) return {};
    return host + GameHallPath + std::to_string(GameHallVersion);
}

TfmGameHall::TfmGameHall(TComponent* AOwner, const std::string& WebHost) : TFrame(AOwner) {
    SetName("fmGameHall");
    FPage = new TfmWeb(this);
    FPage->SetParent(this);
    FPage->SetAlign(alClient);
    const std::string address = HomeAddress(WebHost);
    if (address.empty()) {
        WriteLog("TfmGameHall: no web host is set; the game centre stays empty");
        return;
    }
    FPage->Navigate(address);
}
