#include "settings/provider_keys.h"

#include "log/log.h"
#include "platform/ascii.h"
#include "settings/number.h"
#include "settings/settings.h"
#include "settings/source_list.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// A given host must be a name, or an address the agent connects to as written; what it is
// called says nothing of its role.
bool check_host_value(const char *key, const char *name, const char *place)
{
    char canonical[IPV6_TEXT_SIZE];
    bool address6 = canonical_ipv6_form(name, canonical);
    if (address6 && strcmp(canonical, name) != 0) {
        log_format(0, "*** ERROR - \"%s\" in %s is an IPv6 address: write it as \"%s\".", key,
                   place, canonical);
        return false;
    }
    int problem = address6 ? 0 : host_name_problem(name);
    if (problem == HOST_NAME_LONG) {
        log_format(0, "*** ERROR - \"%s\" in %s is longer than %d characters.", key, place,
                   HOST_NAME_LIMIT);
        return false;
    }
    if (problem != 0) {
        log_format(0, "*** ERROR - \"%s\" in %s is not a host name.", key, place);
        return false;
    }
    return true;
}

namespace
{

bool check_host_setting(int index)
{
    const char *name = provider_settings[index].field;
    return name[0] == '\0' ||
           (check_line_whole(index) &&
            check_host_value(provider_settings[index].key, name, setting_place(index)));
}

// A key of two or three words, any case, its default when not given: its mode is the word's
// place. The third is null for a key of two.
bool check_mode_word(int index, const char *const words[3], int32_t default_mode, int32_t *mode)
{
    const char *word = provider_settings[index].field;
    if (word[0] == '\0') {
        *mode = default_mode;
        return true;
    }
    for (int32_t i = 0; i < 3 && words[i] != nullptr; i++) {
        if (ascii_equal_ignoring_case(word, words[i])) {
            *mode = i;
            return true;
        }
    }
    if (words[2] == nullptr)
        log_format(0, "*** ERROR - \"%s\" in %s must be %s or %s.", provider_settings[index].key,
                   setting_place(index), words[0], words[1]);
    else
        log_format(0, "*** ERROR - \"%s\" in %s must be %s, %s or %s.",
                   provider_settings[index].key, setting_place(index), words[0], words[1],
                   words[2]);
    return false;
}

bool check_tls_setting()
{
    static const char *const words[3] = {"NO", "YES", "ALL"};
    return check_mode_word(TLS_KEY, words, default_tls_mode(), &agent_settings.tls_mode);
}

// Only that it can be read: whether it holds certificates is found when TLS starts.
bool check_cafile_setting()
{
    const char *path = agent_settings.cafile;
    if (path[0] == '\0')
        return true;
    if (!check_line_whole(CAFILE_KEY))
        return false;
    // fopen can open a directory for reading, and only the read then fails, so one byte is read as
    // well. An empty file passes, since end of file does not set ferror.
    FILE *file = fopen(path, "r");
    int error = errno;
    if (file != nullptr) {
        clearerr(file);
        getc(file);
        // errno is taken before fclose, which may change it.
        error = ferror(file) ? errno : 0;
        fclose(file);
    }
    if (file == nullptr || error != 0) {
        log_format(0, "*** ERROR - \"CAFILE\" in \"KELVRA.INI\" cannot be read: \"%s\" (%s).", path,
                   strerror(error));
        return false;
    }
    return true;
}

// The key a list belongs to, and where it was written.
struct list_owner {
    const char *key;
    const char *place;
};

// Each item of a comma list with the blanks beside it dropped, checked, and joined again without
// blanks in place: the count of items, or -1 once check_item has refused one.
int tidy_list(char *list, size_t size, const list_owner &owner,
              bool (*check_item)(const list_owner &owner, const char *item))
{
    char joined[PROVIDER_SETTING_SIZE] = "";
    size_t length = 0;
    int count = 0;
    for (const char *item = list; item != nullptr; count++) {
        const char *comma = strchr(item, ',');
        size_t end = comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);
        char one[PROVIDER_SETTING_SIZE] = "";
        size_t start = 0;
        while (start < end && item[start] == ' ')
            start++;
        while (end > start && item[end - 1] == ' ')
            end--;
        memcpy(one, item + start, end - start);
        if (!check_item(owner, one))
            return -1;
        if (count > 0)
            joined[length++] = ',';
        memcpy(joined + length, one, end - start);
        length += end - start;
        item = comma != nullptr ? comma + 1 : nullptr;
    }
    copy_text(list, size, joined);
    return count;
}

