// The web-game player's own options file "WebGame.xml": which of its
// questions the user asked not to see again, and how often its tip window
// was shown. Read (and written back at once) when the frame first needs
// it, changed in memory by the frame, written when the frame goes.
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <Options>
//     <WebGamePrompt>
//       <ExitPrompt>True</ExitPrompt> ... <ToolTipTime>0</ToolTipTime>
//     </WebGamePrompt>
//   </Options>
//
// A file that does not read is replaced by the defaults without a word.
// The file is always written whole into a temporary file that is then
// renamed over the old one, so a crash never leaves half a file or none.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include <pugixml.hpp>

namespace NBWebGame {

constexpr const char* WebGameOptionsFileName = "WebGame.xml";

// One group of options: read from its element (or, with none, the defaults)
// and written into it.
class TOption {
public:
    virtual ~TOption();
    // Node may be empty: every value then takes its default.
    virtual void LoadFrom(pugi::xml_node Node) = 0;
    // Node must be an element (EAssertionFailed otherwise).
    virtual void SaveTo(pugi::xml_node Node) const = 0;
};

// The element "WebGamePrompt".
class TWebGamePromptOption : public TOption {
public:
    // Ask before closing the frame with more than one tab.
    bool ExitPrompt = true;
    // Tell before opening the pay page in the default browser.
    bool PayPrompt = true;
    // Ask before closing several other tabs.
    bool CloseTabPrompt = true;
    // Show the tip window at the frame's first show.
    bool DoToolTip = true;
    // How often the tip window was shown.
    int32_t ToolTipTime = 0;

    void LoadFrom(pugi::xml_node Node) override;
    void SaveTo(pugi::xml_node Node) const override;
};

class TWebGameOptions {
public:
    // Keeps the name and loads.
    explicit TWebGameOptions(std::string FileName);
    // Saves.
    ~TWebGameOptions();
    TWebGameOptions(const TWebGameOptions&) = delete;
    TWebGameOptions& operator=(const TWebGameOptions&) = delete;

    // Reads the file (a file that does not read counts as none) and writes
    // the document back at once, so that the file exists from then on (a
    // new one holds the empty root).
    void Load();
    // False when the file could not be written.
    bool Save() const;

    TWebGamePromptOption& Prompt() { return FPrompt; }
    const TWebGamePromptOption& Prompt() const { return FPrompt; }
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    TWebGamePromptOption FPrompt;
};

// "WebGame.xml" in the program data folder.
std::string DefaultWebGameOptionsFile();

} // namespace NBWebGame
