#pragma once

// Finds the first dotted-quad address in a body piece and stores it in current_address: 1, or 0
// with current_address untouched when the piece holds none.
int extract_address(const char *text);