bool check_host_name_item(const list_owner &owner, const char *name)
{
    if (host_name_problem(name) == 0)
        return true;
    log_format(0, "*** ERROR - \"%s\" in %s: \"%s\" is not a host name.", owner.key, owner.place,
               name);
    return false;
}

// Several names go to the provider as one comma-separated list with no blanks, each a host name.
bool check_host_names()
{
    char *names = agent_settings.hostname;
    if (strchr(names, ',') == nullptr)
        return true;
    if (!check_line_whole(HOSTNAME_KEY))
        return false;
    int count =
        tidy_list(names, HOSTNAME_SIZE, {"HOSTNAME", "\"KELVRA.INI\""}, check_host_name_item);
    if (count < 0)
        return false;
    if (count > HOST_NAMES_LIMIT) {
        log_format(0,
                   "*** ERROR - \"HOSTNAME\" in \"KELVRA.INI\" holds %d host names; one request "
                   "takes at most %d.",
                   count, HOST_NAMES_LIMIT);
        return false;
    }
    agent_settings.host_name_count = count;
    return true;
}

// A DNS server may be given as an address of either family, which no host name is.
bool is_address_literal(const char *text)
{
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

bool check_source_item(const list_owner &owner, const char *entry)
{
    source_spec spec;
    if (parse_source(entry, &spec) == 0) {
        log_format(0,
                   "*** ERROR - \"%s\" in %s: \"%s\" names no DNS service (opendns, google or "
                   "cloudflare) and server.",
                   owner.key, owner.place, entry);
        return false;
    }
    // A DNS source without a server asks the service's own; a page's host may be an address in
    // the form it is connected to as written.
    bool dns = spec.kind == SOURCE_DNS;
    char canonical[IPV6_TEXT_SIZE];
    bool address6 = canonical_ipv6_form(spec.host, canonical) && strcmp(canonical, spec.host) == 0;
    if ((dns && spec.host[0] == '\0') || host_name_problem(spec.host) == 0 || address6 ||
        (dns && is_address_literal(spec.host)))
        return true;
    log_format(0, "*** ERROR - \"%s\" in %s: \"%s\" is not a host name.", owner.key, owner.place,
               spec.host);
    return false;
}

bool check_source_list(int index)
{
    char *list = provider_settings[index].field;
    return list[0] == '\0' ||
           (check_line_whole(index) &&
            check_source_value(provider_settings[index].key, list, setting_place(index)));
}

bool check_refresh_setting()
{
    // Stays 0 when the key was not given; only a negative number, such as -1, is refused.
    if (agent_settings.refresh_days >= 0)
        return true;
    log_message(0, "*** ERROR - \"REFRESH\" in \"KELVRA.INI\" must be 0 or more days.");
    return false;
}

// The program must be there and runnable from the start, not only found missing on a change.
bool check_onchange_setting()
{
    const char *path = agent_settings.onchange;
    if (path[0] == '\0')
        return true;
    if (!check_line_whole(ONCHANGE_KEY))
        return false;
    if (path[0] != '/') {
        log_format(0,
                   "*** ERROR - \"ONCHANGE\" in \"KELVRA.INI\" must be an absolute path: \"%s\".",
                   path);
        return false;
    }
    struct stat st;
    int error = 0;
    // access alone would let a directory through, since X_OK on one means it can be searched, so
    // the file type is tested too. errno belongs to whichever of the two calls failed, as || stops
    // at the first.
    if (stat(path, &st) != 0 || access(path, X_OK) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    if (error != 0) {
        log_format(0, "*** ERROR - \"ONCHANGE\" in \"KELVRA.INI\" cannot be run: \"%s\" (%s).",
                   path, strerror(error));
        return false;
    }
    return true;
}

bool check_ipv6_setting()
{
    static const char *const words[3] = {"NO", "YES", "ONLY"};
    return check_mode_word(IPV6_KEY, words, IPV6_NO, &agent_settings.ipv6_mode);
}

// CHECK, or INTERFACE and a name the kernel could have given an interface.
bool check_address6_setting()
{
    const char *value = agent_settings.address6;
    if (value[0] == '\0' || ascii_equal_ignoring_case(value, "CHECK"))
        return true;
    const char prefix[] = "INTERFACE ";
    if (ascii_starts_with_ignoring_case(value, prefix)) {
        // sizeof counts the terminator, so in "INTERFACE eth0" the name starts at 11 - 1 = 10. A
        // second blank would be part of the name, which strpbrk then refuses.
        const char *name = value + sizeof prefix - 1;
        size_t length = strlen(name);
        if (length > 0 && length < INTERFACE_NAME_SIZE && strpbrk(name, " /") == nullptr &&
            strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            // interface6 stays empty for CHECK, which check_checkip6_needed() relies on.
            copy_text(agent_settings.interface6, sizeof agent_settings.interface6, name);
            return true;
        }
    }
    log_format(0,
               "*** ERROR - \"ADDRESS6\" in \"KELVRA.INI\" must be CHECK or INTERFACE and an "
               "interface name of at most %d characters.",
               INTERFACE_NAME_SIZE - 1);
    return false;
}

bool check_ipv6param_setting()
{
    return check_ipv6param_value(agent_settings.ipv6param, setting_place(IPV6PARAM_KEY));
}

bool check_private_setting()
{
    static const char *const words[3] = {"NO", "YES", nullptr};
    return check_line_whole(PRIVATE_KEY) &&
           check_mode_word(PRIVATE_KEY, words, PRIVATE_NO, &agent_settings.private_mode);
}

// Reads ipv6_mode and interface6, so it has to run after the checks that set them.
bool check_checkip6_needed()
{
    if (agent_settings.ipv6_mode == IPV6_NO || agent_settings.interface6[0] != '\0' ||
        agent_settings.checkip6[0] != '\0')
        return true;
    log_message(0, "*** ERROR - No \"CHECKIP6\" in \"KELVRA.INI\": IPV6 needs it unless "
                   "ADDRESS6 is INTERFACE.");
    return false;
}

// The zone ID goes into the request path as it is: letters and digits alone.
bool check_protocol_settings()
{
    const char *protocol = agent_settings.protocol;
    if (!check_line_whole(PROTOCOL_KEY) || !check_line_whole(ZONEID_KEY))
        return false;
    if (protocol[0] == '\0' || ascii_equal_ignoring_case(protocol, "CLASSIC")) {
        agent_settings.protocol_mode = PROTOCOL_CLASSIC;
    } else if (ascii_equal_ignoring_case(protocol, "CLOUDFLARE")) {
        agent_settings.protocol_mode = PROTOCOL_CLOUDFLARE;
    } else {
        log_format(0, "*** ERROR - \"PROTOCOL\" in %s must be CLASSIC or CLOUDFLARE.",
                   setting_place(PROTOCOL_KEY));
        return false;
    }
    const char *zone = agent_settings.zone_id;
    size_t length = strlen(zone);
    bool usable = length < ZONE_ID_LIMIT;
    for (size_t i = 0; i < length && usable; i++)
        usable = ascii_is_alnum(zone[i]);
    if (!usable) {
        log_format(0,
                   "*** ERROR - \"ZONEID\" in \"KELVRA.INI\" must be at most %d letters and "
                   "digits.",
                   ZONE_ID_LIMIT - 1);
        return false;
    }
    if (length > 0 && agent_settings.protocol_mode != PROTOCOL_CLOUDFLARE) {
        log_message(0, "*** ERROR - \"ZONEID\" in \"KELVRA.INI\" needs PROTOCOL CLOUDFLARE.");
        return false;
    }
    return true;
}

// It goes into the User-Agent line as one word, and no placeholder is read in it.
bool check_contact_setting()
{
    const char *contact = agent_settings.contact;
    if (!check_line_whole(CONTACT_KEY))
        return false;
    bool usable = true;
    for (const char *c = contact; *c != '\0' && usable; c++)
        usable = is_graphic(static_cast<unsigned char>(*c)) && *c != '<' && *c != '>';
    if (!usable)
        log_message(0, "*** ERROR - \"CONTACT\" in \"KELVRA.INI\" must be an e-mail or web address "
                       "without blanks, \"<\" or \">\".");
    return usable;
}

bool check_ipv6_settings()
{
    return check_line_whole(IPV6_KEY) && check_ipv6_setting() && check_source_list(CHECKIP6_KEY) &&
           check_line_whole(ADDRESS6_KEY) && check_address6_setting() &&
           check_line_whole(IPV6PARAM_KEY) && check_ipv6param_setting() && check_checkip6_needed();
}

// The update host's port: its own number, or the scheme's when none is given.
bool check_port_setting()
{
    agent_settings.update_port = 0;
    if (agent_settings.port[0] == '\0')
        return true;
    if (!check_line_whole(PORT_KEY) ||
        !check_port_value(agent_settings.port, setting_place(PORT_KEY)))
        return false;
    agent_settings.update_port = port_value(agent_settings.port);
    return true;
}

// How many of a family's sources must give the same address: NO (one is enough), YES (two) or a
// number up to the sources the family names.
bool check_agree_setting()
{
    const char *value = agent_settings.agree;
    int32_t count = 0;
    if (value[0] == '\0' || ascii_equal_ignoring_case(value, "NO"))
        count = 1;
    else if (ascii_equal_ignoring_case(value, "YES"))
        count = 2;
    else if (value[0] >= '2' && value[0] <= '0' + SOURCE_LIMIT && value[1] == '\0')
        count = value[0] - '0';
    if (count == 0) {
        log_format(
            0, "*** ERROR - \"AGREE\" in \"KELVRA.INI\" must be NO, YES or a number from 2 to %d.",
            SOURCE_LIMIT);
        return false;
    }
    agent_settings.agree_count = count;
    const int family_keys[] = {CHECKIP_KEY, CHECKIP6_KEY};
    for (int index : family_keys) {
        bool used = index == CHECKIP_KEY ? agent_settings.ipv6_mode != IPV6_ONLY
                                         : agent_settings.ipv6_mode != IPV6_NO &&
                                               agent_settings.interface6[0] == '\0';
        // Without CHECKIP the built-in check page is the one source.
        int sources = list_item_count(provider_settings[index].field);
        if (sources == 0)
            sources = 1;
        if (used && count > sources) {
            log_format(
                0,
                "*** ERROR - \"AGREE\" in \"KELVRA.INI\" asks %d sources to agree, but \"%s\" "
                "names %d.",
                count, provider_settings[index].key, sources);
            return false;
        }
    }
    return true;
}

// The first host of a family's sources (a page's, or a DNS server's) that is an address of the
// other family: true with it in host.
bool source_of_other_family(const char *list, bool ipv6, char *host)
{
    char entry[PROVIDER_SETTING_SIZE];
    for (int n = 0; list_item_at(list, n, entry, sizeof entry); n++) {
        source_spec spec;
        parse_source(entry, &spec);
        struct in_addr address;
        bool other =
            ipv6 ? inet_pton(AF_INET, spec.host, &address) == 1 : strchr(spec.host, ':') != nullptr;
        if (other) {
            copy_text(host, PROVIDER_SETTING_SIZE, spec.host);
            return true;
        }
    }
    return false;
}

// An address given as a host must be of the family its exchange connects over: the IPv4 check
// over IPv4 alone, the IPv6 check over IPv6 alone, the update over IPv4 alone without IPV6.
bool check_address_families()
{
    const bool ipv4_check = agent_settings.ipv6_mode != IPV6_ONLY;
    const bool ipv6_check =
        agent_settings.ipv6_mode != IPV6_NO && agent_settings.interface6[0] == '\0';
    char entry[PROVIDER_SETTING_SIZE];
    if (ipv4_check && source_of_other_family(agent_settings.checkip, false, entry)) {
        if (strcmp(entry, agent_settings.checkip) == 0)
            log_format(0,
                       "*** ERROR - \"CHECKIP\" in %s is an IPv6 address: the IPv4 check "
                       "connects over IPv4 alone.",
                       setting_place(CHECKIP_KEY));
        else
            log_format(0,
                       "*** ERROR - \"CHECKIP\" in %s: \"%s\" is an IPv6 address: the IPv4 check "
                       "connects over IPv4 alone.",
                       setting_place(CHECKIP_KEY), entry);
        return false;
    }
    if (ipv6_check && source_of_other_family(agent_settings.checkip6, true, entry)) {
        if (strcmp(entry, agent_settings.checkip6) == 0)
            log_format(0,
                       "*** ERROR - \"CHECKIP6\" in %s is an IPv4 address: the IPv6 check "
                       "connects over IPv6 alone.",
                       setting_place(CHECKIP6_KEY));
        else
            log_format(0,
                       "*** ERROR - \"CHECKIP6\" in %s: \"%s\" is an IPv4 address: the IPv6 "
                       "check connects over IPv6 alone.",
                       setting_place(CHECKIP6_KEY), entry);
        return false;
    }
    if (agent_settings.ipv6_mode == IPV6_NO && strchr(agent_settings.server, ':') != nullptr) {
        log_format(0, "*** ERROR - \"SERVER\" in %s is an IPv6 address: it needs IPV6 YES or ONLY.",
                   setting_place(SERVER_KEY));
        return false;
    }
    return true;
}

} // namespace

bool check_line_whole(int index)
{
    // The flag is set while loading. A cut value could still look valid, so it is refused here
    // rather than used.
    if (!provider_line_cut[index])
        return true;
    log_format(0, "*** ERROR - \"%s\" in \"KELVRA.INI\" runs past the %d characters a line holds.",
               provider_settings[index].key, SETTINGS_LINE_SIZE - 1);
    return false;
}

// The name goes into the request as it is: nothing in it may change what the request says.
bool check_ipv6param_value(const char *name, const char *place)
{
    size_t length = strlen(name);
    bool usable = length <= PARAMETER_NAME_LIMIT;
    for (size_t i = 0; i < length && usable; i++)
        usable = ascii_is_alnum(name[i]) || name[i] == '_';
    if (!usable)
        log_format(0,
                   "*** ERROR - \"IPV6PARAM\" in %s must be at most %d letters, digits and "
                   "\"_\".",
                   place, PARAMETER_NAME_LIMIT);
    return usable;
}

bool check_port_value(const char *value, const char *place)
{
    if (port_value(value) != 0)
        return true;
    log_format(0, "*** ERROR - \"PORT\" in %s must be a port number from 1 to 65535.", place);
    return false;
}

bool check_source_value(const char *key, char *list, const char *place)
{
    // One host name keeps its own messages; a list, or a DNS source, is read entry by entry.
    if (strchr(list, ',') == nullptr && !ascii_starts_with_ignoring_case(list, "dns:"))
        return check_host_value(key, list, place);
    int count = tidy_list(list, PROVIDER_SETTING_SIZE, {key, place}, check_source_item);
    if (count < 0)
        return false;
    if (count > SOURCE_LIMIT) {
        log_format(0, "*** ERROR - \"%s\" in %s holds %d sources; at most %d are tried.", key,
                   place, count, SOURCE_LIMIT);
        return false;
    }
    return true;
}

int32_t default_tls_mode()
{
    return agent_settings.server[0] != '\0' ? TLS_YES : TLS_NO;
}

void hold_host_names()
{
    char *names = agent_settings.hostname;
    // Clears the field from index SETTINGS_VALUE_SIZE - 1 to its end, so at most that many
    // characters stay. The comma is looked for in the full value, so a list whose first comma
    // comes late is still kept whole.
    if (strchr(names, ',') == nullptr)
        memset(names + SETTINGS_VALUE_SIZE - 1, 0, HOSTNAME_SIZE - SETTINGS_VALUE_SIZE + 1);
}

bool check_provider_settings()
{
    return check_host_setting(SERVER_KEY) && check_source_list(CHECKIP_KEY) &&
           check_line_whole(TLS_KEY) && check_tls_setting() && check_cafile_setting() &&
           check_host_names() && check_refresh_setting() && check_onchange_setting() &&
           check_ipv6_settings() && check_address_families() && check_private_setting() &&
           check_agree_setting() && check_protocol_settings() && check_port_setting() &&
           check_contact_setting();
}
