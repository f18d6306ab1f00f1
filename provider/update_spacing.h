#pragma once

#include <cstdint>

constexpr int32_t SECONDS_PER_DAY = 24 * 60 * 60;

// The seconds between two updates that keep any 24 hours to daily_limit of them: the day divided
// by the limit, rounded up, so that limit + 1 updates always span a day or more. 0 without a
// limit.
int64_t daily_spacing_seconds(int32_t daily_limit);
// The time (seconds since 1970) before which no further update goes out, for one answered at
// answered_at: the daily spacing, and the wait after a try-later answer where it was one.
int64_t next_update_time(int64_t answered_at, bool try_later, int32_t try_later_wait,
                         int32_t daily_limit);
// True when an update at now must wait for until; a time further ahead than the longest hold the
// limits can give came from a clock set back since, and holds nothing.
bool update_held(int64_t until, int64_t now, int32_t try_later_wait, int32_t daily_limit);
