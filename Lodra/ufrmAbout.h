// The about box: the product's picture, name and version, and the
// publisher's lines.
#pragma once

#include "Platform/Vcl/Forms.h"

class TPexForm;
class TPexLabel;
class TPexButton;
class TPexImage;

constexpr const char* AboutCaption = "关于";
constexpr int AboutClientWidth = 363;
constexpr int AboutClientHeight = 168;
constexpr const char* AboutProductName = "Lodra游戏盒";
constexpr const char* AboutPublisherLine1 = "Lodra游戏盒 版权所有";
constexpr const char* AboutPublisherLine2 = "Copyright (C) Lodra. All rights reserved.";

class TfrmAbout : public Platform::TForm {
public:
    explicit TfrmAbout(Platform::TComponent* AOwner);

    TPexImage* imgAbout = nullptr;
    TPexLabel* lblProductName = nullptr;
    TPexLabel* lblVer = nullptr;
    TPexLabel* lblPublisher1 = nullptr;
    TPexLabel* lblPublisher2 = nullptr;
    TPexButton* btnOk = nullptr;
    TPexForm* PexForm = nullptr;
};

// Modal, then freed.
void ShowAboutBox();
