#include "settings/last_address.h"

#include "log/log.h"
#include "platform/lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

char current_address[ADDRESS_SIZE];
char last_address[ADDRESS_SIZE];

namespace
{

const char last_address_file[] = "LASTIP.TXT";
const char last_done_file[] = "LASTDONE.TXT";
constexpr int NAME_SIZE = 64;
constexpr int TIME_TEXT_SIZE = 32;

// The stop signal's thread may write the file while the main thread does.
plat::mutex file_lock;
// Set while the file holds current_address and the provider has not answered for it.
bool unconfirmed = false;

bool write_file(const char *name, const char *text)
{
    FILE *file = fopen(name, "w");
    if (file == nullptr)
        return false;
    bool written = (text[0] == '\0' || fputs(text, file) >= 0) && fflush(file) == 0 &&
                   fsync(fileno(file)) == 0;
    return fclose(file) == 0 && written;
}

// The rename itself is only kept once the folder is on disk too.
void sync_folder()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

void write_last_address_file(const char *address)
{
    char line[ADDRESS_SIZE + 1] = "";
    if (address[0] != '\0')
        snprintf(line, sizeof line, "%s\n", address);
    write_file_aside(last_address_file, line);
}

} // namespace

// Written aside and renamed over the old file, so a kill or a power cut never leaves it half
// written; where the folder cannot take a new file, the file is rewritten in place.
void write_file_aside(const char *name, const char *text)
{
    char aside[NAME_SIZE];
    int n = snprintf(aside, sizeof aside, "%s.new", name);
    if (n > 0 && n < NAME_SIZE && write_file(aside, text) && rename(aside, name) == 0) {
        sync_folder();
        return;
    }
    if (n > 0 && n < NAME_SIZE)
        remove(aside);
    write_file(name, text);
}

void save_last_done_time(int64_t seconds)
{
    char text[TIME_TEXT_SIZE];
    snprintf(text, sizeof text, "%lld\n", static_cast<long long>(seconds));
    write_file_aside(last_done_file, text);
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
