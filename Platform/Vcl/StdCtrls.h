// Edit and combo box controls of the class library on Qt's own widgets, so
// that typing, selection, the clipboard and input methods (CJK
// composition) behave as the desktop's do.
//
// TCustomEdit holds a QLineEdit over its client area. The control paints
// what lies below the text itself: its border (WM_NCPAINT, with the window's
// DC) and then its background (CN_CTLCOLOREDIT, or CN_CTLCOLORSTATIC while
// read-only or disabled, with a DC of the client area); the line edit draws
// only the text on top. Edits report EN_UPDATE, EN_CHANGE and EN_KILLFOCUS
// to themselves as CN_COMMAND.
//
// TCustomComboBox keeps a QComboBox for its items, its drop-down list and
// (for the styles that have one) its edit part; the control paints the box
// itself (WM_PAINT), and a press on it opens the list; entering it puts the
// focus into the edit part. Selections report CBN_SELCHANGE as CN_COMMAND.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"

class QLineEdit;
class QComboBox;

namespace Platform {

// Messages the class library reflects to a control from its parent.
constexpr UINT CN_BASE = 0xBC00;
constexpr UINT CN_COMMAND = CN_BASE + WM_COMMAND;
constexpr UINT CN_CTLCOLOREDIT = CN_BASE + WM_CTLCOLOREDIT;
constexpr UINT CN_CTLCOLORSTATIC = CN_BASE + WM_CTLCOLORSTATIC;

// Edit notifications (the high word of CN_COMMAND's wParam).
constexpr uint16_t EN_KILLFOCUS = 0x0200;
constexpr uint16_t EN_CHANGE = 0x0300;
constexpr uint16_t EN_UPDATE = 0x0400;
// Combo box notifications.
constexpr uint16_t CBN_SELCHANGE = 1;
constexpr uint16_t CBN_DROPDOWN = 7;

// Edit styles: the alignment of the text.
constexpr uint32_t ES_LEFT = 0x0000;
constexpr uint32_t ES_CENTER = 0x0001;
constexpr uint32_t ES_RIGHT = 0x0002;
constexpr uint32_t ES_ALIGNMASK = 0x0003;

enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TEditCharCase { ecNormal, ecUpperCase, ecLowerCase };
enum TComboBoxStyle { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed, csOwnerDrawVariable };

class TCustomEdit : public TWinControl {
public:
    explicit TCustomEdit(TComponent* AOwner);
    ~TCustomEdit() override;

    // The client area lies inside the border.
    TRect ClientRect() const override;
    void SetFocus() override;

    const std::string& Text() const { return TControl::Text(); }
    void SetText(const std::string& Value);
    int MaxLength() const { return FMaxLength; }
    void SetMaxLength(int Value);
    char16_t PasswordChar() const { return FPasswordChar; }
    void SetPasswordChar(char16_t Value);
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool Value);
    bool AutoSelect() const { return FAutoSelect; }
    void SetAutoSelect(bool Value) { FAutoSelect = Value; }
    TEditCharCase CharCase() const { return FCharCase; }
    void SetCharCase(TEditCharCase Value);
    TFormBorderStyle BorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TFormBorderStyle Value);
    void SelectAll();

    TNotifyEvent OnChange;

    // The line edit (for the layer and tests).
    QLineEdit* LineEdit() const { return FEdit; }

protected:
    void CreateParams(TCreateParams& Params) override;
    virtual void Change();
    // The text's alignment from the window style (after CreateParams and RecreateWnd).
    void ApplyTextAlignment();
    // Paints the border and the background into the control's DC.
    void PaintFrameAndBack(TDC& DC);

private:
    void Layout();
    void ApplyFont();

    QLineEdit* FEdit = nullptr; // a child of the control's widget
    int FMaxLength = 0;
    char16_t FPasswordChar = 0;
    bool FReadOnly = false;
    bool FAutoSelect = true;
    TEditCharCase FCharCase = ecNormal;
    TFormBorderStyle FBorderStyle = bsSingle;
    bool FSyncing = false;
};

class TCustomComboBox : public TWinControl {
public:
    explicit TCustomComboBox(TComponent* AOwner);
    ~TCustomComboBox() override;

    TComboBoxStyle Style() const { return FStyle; }
    void SetStyle(TComboBoxStyle Value);
    // Whether the style has an edit part (a window of its own over the box).
    bool HasEditPart() const { return FStyle == csDropDown || FStyle == csSimple; }
    // The edit part, or nullptr.
    QLineEdit* EditPart() const;

    int ItemCount() const;
    // Raises EListError for an index outside 0..ItemCount-1.
    std::string Item(int Index) const;
    void AddItem(const std::string& Text);
    void ClearItems();
    // -1: nothing selected; an index outside -1..ItemCount-1 is ignored.
    int ItemIndex() const;
    void SetItemIndex(int Value);
    // The edit part's text, or the selected item's.
    std::string Text() const;
    void SetText(const std::string& Value);
    bool Sorted() const { return FSorted; }
    void SetSorted(bool Value);
    int DropDownCount() const;
    void SetDropDownCount(int Value);
    int ItemHeight() const { return FItemHeight; }
    void SetItemHeight(int Value) { FItemHeight = Value; }
    bool AutoComplete() const { return FAutoComplete; }
    void SetAutoComplete(bool Value);
    bool DroppedDown() const;
    void SetDroppedDown(bool Value);

    TNotifyEvent OnChange;
    TNotifyEvent OnSelect;
    TNotifyEvent OnDropDown;

    QComboBox* Combo() const { return FCombo; }

protected:
    // Where the edit part goes in the client area.
    virtual TRect EditPartRect() const;
    // Lays the edit part out again (after a size or style change).
    void LayoutEditPart();
    // The colour the drop-down list is framed with (clNone: the desktop's look).
    void SetListFrameColor(TColor Value);
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;

private:
    void ApplyFont();

    QComboBox* FCombo = nullptr; // a child of the control's widget
    TComboBoxStyle FStyle = csDropDown;
    bool FSorted = false;
    int FItemHeight = 13;
    bool FAutoComplete = true;
};

} // namespace Platform
