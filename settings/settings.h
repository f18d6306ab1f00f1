#pragma once

#include <cstdint>

constexpr int USERID_SIZE = 256;
constexpr int PASSWORD_SIZE = 256;
constexpr int SYSTEM_SIZE = 16;
constexpr int HOSTNAME_SIZE = 256;
constexpr int WILDCARD_SIZE = 8;
constexpr int MX_SIZE = 256;
constexpr int BACKMX_SIZE = 8;
constexpr int OFFLINE_SIZE = 4;

constexpr int SETTINGS_LINE_SIZE = 256;
// The keys that choose the provider and TLS hold a whole line's value, never cut to 127.
constexpr int PROVIDER_SETTING_SIZE = SETTINGS_LINE_SIZE;
constexpr int HOST_NAME_LIMIT = 253;
constexpr int SETTINGS_KEY_SIZE = 64;
constexpr int SETTINGS_VALUE_SIZE = 128;
// An interface name as the kernel takes it: at most 15 characters.
constexpr int INTERFACE_NAME_SIZE = 16;
// An ID the API hands out, and ZONEID: at most this many less one letters and digits.
constexpr int ZONE_ID_LIMIT = 64;
// A parameter name of the update request.
constexpr int PARAMETER_NAME_LIMIT = 32;
// One update request takes at most this many host names, separated by commas in HOSTNAME.
constexpr int HOST_NAMES_LIMIT = 20;

// The longest address texts an update carries: a dotted quad, and eight groups of four digits.
constexpr int ADDRESS_TEXT_LIMIT = 15;
constexpr int ADDRESS6_TEXT_LIMIT = 39;
// "&NAME=VALUE" with a name and a value of these lengths.
constexpr int parameter_length(int name_length, int value_length)
{
    return 1 + name_length + 1 + value_length;
}
// The update path of the longest settings the loader accepts (a HOSTNAME list fills its field)
// with both addresses, the IPv6 one in a parameter of its own: 568 characters.
constexpr int UPDATE_PATH_LIMIT =
    static_cast<int>(sizeof "/nic/update") - 1 + parameter_length(6, SYSTEM_SIZE - 1) +
    parameter_length(8, HOSTNAME_SIZE - 1) + parameter_length(4, ADDRESS_TEXT_LIMIT) +
    parameter_length(PARAMETER_NAME_LIMIT, ADDRESS6_TEXT_LIMIT) +
    parameter_length(8, WILDCARD_SIZE - 1) + parameter_length(2, SETTINGS_VALUE_SIZE - 1) +
    parameter_length(6, BACKMX_SIZE - 1) + parameter_length(7, OFFLINE_SIZE - 1);
constexpr int UPDATE_PATH_SIZE = UPDATE_PATH_LIMIT + 1;

