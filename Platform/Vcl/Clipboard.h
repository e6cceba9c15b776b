// The desktop's clipboard, for text. On X11 the text stays there while this
// process runs (or until another program takes the clipboard). Main thread
// only; without a Qt application the clipboard is this process's own.
#pragma once

#include <string>

namespace Platform {

// Puts Text (UTF-8) on the clipboard.
void SetClipboardText(const std::string& Text);
// The clipboard's text (UTF-8), empty when it holds none.
std::string GetClipboardText();

} // namespace Platform
