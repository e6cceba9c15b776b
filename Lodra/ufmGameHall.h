// The game centre frame of the main window's fixed tab "游戏中心": one page
// frame of its own, filling it, on the web host's game centre page.
#pragma once

#include <string>

#include "Platform/Vcl/Forms.h"

class TfmWeb;

// The game centre page on the web host, with the client's version.
constexpr const char* GameHallPath = "/minihome/?version=";
constexpr int GameHallVersion = 1201;

class TfmGameHall : public Platform::TFrame {
public:
    // WebHost: "http://host[:port]" (a setting); the page starts loading at
    // once. Without a web host nothing is loaded.
    TfmGameHall(Platform::TComponent* AOwner, const std::string& WebHost);

    TfmWeb* Page() const { return FPage; }

    // The game centre's address on WebHost; "" without a host.
    static std::string HomeAddress(const std::string& WebHost);

private:
    TfmWeb* FPage = nullptr; // owned as a component
};