// Filled from "KELVRA.INI" by load_settings() alone; VERBOSE goes to verbose_level (log/log.h).
struct agent_settings_record {
    char userid[USERID_SIZE];
    char password[PASSWORD_SIZE];
    char system[SYSTEM_SIZE];
    char hostname[HOSTNAME_SIZE];
    char wildcard[WILDCARD_SIZE];
    char mx[MX_SIZE];
    char backmx[BACKMX_SIZE];
    char offline[OFFLINE_SIZE];
    int32_t period_hours;
    // Empty when not given: the built-in host names, plain HTTP and the system's trust store.
    char server[PROVIDER_SETTING_SIZE];
    char checkip[PROVIDER_SETTING_SIZE];
    char tls[PROVIDER_SETTING_SIZE];
    char cafile[PROVIDER_SETTING_SIZE];
    // TLS_NO, TLS_YES or TLS_ALL, from "tls" once the checks have passed.
    int32_t tls_mode;
    // Days after the last update answered as done before the unchanged address is sent again;
    // 0: never.
    int32_t refresh_days;
    // The program run when the address was updated, refused, or keeps failing; empty: none.
    char onchange[PROVIDER_SETTING_SIZE];
    // How many names HOSTNAME holds, 1 unless it lists several.
    int32_t host_name_count;
    // Empty when not given: IPv4 alone, as it always was.
    char ipv6[PROVIDER_SETTING_SIZE];
    char checkip6[PROVIDER_SETTING_SIZE];
    char address6[PROVIDER_SETTING_SIZE];
    char ipv6param[PROVIDER_SETTING_SIZE];
    // IPV6_NO, IPV6_YES or IPV6_ONLY, from "ipv6" once the checks have passed.
    int32_t ipv6_mode;
    // The interface that ADDRESS6 names, empty when the IPv6 address comes from CHECKIP6.
    char interface6[INTERFACE_NAME_SIZE];
    // The provider profile's name; empty: the classic protocol with the settings alone.
    char provider[PROVIDER_SETTING_SIZE];
    // CLASSIC (or empty) or CLOUDFLARE, the API; PROTOCOL_CLASSIC or PROTOCOL_CLOUDFLARE in
    // protocol_mode once the checks have passed.
    char protocol[PROVIDER_SETTING_SIZE];
    int32_t protocol_mode;
    // The API's zone of the host names, when the operator gives it; empty: found by name.
    char zone_id[PROVIDER_SETTING_SIZE];
    // Empty when not given: only a public address is published.
    char private_addresses[PROVIDER_SETTING_SIZE];
    // PRIVATE_NO or PRIVATE_YES, from "private_addresses" once the checks have passed.
    int32_t private_mode;
    // How many address sources of a family must give the same address: 1 unless AGREE says more.
    char agree[PROVIDER_SETTING_SIZE];
    int32_t agree_count;
    // The file whose first line is the password, in place of PASSWORD; empty: none.
    char passwordfile[PROVIDER_SETTING_SIZE];
    // The update host's port; empty: the scheme's own (80 or 443), 0 in update_port then.
    char port[PROVIDER_SETTING_SIZE];
    int32_t update_port;
    // The operator's e-mail or web address, for a provider that asks for one in the User-Agent.
    char contact[PROVIDER_SETTING_SIZE];
};

constexpr int32_t PROTOCOL_CLASSIC = 0;
constexpr int32_t PROTOCOL_CLOUDFLARE = 1;

constexpr int32_t IPV6_NO = 0;
constexpr int32_t IPV6_YES = 1;
constexpr int32_t IPV6_ONLY = 2;

constexpr int32_t PRIVATE_NO = 0;
constexpr int32_t PRIVATE_YES = 1;

constexpr int32_t TLS_NO = 0;
constexpr int32_t TLS_YES = 1;
constexpr int32_t TLS_ALL = 2;

extern agent_settings_record agent_settings;

int parse_setting_line(const char *line, char *key, int key_size, char *value, int value_size);
// read_settings() and then finish_settings(); a profile, when PROVIDER names one, is read
// between the two.
int load_settings();
// Starting values and "KELVRA.INI" read: 1, or 0 after logging a file that cannot be opened.
int read_settings();
// The settings dump, the checks and the last addresses: 1, or 0 after logging the first refusal.
int finish_settings();
// A profile's value for a key that KELVRA.INI may set too, from the given line of the profile
// last named to set_profile_file(): kept unless KELVRA.INI gave the key. 1 when a profile may
// set the key, 0 when it may not.
int set_profile_setting(const char *key, const char *value, int line);
void set_profile_file(const char *path);
// TLS where no TLS line is written (neither in KELVRA.INI nor in a provider profile, whose own
// line holds): YES where SERVER names a provider, since the update carries the password, and
// NO for the built-in placeholder hosts.
int32_t default_tls_mode();
// 0 for a host name the agent can connect to, else why not: HOST_NAME_BAD or HOST_NAME_LONG.
constexpr int HOST_NAME_BAD = 1;
constexpr int HOST_NAME_LONG = 2;
int host_name_problem(const char *name);
// True when name reads as an IPv6 address other than an IPv4-mapped one; canonical then holds
// the one form inet_ntop writes (lower case, the longest run of zero groups as "::"), the only
// form a host may be given in, so that the text connected to is the text certified.
constexpr int IPV6_TEXT_SIZE = 46;
bool canonical_ipv6_form(const char *name, char canonical[IPV6_TEXT_SIZE]);
