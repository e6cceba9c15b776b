// The cache of game pictures: "<id>.jpg" files in the folder "jpgs/" of the
// per-user data folder. It loads them when first asked for, downloads the
// missing ones from the application API (once per game and run), hands out a
// built-in default picture meanwhile, and makes the 72 x 72 icon files that
// desktop shortcuts show. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipImage.h"

// The picture folder inside the per-user data folder, and the files in it.
constexpr const char* GameImageFolderName = "jpgs/";
constexpr const char* GameImageExtension = "jpg";
constexpr const char* GameIconExtension = ".ico";
// Joined to the application API host: game id, client version.
constexpr const char* GameImageUrlFormat = "api/game/DownGameIcon.aspx?id=%lld&ClientVer=%d";
constexpr int32_t ImageClientVersion = 1201;
// Icons for desktop shortcuts are this many pixels square.
constexpr int GameIconEdge = 72;

// A GET of Url into Folder/FileName; Done(true) once the file is there, on the main thread.
using TImageDownload = std::function<void(const std::string& Url, const std::string& Folder,
                                          const std::string& FileName, std::function<void(bool Ok)> Done)>;

struct TImageManagerSetup {
    std::string Folder;  // with a trailing "/"; made when missing
    std::string ApiHost; // "http://host[:port]"; empty: nothing is downloaded
    TImageDownload Download;
};

// The built-in default picture (a PNG file's bytes).
const std::vector<uint8_t>& DefaultGameImagePng();

class TImageManager {
public:
    explicit TImageManager(TImageManagerSetup Setup);
    // Every picture goes, the retired ones included; downloads still running
    // find the manager gone and do nothing.
    ~TImageManager();
    TImageManager(const TImageManager&) = delete;
    TImageManager& operator=(const TImageManager&) = delete;

    // The game's picture, or the default picture while none is loaded
    // (nullptr only when there is neither). The pointer stays valid until the
    // manager is freed, also when a reload replaces the picture.
    Platform::TGPImage* GetGameImage(int64_t GameID);
    // Loads the picture file again (after its download or a new install);
    // nullptr when the game was never asked for or its file does not decode.
    Platform::TGPImage* ReloadGameImage(int64_t GameID);
    // "<id>.ico" in Folder, made from the picture (or the default picture)
    // when missing; empty when there is no picture at all or it cannot be written.
    std::string GetGameIconFile(int64_t GameID);

    const std::string& Folder() const { return FSetup.Folder; }
    // "<id>.jpg" in Folder.
    std::string ImageFileName(int64_t GameID) const;
    // Made once from the built-in PNG; nullptr when it does not decode.
    Platform::TGPImage* DefaultImage();

    // A picture was downloaded (main thread); the application refreshes the
    // lists that show the game.
    std::function<void(TImageManager* Sender, int64_t GameID)> OnImageDownloaded;

private:
    struct TEntry {
        std::unique_ptr<Platform::TGPImage> Image;
        bool Loaded = false;    // a load was tried
        bool Requested = false; // a download was started
    };

    TEntry& EntryOf(int64_t GameID);
    void LoadEntry(int64_t GameID, TEntry& Entry);
    void DownloadImage(int64_t GameID, TEntry& Entry);

    TImageManagerSetup FSetup;
    std::map<int64_t, TEntry> FEntries;
    // Pictures replaced by a reload: a caller may still be drawing one.
    std::vector<std::unique_ptr<Platform::TGPImage>> FRetired;
    std::unique_ptr<Platform::TGPImage> FDefaultImage;
    bool FDefaultMade = false;
    // Cleared by the destructor; download handlers hold a copy.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
