#include "http/reply_log.h"

#include "log/escape.h"
#include "log/excerpt.h"
#include "log/hex_dump.h"
#include "log/log.h"
#include "log/mask.h"

#include <cstring>

namespace
{

// The last bytes received before the piece under way, which may hold the first part of a secret.
struct received_tail {
    int32_t length;
    char bytes[MASK_CONTEXT_LIMIT];
};

struct reply_log_counts {
    int32_t answer_lines;
    int32_t answer_characters;
    int64_t answer_bytes_left_out;
    int64_t answer_lines_cut;
    // The answer's line under way, which may come in several pieces: its length so far, its
    // first bytes until they are shown, and how many of them were.
    int64_t line_bytes;
    bool line_ends_with_cr;
    bool line_shown;
    int64_t line_taken;
    char line[ANSWER_LINE_WIDTH];
    int32_t traffic_lines;
    int64_t traffic_lines_left_out;
    int32_t dumps;
    int32_t dumped_bytes;
    int64_t dump_bytes_left_out;
    // The lines as they came, and a body's pieces without the chunked framing between them.
    received_tail line_tail;
    received_tail body_tail;
};

reply_log_counts counts;
// A piece's first bytes as the log may show them, and the tail and bytes they are read with.
char piece_seen[MASK_CONTEXT_LIMIT + TRAFFIC_DUMP_BYTES + MASK_CONTEXT_LIMIT];
char piece_shown[TRAFFIC_DUMP_BYTES];

bool take_traffic_line()
{
    if (counts.traffic_lines < TRAFFIC_LOG_LINES) {
        counts.traffic_lines++;
        return true;
    }
    counts.traffic_lines_left_out++;
    return false;
}

void keep_tail(received_tail &tail, const char *piece, int32_t count)
{
    if (count >= MASK_CONTEXT_LIMIT) {
        memcpy(tail.bytes, piece + count - MASK_CONTEXT_LIMIT, MASK_CONTEXT_LIMIT);
        tail.length = MASK_CONTEXT_LIMIT;
        return;
    }
    int32_t kept =
        tail.length + count > MASK_CONTEXT_LIMIT ? MASK_CONTEXT_LIMIT - count : tail.length;
    memmove(tail.bytes, tail.bytes + tail.length - kept, static_cast<size_t>(kept));
    memcpy(tail.bytes + kept, piece, static_cast<size_t>(count));
    tail.length = kept + count;
}

// The piece's first TRAFFIC_DUMP_BYTES as the log may show them: each byte of a secret starred,
// also of one begun in the piece before it or, where no line end closes the piece, going on
// after it, so that no peer's echo shows a part of one at a piece's edge.
const char *masked_piece(received_tail &tail, const char *piece, int32_t count)
{
    if (!masked_secrets_exist() || count <= 0)
        return piece;
    int32_t shown = count < TRAFFIC_DUMP_BYTES ? count : TRAFFIC_DUMP_BYTES;
    int32_t after = count - shown < MASK_CONTEXT_LIMIT ? count - shown : MASK_CONTEXT_LIMIT;
    bool goes_on = shown + after == count && piece[count - 1] != '\n';
    memcpy(piece_seen, tail.bytes, static_cast<size_t>(tail.length));
    memcpy(piece_seen + tail.length, piece, static_cast<size_t>(shown + after));
    copy_masked_span(piece_seen, tail.length + shown + after, tail.length, shown, piece_shown,
                     goes_on);
    keep_tail(tail, piece, count);
    return piece_shown;
}

// The hex dump of a piece's first bytes, as masked_piece() gave them, within the bounds.
void dump_piece(const char *shown_bytes, int32_t count)
{
    if (verbose_level.load(std::memory_order_relaxed) < 2 || count < 0)
        return;
    int32_t room = TRAFFIC_DUMP_BYTES - counts.dumped_bytes;
    if (counts.dumps >= TRAFFIC_LOG_LINES || room <= 0) {
        counts.dump_bytes_left_out += count;
        return;
    }
    int32_t shown = count < room ? count : room;
    counts.dumps++;
    counts.dumped_bytes += shown;
    counts.dump_bytes_left_out += count - shown;
    log_hex_dump(shown_bytes, shown);
}

} // namespace

void begin_reply_log()
{
    counts = reply_log_counts();
}

void dump_received(const char *bytes, int32_t count)
{
    dump_piece(masked_piece(counts.body_tail, bytes, count), count);
}

void log_received_line(const char *prefix, const char *line, int32_t count)
{
    const char *shown = masked_piece(counts.line_tail, line, count);
    if (take_traffic_line())
        log_excerpt(prefix, shown, count < TRAFFIC_DUMP_BYTES ? count : TRAFFIC_DUMP_BYTES);
    dump_piece(shown, count);
}

void log_chunk_size(int32_t size, const char *line, int32_t count)
{
    const char *shown = masked_piece(counts.line_tail, line, count);
    if (take_traffic_line())
        log_format(1, "Chunk Size = %d.", size);
    dump_piece(shown, count);
}

namespace
{

// Logs the first kept bytes of the line under way within the bounds; what it does not show of
// the line is counted once the line has ended. goes_on: the line is longer than kept, so a
// secret's beginning at its cut is starred.
void show_answer_line(size_t kept, bool goes_on)
{
    counts.line_shown = true;
    counts.line_taken = 0;
    int32_t room = ANSWER_LOG_CHARACTERS - counts.answer_characters;
    if (room > ANSWER_LINE_WIDTH)
        room = ANSWER_LINE_WIDTH;
    if (counts.answer_lines >= ANSWER_LOG_LINES || (room <= 0 && kept > 0))
        return;
    const char *line = counts.line;
    char masked[ANSWER_LINE_WIDTH];
    if (masked_secrets_exist()) {
        int32_t length = static_cast<int32_t>(kept);
        copy_masked_span(counts.line, length, 0, length, masked, goes_on);
        line = masked;
    }
    char shown[ANSWER_LINE_WIDTH + 1];
    counts.line_taken =
        static_cast<int64_t>(escape_received(shown, static_cast<size_t>(room) + 1, line, kept));
    counts.answer_lines++;
    counts.answer_characters += static_cast<int32_t>(strnlen(shown, sizeof shown));
    log_message(0, shown);
}

// ended: by its LF, which takes a CR before it along.
void end_answer_line(bool ended)
{
    if (counts.line_bytes == 0 && !ended)
        return;
    int64_t length = counts.line_bytes - (ended && counts.line_ends_with_cr ? 1 : 0);
    if (!counts.line_shown)
        show_answer_line(static_cast<size_t>(length), false);
    if (counts.line_taken < length) {
        counts.answer_bytes_left_out += length - counts.line_taken;
        counts.answer_lines_cut++;
    }
    counts.line_bytes = 0;
    counts.line_shown = false;
    counts.line_ends_with_cr = false;
}

} // namespace

void log_answer(const char *piece, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        if (piece[i] == '\n') {
            end_answer_line(true);
            continue;
        }
        // A line longer than any logged line is shown as soon as it has filled one.
        if (!counts.line_shown && counts.line_bytes == static_cast<int64_t>(sizeof counts.line))
            show_answer_line(sizeof counts.line, true);
        if (!counts.line_shown)
            counts.line[counts.line_bytes] = piece[i];
        counts.line_bytes++;
        counts.line_ends_with_cr = piece[i] == '\r';
    }
}

void end_reply_log()
{
    end_answer_line(false);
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
