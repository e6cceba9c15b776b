#include "uPexHintWindow.h"

#include <memory>

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

#include "Platform/Base/Text.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "uQXLog.h"

using namespace Platform;

namespace {

constexpr const char* SHintWindowFinalization = "uPexHintWindow Finalization";
constexpr const char* SHintWindowFinalizationFailed = "uPexHintWindow Finalization Failed";
constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};

std::unique_ptr<TPexToolTip> gToolTip;
std::unique_ptr<TPexHintAdaptor> gAdaptor;
bool gLoopRunning = false;

// Ends the local tip loop on the input that ends a tip: a press anywhere, a
// key, a window closing or an activation change. The input itself goes on
// to its window as usual.
class TTipLoopFilter : public QObject {
public:
    TTipLoopFilter() { qApp->installEventFilter(this); }
    ~TTipLoopFilter() override { qApp->removeEventFilter(this); }
    bool Ended = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The tip's own window showing and taking part in activation ends nothing.
        if (TToolTipWindow* window = GlobalToolTip().Window(); window && watched == window->Widget())
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::Close:
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
        case QEvent::NonClientAreaMouseButtonPress:
            if (!Ended) {
                Ended = true;
                GlobalToolTip().Hide();
            }
            break;
        default:
            break;
        }
        return false;
    }
};

// Waits while the tip shows; false when a quit request ended the wait.
bool RunTipLoop() {
    if (gLoopRunning) return true;
    gLoopRunning = true;
    bool quit = false;
    {
        TTipLoopFilter filter;
        TPexToolTip& tip = GlobalToolTip();
        while (tip.Visible() && !filter.Ended) {
            if (Application().Terminated()) {
                quit = true;
                break;
            }
            Application().HandleMessage();
        }
        quit = quit || Application().Terminated();
    }
    gLoopRunning = false;
    if (gToolTip) {
        gToolTip->SetCanHide(true);
        gToolTip->Hide();
    }
    return !quit;
}

} // namespace

// --- The process-wide objects ------------------------------------------------------------------

TPexToolTip& GlobalToolTip() {
    if (!gToolTip) gToolTip = std::make_unique<TPexToolTip>(nullptr);
    return *gToolTip;
}

TPexHintAdaptor& GlobalHintAdaptor() {
    if (!gAdaptor) gAdaptor = std::make_unique<TPexHintAdaptor>();
    return *gAdaptor;
}

bool TipLoopRunning() {
    return gLoopRunning;
}

void InitializeHintWindow() {
    GlobalToolTip();
    GlobalHintAdaptor();
    Application().HintWindowClass = [](TComponent* AOwner) -> THintWindow* {
        return new TPexHintWindow(AOwner);
    };
}

void FinalizeHintWindow() {
    WriteLog(SHintWindowFinalization);
    try {
        Application().CancelHint();
        Application().HintWindowClass = nullptr;
        gToolTip.reset();
        gAdaptor.reset();
    } catch (const std::exception&) {
        WriteLog(SHintWindowFinalizationFailed);
    }
}

std::string HintTextToUtf8(std::string_view Text, bool EightBitSource) {
    if (Text.size() >= sizeof(kUtf8Bom) &&
        std::equal(std::begin(kUtf8Bom), std::end(kUtf8Bom), Text.begin(),
                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        return std::string(Text.substr(sizeof(kUtf8Bom)));
    return EightBitSource ? GbkToUtf8(Text) : std::string(Text);
}

// --- TPexHintWindow ----------------------------------------------------------------------------

TPexHintWindow::TPexHintWindow(TComponent* AOwner) : THintWindow(AOwner) {}

TRect TPexHintWindow::CalcHintRect(int, const std::string& Hint) {
    TToolTipWindow* window = GlobalToolTip().Window();
    const TSize size = window ? window->TextExtent(HintTextToUtf8(Hint, false)) : TSize();
    return Rect(0, 0, size.cx + 2 * kToolTipTextMargin, size.cy + 2 * kToolTipTextMargin);
}

bool TPexHintWindow::ShouldHideHint() const {
    return GlobalToolTip().CanHide();
}

void TPexHintWindow::ActivateHint(const TRect& R, const std::string& Hint) {
    TPexHintAdaptor& adaptor = GlobalHintAdaptor();
    if (adaptor.IsShowing()) adaptor.RequestHide(false);
    PostMessage(Application().Handle(), WM_NULL, 0, 0);
    const std::string text = HintTextToUtf8(Hint, false);
    TPexToolTip& tip = GlobalToolTip();
    const TPoint at(R.Left, R.Top);
    if (at == FLastPos && tip.Visible() && tip.Text() == text) return;
    tip.SetText(text);
    tip.SetInterval(Interval);
    tip.SetBalloon(Balloon);
    tip.SetAbsolute(Absolute);
    tip.SetCenterTip(Center);
    tip.SetTitle(Title);
    tip.SetTransparent(Transparent);
    FLastPos = at;
    tip.Show(at.X, at.Y);
}

// --- PopupTip ----------------------------------------------------------------------------------

bool PopupTip(int X, int Y, const std::string& Text, const std::string& Title, int Interval, TTipIcon Icon,
              int Flags) {
    TPexHintAdaptor& adaptor = GlobalHintAdaptor();
    if (adaptor.IsShowing()) adaptor.RequestHide(true);
    TPexToolTip& tip = GlobalToolTip();
    tip.SetBalloon(true);
    tip.SetText(Text);
    tip.SetTitle(Title);
    tip.SetInterval(Interval);
    tip.SetAbsolute((Flags & kTipFlagAbsolute) != 0);
    tip.SetCenterTip((Flags & kTipFlagCenter) != 0);
    tip.SetCanHide(false);
    tip.SetICON(Icon);
    tip.SetTransparent(false);
    tip.Show(X, Y);
    return RunTipLoop();
}

bool PopupTipAtWindow(HWND Window, const std::string& Text, const std::string& Title, int Interval,
                      TTipIcon Icon, int Flags) {
    TRect r;
    if (!GetWindowRect(Window, r)) return false;
    // Only the point is taken: the window may go while the tip waits.
    return PopupTip(r.Left + r.Width() / 2, r.Top + r.Height() / 2, Text, Title, Interval, Icon, Flags);
}
