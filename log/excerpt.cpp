#include "log/excerpt.h"

#include "log/escape.h"
#include "log/log.h"

#include <cstring>

namespace
{

constexpr size_t EXCERPT_COPY_LIMIT = 255;
constexpr size_t EXCERPT_WIDTH = 70;

} // namespace

void log_excerpt(const char *prefix, const char *text, int32_t count)
{
    if (verbose_level.load(std::memory_order_relaxed) < 1)
        return;
    size_t length = count < 0 ? strnlen(text, EXCERPT_COPY_LIMIT) : static_cast<size_t>(count);
    if (length > EXCERPT_COPY_LIMIT)
        length = EXCERPT_COPY_LIMIT;
    length = without_line_end(text, length);
    char excerpt[EXCERPT_WIDTH + 1];
    escape_received(excerpt, sizeof excerpt, text, length);
    log_format(1, "%s%s", prefix, excerpt);
}
