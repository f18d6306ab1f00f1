// base64_encode() under random output bounds, checked against a plain encoder.

#include "fuzz_support.h"
#include "http/base64.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{

// Farthest the bound is moved from the exact fit, either way.
constexpr int NEAR_FIT = 8;
constexpr int FREE_SIZES = 1024;

// Packs three bytes into a 24-bit group and cuts it into four 6-bit indexes, padding with "=" for
// missing bytes. The single byte 0x4D gives the group 0x4D0000, indexes 19 and 16, and so "TQ==".
// An empty input gives an empty text.
std::string reference_base64(const uint8_t *bytes, size_t count)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < count)
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < count)
            group |= bytes[i + 2];
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += i + 1 < count ? alphabet[(group >> 6) & 0x3F] : '=';
        text += i + 2 < count ? alphabet[group & 0x3F] : '=';
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t *bytes = data + 2;
    size_t count = size - 2;
    std::string full = reference_base64(bytes, count);

    // Half the inputs take a bound within eight bytes of the fit, the others any bound.
    int out_size;
    if (data[0] < 128) {
        // The exact fit is the text plus its terminating zero. data[1] % 17 - 8 moves that by -8
        // to 8, so bounds just too small and just large enough both come up often.
        out_size = static_cast<int>(full.size()) + 1 + data[1] % (2 * NEAR_FIT + 1) - NEAR_FIT;
        if (out_size < 1)
            out_size = 1;
    } else {
        // Fifteen bits from the two bytes, reduced to a bound of 1 to 1024.
        out_size = 1 + ((data[0] - 128) << 8 | data[1]) % FREE_SIZES;
    }

    // The block has exactly out_size bytes, so a sanitizer build can catch a write one byte past
    // the bound. The non-zero fill keeps bytes the encoder left alone from passing as its zeros.
    char *out = new char[static_cast<size_t>(out_size)];
    memset(out, 0x5A, static_cast<size_t>(out_size));
    int result = base64_encode(bytes, static_cast<int32_t>(count), out, out_size);

    size_t length = strnlen(out, static_cast<size_t>(out_size));
    fuzz::require(length < static_cast<size_t>(out_size), "the output is terminated in bounds");
    for (int i = static_cast<int>(length); i < out_size; i++)
        fuzz::require(out[i] == '\0', "the output is zero past its text");
    fuzz::require(full.compare(0, length, out, length) == 0 && length <= full.size(),
                  "the output is a prefix of the full encoding");
    // Strictly less, because the terminating zero needs a byte too.
    bool fits = full.size() < static_cast<size_t>(out_size);
    fuzz::require(result == (fits ? 1 : 0), "the result is 1 exactly when the whole text fits");
    if (fits)
        fuzz::require(length == full.size(), "a text that fits is written whole");
    delete[] out;
    return 0;
}
