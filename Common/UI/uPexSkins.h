// Skins: a package (a folder or a zip file) of images plus one definition,
// "SkinResDef.xml", that says for every named control of every window which
// images, colours, positions and options it takes. One manager per process
// owns the loaded skins and the decoded images; controls and redirected
// windows register with it, and a skin change is one broadcast of
// PM_SKINCHANGED to every registered component, each of which looks up its
// own element and reads its keys through a TSkinItem.
//
// Element and attribute names are matched without regard to case; among
// several children of one name the first wins.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Component.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Gdip/GdipTypes.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/VclTypes.h"

// The definition inside every package.
inline constexpr const char* SkinDefinitionName = "SkinResDef.xml";
inline constexpr const char* SkinPreviewName = "Preview.jpg";
// How far into the definition the root start tag must end.
constexpr int SkinHeaderScanLimit = 2048;

// A parsed definition (or header); empty until loaded.
using TNativeXml = pugi::xml_document;
using TXmlNode = pugi::xml_node;

// One root attribute of a skin.
struct TKeyValue {
    std::string Key;
    std::string Value;
};

class TSkin {
public:
    virtual ~TSkin();
    TSkin(const TSkin&) = delete;
    TSkin& operator=(const TSkin&) = delete;

    int SkinID() const { return FSkinID; }
    const std::vector<TKeyValue>& Properties() const { return FProperties; }

    // The preview image of the package, or nullptr.
    virtual Platform::TGPImage* GetPreview() const { return nullptr; }
    // The package path (a folder skin's ends with "/").
    virtual std::string GetPath() const { return {}; }
    virtual bool IsValid() const { return FValid; }
    // The named file of the package; false when it is missing.
    virtual bool GetStream(const std::string& Name, std::unique_ptr<Platform::TStream>& Stream);
    // Loads the whole definition into Xml (emptied first).
    virtual void LoadXml(TNativeXml& Xml) = 0;
    // Every image of the package itself, decoded, under its lower-case name.
    virtual void EnumImages(std::map<std::string, std::unique_ptr<Platform::TGPImage>>& List) = 0;
    // Reads the header and the preview again.
    virtual void Reload() = 0;

protected:
    TSkin() = default;
    // Root attributes from a header document; sets SkinID and Valid.
    void ReadProperties(const TNativeXml& Header);

    std::vector<TKeyValue> FProperties;
    bool FValid = false;
    int FSkinID = 0;
};

class TZipSkin : public TSkin {
public:
    TZipSkin(const std::string& Path, const TNativeXml& Header);
    ~TZipSkin() override;
    Platform::TGPImage* GetPreview() const override { return FPreview.get(); }
    std::string GetPath() const override { return FPath; }
    bool GetStream(const std::string& Name, std::unique_ptr<Platform::TStream>& Stream) override;
    void LoadXml(TNativeXml& Xml) override;
    void EnumImages(std::map<std::string, std::unique_ptr<Platform::TGPImage>>& List) override;
    void Reload() override;

private:
    std::string FPath;
    std::unique_ptr<Platform::TGPImage> FPreview;
};

class TFolderSkin : public TSkin {
public:
    TFolderSkin(const std::string& Path, const TNativeXml& Header);
    ~TFolderSkin() override;
    Platform::TGPImage* GetPreview() const override { return FPreview.get(); }
    std::string GetPath() const override { return FPath; }
    bool IsValid() const override;
    bool GetStream(const std::string& Name, std::unique_ptr<Platform::TStream>& Stream) override;
    void LoadXml(TNativeXml& Xml) override;
    void EnumImages(std::map<std::string, std::unique_ptr<Platform::TGPImage>>& List) override;
    void Reload() override;

private:
    // Path + "Preview.jpg" while the skin is valid.
    void LoadPreview();

    std::string FPath; // with a trailing "/"
    std::unique_ptr<Platform::TGPImage> FPreview;
};

class TSkinManager;

// One control's element in the current skin, and the element at the same
// path in the default skin (or none). Every reader takes the key name and
// an out value and tells whether the key exists in the element; GetImage and
// GetKeyValues also fill in from the default element.
class TSkinItem {
public:
    TSkinItem(TSkinManager* Manager, TXmlNode Element, TXmlNode DefaultElement);

    TSkinManager* Manager() const { return FManager; }
    TXmlNode Element() const { return FElement; }
    TXmlNode DefaultElement() const { return FDefaultElement; }

    // Four integers separated by "," (blanks around each allowed), stored in
    // Left, Top, Right, Bottom in that order as written: for "Position" they
    // are x, y, width, height (Right holds the width, Bottom the height), for
    // "Margins" left, top, right, bottom. Any other count of parts: false and
    // (0,0,0,0).
    bool GetRect(const std::string& Key, Platform::TRect& Value) const;
    // One 32-bit ARGB integer (decimal, possibly negative, or "$" hex), tinted unless NoTint.
    bool GetColor(const std::string& Key, Platform::ARGB& Value, bool NoTint = false) const;
    // At most High+1 integers separated by "," into Values; untouched when missing.
    bool GetColors(const std::string& Key, Platform::ARGB* Values, bool NoTint, int High) const;
    // Non-zero integer: true.
    bool GetBool(const std::string& Key, bool& Value) const;
    // Missing: -1; text that is no integer: 0.
    bool GetInteger(const std::string& Key, int& Value) const;
    bool GetString(const std::string& Key, std::string& Value) const;
    // "left", "top", "right", "bottom" anywhere in the text, any case.
    bool GetAnchors(const std::string& Key, Platform::TAnchors& Value) const;
    // A shared image owned by the manager (nullptr when it does not load).
    bool GetImage(const std::string& Key, Platform::TGPImage*& Image, bool NoTint = false) const;
    // Name=value pairs from the children named ChildName, in order (a later
    // equal key replaces the value of the earlier one); the default element
    // fills in keys the element lacks (compared without regard to case).
    void GetKeyValues(const std::string& ChildName, const std::string& KeyAttr, const std::string& ValueAttr,
                      std::vector<TKeyValue>& List) const;

private:
    // The key's text in the element.
    bool FindValue(const std::string& Key, std::string& Value, bool* FromDefault = nullptr) const;

