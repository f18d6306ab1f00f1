/*
 * Counts the edits between two keys by filling a table row by row. Three rows are enough, since a
 * swap looks back two. last[j] is the distance from the part of a done so far to the first j
 * characters of b, and letters of different case count as different.
 */
#include "settings/key_distance.h"

#include "settings/settings.h"

#include <cstring>

namespace
{

constexpr int ROW_SIZE = SETTINGS_KEY_SIZE + 1;

int smallest(int a, int b)
{
    return a < b ? a : b;
}

} // namespace

int key_distance(const char *a, const char *b)
{
    int a_length = static_cast<int>(strnlen(a, SETTINGS_KEY_SIZE - 1));
    int b_length = static_cast<int>(strnlen(b, SETTINGS_KEY_SIZE - 1));
    // Three rows of the table: the one before last, the last and the one being filled.
    int rows[3][ROW_SIZE];
    int *before_last = rows[0];
    int *last = rows[1];
    int *next = rows[2];
    for (int j = 0; j <= b_length; j++)
        last[j] = j;
    for (int i = 1; i <= a_length; i++) {
        next[0] = i;
        for (int j = 1; j <= b_length; j++) {
            int change = a[i - 1] == b[j - 1] ? 0 : 1;
            int best = smallest(smallest(last[j] + 1, next[j - 1] + 1), last[j - 1] + change);
            // For "SEVRER" against "SERVER", at i = 4 and j = 4, the swapped pair costs
            // before_last[2] + 1 = 1. The i > 1 test also keeps before_last from being read before
            // it is filled.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = smallest(best, before_last[j - 2] + 1);
            next[j] = best;
        }
        // The rows trade places by pointer, so the newest is in last when the loop ends.
        int *spare = before_last;
        before_last = last;
        last = next;
        next = spare;
    }
    return last[b_length];
}
