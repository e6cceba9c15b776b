#include "Platform/Vcl/StdCtrls.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPalette>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"

namespace Platform {

namespace {

constexpr int kEditBorder = 1;
constexpr int kDefaultEditWidth = 121;
constexpr int kDefaultEditHeight = 21;
constexpr int kNoLimit = 32767;
// The combo box's button, drawn at the right end of the box.
constexpr int kComboButtonWidth = 17;
constexpr COLORREF kSystemFrame = 0x00A0A0A0;

QColor QtColour(TColor colour) {
    const COLORREF rgb = ColorToRGB(colour);
    return QColor(static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                  static_cast<int>((rgb >> 16) & 0xFF));
}

// A line edit that draws only its text: the control below paints the rest.
void MakeSeeThrough(QLineEdit* edit) {
    edit->setFrame(false);
    edit->setAutoFillBackground(false);
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Window, Qt::transparent);
    edit->setPalette(palette);
    edit->setAttribute(Qt::WA_InputMethodEnabled, true);
}

void SetTextColour(QWidget* widget, TColor colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Active, QPalette::Text, QtColour(colour));
    palette.setColor(QPalette::Inactive, QPalette::Text, QtColour(colour));
    widget->setPalette(palette);
}

// The keys a form handles for its dialog (default and cancel buttons, Tab).
uint16_t DialogKeyOf(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return VK_RETURN;
    case Qt::Key_Escape:
        return VK_ESCAPE;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return VK_TAB;
    default:
        return 0;
    }
}

// Hands the dialog keys of a Qt input widget inside a control to the
// control's form, and its focus changes to the control.
class TInputFilter : public QObject {
public:
    // Watches (and belongs to) the widget.
    TInputFilter(QObject* widget, TWinControl* control, std::function<void(bool)> focus)
        : QObject(widget), FControl(control), FFocus(std::move(focus)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The widgets go after the control has begun to go (a focus-out among them).
        if (FControl->IsDestroying()) return false;
        if (event->type() == QEvent::KeyPress) {
            const uint16_t vk = DialogKeyOf(static_cast<QKeyEvent*>(event)->key());
            TCustomForm* form = vk ? GetParentForm(FControl) : nullptr;
            if (form && form->Perform(CM_DIALOGKEY, vk, 0) != 0) return true;
        } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            if (FFocus) FFocus(event->type() == QEvent::FocusIn);
        }
        return false;
    }

private:
    TWinControl* FControl;
    std::function<void(bool)> FFocus;
};

// The combo box's Qt widget: it holds the items, the list and the edit part
// but paints nothing and leaves the mouse to the control below it.
class TComboWidget : public QComboBox {
public:
    explicit TComboWidget(QWidget* parent) : QComboBox(parent) {}
    std::function<void()> OnResized;

protected:
    void paintEvent(QPaintEvent*) override {}
    void mousePressEvent(QMouseEvent* e) override { e->ignore(); }
    void mouseReleaseEvent(QMouseEvent* e) override { e->ignore(); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { e->ignore(); }
    void mouseMoveEvent(QMouseEvent* e) override { e->ignore(); }
    void wheelEvent(QWheelEvent* e) override { e->ignore(); }
    void resizeEvent(QResizeEvent* e) override {
        QComboBox::resizeEvent(e);
        if (OnResized) OnResized();
    }
};

} // namespace

// --- TCustomEdit -------------------------------------------------------------------------------

