#pragma once

constexpr int ADDRESS_SIZE = 32;

// The address found in the running cycle, empty when none was found.
extern char current_address[ADDRESS_SIZE];
// The address known before, carried between runs in "LASTIP.TXT".
extern char last_address[ADDRESS_SIZE];

// Rewrites "LASTIP.TXT" with current_address.
void save_last_address();
// Rewrites "LASTIP.TXT" with last_address, empty when there was none.
void restore_last_address();
void load_last_address();
