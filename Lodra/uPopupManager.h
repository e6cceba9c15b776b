// The advertising pop-up: a page of the application API shown once after
// start-up in the web pop-up window (bottom right of the work area, closed
// after two minutes). The manager itself holds only a hidden message window.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Win/WinTypes.h"

// Joined to the application API host.
constexpr const char* ADPopupUrlPath = "api/ad/DownADPop.aspx?version=";
constexpr const char* ADPopupVersionText = "1201";
constexpr int ADPopupWidth = 300;
constexpr int ADPopupHeight = 200;
constexpr uint32_t ADPopupShowTimeMs = 120000;

// Shows Url in the web pop-up window, Width x Height, closed after ShowTimeMs
// (0: stays until closed).
using TShowWebPopupFunc =
    std::function<void(const std::string& Url, int Width, int Height, uint32_t ShowTimeMs)>;

class TPopupManager {
public:
    // ApiHost "http://host[:port]"; ShowWebPopup may be empty (no pop-up).
    TPopupManager(std::string ApiHost, TShowWebPopupFunc ShowWebPopup);
    ~TPopupManager();
    TPopupManager(const TPopupManager&) = delete;
    TPopupManager& operator=(const TPopupManager&) = delete;

    // The advertising pop-up; nothing without an API host or a pop-up window.
    void ShowAdPopup();
    std::string AdPopupUrl() const;

    Platform::HWND Handle() const { return FHandle; }

private:
    std::string FApiHost;
    TShowWebPopupFunc FShowWebPopup;
    Platform::HWND FHandle = 0;
};
