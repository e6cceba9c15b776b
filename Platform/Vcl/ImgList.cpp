#include "Platform/Vcl/ImgList.h"

namespace Platform {

int TCustomImageList::Add(const QImage& Image) {
    FImages.push_back(Image);
    Changed();
    return Count() - 1;
}

void TCustomImageList::Clear() {
    if (FImages.empty()) return;
    FImages.clear();
    Changed();
}

bool TCustomImageList::GetIcon(int Index, TIcon& Icon) const {
    if (Index < 0 || Index >= Count()) return false;
    Icon.SetImage(FImages[static_cast<size_t>(Index)]);
    return true;
}

void TCustomImageList::Changed() {
    if (OnChange) OnChange(this);
}

} // namespace Platform
