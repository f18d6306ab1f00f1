#pragma once

// Finds the first text in a body piece that reads as an IPv6 address. 1 when it is a global
// unicast address (2000::/3), stored in current_address6 in its canonical form; -1 when it is
// another kind, after saying so; 0 when the piece holds none.
int extract_address6(const char *text);
