#pragma once

#include <cstdint>

// While held (1), what soputs sends is kept back and leaves in full segments, and at the latest
// when released (0): the lines of one request then go out together. Best effort: a socket that
// cannot hold its output sends each line at once, as it would anyway.
void hold_output(int hold);
int32_t soputs(const char *text, int is_request_line, const char *log_text);
int32_t sogetc();
int32_t sogets(char *buffer, int32_t size);
// Ends the connection, if one is open, and leaves active_socket at -1.
void close_active_socket();