TCustomEdit::TCustomEdit(TComponent* AOwner) : TWinControl(AOwner) {
    SetTabStop(true);
    SetColor(clWindow);
    SetCursor(crIBeam);
    FEdit = new QLineEdit(Widget());
    MakeSeeThrough(FEdit);
    FEdit->setMaxLength(kNoLimit);
    new TInputFilter(FEdit, this, [this](bool in) {
        if (in) {
            if (FAutoSelect) FEdit->selectAll();
            Perform(WM_SETFOCUS);
        } else {
            Perform(CN_COMMAND, MAKEWPARAM(0, EN_KILLFOCUS), 0);
            Perform(WM_KILLFOCUS);
        }
    });
    QObject::connect(FEdit, &QLineEdit::textChanged, [this](const QString& text) {
        if (FSyncing) return;
        QString shown = text;
        if (FCharCase == ecUpperCase) shown = text.toUpper();
        if (FCharCase == ecLowerCase) shown = text.toLower();
        if (shown != text) {
            FEdit->setText(shown);
            return;
        }
        FSyncing = true;
        try {
            TControl::SetText(shown.toStdString());
        } catch (...) {
            FSyncing = false;
            throw;
        }
        FSyncing = false;
        Perform(CN_COMMAND, MAKEWPARAM(0, EN_UPDATE), 0);
        Perform(CN_COMMAND, MAKEWPARAM(0, EN_CHANGE), 0);
        Change();
    });
    SetMessageHandler(WM_PAINT, [this](TMessage& m) {
        if (!m.WParam) return;
        auto& dc = *reinterpret_cast<TDC*>(m.WParam);
        PaintFrameAndBack(dc);
        PaintControls(dc);
    });
    SetMessageHandler(WM_NCPAINT, [this](TMessage& m) {
        if (!m.WParam || FBorderStyle == bsNone) return;
        reinterpret_cast<TDC*>(m.WParam)->FrameRect(Rect(0, 0, Width(), Height()), kSystemFrame);
    });
    auto back = [this](TMessage& m) {
        if (!m.WParam) return;
        reinterpret_cast<TDC*>(m.WParam)->FillRect(Rect(0, 0, ClientWidth(), ClientHeight()),
                                                   ColorToRGB(Color()));
    };
    SetMessageHandler(CN_CTLCOLOREDIT, back);
    SetMessageHandler(CN_CTLCOLORSTATIC, back);
    const TWndMethod size = MessageHandler(WM_SIZE);
    SetMessageHandler(WM_SIZE, [this, size](TMessage& m) {
        size(m);
        Layout();
    });
    const TWndMethod create = MessageHandler(WM_CREATE);
    SetMessageHandler(WM_CREATE, [this, create](TMessage& m) {
        create(m);
        ApplyTextAlignment();
    });
    SetMessageHandler(CM_FONTCHANGED, [this](TMessage&) { ApplyFont(); });
    SetMessageHandler(CM_ENABLEDCHANGED, [this](TMessage&) { Widget()->update(); });
    SetBounds(Left(), Top(), kDefaultEditWidth, kDefaultEditHeight);
    ApplyFont();
    ApplyTextAlignment();
}

TCustomEdit::~TCustomEdit() {
    Destroying();
    QObject::disconnect(FEdit, nullptr, nullptr, nullptr);
}

TRect TCustomEdit::ClientRect() const {
    const int b = FBorderStyle == bsNone ? 0 : kEditBorder;
    return Rect(0, 0, std::max(0, Width() - 2 * b), std::max(0, Height() - 2 * b));
}

void TCustomEdit::Layout() {
    const int b = FBorderStyle == bsNone ? 0 : kEditBorder;
    FEdit->setGeometry(b, b, ClientWidth(), ClientHeight());
}

void TCustomEdit::ApplyFont() {
    FEdit->setFont(Font().ToQFont());
    SetTextColour(FEdit, Font().Color());
    Widget()->update();
}

void TCustomEdit::CreateParams(TCreateParams& Params) {
    TWinControl::CreateParams(Params);
    Params.Style |= ES_LEFT;
}

void TCustomEdit::ApplyTextAlignment() {
    const uint32_t align = WindowStyle() & ES_ALIGNMASK;
    const Qt::Alignment h = align == ES_RIGHT    ? Qt::AlignRight
                            : align == ES_CENTER ? Qt::AlignHCenter
                                                 : Qt::AlignLeft;
    FEdit->setAlignment(h | Qt::AlignVCenter);
}

void TCustomEdit::PaintFrameAndBack(TDC& DC) {
    Perform(WM_NCPAINT, reinterpret_cast<WPARAM>(&DC), 0);
    const int b = FBorderStyle == bsNone ? 0 : kEditBorder;
    const int saved = DC.SaveDC();
    DC.MoveWindowOrg(b, b);
    DC.IntersectClipRect(0, 0, ClientWidth(), ClientHeight());
    Perform(FReadOnly || !Enabled() ? CN_CTLCOLORSTATIC : CN_CTLCOLOREDIT, reinterpret_cast<WPARAM>(&DC),
            static_cast<LPARAM>(HandleAllocated() ? Handle() : 0));
    DC.RestoreDC(saved);
}

void TCustomEdit::SetFocus() {
    TWinControl::SetFocus();
    FEdit->setFocus(Qt::OtherFocusReason);
}

void TCustomEdit::SetText(const std::string& Value) {
    if (Value == Text()) return;
    FEdit->setText(QString::fromStdString(Value));
}

