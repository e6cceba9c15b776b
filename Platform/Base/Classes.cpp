#include "Platform/Base/Classes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"

namespace Platform {

namespace {
constexpr int64_t CopyChunkSize = 64 * 1024;
// One read or write call moves at most this much (the kernel's own limit).
constexpr int64_t MaxIoChunk = 0x7FFFF000;
} // namespace

int64_t TStream::Size() {
    int64_t pos = Seek(0, soCurrent);
    int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::SetSize(int64_t) {
    throw EStreamError("Stream size cannot be changed");
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        int64_t n = Read(p, count);
        if (n <= 0) throw EReadError("Stream read error");
        p += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        int64_t n = Write(p, count);
        if (n <= 0) throw EWriteError("Stream write error");
        p += n;
        count -= n;
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    if (count <= 0) return 0;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, CopyChunkSize)));
    int64_t left = count;
    while (left > 0) {
        int64_t n = std::min(left, CopyChunkSize);
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

int64_t THandleStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    for (;;) {
        ssize_t n = ::read(FHandle, buffer, static_cast<size_t>(std::min(count, MaxIoChunk)));
        if (n >= 0) return n;
        if (errno != EINTR) return 0;
    }
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    for (;;) {
        ssize_t n = ::write(FHandle, buffer, static_cast<size_t>(std::min(count, MaxIoChunk)));
        if (n >= 0) return n;
        if (errno != EINTR) return 0;
    }
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(FHandle, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void THandleStream::SetSize(int64_t newSize) {
    // As the class library does: the position moves to the new end.
    if (newSize < 0 || Seek(newSize, soBeginning) < 0 ||
        ::ftruncate(FHandle, static_cast<off_t>(newSize)) != 0)
        throw EStreamError("Stream size cannot be changed: " + SysErrorMessage(errno));
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    auto size = static_cast<int64_t>(data_.size());
    if (count <= 0 || position_ >= size) return 0;
    int64_t n = std::min(count, size - position_);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t end = position_ + count;
    if (end > static_cast<int64_t>(data_.size())) {
        try {
            data_.resize(static_cast<size_t>(end));
        } catch (const std::bad_alloc&) {
            return 0;
        } catch (const std::length_error&) {
            return 0;
        }
    }
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = origin == soBeginning ? 0
                   : origin == soCurrent ? position_
                                         : static_cast<int64_t>(data_.size());
    int64_t pos = base + offset;
    if (pos < 0) return -1;
    position_ = pos;
    return pos;
}

void TMemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0) throw EStreamError("Stream size cannot be changed");
    try {
        data_.resize(static_cast<size_t>(newSize));
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory while expanding memory stream");
    } catch (const std::length_error&) {
        throw EOutOfMemory("Out of memory while expanding memory stream");
    }
    if (position_ > newSize) position_ = newSize;
}

void TMemoryStream::Clear() {
    data_.clear();
    position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
    source.SetPosition(0);
    int64_t size = source.Size();
    if (size < 0) throw EReadError("Stream read error");
    SetSize(size);
    source.ReadBuffer(data_.data(), size);
    position_ = 0;
}

void TMemoryStream::SaveToStream(TStream& dest) {
    dest.WriteBuffer(data_.data(), Size());
}

} // namespace Platform
