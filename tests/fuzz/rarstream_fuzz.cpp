// Feeds arbitrary bytes to the decrypting plain stream of a RAR volume set,
// without libarchive: the header pass over the set, then the stream read to
// its end, passing over data now and then. The first byte cuts the rest into
// up to three volumes and picks the password ("password", the one of the
// encrypted seeds, or none). Whatever the bytes, the stream must end (data,
// end of set or failure) within a bound of reads, never hand on a piece
// larger than it promises, and stay failed once it has failed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Unrar/RarStream.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

class TMemoryVolumes : public Platform::IRarVolumes {
public:
    TMemoryVolumes(std::vector<std::string> volumes, std::string password)
        : volumes_(std::move(volumes)), password_(std::move(password)) {}

    ssize_t ReadVolume(void* data, size_t size) override {
        const std::string& v = volumes_[index_];
        size_t n = std::min(size, v.size() - pos_);
        std::memcpy(data, v.data() + pos_, n);
        pos_ += n;
        return ssize_t(n);
    }
    bool SkipVolume(uint64_t size) override {
        if (size > volumes_[index_].size() - pos_) return false;
        pos_ += size_t(size);
        return true;
    }
    bool PeekVolume(uint64_t ahead, void* data, size_t size) override {
        const std::string& v = volumes_[index_];
        if (ahead > v.size() - pos_ || size > v.size() - pos_ - ahead) return false;
        std::memcpy(data, v.data() + pos_ + ahead, size);
        return true;
    }
    int NextVolume() override {
        if (index_ + 1 >= volumes_.size()) return 0;
        ++index_;
        pos_ = 0;
        return 1;
    }
    std::string Password() override { return password_; }
    bool Aborted() const override { return false; }

private:
    std::vector<std::string> volumes_;
    std::string password_;
    size_t index_ = 0;
    size_t pos_ = 0;
};

// Key derivation is slow by design; the keys of the seeds' salts stay
// derived from one input to the next (a bounded cache per password).
Platform::TRarKeyCache& Keys(unsigned password) {
    static std::unique_ptr<Platform::TRarKeyCache> caches[2];
    static unsigned uses[2];
    if (!caches[password] || ++uses[password] > 2000) {
        caches[password] = std::make_unique<Platform::TRarKeyCache>();
        uses[password] = 0;
    }
    return *caches[password];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // Bits 0-1: how many cuts; the cut points come from bits 2-7.
    std::vector<std::string> volumes;
    const size_t cuts = control & 3 ? (control & 3) - 1 : 0;
    size_t at = 0;
    for (size_t i = 0; i < cuts && at < rest.size(); ++i) {
        size_t len = (rest.size() - at) * (((control >> 2) & 0x0F) + 1) / 17;
        volumes.push_back(rest.substr(at, len));
        at += len;
    }
    volumes.push_back(rest.substr(at));
    const bool withPassword = (control & 0x40) == 0;
    const std::string password = withPassword ? "password" : std::string();
    // Few key rounds keep each RAR 5 input fast.
    constexpr unsigned kFuzzKdfLog2 = 4;

    {
        TMemoryVolumes set(volumes, password);
        Platform::TRarKeyCache& keys = Keys(withPassword ? 0 : 1);
        Platform::TRarPlainStream stream(set, keys, kFuzzKdfLog2);
        uint64_t total = 0;
        size_t entries = 0;
        stream.Scan(total, entries);
    }

    TMemoryVolumes set(volumes, password);
    Platform::TRarPlainStream stream(set, Keys(withPassword ? 0 : 1), kFuzzKdfLog2);
    // Every read either consumes input or ends the stream; headers and
    // data pieces are never larger than the piece size.
    const size_t bound = 4 * (size + 16);
    for (size_t i = 0;; ++i) {
        Check(i < bound);
        const void* piece = nullptr;
        ssize_t n = stream.Read(&piece);
        if (n < 0) {
            Check(stream.Error() != Platform::TUnrarError::None);
            Check(stream.Read(&piece) == -1);
            break;
        }
        if (n == 0) {
            Check(stream.ContinueSet() >= 0 || stream.Error() != Platform::TUnrarError::None);
            break;
        }
        Check(size_t(n) <= Platform::TRarPlainStream::kPieceSize && piece != nullptr);
        if (i % 3 == 1) stream.Skip(int64_t(control) * 7);
        stream.Entry(i);
        if (i % 5 == 4) stream.Forget(i / 5);
    }
    return 0;
}
