#pragma once

namespace plat
{

// What the hosts file says of a name in a family (AF_INET: a uint32_t in network order, AF_INET6:
// an in6_addr), as host_address_in_file() and host_address6_in_file() answer. The answers are
// kept while the file keeps its identity, size and times, and only once those times are old
// enough that a later edit cannot share them: each cycle then costs one stat(), not a reading.
int hosts_file_answer(const char *file, const char *name, int family, void *address);

} // namespace plat
