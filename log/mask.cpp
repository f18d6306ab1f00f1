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
    memcpy(to, from, length);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(from);
    int32_t total = static_cast<int32_t>(length);
    for (int32_t offset = 0; offset < total; offset += MASK_WINDOW_LIMIT) {
        int32_t count = total - offset < MASK_WINDOW_LIMIT ? total - offset : MASK_WINDOW_LIMIT;
        mask_window(data, total, offset, count, reinterpret_cast<unsigned char *>(to) + offset);
    }
}

void mask_window(const unsigned char *data, int32_t data_count, int32_t offset, int32_t count,
                 unsigned char *window)
{
    int n = secret_count.load(std::memory_order_acquire);
    bool starred[MASK_WINDOW_LIMIT] = {};
    for (int s = 0; s < n; s++) {
        int32_t length = static_cast<int32_t>(secret_lengths[s]);
        int32_t first = offset - length + 1 < 0 ? 0 : offset - length + 1;
        for (int32_t at = first; at < offset + count && at + length <= data_count; at++) {
            if (memcmp(data + at, secrets[s], static_cast<size_t>(length)) != 0)
                continue;
            for (int32_t i = at < offset ? offset : at; i < at + length && i < offset + count; i++)
                starred[i - offset] = true;
        }
    }
    for (int32_t i = 0; i < count; i++)
        if (starred[i])
            window[i] = '*';
}
