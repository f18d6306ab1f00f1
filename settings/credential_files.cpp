/*
 * Decides where the settings and the password are read from. settings_file_path() runs first and
 * picks the credential or the local file. Once the settings are parsed, warn_readable_password()
 * looks at the file's mode, and only then does take_password_file() turn PASSWORDFILE into a path
 * and copy its first line into agent_settings.password. The order matters: after that copy the
 * field no longer tells whether its value was written in the settings file.
 */
#include "settings/credential_files.h"

#include "log/log.h"
#include "settings/provider_keys.h"
#include "settings/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr size_t FILE_NAME_SIZE = PATH_MAX;
const char SETTINGS_NAME[] = "KELVRA.INI";

// The file's path: PASSWORDFILE itself when absolute, else a credential's name in the folder
// that systemd's LoadCredential= fills. False after logging why there is none.
bool password_file_path(char *path)
{
    const char *value = agent_settings.passwordfile;
    int n = 0;
    if (value[0] == '/') {
        n = snprintf(path, FILE_NAME_SIZE, "%s", value);
    } else {
        const char *folder = getenv("CREDENTIALS_DIRECTORY");
        // A credential is a plain file name inside the folder, so "sub/pw" and ".." are refused:
        // they would lead elsewhere.
        if (strchr(value, '/') != nullptr || strcmp(value, ".") == 0 || strcmp(value, "..") == 0) {
            log_format(0,
                       "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" must be an absolute path or "
                       "the name of a credential: \"%s\".",
                       value);
            return false;
        }
        if (folder == nullptr || folder[0] == '\0') {
            log_format(0,
                       "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" names the credential "
                       "\"%s\", but the agent was given no credentials ($CREDENTIALS_DIRECTORY "
                       "is not set).",
                       value);
            return false;
        }
        n = snprintf(path, FILE_NAME_SIZE, "%s/%s", folder, value);
    }
    // snprintf() returns the length the whole path needs, so n equal to FILE_NAME_SIZE already
    // means the last character was cut, and a cut path could name another file.
    if (n < 0 || static_cast<size_t>(n) >= FILE_NAME_SIZE) {
        log_format(0,
                   "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" gives a path longer than %zu "
                   "characters.",
                   FILE_NAME_SIZE - 1);
        return false;
    }
    return true;
}

// The first line, its line end taken off; one byte more than a password holds tells it is too
// long.
int read_first_line(const char *path, char *line, size_t size, int *error)
{
    // O_CLOEXEC keeps the descriptor out of programs the agent starts; O_NOCTTY keeps a path to a
    // terminal from making it the controlling one.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    size_t length = 0;
    // One read() may give less than a line, as from a pipe, so pieces are gathered until a line
    // feed, the end of the file or size - 1 bytes, which leaves room for the closing zero.
    while (length < size - 1) {
        ssize_t got = read(fd, line + length, size - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = errno;
            // errno is saved before this, since close() may overwrite it.
            close(fd);
            return -1;
        }
        if (got == 0)
            break;
        length += static_cast<size_t>(got);
        if (memchr(line, '\n', length) != nullptr)
            break;
    }
    close(fd);
    line[length] = '\0';
    char *end = strchr(line, '\n');
    if (end != nullptr)
        *end = '\0';
    // Measured again after the cut: "secret\r\n" comes in as 8 bytes, is 7 without the line feed
    // and 6 without the carriage return.
    length = strlen(line);
    if (length > 0 && line[length - 1] == '\r')
        line[--length] = '\0';
    return static_cast<int>(length);
}

} // namespace

bool take_password_file()
{
    if (agent_settings.passwordfile[0] == '\0')
        return true;
    if (agent_settings.password[0] != '\0') {
        log_message(0, "*** ERROR - \"PASSWORD\" and \"PASSWORDFILE\" in \"KELVRA.INI\" exclude "
                       "each other: keep one.");
        return false;
    }
    char path[FILE_NAME_SIZE];
    if (!check_line_whole(PASSWORDFILE_KEY) || !password_file_path(path))
        return false;
    char line[PASSWORD_SIZE + 1];
    int error = 0;
    int length = read_first_line(path, line, sizeof line, &error);
    if (length < 0) {
        log_format(0, "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" cannot be read: \"%s\" (%s).",
                   path, strerror(error));
        return false;
    }
    // An empty line fails at once. The cast makes a UTF-8 byte such as 0xC3 count as 195; as a
    // signed char it would be negative and refused. A tab (0x09) is refused, a space is not.
    bool printable = length > 0;
    for (int i = 0; i < length && printable; i++)
        printable = static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7F;
    if (!printable) {
        log_format(0,
                   "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\": the first line of \"%s\" is "
                   "empty or holds control characters.",
                   path);
        memset(line, 0, sizeof line);
        return false;
    }
    if (length >= SETTINGS_VALUE_SIZE) {
        log_format(0,
                   "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\": the first line of \"%s\" is "
                   "longer than the %d characters a password holds.",
                   path, SETTINGS_VALUE_SIZE - 1);
        memset(line, 0, sizeof line);
        return false;
    }
    memcpy(agent_settings.password, line, static_cast<size_t>(length) + 1);
    memset(line, 0, sizeof line);
    return true;
}

void warn_readable_password(const char *settings_path)
{
    if (agent_settings.password[0] == '\0')
        return;
    char name[FILE_NAME_SIZE];
    const char *kept = getenv("CONFIGURATION_DIRECTORY");
    int n = 0;
    if (kept != nullptr && kept[0] == '/') {
        n = snprintf(name, sizeof name, "%s/%s", kept, SETTINGS_NAME);
    } else if (strcmp(settings_path, SETTINGS_NAME) != 0) {
        // A credential is readable by the agent alone, and where it came from is not known.
        return;
    } else {
        char folder[FILE_NAME_SIZE];
        // In the root folder this gives "/KELVRA.INI", not "//KELVRA.INI"; when the folder's name
        // cannot be had, the bare file name still serves stat().
        n = getcwd(folder, sizeof folder) == nullptr
                ? snprintf(name, sizeof name, "%s", SETTINGS_NAME)
                : snprintf(name, sizeof name, "%s/%s", strcmp(folder, "/") == 0 ? "" : folder,
                           SETTINGS_NAME);
    }
    struct stat st;
    // A file that cannot be looked at from here cannot be read from here either.
    if (n < 0 || static_cast<size_t>(n) >= sizeof name || stat(name, &st) != 0 ||
        (st.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return;
    // Mode 0640 gets here through its group read bit; 0600 and 0622 do not, as only read bits
    // count.
    log_format(0,
               "*** WARNING - \"%s\" holds the PASSWORD and others than its owner may read it "
               "(mode %03o): chmod 600 \"%s\".",
               name, static_cast<unsigned>(st.st_mode & 0777), name);
}

void settings_file_path(char *path, size_t size)
{
    const char *folder = getenv("CREDENTIALS_DIRECTORY");
    int n = folder == nullptr || folder[0] != '/'
                ? -1
                : snprintf(path, size, "%s/%s", folder, SETTINGS_NAME);
    // F_OK asks only whether the file exists: a unit that hands over just the password leaves the
    // settings to the current folder, while an unreadable credential is still chosen and fails
    // when opened.
    if (n > 0 && static_cast<size_t>(n) < size && access(path, F_OK) == 0)
        return;
    snprintf(path, size, "%s", SETTINGS_NAME);
}
