#include "settings/last_address.h"

#include "log/log.h"

#include <cstdio>
#include <cstring>

char current_address[ADDRESS_SIZE];
char last_address[ADDRESS_SIZE];

namespace
{

const char last_address_file[] = "LASTIP.TXT";

void write_last_address_file(const char *address)
{
    FILE *file = fopen(last_address_file, "w");
    if (file == nullptr)
        return;
    if (address[0] != '\0')
        fprintf(file, "%s\n", address);
    fclose(file);
}

} // namespace

void save_last_address()
{
    write_last_address_file(current_address);
}

void restore_last_address()
{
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
