#pragma once

// Keys at most this many edits from a known key are taken for a typo of it.
constexpr int KEY_TYPO_DISTANCE = 2;

// The edits (a letter added, dropped, changed, or two neighbours swapped) that turn one key into
// the other; keys are shorter than SETTINGS_KEY_SIZE (settings/settings.h).
int key_distance(const char *a, const char *b);
