#pragma once

#include "testbed/sim_options.h"

#include <cstddef>

// Room for a head just past the agent's 64 KiB bound on the header section.
constexpr size_t SIM_HEAD_SIZE = 98304;
constexpr size_t SIM_BODY_SIZE = 65536;
constexpr size_t SIM_NOTE_SIZE = 160;
// A provider's answer: a line or two, or a short XML document.
constexpr size_t SIM_PROVIDER_TEXT_SIZE = 1024;
constexpr size_t SIM_HUGE_BODY_LENGTH = 1048576;
constexpr size_t SIM_SHORT_BY = 64;
// Bytes of the body's end left out before reset-mid-line resets the connection.
constexpr size_t SIM_CUT_BY = 3;
constexpr char SIM_BIG_LENGTH[] = "2147483647";

// One reply: the status line and headers, then a body of text followed, for huge-body and
// --body-bytes, by filler lines up to body_length, or with --repeat-body by the text again.
struct sim_reply {
    int status;
    sim_framing framing;
    char head[SIM_HEAD_SIZE];
    size_t head_length;
    size_t status_line_length;
    char text[SIM_BODY_SIZE];
    size_t text_length;
    // Bytes past the text for a body larger than it: null, or owned by whoever filled it.
    const char *extra;
    size_t extra_length;
    size_t body_length;
    bool repeated;
    char note[SIM_NOTE_SIZE]; // what the log line tells after the status
};

// Answers a request as the role does (the update role may rewrite the record file) and
// composes the reply, faults that change the head included. Returns 1, or 0 with a reason
// when the head does not fit.
int build_reply(const sim_options *options, const char *request, size_t request_length,
                const char *target, const char *peer, sim_reply *reply, char *why, size_t why_size);

// Copies up to out_size body bytes from offset on. Returns the number copied.
size_t body_bytes(const sim_reply *reply, size_t offset, char *out, size_t out_size);
