#include "uPexSkins.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Text.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/WindowTable.h"
#include "uPexControls.h"
#include "uPexGraphic.h"
#include "uPexZip.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

using namespace Platform;

namespace {

constexpr const char* SUnit = "uPexSkins";
constexpr const char* SRootElement = "skin";
constexpr const char* SVersionAttr = "version";
constexpr const char* SRequiredVersion = "1";
constexpr const char* SSkinIDAttr = "SkinID";
constexpr const char* SRedirectAttr = "RedirectTo";
constexpr const char* SCommonElement = "Common";
constexpr const char* SSkinsFinalization = "uPexSkins Finalization";
constexpr const char* SSkinsFinalizationFailed = "uPexSkins Finalization Failed";
constexpr unsigned char Utf8Bom[] = {0xEF, 0xBB, 0xBF};
// Hiding and showing a window during a skin change touch nothing but its visibility.
constexpr UINT HideShowFlags = SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE;

void SkinsRequire(bool Condition, const std::string& What) {
    QXAssert(Condition, std::string("Assertion failed (") + SUnit + "): " + What);
}

// --- Text of a definition -------------------------------------------------------

bool IsValidUtf8(std::string_view S) {
    size_t i = 0;
    while (i < S.size()) {
        const auto c = static_cast<unsigned char>(S[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > S.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(S[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The definition's bytes as UTF-8: without a byte-order mark, and converted
// from the 8-bit code page when they are not UTF-8.
std::string DefinitionText(std::string Bytes) {
    if (Bytes.size() >= sizeof Utf8Bom &&
        std::equal(std::begin(Utf8Bom), std::end(Utf8Bom), Bytes.begin(),
                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        Bytes.erase(0, sizeof Utf8Bom);
    if (!IsValidUtf8(Bytes)) Bytes = GbkToUtf8(Bytes);
    return Bytes;
}

// Parses a definition (or a header) into Xml; Xml is empty when it does not parse.
bool ParseDefinition(TNativeXml& Xml, const std::string& Bytes) {
    Xml.reset();
    const std::string text = DefinitionText(Bytes);
    const pugi::xml_parse_result result =
        Xml.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result || !Xml.document_element()) {
        Xml.reset();
        return false;
    }
    return true;
}

std::string ReadAll(TStream& Stream) {
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const int64_t n = Stream.Read(buffer, static_cast<int64_t>(sizeof buffer));
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// --- Names of package files -----------------------------------------------------

// A name from the definition with "/" separators.
std::string SlashName(std::string_view Name) {
    std::string s(Name);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// The key of an image in the cache.
std::string ImageKey(std::string_view Name) {
    return LowerCase(SlashName(Name));
}

// The file Name (relative, "/" or "\" separated) inside Folder. Each step
// takes the entry of its exact name, else the entry of that folder whose
// name matches without regard to case (the first in name order): skins are
// written on a system whose file names are case-blind. Empty when there is
// no such file, or when Name would lead out of Folder.
std::string ResolveFolderFile(const std::string& Folder, std::string_view Name) {
    namespace fs = std::filesystem;
    std::vector<std::string> parts;
    const std::string name = SlashName(Name);
    size_t start = 0;
    while (start <= name.size()) {
        const size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        if (part == "..") return {};
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) return {};
    std::string path = WideExcludeTrailingBackslash(Folder);
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const std::string exact = path + "/" + parts[i];
        std::error_code ec;
        const fs::file_status status = fs::status(exact, ec);
        if (!ec && (last ? fs::is_regular_file(status) : fs::is_directory(status))) {
            path = exact;
            continue;
        }
        std::string found;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (!SameText(entry, parts[i])) continue;
            const bool fits = last ? it->is_regular_file(ec) : it->is_directory(ec);
            if (fits && (found.empty() || entry < found)) found = entry;
        }
        if (found.empty()) return {};
        path += "/" + found;
    }
    return path;
}

std::unique_ptr<TGPImage> DecodeImage(TStream& Stream) {
    try {
        auto image = std::make_unique<TGPImage>(Stream);
        if (image->GetLastStatus() != Ok || image->GetWidth() == 0 || image->GetHeight() == 0) return nullptr;
        return image;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::unique_ptr<TGPImage> LoadImageBytes(const std::string& Bytes) {
    TMemoryStream stream;
    stream.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    stream.SetPosition(0);
    return DecodeImage(stream);
}

// The package at Path as a zip; false when the file cannot be read.
bool LoadZip(const std::string& Path, TZipFile& Zip) {
    try {
        Zip.LoadFromFile(Path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The bytes of the entry Name; false when it is missing or does not extract.
bool ExtractEntry(const TZipFile& Zip, std::string_view Name, std::string& Bytes) {
    const int index = Zip.IndexOf(Name);
    if (index < 0) return false;
    try {
        Bytes = Zip.Extract(index);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ReadFileBytes(const std::string& FileName, std::string& Bytes) {
    try {
        TFileStreamW stream(FileName, fmOpenRead | fmShareDenyNone);
        Bytes = ReadAll(stream);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ReadHeaderFromBytes(const std::string& Bytes, std::unique_ptr<TNativeXml>& Xml, int& SkinID) {
    TMemoryStream stream;
    stream.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    stream.SetPosition(0);
    return ReadSkinHeader(stream, Xml, SkinID);
}

// --- Element paths -----------------------------------------------------------------

// The element at a "RedirectTo" path (names separated by "\" or "/", starting
// below the root); a null node when the path does not resolve.
TXmlNode ResolvePath(TXmlNode Root, const std::string& Path) {
    if (!Root) return {};
    const std::string path = SlashName(Path);
    TXmlNode node = Root;
    bool any = false;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, slash - start);
        if (!part.empty()) {
            node = FindChildNoCase(node, part);
            if (!node) return {};
            any = true;
        }
        start = slash + 1;
    }
    return any ? node : TXmlNode();
}

// The element's "RedirectTo" target, or a null node.
TXmlNode RedirectTarget(TXmlNode Root, TXmlNode Element) {
    const pugi::xml_attribute redirect = FindAttrNoCase(Element, SRedirectAttr);
    return redirect ? ResolvePath(Root, redirect.value()) : TXmlNode();
}

// One component of the path to a control's element.
struct TPathStep {
    std::string Name;
    std::string ClassName;
};

// Walks Steps down from the application's element of Xml. ByClass: a step
// may also take the child named by the class name.
TXmlNode FindElement(const TNativeXml& Xml, const std::string& RootName, const std::vector<TPathStep>& Steps,
                     bool ByClass) {
    const TXmlNode root = Xml.document_element();
    TXmlNode node = FindChildNoCase(root, RootName);
    if (!node) return {};
    for (const TPathStep& step : Steps) {
        TXmlNode next = step.Name.empty() ? TXmlNode() : FindChildNoCase(node, step.Name);
        if (!next && ByClass) next = FindChildNoCase(node, step.ClassName);
        if (!next && !step.Name.empty()) {
            const TXmlNode target = RedirectTarget(root, node);
            if (target) next = FindChildNoCase(target, step.Name);
        }
        if (!next) return {};
        node = next;
    }
    if (const TXmlNode target = RedirectTarget(root, node)) node = target;
    return node;
}

// The path of names from the top-level window down to the component: a
// control's parents, or for any other component its owner (when that is a
// windowed control) and the owner's parents.
std::vector<TPathStep> PathOf(TComponent* Component) {
    std::vector<TPathStep> steps;
    steps.push_back({Component->Name(), Component->ClassName()});
    TWinControl* up = nullptr;
    if (auto* control = dynamic_cast<TControl*>(Component))
        up = control->Parent();
    else
        up = dynamic_cast<TWinControl*>(Component->Owner());
    for (; up; up = up->Parent())
        steps.push_back({up->Name(), up->ClassName()});
    std::reverse(steps.begin(), steps.end());
    return steps;
}

// Parses a number of a skin key: an integer of 32 bits (decimal or "$"
// hexadecimal), 0 when it is not one.
int SkinInteger(std::string_view Text) {
    return StrToIntDef(Text, 0);
}

std::vector<std::string> SplitCommas(const std::string& Text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = Text.find(',', start);
        parts.push_back(Trim(std::string_view(Text).substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// The one manager of the process.
TSkinManager* gSkinManager = nullptr;

// Frees the manager when the process ends (unless the application did it).
struct TSkinManagerFinalizer {
    ~TSkinManagerFinalizer() { FreeSkinManager(); }
};

} // namespace

// --- Lookups ---------------------------------------------------------------------

TXmlNode FindChildNoCase(TXmlNode Parent, const std::string& Name) {
    if (!Parent || Name.empty()) return {};
    for (TXmlNode child = Parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && SameText(child.name(), Name)) return child;
    return {};
}

pugi::xml_attribute FindAttrNoCase(TXmlNode Node, const std::string& Name) {
    if (!Node || Name.empty()) return {};
    for (pugi::xml_attribute attr = Node.first_attribute(); attr; attr = attr.next_attribute())
        if (SameText(attr.name(), Name)) return attr;
    return {};
}

// --- Headers and images ------------------------------------------------------------

bool ReadSkinHeader(TStream& Stream, std::unique_ptr<TNativeXml>& Xml, int& SkinID) {
    Xml.reset();
    SkinID = 0;
    const int64_t start = Stream.Position();
    std::string head(static_cast<size_t>(SkinHeaderScanLimit), '\0');
    const int64_t n = Stream.Read(head.data(), SkinHeaderScanLimit);
    if (n <= 3) return false;
    head.resize(static_cast<size_t>(n));
    const std::string lower = LowerCase(head);
    const size_t open = lower.find(std::string("<") + SRootElement);
    if (open == std::string::npos) return false;
    const size_t close = lower.find('>', open);
    if (close == std::string::npos) return false;
    Stream.SetPosition(start);
    std::string tag(close + 1, '\0');
    if (Stream.Read(tag.data(), static_cast<int64_t>(tag.size())) != static_cast<int64_t>(tag.size()))
        return false;
    if (tag[close - 1] != '/') tag.insert(close, "/");
    auto doc = std::make_unique<TNativeXml>();
    if (!ParseDefinition(*doc, tag)) return false;
    if (!CheckSkinHeader(*doc, SkinID)) return false;
    Xml = std::move(doc);
    return true;
}

bool CheckSkinHeader(const TNativeXml& Xml, int& SkinID) {
    const TXmlNode root = Xml.document_element();
    SkinID = SkinInteger(FindAttrNoCase(root, SSkinIDAttr).value());
    return root && SameText(root.name(), SRootElement) &&
           std::string_view(FindAttrNoCase(root, SVersionAttr).value()) == SRequiredVersion && SkinID != 0;
}

std::unique_ptr<TGPImage> LoadImageFile(const std::string& FileName) {
    if (!WideFileExists(FileName)) return nullptr;
    try {
        TFileStreamW stream(FileName, fmOpenRead | fmShareDenyNone);
        return DecodeImage(stream);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// --- TSkin -------------------------------------------------------------------------

TSkin::~TSkin() = default;

bool TSkin::GetStream(const std::string&, std::unique_ptr<TStream>&) {
    return false;
}

void TSkin::ReadProperties(const TNativeXml& Header) {
    FProperties.clear();
    const TXmlNode root = Header.document_element();
    FSkinID = SkinInteger(FindAttrNoCase(root, SSkinIDAttr).value());
    for (pugi::xml_attribute attr = root.first_attribute(); attr; attr = attr.next_attribute())
        FProperties.push_back({attr.name(), attr.value()});
    FValid = root && FSkinID != 0;
}

// --- TZipSkin ------------------------------------------------------------------------

TZipSkin::TZipSkin(const std::string& Path, const TNativeXml& Header) : FPath(Path) {
    ReadProperties(Header);
    TZipFile zip;
    std::string bytes;
    if (LoadZip(FPath, zip) && ExtractEntry(zip, SkinPreviewName, bytes)) FPreview = LoadImageBytes(bytes);
}

TZipSkin::~TZipSkin() = default;

bool TZipSkin::GetStream(const std::string& Name, std::unique_ptr<TStream>& Stream) {
    TZipFile zip;
    std::string bytes;
    if (!LoadZip(FPath, zip) || !ExtractEntry(zip, SlashName(Name), bytes)) return false;
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream->SetPosition(0);
    Stream = std::move(stream);
    return true;
}

void TZipSkin::LoadXml(TNativeXml& Xml) {
    Xml.reset();
    TZipFile zip;
    std::string bytes;
    if (LoadZip(FPath, zip) && ExtractEntry(zip, SkinDefinitionName, bytes)) ParseDefinition(Xml, bytes);
}

void TZipSkin::EnumImages(std::map<std::string, std::unique_ptr<TGPImage>>& List) {
    TZipFile zip;
    if (!LoadZip(FPath, zip)) return;
    for (int i = 0; i < zip.Count(); ++i) {
        const std::string& name = zip.EntryName(i);
        if (SameText(name, SkinDefinitionName) || SameText(name, SkinPreviewName)) continue;
        std::string bytes;
        try {
            bytes = zip.Extract(i);
        } catch (const std::exception&) {
            continue;
        }
        if (auto image = LoadImageBytes(bytes)) List.emplace(LowerCase(name), std::move(image));
    }
}

void TZipSkin::Reload() {
    TZipFile zip;
    if (!LoadZip(FPath, zip)) return;
    std::string bytes;
    std::unique_ptr<TNativeXml> header;
    int id = 0;
    if (!ExtractEntry(zip, SkinDefinitionName, bytes) || !ReadHeaderFromBytes(bytes, header, id)) {
        FValid = false;
        return;
    }
    SkinsRequire(id == FSkinID, "the SkinID of a reloaded skin changed");
    ReadProperties(*header);
    FPreview.reset();
    if (ExtractEntry(zip, SkinPreviewName, bytes)) FPreview = LoadImageBytes(bytes);
}

// --- TFolderSkin -----------------------------------------------------------------------

TFolderSkin::TFolderSkin(const std::string& Path, const TNativeXml& Header)
    : FPath(WideIncludeTrailingBackslash(Path)) {
    ReadProperties(Header);
    LoadPreview();
}

TFolderSkin::~TFolderSkin() = default;

void TFolderSkin::LoadPreview() {
    FPreview.reset();
    if (!FValid) return;
    const std::string file = ResolveFolderFile(FPath, SkinPreviewName);
    if (!file.empty()) FPreview = LoadImageFile(file);
}

bool TFolderSkin::IsValid() const {
    return FValid && WideDirectoryExists(FPath);
}

bool TFolderSkin::GetStream(const std::string& Name, std::unique_ptr<TStream>& Stream) {
    if (!IsValid()) return false;
    const std::string file = ResolveFolderFile(FPath, Name);
    if (file.empty()) return false;
    try {
        Stream = std::make_unique<TFileStreamW>(file, fmOpenRead | fmShareDenyNone);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TFolderSkin::LoadXml(TNativeXml& Xml) {
    Xml.reset();
    if (!IsValid()) return;
    const std::string file = ResolveFolderFile(FPath, SkinDefinitionName);
    std::string bytes;
    if (!file.empty() && ReadFileBytes(file, bytes)) ParseDefinition(Xml, bytes);
}

void TFolderSkin::EnumImages(std::map<std::string, std::unique_ptr<TGPImage>>& List) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(FPath, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        const std::string name = it->path().filename().string();
        if (SameText(name, SkinDefinitionName) || SameText(name, SkinPreviewName)) continue;
        if (auto image = LoadImageFile(it->path().string())) List.emplace(LowerCase(name), std::move(image));
    }
}

void TFolderSkin::Reload() {
    const std::string file = ResolveFolderFile(FPath, SkinDefinitionName);
    std::string bytes;
    TNativeXml xml;
    int id = 0;
    if (file.empty() || !ReadFileBytes(file, bytes) || !ParseDefinition(xml, bytes) ||
        !CheckSkinHeader(xml, id)) {
        FValid = false;
        return;
    }
    SkinsRequire(id == FSkinID, "the SkinID of a reloaded skin changed");
    ReadProperties(xml);
    LoadPreview();
}

// --- TSkinItem -----------------------------------------------------------------------

TSkinItem::TSkinItem(TSkinManager* Manager, TXmlNode Element, TXmlNode DefaultElement)
    : FManager(Manager), FElement(Element), FDefaultElement(DefaultElement) {}

bool TSkinItem::FindValue(const std::string& Key, std::string& Value, bool* FromDefault) const {
    // Keys are read from the current skin's element only: a skin that leaves
    // a key out means the control keeps its own value. Images and key lists
    // are the two readers that fill in from the default skin.
    if (FromDefault) *FromDefault = false;
    if (const pugi::xml_attribute attr = FindAttrNoCase(FElement, Key)) {
        Value = attr.value();
        return true;
    }
    return false;
}

bool TSkinItem::GetRect(const std::string& Key, TRect& Value) const {
    Value = TRect();
    std::string text;
    if (!FindValue(Key, text)) return false;
    const std::vector<std::string> parts = SplitCommas(text);
    if (parts.size() != 4) return false;
    Value = TRect(SkinInteger(parts[0]), SkinInteger(parts[1]), SkinInteger(parts[2]), SkinInteger(parts[3]));
    return true;
}

bool TSkinItem::GetColor(const std::string& Key, ARGB& Value, bool NoTint) const {
    Value = 0;
    std::string text;
    if (!FindValue(Key, text)) return false;
    Value = static_cast<ARGB>(SkinInteger(text));
    if (FManager && FManager->Colourise() && !NoTint)
        Value = TintColor(Value, static_cast<TColor>(FManager->Colour()), kTintPivot);
    return true;
}

bool TSkinItem::GetColors(const std::string& Key, ARGB* Values, bool NoTint, int High) const {
    std::string text;
    if (!FindValue(Key, text)) return false;
    const std::vector<std::string> parts = SplitCommas(text);
    const bool tint = FManager && FManager->Colourise() && !NoTint;
    for (size_t i = 0; i < parts.size() && static_cast<int64_t>(i) <= High; ++i) {
        ARGB colour = static_cast<ARGB>(SkinInteger(parts[i]));
        if (tint) colour = TintColor(colour, static_cast<TColor>(FManager->Colour()), kTintPivot);
        Values[i] = colour;
    }
    return true;
}

bool TSkinItem::GetBool(const std::string& Key, bool& Value) const {
    Value = false;
    std::string text;
    if (!FindValue(Key, text)) return false;
    Value = SkinInteger(text) != 0;
    return true;
}

bool TSkinItem::GetInteger(const std::string& Key, int& Value) const {
    Value = -1;
    std::string text;
    if (!FindValue(Key, text)) return false;
    Value = SkinInteger(text);
    return true;
}

bool TSkinItem::GetString(const std::string& Key, std::string& Value) const {
    Value.clear();
    return FindValue(Key, Value);
}

bool TSkinItem::GetAnchors(const std::string& Key, TAnchors& Value) const {
    Value = TAnchors();
    std::string text;
    if (!FindValue(Key, text)) return false;
    const std::string lower = LowerCase(text);
    const struct {
        const char* Word;
        TAnchorKind Kind;
    } words[] = {{"left", akLeft}, {"top", akTop}, {"right", akRight}, {"bottom", akBottom}};
    for (const auto& w : words)
        if (lower.find(w.Word) != std::string::npos) Value.Include(w.Kind);
    return true;
}

bool TSkinItem::GetImage(const std::string& Key, TGPImage*& Image, bool NoTint) const {
    Image = nullptr;
    if (const pugi::xml_attribute attr = FindAttrNoCase(FElement, Key)) {
        if (FManager) Image = FManager->GetImage(attr.value(), NoTint);
        return true;
    }
    if (const pugi::xml_attribute attr = FindAttrNoCase(FDefaultElement, Key)) {
        if (FManager) Image = FManager->GetImage(attr.value(), NoTint);
        return Image != nullptr;
    }
    return false;
}

void TSkinItem::GetKeyValues(const std::string& ChildName, const std::string& KeyAttr,
                             const std::string& ValueAttr, std::vector<TKeyValue>& List) const {
    List.clear();
    auto indexOf = [&List](const std::string& Key) {
        for (size_t i = 0; i < List.size(); ++i)
            if (SameText(List[i].Key, Key)) return static_cast<int>(i);
        return -1;
    };
    for (TXmlNode child = FElement.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || !SameText(child.name(), ChildName)) continue;
        const pugi::xml_attribute key = FindAttrNoCase(child, KeyAttr);
        const pugi::xml_attribute value = FindAttrNoCase(child, ValueAttr);
        if (!key || !value) continue;
        const int at = indexOf(key.value());
        if (at >= 0)
            List[static_cast<size_t>(at)].Value = value.value();
        else
            List.push_back({key.value(), value.value()});
    }
    for (TXmlNode child = FDefaultElement.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || !SameText(child.name(), ChildName)) continue;
        const pugi::xml_attribute key = FindAttrNoCase(child, KeyAttr);
        const pugi::xml_attribute value = FindAttrNoCase(child, ValueAttr);
        if (!key || !value || indexOf(key.value()) >= 0) continue;
        List.push_back({key.value(), value.value()});
    }
}

// --- TSkinManager ------------------------------------------------------------------------

TSkinManager::TSkinManager() : TComponent(nullptr) {}

TSkinManager::~TSkinManager() {
    FState = smDestroying;
    Destroying();
    FImageCache.clear();
    FRegistered.clear();
    FHiddenWindows.clear();
    FDefaultDefinition.reset();
    FDefinition.reset();
    while (!FSkins.empty())
        RemoveSkin(FSkins.back().get());
}

void TSkinManager::SetDefaultSkin(const std::string& RootName, const std::string& Path) {
    SkinsRequire(FState == smNew, "SetDefaultSkin called twice");
    FRootName = RootName;
    const int id = AddSkin(Path);
    if (id == 0) return;
    FDefaultPath = Path;
    FDefaultSkinID = id;
    FCurrent = FindSkin(id);
    FState = smReady;
}

int TSkinManager::AddSkin(const std::string& Path) {
    try {
        bool isDirectory = false;
        if (Path.empty() || !WideFileAttrExists(Path, isDirectory)) return 0;
        std::unique_ptr<TNativeXml> header;
        int id = 0;
        if (isDirectory) {
            const std::string file = ResolveFolderFile(Path, SkinDefinitionName);
            if (file.empty()) return 0;
            TFileStreamW stream(file, fmOpenRead | fmShareDenyNone);
            if (!ReadSkinHeader(stream, header, id)) return 0;
        } else {
            TZipFile zip;
            zip.LoadFromFile(Path);
            std::string bytes;
            if (!ExtractEntry(zip, SkinDefinitionName, bytes) || !ReadHeaderFromBytes(bytes, header, id))
                return 0;
        }
        if (FindSkin(id)) return id;
        std::unique_ptr<TSkin> skin;
        if (isDirectory)
            skin = std::make_unique<TFolderSkin>(Path, *header);
        else
            skin = std::make_unique<TZipSkin>(Path, *header);
        if (!skin->IsValid()) return 0;
        // A definition that does not parse as a whole would leave every
        // control without its element: such a package is no skin.
        TNativeXml whole;
        skin->LoadXml(whole);
        if (!whole.document_element()) return 0;
        FSkins.push_back(std::move(skin));
        return id;
    } catch (const std::exception& E) {
        WriteLog(std::string("uPexSkins: cannot read the skin ") + Path + ": " + E.what());
        return 0;
    }
}

TSkin* TSkinManager::FindSkin(int SkinID) const {
    for (const auto& skin : FSkins)
        if (skin->SkinID() == SkinID) return skin.get();
    return nullptr;
}

void TSkinManager::RemoveSkin(TSkin* Skin) {
    if (FCurrent == Skin) FCurrent = nullptr;
    FSkins.erase(std::remove_if(FSkins.begin(), FSkins.end(),
                                [Skin](const std::unique_ptr<TSkin>& s) { return s.get() == Skin; }),
                 FSkins.end());
}

void TSkinManager::RegisterControl(TComponent* Component, bool ApplyNow) {
    if (!Component || FState == smDestroying) return;
    if (std::find(FRegistered.begin(), FRegistered.end(), Component) != FRegistered.end()) return;
    FRegistered.push_back(Component);
    FreeNotification(Component);
    if (ApplyNow) SendSkinChanged(Component, true);
}

void TSkinManager::UnregisterControl(TComponent* Component) {
    const auto it = std::find(FRegistered.begin(), FRegistered.end(), Component);
    if (it == FRegistered.end()) return;
    FRegistered.erase(it);
    RemoveFreeNotification(Component);
}

void TSkinManager::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    const auto it = std::find(FRegistered.begin(), FRegistered.end(), AComponent);
    if (it != FRegistered.end()) FRegistered.erase(it);
}

void TSkinManager::SendSkinChanged(TComponent* Component, bool Reposition) {
    const WPARAM manager = reinterpret_cast<WPARAM>(this);
    const LPARAM lparam = Reposition ? 1 : 0;
    if (auto* control = dynamic_cast<TControl*>(Component)) {
        control->Perform(PM_SKINCHANGED, manager, lparam);
    } else if (auto* target = dynamic_cast<TMessageTarget*>(Component)) {
        TMessage message{PM_SKINCHANGED, manager, lparam, 0};
        target->Dispatch(message);
    }
}

void TSkinManager::SelectSkin(int SkinID, uint8_t Variant, ARGB Colour, bool Colourise, bool Force) {
    TSkin* skin = FindSkin(SkinID == 0 ? FDefaultSkinID : SkinID);
    if (!skin) return;
    if (!skin->IsValid()) {
        // A package that changed or went away since it was added is left alone.
        try {
            skin->Reload();
        } catch (const std::exception&) {
            return;
        }
        if (!skin->IsValid()) return;
    }
    const bool skinChanged = skin != FCurrent || Variant != FVariant;
    if (!Force && !skinChanged && Colour == FColour && Colourise == FColourise) return;
    FCurrent = skin;
    FVariant = Variant;
    FColour = Colour;
    FColourise = Colourise;
    if (!skinChanged) {
        ApplySkin(Force, true);
        return;
    }
    HideWindows();
    try {
        TApplication& app = Application();
        app.Restore();
        if (TCustomForm* main = app.MainForm();
            main && main->HandleAllocated() && main->WindowState() == wsMaximized)
            ShowWindow(main->Handle(), SW_RESTORE);
        ApplySkin(true, true);
    } catch (...) {
        // The windows come back even when a control failed to take the skin.
        ShowWindows();
        throw;
    }
    ShowWindows();
}

void TSkinManager::HideWindows() {
    FHiddenWindows.clear();
    const std::vector<TComponent*> registered = FRegistered;
    for (TComponent* component : registered) {
        if (std::find(FRegistered.begin(), FRegistered.end(), component) == FRegistered.end()) continue;
        if (!dynamic_cast<TCustomForm*>(component) && !dynamic_cast<TFrame*>(component)) continue;
        auto* window = dynamic_cast<TWinControl*>(component);
        // A window that was never made is not on the screen.
        if (!window || !window->HandleAllocated()) continue;
        const HWND handle = window->Handle();
        const bool child = window->Parent() || window->ParentWindow() != 0 ||
                           (GetWindowLong(handle, GWL_STYLE) & WS_CHILD) != 0;
        if (child || !IsWindowVisible(handle)) continue;
        SetWindowPos(handle, 0, 0, 0, 0, 0, SWP_HIDEWINDOW | HideShowFlags);
        FHiddenWindows.push_back(handle);
    }
}

void TSkinManager::ShowWindows() {
    const std::vector<HWND> hidden = std::move(FHiddenWindows);
    FHiddenWindows.clear();
    for (const HWND handle : hidden)
        if (IsWindow(handle)) SetWindowPos(handle, 0, 0, 0, 0, 0, SWP_SHOWWINDOW | HideShowFlags);
}

void TSkinManager::ApplySkin(bool Full, bool Broadcast) {
    SkinsRequire(FCurrent != nullptr, "ApplySkin without a current skin");
    for (auto& entry : FImageCache)
        entry.second.Tinted.reset();
    if (Full) {
        FImageCache.clear();
        FCurrent->LoadXml(FDefinition);
        std::map<std::string, std::unique_ptr<TGPImage>> images;
        FCurrent->EnumImages(images);
        for (auto& image : images)
            FImageCache[image.first].Image = std::move(image.second);
    }
    if (Broadcast) DoBroadcast(Full);
}

void TSkinManager::DoBroadcast(bool Reposition) {
    FState = smBroadcasting;
    try {
        if (OnBeforeChange) OnBeforeChange(this);
        // A component freed by another's handler leaves FRegistered through
        // its free notification and is skipped; the copy is only compared.
        const std::vector<TComponent*> registered = FRegistered;
        for (TComponent* component : registered)
            if (std::find(FRegistered.begin(), FRegistered.end(), component) != FRegistered.end())
                SendSkinChanged(component, Reposition);
        if (OnAfterChange) OnAfterChange(this);
    } catch (...) {
        FState = smReady;
        throw;
    }
    FState = smReady;
}

void TSkinManager::EnsureDefinition() {
    SkinsRequire(FCurrent != nullptr, "no current skin");
    if (!FDefinition.document_element()) FCurrent->LoadXml(FDefinition);
}

bool TSkinManager::EnsureDefaultDefinition() {
    if (FDefaultDefinition) return true;
    TSkin* skin = FindSkin(FDefaultSkinID);
    if (!skin) return false;
    auto xml = std::make_unique<TNativeXml>();
    skin->LoadXml(*xml);
    if (!xml->document_element()) return false;
    FDefaultDefinition = std::move(xml);
    return true;
}

bool TSkinManager::IsDefaultCurrent() const {
    return FCurrent && FCurrent->SkinID() == FDefaultSkinID &&
           SameText(WideExcludeTrailingBackslash(FCurrent->GetPath()),
                    WideExcludeTrailingBackslash(FDefaultPath));
}

std::unique_ptr<TSkinItem> TSkinManager::FindSkinItem(TComponent* Control, const std::string& CommonName) {
    SkinsRequire(FCurrent != nullptr, "FindSkinItem without a current skin");
    EnsureDefinition();
    if (Control && !Control->Name().empty()) {
        const std::vector<TPathStep> path = PathOf(Control);
        if (const TXmlNode element = FindElement(FDefinition, FRootName, path, true)) {
            TXmlNode defaultElement;
            if (!IsDefaultCurrent() && EnsureDefaultDefinition())
                defaultElement = FindElement(*FDefaultDefinition, FRootName, path, false);
            return std::make_unique<TSkinItem>(this, element, defaultElement);
        }
    }
    if (!CommonName.empty()) return FindCommonSkinItem(CommonName);
    return Control ? FindCommonSkinItem(Control->ClassName()) : nullptr;
}

std::unique_ptr<TSkinItem> TSkinManager::FindCommonSkinItem(const std::string& Name) {
    if (Name.empty()) return nullptr;
    EnsureDefinition();
    const TXmlNode element =
        FindChildNoCase(FindChildNoCase(FDefinition.document_element(), SCommonElement), Name);
    if (!element) return nullptr;
    TXmlNode defaultElement;
    if (!IsDefaultCurrent() && EnsureDefaultDefinition())
        defaultElement =
            FindChildNoCase(FindChildNoCase(FDefaultDefinition->document_element(), SCommonElement), Name);
    return std::make_unique<TSkinItem>(this, element, defaultElement);
}

TGPImage* TSkinManager::GetImage(const std::string& Name, bool NoTint) {
    const std::string key = ImageKey(Name);
    if (key.empty()) return nullptr;
    auto it = FImageCache.find(key);
    if (it == FImageCache.end()) {
        // Not in the current skin: the default skin's file, tried again on
        // every call until it loads.
        std::unique_ptr<TGPImage> image = LoadDefaultImage(Name);
        if (!image) return nullptr;
        it = FImageCache.emplace(key, TCachedImage{std::move(image), nullptr}).first;
    }
    TCachedImage& entry = it->second;
    if (NoTint || !FColourise) return entry.Image.get();
    if (!entry.Tinted) entry.Tinted = CreateTintedImage(entry.Image.get(), static_cast<TColor>(FColour));
    return entry.Tinted.get();
}

std::unique_ptr<TGPImage> TSkinManager::LoadDefaultImage(const std::string& Name) {
    if (!EnsureDefaultDefinition()) return nullptr;
    TSkin* skin = FindSkin(FDefaultSkinID);
    std::unique_ptr<TStream> stream;
    if (!skin || !skin->GetStream(Name, stream)) return nullptr;
    return DecodeImage(*stream);
}

// --- The manager of the process ----------------------------------------------------------

TSkinManager* SkinManager() {
    if (!gSkinManager) {
        gSkinManager = new TSkinManager();
        // Statics go in the reverse order of their making. ComponentCount
        // takes the components' link lock, so that lock exists before the
        // finalizer and is still there when the finalizer frees the manager.
        (void)gSkinManager->ComponentCount();
        static TSkinManagerFinalizer finalizer;
        (void)finalizer;
    }
    return gSkinManager;
}

bool SkinManagerExists() {
    return gSkinManager != nullptr;
}

void FreeSkinManager() {
    TSkinManager* manager = gSkinManager;
    if (!manager) return;
    gSkinManager = nullptr;
    WriteLog(SSkinsFinalization);
    // The free notifications go out first, outside the destructor, so that
    // a component that raises while it hears of it cannot end the process.
    try {
        manager->Destroying();
    } catch (const std::exception&) {
        WriteLog(SSkinsFinalizationFailed);
    }
    delete manager;
}
