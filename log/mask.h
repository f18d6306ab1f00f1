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
// Copies data[offset, offset + count) into to, starring each byte that lies in an occurrence of
// a secret within data[0, data_count): one that begins before the copy or runs past it stars the
// copy's part of it. With goes_on (the text runs on past data, not yet seen), the bytes at data's
// end that begin a secret count as one, since what follows may finish it.
void copy_masked_span(const char *data, int32_t data_count, int32_t offset, int32_t count, char *to,
                      bool goes_on);
// The same for a window of count bytes, at most MASK_WINDOW_LIMIT, starred in place.
constexpr int32_t MASK_WINDOW_LIMIT = 256;
void mask_window(const unsigned char *data, int32_t data_count, int32_t offset, int32_t count,
                 unsigned char *window, bool goes_on);
// The bytes before a piece that may hold the first part of a secret the piece finishes.
constexpr int32_t MASK_CONTEXT_LIMIT = MASKED_SECRET_SIZE - 2;
