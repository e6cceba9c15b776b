#include "Platform/Gdip/Icons.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <QPainter>

#include "Platform/Base/Text.h"
#include "Platform/Gdip/GdipImage.h"

namespace Platform {

namespace {

namespace fs = std::filesystem;

constexpr char kElfMagic[] = "\x7F"
                             "ELF";
constexpr size_t kElfMagicSize = 4;
// A desktop entry larger than this is no desktop entry.
constexpr std::uintmax_t kMaxDesktopEntryBytes = 64 * 1024;
// Theme sizes looked at for an icon name, the large icon's own first.
const char* const kThemeSizes[] = {"32x32", "48x48", "64x64", "128x128", "256x256", "24x24", "16x16"};
const char* const kIconExtensions[] = {".png", ".ico"};

bool IsRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool IsElf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char magic[kElfMagicSize] = {};
    return in.read(magic, kElfMagicSize) && std::equal(magic, magic + kElfMagicSize, kElfMagic);
}

// The file in dir named stem + one of the icon endings, matched without regard to case.
fs::path NeighbourIcon(const fs::path& dir, const std::string& stem) {
    std::error_code ec;
    for (const char* ext : kIconExtensions)
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (SameText(it->path().filename().string(), stem + ext) && IsRegularFile(it->path()))
                return it->path();
    return {};
}

std::vector<fs::path> DataFolders() {
    std::vector<fs::path> out;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && *home)
        out.emplace_back(home);
    else if (const char* h = std::getenv("HOME"); h && *h)
        out.push_back(fs::path(h) / ".local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= list.size()) {
        const size_t colon = list.find(':', start);
        const std::string one =
            list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!one.empty()) out.emplace_back(one);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

// An icon name of a desktop entry, looked up as the desktop does (the
// hicolor theme, then the plain pixmaps folder).
std::unique_ptr<TIconImage> IconByName(const std::string& name) {
    for (const fs::path& data : DataFolders())
        for (const char* size : kThemeSizes)
            for (const char* ext : kIconExtensions) {
                const fs::path p = data / "icons/hicolor" / size / "apps" / (name + ext);
                if (IsRegularFile(p))
                    if (auto icon = LoadIconFile(p.string())) return icon;
            }
    for (const char* ext : kIconExtensions) {
        const fs::path p = fs::path("/usr/share/pixmaps") / (name + ext);
        if (IsRegularFile(p))
            if (auto icon = LoadIconFile(p.string())) return icon;
    }
    return nullptr;
}

// The value of "Icon" in the [Desktop Entry] group; empty when there is none.
std::string DesktopEntryIcon(const fs::path& p) {
    std::error_code ec;
    if (fs::file_size(p, ec) > kMaxDesktopEntryBytes || ec) return {};
    std::ifstream in(p);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.rfind("Icon", 0) != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || Trim(line.substr(4, eq - 4)) != "") continue;
        return Trim(line.substr(eq + 1));
    }
    return {};
}

std::unique_ptr<TIconImage> DesktopEntryProgramIcon(const fs::path& p) {
    const std::string icon = DesktopEntryIcon(p);
    std::unique_ptr<TIconImage> found;
    if (!icon.empty()) {
        const fs::path named(icon);
        if (named.is_absolute())
            found = IsRegularFile(named) ? LoadIconFile(named.string()) : nullptr;
        else
            found = IconByName(icon);
    }
    return found ? std::move(found) : DefaultProgramIcon();
}

} // namespace

TIconImage::TIconImage(const QImage& image) : FImage(image.convertToFormat(QImage::Format_ARGB32)) {}

std::unique_ptr<TIconImage> DefaultProgramIcon() {
    constexpr int s = kLargeIconSize;
    QImage image(s, s, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.fillRect(QRect(2, 4, s - 4, s - 8), QColor(0x40, 0x40, 0x48));   // frame
    p.fillRect(QRect(3, 5, s - 6, 5), QColor(0x30, 0x60, 0xC0));       // title bar
    p.fillRect(QRect(3, 11, s - 6, s - 16), QColor(0xF4, 0xF4, 0xF4)); // client area
    p.end();
    return std::make_unique<TIconImage>(image);
}

std::unique_ptr<TIconImage> LoadIconFile(const std::string& fileName) {
    TGPImage image(fileName);
    if (image.GetLastStatus() != Ok || image.Image().isNull()) return nullptr;
    return std::make_unique<TIconImage>(image.Image());
}

std::unique_ptr<TIconImage> ExtractProgramIcon(const std::string& fileName) {
    fs::path p(fileName);
    const std::string ext = LowerCase(p.extension().string());
    if (ext == ".desktop") return IsRegularFile(p) ? DesktopEntryProgramIcon(p) : nullptr;
    if (ext == ".exe" && !IsRegularFile(p)) p.replace_extension();
    if (!IsRegularFile(p) || (ext != ".exe" && !IsElf(p))) return nullptr;
    const fs::path icon =
        NeighbourIcon(p.parent_path().empty() ? fs::path(".") : p.parent_path(), p.stem().string());
    if (!icon.empty())
        if (auto loaded = LoadIconFile(icon.string())) return loaded;
    return DefaultProgramIcon();
}

} // namespace Platform
