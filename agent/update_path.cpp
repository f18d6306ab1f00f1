#include "agent/agent.h"

#include "log/log.h"
#include "platform/ascii.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstring>

namespace
{

struct path_under_way {
    char *bytes;
    int length;
    char separator;
    bool complete;
};

// Copied by hand: the path is composed on every update, and a formatted print per parameter
// cost more than the rest of the composition.
void append(path_under_way &path, const char *name, const char *value)
{
    if (!path.complete)
        return;
    size_t name_length = strlen(name);
    size_t value_length = strlen(value);
    size_t room = static_cast<size_t>(UPDATE_PATH_SIZE - path.length);
    // The 2 stands for the separator and the '=', and >= keeps a byte for the terminating zero:
    // "mx" with "YES" takes 7 bytes, so a room of 8 is enough and 7 is not.
    if (name_length + value_length + 2 >= room) {
        path.complete = false;
        return;
    }
    char *at = path.bytes + path.length;
    *at++ = path.separator;
    memcpy(at, name, name_length);
    at += name_length;
    *at++ = '=';
    memcpy(at, value, value_length);
    // The zero is not counted in length, so the next parameter's separator overwrites it.
    at[value_length] = '\0';
    path.length += static_cast<int>(name_length + value_length + 2);
    path.separator = '&';
}

bool has_value(const char *value)
{
    // Only the first character decides. The cast keeps bytes above 127 from turning negative where
    // char is signed.
    return is_graphic(static_cast<unsigned char>(value[0]));
}

} // namespace

int build_update_path(char *path_buffer)
{
    return build_update_path_for(path_buffer, agent_settings.hostname, current_address, "");
}

int build_update_path_for(char *path_buffer, const char *names, const char *address4,
                          const char *address6)
{
    const char start[] = "/nic/update";
    memcpy(path_buffer, start, sizeof start);
    path_under_way path = {path_buffer, static_cast<int>(sizeof start - 1), '?', true};
    const agent_settings_record &s = agent_settings;
    bool custom = ascii_equal_ignoring_case(s.system, "custom");
    if (has_value(s.system))
        append(path, "system", s.system);
    if (has_value(names))
        append(path, "hostname", names);
    // Both families together, IPv6 in its own parameter right after, or IPv6 alone.
    char both[ADDRESS_SIZE + ADDRESS6_SIZE];
    const char *ipv6_name = s.ipv6param;
    if (address6[0] != '\0' && address4[0] != '\0' && ipv6_name[0] == '\0') {
        int n = snprintf(both, sizeof both, "%s,%s", address4, address6);
        if (n < 0 || n >= static_cast<int>(sizeof both))
            path.complete = false;
        append(path, "myip", both);
    } else {
        if (address4[0] != '\0' || address6[0] == '\0')
            append(path, "myip", address4);
        if (address6[0] != '\0')
            append(path, ipv6_name[0] != '\0' ? ipv6_name : "myip", address6);
    }
    if (!custom && has_value(s.wildcard))
        append(path, "wildcard", s.wildcard);
    if (!custom && has_value(s.mx))
        append(path, "mx", s.mx);
    if (!custom && has_value(s.backmx))
        append(path, "backmx", s.backmx);
    if (has_value(s.offline))
        append(path, "offline", s.offline);
    if (path.complete)
        return 1;
    log_format(0,
               "*** ERROR in build_update_path() - the update path needs more than %d characters.",
               UPDATE_PATH_SIZE - 1);
    return 0;
}
