#include "uOptions.h"

#include <cstdio>
#include <sstream>
#include <string_view>

#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

namespace {

constexpr const char* RootElement = "Options";
constexpr const char* GeneralElement = "General";
constexpr const char* HotkeyElement = "Hotkey";
constexpr const char* BossKeyElement = "BOSSKey";
constexpr const char* PathElement = "PathOption";
constexpr const char* NetElement = "NetOption";
constexpr uint16_t MaxShortCut = 0xFFFF;

// Booleans are written "True" / "False"; a number reads as its truth.
bool ReadBool(pugi::xml_node Node, const char* Name, bool Default) {
    pugi::xml_node child = Node.child(Name);
    if (!child) return Default;
    const std::string text = Platform::Trim(child.text().get());
    if (Platform::SameText(text, "True")) return true;
    if (Platform::SameText(text, "False")) return false;
    int64_t n = 0;
    return Platform::TryStrToInt64(text, n) ? n != 0 : Default;
}

int ReadInt(pugi::xml_node Node, const char* Name, int Default) {
    pugi::xml_node child = Node.child(Name);
    if (!child) return Default;
    return Platform::StrToIntDef(Platform::Trim(child.text().get()), Default);
}

// Decimal digits, never the locale's.
std::string IntText(int64_t V) {
    return Platform::IntToStr(V);
}

void WriteText(pugi::xml_node Node, const char* Name, const std::string& Text) {
    Node.append_child(Name).text().set(Text.c_str());
}
void WriteBool(pugi::xml_node Node, const char* Name, bool Value) {
    WriteText(Node, Name, Value ? "True" : "False");
}
void WriteInt(pugi::xml_node Node, const char* Name, int Value) {
    WriteText(Node, Name, IntText(Value));
}

pugi::xml_node FindOrAdd(pugi::xml_node Parent, const char* Name) {
    pugi::xml_node node = Parent.child(Name);
    return node ? node : Parent.append_child(Name);
}

// An absolute folder that exists or could be made. A relative one would
// depend on the current folder and is never taken.
bool UsableFolder(const std::string& Path) {
    if (Path.empty() || Path[0] != '/') return false;
    try {
        return WideDirectoryExists(Path) || WideForceDirectories(Path);
    } catch (const Platform::Exception&) {
        return false;
    }
}

// UTF-8 with the declaration "utf-8", in place of whatever the file declared.
void SetUtf8Declaration(pugi::xml_document& Doc) {
    while (pugi::xml_node old =
               Doc.find_child([](pugi::xml_node n) { return n.type() == pugi::node_declaration; }))
        Doc.remove_child(old);
    pugi::xml_node decl = Doc.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
}

bool WriteDocument(const pugi::xml_document& Doc, const std::string& FileName) {
    std::ostringstream out;
    Doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    if (Platform::WriteFileAtomic(FileName, out.str())) return true;
    WriteLog("Options: cannot write " + FileName);
    return false;
}

} // namespace

// ---- General ------------------------------------------------------------------------

void TGeneralOption::LoadFromXml(pugi::xml_node Node) {
    // Every option of this group has the same default whether the group or
    // only the option is missing.
    const TGeneralOption d;
    AutoStart = ReadBool(Node, "AutoStart", d.AutoStart);
    CloseToTray = ReadBool(Node, "CloseToTray", d.CloseToTray);
    CloseTabTip = ReadBool(Node, "CloseTabTip", d.CloseTabTip);
    NotifyExit = ReadBool(Node, "NotifyExit", d.NotifyExit);
    StartPage = ReadInt(Node, "StartPage", d.StartPage);
    DownNotify = ReadBool(Node, "DownNotify", d.DownNotify);
    DesktopIcoNotify = ReadBool(Node, "DesktopIcoNotify", d.DesktopIcoNotify);
    AutoCreateLink = ReadBool(Node, "AutoCreateLink", d.AutoCreateLink);
    DoToolTip = ReadBool(Node, "DoToolTip", d.DoToolTip);
    ToolTipTime = ReadInt(Node, "ToolTipTime", d.ToolTipTime);
    DisableFlashNet = ReadBool(Node, "DisableFlashNet", d.DisableFlashNet);
}

void TGeneralOption::SaveToXml(pugi::xml_node Node) const {
    WriteBool(Node, "AutoStart", AutoStart);
    WriteBool(Node, "CloseToTray", CloseToTray);
    WriteBool(Node, "CloseTabTip", CloseTabTip);
    WriteBool(Node, "NotifyExit", NotifyExit);
    WriteInt(Node, "StartPage", StartPage);
    WriteBool(Node, "DownNotify", DownNotify);
    WriteBool(Node, "DesktopIcoNotify", DesktopIcoNotify);
    WriteBool(Node, "AutoCreateLink", AutoCreateLink);
    WriteBool(Node, "DoToolTip", DoToolTip);
    WriteInt(Node, "ToolTipTime", ToolTipTime);
    WriteBool(Node, "DisableFlashNet", DisableFlashNet);
}

// ---- Hotkey -------------------------------------------------------------------------

void THotkeyOption::LoadFromXml(pugi::xml_node Node) {
    pugi::xml_node key = Node.child(BossKeyElement);
    BOSSKey = TBossKey();
    if (!key) return; // enabled, Alt+B
    // With the element present, a missing "enable" means disabled.
    pugi::xml_attribute enable = key.attribute("enable");
    BOSSKey.Enable = enable && Platform::StrToIntDef(Platform::Trim(enable.value()), 0) != 0;
    pugi::xml_attribute shortcut = key.attribute("shortcut");
    if (shortcut) {
        const int v = Platform::StrToIntDef(Platform::Trim(shortcut.value()), -1);
        if (v >= 0 && v <= MaxShortCut) BOSSKey.ShortCut = static_cast<uint16_t>(v);
    }
}

