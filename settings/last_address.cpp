#include "settings/last_address.h"

#include "log/log.h"
#include "settings/state_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char current_address[ADDRESS_SIZE];
char last_address[ADDRESS_SIZE];

namespace
{

const char last_address_file[] = "LASTIP.TXT";
const char last_done_file[] = "LASTDONE.TXT";
constexpr int TIME_TEXT_SIZE = 32;

} // namespace

void save_last_done_time(int64_t seconds)
{
    char text[TIME_TEXT_SIZE];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
    write_state_file(last_done_file, text);
}

int64_t load_last_done_time()
{
    FILE *file = fopen(last_done_file, "r");
    if (file == nullptr)
        return -1;
    char text[TIME_TEXT_SIZE] = "";
    bool read = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    char *end = nullptr;
    errno = 0;
    long long seconds = read ? strtoll(text, &end, 10) : -1;
    if (!read || end == text || (*end != '\n' && *end != '\0') || errno != 0 || seconds < 0)
        return -1;
    return seconds;
}

int save_last_address()
{
    return write_state_file(last_address_file, current_address);
}

void load_last_address()
{
    char text[ADDRESS_SIZE];
    int read = read_state_file(last_address_file, text, sizeof text);
    if (read < 0)
        return;
    size_t length = static_cast<size_t>(read);
    memset(last_address, 0, sizeof last_address);
    memcpy(last_address, text, length);
    // Only the first line counts, as far as it fits.
    char *line_feed = static_cast<char *>(memchr(last_address, '\n', length));
    if (line_feed != nullptr)
        memset(line_feed + 1, 0, length - static_cast<size_t>(line_feed + 1 - last_address));
    trim_control_tail(last_address);
}
