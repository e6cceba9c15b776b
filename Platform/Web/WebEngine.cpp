#include "Platform/Web/WebEngine.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QPointer>
#include <QString>
#include <QWebEngineProfile>

#include "Platform/Base/Paths.h"

namespace Platform {

namespace {

constexpr const char* kProfileStorageName = "Lodra";
constexpr const char* kProfileFolderName = "WebProfile/";
constexpr const char* kCacheFolderName = "Cache/";

QWebEngineProfile* gProfile = nullptr;
// What holds a page of the profile (the page itself, or the view it belongs to).
std::vector<QPointer<QObject>>& PageOwners() {
    static std::vector<QPointer<QObject>> owners;
    return owners;
}

// Runs at the start of the Qt application's end, before WebEngine's own
// clean-up (routines added later run first, and the engine's was added when
// the profile made it). Pages whose owners are still alive go first.
void DestroyProfile() {
    std::vector<QPointer<QObject>> owners;
    owners.swap(PageOwners());
    for (QPointer<QObject>& owner : owners)
        delete owner.data();
    delete gProfile;
    gProfile = nullptr;
}

} // namespace

std::string PrepareWebEngine() {
    if (QCoreApplication::instance())
        return "the web engine was prepared after the Qt application was made; pages may not show";
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Views draw their pages through Qt Quick's software renderer into the
    // window's ordinary backing store: on X servers with software GL, a GL
    // window moved into another program's window (a game host's, an
    // embedded page's) showed nothing there, and neither did one where it
    // overlapped another window with a web view.
    setenv("QT_QUICK_BACKEND", "software", 0);
    // The renderers' sandbox refuses to start as root; elsewhere it stays on.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    return {};
}

std::string WebProfileFolder() {
    return UserDataDir() + kProfileFolderName;
}

QWebEngineProfile* WebProfile() {
    if (gProfile) return gProfile;
    const QString folder = QString::fromStdString(WebProfileFolder());
    auto* profile = new QWebEngineProfile(QString::fromLatin1(kProfileStorageName));
    profile->setPersistentStoragePath(folder);
    profile->setCachePath(folder + QString::fromLatin1(kCacheFolderName));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    gProfile = profile;
    qAddPostRoutine(&DestroyProfile);
    return gProfile;
}

bool WebProfileExists() {
    return gProfile != nullptr;
}

void TrackWebPage(QObject* PageOwner) {
    std::vector<QPointer<QObject>>& owners = PageOwners();
    std::erase_if(owners, [](const QPointer<QObject>& p) { return p.isNull(); });
    owners.emplace_back(PageOwner);
}

} // namespace Platform
