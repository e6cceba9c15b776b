#include "uADLinkMgr.h"

#include <cmath>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

#include <pugixml.hpp>

#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Text.h"
#include "uAppSettings.h"
#include "uGlobalFunc.h"
#include "uPexSkins.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

namespace {

std::string ChildText(pugi::xml_node Parent, const char* Name) {
    const pugi::xml_node child = FindChildNoCase(Parent, Name);
    return child ? std::string(child.text().get()) : std::string();
}

size_t ElementCount(pugi::xml_node Node) {
    size_t n = 0;
    for (pugi::xml_node child : Node.children())
        if (child.type() == pugi::node_element) ++n;
    return n;
}

// The file's text, unless it is missing, unreadable or far bigger than any
// list of lines (it is then taken as broken).
bool ReadLinkFile(const std::string& FileName, std::string& Text) {
    if (!WideFileExists(FileName) || GetFileSizeByName(FileName) > static_cast<int64_t>(ADLinkMaxFileSize))
        return false;
    return Platform::ReadWholeFile(FileName, Text);
}

void RemoveFile(const std::string& FileName) {
    std::error_code ec;
    std::filesystem::remove(FileName, ec);
}

bool ParseDocument(const std::string& Text, pugi::xml_document& Doc) {
    return Doc.load_buffer(Text.data(), Text.size()) && Doc.document_element();
}

// Saved as UTF-8 with "utf-8" in the declaration, through a file renamed into place.
bool SaveDocument(pugi::xml_document& Doc, const std::string& FileName) {
    for (pugi::xml_node node = Doc.first_child(); node;) {
        pugi::xml_node next = node.next_sibling();
        if (node.type() == pugi::node_declaration) Doc.remove_child(node);
        node = next;
    }
    pugi::xml_node declaration = Doc.prepend_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
    std::ostringstream out;
    Doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    return Platform::WriteFileAtomic(FileName, out.str());
}

} // namespace

bool ParseADLinks(const std::string& Text, std::vector<TADLink>& Links) {
    Links.clear();
    pugi::xml_document doc;
    if (!ParseDocument(Text, doc)) return false;
    for (pugi::xml_node line : doc.document_element().children()) {
        if (line.type() != pugi::node_element || !Platform::SameText(line.name(), ADLinkLineName)) continue;
        if (ElementCount(line) < 2) continue;
        TADLink link;
        link.Text = ChildText(line, "text");
        link.Url = ChildText(line, "url");
        link.Color = HtmlColorToARGB(ChildText(line, "color"));
        link.Style = ParseFontStyle(ChildText(line, "style"));
        Links.push_back(std::move(link));
    }
    return true;
}

std::string ADLinkTimeText(Platform::TDateTime Time) {
    return Platform::FloatToStr(Time);
}

bool ParseADLinkTime(const std::string& Text, Platform::TDateTime& Time) {
    std::string text = Platform::Trim(Text);
    // Files of clients whose number format used a comma.
    for (char& c : text)
        if (c == ',') c = '.';
    double value = 0;
    if (text.empty() || !Platform::TryStrToFloat(text, value) || !std::isfinite(value)) return false;
    Time = value;
    return true;
}

int64_t ADLinkWholeHoursBetween(Platform::TDateTime A, Platform::TDateTime B) {
    // In whole milliseconds first, so that four hours exactly are four hours
    // and not 3.9999... of them.
    const double ms = std::fabs(A - B) * Platform::MSecsPerDay;
    if (!(ms < 9.0e18)) return INT64_MAX / 3600000;
    return std::llround(ms) / 3600000;
}

TADLinkMgr::TADLinkMgr(TADLinkSetup Setup) : FSetup(std::move(Setup)) {
    FSetup.DataFolder = WideIncludeTrailingBackslash(FSetup.DataFolder);
    LoadLinks();
}

TADLinkMgr::~TADLinkMgr() {
    *FAlive = false;
}

const TADLink* TADLinkMgr::GetItem(int Index) const {
    if (Index < 0 || Index >= Count()) return nullptr;
    return &FLinks[static_cast<size_t>(Index)];
}

Platform::TDateTime TADLinkMgr::Now() const {
    return FSetup.Now ? FSetup.Now() : Platform::Now();
}

void TADLinkMgr::LoadLinks() {
    FLinks.clear();
    std::string text;
    if (!ReadLinkFile(FileName(), text)) return;
    std::vector<TADLink> links;
    if (ParseADLinks(text, links)) FLinks = std::move(links);
}

void TADLinkMgr::RefreshLinks() {
    if (FDownloading) return;
    const std::string file = FileName();
    bool need = true;
    if (WideFileExists(file)) {
        std::string text;
        pugi::xml_document doc;
        if (!ReadLinkFile(file, text) || !ParseDocument(text, doc)) {
            WriteLog("TADLinkMgr: " + file + " does not read; it is downloaded again");
            RemoveFile(file);
        } else {
            Platform::TDateTime stamp = 0;
            const std::string stampText = ChildText(doc.document_element(), ADLinkUpdateTimeName);
            need = !ParseADLinkTime(stampText, stamp) ||
                   ADLinkWholeHoursBetween(Now(), stamp) >= ADLinkRefreshHours;
        }
    }
    if (!need) return;
    if (!FSetup.Download || FSetup.ApiHost.empty()) {
        // Without an API there is nothing to fetch; the stamp keeps the rule.
        Stamp();
        return;
    }
    FDownloading = true;
    std::shared_ptr<bool> alive = FAlive;
    FSetup.Download(JoinApiUrl(FSetup.ApiHost, Platform::Format(ADLinkUrlFormat, ADLinkClientVersion)),
                    FSetup.DataFolder, ADLinkFileName, [this, alive](bool Ok) {
                        if (!*alive) return;
                        FDownloading = false;
                        Stamp();
                        if (Ok) LoadLinks();
                    });
}

void TADLinkMgr::Stamp() {
    const std::string file = FileName();
    pugi::xml_document doc;
    if (WideFileExists(file)) {
        std::string text;
        if (!ReadLinkFile(file, text) || !ParseDocument(text, doc)) {
            RemoveFile(file);
            return;
        }
        pugi::xml_node root = doc.document_element();
        pugi::xml_node stamp = FindChildNoCase(root, ADLinkUpdateTimeName);
        if (!stamp) stamp = root.append_child(ADLinkUpdateTimeName);
        stamp.text().set(ADLinkTimeText(Now()).c_str());
    } else {
        doc.append_child(ADLinkRootName)
            .append_child(ADLinkUpdateTimeName)
            .text()
            .set(ADLinkTimeText(Now()).c_str());
    }
    if (!SaveDocument(doc, file)) WriteLog("TADLinkMgr: cannot write " + file);
}
