// The user's settings of the main client, in four groups, kept in the XML
// file "Lodra.xml" in the program folder. Loaded when made, written back
// when freed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <pugixml.hpp>

#include "uGlobalFunc.h"

constexpr const char* OptionsFileName = "Lodra.xml";
// A file that does not read is kept under its name with this ending.
constexpr const char* BadOptionsFileSuffix = ".bad";
// The folder made on the download drive for game packages and games.
constexpr const char* DefaultGameFolderName = "LodraGames/";

// Alt+B.
constexpr uint16_t DefaultBossKeyShortCut = scAlt | 'B';

// One group of options: read from its element (empty when the element is
// missing) and written into it.
class TOption {
public:
    virtual ~TOption() = default;
    virtual void LoadFromXml(pugi::xml_node Node) = 0;
    virtual void SaveToXml(pugi::xml_node Node) const = 0;
};

// "General".
class TGeneralOption : public TOption {
public:
    void LoadFromXml(pugi::xml_node Node) override;
    void SaveToXml(pugi::xml_node Node) const override;

    bool AutoStart = true;
    bool CloseToTray = true;
    bool CloseTabTip = true;
    bool NotifyExit = true;
    int StartPage = 1; // 0 "我的游戏", 1 "游戏中心"
    bool DownNotify = true;
    bool DesktopIcoNotify = true;
    bool AutoCreateLink = true;
    bool DoToolTip = true;
    int ToolTipTime = 0;
    bool DisableFlashNet = true;
};

// "Hotkey", holding the element "BOSSKey" with the attributes "enable" and "shortcut".
class THotkeyOption : public TOption {
public:
    struct TBossKey {
        bool Enable = true;
        uint16_t ShortCut = DefaultBossKeyShortCut;
    };

    void LoadFromXml(pugi::xml_node Node) override;
    void SaveToXml(pugi::xml_node Node) const override;

    TBossKey BOSSKey;
};

// Where the path options find their defaults. Empty functions mean the
// system's: GetDesktopDir and GetDownloadDrive.
struct TOptionFolders {
    std::function<std::string()> DesktopDir;
    std::function<std::string()> DownloadDrive;
};

// "PathOption". A folder is taken only when it exists or can be created; a
// stored one that cannot falls back to its default.
class TPathOption : public TOption {
public:
    explicit TPathOption(TOptionFolders Folders = {});

    void LoadFromXml(pugi::xml_node Node) override;
    void SaveToXml(pugi::xml_node Node) const override;

    // Folder for game snapshots; default the user's desktop folder.
    const std::string& ScreenSavePath() const { return FScreenSavePath; }
    // Folder for game packages and installed games; default "LodraGames/" on
    // the download drive, created when missing.
    const std::string& GamePath() const { return FGamePath; }
    // True when the folder was taken; else the old value stays.
    bool SetScreenSavePath(const std::string& Path);
    bool SetGamePath(const std::string& Path);

    std::string DefaultScreenSavePath() const;
    std::string DefaultGamePath() const;

private:
    TOptionFolders FFolders;
    std::string FScreenSavePath;
    std::string FGamePath;
};

// "NetOption". Speeds in KiB/s, -1 for no limit.
class TNetOption : public TOption {
public:
    void LoadFromXml(pugi::xml_node Node) override;
    void SaveToXml(pugi::xml_node Node) const override;

    bool DoSpeedLimit = false;
    int DownMaxSpeed = -1;
    int UpMaxSpeed = -1;
};

class TOptions {
public:
    // Makes the four groups and loads the file at once.
    explicit TOptions(std::string FileName, TOptionFolders Folders = {});
    // Saves.
    ~TOptions();
    TOptions(const TOptions&) = delete;
    TOptions& operator=(const TOptions&) = delete;

    // Reads the file; a missing group or option takes its default. A file
    // that does not read (or has no root "Options") is kept as
    // "Lodra.xml.bad" and the defaults are used. The document is written
    // back at once, so the file exists after every load.
    void Load();
    // Writes every option, default or not, through a temporary file that
    // replaces the old one. False (old file unchanged) when it cannot.
    bool Save();

    const std::string& FileName() const { return FFileName; }
    TGeneralOption& General() { return FGeneral; }
    THotkeyOption& Hotkey() { return FHotkey; }
    TPathOption& PathOption() { return FPathOption; }
    TNetOption& NetOption() { return FNetOption; }

private:
    std::string FFileName;
    TGeneralOption FGeneral;
    THotkeyOption FHotkey;
    TPathOption FPathOption;
    TNetOption FNetOption;
};

// "Lodra.xml" in the program folder.
std::string DefaultOptionsFile();
