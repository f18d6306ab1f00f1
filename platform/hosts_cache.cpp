#include "platform/hosts_cache.h"

#include "platform/sock.h"

#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace plat
{

namespace
{

constexpr int KEPT_NAMES = 4;
constexpr size_t KEPT_NAME_SIZE = 256;
// A file changed this recently may be changed again within its times' granularity (up to two
// seconds on some file systems) without them moving: its answers are not kept.
constexpr time_t SETTLED_SECONDS = 2;

struct kept_answer {
    char name[KEPT_NAME_SIZE];
    int family;
    int found;
    unsigned char address[sizeof(struct in6_addr)];
};

struct file_key {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;
};

// The answers kept for the file as key describes it; count -1 while the file is too new for any.
struct hosts_memory {
    file_key key;
    int count;
    int next;
    kept_answer answers[KEPT_NAMES];
} memory;

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_key(const file_key &a, const file_key &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

bool settled(const file_key &key)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    time_t latest =
        key.modified.tv_sec > key.changed.tv_sec ? key.modified.tv_sec : key.changed.tv_sec;
    return latest <= now.tv_sec - SETTLED_SECONDS;
}

int read_answer(const char *file, const char *name, int family, void *address)
{
    return family == AF_INET6
               ? host_address6_in_file(file, name, static_cast<struct in6_addr *>(address))
               : host_address_in_file(file, name, static_cast<uint32_t *>(address));
}

} // namespace

int hosts_file_answer(const char *file, const char *name, int family, void *address)
{
    size_t address_size = family == AF_INET6 ? sizeof(struct in6_addr) : sizeof(uint32_t);
    // Taken before the reading: an edit made during it moves the times from these.
    struct stat status;
    if (stat(file, &status) != 0) {
        memory.count = 0;
        return read_answer(file, name, family, address);
    }
    file_key key = {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    if (memory.count < 0 || !same_key(key, memory.key)) {
        memory.key = key;
        memory.count = settled(key) ? 0 : -1;
        memory.next = 0;
    }
    for (int i = 0; i < memory.count; i++) {
        const kept_answer &kept = memory.answers[i];
        if (kept.family == family && strcmp(kept.name, name) == 0) {
            if (kept.found == 1)
                memcpy(address, kept.address, address_size);
            return kept.found;
        }
    }
    int found = read_answer(file, name, family, address);
    // A file that cannot be read, or has a line too long, is asked again each time.
    if (memory.count < 0 || (found != 0 && found != 1) || strlen(name) >= KEPT_NAME_SIZE)
        return found;
    kept_answer &kept = memory.answers[memory.next];
    memory.next = (memory.next + 1) % KEPT_NAMES;
    if (memory.count < KEPT_NAMES)
        memory.count++;
    memcpy(kept.name, name, strlen(name) + 1);
    kept.family = family;
    kept.found = found;
    if (found == 1)
        memcpy(kept.address, address, address_size);
    return found;
}

} // namespace plat
