#include "settings/last_address.h"

#include "log/log.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

char current_address[ADDRESS_SIZE];
char last_address[ADDRESS_SIZE];

namespace
{

const char last_address_file[] = "LASTIP.TXT";
const char new_last_address_file[] = "LASTIP.TXT.new";

// The stop signal's thread may write the file while the main thread does.
std::mutex file_lock;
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
    std::lock_guard<std::mutex> hold(file_lock);
    write_last_address_file(current_address);
    unconfirmed = true;
}

void restore_last_address()
{
    std::lock_guard<std::mutex> hold(file_lock);
    write_last_address_file(last_address);
    unconfirmed = false;
}

void confirm_last_address()
{
    std::lock_guard<std::mutex> hold(file_lock);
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
    FILE *file = fopen(last_address_file, "r");
    if (file == nullptr)
        return;
    if (fgets(last_address, ADDRESS_SIZE, file) == nullptr)
        memset(last_address, 0, sizeof last_address);
    fclose(file);
    trim_control_tail(last_address);
}
