#include "uGlobalFuncUI.h"

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "Platform/Base/Format.h"
#include "Platform/Gdip/FontMap.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/ForeignWindows.h"
#include "Platform/Vcl/Dialogs.h"
#include "uGlobalFunc.h"
#include "uQXFileUtils.h"

using namespace Platform;

namespace {

// Object names of the parts of Qt's own (non-native) file dialog.
constexpr const char* kFileNameEditName = "fileNameEdit";
constexpr const char* kFileNameLabelName = "fileNameLabel";
constexpr const char* kNewFolderButtonName = "newFolderButton";
// The system's texts of the picker's buttons.
constexpr const char* kOkText = "确定";
constexpr const char* kCancelText = "取消";

QApplication* WidgetApplication() {
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

bool HasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

struct TDriverSlot {
    std::mutex lock;
    TFolderPickerDriver driver;
};

TDriverSlot& DriverSlot() {
    static TDriverSlot slot;
    return slot;
}

TFolderPickerDriver CurrentDriver() {
    std::lock_guard<std::mutex> guard(DriverSlot().lock);
    return DriverSlot().driver;
}

QString Clean(const QString& path) {
    return QDir::cleanPath(path);
}

bool IsInside(const QString& path, const QString& root) {
    if (root.isEmpty() || root == QLatin1String("/")) return true;
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

// Qt's own file dialog, limited to folders, with the system's check of the
// chosen path on OK and the system's root.
class TFolderDialog : public QFileDialog, public TFolderPicker {
public:
    TFolderDialog(QWidget* parent, const std::string& caption, const QString& root, HWND owner,
                  uint32_t flags)
        : QFileDialog(parent), FCaption(caption), FRoot(root), FOwner(owner) {
        setOption(QFileDialog::DontUseNativeDialog);
        setOption(QFileDialog::ShowDirsOnly);
        setFileMode(QFileDialog::Directory);
        setAcceptMode(QFileDialog::AcceptOpen);
        setWindowTitle(QString::fromStdString(caption));
        setLabelText(QFileDialog::Accept, QString::fromUtf8(kOkText));
        setLabelText(QFileDialog::Reject, QString::fromUtf8(kCancelText));
        FEdit = findChild<QLineEdit*>(QLatin1String(kFileNameEditName));
        if (!(flags & BIF_EDITBOX)) {
            if (FEdit) FEdit->hide();
            if (auto* label = findChild<QLabel*>(QLatin1String(kFileNameLabelName))) label->hide();
        }
        FNewFolder = findChild<QToolButton*>(QLatin1String(kNewFolderButtonName));
        if ((flags & BIF_NONEWFOLDERBUTTON) && FNewFolder) FNewFolder->hide();
        if (!FRoot.isEmpty()) setSidebarUrls({QUrl::fromLocalFile(FRoot)});
        connect(this, &QFileDialog::directoryEntered, this,
                [this](const QString& dir) { KeepInsideRoot(dir); });
    }

    const QString& Chosen() const { return FChosen; }

    // --- TFolderPicker
    std::string CurrentFolder() const override { return Clean(directory().absolutePath()).toStdString(); }
    void OpenFolder(const std::string& Path) override {
        const QString dir = QString::fromStdString(Path);
        setDirectory(dir);
        KeepInsideRoot(dir);
    }
    void TypePath(const std::string& Path) override {
        if (!FEdit) return;
        // Unheard by the dialog: it would select what the text names and put
        // the selection's name back into an edit box the user is not typing in.
        const QSignalBlocker quiet(FEdit);
        FEdit->setText(QString::fromStdString(Path));
    }
    void PressOk() override { accept(); }
    void Cancel() override { reject(); }
    bool IsOpen() const override { return isVisible(); }
    bool CanMakeFolder() const override { return FNewFolder && !FNewFolder->isHidden(); }

    void accept() override {
        const QString typed = FEdit ? FEdit->text().trimmed() : QString();
        QString path;
        if (typed.isEmpty())
            path = directory().absolutePath();
        else if (QDir::isAbsolutePath(typed))
            path = typed;
        else
            path = directory().absoluteFilePath(typed);
        path = Clean(path);
        if (!WideDirectoryExists(path.toStdString())) {
            const QString shown = typed.isEmpty() ? path : typed;
            MessageBox(FOwner, Format(kInvalidPathMessage, shown.toStdString().c_str()), FCaption, MB_OK);
            return;
        }
        FChosen = path;
        // Past QFileDialog's own check, which would ask its own questions.
        QDialog::accept();
    }

private:
    void KeepInsideRoot(const QString& dir) {
        if (!FRoot.isEmpty() && !IsInside(Clean(dir), FRoot)) setDirectory(FRoot);
    }

    std::string FCaption;
    QString FRoot;
    HWND FOwner;
    QLineEdit* FEdit = nullptr;
    QToolButton* FNewFolder = nullptr;
    QString FChosen;
};

void CentreOnOwnerMonitor(QWidget& dialog, QWidget* owner) {
    QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QSize size = dialog.size().isEmpty() ? dialog.sizeHint() : dialog.size();
    dialog.resize(size);
    const QRect area = screen->availableGeometry();
    dialog.move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

} // namespace

// --- Windows and display ---------------------------------------------------

bool ForceForegroundWindow(HWND Wnd) {
    TWinControl* control = FindControl(Wnd);
    if (!control || !WidgetApplication()) return false;
    if (QApplication::activeWindow()) return true;
    QWidget* window = control->Widget()->window();
    window->raise();
    window->activateWindow();
    // The platform reports the activation as an event of its own.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return QApplication::activeWindow() == window;
}

bool GetDesktopIconRect(const std::string& /*FileName*/, TRect& /*Rect*/) {
    return false;
}

std::string GetMenuFontName() {
    if (WidgetApplication()) {
        const QString family = QApplication::font("QMenu").family();
        if (!family.isEmpty()) return family.toStdString();
    }
    return kCjkFontFamily;
}

std::unique_ptr<TBitmap> CaptureWindow(HWND Wnd) {
    if (!WidgetApplication()) return nullptr;
    // The window as it shows, windows of other programs embedded in it included.
    QImage picture;
    if (!Platform::PrintWindow(Wnd, picture)) return nullptr;
    const QSize size = picture.size();
    auto bitmap = std::make_unique<TBitmap>(size.width(), size.height(), pf32bit);
    {
        QPainter painter(&bitmap->Image());
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(0, 0, picture);
    }
    return bitmap;
}

// --- Folder pickers ----------------------------------------------------------

void SetFolderPickerDriver(TFolderPickerDriver Driver) {
    std::lock_guard<std::mutex> guard(DriverSlot().lock);
    DriverSlot().driver = std::move(Driver);
}

bool WideSelectDirectory(const std::string& Caption, const std::string& Root, std::string& Directory,
                         HWND Owner, uint32_t Flags) {
    if (!Directory.empty() && !WideDirectoryExists(Directory)) Directory.clear();
    if (!WidgetApplication()) return false;
    const TFolderPickerDriver driver = CurrentDriver();
    if (!driver && !HasDisplay()) return false;

    QString root;
    if (!Root.empty() && WideDirectoryExists(Root))
        root = Clean(QDir(QString::fromStdString(Root)).absolutePath());
    QString start =
        Directory.empty() ? QString() : Clean(QDir(QString::fromStdString(Directory)).absolutePath());
    if (start.isEmpty() || !IsInside(start, root)) start = root.isEmpty() ? QDir::currentPath() : root;

    TWinControl* ownerControl = FindControl(Owner);
    QWidget* ownerWindow = ownerControl ? ownerControl->Widget()->window() : nullptr;
    TFolderDialog dialog(ownerWindow, Caption, root, Owner, Flags);
    dialog.setDirectory(start);
    dialog.setWindowModality(Qt::ApplicationModal);
    CentreOnOwnerMonitor(dialog, ownerWindow);

    std::exception_ptr failure;
    if (driver) {
        QTimer::singleShot(0, &dialog, [&] {
            try {
                driver(dialog);
            } catch (...) {
                failure = std::current_exception();
            }
            if (dialog.isVisible()) dialog.reject();
        });
    }
    const int result = dialog.exec();
    if (failure) std::rethrow_exception(failure);
    if (result != QDialog::Accepted) return false;
    Directory = dialog.Chosen().toStdString();
    return true;
}

bool BrowseForFolder(const std::string& Title, const std::string& Root, std::string& Folder, HWND Owner,
                     bool ShowNewFolder) {
    const uint32_t flags = kBrowseForFolderFlags | (ShowNewFolder ? 0 : BIF_NONEWFOLDERBUTTON);
    const bool chosen = WideSelectDirectory(Title, Root, Folder, Owner, flags);
    Folder = AddBackslash(Folder);
    return chosen;
}
