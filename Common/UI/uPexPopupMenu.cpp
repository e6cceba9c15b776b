#include "uPexPopupMenu.h"

#include <exception>

#include "Common/uQXLog.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Vcl/Controls.h"
#include "uPexControls.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr const char* SPopupMenuFinalization = "uPexPopupMenu Finalization";
constexpr const char* SPopupMenuFinalizationFailed = "uPexPopupMenu Finalization Failed";

// The skin keys of the "Menu" element, in the order the schema lists them.
constexpr const char* kPopupMenuKeyBackColor = "BackColor";
constexpr const char* kKeyBannerColor = "BannerColor";
constexpr const char* kPopupMenuKeyFrameColor = "FrameColor";
constexpr const char* kKeySelectedColor = "SelectedColor";
constexpr const char* kPopupMenuKeyFontColor = "FontColor";
constexpr const char* kKeySelectedFontColor = "SelectedFontColor";
constexpr const char* kKeyDisableFontColor = "DisableFontColor";

// Menus and hints live on the main thread only, so a plain value serves.
TPexPopupMenu* GOpenMenu = nullptr;

TPexSkinColorMap* GColorMap = nullptr;

void FreeColorMap() {
    TPexSkinColorMap* map = GColorMap;
    if (!map) return;
    GColorMap = nullptr;
    WriteLog(SPopupMenuFinalization);
    try {
        if (SkinManagerExists()) SkinManager()->UnregisterControl(map);
        map->Destroying();
    } catch (const std::exception&) {
        WriteLog(SPopupMenuFinalizationFailed);
    }
    delete map;
}

// Frees the map at process end when the application has not done so.
struct TColorMapFinalizer {
    ~TColorMapFinalizer() { FreeColorMap(); }
};

} // namespace

TPexPopupMenu* OpenPexPopupMenu() {
    return GOpenMenu;
}

void SetOpenPexPopupMenu(TPexPopupMenu* Menu) {
    GOpenMenu = Menu;
}

// --- TPexSkinColorMap ------------------------------------------------------------------------

TPexSkinColorMap::TPexSkinColorMap(TComponent* AOwner) : TCustomActionBarColorMap(AOwner) {
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    SetMessageHandler(PM_SKINSCHEMA, [this](TMessage& m) { SkinSchema(m); });
}

TPexSkinColorMap::~TPexSkinColorMap() {
    Destroying();
}

void TPexSkinColorMap::SkinChanged(TMessage& Message) {
    auto* manager = reinterpret_cast<TSkinManager*>(Message.WParam);
    if (!manager || !manager->GetCurrentSkin()) return;
    // A skin without the element keeps the colours the map had.
    const std::unique_ptr<TSkinItem> item = manager->FindCommonSkinItem(kSkinElement);
    if (!item) return;
    // Every skin change starts from the defaults, so that a key the new skin
    // lacks does not keep the old skin's colour.
    const auto onChange = std::move(OnColorChange);
    OnColorChange = nullptr;
    UpdateColors();
    OnColorChange = onChange;
    const auto read = [&](const char* key, TColor& colour) {
        ARGB value = 0;
        if (item->GetColor(key, value)) colour = ARGBToColor(value);
    };
    read(kKeyBannerColor, Color);
    read(kPopupMenuKeyBackColor, MenuColor);
    read(kPopupMenuKeyFrameColor, BtnFrameColor);
    read(kKeySelectedColor, SelectedColor);
    read(kPopupMenuKeyFontColor, FontColor);
    read(kKeySelectedFontColor, SelectedFontColor);
    read(kKeyDisableFontColor, DisabledFontColor);
    Changed();
}

void TPexSkinColorMap::SkinSchema(TMessage& Message) {
    auto* query = reinterpret_cast<TSkinSchemaQuery*>(Message.WParam);
    if (!query) return;
    query->Name.clear();
    query->ClassName = kSkinElement;
    query->Supported = true;
    if (query->Keys)
        for (const char* key :
             {kPopupMenuKeyBackColor, kKeyBannerColor, kPopupMenuKeyFrameColor, kKeySelectedColor,
              kPopupMenuKeyFontColor, kKeySelectedFontColor, kKeyDisableFontColor})
            query->Keys->push_back(key);
    Message.Result = 1;
}

