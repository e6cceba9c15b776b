#include "Platform/Vcl/Menus.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QWidgetAction>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Thread.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/ImgList.h"

namespace Platform {

// --- TMenuItem ------------------------------------------------------------------------------------

TMenuItem::TMenuItem(TComponent* AOwner) : TComponent(AOwner) {}

TMenuItem::~TMenuItem() {
    Destroying();
    *FAlive = false;
    if (FParent) FParent->Remove(this);
    Clear();
}

void TMenuItem::Add(TMenuItem* Item) {
    Insert(Count(), Item);
}

void TMenuItem::Insert(int Index, TMenuItem* Item) {
    if (!Item || Item == this) throw Exception("A menu item cannot be inserted there");
    for (TMenuItem* up = this; up; up = up->FParent)
        if (up == Item) throw Exception("A menu item cannot hold its own parent");
    if (Item->FParent) Item->FParent->Remove(Item);
    Index = std::clamp(Index, 0, Count());
    FItems.insert(FItems.begin() + Index, Item);
    Item->FParent = this;
}

void TMenuItem::Remove(TMenuItem* Item) {
    auto it = std::find(FItems.begin(), FItems.end(), Item);
    if (it == FItems.end()) return;
    FItems.erase(it);
    Item->FParent = nullptr;
}

void TMenuItem::Delete(int Index) {
    TMenuItem* item = Items(Index);
    Remove(item);
    delete item;
}

void TMenuItem::Clear() {
    while (!FItems.empty())
        Delete(Count() - 1);
}

int TMenuItem::IndexOf(const TMenuItem* Item) const {
    auto it = std::find(FItems.begin(), FItems.end(), Item);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TMenuItem::Click() {
    if (OnClick) OnClick(this);
}

// --- TPopupMenu -----------------------------------------------------------------------------------

struct TPopupMenu::TShown {
    QPointer<QMenu> menu;
};

namespace {

// Fills a Qt menu from the visible items; a chosen item that still exists
// runs its Click, after the menu has closed.
void FillMenu(QMenu* menu, TMenuItem* root) {
    for (int i = 0; i < root->Count(); ++i) {
        TMenuItem* item = root->Items(i);
        if (!item->Visible()) continue;
        if (item->IsLine()) {
            menu->addSeparator();
            continue;
        }
        const QString caption = QString::fromStdString(item->Caption());
        if (item->Count() > 0) {
            QMenu* sub = menu->addMenu(caption);
            sub->setEnabled(item->Enabled());
            FillMenu(sub, item);
            continue;
        }
        QAction* action = menu->addAction(caption);
        action->setEnabled(item->Enabled());
        action->setCheckable(item->Checked());
        action->setChecked(item->Checked());
        if (item->Default()) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
        }
        std::weak_ptr<bool> alive = item->AliveToken();
        QObject::connect(action, &QAction::triggered, menu, [alive, item] {
            QMetaObject::invokeMethod(
                qApp,
                [alive, item] {
                    const std::shared_ptr<bool> token = alive.lock();
                    if (!token || !*token) return;
                    CallGuarded([item] { item->Click(); });
                },
                Qt::QueuedConnection);
        });
    }
}

} // namespace

TPopupMenu::TPopupMenu(TComponent* AOwner)
    : TComponent(AOwner), FItems(std::make_unique<TMenuItem>(nullptr)), FShown(std::make_shared<TShown>()) {}

TPopupMenu::~TPopupMenu() {
    Destroying();
    CloseMenu();
}

void TPopupMenu::Popup(int X, int Y) {
    if (!IsMainThread()) throw Exception("A menu is shown from the main thread only");
    if (OnPopup) OnPopup(this);
    CloseMenu();
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    FillMenu(menu, FItems.get());
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] { menu->deleteLater(); });
    FShown->menu = menu;
    menu->popup(QPoint(X, Y));
}

void TPopupMenu::CloseMenu() {
    if (QMenu* menu = FShown->menu) {
        FShown->menu = nullptr;
        menu->close();
        menu->deleteLater();
    }
}

QMenu* TPopupMenu::ShownMenu() const {
    QMenu* menu = FShown->menu;
    return menu && menu->isVisible() ? menu : nullptr;
}

