#include "agent/agent.h"

#include "log/log.h"
#include "settings/ascii.h"
#include "settings/last_address.h"
#include "settings/settings.h"

#include <cstdio>

namespace
{

struct path_under_way {
    char *bytes;
    int length;
    char separator;
    bool complete;
};

void append(path_under_way &path, const char *name, const char *value)
{
    if (!path.complete)
        return;
    int room = UPDATE_PATH_SIZE - path.length;
    int n = snprintf(path.bytes + path.length, static_cast<size_t>(room), "%c%s=%s", path.separator,
                     name, value);
    if (n < 0 || n >= room) {
        path.complete = false;
        return;
    }
    path.length += n;
    path.separator = '&';
}

bool has_value(const char *value)
{
    return is_graphic(static_cast<unsigned char>(value[0]));
}

} // namespace

int build_update_path(char *path_buffer)
{
    int n = snprintf(path_buffer, UPDATE_PATH_SIZE, "/nic/update");
    path_under_way path = {path_buffer, n, '?', true};
    const agent_settings_record &s = agent_settings;
    bool custom = ascii_equal_ignoring_case(s.system, "custom");
    if (has_value(s.system))
        append(path, "system", s.system);
    if (has_value(s.hostname))
        append(path, "hostname", s.hostname);
    append(path, "myip", current_address);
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
