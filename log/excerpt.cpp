#include "log/excerpt.h"

#include "log/log.h"

namespace
{

constexpr int EXCERPT_COPY_SIZE = 256;
constexpr size_t EXCERPT_WIDTH = 70;

} // namespace

void log_excerpt(const char *prefix, const char *text)
{
    if (verbose_level.load(std::memory_order_relaxed) < 1)
        return;
    char excerpt[EXCERPT_COPY_SIZE];
    copy_text(excerpt, sizeof excerpt, text);
    trim_control_tail(excerpt);
    excerpt[EXCERPT_WIDTH] = '\0';
    log_format(1, "%s%s", prefix, excerpt);
}
