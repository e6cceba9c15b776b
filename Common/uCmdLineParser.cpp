#include "uCmdLineParser.h"

#include <cstdlib>
#include <limits>

#include "Platform/Base/Text.h"

namespace {
// What would split an entry, or end the double-quoted argument of a command line.
constexpr std::string_view SRefusedCharacters = "|\r\n\"";
// What would split an entry.
constexpr std::string_view SEntryBreaks = "|\r\n";
} // namespace

TCmdLineParser::TCmdLineParser(const std::string& Text) {
    SetText(Text);
}

void TCmdLineParser::SetText(const std::string& Text) {
    FList.clear();
    std::string line;
    size_t i = 0;
    bool pending = false; // a piece has begun since the last break
    while (i < Text.size()) {
        char c = Text[i];
        if (c == EntrySeparator || c == '\r' || c == '\n') {
            FList.push_back(line);
            line.clear();
            pending = false;
            // CR LF is one break. A "|" stands for a whole CR LF, so it is
            // always a break of its own, whatever stands beside it.
            if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        } else {
            line += c;
            pending = true;
        }
        ++i;
    }
    if (pending) FList.push_back(line);
}

void TCmdLineParser::BuildText(std::string& Text) const {
    Text.clear();
    for (const std::string& line : FList) {
        Text += line;
        Text += EntrySeparator;
    }
}

int TCmdLineParser::IndexOfName(const std::string& Name) const {
    for (size_t i = 0; i < FList.size(); ++i) {
        size_t colon = FList[i].find(NameValueSeparator);
        if (colon != std::string::npos &&
            Platform::SameText(std::string_view(FList[i]).substr(0, colon), Name))
            return static_cast<int>(i);
    }
    return -1;
}

void TCmdLineParser::GetString(const std::string& Name, std::string& Value) const {
    int i = IndexOfName(Name);
    if (i < 0) {
        Value.clear();
        return;
    }
    const std::string& line = FList[static_cast<size_t>(i)];
    Value = line.substr(line.find(NameValueSeparator) + 1);
}

int64_t TCmdLineParser::GetInt64(const std::string& Name) const {
    std::string value;
    GetString(Name, value);
    int64_t result = 0;
    return Platform::TryStrToInt64(value, result) ? result : 0;
}

bool TCmdLineParser::GetBool(const std::string& Name) const {
    return GetInt64(Name) != 0;
}

bool TCmdLineParser::SetString(const std::string& Name, const std::string& Value, bool InCommandLine) {
    if (!IsValidValue(Value, InCommandLine)) return false;
    int i = IndexOfName(Name);
    if (Value.empty()) {
        if (i >= 0) FList.erase(FList.begin() + i);
        return true;
    }
    std::string line = Name + NameValueSeparator + Value;
    if (i >= 0)
        FList[static_cast<size_t>(i)] = std::move(line);
    else
        FList.push_back(std::move(line));
    return true;
}

void TCmdLineParser::SetInt64(const std::string& Name, int64_t Value) {
    SetString(Name, Platform::IntToStr(Value));
}

void TCmdLineParser::SetBool(const std::string& Name, bool Value) {
    SetInt64(Name, Value ? 1 : 0);
}

bool TCmdLineParser::IsValidValue(std::string_view Value, bool InCommandLine) {
    return Value.find_first_of(InCommandLine ? SRefusedCharacters : SEntryBreaks) == std::string_view::npos;
}

std::string TCmdLineParser::CleanValue(std::string_view Text) {
    std::string out;
    out.reserve(Text.size());
    for (char c : Text)
        if (SRefusedCharacters.find(c) == std::string_view::npos) out += c;
    return out;
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view Text) {
    std::vector<std::string> args;
    std::string arg;
    bool started = false; // an argument has begun (also an empty quoted one)
    bool quoted = false;
    size_t i = 0;
    while (i < Text.size()) {
        const char c = Text[i];
        if (c == '\\') {
            size_t run = 0;
            while (i < Text.size() && Text[i] == '\\') {
                ++run;
                ++i;
            }
            started = true;
            if (i < Text.size() && Text[i] == '"') {
                arg.append(run / 2, '\\');
                if (run % 2 == 1) {
                    arg += '"';
                    ++i;
                }
                // An even run leaves the quote to the next round.
            } else {
                arg.append(run, '\\');
            }
            continue;
        }
        if (c == '"') {
            started = true;
            if (quoted && i + 1 < Text.size() && Text[i + 1] == '"') {
                arg += '"';
                quoted = false;
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t')) {
            if (started) args.push_back(std::move(arg));
            arg.clear();
            started = false;
            ++i;
            continue;
        }
        arg += c;
        started = true;
        ++i;
    }
    if (started) args.push_back(std::move(arg));
    return args;
}

uint32_t ArgumentWindow(const TCmdLineParser& Parser, const std::string& Name) {
    const int64_t value = Parser.GetInt64(Name);
    return value > 0 && value <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(value) : 0;
}

int32_t ArgumentInt32(const TCmdLineParser& Parser, const std::string& Name) {
    return static_cast<int32_t>(static_cast<uint32_t>(Parser.GetInt64(Name)));
}

std::string ArgumentTextNames(const std::string& Text) {
    const TCmdLineParser parser(Text);
    std::string names;
    for (const std::string& line : parser.Lines()) {
        const size_t colon = line.find(TCmdLineParser::NameValueSeparator);
        if (colon == std::string::npos || colon == 0) continue;
        if (!names.empty()) names += TCmdLineParser::EntrySeparator;
        names.append(line, 0, colon);
    }
    return names;
}

std::string TakeArgumentText() {
    const char* text = std::getenv(ArgumentTextEnv);
    if (!text) return {};
    std::string copy = text;
    unsetenv(ArgumentTextEnv);
    return copy;
}

std::string MissingArgumentTextLine(const std::string& Program) {
    return Program + ": no argument text: it is read from " + ArgumentTextEnv +
           " in the environment, which the main client sets when it starts " + Program + "\n";
}
