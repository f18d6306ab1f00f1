#pragma once

// The one rule for every source of an address: which found address may go into the host name's
// record. Refused, whatever the settings: 0.0.0.0/8, 127.0.0.0/8 (loopback), 169.254.0.0/16
// (link-local), 224.0.0.0/4 (multicast), 240.0.0.0/4 (reserved, the broadcast address too), and
// for IPv6 everything outside 2000::/3 (global unicast) but fc00::/7. Refused unless PRIVATE is
// YES: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 (carrier-grade NAT) and
// fc00::/7 (unique local). The documentation ranges count as public, so examples and tests can
// use them. Takes a dotted quad or an IPv6 address in text; true when it may be published,
// false after saying why at level 0.
bool may_publish_address(const char *address);