void TPopupMenu::SetImages(TCustomImageList* value) {
    if (FImages == value) return;
    if (FImages) RemoveFreeNotification(FImages);
    FImages = value;
    if (FImages) FreeNotification(FImages);
}

void TPopupMenu::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    if (AComponent == PopupComponent) PopupComponent = nullptr;
    if (AComponent == FImages) FImages = nullptr;
}

// --- TCustomActionBarColorMap ---------------------------------------------------------------------

namespace {

// The HLS scale of the class library's colour utilities.
constexpr int kHlsMax = 240;
constexpr int kRgbMax = 255;
// The XP style's colours that are no system colours.
constexpr TColor kXPFrameColor = 0x00C66931;
constexpr TColor kXPSelectedColor = 0x00EFD3C6;
constexpr TColor kXPOuterFrame = 0x007A868A;
constexpr TColor kXPDisabledColor = 0x00808080;
constexpr int kXPHighlightLuma = 15;

void RGBToHLS(COLORREF c, int& h, int& l, int& s) {
    const int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    const int cMax = std::max({r, g, b}), cMin = std::min({r, g, b});
    l = ((cMax + cMin) * kHlsMax + kRgbMax) / (2 * kRgbMax);
    if (cMax == cMin) {
        s = 0;
        h = kHlsMax * 2 / 3; // undefined hue
        return;
    }
    const int delta = cMax - cMin;
    if (l <= kHlsMax / 2)
        s = (delta * kHlsMax + (cMax + cMin) / 2) / (cMax + cMin);
    else
        s = (delta * kHlsMax + (2 * kRgbMax - cMax - cMin) / 2) / (2 * kRgbMax - cMax - cMin);
    const int rd = ((cMax - r) * (kHlsMax / 6) + delta / 2) / delta;
    const int gd = ((cMax - g) * (kHlsMax / 6) + delta / 2) / delta;
    const int bd = ((cMax - b) * (kHlsMax / 6) + delta / 2) / delta;
    if (r == cMax)
        h = bd - gd;
    else if (g == cMax)
        h = kHlsMax / 3 + rd - bd;
    else
        h = 2 * kHlsMax / 3 + gd - rd;
    if (h < 0) h += kHlsMax;
    if (h > kHlsMax) h -= kHlsMax;
}

int HueToRGB(int n1, int n2, int hue) {
    if (hue < 0) hue += kHlsMax;
    if (hue > kHlsMax) hue -= kHlsMax;
    if (hue < kHlsMax / 6) return n1 + ((n2 - n1) * hue + kHlsMax / 12) / (kHlsMax / 6);
    if (hue < kHlsMax / 2) return n2;
    if (hue < kHlsMax * 2 / 3)
        return n1 + ((n2 - n1) * (kHlsMax * 2 / 3 - hue) + kHlsMax / 12) / (kHlsMax / 6);
    return n1;
}

COLORREF HLSToRGB(int h, int l, int s) {
    if (s == 0) {
        const int v = l * kRgbMax / kHlsMax;
        return RGB(v, v, v);
    }
    const int m2 = l <= kHlsMax / 2 ? (l * (kHlsMax + s) + kHlsMax / 2) / kHlsMax
                                    : l + s - (l * s + kHlsMax / 2) / kHlsMax;
    const int m1 = 2 * l - m2;
    const auto channel = [&](int hue) {
        return std::clamp((HueToRGB(m1, m2, hue) * kRgbMax + kHlsMax / 2) / kHlsMax, 0, kRgbMax);
    };
    return RGB(channel(h + kHlsMax / 3), channel(h), channel(h - kHlsMax / 3));
}

} // namespace

TColor ColorAdjustLuma(TColor Colour, int Luma) {
    int h = 0, l = 0, s = 0;
    RGBToHLS(ColorToRGB(Colour), h, l, s);
    return static_cast<TColor>(HLSToRGB(h, std::clamp(l + Luma, 0, kHlsMax), s));
}

TCustomActionBarColorMap::TCustomActionBarColorMap(TComponent* AOwner) : TComponent(AOwner) {
    UpdateColors();
}

