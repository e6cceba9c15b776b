// Feeds arbitrary bytes to the archive layer as one volume and extracts
// whatever it accepts into a scratch destination. Half of the inputs are
// taken as they are; the other half describe entries (names, host, mode,
// flags, data) that the test writer turns into a well-formed archive, so
// that names and entry types reach the path checks past the header CRCs.
// Whatever happens, nothing may appear outside the destination and no link,
// device or fifo inside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "Platform/Unrar/Unrar.h"
#include "support/Rar4Writer.h"

namespace fs = std::filesystem;

namespace {

struct TAnswers : Platform::IUnrarCallback {
    std::string NeedPassword() override { return "pw"; }
    std::string NeedNextVolume(const std::string&) override { return std::string(); }
    void VolumeChanged(const std::string&) override {}
    bool ReplaceExisting(const std::string&) override { return true; }
    bool Progress(uint64_t, uint64_t) override { return true; }
};

// The scratch folder of this process, removed at exit (kept on the heap so
// that it outlives the static objects the exit handler would otherwise race).
const std::string& Box() {
    static const std::string* box = [] {
        char tmpl[] = "/tmp/lodra_unrar_fuzz_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) std::abort();
        auto* path = new std::string(made);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(Box(), ec);
        });
        return path;
    }();
    return *box;
}

class TReader {
public:
    TReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool More() const { return p_ < end_; }
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(Byte()) << (8 * i);
        return v;
    }
    std::string Text(size_t n) {
        n = std::min<size_t>(n, size_t(end_ - p_));
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

std::string Describe(const uint8_t* data, size_t size) {
    TReader r(data, size);
    std::vector<rar4::TEntry> entries;
    while (r.More() && entries.size() < 8) {
        rar4::TEntry e;
        e.Name = r.Text(r.Byte() % 48);
        uint8_t kind = r.Byte();
        e.Directory = kind & 1;
        e.HostOs = (kind & 2) ? rar4::kHostUnix : rar4::kHostWin32;
        if (kind & 4) e.Attributes = r.U32();
        if (kind & 8) e.ExtraFlags = uint16_t(r.Byte() & rar4::kLhdPassword);
        e.Data = r.Text(r.Byte());
        entries.push_back(std::move(e));
    }
    return rar4::WriteArchive(entries);
}

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckBox(const std::string& dest) {
    for (const fs::directory_entry& e : fs::directory_iterator(Box())) {
        std::string name = e.path().filename().string();
        Check(name == "in.rar" || name == "dest");
    }
    std::error_code ec;
    if (!fs::exists(dest, ec)) return;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        Check(lstat(it->path().c_str(), &st) == 0);
        Check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string volume = Box() + "/in.rar";
    const std::string dest = Box() + "/dest";
    std::error_code ec;
    fs::remove_all(dest, ec);
    rar4::WriteFile(volume, (data[0] & 1) ? Describe(data + 1, size - 1)
                                          : std::string(reinterpret_cast<const char*>(data + 1), size - 1));

    TAnswers answers;
    Platform::TUnrarArchive archive;
    // Encrypted headers and entries reach the decrypting stream; few key
    // rounds keep each input fast.
    archive.SetMaxKdfLog2(4);
    Platform::TUnrarSetInfo info;
    archive.Scan(volume, &answers, info);
    Platform::TUnrarError e = archive.Open(volume, &answers);
    for (int i = 0; e == Platform::TUnrarError::None && i < 64; ++i) {
        Platform::TUnrarEntry entry;
        e = archive.ReadHeader(entry);
        if (e == Platform::TUnrarError::None)
            e = archive.ProcessFile(Platform::TUnrarOperation::Extract, dest);
    }
    archive.Close();
    CheckBox(dest);
    return 0;
}
