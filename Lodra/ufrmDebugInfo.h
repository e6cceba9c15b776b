// The network debug window (Ctrl+Alt+D): what the network endpoint, the
// relay record, the transfer engine and the HTTP downloader report, once a
// second while the client runs. One instance, made on first use and freed
// when closed; it closes itself once the client no longer runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Platform/Vcl/Forms.h"

class TGlobalManager;
class TPexLabel;
class TPexButton;
namespace Platform {
class TTimer;
}

constexpr const char* DebugInfoCaption = "Network DebugInfo";
constexpr int DebugInfoClientWidth = 418;
constexpr int DebugInfoClientHeight = 251;
constexpr uint32_t DebugInfoInterval = 1000;
constexpr int DebugInfoLineCount = 13;
// Shown for a value whose object is not there.
constexpr const char* DebugInfoAbsent = "-";

// The captions of the lines, in order.
extern const std::array<const char*, DebugInfoLineCount> DebugInfoCaptions;

// "ntWA", "ntNA", "ntNB", "ntNC", "ntWB" for 0 to 4; the number for others.
std::string NatTypeName(uint8_t NatType);
// The values of the lines from the application object's objects.
std::array<std::string, DebugInfoLineCount> CollectDebugInfo(TGlobalManager& Manager);

class TfrmDebugInfo : public Platform::TForm {
public:
    explicit TfrmDebugInfo(Platform::TComponent* AOwner);
    ~TfrmDebugInfo() override;

    // The values again, while the client runs (State 1).
    void RefreshInfo();
    // RefreshInfo, or closes the window when the client no longer runs.
    void Timer1Timer();
    const std::string& Value(int Line) const;

    Platform::TTimer* Timer1 = nullptr;
    TPexButton* btnOk = nullptr;

private:
    std::array<TPexLabel*, DebugInfoLineCount> FValues{};
};

// Makes the window once (owner: the application), shows it and brings it forward.
void ShowDebugInfo();
// The window, or nullptr.
TfrmDebugInfo* DebugInfoWindow();
// Ctrl+Alt+D anywhere in the application runs ShowDebugInfo (the shortcut
// lives as long as Window).
void InstallDebugInfoShortCut(Platform::TWinControl& Window);
