#pragma once

// The keys whose value is the whole line's, never cut to 127 characters: the table the loader
// fills and the checks that read it.

struct provider_setting {
    const char *key;
    char *field;
    // Null for a key that has its line in the fixed part of the dump.
    const char *dump_label;
};

enum {
    SERVER_KEY,
    CHECKIP_KEY,
    TLS_KEY,
    CAFILE_KEY,
    ONCHANGE_KEY,
    HOSTNAME_KEY,
    IPV6_KEY,
    CHECKIP6_KEY,
    ADDRESS6_KEY,
    IPV6PARAM_KEY,
    PROVIDER_KEY,
    PROTOCOL_KEY,
    ZONEID_KEY,
    PRIVATE_KEY,
    AGREE_KEY,
    PASSWORDFILE_KEY,
    PORT_KEY,
    CONTACT_KEY,
    PROVIDER_SETTING_COUNT
};

// In the order of their dump lines and of their checks.
extern const provider_setting provider_settings[PROVIDER_SETTING_COUNT];

// Set for a provider key whose last line went on past what one read of the file takes.
extern bool provider_line_cut[PROVIDER_SETTING_COUNT];

// False, after logging it, when the key's line went on past what one read of the file takes.
bool check_line_whole(int index);

// Only a list of names takes the whole line; one name is cut as any other value is.
void hold_host_names();

// Where the key's value was written, for the messages about it: "KELVRA.INI" in quotes, or the
// profile line that gave it ("line 3 of "/path/name.ini""). Valid until the next call.
const char *setting_place(int index);
// The same for a line of the profile (0: "KELVRA.INI").
const char *profile_place(int line);

// A value's checks as KELVRA.INI's get them, with the place named in their messages: a host
// name, a source list (tidied in place), an IPV6PARAM name, a PORT. False after logging the
// refusal.
bool check_host_value(const char *key, const char *name, const char *place);
bool check_source_value(const char *key, char *list, const char *place);
bool check_ipv6param_value(const char *name, const char *place);
bool check_port_value(const char *value, const char *place);

// Each provider key's value checked, in table order; the first refusal is logged and ends it.
bool check_provider_settings();
