// sogets() over loopback with random buffer sizes: the pieces must add up to the bytes sent.

#include "fuzz_support.h"
#include "loopback_peer.h"
#include "net/sockio.h"
#include "platform/watch_state.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{

constexpr int MAX_SIZES = 8;
constexpr int SMALL_SIZES = 64;
// Around the 2048-byte reply line and the 4096-byte receive buffer.
const int32_t large_sizes[] = {2048, 2049, 4095, 4096, 4097, 5000, 8192, 2};
constexpr int FIRST_LARGE = 256 - static_cast<int>(sizeof large_sizes / sizeof large_sizes[0]);

int32_t port = 0;

// The top eight byte values pick a large size: 250 gives large_sizes[2], which is 4095. The others
// give 2 to 65, and 2 is the least that holds one byte and a terminator.
int32_t buffer_size(uint8_t b)
{
    if (b >= FIRST_LARGE)
        return large_sizes[b - FIRST_LARGE];
    return 2 + b % SMALL_SIZES;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    port = fuzz::start_peer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // A first byte of 10 gives 1 + 10 % 8 = 3 sizes from the next three bytes, used in turn, and
    // the stream starts at data + 4.
    size_t count = 1 + data[0] % MAX_SIZES;
    if (size < 1 + count)
        return 0;
    int32_t sizes[MAX_SIZES];
    for (size_t i = 0; i < count; i++)
        sizes[i] = buffer_size(data[1 + i]);
    const uint8_t *stream = data + 1 + count;
    size_t stream_count = size - 1 - count;

    fuzz::offer_reply(stream, stream_count, false);
    fuzz::connect_to_peer(port);

    std::string joined;
    bool ended_short = false;
    // A successful read has to give at least one byte, so stream_count reads and one that fails
    // are enough. The bound stops the loop if sogets() never reports the end.
    for (size_t piece = 0; piece <= stream_count + 1; piece++) {
        int32_t buffer_bytes = sizes[piece % count];
        char *buffer = new char[static_cast<size_t>(buffer_bytes)];
        memset(buffer, 0x5A, static_cast<size_t>(buffer_bytes));
        int32_t n = sogets(buffer, buffer_bytes);
        if (n == -1) {
            for (int32_t i = 0; i < buffer_bytes; i++)
                fuzz::require(buffer[i] == '\0', "a failed read leaves the buffer zeroed");
            delete[] buffer;
            break;
        }
        // ended_short still describes the piece before. Such a piece is right only at the end of
        // the stream, so no further read may succeed.
        fuzz::require(!ended_short, "a piece short of its buffer without LF is the last");
        fuzz::require(n >= 1 && n <= buffer_bytes - 1, "a piece holds 1 to size - 1 bytes");
        for (int32_t i = n; i < buffer_bytes; i++)
            fuzz::require(buffer[i] == '\0', "the buffer is zero past the piece");
        // The last byte is left out of the search, as it may be the LF.
        fuzz::require(memchr(buffer, '\n', static_cast<size_t>(n - 1)) == nullptr,
                      "a piece holds at most one LF, as its last byte");
        ended_short = n < buffer_bytes - 1 && buffer[n - 1] != '\n';
        joined.append(buffer, static_cast<size_t>(n));
        delete[] buffer;
    }
    fuzz::require(joined.size() == stream_count && memcmp(joined.data(), stream, stream_count) == 0,
                  "the pieces put together are the bytes sent, none lost");
    char after[2];
    fuzz::require(sogets(after, sizeof after) == -1, "after the end every read fails");
    fuzz::require(active_socket == -1, "the end of the connection closes the socket");
    // This end is closed before the wait for the peer, and the wait has to be over before data
    // goes out of use, since the stream points into it.
    close_active_socket();
    fuzz::finish_peer();
    return 0;
}
