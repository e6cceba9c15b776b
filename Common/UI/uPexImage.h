// The windowless skinned image (TPexImage) with its GIF animator, and the
// non-visual image list that hands out named images from the skin.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Messages.h"
#include "uPexControls.h"

// Steps a multi-frame GIF through its frames on a timer.
class TPexImageAnimator : public Platform::TObject {
public:
    TPexImageAnimator() = default;
    ~TPexImageAnimator() override;

    Platform::TGPImage* Image() const { return FImage; }
    // A different image is stored and the animation stops.
    void SetImage(Platform::TGPImage* Image);
    bool Animating() const { return FAnimating; }
    void SetAnimating(bool Value);
    unsigned FrameIndex() const { return FFrameIndex; }
    // Milliseconds per frame, while animating a GIF of several frames.
    const std::vector<uint32_t>& Delays() const { return FDelays; }
    // The timer exists only while a multi-frame GIF animates.
    Platform::TTimer* Timer() const { return FTimer.get(); }

    Platform::TNotifyEvent OnFrame;

private:
    void Stop();
    void Step();

    Platform::TGPImage* FImage = nullptr; // not owned
    std::unique_ptr<Platform::TTimer> FTimer;
    bool FAnimating = false;
    unsigned FFrameIndex = 0;
    std::vector<uint32_t> FDelays;
};

class TPexImage : public TPexControl {
public:
    explicit TPexImage(Platform::TComponent* AOwner);

    void Paint(Platform::TGPGraphics& G) override;

    TPexImageAnimator& Animator() { return FAnimator; }
    // Scale the image to the control; false: its own size, centred.
    bool Stretch() const { return FStretch; }
    void SetStretch(bool Value);
    // Take the image from the skin key "Image".
    bool SkinOwnerImage() const { return FSkinOwnerImage; }
    void SetSkinOwnerImage(bool Value) { FSkinOwnerImage = Value; }

private:
    TPexImageAnimator FAnimator;
    bool FStretch = true;
    bool FSkinOwnerImage = false;
};

// Named images, kept sorted by name without regard to case. With
// SkinEnabled the images come from the skin element under "Common" named by
// the list's Name (and belong to the skin manager); without it the program
// puts them there and the list owns them.
class TPexImageList : public Platform::TComponent, public Platform::TMessageTarget {
public:
    explicit TPexImageList(Platform::TComponent* AOwner);
    ~TPexImageList() override;

    // The names (each entry's image is dropped); kept sorted.
    void SetImages(const std::vector<std::string>& Names);
    // Adds (or replaces) a named image the list owns; only without SkinEnabled.
    void AddImage(const std::string& Name, std::unique_ptr<Platform::TGPImage> Image);
    int Count() const { return static_cast<int>(FEntries.size()); }
    // Raise EListError for an index outside 0..Count-1.
    const std::string& Names(int Index) const;
    Platform::TGPImage* Objects(int Index) const;

    bool SkinEnabled() const { return FSkinEnabled; }
    void SetSkinEnabled(bool Value);
    // The cell size images are drawn at.
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    void SetWidth(int Value) { FWidth = Value; }
    void SetHeight(int Value) { FHeight = Value; }

    // The image of a name, or nullptr.
    Platform::TGPImage* FindImage(const std::string& Name) const;
    // True with the entry's index; false with the index it would be inserted at.
    bool IndexOf(const std::string& Name, int& Index) const;
    // The named image scaled into (Point, Width x Height); nothing for an unknown name.
    void DrawImage(Platform::TGPGraphics& G, const Platform::TPoint& Point, const std::string& Name) const;

private:
    struct TEntry {
        std::string Name;
        Platform::TGPImage* Image = nullptr;
        std::unique_ptr<Platform::TGPImage> Owned;
    };
    void SkinChanged(Platform::TMessage& Message);
    void CheckIndex(int Index) const;

    std::vector<TEntry> FEntries;
    bool FSkinEnabled = true;
    int FWidth = 16;
    int FHeight = 16;
};

// The one comparison the image list sorts and searches by: case-blind, as
// the names are written in any case in skins and code.
int CompareImageNames(const std::string& A, const std::string& B);
