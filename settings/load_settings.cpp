#include "settings/settings.h"

#include "log/log.h"
#include "net/monitor.h"
#include "net/net_state.h"
#include "settings/last_address.h"
#include "settings/number.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

agent_settings_record agent_settings;

namespace
{

constexpr int DUMP_SIZE = 2048;
constexpr size_t READ_PIECE_SIZE = 4096;

// The settings file read a piece at a time, handed out as the C library's fgets would: a line
// through its line feed, at most the buffer's size less one bytes of it.
struct settings_reader {
    int fd;
    size_t pos;
    size_t limit;
    bool ended;
    char piece[READ_PIECE_SIZE];
};

bool next_line(settings_reader &r, char *line, size_t size)
{
    size_t n = 0;
    while (n < size - 1) {
        if (r.pos == r.limit) {
            if (r.ended)
                break;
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
        char c = r.piece[r.pos++];
        line[n++] = c;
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
    set_text(agent_settings.system, SYSTEM_SIZE, "kelvra");
    set_text(agent_settings.wildcard, WILDCARD_SIZE, "OFF");
    set_text(agent_settings.backmx, BACKMX_SIZE, "NO");
    set_text(agent_settings.offline, OFFLINE_SIZE, "NO");
    agent_settings.period_hours = 6;
    verbose_level = 0;
}

struct text_setting {
    const char *key;
    char *field;
    int width;
};

void apply_setting(const char *key, const char *value)
{
    const text_setting texts[] = {
        {"USERID", agent_settings.userid, USERID_SIZE},
        {"PASSWORD", agent_settings.password, PASSWORD_SIZE},
        {"SYSTEM", agent_settings.system, SYSTEM_SIZE},
        {"HOSTNAME", agent_settings.hostname, HOSTNAME_SIZE},
        {"WILDCARD", agent_settings.wildcard, WILDCARD_SIZE},
        {"MX", agent_settings.mx, MX_SIZE},
        {"BACKMX", agent_settings.backmx, BACKMX_SIZE},
        {"OFFLINE", agent_settings.offline, OFFLINE_SIZE},
    };
    for (const text_setting &setting : texts) {
        if (strcmp(key, setting.key) == 0) {
            set_text(setting.field, setting.width, value);
            return;
        }
    }
    if (strcmp(key, "PERIOD") == 0)
        agent_settings.period_hours = decimal_value(value);
    else if (strcmp(key, "VERBOSE") == 0)
        verbose_level = decimal_value(value);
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
    if (n < 0 || n >= DUMP_SIZE) {
        log_message(0, "*** ERROR in load_settings() - the settings dump does not fit its buffer.");
        return;
    }
    log_raw(dump, static_cast<size_t>(n));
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
        return 0;
    }
    char line[SETTINGS_LINE_SIZE];
    char key[SETTINGS_KEY_SIZE];
    char value[SETTINGS_VALUE_SIZE];
    while (run_flag != 0 && next_line(reader, line, sizeof line)) {
        parse_setting_line(line, key, sizeof key, value, sizeof value);
        if (value[0] != '\0')
            apply_setting(key, value);
    }
    close(reader.fd);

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
    load_last_address();
    return 1;
}
