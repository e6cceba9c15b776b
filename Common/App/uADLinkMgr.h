// The advertising text lines that the main window rotates under its tabs.
// They are read from the XML file "AdLink2.dat" in the per-user data folder,
// which is downloaded again from the application API when its "UpdateTime"
// is four hours old or older; a failed download is stamped too, so it is
// not tried again for four hours. The web-game player's frame reads the same
// file with ParseADLinks. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/DateTime.h"

constexpr const char* ADLinkFileName = "AdLink2.dat";
// Joined to the application API host: the client version.
constexpr const char* ADLinkUrlFormat = "api/ad/DownADLink2.aspx?version=%d";
constexpr int32_t ADLinkClientVersion = 1201;
// The root a new file gets, and the names of the elements.
constexpr const char* ADLinkRootName = "adlink";
constexpr const char* ADLinkUpdateTimeName = "UpdateTime";
constexpr const char* ADLinkLineName = "line";
// The file is downloaded again once it is this many whole hours old.
constexpr int ADLinkRefreshHours = 4;
// Bigger files are not read: the lines are a few hundred bytes.
constexpr size_t ADLinkMaxFileSize = 1048576;

// One advertising line.
struct TADLink {
    std::string Text;
    std::string Url;
    uint32_t Color = 0xFF000000; // ARGB, opaque
    int Style = 0;               // font style bits: 1 bold, 2 italic, 4 underline, 8 strike-out
};

// The lines of an "AdLink2.dat" text: every "line" child of the root with at
// least two elements below it ("text", "url", "color", "style", found without
// regard to case). False, and no lines, when the text does not parse as XML
// or has no root.
bool ParseADLinks(const std::string& Text, std::vector<TADLink>& Links);

// "UpdateTime" is written with "." as the decimal separator and read with
// "." or ",". False when the text is no number.
std::string ADLinkTimeText(Platform::TDateTime Time);
bool ParseADLinkTime(const std::string& Text, Platform::TDateTime& Time);
// The whole hours between two times (the absolute difference, truncated).
int64_t ADLinkWholeHoursBetween(Platform::TDateTime A, Platform::TDateTime B);

// A GET of Url into Folder/FileName; Done(true) once the file is there, on the main thread.
using TADLinkDownload = std::function<void(const std::string& Url, const std::string& Folder,
                                           const std::string& FileName, std::function<void(bool Ok)> Done)>;

struct TADLinkSetup {
    std::string DataFolder; // the per-user data folder, with a trailing "/"
    std::string ApiHost;    // "http://host[:port]"; empty: nothing is downloaded
    TADLinkDownload Download;
    std::function<Platform::TDateTime()> Now; // empty: the local time
};

class TADLinkMgr {
public:
    // An empty list, then LoadLinks.
    explicit TADLinkMgr(TADLinkSetup Setup);
    // A download still running finds the manager gone and does nothing.
    ~TADLinkMgr();
    TADLinkMgr(const TADLinkMgr&) = delete;
    TADLinkMgr& operator=(const TADLinkMgr&) = delete;

    int Count() const { return static_cast<int>(FLinks.size()); }
    // nullptr outside 0 .. Count-1.
    const TADLink* GetItem(int Index) const;

    // The list again from the file; a file that does not read gives no lines
    // and stays where it is.
    void LoadLinks();
    // Downloads the file again when it is missing, does not read, has no
    // "UpdateTime" number or one four whole hours away from now; the file is
    // stamped with the time of the attempt whatever its outcome.
    void RefreshLinks();
    bool Downloading() const { return FDownloading; }

    std::string FileName() const { return FSetup.DataFolder + ADLinkFileName; }

private:
    Platform::TDateTime Now() const;
    void Stamp();

    TADLinkSetup FSetup;
    std::vector<TADLink> FLinks;
    bool FDownloading = false;
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
