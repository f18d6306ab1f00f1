#pragma once

// An IPv6 address in its canonical text form (at most 39 characters for a global one).
constexpr int ADDRESS6_SIZE = 48;

// The IPv6 address found in the running cycle, empty when none was found.
extern char current_address6[ADDRESS6_SIZE];
// The IPv6 address the provider last took, carried between runs in "LASTIP6.TXT".
extern char last_address6[ADDRESS6_SIZE];

// Records current_address6 in "LASTIP6.TXT", once the provider has taken it.
void save_last_address6();
void load_last_address6();