void TCustomActionBarColorMap::UpdateColors() {
    Color = clBtnFace;
    MenuColor = clWindow;
    BtnFrameColor = kXPFrameColor;
    SelectedColor = kXPSelectedColor;
    FontColor = clWindowText;
    SelectedFontColor = clBlack;
    DisabledFontColor = clGrayText;
    BtnSelectedColor = clBtnFace;
    BtnSelectedFont = clWindowText;
    DisabledFontShadow = clBtnHighlight;
    DisabledColor = kXPDisabledColor;
    FrameTopLeftInner = clWhite;
    FrameBottomRightInner = clWhite;
    FrameTopLeftOuter = kXPOuterFrame;
    FrameBottomRightOuter = kXPOuterFrame;
    HighlightColor = ColorAdjustLuma(clBtnFace, kXPHighlightLuma);
    UnusedColor = HighlightColor;
    HotColor = clDefault;
    HotFontColor = clDefault;
    ShadowColor = cl3DDkShadow;
    Changed();
}

void TCustomActionBarColorMap::Changed() {
    if (OnColorChange) OnColorChange(this);
}

// --- TCustomActionPopupMenu -----------------------------------------------------------------------

namespace {

// The band beside the items, where their pictures stand, and the room
// between it and a separator line.
constexpr int kBannerWidth = 24;
constexpr int kBannerGap = 6;

std::string CssColour(TColor colour) {
    const COLORREF c = ColorToRGB(colour);
    return Format("#%02x%02x%02x", GetRValue(c), GetGValue(c), GetBValue(c));
}

// The XP style's look from the map's colours.
QString MenuStyleSheet(const TCustomActionBarColorMap& map) {
    const auto c = [](TColor colour) { return QString::fromStdString(CssColour(colour)); };
    const QString rows =
        QStringLiteral("QMenu{background:%1;color:%2;border:1px solid %3;padding:1px;}"
                       "QMenu::item{padding:3px 20px 3px 6px;background:%1;border:1px solid %1;"
                       "border-left:%9px solid %4;}"
                       "QMenu::item:selected:enabled{background:%5;color:%6;border:1px solid %7;"
                       "border-left:%9px solid %5;}"
                       "QMenu::item:disabled{color:%8;}")
            .arg(c(map.MenuColor), c(map.FontColor), c(map.FrameTopLeftOuter), c(map.Color),
                 c(map.SelectedColor), c(map.SelectedFontColor), c(map.BtnFrameColor),
                 c(map.DisabledFontColor), QString::number(kBannerWidth));
    const QString lines = QStringLiteral("QMenu::separator{height:1px;background:%1;margin:2px 1px 2px %2px;}"
                                         "QMenu::icon{padding-left:4px;}")
                              .arg(c(map.DisabledColor), QString::number(kBannerWidth + kBannerGap));
    return rows + lines;
}

bool HasVisibleItems(const TMenuItem* item) {
    for (int i = 0; i < item->Count(); ++i)
        if (item->Items(i)->Visible()) return true;
    return false;
}

} // namespace

struct TCustomActionPopupMenu::TState {
    TCustomActionPopupMenu* owner = nullptr; // nullptr once the bar goes
    QPointer<QMenu> menu;
    TMenuItem* chosen = nullptr;
    std::weak_ptr<bool> chosenAlive;
    bool exited = false;
};

TCustomActionPopupMenu::TCustomActionPopupMenu() = default;

TCustomActionPopupMenu::~TCustomActionPopupMenu() {
    if (!FState) return;
    FState->owner = nullptr;
    if (QMenu* menu = FState->menu) {
        menu->hide();
        menu->deleteLater();
    }
}

bool TCustomActionPopupMenu::IsOpen() const {
    return FState && FState->menu && !FState->exited;
}

QMenu* TCustomActionPopupMenu::Menu() const {
    return IsOpen() ? FState->menu.data() : nullptr;
}

