#pragma once

#include <cstdint>

// A wake for a changed address comes at most this often.
constexpr int64_t ADDRESS_CHANGE_SPACING_MS = 60 * 1000;
constexpr int SLEEP_CHECK_ASKED = 2;

// Sleeps for milliseconds, listening for the kernel's IPv6 address and link events with no timer
// of its own, or until the address that interface_address6() would choose on the interface,
// keeping kept, is no longer known (texts, "" for none). The interface is followed by its name,
// through links that go and come back under a new index. 1 on such a change, at most once per
// ADDRESS_CHANGE_SPACING_MS; SLEEP_CHECK_ASKED when SIGUSR1 asked for a check; 0 when the time
// is up; -1, after logging why and without sleeping, when the events cannot be listened to.
int sleep_watching_address6(const char *interface, const char *known, const char *kept,
                            uint64_t milliseconds);
