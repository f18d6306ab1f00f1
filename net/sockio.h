#pragma once

#include <cstdint>

int32_t soputs(const char *text, int is_request_line, const char *log_text);
int32_t sogetc();
int32_t sogets(char *buffer, int32_t size);
// Ends the connection, if one is open, and leaves active_socket at -1.
void close_active_socket();