void TCustomActionPopupMenu::Popup(TMenuItem* Root, int X, int Y) {
    if (!IsMainThread()) throw Exception("A menu is shown from the main thread only");
    if (!Root) throw Exception("A menu needs its items");
    if (FState) {
        // A bar shows one menu at a time; the old one goes without a word.
        FState->owner = nullptr;
        if (QMenu* old = FState->menu) {
            old->hide();
            old->deleteLater();
        }
    }
    FState = std::make_shared<TState>();
    FState->owner = this;
    auto* menu = new QMenu();
    FState->menu = menu;
    TCustomActionBarColorMap defaults(nullptr);
    menu->setStyleSheet(MenuStyleSheet(FColorMap ? *FColorMap : defaults));
    Fill(menu, Root);
    std::weak_ptr<TState> weak = FState;
    // The end of the menu loop is handled after the closing has run its
    // course (and after the chosen row, if any, said so).
    QObject::connect(menu, &QMenu::aboutToHide, menu, [weak] {
        QMetaObject::invokeMethod(
            qApp,
            [weak] {
                const std::shared_ptr<TState> state = weak.lock();
                if (!state || state->exited) return;
                state->exited = true;
                if (QMenu* shown = state->menu) shown->deleteLater();
                TCustomActionPopupMenu* owner = state->owner;
                if (!owner) return;
                TMenuItem* chosen = nullptr;
                if (const std::shared_ptr<bool> alive = state->chosenAlive.lock(); alive && *alive)
                    chosen = state->chosen;
                if (chosen) CallGuarded([&] { owner->ExecAction(chosen); });
                // Last: the handler may free the bar.
                const std::function<void(bool)> exit = owner->OnExitMenuLoop;
                if (exit) CallGuarded([&] { exit(chosen == nullptr); });
            },
            Qt::QueuedConnection);
    });
    menu->popup(QPoint(X, Y));
}

void TCustomActionPopupMenu::CloseMenu() {
    if (QMenu* menu = Menu()) menu->hide();
}

void TCustomActionPopupMenu::Fill(QMenu* Menu, TMenuItem* Root) {
    const std::weak_ptr<TState> weak = FState;
    for (int i = 0; i < Root->Count(); ++i) {
        TMenuItem* item = Root->Items(i);
        if (!item->Visible()) continue;
        if (item->IsLine()) {
            Menu->addSeparator();
            continue;
        }
        const QString caption = QString::fromStdString(item->Caption());
        QIcon icon;
        TIcon picture;
        if (FImages && item->ImageIndex() >= 0 && FImages->GetIcon(item->ImageIndex(), picture))
            icon = QIcon(QPixmap::fromImage(picture.Image()));
        if (HasVisibleItems(item)) {
            QMenu* sub = Menu->addMenu(icon, caption);
            sub->setEnabled(item->Enabled());
            // Built when it opens (its owner may fill it then); until then
            // one empty row stands for the items.
            sub->addAction(QString())->setEnabled(false);
            auto filled = std::make_shared<bool>(false);
            std::weak_ptr<bool> alive = item->AliveToken();
            QObject::connect(sub, &QMenu::aboutToShow, sub, [this, weak, sub, item, alive, filled] {
                const std::shared_ptr<TState> state = weak.lock();
                const std::shared_ptr<bool> token = alive.lock();
                if (!state || state->owner != this || !token || !*token || *filled) return;
                *filled = true;
                CallGuarded([&] { DoPopup(item); });
                if (!alive.lock()) return;
                sub->clear();
                Fill(sub, item);
            });
            continue;
        }
        TMenuItemControlClass controlClass;
        if (OnGetControlClass) OnGetControlClass(item, controlClass);
        QAction* action = nullptr;
        if (controlClass) {
            auto* custom = new QWidgetAction(Menu);
            custom->setDefaultWidget(controlClass(Menu));
            custom->setText(caption);
            Menu->addAction(custom);
            action = custom;
        } else {
            action = Menu->addAction(icon, caption);
        }
        action->setEnabled(item->Enabled());
        action->setCheckable(item->Checked());
        action->setChecked(item->Checked());
        if (item->Default()) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
        }
        std::weak_ptr<bool> alive = item->AliveToken();
        QObject::connect(action, &QAction::triggered, Menu, [weak, item, alive] {
            if (const std::shared_ptr<TState> state = weak.lock(); state && !state->exited) {
                state->chosen = item;
                state->chosenAlive = alive;
            }
        });
    }
}

void TCustomActionPopupMenu::DoPopup(TMenuItem*) {}

void TCustomActionPopupMenu::ExecAction(TMenuItem* Item) {
    std::weak_ptr<bool> alive = Item->AliveToken();
    QMetaObject::invokeMethod(
        qApp,
        [alive, Item] {
            const std::shared_ptr<bool> token = alive.lock();
            if (!token || !*token) return;
            CallGuarded([&] { Item->Click(); });
        },
        Qt::QueuedConnection);
}

} // namespace Platform
