/*
 * Turns a daily limit and a try-later wait into the time the next update is held until, and tests
 * such a time against them.
 */
#include "provider/update_spacing.h"

#include <algorithm>

int64_t daily_spacing_seconds(int32_t daily_limit)
{
    if (daily_limit <= 0)
        return 0;
    // With a limit of 7 this gives 12343, since 7 * 12342 falls short of 86400.
    return (SECONDS_PER_DAY + daily_limit - 1) / daily_limit;
}

int64_t next_update_time(int64_t answered_at, bool try_later, int32_t try_later_wait,
                         int32_t daily_limit)
{
    int64_t wait = try_later ? try_later_wait : 0;
    return answered_at + std::max(wait, daily_spacing_seconds(daily_limit));
}

bool update_held(int64_t until, int64_t now, int32_t try_later_wait, int32_t daily_limit)
{
    int64_t longest = std::max<int64_t>(try_later_wait, daily_spacing_seconds(daily_limit));
    return until > now && until - now <= longest;
}
