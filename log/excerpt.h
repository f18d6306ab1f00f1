#pragma once

// Logs at level 1 a line of traffic after its prefix, cut to its first 70 characters.
void log_excerpt(const char *prefix, const char *text);
