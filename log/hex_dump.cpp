#include "log/hex_dump.h"

#include "log/log.h"
#include "log/mask.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr int ROW_BYTES = 16;
// Offset of up to eight digits, two blanks, 48 byte fields, a blank, 16 cells, "  |\n".
constexpr int ROW_SIZE = 96;
// Rows are gathered and written whole, a chunk at a time, so the file never holds half a row.
constexpr int CHUNK_SIZE = 8192;

const char rule_line[] =
    "-------------------------------------------------------------------------\n";
const char hex_digits[] = "0123456789ABCDEF";

struct chunk {
    char bytes[CHUNK_SIZE];
    size_t used;
};

// A piece is never split: the chunk is flushed first and the piece then copied whole, so length
// must not exceed CHUNK_SIZE.
void put(chunk &out, const char *text, size_t length)
{
    if (out.used + length > sizeof out.bytes) {
        log_raw(out.bytes, out.used);
        out.used = 0;
    }
    memcpy(out.bytes + out.used, text, length);
    out.used += length;
}

size_t format_row(char *row, const unsigned char *whole, int32_t offset, int32_t count)
{
    int n = snprintf(row, ROW_SIZE, "%06X  ", static_cast<unsigned>(offset));
    size_t at = static_cast<size_t>(n);
    int32_t in_row = count - offset < ROW_BYTES ? count - offset : ROW_BYTES;
    unsigned char shown[ROW_BYTES];
    memcpy(shown, whole + offset, static_cast<size_t>(in_row));
    if (masked_secrets_exist())
        mask_window(whole, count, offset, in_row, shown, false);
    for (int32_t i = 0; i < ROW_BYTES; i++) {
        if (i < in_row) {
            unsigned char b = shown[i];
            row[at++] = hex_digits[b >> 4];
            row[at++] = hex_digits[b & 0x0F];
            row[at++] = (i == 7 && in_row > 8) ? '-' : ' ';
        } else {
            memcpy(row + at, "   ", 3);
            at += 3;
        }
    }
    row[at++] = ' ';
    for (int32_t i = 0; i < ROW_BYTES; i++) {
        if (i < in_row) {
            unsigned char b = shown[i];
            row[at++] = (b >= 0x20 && b <= 0x7F) ? static_cast<char>(b) : '.';
        } else {
            row[at++] = ' ';
        }
    }
    memcpy(row + at, "  |\n", 4);
    return at + 4;
}

} // namespace

void log_hex_dump(const void *bytes, int32_t count)
{
    if (verbose_level.load(std::memory_order_relaxed) < 2 || log_file.load() < 0)
        return;
    const unsigned char *data = static_cast<const unsigned char *>(bytes);
    chunk out;
    out.used = 0;
    put(out, rule_line, sizeof rule_line - 1);
    char row[ROW_SIZE];
    for (int32_t offset = 0; offset < count; offset += ROW_BYTES) {
        put(out, row, format_row(row, data, offset, count));
        // Leaving on the last row keeps the offset from overflowing in the loop's step when count
        // is close to INT32_MAX.
        if (count - offset <= ROW_BYTES)
            break;
    }
    put(out, rule_line, sizeof rule_line - 1);
    put(out, "\n", 1);
    log_raw(out.bytes, out.used);
}
