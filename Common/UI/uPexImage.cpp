#include "uPexImage.h"

#include <algorithm>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr const char* kImageKeyImage = "Image";
constexpr const char* kKeyWidth = "Width";
constexpr const char* kKeyHeight = "Height";
constexpr const char* kImageChild = "Image";
constexpr const char* kImageName = "Name";
constexpr const char* kImageFile = "File";
constexpr const char* kImageListSchemaClass = "Images";
// The frame-delay property holds hundredths of a second.
constexpr uint32_t kMsPerDelayUnit = 10;

bool IsGif(const TGPImage* Image) {
    return Image && Image->GetRawFormat() == ImageFormatGIF;
}

std::vector<uint32_t> FrameDelays(const TGPImage& Image) {
    TPropertyItem item;
    if (Image.GetPropertyItem(PropertyTagFrameDelay, item) != Ok) return {};
    return item.Longs();
}

} // namespace

// --- TPexImageAnimator -------------------------------------------------------------------------

TPexImageAnimator::~TPexImageAnimator() = default;

void TPexImageAnimator::SetImage(TGPImage* Image) {
    if (Image == FImage) return;
    Stop();
    FImage = Image;
    FAnimating = false;
}

void TPexImageAnimator::Stop() {
    FTimer.reset();
    FDelays.clear();
    if (IsGif(FImage) && FrameDelays(*FImage).size() > 1) FImage->SelectActiveFrame(FrameDimensionTime, 0);
}

void TPexImageAnimator::SetAnimating(bool Value) {
    if (Value == FAnimating) return;
    FAnimating = false;
    if (!Value || !FImage) {
        Stop();
        return;
    }
    if (!IsGif(FImage)) return;
    const std::vector<uint32_t> delays = FrameDelays(*FImage);
    if (delays.size() > 1) {
        FDelays.clear();
        for (uint32_t d : delays)
            FDelays.push_back(d * kMsPerDelayUnit);
        FTimer = std::make_unique<TTimer>(nullptr);
        FTimer->SetEnabled(false);
        FTimer->SetOnTimer([this](TObject*) { Step(); });
        // From the last frame one step selects the first and sets its interval.
        FFrameIndex = static_cast<unsigned>(FDelays.size() - 1);
        Step();
        if (FTimer->Interval() != 0) FTimer->SetEnabled(true);
    }
    FAnimating = true;
}

void TPexImageAnimator::Step() {
    if (!FImage || FDelays.empty()) return;
    unsigned frames = FImage->GetFrameCount(FrameDimensionTime);
    if (frames == 0) frames = static_cast<unsigned>(FDelays.size());
    FFrameIndex = (FFrameIndex + 1) % frames;
    FImage->SelectActiveFrame(FrameDimensionTime, FFrameIndex);
    const uint32_t delay = FFrameIndex < FDelays.size() ? FDelays[FFrameIndex] : 0;
    if (FTimer) {
        // A zero delay holds the animation at this frame.
        if (delay == 0) FTimer->SetEnabled(false);
        FTimer->SetInterval(delay);
    }
    if (OnFrame) OnFrame(this);
}

// --- TPexImage ---------------------------------------------------------------------------------

TPexImage::TPexImage(TComponent* AOwner) : TPexControl(AOwner) {
    FAnimator.OnFrame = [this](TObject*) { Invalidate(); };
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) {
        if (!FSkinOwnerImage) return;
        if (m.LParam != 0) FAnimator.SetImage(nullptr);
        std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, m);
        if (!item) return;
        TGPImage* image = nullptr;
        FAnimator.SetImage(item->GetImage(kImageKeyImage, image, true) ? image : nullptr);
        FAnimator.SetAnimating(false);
        FAnimator.SetAnimating(true);
    });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (query && query->Keys) query->Keys->push_back(kImageKeyImage);
    });
}

void TPexImage::SetStretch(bool Value) {
    if (Value == FStretch) return;
    FStretch = Value;
    Invalidate();
}

void TPexImage::Paint(TGPGraphics& G) {
    TGPImage* image = FAnimator.Image();
    if (!image) return;
    const int w = static_cast<int>(image->GetWidth()), h = static_cast<int>(image->GetHeight());
    // A split at the far edge draws the image as one part (magenta stays the key of images without alpha).
    if (FStretch)
        DrawNineGridImage(G, *image, 0, 0, w, h, w, h, 0, 0, Width(), Height());
    else
        DrawNineGridImage(G, *image, 0, 0, w, h, w, h, (Width() - w) / 2, (Height() - h) / 2, w, h);
}

