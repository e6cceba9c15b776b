#include "Platform/Vcl/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"

namespace Platform {

namespace {

// Where the text goes when there is no Qt application to own a clipboard.
std::string& OwnClipboard() {
    static std::string text;
    return text;
}

QClipboard* DesktopClipboard() {
    if (!IsMainThread()) throw Exception("The clipboard is used from the main thread only");
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

} // namespace

void SetClipboardText(const std::string& Text) {
    if (QClipboard* clipboard = DesktopClipboard())
        clipboard->setText(QString::fromStdString(Text), QClipboard::Clipboard);
    else
        OwnClipboard() = Text;
}

std::string GetClipboardText() {
    if (QClipboard* clipboard = DesktopClipboard()) return clipboard->text(QClipboard::Clipboard).toStdString();
    return OwnClipboard();
}

} // namespace Platform
