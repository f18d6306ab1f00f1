// The provider's limits on updates as times: the daily spacing, the next time an update may go
// out, and whether a stored time still holds one back.
#include "provider/update_spacing.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Table-driven checks of the spacing, the next update time and the hold, run against one fixed
// clock reading so that no result depends on when the tests run. Several rows share a limit of 48
// a day, which spaces updates 86400 / 48 = 1800 seconds apart.
constexpr int64_t T = 1799078400; // 2027-01-04 16:00:00 UTC

TEST(update_spacing, limit_plus_one_updates_always_span_a_day)
{
    struct spacing_case {
        int32_t limit;
        int64_t seconds;
    };
    const spacing_case cases[] = {
        {0, 0}, {-5, 0}, {1, 86400}, {48, 1800}, {7, 12343}, {86400, 1}, {43200, 2},
    };
    for (const spacing_case &c : cases) {
        SCOPED_TRACE(c.limit);
        int64_t spacing = daily_spacing_seconds(c.limit);
        EXPECT_EQ(spacing, c.seconds);
        // Rounded up, never down: a limit of 7 spaced 12342 seconds apart would fit 8 in a day.
        if (c.limit > 0) {
            // Zero and negative limits give a spacing of 0, so their product could never reach a
            // day.
            EXPECT_GE(spacing * c.limit, SECONDS_PER_DAY);
        }
    }
}

TEST(update_spacing, the_next_update_waits_for_the_longer_of_the_limits)
{
    struct next_case {
        const char *name;
        bool try_later;
        int32_t wait;
        int32_t limit;
        int64_t next;
    };
    // The longer delay wins and the two are never added: a wait of 600 with a limit of 48 gives T
    // + 1800, not T + 2400.
    const next_case cases[] = {
        {"done, no limits", false, 0, 0, T},
        {"done, the wait counts only after try later", false, 1800, 0, T},
        {"try later", true, 1800, 0, T + 1800},
        {"done, 48 a day", false, 0, 48, T + 1800},
        {"try later, the day's spacing is longer", true, 600, 48, T + 1800},
        {"try later, the wait is longer", true, 7200, 48, T + 7200},
    };
    for (const next_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_update_time(T, c.try_later, c.wait, c.limit), c.next);
    }
}

TEST(update_spacing, a_stored_time_holds_until_it_passes_unless_the_clock_went_back)
{
    struct held_case {
        const char *name;
        int64_t until;
        int32_t wait;
        int32_t limit;
        bool held;
    };
    // A time holds only when it is later than T by no more than the longer of wait and spacing.
    // With a wait of 1800, T + 1800 holds but T + 1801 does not, so a clock set back cannot block
    // updates for long.
    const held_case cases[] = {
        {"a second to go", T + 1, 1800, 0, true},
        {"the time itself", T, 1800, 0, false},
        {"passed", T - 60, 1800, 0, false},
        {"none stored", -1, 1800, 48, false},
        {"the whole wait ahead", T + 1800, 1800, 0, true},
        {"beyond the longest hold", T + 1801, 1800, 0, false},
        {"the day's spacing is the longest", T + 1800, 60, 48, true},
        {"a profile that no longer limits", T + 10, 0, 0, false},
    };
    for (const held_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(update_held(c.until, T, c.wait, c.limit), c.held);
    }
}

} // namespace
