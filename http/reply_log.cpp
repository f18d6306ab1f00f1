/*
 * Bounds what one exchange writes to the log, and tallies what it leaves out. All functions share
 * one set of counts: begin_reply_log() zeroes it, the logging calls draw on it, and
 * end_reply_log() reports the remainder, so the calls must come in that order. Answer text,
 * traffic lines and hex dumps have separate allowances, and using up one does not stop the others.
 */
#include "http/reply_log.h"

#include "log/escape.h"
#include "log/excerpt.h"
#include "log/hex_dump.h"
#include "log/log.h"

#include <cstring>

namespace
{

struct reply_log_counts {
    int32_t answer_lines;
    int32_t answer_characters;
    int64_t answer_bytes_left_out;
    int64_t answer_lines_cut;
    int32_t traffic_lines;
    int64_t traffic_lines_left_out;
    int32_t dumps;
    int32_t dumped_bytes;
    int64_t dump_bytes_left_out;
};

reply_log_counts counts;

bool take_traffic_line()
{
    if (counts.traffic_lines < TRAFFIC_LOG_LINES) {
        counts.traffic_lines++;
        return true;
    }
    counts.traffic_lines_left_out++;
    return false;
}

} // namespace

void begin_reply_log()
{
    counts = reply_log_counts();
}

void dump_received(const char *bytes, int32_t count)
{
    // Below level 2 nothing is tallied either, so end_reply_log() does not report dumps that were
    // never wanted.
    if (verbose_level.load(std::memory_order_relaxed) < 2 || count < 0)
        return;
    int32_t room = TRAFFIC_DUMP_BYTES - counts.dumped_bytes;
    if (counts.dumps >= TRAFFIC_LOG_LINES || room <= 0) {
        counts.dump_bytes_left_out += count;
        return;
    }
    // The block that crosses the bound is dumped in part: with 4000 bytes already dumped, a block
    // of 200 shows 96 and adds 104 to the bytes left out.
    int32_t shown = count < room ? count : room;
    counts.dumps++;
    counts.dumped_bytes += shown;
    counts.dump_bytes_left_out += count - shown;
    log_hex_dump(bytes, shown);
}

void log_received_line(const char *prefix, const char *line, int32_t count)
{
    if (take_traffic_line())
        log_excerpt(prefix, line, count);
    dump_received(line, count);
}

void log_chunk_size(int32_t size, const char *line, int32_t count)
{
    if (take_traffic_line())
        log_format(1, "Chunk Size = %d.", size);
    dump_received(line, count);
}

void log_answer(const char *piece, int32_t count)
{
    size_t length = count > 0 ? static_cast<size_t>(count) : 0;
    // Strips every trailing CR and LF, so a blank line becomes length 0, and line ends are not
    // counted as left out.
    while (length > 0 && (piece[length - 1] == '\n' || piece[length - 1] == '\r'))
        length--;
    int32_t room = ANSWER_LOG_CHARACTERS - counts.answer_characters;
    if (room > ANSWER_LINE_WIDTH)
        room = ANSWER_LINE_WIDTH;
    // An empty line needs no characters, so it is still logged after the character allowance is
    // spent, as long as lines remain.
    if (counts.answer_lines >= ANSWER_LOG_LINES || (room <= 0 && length > 0)) {
        counts.answer_bytes_left_out += static_cast<int64_t>(length);
        counts.answer_lines_cut++;
        return;
    }
    char shown[ANSWER_LINE_WIDTH + 1];
    // Escaping can lengthen the text, so the room limits the output while taken counts the input
    // bytes consumed; their difference from length is what was cut.
    size_t taken = escape_received(shown, static_cast<size_t>(room) + 1, piece, length);
    counts.answer_lines++;
    // Charges the escaped length, which never exceeds room, so the allowance cannot go negative.
    counts.answer_characters += static_cast<int32_t>(strnlen(shown, sizeof shown));
    if (taken < length) {
        counts.answer_bytes_left_out += static_cast<int64_t>(length - taken);
        counts.answer_lines_cut++;
    }
    log_message(0, shown);
}

void end_reply_log()
{
    // Tests lines rather than bytes, because an empty line dropped at the line limit adds no
    // bytes.
    if (counts.answer_lines_cut > 0)
        log_format(0, "Not logged: %lld bytes of the answer, from %lld of its lines.",
                   static_cast<long long>(counts.answer_bytes_left_out),
                   static_cast<long long>(counts.answer_lines_cut));
    if (counts.traffic_lines_left_out > 0)
        log_format(1, "Not logged: %lld more lines received.",
                   static_cast<long long>(counts.traffic_lines_left_out));
    if (counts.dump_bytes_left_out > 0)
        log_format(2, "Not dumped: %lld more bytes received.",
                   static_cast<long long>(counts.dump_bytes_left_out));
}
