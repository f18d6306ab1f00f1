#pragma once

#include <cstdint>

// What one exchange may log of what it received, whatever the peer sends. The answer's text
// (level 0): at most this many lines, this many characters in all, and this many characters
// of each line.
constexpr int32_t ANSWER_LOG_LINES = 20;
constexpr int32_t ANSWER_LOG_CHARACTERS = 4096;
constexpr int32_t ANSWER_LINE_WIDTH = 255;
// The traffic lines received (level 1): at most this many excerpts and chunk sizes; the hex
// dumps of received bytes (VERBOSE 2): at most this many blocks and bytes in all.
constexpr int32_t TRAFFIC_LOG_LINES = 100;
constexpr int32_t TRAFFIC_DUMP_BYTES = 4096;

// Starts the counts of a new exchange.
void begin_reply_log();
// A received line at level 1 after its prefix, and its hex dump.
void log_received_line(const char *prefix, const char *line, int32_t count);
// "Chunk Size = N." at level 1, and the hex dump of the chunk-size line.
void log_chunk_size(int32_t size, const char *line, int32_t count);
// The hex dump of a body's piece that has no line of its own (a chunk, a body of known length).
// A secret a peer echoes is starred in every excerpt, dump and answer line whatever the pieces:
// the lines, and a body's pieces, are each read as one text.
void dump_received(const char *bytes, int32_t count);
// The answer at level 0, as it comes, piece by piece: each of its lines a log line of its own,
// without its LF or CR LF, escaped.
void log_answer(const char *piece, int32_t count);
// The answer's last line, when no LF ended it; then one line for each bound the exchange
// reached, saying what was not logged.
void end_reply_log();
