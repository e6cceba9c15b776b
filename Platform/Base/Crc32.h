// CRC-32 (the polynomial of zip, gzip and RAR), as zlib's crc32 computes it:
// Crc32Update(0, data, size) is the CRC of data, and the result of one call
// goes into the next to go on over more data. Folds 64 bytes a step with
// carry-less multiplication where the CPU has it (256 bytes where it
// multiplies four pairs at once), tables otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size);

// The table-driven form alone (the fall-back, and the reference the folding
// is checked against).
uint32_t Crc32UpdateTable(uint32_t crc, const void* data, size_t size);

} // namespace Platform
