#include "settings/last_address.h"

#include "log/log.h"
#include "settings/state_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

char current_address[ADDRESS_SIZE];
char last_address[ADDRESS_SIZE];

namespace
{

const char last_address_file[] = "LASTIP.TXT";

} // namespace

int save_last_address()
{
    return write_state_file(last_address_file, current_address);
}

void load_last_address()
{
    int fd = open(last_address_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    memset(last_address, 0, sizeof last_address);
    size_t length = 0;
    while (length < ADDRESS_SIZE - 1) {
        ssize_t got = read(fd, last_address + length, ADDRESS_SIZE - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    close(fd);
    // Only the first line counts, as far as it fits.
    char *line_feed = static_cast<char *>(memchr(last_address, '\n', length));
    if (line_feed != nullptr)
        memset(line_feed + 1, 0, length - static_cast<size_t>(line_feed + 1 - last_address));
    trim_control_tail(last_address);
}
