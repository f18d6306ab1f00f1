#include "agent/agent.h"

#include "log/log.h"
#include "provider/json_library.h"
#include "provider/profile.h"
#include "provider/request_form.h"
#include "settings/settings.h"
#include "tls/tls.h"

bool start_checks_pass()
{
    if (!read_settings() || !load_profile() || !finish_settings() || !mask_profile_password() ||
        !connection_fits_families() || !profile_fits_settings())
        return false;
    if (agent_settings.tls_mode != TLS_NO && !tls_start(agent_settings.cafile))
        return false;
    if (agent_settings.protocol_mode == PROTOCOL_CLOUDFLARE && !load_json_library())
        return false;
    if (agent_settings.server[0] != '\0' && agent_settings.tls_mode == TLS_NO)
        log_format(0,
                   "*** WARNING - TLS is NO: the password will cross the network unencrypted to "
                   "\"%s\"; TLS: YES avoids it.",
                   agent_settings.server);
    return true;
}
