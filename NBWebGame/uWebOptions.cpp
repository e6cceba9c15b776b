#include "NBWebGame/uWebOptions.h"

#include <sstream>
#include <utility>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

namespace NBWebGame {

namespace {

constexpr const char* RootElement = "Options";
constexpr const char* PromptElement = "WebGamePrompt";
constexpr const char* TrueText = "True";
constexpr const char* FalseText = "False";

bool ReadBool(pugi::xml_node Node, const char* Name, bool Default) {
    const pugi::xml_node child = Node.child(Name);
    if (!child) return Default;
    const std::string text = Platform::Trim(child.text().get());
    if (Platform::SameText(text, TrueText)) return true;
    if (Platform::SameText(text, FalseText)) return false;
    return Default;
}

int32_t ReadInt(pugi::xml_node Node, const char* Name, int32_t Default) {
    const pugi::xml_node child = Node.child(Name);
    if (!child) return Default;
    return Platform::StrToIntDef(Platform::Trim(child.text().get()), Default);
}

// Creates the child or replaces its content.
void WriteText(pugi::xml_node Node, const char* Name, const std::string& Text) {
    pugi::xml_node child = Node.child(Name);
    if (child)
        while (pugi::xml_node old = child.first_child())
            child.remove_child(old);
    else
        child = Node.append_child(Name);
    child.text().set(Text.c_str());
}

void WriteBool(pugi::xml_node Node, const char* Name, bool Value) {
    WriteText(Node, Name, Value ? TrueText : FalseText);
}

// A new document: the declaration (version 1.0, utf-8), then the root.
void NewDocument(pugi::xml_document& Doc) {
    Doc.reset();
    pugi::xml_node decl = Doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    Doc.append_child(RootElement);
}

bool WriteDocument(const pugi::xml_document& Doc, const std::string& FileName) {
    std::ostringstream out;
    Doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    if (Platform::WriteFileAtomic(FileName, out.str())) return true;
    WriteLog("WebGameOptions: cannot write " + FileName);
    return false;
}

} // namespace

TOption::~TOption() = default;

void TWebGamePromptOption::LoadFrom(pugi::xml_node Node) {
    ExitPrompt = ReadBool(Node, "ExitPrompt", true);
    PayPrompt = ReadBool(Node, "PayPrompt", true);
    CloseTabPrompt = ReadBool(Node, "CloseTabPrompt", true);
    DoToolTip = ReadBool(Node, "DoToolTip", true);
    ToolTipTime = ReadInt(Node, "ToolTipTime", 0);
}

void TWebGamePromptOption::SaveTo(pugi::xml_node Node) const {
    if (Node.type() != pugi::node_element)
        throw Platform::EAssertionFailed("TWebGamePromptOption.SaveTo needs an element");
    WriteBool(Node, "ExitPrompt", ExitPrompt);
    WriteBool(Node, "PayPrompt", PayPrompt);
    WriteBool(Node, "CloseTabPrompt", CloseTabPrompt);
    WriteBool(Node, "DoToolTip", DoToolTip);
    WriteText(Node, "ToolTipTime", Platform::IntToStr(ToolTipTime));
}

TWebGameOptions::TWebGameOptions(std::string FileName) : FFileName(std::move(FileName)) {
    Load();
}

TWebGameOptions::~TWebGameOptions() {
    try {
        Save();
    } catch (const std::exception& e) {
        // Freed as the frame goes: the changes of this run are lost, the end goes on.
        WriteLog(std::string("WebGameOptions: not saved: ") + e.what());
    }
}

void TWebGameOptions::Load() {
    pugi::xml_document doc;
    bool read = false;
    if (WideFileExists(FFileName)) {
        std::string text;
        read = Platform::ReadWholeFile(FFileName, text) &&
               doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration,
                               pugi::encoding_utf8) &&
               doc.document_element();
        if (!read) WriteLog("WebGameOptions: " + FFileName + " does not read; the defaults replace it");
    }
    if (!read) {
        NewDocument(doc);
    } else {
        // Whatever the file declared, it is written back as UTF-8.
        while (pugi::xml_node old =
                   doc.find_child([](pugi::xml_node n) { return n.type() == pugi::node_declaration; }))
            doc.remove_child(old);
        pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
        decl.append_attribute("version") = "1.0";
        decl.append_attribute("encoding") = "utf-8";
    }
    FPrompt.LoadFrom(doc.child(RootElement).child(PromptElement));
    WriteDocument(doc, FFileName);
}

bool TWebGameOptions::Save() const {
    pugi::xml_document doc;
    NewDocument(doc);
    pugi::xml_node root = doc.child(RootElement);
    FPrompt.SaveTo(root.append_child(PromptElement));
    return WriteDocument(doc, FFileName);
}

std::string DefaultWebGameOptionsFile() {
    return Platform::ProgramDataDir() + WebGameOptionsFileName;
}

} // namespace NBWebGame
