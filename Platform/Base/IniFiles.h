// INI files with the Windows profile semantics the system relies on: section
// and key names compared without regard to case, values trimmed, Booleans
// written "1"/"0" and read as "not 0". TIniFile writes through on every
// change; TMemIniFile keeps the file in memory until UpdateFile. Files are
// UTF-8 (a UTF-8 signature is accepted) and are replaced by writing a
// temporary file and renaming it over the old one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Base/Exceptions.h"

namespace Platform {

// A write to a TIniFile that could not reach the file.
LODRA_DECLARE_EXCEPTION(EIniFileException, Exception);

class TCustomIniFile {
public:
    explicit TCustomIniFile(std::string fileName) : FileName(std::move(fileName)) {}
    virtual ~TCustomIniFile() = default;

    virtual std::string ReadString(const std::string& section, const std::string& ident,
                                   const std::string& Default) const = 0;
    virtual void WriteString(const std::string& section, const std::string& ident,
                             const std::string& value) = 0;
    virtual void ReadSections(std::vector<std::string>& sections) const = 0;
    virtual void ReadSection(const std::string& section, std::vector<std::string>& idents) const = 0;
    // "key=value" lines of a section, in file order.
    virtual void ReadSectionValues(const std::string& section, std::vector<std::string>& lines) const = 0;
    virtual void EraseSection(const std::string& section) = 0;
    virtual void DeleteKey(const std::string& section, const std::string& ident) = 0;
    // Writes pending changes; true when the file is up to date afterwards.
    virtual bool UpdateFile() = 0;

    int64_t ReadInteger(const std::string& section, const std::string& ident, int64_t Default) const;
    void WriteInteger(const std::string& section, const std::string& ident, int64_t value);
    bool ReadBool(const std::string& section, const std::string& ident, bool Default) const;
    void WriteBool(const std::string& section, const std::string& ident, bool value);
    double ReadFloat(const std::string& section, const std::string& ident, double Default) const;
    void WriteFloat(const std::string& section, const std::string& ident, double value);
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& ident) const;

    const std::string FileName;
};

// The parsed content of an INI text, kept in file order.
class TIniContent {
public:
    void Parse(const std::string& text);
    std::string Text() const;

    const std::string* Find(const std::string& section, const std::string& ident) const;
    void Set(const std::string& section, const std::string& ident, const std::string& value);
    bool Erase(const std::string& section);
    bool Delete(const std::string& section, const std::string& ident);
    std::vector<std::string> Sections() const;
    std::vector<std::pair<std::string, std::string>> Values(const std::string& section) const;
    bool HasSection(const std::string& section) const;

private:
    // One line of the file. Lines that are not "key=value" (comments, blank
    // lines, anything else) keep their text and are written back unchanged.
    struct Line {
        bool isKey = false;
        std::string key;
        std::string value; // trimmed, enclosing quotes removed
        std::string raw;   // the text as read; empty once the value was set
    };
    struct Section {
        std::string name;
        std::string header;    // the header line as read; empty for new sections
        bool preamble = false; // the lines before the first section
        std::vector<Line> lines;
    };
    Section* FindSection(const std::string& name);
    const Section* FindSection(const std::string& name) const;
    std::vector<Section> sections_;
    std::string eol_ = "\n"; // the file's own line ending is kept
    bool signature_ = false; // and so is its UTF-8 signature
};

class TMemIniFile : public TCustomIniFile {
public:
    explicit TMemIniFile(std::string fileName); // loads the file when it exists
    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& Default) const override;
    void WriteString(const std::string& section, const std::string& ident, const std::string& value) override;
    void ReadSections(std::vector<std::string>& sections) const override;
    void ReadSection(const std::string& section, std::vector<std::string>& idents) const override;
    void ReadSectionValues(const std::string& section, std::vector<std::string>& lines) const override;
    void EraseSection(const std::string& section) override;
    void DeleteKey(const std::string& section, const std::string& ident) override;
    bool UpdateFile() override;
    void Clear();
    bool Modified() const { return modified_; }

protected:
    // Mutable so that TIniFile can refresh it from the file inside its reads.
    mutable TIniContent content_;
    bool modified_ = false;
};

// Every change is written to the file at once, as the Windows profile functions do.
// Reads take the file again when another process or object has changed it
// since. A write that cannot reach the file throws EIniFileException and
// leaves the object as the file is. Safe to share between threads.
class TIniFile : public TMemIniFile {
public:
    explicit TIniFile(std::string fileName);
    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& Default) const override;
    void WriteString(const std::string& section, const std::string& ident, const std::string& value) override;
    void ReadSections(std::vector<std::string>& sections) const override;
    void ReadSection(const std::string& section, std::vector<std::string>& idents) const override;
    void ReadSectionValues(const std::string& section, std::vector<std::string>& lines) const override;
    void EraseSection(const std::string& section) override;
    void DeleteKey(const std::string& section, const std::string& ident) override;
    bool UpdateFile() override;

private:
    struct FileStamp {
        bool exists = false;
        uint64_t device = 0, inode = 0;
        int64_t size = 0, mtimeSec = 0, mtimeNsec = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp CurrentStamp() const;
    void RefreshLocked() const;
    void StoreLocked(TIniContent next);

    mutable std::recursive_mutex lock_;
    mutable FileStamp stamp_;
};

// Writes text to path through a temporary file in the same folder that is
// renamed over the old one; false (and the old file unchanged) on failure.
// The new file is the user's alone: it keeps the owner's permissions of the
// one it replaces, or is 0600 when there was none, unless mode is given (0 or
// more): it is then made with exactly that mode from the start.
bool WriteFileAtomic(const std::string& path, const std::string& data, int mode = -1);
// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& data);

} // namespace Platform
