#include "settings/last_address.h"

#include "log/log.h"
#include "platform/lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

char current_address[ADDRESS_SIZE];
char last_address[ADDRESS_SIZE];

namespace
{

const char last_address_file[] = "LASTIP.TXT";
const char new_last_address_file[] = "LASTIP.TXT.new";

// The stop signal's thread may write the file while the main thread does.
plat::mutex file_lock;
// Set while the file holds current_address and the provider has not answered for it.
bool unconfirmed = false;

bool write_file(const char *name, const char *address)
{
    FILE *file = fopen(name, "w");
    if (file == nullptr)
        return false;
    bool written = (address[0] == '\0' || fprintf(file, "%s\n", address) > 0) &&
                   fflush(file) == 0 && fsync(fileno(file)) == 0;
    return fclose(file) == 0 && written;
}

// Written aside and renamed over the old file, so a kill or a power cut never leaves it half
// written; where the folder cannot take a new file, the file is rewritten in place.
void write_last_address_file(const char *address)
{
    if (write_file(new_last_address_file, address) &&
        rename(new_last_address_file, last_address_file) == 0)
        return;
    remove(new_last_address_file);
    write_file(last_address_file, address);
}

} // namespace

void save_last_address()
{
    plat::hold_lock hold(file_lock);
    write_last_address_file(current_address);
    unconfirmed = true;
}

void restore_last_address()
{
    plat::hold_lock hold(file_lock);
    write_last_address_file(last_address);
    unconfirmed = false;
}

void confirm_last_address()
{
    plat::hold_lock hold(file_lock);
    unconfirmed = false;
}

void put_back_unconfirmed_address()
{
    file_lock.lock();
    if (unconfirmed)
        write_last_address_file(last_address);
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
