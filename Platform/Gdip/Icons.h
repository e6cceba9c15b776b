// Icons as the drawing code holds them (what the system's code keeps in an
// icon handle): a 32-bit ARGB picture with its mask folded into the alpha;
// and the icon of a program file, found the way a Linux desktop finds it.
#pragma once

#include <memory>
#include <string>

#include <QImage>

namespace Platform {

class TIconImage {
public:
    // The picture is kept as Format_ARGB32.
    explicit TIconImage(const QImage& image);
    const QImage& Image() const { return FImage; }
    int Width() const { return FImage.width(); }
    int Height() const { return FImage.height(); }

private:
    QImage FImage;
};

// The edge of a large icon in pixels.
constexpr int kLargeIconSize = 32;

// The icon every program without one of its own shows: a window with a
// title bar, kLargeIconSize square.
std::unique_ptr<TIconImage> DefaultProgramIcon();

// An icon from a picture file (ICO, PNG, BMP, GIF, JPEG, through the
// bounded decoder); nullptr when it does not decode.
std::unique_ptr<TIconImage> LoadIconFile(const std::string& fileName);

// The large icon of a program file:
// - a desktop entry (".desktop"): the picture its "Icon" key names, as a
//   path or as an icon name looked up in the icon folders of the XDG data
//   folders and in /usr/share/pixmaps; the default icon when there is none;
// - a program (an ELF file, or a name ending in ".exe", which names the
//   program without that ending where only that exists): an icon file beside
//   it with the program's name and ".png" or ".ico" (any case), else the
//   default icon;
// - any other file, or a missing one: nullptr.
std::unique_ptr<TIconImage> ExtractProgramIcon(const std::string& fileName);

} // namespace Platform