void TCustomEdit::SetMaxLength(int Value) {
    FMaxLength = std::max(0, Value);
    FEdit->setMaxLength(FMaxLength > 0 ? FMaxLength : kNoLimit);
}

void TCustomEdit::SetPasswordChar(char16_t Value) {
    FPasswordChar = Value;
    FEdit->setEchoMode(Value ? QLineEdit::Password : QLineEdit::Normal);
}

void TCustomEdit::SetReadOnly(bool Value) {
    if (Value == FReadOnly) return;
    FReadOnly = Value;
    FEdit->setReadOnly(Value);
    Widget()->update();
}

void TCustomEdit::SetCharCase(TEditCharCase Value) {
    FCharCase = Value;
    const QString text = FEdit->text();
    FEdit->setText(text); // converted by the change handler
}

void TCustomEdit::SetBorderStyle(TFormBorderStyle Value) {
    if (Value == FBorderStyle) return;
    FBorderStyle = Value == bsNone ? bsNone : bsSingle;
    Layout();
    Widget()->update();
}

void TCustomEdit::SelectAll() {
    FEdit->selectAll();
}

void TCustomEdit::Change() {
    if (OnChange) OnChange(this);
}

// --- TCustomComboBox ---------------------------------------------------------------------------

TCustomComboBox::TCustomComboBox(TComponent* AOwner) : TWinControl(AOwner) {
    SetTabStop(true);
    SetColor(clWindow);
    auto* combo = new TComboWidget(Widget());
    FCombo = combo;
    // Entering the control puts the focus into its edit part (or its list).
    Widget()->setFocusProxy(FCombo);
    FCombo->setInsertPolicy(QComboBox::NoInsert);
    combo->OnResized = [this] { LayoutEditPart(); };
    new TInputFilter(FCombo, this, nullptr);
    QObject::connect(FCombo, &QComboBox::currentIndexChanged, [this](int) {
        Perform(CN_COMMAND, MAKEWPARAM(0, CBN_SELCHANGE), 0);
        if (OnChange) OnChange(this);
        Widget()->update();
    });
    QObject::connect(FCombo, &QComboBox::activated, [this](int) {
        if (OnSelect) OnSelect(this);
    });
    QObject::connect(FCombo, &QComboBox::editTextChanged, [this](const QString&) {
        if (OnChange) OnChange(this);
    });
    SetMessageHandler(WM_PAINT, [this](TMessage& m) {
        if (!m.WParam) return;
        auto& dc = *reinterpret_cast<TDC*>(m.WParam);
        const TRect client = ClientRect();
        dc.FillRect(client, ColorToRGB(Color()));
        dc.FrameRect(client, kSystemFrame);
        if (FStyle != csSimple) {
            const TRect button(client.Right - kComboButtonWidth - 1, 1, client.Right - 1, client.Bottom - 1);
            dc.FrameRect(button, kSystemFrame);
        }
        if (!HasEditPart()) {
            TRect text(3, 0, client.Right - kComboButtonWidth - 2, client.Bottom);
            dc.SetBkMode(TRANSPARENT);
            dc.SetTextColor(ColorToRGB(Font().Color()));
            dc.SelectFont(Font().LogFont());
            dc.DrawText(Text(), text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
    });
    const TWndMethod size = MessageHandler(WM_SIZE);
    SetMessageHandler(WM_SIZE, [this, size](TMessage& m) {
        size(m);
        FCombo->setGeometry(0, 0, ClientWidth(), ClientHeight());
        LayoutEditPart();
    });
    SetMessageHandler(CM_FONTCHANGED, [this](TMessage&) { ApplyFont(); });
    SetStyle(csDropDown);
    ApplyFont();
}

TCustomComboBox::~TCustomComboBox() {
    Destroying();
    QObject::disconnect(FCombo, nullptr, nullptr, nullptr);
    if (auto* edit = FCombo->lineEdit()) QObject::disconnect(edit, nullptr, nullptr, nullptr);
}

QLineEdit* TCustomComboBox::EditPart() const {
    return HasEditPart() ? FCombo->lineEdit() : nullptr;
}

void TCustomComboBox::SetStyle(TComboBoxStyle Value) {
    FStyle = Value;
    const bool editable = HasEditPart();
    if (FCombo->isEditable() != editable) FCombo->setEditable(editable);
    if (QLineEdit* edit = FCombo->lineEdit()) {
        MakeSeeThrough(edit);
        SetTextColour(edit, Font().Color());
        const QObjectList& children = edit->children();
        const bool watched = std::any_of(children.begin(), children.end(), [](QObject* o) {
            return dynamic_cast<TInputFilter*>(o) != nullptr;
        });
        if (!watched) new TInputFilter(edit, this, nullptr);
    }
    SetAutoComplete(FAutoComplete);
    LayoutEditPart();
    Widget()->update();
}

TRect TCustomComboBox::EditPartRect() const {
    const int right = FStyle == csSimple ? ClientWidth() : ClientWidth() - kComboButtonWidth - 1;
    return TRect(2, 2, std::max(2, right - 1), std::max(2, ClientHeight() - 2));
}

void TCustomComboBox::LayoutEditPart() {
    if (QLineEdit* edit = EditPart()) {
        const TRect r = EditPartRect();
        edit->setGeometry(r.Left, r.Top, r.Width(), r.Height());
    }
}

void TCustomComboBox::ApplyFont() {
    FCombo->setFont(Font().ToQFont());
    if (QLineEdit* edit = FCombo->lineEdit()) {
        edit->setFont(Font().ToQFont());
        SetTextColour(edit, Font().Color());
    }
    Widget()->update();
}

void TCustomComboBox::SetListFrameColor(TColor Value) {
    QAbstractItemView* view = FCombo->view();
    if (!view) return;
    if (Value == clNone) {
        view->setStyleSheet(QString());
        return;
    }
    view->setStyleSheet(QStringLiteral("border: 1px solid %1;").arg(QtColour(Value).name()));
}

int TCustomComboBox::ItemCount() const {
    return FCombo->count();
}

std::string TCustomComboBox::Item(int Index) const {
    if (Index < 0 || Index >= ItemCount()) throw EListError(Format("List index out of bounds (%d)", Index));
    return FCombo->itemText(Index).toStdString();
}

void TCustomComboBox::AddItem(const std::string& Text) {
    const QString text = QString::fromStdString(Text);
    if (!FSorted) {
        FCombo->addItem(text);
        return;
    }
    int at = 0;
    while (at < FCombo->count() && QString::compare(FCombo->itemText(at), text, Qt::CaseInsensitive) <= 0)
        ++at;
    FCombo->insertItem(at, text);
}

void TCustomComboBox::ClearItems() {
    FCombo->clear();
}

int TCustomComboBox::ItemIndex() const {
    return FCombo->currentIndex();
}

void TCustomComboBox::SetItemIndex(int Value) {
    if (Value < -1 || Value >= ItemCount()) return;
    FCombo->setCurrentIndex(Value);
}

std::string TCustomComboBox::Text() const {
    if (QLineEdit* edit = EditPart()) return edit->text().toStdString();
    return FCombo->currentIndex() < 0 ? std::string() : FCombo->currentText().toStdString();
}

void TCustomComboBox::SetText(const std::string& Value) {
    if (QLineEdit* edit = EditPart()) {
        edit->setText(QString::fromStdString(Value));
        return;
    }
    SetItemIndex(FCombo->findText(QString::fromStdString(Value)));
}

void TCustomComboBox::SetSorted(bool Value) {
    FSorted = Value;
    if (Value) FCombo->model()->sort(0);
}

int TCustomComboBox::DropDownCount() const {
    return FCombo->maxVisibleItems();
}

void TCustomComboBox::SetDropDownCount(int Value) {
    FCombo->setMaxVisibleItems(std::max(1, Value));
}

void TCustomComboBox::SetAutoComplete(bool Value) {
    FAutoComplete = Value;
    if (FCombo->isEditable() && !Value) FCombo->setCompleter(nullptr);
}

bool TCustomComboBox::DroppedDown() const {
    return FCombo->view() && FCombo->view()->isVisible();
}

void TCustomComboBox::SetDroppedDown(bool Value) {
    if (Value == DroppedDown()) return;
    if (Value) {
        Perform(CN_COMMAND, MAKEWPARAM(0, CBN_DROPDOWN), 0);
        if (OnDropDown) OnDropDown(this);
        // The list takes the mouse, as the desktop's drop-down list does: the
        // press that opened it holds it no longer, and its release (which
        // the list gets) would never end the hold, leaving every later click
        // of the form to this box.
        SetMouseCapture(false);
        FCombo->showPopup();
    } else {
        FCombo->hidePopup();
    }
}

void TCustomComboBox::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TWinControl::MouseDown(Button, Shift, X, Y);
    if (Button != mbLeft || FStyle == csSimple || !Enabled()) return;
    if (HasEditPart() && X < EditPartRect().Right) return;
    SetDroppedDown(!DroppedDown());
}

} // namespace Platform
