#pragma once

#include <cstdint>

constexpr int ADDRESS_SIZE = 32;

// The address found in the running cycle, empty when none was found.
extern char current_address[ADDRESS_SIZE];
// The address known before, carried between runs in "LASTIP.TXT".
extern char last_address[ADDRESS_SIZE];

// Rewrites "LASTIP.TXT" with current_address.
void save_last_address();
// Rewrites "LASTIP.TXT" with last_address, empty when there was none.
void restore_last_address();
// The cycle is done with the address it saved: answered, or the same as before.
void confirm_last_address();
// On a stop signal: puts "LASTIP.TXT" back when it holds an address that no provider has
// answered yet, and holds the file for good, so no later write in this process undoes that.
void put_back_unconfirmed_address();
void load_last_address();
// Replaces the named file in the current folder with text, so that it is whole after any end.
void write_file_aside(const char *name, const char *text);
// "LASTDONE.TXT": the time (seconds since 1970) of the last update answered as done, kept
// while REFRESH is on; -1 when there is none that can be read.
int64_t load_last_done_time();
void save_last_done_time(int64_t seconds);
