// MD5 digests (RFC 1321) of memory, strings, streams and files, and the
// 32-character lower-case text in which digests travel through the system.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Base/Classes.h"

// The 16 digest bytes in RFC 1321 order. All zero means "no digest": failed,
// cancelled or never computed.
using TMD5Digest = std::array<uint8_t, 16>;

constexpr int MD5BlockSize = 64;
constexpr int MD5DigestTextLength = 32;
// MD5Stream reads in blocks of this size and reports, yields and checks the
// cancel flag after every MD5StreamReportBlocks blocks (every 20 KiB).
constexpr int MD5StreamReadSize = 4096;
constexpr int MD5StreamReportBlocks = 5;

// Running state of one digest. MD5Final wipes it to zero.
struct TMD5Context {
    uint32_t State[4];            // A, B, C, D
    uint32_t Count[2];            // message length in bits, low word first
    uint8_t Buffer[MD5BlockSize]; // the incomplete block
};

// Receives the share of the stream read so far, 0..100.
using TMD5ProgressEvent = std::function<void(int Percent)>;

void MD5Init(TMD5Context& Context);
// Negative counts add nothing.
void MD5Update(TMD5Context& Context, const void* Buffer, int64_t Count);
void MD5Final(TMD5Context& Context, TMD5Digest& Digest);

void MD5Buffer(const void* Buffer, int64_t Count, TMD5Digest& Digest);
void MD5String(const std::string& S, TMD5Digest& Digest);

// The digest of the whole stream, read from its start in MD5StreamReadSize
// blocks; the stream's position is restored afterwards in every case. After
// every MD5StreamReportBlocks blocks: OnProgress (when given) gets the
// percentage read; with Yield the main thread lets its message loop run once
// and other threads sleep 1 ms; when Cancel points to true the result is the
// all-zero digest. A stream that cannot be rewound or ends before its size
// also gives the all-zero digest.
void MD5Stream(Platform::TStream& Stream, const std::atomic<bool>* Cancel, bool Yield,
               const TMD5ProgressEvent& OnProgress, TMD5Digest& Digest);

// MD5Stream over the file, opened for reading with writing denied to others.
// Any failure (missing file, sharing conflict, read error, an exception from
// OnProgress) gives the all-zero digest; nothing is raised.
void MD5File(const std::string& FileName, const std::atomic<bool>* Cancel, bool Yield,
             const TMD5ProgressEvent& OnProgress, TMD5Digest& Digest);

std::string MD5DigestToStr(const TMD5Digest& Digest);
// 32 hexadecimal characters in any case; anything else gives the all-zero digest.
TMD5Digest MD5StrToDigest(std::string_view Text);
bool MD5DigestIsEmpty(const TMD5Digest& Digest);
