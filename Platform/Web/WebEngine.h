// The web engine of a process: what its program entry must set before the
// Qt application exists, and the one persistent browser profile that every
// page of the process shares (cookies, storage and cache in the per-user
// data folder), so that a sign-in made on one page is seen by the next.
#pragma once

#include <string>

class QObject;
class QWebEngineProfile;

namespace Platform {

// Program entries that show web pages call this before they make their
// QApplication (TGuiApplication): WebEngine needs OpenGL contexts shared
// across the application (Qt::AA_ShareOpenGLContexts), views draw through Qt
// Quick's software renderer (QT_QUICK_BACKEND=software unless the
// environment names another), and a process running
// as root may only start the engine's renderers without their sandbox
// (QTWEBENGINE_DISABLE_SANDBOX=1, set only then and only when the
// environment does not say otherwise). Returns a line for the log when it was
// called too late (a Qt application exists already), else "".
std::string PrepareWebEngine();

// The folder of the persistent profile: "WebProfile/" in the per-user data folder.
std::string WebProfileFolder();

// The process's profile, made on first use (a QApplication must exist). It
// lives until the Qt application ends; before the profile goes, every page
// still open on it is closed, since a page must never outlive its profile.
QWebEngineProfile* WebProfile();
bool WebProfileExists();

// For the layer: a page made on the profile, closed (deleted) before the
// profile goes should it still be open then. It is forgotten when deleted.
void TrackWebPage(QObject* PageOwner);

} // namespace Platform
