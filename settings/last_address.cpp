/*
 * Carries the last confirmed IPv4 address and two update times between runs, each in its own state
 * file. Loading fills last_address, while saving writes current_address, so a save leaves
 * last_address in memory as it was.
 */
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

int keep_last_address()
{
    return state_file_holds(last_address_file, current_address) ? 1 : save_last_address();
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
    // Asked at every cycle of an address that changes seldom: the last reading is kept.
    static char read_before[ADDRESS_SIZE] = {'\xff'};
    static bool usable_before = false;
    // The 0xFF start value differs from an empty last_address and from any address text, so the
    // first call does not rely on an unchecked result.
    if (memcmp(read_before, last_address, sizeof read_before) != 0) {
        struct in_addr address;
        char canonical[INET_ADDRSTRLEN];
        // Parsed and written back, the text must come out the same, so an address with anything
        // added to it is not sent.
        usable_before = plat::parse_address(AF_INET, last_address, &address) &&
                        plat::address_text(AF_INET, &address, canonical, sizeof canonical) &&
                        strcmp(canonical, last_address) == 0;
        memcpy(read_before, last_address, sizeof read_before);
    }
    return usable_before ? last_address : "";
}
