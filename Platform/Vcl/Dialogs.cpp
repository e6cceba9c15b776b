#include "Platform/Vcl/Dialogs.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"

namespace Platform {

namespace {

struct TButtonText {
    int id;
    const char* text;
};

// The buttons of each box type, with the texts the system's dialogs show.
std::vector<TButtonText> ButtonsOf(UINT flags) {
    switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {{IDOK, "确定"}, {IDCANCEL, "取消"}};
    case MB_ABORTRETRYIGNORE:
        return {{IDABORT, "中止"}, {IDRETRY, "重试"}, {IDIGNORE, "忽略"}};
    case MB_YESNOCANCEL:
        return {{IDYES, "是"}, {IDNO, "否"}, {IDCANCEL, "取消"}};
    case MB_YESNO:
        return {{IDYES, "是"}, {IDNO, "否"}};
    case MB_RETRYCANCEL:
        return {{IDRETRY, "重试"}, {IDCANCEL, "取消"}};
    default:
        return {{IDOK, "确定"}};
    }
}

struct TDialogHooks {
    std::mutex lock;
    std::function<int(const TMessageBoxRequest&)> handler;
    std::function<void(const std::string&)> log;
};

TDialogHooks& Hooks() {
    static TDialogHooks hooks;
    return hooks;
}

bool CanShowDialogs() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

QMessageBox::Icon IconOf(UINT flags) {
    switch (flags & MB_ICONMASK) {
    case MB_ICONHAND:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
        return QMessageBox::Warning;
    case MB_ICONASTERISK:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

// The lines that separate the parts of a box's copied text.
constexpr const char* CopiedBoxRule = "---------------------------\r\n";

// A box that copies its caption, text and buttons with Ctrl+C, as the
// system's message boxes do, so that a user can paste what it said.
class TSystemMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent* Event) override {
        if (!Event->matches(QKeySequence::Copy)) {
            QMessageBox::keyPressEvent(Event);
            return;
        }
        QString buttons;
        for (QAbstractButton* button : this->buttons())
            buttons += button->text() + QStringLiteral("   ");
        const QString rule = QString::fromLatin1(CopiedBoxRule);
        QGuiApplication::clipboard()->setText(rule + windowTitle() + QStringLiteral("\r\n") + rule + text() +
                                              QStringLiteral("\r\n") + rule + buttons + QStringLiteral("\r\n") +
                                              rule);
        Event->accept();
    }
};

} // namespace

int DefaultMessageBoxButton(UINT flags) {
    const std::vector<TButtonText> buttons = ButtonsOf(flags);
    const size_t index = (flags & MB_DEFMASK) >> 8;
    return buttons[index < buttons.size() ? index : 0].id;
}

void SetMessageBoxHandler(std::function<int(const TMessageBoxRequest&)> handler) {
    std::lock_guard<std::mutex> guard(Hooks().lock);
    Hooks().handler = std::move(handler);
}

void SetMessageBoxLog(std::function<void(const std::string& line)> log) {
    std::lock_guard<std::mutex> guard(Hooks().lock);
    Hooks().log = std::move(log);
}

int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
    // A box is a window of the main thread; a worker hands its question there.
    if (!IsMainThread()) throw Exception("MessageBox is shown from the main thread only: " + caption);
    std::function<int(const TMessageBoxRequest&)> handler;
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> guard(Hooks().lock);
        handler = Hooks().handler;
        log = Hooks().log;
    }
    const TMessageBoxRequest request{text, caption, flags};
    if (handler) return handler(request);
    const int fallback = DefaultMessageBoxButton(flags);
    if (!CanShowDialogs()) {
        const std::string line =
            "MessageBox \"" + caption + "\": " + text + " -> " + std::to_string(fallback);
        if (log)
            log(line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
        return fallback;
    }
    TWinControl* parent = FindControl(owner);
    TSystemMessageBox box(IconOf(flags), QString::fromStdString(caption), QString::fromStdString(text),
                          QMessageBox::NoButton, parent ? parent->Widget()->window() : nullptr);
    if (flags & MB_TOPMOST) box.setWindowFlag(Qt::WindowStaysOnTopHint);
    std::vector<std::pair<QPushButton*, int>> pushed;
    QPushButton* cancel = nullptr;
    for (const TButtonText& b : ButtonsOf(flags)) {
        QPushButton* button = box.addButton(QString::fromUtf8(b.text), QMessageBox::AcceptRole);
        pushed.emplace_back(button, b.id);
        if (b.id == fallback) box.setDefaultButton(button);
        if (b.id == IDCANCEL) cancel = button;
    }
    if (cancel)
        box.setEscapeButton(cancel);
    else if (pushed.size() == 1)
        box.setEscapeButton(pushed.front().first);
    box.exec();
    for (const auto& [button, id] : pushed)
        if (box.clickedButton() == button) return id;
    return cancel ? IDCANCEL : fallback;
}

void ShowMessage(const std::string& text) {
    const std::string& title = Application().Title;
    MessageBox(0, text, title, MB_OK);
}

} // namespace Platform
