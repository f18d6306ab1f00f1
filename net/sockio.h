#pragma once

#include <cstdint>

// While held (1), what soputs sends is kept back, by the kernel on a plain connection and by
// the agent over TLS; the first send after the release (0) takes it all out with its own bytes,
// over TLS in one record. The lines of one request then go out together when the last one,
// sent after the release, is written.
void hold_output(int hold);
int32_t soputs(const char *text, int is_request_line, const char *log_text);
int32_t sogetc();
int32_t sogets(char *buffer, int32_t size);
// Ends the connection, if one is open, and leaves active_socket at -1.
void close_active_socket();
