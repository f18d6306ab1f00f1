#pragma once

// "LASTFOR.TXT": beside the last confirmed address, the settings it was confirmed for, so a
// start with other settings sends them even while the address is unchanged.

// "HOSTNAME, SERVER" and the like: every key that fits, in the file's order.
constexpr int CHANGED_KEYS_SIZE = 128;

// The keys whose value differs from the file's, empty when none does or there is no file.
extern char settings_changed[CHANGED_KEYS_SIZE];
// True when there is no such file: the first start after an upgrade takes nothing as changed.
extern bool confirmed_for_missing;

// Compares the file with the settings loaded; load_settings() calls it once they have passed.
void load_confirmed_for();
// Records the settings in force as confirmed: 1 on success, 0 after logging why.
int save_confirmed_for();