    TSkinManager* FManager;
    TXmlNode FElement;
    TXmlNode FDefaultElement;
};

class TSkinManager : public Platform::TComponent {
public:
    enum TState : int32_t { smNew = 0, smBroadcasting = 1, smReady = 2, smDestroying = 3 };

    TSkinManager();
    ~TSkinManager() override;

    // Once per process: the application section name and the default package.
    // When the package cannot be read the manager stays without a current
    // skin (GetCurrentSkin() is nullptr), and every later lookup fails its
    // assertion: the application checks this and stops.
    void SetDefaultSkin(const std::string& RootName, const std::string& Path);
    // The SkinID of the package at Path, 0 when it cannot be read.
    int AddSkin(const std::string& Path);
    TSkin* FindSkin(int SkinID) const;
    TSkin* GetCurrentSkin() const { return FCurrent; }
    int DefaultSkinID() const { return FDefaultSkinID; }
    const std::string& DefaultPath() const { return FDefaultPath; }
    const std::string& RootName() const { return FRootName; }
    TState State() const { return FState; }
    bool IsChanging() const { return FState == smBroadcasting; }

    // Adds once; ApplyNow sends PM_SKINCHANGED with LParam 1 at once.
    void RegisterControl(Platform::TComponent* Component, bool ApplyNow);
    void UnregisterControl(Platform::TComponent* Component);
    const std::vector<Platform::TComponent*>& Registered() const { return FRegistered; }

    void SelectSkin(int SkinID, uint8_t Variant, Platform::ARGB Colour, bool Colourise, bool Force);

    // nullptr when the control has no element and no common element.
    std::unique_ptr<TSkinItem> FindSkinItem(Platform::TComponent* Control, const std::string& CommonName);
    std::unique_ptr<TSkinItem> FindCommonSkinItem(const std::string& Name);
    // A shared decoded (or tinted) image; nullptr when it does not load.
    Platform::TGPImage* GetImage(const std::string& Name, bool NoTint);

    bool Colourise() const { return FColourise; }
    Platform::ARGB Colour() const { return FColour; }
    uint8_t Variant() const { return FVariant; }

    Platform::TNotifyEvent OnBeforeChange;
    Platform::TNotifyEvent OnAfterChange;

protected:
    void Notification(Platform::TComponent* AComponent, Platform::TOperation Operation) override;

private:
    struct TCachedImage {
        std::unique_ptr<Platform::TGPImage> Image;
        std::unique_ptr<Platform::TGPImage> Tinted;
    };

    void ApplySkin(bool Full, bool Broadcast);
    void DoBroadcast(bool Reposition);
    // PM_SKINCHANGED to one component: Perform for a control, Dispatch for a message target.
    void SendSkinChanged(Platform::TComponent* Component, bool Reposition);
    void HideWindows();
    void ShowWindows();
    void EnsureDefinition();
    bool EnsureDefaultDefinition();
    bool IsDefaultCurrent() const;
    std::unique_ptr<Platform::TGPImage> LoadDefaultImage(const std::string& Name);
    void RemoveSkin(TSkin* Skin);

    std::string FRootName;
    TState FState = smNew;
    std::vector<Platform::TComponent*> FRegistered;
    std::vector<std::unique_ptr<TSkin>> FSkins;
    std::map<std::string, TCachedImage> FImageCache; // lower-case names
    TNativeXml FDefinition;
    std::unique_ptr<TNativeXml> FDefaultDefinition;
    std::string FDefaultPath;
    int FDefaultSkinID = 0;
    TSkin* FCurrent = nullptr;
    bool FColourise = false;
    Platform::ARGB FColour = 0;
    uint8_t FVariant = 0;
    std::vector<Platform::HWND> FHiddenWindows; // empty outside a skin change
};

// The manager of the process, made on first use; freed at process end.
TSkinManager* SkinManager();
bool SkinManagerExists();
// Frees the manager now (the application's teardown); later SkinManager() makes a new one.
void FreeSkinManager();

// Reads the definition's root start tag from the stream's first 2048 bytes.
bool ReadSkinHeader(Platform::TStream& Stream, std::unique_ptr<TNativeXml>& Xml, int& SkinID);
// Root named "skin" (any case), "version" exactly "1", a non-zero "SkinID".
bool CheckSkinHeader(const TNativeXml& Xml, int& SkinID);
// nullptr when the file is missing, unreadable, undecodable or has a zero side.
std::unique_ptr<Platform::TGPImage> LoadImageFile(const std::string& FileName);

// Case-insensitive element and attribute lookups (first match wins).
TXmlNode FindChildNoCase(TXmlNode Parent, const std::string& Name);
pugi::xml_attribute FindAttrNoCase(TXmlNode Node, const std::string& Name);