TPexSkinColorMap& PexSkinColorMap() {
    if (!GColorMap) {
        GColorMap = new TPexSkinColorMap(nullptr);
        static TColorMapFinalizer finalizer;
        (void)finalizer;
        TSkinManager* manager = SkinManager();
        // Applied at once only when there is a skin to read; else the
        // broadcast of the first skin reaches it.
        manager->RegisterControl(GColorMap, manager->GetCurrentSkin() != nullptr);
    }
    return *GColorMap;
}

bool PexSkinColorMapExists() {
    return GColorMap != nullptr;
}

void FinalizePexPopupMenu() {
    FreeColorMap();
}

// --- TPexCustomActionPopupMenuEx -------------------------------------------------------------

TPexCustomActionPopupMenuEx::TPexCustomActionPopupMenuEx(TPexPopupMenu* Menu) : FMenu(Menu) {}

TPexCustomActionPopupMenuEx::~TPexCustomActionPopupMenuEx() = default;

void TPexCustomActionPopupMenuEx::DoPopup(TMenuItem* Item) {
    TCustomActionPopupMenu::DoPopup(Item);
    // The owner fills a sub-menu when it opens (the favourites, for one).
    Item->Click();
}

// --- TPexPopupMenu ---------------------------------------------------------------------------

TPexPopupMenu::TPexPopupMenu(TComponent* AOwner) : TPopupMenu(AOwner) {
    PexSkinColorMap();
}

TPexPopupMenu::~TPexPopupMenu() {
    *FAlive = false;
    Destroying();
    FBar.reset();
    if (GOpenMenu == this) GOpenMenu = nullptr;
}

QMenu* TPexPopupMenu::ShownMenu() const {
    return FBar ? FBar->Menu() : nullptr;
}

void TPexPopupMenu::Popup(int X, int Y) {
    if (FBar) return;
    auto bar = std::make_unique<TPexCustomActionPopupMenuEx>(this);
    SetPopupPoint(TPoint(X, Y));
    if (OnPopup) OnPopup(this);
    bar->SetColorMap(&PexSkinColorMap());
    bar->SetImages(Images());
    if (OnGetControlClass) {
        bar->OnGetControlClass = [this](TMenuItem* Item, TMenuItemControlClass& ControlClass) {
            if (OnGetControlClass) OnGetControlClass(this, Item, ControlClass);
        };
    }
    std::weak_ptr<bool> alive = FAlive;
    bar->OnExitMenuLoop = [this, alive](bool Cancelled) {
        if (const std::shared_ptr<bool> token = alive.lock(); token && *token) BarClosed(Cancelled);
    };
    FBar = std::move(bar);
    SetOpenPexPopupMenu(this);
    try {
        FBar->Popup(Items(), X, Y);
    } catch (...) {
        FBar.reset();
        if (GOpenMenu == this) GOpenMenu = nullptr;
        throw;
    }
}

void TPexPopupMenu::CloseMenu() {
    if (FBar) FBar->CloseMenu();
}

void TPexPopupMenu::BarClosed(bool Cancelled) {
    // The bar goes once the loop's end has been told, also when OnCloseUp
    // raises; a handler that opened the menu again keeps it counted as open.
    const std::unique_ptr<TPexCustomActionPopupMenuEx> bar = std::move(FBar);
    const auto closed = [this] {
        if (GOpenMenu == this && !FBar) GOpenMenu = nullptr;
    };
    // A copy, since the handler may change the event.
    const TMenuCloseUpEvent closeUp = OnCloseUp;
    try {
        if (closeUp) closeUp(this, Cancelled);
    } catch (...) {
        closed();
        throw;
    }
    closed();
}