void THotkeyOption::SaveToXml(pugi::xml_node Node) const {
    pugi::xml_node key = Node.append_child(BossKeyElement);
    key.append_attribute("enable") = BOSSKey.Enable ? "1" : "0";
    key.append_attribute("shortcut") = IntText(BOSSKey.ShortCut).c_str();
}

// ---- PathOption ---------------------------------------------------------------------

TPathOption::TPathOption(TOptionFolders Folders) : FFolders(std::move(Folders)) {}

std::string TPathOption::DefaultScreenSavePath() const {
    try {
        return FFolders.DesktopDir ? FFolders.DesktopDir() : GetDesktopDir();
    } catch (const Platform::Exception&) {
        // No home folder: the snapshot code then asks for the desktop itself.
        return std::string();
    }
}

std::string TPathOption::DefaultGamePath() const {
    const std::string drive = FFolders.DownloadDrive ? FFolders.DownloadDrive() : GetDownloadDrive();
    const std::string folder = WideIncludeTrailingBackslash(drive) + DefaultGameFolderName;
    UsableFolder(folder);
    return folder;
}

void TPathOption::LoadFromXml(pugi::xml_node Node) {
    pugi::xml_node screen = Node.child("ScreenSavePath");
    pugi::xml_node game = Node.child("GamePath");
    const std::string storedScreen = screen ? screen.text().get() : "";
    const std::string storedGame = game ? game.text().get() : "";
    FScreenSavePath = UsableFolder(storedScreen) ? storedScreen : DefaultScreenSavePath();
    FGamePath = UsableFolder(storedGame) ? storedGame : DefaultGamePath();
}

void TPathOption::SaveToXml(pugi::xml_node Node) const {
    WriteText(Node, "ScreenSavePath", FScreenSavePath);
    WriteText(Node, "GamePath", FGamePath);
}

bool TPathOption::SetScreenSavePath(const std::string& Path) {
    if (!UsableFolder(Path)) return false;
    FScreenSavePath = Path;
    return true;
}

bool TPathOption::SetGamePath(const std::string& Path) {
    if (!UsableFolder(Path)) return false;
    FGamePath = Path;
    return true;
}

// ---- NetOption ----------------------------------------------------------------------

void TNetOption::LoadFromXml(pugi::xml_node Node) {
    // Unlike every other option, "DoSpeedLimit" defaults to False when the
    // whole group is missing but to True when only the option is.
    DoSpeedLimit = Node ? ReadBool(Node, "DoSpeedLimit", true) : false;
    DownMaxSpeed = ReadInt(Node, "DownMaxSpeed", -1);
    UpMaxSpeed = ReadInt(Node, "UpMaxSpeed", -1);
}

void TNetOption::SaveToXml(pugi::xml_node Node) const {
    WriteBool(Node, "DoSpeedLimit", DoSpeedLimit);
    WriteInt(Node, "DownMaxSpeed", DownMaxSpeed);
    WriteInt(Node, "UpMaxSpeed", UpMaxSpeed);
}

// ---- TOptions -----------------------------------------------------------------------

TOptions::TOptions(std::string FileName, TOptionFolders Folders)
    : FFileName(std::move(FileName)), FPathOption(std::move(Folders)) {
    Load();
}

TOptions::~TOptions() {
    try {
        Save();
    } catch (...) {
        // Freed at exit: the options are lost, the exit goes on.
    }
}

void TOptions::Load() {
    pugi::xml_document doc;
    if (WideFileExists(FFileName)) {
        std::string text;
        const bool read =
            Platform::ReadWholeFile(FFileName, text) &&
            doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto) &&
            doc.child(RootElement);
        if (!read) {
            // Kept for whoever wants to see what went wrong; never deleted.
            const std::string bad = FFileName + BadOptionsFileSuffix;
            if (std::rename(FFileName.c_str(), bad.c_str()) == 0)
                WriteLog("Options: " + FFileName + " does not read, kept as " + bad);
            else
                WriteLog("Options: " + FFileName + " does not read and cannot be kept as " + bad);
            doc.reset();
        }
    }
    if (!doc.child(RootElement)) doc.append_child(RootElement);
    SetUtf8Declaration(doc);

    pugi::xml_node root = doc.child(RootElement);
    FGeneral.LoadFromXml(root.child(GeneralElement));
    FHotkey.LoadFromXml(root.child(HotkeyElement));
    FPathOption.LoadFromXml(root.child(PathElement));
    FNetOption.LoadFromXml(root.child(NetElement));

    WriteDocument(doc, FFileName);
}

bool TOptions::Save() {
    pugi::xml_document doc;
    SetUtf8Declaration(doc);
    pugi::xml_node root = doc.append_child(RootElement);
    FGeneral.SaveToXml(FindOrAdd(root, GeneralElement));
    FHotkey.SaveToXml(FindOrAdd(root, HotkeyElement));
    FPathOption.SaveToXml(FindOrAdd(root, PathElement));
    FNetOption.SaveToXml(FindOrAdd(root, NetElement));
    return WriteDocument(doc, FFileName);
}

std::string DefaultOptionsFile() {
    return Platform::ProgramDataDir() + OptionsFileName;
}
