#include "agent/agent.h"

#include "endpoints.h"
#include "log/log.h"
#include "platform/ascii.h"
#include "provider/profile.h"
#include "provider/update_spacing.h"
#include "settings/confirmed_for.h"
#include "settings/credential_files.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

constexpr int EXIT_STOPPED = 8;
constexpr size_t FOLDER_NAME_SIZE = PATH_MAX;

const char *transport(bool secure)
{
    return secure ? "over HTTPS" : "over plain HTTP";
}

// One page keeps its line as it was; a list, or a DNS source, is named as the sources it is.
void describe_family(const char *family, const char *list, bool secure)
{
    if (strchr(list, ',') == nullptr && !ascii_starts_with_ignoring_case(list, "dns:")) {
        printf("- check the %s address at \"%s\" %s\n", family, list, transport(secure));
        return;
    }
    printf("- check the %s address at the sources \"%s\" in turn (pages %s, DNS over UDP port "
           "53)",
           family, list, transport(secure));
    if (agent_settings.agree_count > 1)
        printf(", until %d give the same one", agent_settings.agree_count);
    printf("\n");
}

void describe_checks()
{
    const agent_settings_record &s = agent_settings;
    if (s.provider[0] != '\0')
        printf("- speak to the provider as the profile \"%s\" says (%s)\n", s.provider,
               active_profile.path);
    const char *checkip = s.checkip[0] != '\0' ? s.checkip : CHECKIP_HOST;
    bool secure = s.tls_mode == TLS_ALL;
    if (s.ipv6_mode != IPV6_ONLY)
        describe_family("IPv4", checkip, secure);
    if (s.ipv6_mode == IPV6_NO)
        return;
    if (s.interface6[0] != '\0')
        printf("- take the IPv6 address from the interface \"%s\"\n", s.interface6);
    else
        describe_family("IPv6", s.checkip6, secure);
}

void describe_update()
{
    const agent_settings_record &s = agent_settings;
    const char *server = s.server[0] != '\0' ? s.server : UPDATE_HOST;
    const char *tls_word = s.tls_mode == TLS_ALL ? "ALL" : s.tls_mode == TLS_YES ? "YES" : "NO";
    if (s.protocol_mode == PROTOCOL_CLOUDFLARE)
        printf("- change the records of \"%s\" through the Cloudflare API at \"%s\" %s (TLS %s), "
               "with the API token in PASSWORD\n",
               s.hostname, server, transport(s.tls_mode != TLS_NO), tls_word);
    else
        printf("- send the update for \"%s\" as \"%s\" to \"%s\" %s (TLS %s)\n", s.hostname,
               s.userid, server, transport(s.tls_mode != TLS_NO), tls_word);
    if (s.update_port != 0)
        printf("- connect to it at port %d (PORT)\n", s.update_port);
    if (active_profile.connection == CONNECTION_SAME)
        printf("- connect to it over the family of the address each request carries "
               "(CONNECTION)\n");
    else if (active_profile.connection != CONNECTION_EITHER)
        printf("- connect to it over %s alone (CONNECTION)\n",
               active_profile.connection == CONNECTION_IPV4 ? "IPv4" : "IPv6");
    if (s.passwordfile[0] != '\0')
        printf("- take the password from PASSWORDFILE \"%s\"\n", s.passwordfile);
    if (active_profile.daily_limit > 0)
        printf("- send at most %d updates in 24 hours, at least %lld seconds apart "
               "(NEXTUPDATE.TXT)\n",
               active_profile.daily_limit,
               static_cast<long long>(daily_spacing_seconds(active_profile.daily_limit)));
    if (active_profile.try_later_wait > 0)
        printf("- send no update for %d seconds after one put off (NEXTUPDATE.TXT)\n",
               active_profile.try_later_wait);
    if (s.ipv6_mode != IPV6_ONLY) {
        if (last_address[0] != '\0')
            printf("- send it when the IPv4 address found is not %s (LASTIP.TXT)\n", last_address);
        else
            printf("- send it at the first check: LASTIP.TXT holds no address\n");
    }
    if (s.ipv6_mode != IPV6_NO) {
        if (last_address6[0] != '\0')
            printf("- send it when the IPv6 address found is not %s (LASTIP6.TXT)\n",
                   last_address6);
        else
            printf("- send it at the first check that finds an IPv6 address: LASTIP6.TXT holds "
                   "none\n");
    }
    if (settings_changed[0] != '\0')
        printf("- send it at the first check even with the address unchanged: %s changed since "
               "the address was last confirmed (LASTFOR.TXT)\n",
               settings_changed);
    if (s.refresh_days > 0)
        printf(
            "- send the unchanged address again %d days after the last update answered as done\n",
            s.refresh_days);
    if (s.onchange[0] != '\0')
        printf("- run \"%s\" after an update, a refusal, or three cycles in a row not done\n",
               s.onchange);
}

void describe_period()
{
    int32_t hours = agent_settings.period_hours;
    if (hours < 1)
        printf("- end after that one check (PERIOD %d), with exit code 0, 1 or 2\n", hours);
    else
        printf("- check again every %d hour%s until it is stopped\n", hours, hours == 1 ? "" : "s");
    printf("- log to KELVRA.LOG in this folder at VERBOSE %d\n", verbose_level.load());
}

} // namespace

int check_only()
{
    log_to_console_only();
    // The settings as a unit may hand them over, else KELVRA.INI in the current folder.
    char settings[FOLDER_NAME_SIZE];
    char folder[FOLDER_NAME_SIZE];
    settings_file_path(settings, sizeof settings);
    if (settings[0] == '/')
        snprintf(folder, sizeof folder, "%s", settings);
    else if (getcwd(folder, sizeof folder) == nullptr)
        snprintf(folder, sizeof folder, "(the current folder, whose name cannot be read)");
    const char *named = settings[0] == '/' ? "" : "KELVRA.INI in ";
    if (!start_checks_pass()) {
        printf("%s\"%s\" cannot be used: a start would end here with exit code 8.\n", named,
               folder);
        fflush(stdout);
        return EXIT_STOPPED;
    }
    printf("%s\"%s\" can be used. A start would:\n", named, folder);
    describe_checks();
    describe_update();
    describe_period();
    printf("Nothing was sent and no file was written.\n");
    fflush(stdout);
    return EXIT_SUCCESS;
}
