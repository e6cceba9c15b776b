/* Configure-time check of the libarchive the build links: it must unpack a
 * RAR 4 entry made of many LZSS blocks to its right size and CRC-32 (older
 * releases lose data where a block ends inside a filter window). */
#include <archive.h>
#include <archive_entry.h>
#include <stdint.h>
#include <stdio.h>
#include <zlib.h>

#define EXPECTED_SIZE 20131111u
#define EXPECTED_CRC 0x6BA21570u

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    struct archive* a = archive_read_new();
    archive_read_support_format_rar(a);
    if (archive_read_open_filename(a, argv[1], 65536) != ARCHIVE_OK) {
        fprintf(stderr, "%s\n", archive_error_string(a));
        return 3;
    }
    struct archive_entry* e = NULL;
    if (archive_read_next_header(a, &e) != ARCHIVE_OK) {
        fprintf(stderr, "%s\n", archive_error_string(a));
        return 4;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0;
    const void* buf;
    size_t len;
    la_int64_t off;
    int r;
    while ((r = archive_read_data_block(a, &buf, &len, &off)) == ARCHIVE_OK) {
        crc = crc32(crc, (const Bytef*)buf, (uInt)len);
        size += len;
    }
    if (r != ARCHIVE_EOF) {
        fprintf(stderr, "%s\n", archive_error_string(a));
        return 5;
    }
    archive_read_free(a);
    if (size != EXPECTED_SIZE || crc != EXPECTED_CRC) {
        fprintf(stderr, "size %llu crc %08lx\n", (unsigned long long)size, (unsigned long)crc);
        return 6;
    }
    printf("%s\n", archive_version_string());
    return 0;
}
