#include "uPopupManager.h"

#include <utility>

#include "Platform/Win/Messages.h"
#include "uAppSettings.h"
#include "uQXLog.h"

TPopupManager::TPopupManager(std::string ApiHost, TShowWebPopupFunc ShowWebPopup)
    : FApiHost(std::move(ApiHost)), FShowWebPopup(std::move(ShowWebPopup)) {
    FHandle =
        Platform::AllocateHWnd([this](Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam) {
            return Platform::DefWindowProc(FHandle, Msg, WParam, LParam);
        });
}

TPopupManager::~TPopupManager() {
    if (FHandle) Platform::DeallocateHWnd(FHandle);
}

std::string TPopupManager::AdPopupUrl() const {
    if (FApiHost.empty()) return {};
    return JoinApiUrl(FApiHost, std::string(ADPopupUrlPath) + ADPopupVersionText);
}

void TPopupManager::ShowAdPopup() {
    const std::string url = AdPopupUrl();
    if (url.empty() || !FShowWebPopup) {
        WriteLog("TPopupManager: no advertising pop-up (no API host or no pop-up window)");
        return;
    }
    FShowWebPopup(url, ADPopupWidth, ADPopupHeight, ADPopupShowTimeMs);
}
