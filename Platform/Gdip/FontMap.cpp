#include "Platform/Gdip/FontMap.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <QStringList>

#include "Platform/Base/Text.h"
#include "Platform/Gdip/Rounding.h"

namespace Platform {

namespace {

// Windows font names that appear in the system's forms and skins, or that its
// default fonts fall back to; all of them stand for the one CJK font here.
constexpr std::array<std::string_view, 20> kWindowsFonts = {
    "宋体",         "新宋体",         "黑体",    "微软雅黑",        "楷体",          "仿宋",
    "SimSun",       "NSimSun",        "SimHei",  "Microsoft YaHei", "KaiTi",         "FangSong",
    "Tahoma",       "Arial",          "Verdana", "Segoe UI",        "MS Sans Serif", "Microsoft Sans Serif",
    "MS Shell Dlg", "MS Shell Dlg 2",
};

} // namespace

std::string MapFontFamily(const std::string& windowsName) {
    const std::string name = Trim(windowsName);
    if (name.empty()) return kCjkFontFamily;
    for (std::string_view known : kWindowsFonts)
        if (SameText(name, known)) return kCjkFontFamily;
    return name;
}

QFont MakeLayerFont(const std::string& windowsName, double pixelSize, int styleBits) {
    QFont font;
    const std::string family = MapFontFamily(windowsName);
    QStringList families{QString::fromStdString(family)};
    if (family != kCjkFontFamily) families << QString::fromLatin1(kCjkFontFamily);
    font.setFamilies(families);
    font.setPixelSize(static_cast<int>(std::max<int64_t>(1, DelphiRound(pixelSize))));
    font.setBold((styleBits & 1) != 0);
    font.setItalic((styleBits & 2) != 0);
    font.setUnderline((styleBits & 4) != 0);
    font.setStrikeOut((styleBits & 8) != 0);
    return font;
}

} // namespace Platform
