#include "settings/settings.h"

#include "log/log.h"
#include "net/monitor.h"
#include "net/net_state.h"
#include "platform/ascii.h"
#include "platform/watch_state.h"
#include "settings/confirmed_for.h"
#include "settings/credential_files.h"
#include "settings/key_distance.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/number.h"
#include "settings/provider_keys.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

agent_settings_record agent_settings;

const provider_setting provider_settings[PROVIDER_SETTING_COUNT] = {
    {"SERVER", agent_settings.server, "Server"},
    {"CHECKIP", agent_settings.checkip, "Checkip"},
    {"TLS", agent_settings.tls, "Tls"},
    {"CAFILE", agent_settings.cafile, "Cafile"},
    {"ONCHANGE", agent_settings.onchange, "Onchange"},
    {"HOSTNAME", agent_settings.hostname, nullptr},
    {"IPV6", agent_settings.ipv6, "Ipv6"},
    {"CHECKIP6", agent_settings.checkip6, "Checkip6"},
    {"ADDRESS6", agent_settings.address6, "Address6"},
    {"IPV6PARAM", agent_settings.ipv6param, "Ipv6param"},
    {"PROVIDER", agent_settings.provider, "Provider"},
    {"PROTOCOL", agent_settings.protocol, "Protocol"},
    {"ZONEID", agent_settings.zone_id, "Zoneid"},
    {"PRIVATE", agent_settings.private_addresses, "Private"},
    {"AGREE", agent_settings.agree, "Agree"},
    {"PASSWORDFILE", agent_settings.passwordfile, "Passwordfile"},
    {"PORT", agent_settings.port, "Port"},
    {"CONTACT", agent_settings.contact, "Contact"},
};

bool provider_line_cut[PROVIDER_SETTING_COUNT];

