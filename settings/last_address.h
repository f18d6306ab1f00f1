#pragma once

#include <cstdint>

constexpr int ADDRESS_SIZE = 32;

// The address found in the running cycle, empty when none was found.
extern char current_address[ADDRESS_SIZE];
// The address known before, carried between runs in "LASTIP.TXT".
extern char last_address[ADDRESS_SIZE];

// Records current_address in "LASTIP.TXT", which the cycle does only once the address is
// confirmed: the file holds no address the provider has not taken, so after an end of any kind
// the next start sends the update again. 1 on success, 0 after logging why.
int save_last_address();
// As save_last_address(), but a file that holds current_address and its line feed alone is left
// as it is: an unchanged cycle writes nothing, and a file the operator edited is made one line
// again.
int keep_last_address();
void load_last_address();
// last_address when it reads as a dotted quad, else "": the stored line is compared as it
// stands, but only an address goes into a request or to the ONCHANGE program.
const char *last_address_to_send();
// "LASTDONE.TXT": the time (seconds since 1970) of the last update answered as done, kept
// while REFRESH is on; -1 when there is none that can be read.
int64_t load_last_done_time();
void save_last_done_time(int64_t seconds);
// "NEXTUPDATE.TXT": with a profile that limits updates, the time (seconds since 1970) before which
// no update goes out; -1 when there is none that can be read.
int64_t load_next_update_time();
void save_next_update_time(int64_t seconds);
