#include "Platform/Vcl/TrayIcon.h"

#include <map>
#include <memory>
#include <utility>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Platform/Base/Text.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Win/Messages.h"

namespace Platform {

namespace {

// The desktop's tray through Qt: one QSystemTrayIcon per window and id.
// Qt reports a press of the icon, not the press and the release apart, so a
// press becomes the button's down and up messages.
class TQtTrayShell : public TTrayShell {
public:
    bool HostAvailable() override { return WidgetApplication() && QSystemTrayIcon::isSystemTrayAvailable(); }

    bool NotifyIcon(DWORD Message, const TNotifyIconData& Data) override {
        if (!WidgetApplication()) return false;
        const TKey key{Data.Wnd, Data.ID};
        auto found = FIcons.find(key);
        switch (Message) {
        case NIM_ADD: {
            if (found != FIcons.end()) return false;
            EnsureCleanUp();
            auto entry = std::make_unique<TEntry>();
            entry->icon = new QSystemTrayIcon();
            TEntry* e = entry.get();
            QObject::connect(e->icon, &QSystemTrayIcon::activated, e->icon,
                             [e](QSystemTrayIcon::ActivationReason reason) { Activated(*e, reason); });
            QObject::connect(e->icon, &QSystemTrayIcon::messageClicked, e->icon,
                             [e] { Notify(*e, NIN_BALLOONUSERCLICK); });
            FIcons.emplace(key, std::move(entry));
            Apply(*e, Data);
            e->icon->show();
            return HostAvailable();
        }
        case NIM_MODIFY:
            if (found == FIcons.end()) return false;
            Apply(*found->second, Data);
            return true;
        case NIM_DELETE:
            if (found == FIcons.end()) return false;
            FIcons.erase(found);
            return true;
        default:
            return false;
        }
    }

    bool IconRect(HWND Wnd, UINT ID, TRect& Rect) override {
        auto found = FIcons.find(TKey{Wnd, ID});
        if (found == FIcons.end()) return false;
        const QRect r = found->second->icon->geometry();
        if (r.isEmpty()) return false;
        Rect = Bounds(r.x(), r.y(), r.width(), r.height());
        return true;
    }

private:
    using TKey = std::pair<HWND, UINT>;
    struct TEntry {
        ~TEntry() { delete icon; }
        QSystemTrayIcon* icon = nullptr;
        HWND wnd = 0;
        UINT id = 0;
        UINT callback = 0;
    };

    static bool WidgetApplication() {
        return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
    }

    static void Notify(const TEntry& e, UINT what) {
        if (e.callback) PostMessage(e.wnd, e.callback, e.id, what);
    }

    static void Activated(const TEntry& e, QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
        case QSystemTrayIcon::Trigger:
            Notify(e, WM_LBUTTONDOWN);
            Notify(e, WM_LBUTTONUP);
            break;
        case QSystemTrayIcon::DoubleClick:
            Notify(e, WM_LBUTTONDBLCLK);
            Notify(e, WM_LBUTTONUP);
            break;
        case QSystemTrayIcon::Context:
            Notify(e, WM_RBUTTONDOWN);
            Notify(e, WM_RBUTTONUP);
            break;
        case QSystemTrayIcon::MiddleClick:
            Notify(e, WM_MBUTTONDOWN);
            Notify(e, WM_MBUTTONUP);
            break;
        default:
            break;
        }
    }

    static QSystemTrayIcon::MessageIcon BalloonIcon(DWORD flags) {
        switch (flags & 0x0F) {
        case NIIF_INFO:
            return QSystemTrayIcon::Information;
        case NIIF_WARNING:
            return QSystemTrayIcon::Warning;
        case NIIF_ERROR:
            return QSystemTrayIcon::Critical;
        default:
            return QSystemTrayIcon::NoIcon;
        }
    }

    static void Apply(TEntry& e, const TNotifyIconData& d) {
        e.wnd = d.Wnd;
        e.id = d.ID;
        if (d.Flags & NIF_MESSAGE) e.callback = d.CallbackMessage;
        if (d.Flags & NIF_ICON) {
            const QImage image = IconImage(d.Icon);
            e.icon->setIcon(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
        }
        if (d.Flags & NIF_TIP) e.icon->setToolTip(QString::fromStdString(CutToUtf16Length(d.Tip, 127)));
        if (d.Flags & NIF_INFO) {
            if (d.Info.empty()) return;
            e.icon->showMessage(QString::fromStdString(CutToUtf16Length(d.InfoTitle, 63)),
                                QString::fromStdString(CutToUtf16Length(d.Info, 127)),
                                BalloonIcon(d.InfoFlags), static_cast<int>(d.Timeout));
            Notify(e, NIN_BALLOONSHOW);
            // Qt does not say when a balloon goes; it goes after its time.
            const HWND wnd = e.wnd;
            const UINT id = e.id, callback = e.callback;
            QTimer::singleShot(static_cast<int>(d.Timeout), e.icon, [wnd, id, callback] {
                if (callback) PostMessage(wnd, callback, id, NIN_BALLOONTIMEOUT);
            });
        }
    }

    void EnsureCleanUp() {
        if (FCleanUp) return;
        FCleanUp = true;
        // Icons left when the Qt application ends go before it.
        qAddPostRoutine([] {
            Instance().FIcons.clear();
            Instance().FCleanUp = false;
        });
    }

public:
    static TQtTrayShell& Instance() {
        static TQtTrayShell shell;
        return shell;
    }

private:
    std::map<TKey, std::unique_ptr<TEntry>> FIcons;
    bool FCleanUp = false;
};

TTrayShell* gTestShell = nullptr;

} // namespace

TTrayShell& TrayShell() {
    return gTestShell ? *gTestShell : TQtTrayShell::Instance();
}

void SetTrayShellForTesting(TTrayShell* Shell) {
    gTestShell = Shell;
}

std::string CutToUtf16Length(const std::string& Text, size_t MaxChars) {
    const std::u16string wide = Utf8ToUtf16(Text);
    if (wide.size() <= MaxChars) return Text;
    size_t n = MaxChars;
    // Never half a surrogate pair.
    if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
    return Utf16ToUtf8(std::u16string_view(wide).substr(0, n));
}

} // namespace Platform