// --- TPexImageList -----------------------------------------------------------------------------

int CompareImageNames(const std::string& A, const std::string& B) {
    return CompareText(A, B);
}

TPexImageList::TPexImageList(TComponent* AOwner) : TComponent(AOwner) {
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    SetMessageHandler(PM_SKINSCHEMA, [this](TMessage& m) {
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !FSkinEnabled) return;
        query->Name = Name();
        query->ClassName = kImageListSchemaClass;
        if (query->Keys)
            for (const char* key : {kKeyWidth, kKeyHeight})
                query->Keys->push_back(key);
        query->Supported = true;
        m.Result = 1;
    });
}

TPexImageList::~TPexImageList() {
    Destroying();
}

void TPexImageList::CheckIndex(int Index) const {
    if (Index < 0 || Index >= Count()) throw EListError(Format("List index out of bounds (%d)", Index));
}

const std::string& TPexImageList::Names(int Index) const {
    CheckIndex(Index);
    return FEntries[static_cast<size_t>(Index)].Name;
}

TGPImage* TPexImageList::Objects(int Index) const {
    CheckIndex(Index);
    return FEntries[static_cast<size_t>(Index)].Image;
}

void TPexImageList::SetImages(const std::vector<std::string>& Names) {
    FEntries.clear();
    for (const std::string& name : Names) {
        int at = 0;
        if (IndexOf(name, at)) continue;
        TEntry entry;
        entry.Name = name;
        FEntries.insert(FEntries.begin() + at, std::move(entry));
    }
}

void TPexImageList::AddImage(const std::string& Name, std::unique_ptr<TGPImage> Image) {
    if (FSkinEnabled) throw EListError("TPexImageList: images of a skinned list come from the skin");
    int at = 0;
    if (!IndexOf(Name, at)) {
        FEntries.insert(FEntries.begin() + at, TEntry{Name, nullptr, nullptr});
    }
    TEntry& entry = FEntries[static_cast<size_t>(at)];
    entry.Owned = std::move(Image);
    entry.Image = entry.Owned.get();
}

void TPexImageList::SetSkinEnabled(bool Value) {
    if (Value == FSkinEnabled) return;
    FSkinEnabled = Value;
    // Images of one kind of owner never pass to the other.
    for (TEntry& entry : FEntries) {
        entry.Image = nullptr;
        entry.Owned.reset();
    }
}

bool TPexImageList::IndexOf(const std::string& Name, int& Index) const {
    auto it =
        std::lower_bound(FEntries.begin(), FEntries.end(), Name, [](const TEntry& e, const std::string& n) {
            return CompareImageNames(e.Name, n) < 0;
        });
    Index = static_cast<int>(it - FEntries.begin());
    return it != FEntries.end() && CompareImageNames(it->Name, Name) == 0;
}

TGPImage* TPexImageList::FindImage(const std::string& Name) const {
    int at = 0;
    return IndexOf(LowerCase(Name), at) ? FEntries[static_cast<size_t>(at)].Image : nullptr;
}

void TPexImageList::DrawImage(TGPGraphics& G, const TPoint& Point, const std::string& Name) const {
    TGPImage* image = FindImage(Name);
    if (!image) return;
    G.DrawImage(image, TGPRectF(static_cast<float>(Point.X), static_cast<float>(Point.Y),
                                static_cast<float>(FWidth), static_cast<float>(FHeight)));
}

void TPexImageList::SkinChanged(TMessage& Message) {
    if (!FSkinEnabled) return;
    if (Message.LParam != 0)
        for (TEntry& entry : FEntries)
            entry.Image = nullptr;
    auto* manager = reinterpret_cast<TSkinManager*>(Message.WParam);
    if (!manager || !manager->GetCurrentSkin()) return;
    std::unique_ptr<TSkinItem> item = manager->FindCommonSkinItem(Name());
    if (!item) return;
    int value = 0;
    if (item->GetInteger(kKeyWidth, value)) FWidth = value;
    if (item->GetInteger(kKeyHeight, value)) FHeight = value;
    std::vector<TKeyValue> files;
    item->GetKeyValues(kImageChild, kImageName, kImageFile, files);
    for (TEntry& entry : FEntries) {
        entry.Image = nullptr;
        for (const TKeyValue& file : files)
            if (CompareImageNames(file.Key, entry.Name) == 0) {
                entry.Image = manager->GetImage(file.Value, true);
                break;
            }
    }
}
