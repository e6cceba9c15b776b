// The argument text that the programs of the system hand each other on
// command lines, in shortcuts and in copied-data messages: entries of a name,
// a ':' and a value, joined by "|", for example "gid:12|url:http://a/b|".
//
// The name is everything before the first ':' of an entry and the value
// everything after it, so values may hold ':' (web addresses do). Nothing is
// quoted, escaped or trimmed. Names are matched without regard to (ASCII) case;
// entries without ':' stay in the list but never match. Bad text never fails:
// a missing name reads as empty, 0 or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TCmdLineParser {
public:
    static constexpr char EntrySeparator = '|';
    static constexpr char NameValueSeparator = ':';

    explicit TCmdLineParser(const std::string& Text = std::string());

    // Replaces the whole list: every "|" becomes a line break and the text is
    // split at CR LF, CR or LF; each piece between two breaks becomes a line,
    // empty ones included, and nothing follows the last break.
    void SetText(const std::string& Text);
    // Every line followed by "|", in order; empty for an empty list.
    void BuildText(std::string& Text) const;

    // Value of the first line whose name equals Name; empty when there is none.
    void GetString(const std::string& Name, std::string& Value) const;
    // The value as a signed 64-bit integer; 0 when missing or not a number.
    int64_t GetInt64(const std::string& Name) const;
    // GetInt64 of the name is not 0 ("1" is true; "true", "yes" and a missing name are false).
    bool GetBool(const std::string& Name) const;

    // A non-empty Value replaces the value of the first line with that name or
    // appends "Name:Value" at the end; an empty Value deletes the first line
    // with that name. A value that could not travel intact - one holding "|",
    // CR or LF (which split entries) or, for a text that travels as a quoted
    // command-line argument (InCommandLine), a double quote (which ends it) -
    // is refused: false, and the list stays as it was.
    bool SetString(const std::string& Name, const std::string& Value, bool InCommandLine = true);
    // Decimal text of Value; always accepted.
    void SetInt64(const std::string& Name, int64_t Value);
    // "1" or "0" (a false value is kept as "0", not removed).
    void SetBool(const std::string& Name, bool Value);

    // Text without the characters that SetString refuses, for callers that put
    // outside texts (names of games from the catalogue) into an argument text.
    static std::string CleanValue(std::string_view Text);
    // Whether SetString accepts Value.
    static bool IsValidValue(std::string_view Value, bool InCommandLine = true);

    // The lines as they are held.
    const std::vector<std::string>& Lines() const { return FList; }

private:
    // Index of the first line whose name equals Name, or -1.
    int IndexOfName(const std::string& Name) const;

    std::vector<std::string> FList;
};

// Values of the programs' argument texts. A window handle is a 32-bit value:
// anything else names no window (0). The class library's 32-bit integers keep
// the low 32 bits of what they are given.
uint32_t ArgumentWindow(const TCmdLineParser& Parser, const std::string& Name);
int32_t ArgumentInt32(const TCmdLineParser& Parser, const std::string& Name);

// What a log may say of an argument text: the names of its entries in their
// order, joined by "|". Values can carry a web account's token and never go
// into a log; neither do entries without a name (a piece without ':').
std::string ArgumentTextNames(const std::string& Text);

// A started program's argument text when it travels in the program's
// environment instead of on its command line (which every user of the
// machine can read): the web-game player gets its text so, reads it once
// and removes it.
constexpr const char* ArgumentTextEnv = "LODRA_ARGUMENT_TEXT";
// The process's argument text, taken out of its environment: the first call
// reads and removes it (a program it starts must not inherit it); later
// calls, and a process without one, get "".
std::string TakeArgumentText();
// The one line a program started without its argument text writes on
// standard error before it ends: what is missing and where it is read from.
std::string MissingArgumentTextLine(const std::string& Program);

// Splits the argument part of a Windows command line (no program name in
// front) as the Windows C run-time does: blanks and tabs outside double
// quotes separate; a double quote starts or ends a quoted part, which may sit
// inside an argument; inside a quoted part two double quotes give one and end
// the part; 2n backslashes before a double quote give n backslashes and the
// quote acts as above, 2n+1 give n backslashes and a literal quote;
// backslashes before anything else stay as they are. "" alone is an empty
// argument; an unterminated quoted part runs to the end of the text.
std::vector<std::string> SplitWindowsCommandLine(std::string_view Text);
