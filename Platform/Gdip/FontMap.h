// Font names as the system's windows and skins give them ("宋体", "微软雅黑",
// "Tahoma") mapped to a font installed here, and the Qt font every text
// routine of the layer draws with. Sizes are pixels: the layer always lays
// fonts out at 96 pixels per inch.
#pragma once

#include <string>

#include <QFont>

namespace Platform {

// The pixels-per-inch of every font and screen computation in the layer.
constexpr int kLayerPixelsPerInch = 96;

// The CJK font that stands in for the Windows fonts of the system.
inline constexpr const char* kCjkFontFamily = "WenQuanYi Micro Hei";

// The family to ask for in place of a Windows font name: the Windows fonts
// the system uses (and an empty name) map to kCjkFontFamily; any other name
// is kept, with kCjkFontFamily as the fallback for the characters it lacks.
std::string MapFontFamily(const std::string& windowsName);

// A font of that family with the em height pixelSize (fractions are rounded
// half to even; at least 1) and the style bits 1 bold, 2 italic, 4 underline,
// 8 strike-out.
QFont MakeLayerFont(const std::string& windowsName, double pixelSize, int styleBits);

} // namespace Platform