namespace
{

constexpr int DUMP_SIZE = 4096;
constexpr size_t READ_PIECE_SIZE = 4096;
constexpr size_t FOLDER_NAME_SIZE = PATH_MAX;
// KELVRA.INI, or the credential of that name a unit handed over: what read_settings() read.
char settings_path[FOLDER_NAME_SIZE];

// The settings file read a piece at a time, handed out as the C library's fgets would: a line
// through its line feed, at most the buffer's size less one bytes of it.
struct settings_reader {
    int fd;
    // The bytes of piece from pos up to limit are read but not yet handed out; pos == limit means
    // a refill is due.
    size_t pos;
    size_t limit;
    // Stays set once a read gave nothing or failed, so the file is not read again.
    bool ended;
    char piece[READ_PIECE_SIZE];
};

// The next byte without taking it, or -1 at the end of the file.
int peek_byte(settings_reader &r)
{
    while (r.pos == r.limit && !r.ended) {
        ssize_t got = read(r.fd, r.piece, sizeof r.piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            r.ended = true;
            break;
        }
        r.pos = 0;
        r.limit = static_cast<size_t>(got);
    }
    // As an unsigned char a 0xFF byte is 255 and cannot be taken for the -1 of the end.
    return r.pos < r.limit ? static_cast<unsigned char>(r.piece[r.pos]) : -1;
}

bool next_line(settings_reader &r, char *line, size_t size)
{
    size_t n = 0;
    // With a 256-byte buffer, a line of 300 bytes comes as a piece of 255 and then one of 45.
    while (n < size - 1) {
        int c = peek_byte(r);
        if (c < 0)
            break;
        r.pos++;
        line[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return n > 0;
}

void set_text(char *field, int width, const char *value)
{
    copy_text(field, static_cast<size_t>(width), value);
}

// REFRESH has a dump line only when it was given.
bool refresh_given;
// The keys KELVRA.INI gave, which a profile's values do not replace.
bool text_given[16];
bool provider_given[PROVIDER_SETTING_COUNT];
// The profile line that gave a provider key its value; 0: none did.
int profile_lines[PROVIDER_SETTING_COUNT];
char profile_file[PATH_MAX];
// A profile's path and the words around it.
constexpr int PLACE_SIZE = PATH_MAX + 32;

void set_starting_values()
{
    watchdog_seconds = 0;
    active_socket = -1;
    memset(receive_buffer, 0, sizeof receive_buffer);
    receive_limit = 0;
    receive_pos = 0;
    run_flag = 1;
    monitor_tid = -1;
    memset(current_address, 0, sizeof current_address);
    memset(last_address, 0, sizeof last_address);

    memset(&agent_settings, 0, sizeof agent_settings);
    memset(provider_line_cut, 0, sizeof provider_line_cut);
    set_text(agent_settings.system, SYSTEM_SIZE, "kelvra");
    set_text(agent_settings.wildcard, WILDCARD_SIZE, "OFF");
    set_text(agent_settings.backmx, BACKMX_SIZE, "NO");
    set_text(agent_settings.offline, OFFLINE_SIZE, "NO");
    agent_settings.period_hours = 6;
    agent_settings.tls_mode = TLS_NO;
    agent_settings.host_name_count = 1;
    agent_settings.agree_count = 1;
    refresh_given = false;
    memset(text_given, 0, sizeof text_given);
    memset(provider_given, 0, sizeof provider_given);
    memset(profile_lines, 0, sizeof profile_lines);
    memset(profile_file, 0, sizeof profile_file);
    verbose_level = 0;
}

struct text_setting {
    const char *key;
    char *field;
    int width;
};

const text_setting text_settings[] = {
    {"USERID", agent_settings.userid, USERID_SIZE},
    {"PASSWORD", agent_settings.password, PASSWORD_SIZE},
    {"SYSTEM", agent_settings.system, SYSTEM_SIZE},
    {"WILDCARD", agent_settings.wildcard, WILDCARD_SIZE},
    {"MX", agent_settings.mx, MX_SIZE},
    {"BACKMX", agent_settings.backmx, BACKMX_SIZE},
    {"OFFLINE", agent_settings.offline, OFFLINE_SIZE},
};
constexpr int TEXT_SETTING_COUNT = sizeof text_settings / sizeof text_settings[0];
static_assert(TEXT_SETTING_COUNT <= sizeof text_given, "a given flag for each text setting");
// What a profile may set: the provider's hosts and protocol words, never an account, a program
// or a file of the operator's.
const char *const profile_settable[] = {"SERVER",   "CHECKIP",   "CHECKIP6", "TLS",
                                        "SYSTEM",   "WILDCARD",  "BACKMX",   "OFFLINE",
                                        "PROTOCOL", "IPV6PARAM", "PORT"};
const char *const number_keys[] = {"PERIOD", "VERBOSE", "REFRESH"};
enum { PERIOD_KEY, VERBOSE_KEY, REFRESH_KEY, NUMBER_KEY_COUNT };

void apply_setting(const char *key, const char *value)
{
    for (int i = 0; i < TEXT_SETTING_COUNT; i++) {
        if (strcmp(key, text_settings[i].key) == 0) {
            set_text(text_settings[i].field, text_settings[i].width, value);
            text_given[i] = true;
            return;
        }
    }
    if (strcmp(key, number_keys[PERIOD_KEY]) == 0)
        agent_settings.period_hours = decimal_value(value);
    else if (strcmp(key, number_keys[VERBOSE_KEY]) == 0)
        verbose_level = decimal_value(value);
    else if (strcmp(key, number_keys[REFRESH_KEY]) == 0) {
        agent_settings.refresh_days = decimal_value(value);
        refresh_given = true;
    }
}

// Every key the agent knows, by index; null past the last.
const char *known_key(int index)
{
    if (index < TEXT_SETTING_COUNT)
        return text_settings[index].key;
    // The three tables are numbered as one: index 12 less 7 text keys less 3 number keys is 2,
    // which is TLS.
    index -= TEXT_SETTING_COUNT;
    if (index < NUMBER_KEY_COUNT)
        return number_keys[index];
    index -= NUMBER_KEY_COUNT;
    return index < PROVIDER_SETTING_COUNT ? provider_settings[index].key : nullptr;
}

bool is_known_key(const char *key)
{
    for (int i = 0; known_key(i) != nullptr; i++)
        if (strcmp(key, known_key(i)) == 0)
            return true;
    return false;
}

// A typo keeps being ignored, as it always was, but never silently: the operator learns of it,
// and of the key it most likely meant.
void warn_unknown_key(const char *key)
{
    const char *nearest = nullptr;
    // One more than the limit, so that a key just within it is still taken; the < below keeps the
    // earlier key on a tie.
    int nearest_distance = KEY_TYPO_DISTANCE + 1;
    for (int i = 0; known_key(i) != nullptr; i++) {
        const char *candidate = known_key(i);
        int distance = key_distance(key, candidate);
        // The length test keeps short keys from matching just anything: "AB" is 2 edits from "MX",
        // its whole length, and gets no hint, while "MY" is 1 edit away and does.
        if (distance < nearest_distance && distance < static_cast<int>(strlen(candidate))) {
            nearest = candidate;
            nearest_distance = distance;
        }
    }
    if (nearest == nullptr)
        log_format(0, "*** WARNING - \"%s\" in \"KELVRA.INI\" is not a setting and is ignored.",
                   key);
    else
        log_format(0,
                   "*** WARNING - \"%s\" in \"KELVRA.INI\" is not a setting and is ignored (did "
                   "you mean \"%s\"?).",
                   key, nearest);
}

int provider_setting_index(const char *key)
{
    for (int i = 0; i < PROVIDER_SETTING_COUNT; i++)
        if (strcmp(key, provider_settings[i].key) == 0)
            return i;
    return -1;
}

// True when a line piece filled the whole read and its value may go on in the next piece.
bool line_goes_on(const char *line, settings_reader &reader)
{
    size_t length = strlen(line);
    // Only a full piece without a line feed can go on; one that holds a ';' is taken as ended
    // there.
    if (length < SETTINGS_LINE_SIZE - 1 || line[length - 1] == '\n' || strchr(line, ';') != nullptr)
        return false;
    // Peeking leaves the byte for next_line(). A line that fills the buffer exactly is followed by
    // its line end, so it does not count as cut.
    int next = peek_byte(reader);
    return next >= 0 && next != '\n' && next != '\r';
}

// A provider key takes its whole value: the line is parsed again into a line-sized buffer.
void apply_provider_setting(int index, const char *line, settings_reader &reader)
{
    char key[SETTINGS_KEY_SIZE];
    char value[PROVIDER_SETTING_SIZE];
    parse_setting_line(line, key, sizeof key, value, sizeof value);
    set_text(provider_settings[index].field, PROVIDER_SETTING_SIZE, value);
    provider_line_cut[index] = line_goes_on(line, reader);
    provider_given[index] = true;
}

// The dump goes out in one write, so it is in the file whole or not at all.
void write_settings_dump()
{
    char dump[DUMP_SIZE];
    // n is the length the text needs, not what was stored, so n >= DUMP_SIZE means it was cut. The
    // mask has a fixed length, so not even the password's length shows.
    int n =
        snprintf(dump, sizeof dump,
                 "Parsed KELVRA.INI Contents:\n"
                 "   Userid: %s\n"
                 "   Password: %s\n"
                 "   System: %s\n"
                 "   Hostname: %s\n"
                 "   Wildcard: %s\n"
                 "   Mx: %s\n"
                 "   Backmx: %s\n"
                 "   Offline: %s\n"
                 "   Period: %d hours\n"
                 "   Verbose: %d\n",
                 agent_settings.userid, "********", agent_settings.system, agent_settings.hostname,
                 agent_settings.wildcard, agent_settings.mx, agent_settings.backmx,
                 agent_settings.offline, agent_settings.period_hours, verbose_level.load());
    for (const provider_setting &setting : provider_settings) {
        // Once n is negative or past the buffer nothing more is added, as sizeof dump - n would
        // wrap around.
        if (n < 0 || n >= DUMP_SIZE || setting.field[0] == '\0' || setting.dump_label == nullptr)
            continue;
        int added = snprintf(dump + n, sizeof dump - static_cast<size_t>(n), "   %s: %s\n",
                             setting.dump_label, setting.field);
        n = added < 0 ? added : n + added;
    }
    if (refresh_given && n >= 0 && n < DUMP_SIZE) {
        int added = snprintf(dump + n, sizeof dump - static_cast<size_t>(n),
                             "   Refresh: %d days\n", agent_settings.refresh_days);
        n = added < 0 ? added : n + added;
    }
    if (n < 0 || n >= DUMP_SIZE) {
        log_message(0, "*** ERROR in load_settings() - the settings dump does not fit its buffer.");
        return;
    }
    log_raw(dump, static_cast<size_t>(n));
}

// The agent works in its current folder, which a service or a script may not make plain.
void log_settings_folder()
{
    char folder[FOLDER_NAME_SIZE];
    if (getcwd(folder, sizeof folder) == nullptr)
        log_format(0,
                   "*** ERROR - the agent looked for it in its current folder, whose name cannot "
                   "be read (%s).",
                   strerror(errno));
    else
        log_format(0, "*** ERROR - the agent looked for it in \"%s\".", folder);
}

} // namespace

int load_settings()
{
    return read_settings() && finish_settings();
}

void set_profile_file(const char *path)
{
    copy_text(profile_file, sizeof profile_file, path);
}

const char *setting_place(int index)
{
    return profile_place(profile_lines[index]);
}

const char *profile_place(int line)
{
    static char place[PLACE_SIZE];
    int n = snprintf(place, sizeof place, "line %d of \"%s\"", line, profile_file);
    if (line == 0 || n < 0 || n >= PLACE_SIZE)
        copy_text(place, sizeof place, "\"KELVRA.INI\"");
    return place;
}

int set_profile_setting(const char *key, const char *value, int line)
{
    bool settable = false;
    for (const char *name : profile_settable)
        settable = settable || strcmp(key, name) == 0;
    if (!settable)
        return 0;
    int provider = provider_setting_index(key);
    if (provider >= 0) {
        if (!provider_given[provider]) {
            set_text(provider_settings[provider].field, PROVIDER_SETTING_SIZE, value);
            profile_lines[provider] = line;
        }
        return 1;
    }
    for (int i = 0; i < TEXT_SETTING_COUNT; i++)
        if (strcmp(key, text_settings[i].key) == 0 && !text_given[i])
            set_text(text_settings[i].field, text_settings[i].width, value);
    return 1;
}

int read_settings()
{
    set_starting_values();

    settings_file_path(settings_path, sizeof settings_path);
    settings_reader reader;
    reader.fd = open(settings_path, O_RDONLY | O_CLOEXEC);
    reader.pos = 0;
    reader.limit = 0;
    reader.ended = false;
    if (reader.fd < 0) {
        log_message(0, "*** ERROR - \"KELVRA.INI\" file not found.");
        log_settings_folder();
        return 0;
    }
    char line[SETTINGS_LINE_SIZE];
    char key[SETTINGS_KEY_SIZE];
    char value[SETTINGS_VALUE_SIZE];
    // The pieces after the first of a line past 255 characters are parsed too, but were never
    // meant as keys: only a line's first piece is warned about.
    bool piece_starts_line = true;
    while (run_flag != 0 && next_line(reader, line, sizeof line)) {
        bool starts_line = piece_starts_line;
        piece_starts_line = strchr(line, '\n') != nullptr;
        parse_setting_line(line, key, sizeof key, value, sizeof value);
        if (key[0] != '\0' && !is_known_key(key)) {
            if (starts_line)
                warn_unknown_key(key);
            continue;
        }
        if (value[0] == '\0')
            continue;
        int provider = provider_setting_index(key);
        if (provider >= 0)
            apply_provider_setting(provider, line, reader);
        else
            apply_setting(key, value);
    }
    close(reader.fd);
    hold_host_names();
    return 1;
}

int finish_settings()
{
    if (log_file >= 0 && verbose_level >= 2)
        write_settings_dump();
    warn_readable_password(settings_path);

    // The API knows the account by its token alone.
    bool api = ascii_equal_ignoring_case(agent_settings.protocol, "CLOUDFLARE");
    if (!api && !is_graphic(static_cast<unsigned char>(agent_settings.userid[0]))) {
        log_message(0, "*** ERROR - No \"userid\" in \"KELVRA.INI\" file.");
        return 0;
    }
    if (!take_password_file())
        return 0;
    if (!is_graphic(static_cast<unsigned char>(agent_settings.password[0]))) {
        log_message(0, "*** ERROR - No \"password\" in \"KELVRA.INI\" file.");
        return 0;
    }
    if (!is_graphic(static_cast<unsigned char>(agent_settings.hostname[0]))) {
        log_message(0, "*** ERROR - No \"hostname\" in \"KELVRA.INI\" file.");
        return 0;
    }
    if (!check_provider_settings())
        return 0;
    load_last_address();
    if (agent_settings.ipv6_mode != IPV6_NO)
        load_last_address6();
    load_confirmed_for();
    return 1;
}
