#include "settings/last_address.h"

#include "log/log.h"
#include "platform/sock.h"
#include "settings/state_file.h"

#include <arpa/inet.h>
#include <cstring>

char current_address[ADDRESS_SIZE];
char last_address[ADDRESS_SIZE];

namespace
{

const char last_address_file[] = "LASTIP.TXT";
const char last_done_file[] = "LASTDONE.TXT";
const char next_update_file[] = "NEXTUPDATE.TXT";

} // namespace

void save_last_done_time(int64_t seconds)
{
    write_time_file(last_done_file, seconds);
}

int64_t load_last_done_time()
{
    return read_time_file(last_done_file);
}

void save_next_update_time(int64_t seconds)
{
    write_time_file(next_update_file, seconds);
}

int64_t load_next_update_time()
{
    return read_time_file(next_update_file);
}

int save_last_address()
{
    return write_state_file(last_address_file, current_address);
}

void load_last_address()
{
    int length = read_state_file(last_address_file, last_address, sizeof last_address);
    if (length <= 0)
        return;
    // Only the first line counts, as far as it fits.
    char *line_feed = static_cast<char *>(memchr(last_address, '\n', static_cast<size_t>(length)));
    if (line_feed != nullptr)
        memset(line_feed, 0, sizeof last_address - static_cast<size_t>(line_feed - last_address));
    trim_control_tail(last_address);
}

const char *last_address_to_send()
{
    struct in_addr address;
    char canonical[INET_ADDRSTRLEN];
    bool usable = plat::parse_address(AF_INET, last_address, &address) &&
                  plat::address_text(AF_INET, &address, canonical, sizeof canonical) &&
                  strcmp(canonical, last_address) == 0;
    return usable ? last_address : "";
}
