#include "agent/agent.h"

#include "endpoints.h"
#include "http/transact.h"
#include "settings/last_address.h"
#include "settings/settings.h"

#include <cstring>

namespace
{

constexpr int32_t STATUS_UNAUTHORIZED = 401;

} // namespace

void update_cycle()
{
    memset(current_address, 0, sizeof current_address);
    const char *checkip_host =
        agent_settings.checkip[0] != '\0' ? agent_settings.checkip : CHECKIP_HOST;
    const char *update_host =
        agent_settings.server[0] != '\0' ? agent_settings.server : UPDATE_HOST;
    transact(checkip_host, "/");
    if (current_address[0] == '\0' || strcmp(current_address, last_address) == 0) {
        confirm_last_address();
        return;
    }

    char path[UPDATE_PATH_SIZE];
    int32_t status = build_update_path(path) ? transact(update_host, path) : 0;
    if (status == STATUS_UNAUTHORIZED)
        transact(update_host, path);
    if (status == 0) {
        // The provider never heard of the change: keep the old address so the next cycle, or
        // the next start, sends it again.
        restore_last_address();
        return;
    }
    confirm_last_address();
    memcpy(last_address, current_address, sizeof last_address);
}
