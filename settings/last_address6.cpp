#include "settings/last_address6.h"

#include "log/log.h"
#include "settings/state_file.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

char current_address6[ADDRESS6_SIZE];
char last_address6[ADDRESS6_SIZE];

namespace
{

const char last_address6_file[] = "LASTIP6.TXT";

} // namespace

void save_last_address6()
{
    write_state_file(last_address6_file, current_address6);
}

// Only a line that reads as an IPv6 address counts, in its canonical form; anything else is
// no address, and the next update sends the one found.
void load_last_address6()
{
    memset(last_address6, 0, sizeof last_address6);
    char line[ADDRESS6_SIZE + 2];
    bool read = read_state_file(last_address6_file, line, sizeof line) > 0;
    char *line_feed = strchr(line, '\n');
    if (line_feed != nullptr)
        *line_feed = '\0';
    trim_control_tail(line);
    struct in6_addr address;
    if (read && inet_pton(AF_INET6, line, &address) == 1)
        inet_ntop(AF_INET6, &address, last_address6, sizeof last_address6);
}
