// A list of pictures of one size that controls take their images from by
// index (tray icon animation, tool bars). Owned like any component; those
// that use it ask to be told when it goes.
#pragma once

#include <functional>
#include <vector>

#include <QImage>

#include "Platform/Base/Component.h"
#include "Platform/Vcl/Graphics.h"

namespace Platform {

class TCustomImageList : public TComponent {
public:
    explicit TCustomImageList(TComponent* AOwner) : TComponent(AOwner) {}

    int Count() const { return static_cast<int>(FImages.size()); }
    // Appends a picture; its index.
    int Add(const QImage& Image);
    void Clear();
    // The picture at Index as an icon; false (Icon untouched) for an index outside the list.
    bool GetIcon(int Index, TIcon& Icon) const;

    // Raised after every change of the pictures.
    std::function<void(TCustomImageList* Sender)> OnChange;

private:
    void Changed();
    std::vector<QImage> FImages;
};

class TImageList : public TCustomImageList {
public:
    using TCustomImageList::TCustomImageList;
};

} // namespace Platform
