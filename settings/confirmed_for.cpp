/*
 * Keeps the settings that shape an update in a state file, one "KEY: value" line each, and finds
 * which of them differ from the current ones. load_confirmed_for() reads the file and leaves its
 * result in settings_changed and confirmed_for_missing; save_confirmed_for() writes the current
 * values and then clears both. Both take their values from fact_value(), so what is compared has
 * the form that was written. IPV6's mode must be set before either runs, as it is used as an array
 * index.
 */
#include "settings/confirmed_for.h"

#include "log/log.h"
#include "settings/settings.h"
#include "settings/state_file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

char settings_changed[CHANGED_KEYS_SIZE];
bool confirmed_for_missing;

namespace
{

const char confirmed_for_file[] = "LASTFOR.TXT";
// 16 hexadecimal digits and the terminating null.
constexpr int DIGEST_TEXT_SIZE = 17;
constexpr uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325u;
constexpr uint64_t FNV_PRIME = 0x100000001b3u;

// What an update tells the provider besides the address, and to whom; in the file's order.
enum {
    USERID_FACT,
    HOSTNAME_FACT,
    SERVER_FACT,
    PROVIDER_FACT,
    SYSTEM_FACT,
    WILDCARD_FACT,
    MX_FACT,
    BACKMX_FACT,
    OFFLINE_FACT,
    IPV6_FACT,
    IPV6PARAM_FACT,
    FACT_COUNT
};
// Indexed by the enum above: a new fact needs its name at the same place here and a case in
// fact_value(), whose default answers for IPV6PARAM.
const char *const fact_keys[FACT_COUNT] = {"USERID",  "HOSTNAME", "SERVER",   "PROVIDER",
                                           "SYSTEM",  "WILDCARD", "MX",       "BACKMX",
                                           "OFFLINE", "IPV6",     "IPV6PARAM"};

// A change of account counts, but the file names none: USERID is kept as its 64-bit FNV-1a
// digest, which tells a change and no more.
void userid_digest(char *text)
{
    uint64_t hash = FNV_OFFSET_BASIS;
    for (const char *p = agent_settings.userid; *p != '\0'; p++)
        hash = (hash ^ static_cast<unsigned char>(*p)) * FNV_PRIME;
    snprintf(text, DIGEST_TEXT_SIZE, "%016" PRIx64, hash);
}

// digest needs DIGEST_TEXT_SIZE bytes and is written for USERID alone; the other values are
// returned where they stand, not copied.
const char *fact_value(int fact, char *digest)
{
    static const char *const ipv6_words[] = {"NO", "YES", "ONLY"};
    const agent_settings_record &s = agent_settings;
    switch (fact) {
    case USERID_FACT:
        userid_digest(digest);
        return digest;
    case HOSTNAME_FACT:
        return s.hostname;
    case SERVER_FACT:
        return s.server;
    case PROVIDER_FACT:
        return s.provider;
    case SYSTEM_FACT:
        return s.system;
    case WILDCARD_FACT:
        return s.wildcard;
    case MX_FACT:
        return s.mx;
    case BACKMX_FACT:
        return s.backmx;
    case OFFLINE_FACT:
        return s.offline;
    case IPV6_FACT:
        return ipv6_words[s.ipv6_mode];
    default:
        return s.ipv6param;
    }
}

// The file's line for the key, without its line feed; false when it has none.
bool recorded_value(const char *text, const char *key, char *value, size_t size)
{
    size_t key_length = strlen(key);
    for (const char *line = text; *line != '\0';) {
        const char *end = strchr(line, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        // The colon right after the key keeps IPV6 from matching the line "IPV6PARAM: x"; the + 2
        // still admits an empty value.
        if (length >= key_length + 2 && strncmp(line, key, key_length) == 0 &&
            line[key_length] == ':' && line[key_length + 1] == ' ') {
            size_t value_length = length - key_length - 2;
            if (value_length >= size)
                value_length = size - 1;
            memcpy(value, line + key_length + 2, value_length);
            value[value_length] = '\0';
            return true;
        }
        // The last line has no line feed, so this step lands on the terminating null and ends the
        // loop.
        line += end != nullptr ? length + 1 : length;
    }
    return false;
}

void note_changed(const char *key)
{
    // Appends to what is there: MX noted after HOSTNAME gives "HOSTNAME, MX".
    size_t used = strlen(settings_changed);
    snprintf(settings_changed + used, sizeof settings_changed - used, "%s%s", used > 0 ? ", " : "",
             key);
}

} // namespace

void load_confirmed_for()
{
    memset(settings_changed, 0, sizeof settings_changed);
    char text[STATE_TEXT_SIZE];
    // A longer file is cut, and so differs.
    confirmed_for_missing = read_state_file(confirmed_for_file, text, sizeof text) < 0;
    // Without a record no key is listed as changed; confirmed_for_missing alone tells this from a
    // record that matches.
    if (confirmed_for_missing)
        return;
    char digest[DIGEST_TEXT_SIZE];
    char recorded[PROVIDER_SETTING_SIZE];
    for (int fact = 0; fact < FACT_COUNT; fact++) {
        const char *value = fact_value(fact, digest);
        // A key the file does not name yet is changed only when it is given.
        bool same = recorded_value(text, fact_keys[fact], recorded, sizeof recorded)
                        ? strcmp(recorded, value) == 0
                        : value[0] == '\0';
        if (!same)
            note_changed(fact_keys[fact]);
    }
}

int save_confirmed_for()
{
    char text[STATE_TEXT_SIZE];
    char digest[DIGEST_TEXT_SIZE];
    int n = 0;
    for (int fact = 0; fact < FACT_COUNT && n >= 0 && n < STATE_TEXT_SIZE; fact++) {
        int added = snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s%s: %s",
                             fact > 0 ? "\n" : "", fact_keys[fact], fact_value(fact, digest));
        // snprintf returns the full length even when it cuts the text, so n reaching
        // STATE_TEXT_SIZE marks a cut and a negative n an error; either ends the loop.
        n = added < 0 ? added : n + added;
    }
    if (n < 0 || n >= STATE_TEXT_SIZE) {
        log_format(0, "*** ERROR in save_confirmed_for() - \"%s\" does not fit its buffer.",
                   confirmed_for_file);
        return 0;
    }
    if (!write_state_file(confirmed_for_file, text))
        return 0;
    // Reached only once the file is written: after a failure the changes stay noted.
    memset(settings_changed, 0, sizeof settings_changed);
    confirmed_for_missing = false;
    return 1;
}
