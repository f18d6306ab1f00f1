#include "log/mask.h"

#include "log/log.h"

#include <atomic>
#include <cstring>

namespace
{

char secrets[MASKED_SECRET_LIMIT][MASKED_SECRET_SIZE];
size_t secret_lengths[MASKED_SECRET_LIMIT];
// Published after the secret is in place: the Monitor Thread may log while start-up adds one.
std::atomic<int> secret_count{0};

} // namespace

int add_masked_secret(const char *text)
{
    size_t length = strlen(text);
    if (length == 0)
        return 1;
    int n = secret_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (strcmp(secrets[i], text) == 0)
            return 1;
    if (n == MASKED_SECRET_LIMIT || length >= MASKED_SECRET_SIZE) {
        log_message(0, "*** ERROR in add_masked_secret() - no room to mask one more secret.");
        return 0;
    }
    memcpy(secrets[n], text, length + 1);
    secret_lengths[n] = length;
    secret_count.store(n + 1, std::memory_order_release);
    return 1;
}

void clear_masked_secrets()
{
    secret_count.store(0, std::memory_order_release);
}

bool masked_secrets_exist()
{
    return secret_count.load(std::memory_order_acquire) > 0;
}

void copy_masked(const char *from, char *to, size_t length)
{
    int32_t total = static_cast<int32_t>(length);
    copy_masked_span(from, total, 0, total, to, false);
}

void copy_masked_span(const char *data, int32_t data_count, int32_t offset, int32_t count, char *to,
                      bool goes_on)
{
    memcpy(to, data + offset, static_cast<size_t>(count));
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    for (int32_t done = 0; done < count; done += MASK_WINDOW_LIMIT) {
        int32_t part = count - done < MASK_WINDOW_LIMIT ? count - done : MASK_WINDOW_LIMIT;
        mask_window(bytes, data_count, offset + done, part,
                    reinterpret_cast<unsigned char *>(to) + done, goes_on);
    }
}

void mask_window(const unsigned char *data, int32_t data_count, int32_t offset, int32_t count,
                 unsigned char *window, bool goes_on)
{
    int n = secret_count.load(std::memory_order_acquire);
    bool starred[MASK_WINDOW_LIMIT] = {};
    for (int s = 0; s < n; s++) {
        int32_t length = static_cast<int32_t>(secret_lengths[s]);
        int32_t first = offset - length + 1 < 0 ? 0 : offset - length + 1;
        for (int32_t at = first; at < offset + count; at++) {
            // Past data's end only the beginning of an occurrence can be seen.
            int32_t seen = data_count - at < length ? data_count - at : length;
            if (seen < length && !goes_on)
                break;
            if (memcmp(data + at, secrets[s], static_cast<size_t>(seen)) != 0)
                continue;
            for (int32_t i = at < offset ? offset : at; i < at + seen && i < offset + count; i++)
                starred[i - offset] = true;
        }
    }
    for (int32_t i = 0; i < count; i++)
        if (starred[i])
            window[i] = '*';
}
