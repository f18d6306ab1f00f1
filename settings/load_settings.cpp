#include "settings/settings.h"

#include "log/log.h"
#include "net/monitor.h"
#include "net/net_state.h"
#include "platform/ascii.h"
#include "settings/key_distance.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/number.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

agent_settings_record agent_settings;

namespace
{

constexpr int DUMP_SIZE = 4096;
constexpr size_t READ_PIECE_SIZE = 4096;
constexpr size_t FOLDER_NAME_SIZE = PATH_MAX;

// The settings file read a piece at a time, handed out as the C library's fgets would: a line
// through its line feed, at most the buffer's size less one bytes of it.
struct settings_reader {
    int fd;
    size_t pos;
    size_t limit;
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
    return r.pos < r.limit ? static_cast<unsigned char>(r.piece[r.pos]) : -1;
}

bool next_line(settings_reader &r, char *line, size_t size)
{
    size_t n = 0;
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

// The keys whose value is the whole line's, never cut to 127 characters.
struct provider_setting {
    const char *key;
    char *field;
    // Null for a key that has its line in the fixed part of the dump.
    const char *dump_label;
};

// In the order of their dump lines and of their checks.
const provider_setting provider_settings[] = {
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
};
constexpr int PROVIDER_SETTING_COUNT = sizeof provider_settings / sizeof provider_settings[0];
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
    IPV6PARAM_KEY
};

// REFRESH has a dump line only when it was given.
bool refresh_given;

// Set for a provider key whose last line went on past what one read of the file takes.
bool provider_line_cut[PROVIDER_SETTING_COUNT];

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
    refresh_given = false;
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
const char *const number_keys[] = {"PERIOD", "VERBOSE", "REFRESH"};
enum { PERIOD_KEY, VERBOSE_KEY, REFRESH_KEY, NUMBER_KEY_COUNT };

void apply_setting(const char *key, const char *value)
{
    for (const text_setting &setting : text_settings) {
        if (strcmp(key, setting.key) == 0) {
            set_text(setting.field, setting.width, value);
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
    int nearest_distance = KEY_TYPO_DISTANCE + 1;
    for (int i = 0; known_key(i) != nullptr; i++) {
        const char *candidate = known_key(i);
        int distance = key_distance(key, candidate);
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
    if (length < SETTINGS_LINE_SIZE - 1 || line[length - 1] == '\n' || strchr(line, ';') != nullptr)
        return false;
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
}

// The dump goes out in one write, so it is in the file whole or not at all.
void write_settings_dump()
{
    char dump[DUMP_SIZE];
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

bool check_line_whole(int index)
{
    if (!provider_line_cut[index])
        return true;
    log_format(0, "*** ERROR - \"%s\" in \"KELVRA.INI\" runs past the %d characters a line holds.",
               provider_settings[index].key, SETTINGS_LINE_SIZE - 1);
    return false;
}

// A given host name must be one, and keep to the prefix rule that tells the two hosts apart.
bool check_host_setting(int index, bool checkip)
{
    const char *key = provider_settings[index].key;
    const char *name = provider_settings[index].field;
    if (name[0] == '\0')
        return true;
    if (!check_line_whole(index))
        return false;
    int problem = host_name_problem(name);
    if (problem == HOST_NAME_LONG) {
        log_format(0, "*** ERROR - \"%s\" in \"KELVRA.INI\" is longer than %d characters.", key,
                   HOST_NAME_LIMIT);
        return false;
    }
    if (problem != 0) {
        log_format(0, "*** ERROR - \"%s\" in \"KELVRA.INI\" is not a host name.", key);
        return false;
    }
    if (ascii_starts_with_ignoring_case(name, "checkip") != checkip) {
        log_format(0, "*** ERROR - \"%s\" in \"KELVRA.INI\" must %sbegin with \"checkip\".", key,
                   checkip ? "" : "not ");
        return false;
    }
    return true;
}

bool check_tls_setting()
{
    const char *word = agent_settings.tls;
    if (word[0] == '\0' || ascii_equal_ignoring_case(word, "NO"))
        agent_settings.tls_mode = TLS_NO;
    else if (ascii_equal_ignoring_case(word, "YES"))
        agent_settings.tls_mode = TLS_YES;
    else if (ascii_equal_ignoring_case(word, "ALL"))
        agent_settings.tls_mode = TLS_ALL;
    else {
        log_message(0, "*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL.");
        return false;
    }
    return true;
}

// Only that it can be read: whether it holds certificates is found when TLS starts.
bool check_cafile_setting()
{
    const char *path = agent_settings.cafile;
    if (path[0] == '\0')
        return true;
    if (!check_line_whole(CAFILE_KEY))
        return false;
    FILE *file = fopen(path, "r");
    int error = errno;
    if (file != nullptr) {
        clearerr(file);
        getc(file);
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

// Only a list of names takes the whole line; one name is cut as any other value is.
void hold_host_names()
{
    char *names = agent_settings.hostname;
    if (strchr(names, ',') == nullptr)
        memset(names + SETTINGS_VALUE_SIZE - 1, 0, HOSTNAME_SIZE - SETTINGS_VALUE_SIZE + 1);
}

// Several names go to the provider as one comma-separated list with no blanks, each a host name.
bool check_host_names()
{
    char *names = agent_settings.hostname;
    if (strchr(names, ',') == nullptr)
        return true;
    if (!check_line_whole(HOSTNAME_KEY))
        return false;
    char list[HOSTNAME_SIZE] = "";
    size_t length = 0;
    int count = 0;
    for (const char *name = names; name != nullptr; count++) {
        const char *comma = strchr(name, ',');
        size_t end = comma != nullptr ? static_cast<size_t>(comma - name) : strlen(name);
        char one[HOSTNAME_SIZE] = "";
        size_t start = 0;
        while (start < end && name[start] == ' ')
            start++;
        while (end > start && name[end - 1] == ' ')
            end--;
        memcpy(one, name + start, end - start);
        if (host_name_problem(one) != 0) {
            log_format(0, "*** ERROR - \"HOSTNAME\" in \"KELVRA.INI\": \"%s\" is not a host name.",
                       one);
            return false;
        }
        if (count > 0)
            list[length++] = ',';
        memcpy(list + length, one, end - start);
        length += end - start;
        name = comma != nullptr ? comma + 1 : nullptr;
    }
    if (count > HOST_NAMES_LIMIT) {
        log_format(0,
                   "*** ERROR - \"HOSTNAME\" in \"KELVRA.INI\" holds %d host names; one request "
                   "takes at most %d.",
                   count, HOST_NAMES_LIMIT);
        return false;
    }
    copy_text(names, HOSTNAME_SIZE, list);
    agent_settings.host_name_count = count;
    return true;
}

bool check_refresh_setting()
{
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
    const char *word = agent_settings.ipv6;
    if (word[0] == '\0' || ascii_equal_ignoring_case(word, "NO"))
        agent_settings.ipv6_mode = IPV6_NO;
    else if (ascii_equal_ignoring_case(word, "YES"))
        agent_settings.ipv6_mode = IPV6_YES;
    else if (ascii_equal_ignoring_case(word, "ONLY"))
        agent_settings.ipv6_mode = IPV6_ONLY;
    else {
        log_message(0, "*** ERROR - \"IPV6\" in \"KELVRA.INI\" must be NO, YES or ONLY.");
        return false;
    }
    return true;
}

// CHECK, or INTERFACE and a name the kernel could have given an interface.
bool check_address6_setting()
{
    const char *value = agent_settings.address6;
    if (value[0] == '\0' || ascii_equal_ignoring_case(value, "CHECK"))
        return true;
    const char prefix[] = "INTERFACE ";
    if (ascii_starts_with_ignoring_case(value, prefix)) {
        const char *name = value + sizeof prefix - 1;
        size_t length = strlen(name);
        if (length > 0 && length < INTERFACE_NAME_SIZE && strpbrk(name, " /") == nullptr &&
            strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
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

// The name goes into the request as it is: nothing in it may change what the request says.
bool check_ipv6param_setting()
{
    const char *name = agent_settings.ipv6param;
    size_t length = strlen(name);
    bool usable = length <= PARAMETER_NAME_LIMIT;
    for (size_t i = 0; i < length && usable; i++)
        usable = ascii_is_alnum(name[i]) || name[i] == '_';
    if (!usable)
        log_format(0,
                   "*** ERROR - \"IPV6PARAM\" in \"KELVRA.INI\" must be at most %d letters, "
                   "digits and \"_\".",
                   PARAMETER_NAME_LIMIT);
    return usable;
}

bool check_checkip6_needed()
{
    if (agent_settings.ipv6_mode == IPV6_NO || agent_settings.interface6[0] != '\0' ||
        agent_settings.checkip6[0] != '\0')
        return true;
    log_message(0, "*** ERROR - No \"CHECKIP6\" in \"KELVRA.INI\": IPV6 needs it unless "
                   "ADDRESS6 is INTERFACE.");
    return false;
}

bool check_ipv6_settings()
{
    return check_line_whole(IPV6_KEY) && check_ipv6_setting() &&
           check_host_setting(CHECKIP6_KEY, true) && check_line_whole(ADDRESS6_KEY) &&
           check_address6_setting() && check_line_whole(IPV6PARAM_KEY) &&
           check_ipv6param_setting() && check_checkip6_needed();
}

bool check_provider_settings()
{
    return check_host_setting(SERVER_KEY, false) && check_host_setting(CHECKIP_KEY, true) &&
           check_line_whole(TLS_KEY) && check_tls_setting() && check_cafile_setting() &&
           check_host_names() && check_refresh_setting() && check_onchange_setting() &&
           check_ipv6_settings();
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
    set_starting_values();

    settings_reader reader;
    reader.fd = open("KELVRA.INI", O_RDONLY | O_CLOEXEC);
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

    if (log_file >= 0 && verbose_level >= 2)
        write_settings_dump();

    if (!is_graphic(static_cast<unsigned char>(agent_settings.userid[0]))) {
        log_message(0, "*** ERROR - No \"userid\" in \"KELVRA.INI\" file.");
        return 0;
    }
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
    return 1;
}
