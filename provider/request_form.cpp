/*
 * Turns a profile's REQUEST template into the path of an update request, and decides which host
 * names, user and address families go with it. template_problem() checks a template while the
 * profile is read, and later steps lean on that: compose_template_path() encodes the values and
 * has fill_placeholders() set them into the part template_path() finds. Host names travel as a
 * comma-joined list, which names_in_group() builds and encode_names() takes apart. Two further
 * checks refuse settings the profile cannot work with. All of it reads active_profile and
 * agent_settings, so both must be loaded first.
 */
#include "provider/request_form.h"

#include "log/log.h"
#include "net/connect.h"
#include "platform/ascii.h"
#include "provider/placeholders.h"
#include "provider/profile.h"
#include "settings/settings.h"
#include "settings/source_list.h"

#include <cstdio>
#include <cstring>

namespace
{

// The order has to match placeholder_names, as these index both that table and the values filled
// in for it.
enum placeholder {
    NAMES_VALUE,
    ADDRESS_VALUE,
    ADDRESS6_VALUE,
    USERID_VALUE,
    PASSWORD_VALUE,
    LABEL_VALUE,
    PLACEHOLDER_COUNT
};

// The names routers use in such templates, so a provider's published URL can be pasted; <host>
// is a name with USERID's domain taken off its end, for a provider that asks for the two apart.
const char *const placeholder_names[PLACEHOLDER_COUNT] = {"<domain>",   "<ipaddr>", "<ip6addr>",
                                                          "<username>", "<pass>",   "<host>"};
const char hex_digits[] = "0123456789ABCDEF";
// What <host> says for the domain itself.
const char DOMAIN_ITSELF[] = "@";

// Everything else is escaped, "/", "&" and "," included, so a value cannot add a path step or a
// parameter to the request.
bool unreserved(char c)
{
    return ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The part of name before USERID's domain: DOMAIN_ITSELF for the domain, null for a name that
// is not under it. Letters compare in either case, as host names do.
const char *label_of(const char *name, size_t *length)
{
    const char *domain = agent_settings.userid;
    size_t name_length = strlen(name);
    size_t domain_length = strlen(domain);
    if (domain_length == 0 || domain_length > name_length)
        return nullptr;
    if (ascii_equal_ignoring_case(name, domain)) {
        *length = sizeof DOMAIN_ITSELF - 1;
        return DOMAIN_ITSELF;
    }
    const char *tail = name + name_length - domain_length;
    if (domain_length + 1 >= name_length || tail[-1] != '.' ||
        !ascii_equal_ignoring_case(tail, domain))
        return nullptr;
    *length = name_length - domain_length - 1;
    // No zero follows the label here, so the caller must go by length.
    return name;
}

// Each name of the list encoded, whole or as its <host> part, the commas between them kept.
int encode_names(const char *names, bool labels, char *out, size_t size)
{
    size_t length = 0;
    out[0] = '\0';
    for (const char *name = names; *name != '\0';) {
        const char *comma = strchr(name, ',');
        size_t n = comma != nullptr ? static_cast<size_t>(comma - name) : strlen(name);
        char one[HOSTNAME_SIZE];
        memcpy(one, name, n);
        one[n] = '\0';
        if (labels) {
            size_t label_length = 0;
            const char *label = label_of(one, &label_length);
            if (label == nullptr)
                return 0;
            // memmove because label is one itself, unless it is DOMAIN_ITSELF.
            memmove(one, label, label_length);
            one[label_length] = '\0';
        }
        // Written directly, since percent_encode() would turn the comma into "%2C".
        if (length > 0) {
            if (length + 1 >= size)
                return 0;
            out[length++] = ',';
            out[length] = '\0';
        }
        if (!percent_encode(one, out + length, size - length))
            return 0;
        length += strlen(out + length);
        name = comma != nullptr ? comma + 1 : name + n;
    }
    return 1;
}

// <ipaddr>'s value: the IPv4 address; with IPV6FORM JOINED each family's known address, encoded
// and joined by a comma; with APART the address of the one family the request carries.
int encode_addresses(const char *address4, const char *address6, char *out, size_t size)
{
    const char *none = active_profile.no_address;
    bool joined = active_profile.ipv6 == IPV6_FORM_JOINED;
    bool apart = active_profile.ipv6 == IPV6_FORM_APART;
    // With these two forms a lone IPv6 address takes over <ipaddr>; with the others <ipaddr> gets
    // no_address.
    if ((joined || apart) && address4[0] == '\0' && address6[0] != '\0')
        return percent_encode(address6, out, size);
    if (!joined || address6[0] == '\0')
        return percent_encode(address4[0] != '\0' ? address4 : none, out, size);
    // Both addresses are known from here on, the cases with one missing having returned above.
    if (!percent_encode(address4, out, size))
        return 0;
    size_t length = strlen(out);
    if (length + 1 >= size)
        return 0;
    // The comma overwrites the zero; percent_encode() puts a new one, even when it fails.
    out[length++] = ',';
    return percent_encode(address6, out + length, size - length);
}

} // namespace

int percent_encode(const char *text, char *out, size_t size)
{
    size_t length = 0;
    for (const char *c = text; *c != '\0'; c++) {
        size_t need = unreserved(*c) ? 1 : 3;
        // Tested for the whole escape, so none is ever split: "/" needs 3 bytes and fits a size of
        // 4, not 3.
        if (length + need >= size) {
            out[length] = '\0';
            return 0;
        }
        if (need == 1) {
            out[length++] = *c;
        } else {
            // A negative char would give a negative index; as unsigned, byte 0xC3 gives 12 and 3,
            // so "%C3".
            unsigned char b = static_cast<unsigned char>(*c);
            out[length++] = '%';
            out[length++] = hex_digits[b >> 4];
            out[length++] = hex_digits[b & 0x0F];
        }
    }
    out[length] = '\0';
    return 1;
}

// Returns null for a usable template, else a phrase for the caller's message. Host and scheme
// count only with null, and host stays empty for a bare path.
const char *template_problem(const char *text, char *host, size_t host_size, int *scheme)
{
    host[0] = '\0';
    *scheme = TEMPLATE_NO_SCHEME;
    const char *path = text;
    if (ascii_starts_with_ignoring_case(text, "https://") ||
        ascii_starts_with_ignoring_case(text, "http://")) {
        *scheme = ascii_lower(text[4]) == 's' ? TEMPLATE_HTTPS : TEMPLATE_HTTP;
        const char *start = text + (*scheme == TEMPLATE_HTTPS ? 8 : 7);
        const char *slash = strchr(start, '/');
        size_t length = slash != nullptr ? static_cast<size_t>(slash - start) : strlen(start);
        // The host is taken while the profile is read, before any value is filled in.
        if (memchr(start, '<', length) != nullptr)
            return "it puts a value into the host name";
        if (length == 0 || length >= host_size)
            return "its host is not a host name";
        memcpy(host, start, length);
        host[length] = '\0';
        if (host_name_problem(host) != 0)
            return "its host is not a host name (a port or an account has no place there)";
        if (slash == nullptr)
            return "it has no path after its host";
        path = slash;
    }
    if (path[0] != '/')
        return "it must begin with \"/\", \"http://\" or \"https://\"";
    for (const char *c = path; *c != '\0'; c++) {
        if (*c == ' ' || *c == '#')
            return "a blank or \"#\" has no place in it";
        // c[2] is read only when c[1] is a hex digit, so a "%" at the very end does not lead past
        // the zero.
        if (*c == '%' && !(ascii_is_hex_digit(c[1]) && ascii_is_hex_digit(c[2])))
            return "a \"%\" must begin a percent-escape";
        // fill_placeholders() copies an unknown name as it stands, so it has to be caught here.
        if (*c == '<' && placeholder_at(c, placeholder_names, PLACEHOLDER_COUNT) < 0)
            return "it holds a placeholder other than <domain>, <host>, <ipaddr>, <ip6addr>, "
                   "<username> and <pass>";
    }
    return nullptr;
}

const char *template_path(const char *text)
{
    if (text[0] == '/')
        return text;
    const char *start = strstr(text, "://");
    return start == nullptr ? text : strchr(start + 3, '/');
}

bool uses_template()
{
    return active_profile.request[0] != '\0';
}

int compose_template_path(char *path, const char *names, const char *address4, const char *address6)
{
    // An escape makes three bytes of one, hence the factor; a value that still does not fit fails
    // the whole path and is not cut.
    char values[PLACEHOLDER_COUNT][3 * HOSTNAME_SIZE];
    // A family with no address says so as the provider asks, so it never fills one in itself.
    const char *none = active_profile.no_address;
    // Labels are worked out only for a template with <host>, as a name outside USERID's domain has
    // none and would fail the request.
    bool labels = strstr(active_profile.request, placeholder_names[LABEL_VALUE]) != nullptr;
    int ok =
        encode_names(names, false, values[NAMES_VALUE], sizeof values[NAMES_VALUE]) &&
        (!labels || encode_names(names, true, values[LABEL_VALUE], sizeof values[LABEL_VALUE])) &&
        encode_addresses(address4, address6, values[ADDRESS_VALUE], sizeof values[ADDRESS_VALUE]) &&
        percent_encode(address6[0] != '\0' ? address6 : none, values[ADDRESS6_VALUE],
                       sizeof values[ADDRESS6_VALUE]) &&
        percent_encode(agent_settings.userid, values[USERID_VALUE], sizeof values[USERID_VALUE]) &&
        percent_encode(agent_settings.password, values[PASSWORD_VALUE],
                       sizeof values[PASSWORD_VALUE]);
    const char *filled[PLACEHOLDER_COUNT];
    for (int i = 0; i < PLACEHOLDER_COUNT; i++)
        filled[i] = values[i];
    // ok must be tested first: the encoders stop at the first failure and leave later rows of
    // values unset.
    ok = ok && fill_placeholders(template_path(active_profile.request), placeholder_names, filled,
                                 PLACEHOLDER_COUNT, path, UPDATE_PATH_SIZE);
    // One row holds the password, so they are wiped on success and failure alike, by a call the
    // compiler may not drop.
    explicit_bzero(values, sizeof values);
    if (ok)
        return 1;
    // The part that fitted may hold the password too.
    explicit_bzero(path, UPDATE_PATH_SIZE);
    log_format(0,
               "*** ERROR in compose_template_path() - the update path needs more than %d "
               "characters.",
               UPDATE_PATH_SIZE - 1);
    return 0;
}

exchange_request update_request_to(const char *host, const char *path, const char *names)
{
    const char *agent = active_profile.user_agent[0] != '\0' ? active_profile.user_agent : nullptr;
    // The list can serve as the user because apply_profile() insists on one name per request with
    // user_is_name.
    const char *user = active_profile.user_is_name ? names : nullptr;
    return {ROLE_UPDATE, host, path, !active_profile.no_credentials, agent, user};
}

bool answer_per_name()
{
    return active_profile.answer_lines == ANSWER_LINES_EACH ||
           (active_profile.answer_lines == ANSWER_LINES_DEFAULT &&
            active_profile.answers.count == 0);
}

// Groups count from 0, and 0 is returned past the last one: 5 names at 2 per request give 2, 2, 1,
// then 0. A list that does not fit in size also gives 0.
int names_in_group(int group, char *names, size_t size)
{
    int per = active_profile.names_per_request;
    int total = agent_settings.host_name_count;
    int first = per == 0 ? 0 : group * per;
    int count = per == 0 ? total : total - first < per ? total - first : per;
    // Without a limit there is only group 0, which takes the whole list.
    if ((per == 0 && group > 0) || count <= 0)
        return 0;
    if (per == 0) {
        copy_text(names, size, agent_settings.hostname);
        return count;
    }
    size_t length = 0;
    for (int i = 0; i < count; i++) {
        char one[HOSTNAME_SIZE];
        if (!list_item_at(agent_settings.hostname, first + i, one, sizeof one))
            return 0;
        int n = snprintf(names + length, size - length, "%s%s", i == 0 ? "" : ",", one);
        if (n < 0 || static_cast<size_t>(n) >= size - length)
            return 0;
        length += static_cast<size_t>(n);
    }
    return count;
}

bool profile_fits_settings()
{
    if (active_profile.ipv6 == IPV6_FORM_NONE && agent_settings.ipv6_mode != IPV6_NO) {
        log_format(0,
                   "*** ERROR - \"IPV6\" in \"KELVRA.INI\" must be NO: the profile \"%s\" "
                   "sends no IPv6 address.",
                   active_profile.name);
        return false;
    }
    if (!uses_template() ||
        strstr(active_profile.request, placeholder_names[LABEL_VALUE]) == nullptr)
        return true;
    // Each name is tried beforehand, so that a misfit is reported here by name and not met when
    // compose_template_path() fails.
    for (int i = 0; i < agent_settings.host_name_count; i++) {
        char name[HOSTNAME_SIZE];
        size_t length = 0;
        if (list_item_at(agent_settings.hostname, i, name, sizeof name) &&
            label_of(name, &length) != nullptr)
            continue;
        log_format(0,
                   "*** ERROR - \"HOSTNAME\" in \"KELVRA.INI\": \"%s\" is neither the domain "
                   "\"USERID\" names nor a name under it, as the profile \"%s\" needs.",
                   name, active_profile.name);
        return false;
    }
    return true;
}

int32_t update_families(const char *address4, const char *address6)
{
    // IPv4 is taken when both addresses are known, and also when neither is.
    if (active_profile.connection == CONNECTION_SAME)
        return address4[0] != '\0' || address6[0] == '\0' ? FAMILIES_IPV4 : FAMILIES_IPV6;
    if (active_profile.connection == CONNECTION_IPV4)
        return FAMILIES_IPV4;
    if (active_profile.connection == CONNECTION_IPV6)
        return FAMILIES_IPV6;
    // Over IPv4 when the update host has an A record, else over IPv6; IPv6 first with ONLY.
    return agent_settings.ipv6_mode == IPV6_NO     ? FAMILIES_IPV4
           : agent_settings.ipv6_mode == IPV6_ONLY ? FAMILIES_IPV6_THEN_IPV4
                                                   : FAMILIES_IPV4_THEN_IPV6;
}

bool connection_fits_families()
{
    int32_t connection = active_profile.connection;
    // A profile bound to one family needs IPV6 set to match, NO or ONLY. SAME needs one family in
    // each request, which NO, ONLY or the APART form gives.
    if (connection == CONNECTION_EITHER ||
        (connection == CONNECTION_IPV4 && agent_settings.ipv6_mode == IPV6_NO) ||
        (connection == CONNECTION_IPV6 && agent_settings.ipv6_mode == IPV6_ONLY) ||
        (connection == CONNECTION_SAME &&
         (agent_settings.ipv6_mode != IPV6_YES || active_profile.ipv6 == IPV6_FORM_APART)))
        return true;
    if (connection == CONNECTION_SAME) {
        log_format(0,
                   "*** ERROR - the profile \"%s\" sends each request over the family of its "
                   "address, the provider reading the address from the connection, and both "
                   "families in one request: \"IPV6\" in \"KELVRA.INI\" must be NO or ONLY.",
                   active_profile.name);
        return false;
    }
    // EITHER and SAME have returned by now, so one flag picks both words of the message.
    bool ipv4 = connection == CONNECTION_IPV4;
    log_format(0,
               "*** ERROR - the profile \"%s\" updates over %s alone, the provider reading the "
               "address from the connection: \"IPV6\" in \"KELVRA.INI\" must be %s.",
               active_profile.name, ipv4 ? "IPv4" : "IPv6", ipv4 ? "NO" : "ONLY");
    return false;
}
