#pragma once

#include <cstddef>
#include <cstdint>

// Secrets that travel inside a request (a token in the URL) and may come back in an answer:
// every line and hex dump the log writes shows each of their bytes as "*".
constexpr int MASKED_SECRET_LIMIT = 4;
// A 255-character value percent-encoded whole.
constexpr int MASKED_SECRET_SIZE = 3 * 255 + 1;

// Adds a secret to mask from now on, at start-up before any exchange; an empty text is none.
// 1, or 0 after logging that there is no room for it.
int add_masked_secret(const char *text);
// Forgets every secret (for a fresh start in tests).
void clear_masked_secrets();
bool masked_secrets_exist();
// Copies length bytes and stars each one that lies in an occurrence of a secret.
void copy_masked(const char *from, char *to, size_t length);
// The same for the copy window[0, count) of data[offset, offset + count), data holding
// data_count bytes: an occurrence that begins before the window or runs past it still stars the
// window's part of it. count is at most MASK_WINDOW_LIMIT.
constexpr int32_t MASK_WINDOW_LIMIT = 256;
void mask_window(const unsigned char *data, int32_t data_count, int32_t offset, int32_t count,
                 unsigned char *window);
