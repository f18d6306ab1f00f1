#pragma once

#include "http/transact.h"

#include <cstdint>

// A body piece larger than this is refused like a failed allocation.
constexpr int32_t BODY_PIECE_LIMIT = 1 << 20;
// One reply, header section and body, may not exceed this many bytes in all.
constexpr int64_t REPLY_LIMIT = 4 << 20;
// The status line and the header lines may not exceed this many bytes.
constexpr int32_t HEADER_SECTION_LIMIT = 64 << 10;
constexpr int32_t REPLY_LINE_SIZE = 2048;

// Reads the reply on active_socket and ends the exchange: the status code, or 0 with no status;
// answer, when given, learns whether a reply came and what it began with.
// body, when given, collects the whole body.
int32_t read_reply(bool checkip, exchange_answer *answer, api_body *body = nullptr);
