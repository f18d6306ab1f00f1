/*
 * Finds the profile that PROVIDER names in a list of folders, reads it whole into memory and
 * applies it line by line to active_profile or, for keys KELVRA.INI has too, to the settings.
 * load_profile_from() runs the steps in order: open_profile(), read_profile(), apply_profile(); a
 * step that fails logs why and ends the load with 0. A profile_reading carries what must wait for
 * the last line, such as the template's host and scheme, which give way to SERVER and TLS lines
 * wherever these stand. A failed load can leave active_profile partly filled, so the result has to
 * be checked.
 */
#include "provider/profile.h"

#include "log/log.h"
#include "log/mask.h"
#include "platform/ascii.h"
#include "profile_folders.h"
#include "provider/request_form.h"
#include "provider/update_spacing.h"
#include "provider/user_agent.h"
#include "settings/provider_keys.h"
#include "settings/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// Zero in a field is its default: EITHER for the connection, OWN for the IPv6 form, no limits, and
// all host names in one request.
provider_profile active_profile;

namespace
{

// The names listed when PROVIDER names none there is: at most this many, in this much text.
constexpr int LISTED_NAMES_LIMIT = 64;
constexpr int NAME_LIST_SIZE = 384;
constexpr char PROFILE_SUFFIX[] = ".ini";

// The name becomes part of a path, so "/" and "." are left out: "../x" is refused and a name
// cannot lead out of its folder. The length is passed in because list_profiles() hands over file
// names with the suffix still on.
bool name_usable(const char *name, size_t length)
{
    if (length == 0 || length > PROFILE_NAME_LIMIT)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9') ||
              name[i] == '-'))
            return false;
    return true;
}

// 1 with the file open in fd, 0 when the folder holds none by that name, -1 after logging.
int open_profile(const char *folder, const char *name, char *path, int *fd)
{
    // snprintf returns the length the whole path needs, so PATH_MAX or more means it was cut, and
    // a cut path could name another file.
    int n = snprintf(path, PATH_MAX, "%s/%s%s", folder, name, PROFILE_SUFFIX);
    if (n < 0 || n >= PATH_MAX) {
        log_format(0, "*** ERROR - the profile path in \"%s\" is longer than %d characters.",
                   folder, PATH_MAX - 1);
        return -1;
    }
    *fd = open(path, O_RDONLY | O_CLOEXEC);
    if (*fd >= 0)
        return 1;
    // A missing file or folder lets the search go on. Any other failure, such as a lack of
    // permission, ends it, so an unreadable profile is not quietly replaced by one of the same
    // name in a later folder.
    if (errno == ENOENT || errno == ENOTDIR)
        return 0;
    log_format(0, "*** ERROR - the profile \"%s\" cannot be read (%s).", path, strerror(errno));
    return -1;
}

bool name_before(const char *a, const char *b)
{
    return strcmp(a, b) < 0;
}

// The profile names the folders hold, each once, in order, joined by ", ".
void list_profiles(const char *const *folders, int folder_count, char *list)
{
    char names[LISTED_NAMES_LIMIT][PROFILE_NAME_LIMIT + 1];
    // These point into names, so sorting moves pointers and leaves the 33-byte rows where they
    // are.
    const char *sorted[LISTED_NAMES_LIMIT];
    int count = 0;
    int more = 0;
    for (int f = 0; f < folder_count; f++) {
        DIR *dir = opendir(folders[f]);
        // A folder that cannot be opened just adds no names; the list only serves a message that
        // is logged anyway.
        if (dir == nullptr)
            continue;
        for (const dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
            size_t length = strlen(entry->d_name);
            // For a name shorter than the suffix this wraps round to a huge number, which is why
            // the length test must stay first in the condition below. "abc.ini" has length 7 and
            // stem 3; ".ini" alone is skipped.
            size_t stem = length - (sizeof PROFILE_SUFFIX - 1);
            if (length <= sizeof PROFILE_SUFFIX - 1 ||
                strcmp(entry->d_name + stem, PROFILE_SUFFIX) != 0 ||
                !name_usable(entry->d_name, stem))
                continue;
            bool known = false;
            for (int i = 0; i < count && !known; i++)
                known = strlen(names[i]) == stem && memcmp(names[i], entry->d_name, stem) == 0;
            if (known)
                continue;
            // A full table still counts what it cannot take, for the "and N more" at the end.
            if (count == LISTED_NAMES_LIMIT) {
                more++;
                continue;
            }
            // memcpy brings no zero along, so the row is cleared first; name_usable() has held
            // stem to 32, which leaves the last byte zero.
            memset(names[count], 0, sizeof names[count]);
            memcpy(names[count], entry->d_name, stem);
            sorted[count] = names[count];
            count++;
        }
        closedir(dir);
    }
    std::sort(sorted, sorted + count, name_before);
    size_t length = 0;
    list[0] = '\0';
    for (int i = 0; i < count; i++) {
        int n =
            snprintf(list + length, NAME_LIST_SIZE - length, "%s%s", i == 0 ? "" : ", ", sorted[i]);
        // The zero put back at length removes the name that was cut, and it joins more with those
        // after it: 10 names with the failure at i = 7 add 3.
        if (n < 0 || static_cast<size_t>(n) >= NAME_LIST_SIZE - length) {
            more += count - i;
            list[length] = '\0';
            break;
        }
        length += static_cast<size_t>(n);
    }
    if (more > 0)
        snprintf(list + length, NAME_LIST_SIZE - length, " and %d more", more);
    else if (count == 0)
        snprintf(list, NAME_LIST_SIZE, "none");
}

// The whole file, when it fits the limit: its length, or -1 after logging.
int read_profile(int fd, const char *path, char *bytes)
{
    int length = 0;
    // read may give less than was asked for, so only a result of 0 marks the end of the file.
    for (;;) {
        ssize_t got = read(fd, bytes + length, static_cast<size_t>(PROFILE_FILE_LIMIT - length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            log_format(0, "*** ERROR - the profile \"%s\" cannot be read (%s).", path,
                       strerror(errno));
            return -1;
        }
        if (got == 0)
            return length;
        length += static_cast<int>(got);
        // A full buffer counts as too long without a look at what follows: 16383 bytes pass, 16384
        // do not. Without this the next read would ask for 0 bytes, and its 0 would pass for the
        // end of the file.
        if (length == PROFILE_FILE_LIMIT) {
            log_format(0, "*** ERROR - the profile \"%s\" is longer than %d bytes.", path,
                       PROFILE_FILE_LIMIT - 1);
            return -1;
        }
    }
}

// A value for a key KELVRA.INI has too must be one the agent could use, wherever it ends up: it
// gets the checks KELVRA.INI's value gets, a list of sources tidied as there.
bool value_usable(const char *key, char *value, int number)
{
    const char *place = profile_place(number);
    if (strcmp(key, "SERVER") == 0)
        return check_host_value(key, value, place);
    if (strcmp(key, "CHECKIP") == 0 || strcmp(key, "CHECKIP6") == 0)
        return check_source_value(key, value, place);
    if (strcmp(key, "IPV6PARAM") == 0)
        return check_ipv6param_value(value, place);
    if (strcmp(key, "PORT") == 0)
        return check_port_value(value, place);
    if (strcmp(key, "TLS") == 0 && !ascii_equal_ignoring_case(value, "NO") &&
        !ascii_equal_ignoring_case(value, "YES") && !ascii_equal_ignoring_case(value, "ALL")) {
        log_format(0, "*** ERROR - line %d of \"%s\": \"TLS\" must be NO, YES or ALL.", number,
                   active_profile.path);
        return false;
    }
    // Other keys pass unchecked here; set_profile_setting() then decides whether a profile may set
    // them.
    return true;
}

// What the profile's lines said of the update host, for the template's host and scheme to fill.
struct profile_reading {
    // Set by a SERVER line with a value, before or after REQUEST; the template's host is then not
    // used. tls_given does the same for the scheme.
    bool server_given;
    bool tls_given;
    char template_host[PROVIDER_SETTING_SIZE];
    int template_scheme;
    // The line of the last template accepted, handed on with the SERVER and TLS settings drawn
    // from it.
    int template_line;
    int user_agent_line;
};

bool apply_request_line(const char *value, int number, profile_reading &reading)
{
    // The host and scheme of an earlier REQUEST line go with its template, or they would still set
    // SERVER and TLS at the end.
    if (ascii_equal_ignoring_case(value, "CLASSIC")) {
        memset(active_profile.request, 0, sizeof active_profile.request);
        reading.template_host[0] = '\0';
        reading.template_scheme = TEMPLATE_NO_SCHEME;
        return true;
    }
    // Host and scheme may already be written into reading when a problem is found; that does no
    // harm, as the false returned ends the load before they are used.
    const char *problem = template_problem(value, reading.template_host,
                                           sizeof reading.template_host, &reading.template_scheme);
    if (problem != nullptr) {
        log_format(0, "*** ERROR - line %d of \"%s\": the REQUEST template cannot be used: %s.",
                   number, active_profile.path, problem);
        return false;
    }
    // Kept as written, scheme and host included; template_path() steps over them when a request is
    // composed.
    copy_text(active_profile.request, sizeof active_profile.request, value);
    reading.template_line = number;
    return true;
}

bool apply_user_agent_line(const char *value, int number, profile_reading &reading)
{
    const char *problem = user_agent_problem(value);
    if (problem != nullptr) {
        log_format(0, "*** ERROR - line %d of \"%s\": the USERAGENT cannot be used: %s.", number,
                   active_profile.path, problem);
        return false;
    }
    // Its placeholders stay in until fill_user_agent() runs after the last line, and the line
    // number is kept for the messages there.
    copy_text(active_profile.user_agent, sizeof active_profile.user_agent, value);
    reading.user_agent_line = number;
    return true;
}

// The User-Agent with the release and the operator's contact in place; a provider that asks
// for a contact may block an agent it cannot reach, so none given refuses the start.
bool fill_user_agent(int number)
{
    char *agent = active_profile.user_agent;
    if (agent[0] == '\0')
        return true;
    if (user_agent_needs_contact(agent) && agent_settings.contact[0] == '\0') {
        log_format(0,
                   "*** ERROR - line %d of \"%s\": the USERAGENT names the operator's contact, "
                   "and \"KELVRA.INI\" gives no \"CONTACT\" (such as \"CONTACT: "
                   "you@example.net\").",
                   number, active_profile.path);
        return false;
    }
    // A buffer of its own is needed because agent is both the text being read and the place the
    // result goes.
    char filled[PROVIDER_SETTING_SIZE];
    if (!compose_user_agent(agent, agent_settings.contact, filled, sizeof filled)) {
        log_format(0,
                   "*** ERROR - line %d of \"%s\": the USERAGENT with its values is longer than %d "
                   "characters.",
                   number, active_profile.path, PROVIDER_SETTING_SIZE - 1);
        return false;
    }
    copy_text(agent, sizeof active_profile.user_agent, filled);
    return true;
}

bool apply_answer_line(const char *value, int number)
{
    answer_table &table = active_profile.answers;
    // Must come before the parse, which writes to rows[count] and would land past the end of a
    // full table.
    if (table.count == ANSWER_ROW_LIMIT) {
        log_format(0, "*** ERROR - line %d of \"%s\": a profile holds at most %d ANSWER lines.",
                   number, active_profile.path, ANSWER_ROW_LIMIT);
        return false;
    }
    // The row is parsed straight into the first free slot, and count moves on only when it is
    // good, so a refused line adds no row.
    const char *problem = parse_answer_row(value, &table.rows[table.count]);
    if (problem != nullptr) {
        log_format(0, "*** ERROR - line %d of \"%s\": the ANSWER line cannot be used: %s.", number,
                   active_profile.path, problem);
        return false;
    }
    table.count++;
    return true;
}

// One of the words given, in either case: its index, or -1 after logging the line.
int word_of(const char *key, const char *value, int number, const char *const *words, int count,
            const char *listed)
{
    for (int i = 0; i < count; i++)
        if (ascii_equal_ignoring_case(value, words[i]))
            return i;
    log_format(0, "*** ERROR - line %d of \"%s\": \"%s\" must be %s.", number, active_profile.path,
               key, listed);
    return -1;
}

// EITHER, IPV4, IPV6 or SAME, in any case.
bool apply_connection_line(const char *value, int number)
{
    // The order has to match CONNECTION_EITHER (0) to CONNECTION_SAME (3), since the index itself
    // is stored: "ipv6" gives 2.
    const char *const words[] = {"EITHER", "IPV4", "IPV6", "SAME"};
    int i = word_of("CONNECTION", value, number, words, 4, "EITHER, IPV4, IPV6 or SAME");
    if (i >= 0)
        active_profile.connection = i;
    return i >= 0;
}

// A whole number from 1 to the limit, in digits alone.
bool apply_number(const char *key, const char *value, int number, int32_t limit, int32_t *result)
{
    // 64 bits wide, and the loop stops once n passes limit, so a long run of digits cannot
    // overflow it: with limit 100, "10000" stops at 1000 and is refused.
    int64_t n = 0;
    for (const char *at = value; *at >= '0' && *at <= '9' && n <= limit; at++)
        n = n * 10 + (*at - '0');
    // strspn finds the first character that is no digit, so "12x" is refused; an empty value fails
    // as n stays 0.
    if (n < 1 || n > limit || value[strspn(value, "0123456789")] != '\0') {
        log_format(0, "*** ERROR - line %d of \"%s\": \"%s\" must be a whole number from 1 to %d.",
                   number, active_profile.path, key, limit);
        return false;
    }
    *result = static_cast<int32_t>(n);
    return true;
}

// The keys that shape how many requests go out and how their answers are read.
bool apply_shape_key(const char *key, const char *value, int number, bool *known)
{
    const char *const lines_words[] = {"EACH", "ONE"};
    // The order has to stay that of ipv6_form, as the index is cast to it.
    const char *const ipv6_words[] = {"OWN", "JOINED", "APART", "NONE"};
    if (strcmp(key, "ANSWERLINES") == 0) {
        int i = word_of(key, value, number, lines_words, 2, "EACH or ONE");
        active_profile.answer_lines = i == 0 ? ANSWER_LINES_EACH : ANSWER_LINES_ONE;
        return i >= 0;
    }
    if (strcmp(key, "IPV6FORM") == 0) {
        int i = word_of(key, value, number, ipv6_words, 4, "OWN, JOINED, APART or NONE");
        active_profile.ipv6 = static_cast<ipv6_form>(i);
        return i >= 0;
    }
    // apply_own_key() has set known to true; clearing it passes the key on to the settings, and
    // the result returned with it is then not looked at.
    if (strcmp(key, "NAMESPERREQUEST") != 0) {
        *known = false;
        return true;
    }
    if (ascii_equal_ignoring_case(value, "ALL")) {
        // ALL is stored as 0, a value apply_number() cannot give because it starts at 1.
        active_profile.names_per_request = 0;
        return true;
    }
    return apply_number(key, value, number, HOST_NAMES_LIMIT, &active_profile.names_per_request);
}

// Two answers come back: known says whether the key is one of the profile's own, the result
// whether its value could be used. The result counts only while known is true.
bool apply_own_key(const char *key, const char *value, int number, profile_reading &reading,
                   bool *known)
{
    *known = true;
    if (strcmp(key, "DOCUMENTATION") == 0)
        copy_text(active_profile.documentation, sizeof active_profile.documentation, value);
    else if (strcmp(key, "READ") == 0)
        copy_text(active_profile.read_on, sizeof active_profile.read_on, value);
    else if (strcmp(key, "USERAGENT") == 0)
        return apply_user_agent_line(value, number, reading);
    else if (strcmp(key, "NOADDRESS") == 0) {
        // It takes a placeholder's place, so a placeholder in it could only make a loop.
        if (strpbrk(value, "<>") != nullptr) {
            log_format(0,
                       "*** ERROR - line %d of \"%s\": \"NOADDRESS\" takes a placeholder's "
                       "place and may hold no \"<\" or \">\".",
                       number, active_profile.path);
            return false;
        }
        copy_text(active_profile.no_address, sizeof active_profile.no_address, value);
    } else if (strcmp(key, "REQUEST") == 0)
        return apply_request_line(value, number, reading);
    else if (strcmp(key, "ANSWER") == 0)
        return apply_answer_line(value, number);
    else if (strcmp(key, "CONNECTION") == 0)
        return apply_connection_line(value, number);
    else if (strcmp(key, "TRYLATERWAIT") == 0)
        return apply_number(key, value, number, SECONDS_PER_DAY, &active_profile.try_later_wait);
    else if (strcmp(key, "DAILYLIMIT") == 0)
        return apply_number(key, value, number, SECONDS_PER_DAY, &active_profile.daily_limit);
    else if (strcmp(key, "CREDENTIALS") == 0) {
        // Both flags are written each time, so the last CREDENTIALS line wins and at most one flag
        // is set; BASIC clears both.
        bool none = ascii_equal_ignoring_case(value, "NONE");
        bool by_name = ascii_equal_ignoring_case(value, "NAME");
        if (!none && !by_name && !ascii_equal_ignoring_case(value, "BASIC")) {
            log_format(0,
                       "*** ERROR - line %d of \"%s\": \"CREDENTIALS\" must be BASIC, NAME or "
                       "NONE.",
                       number, active_profile.path);
            return false;
        }
        active_profile.no_credentials = none;
        active_profile.user_is_name = by_name;
    } else
        return apply_shape_key(key, value, number, known);
    return true;
}

bool apply_profile_line(const char *line, int number, profile_reading &reading)
{
    char key[SETTINGS_KEY_SIZE];
    char value[PROVIDER_SETTING_SIZE];
    parse_setting_line(line, key, sizeof key, value, sizeof value);
    // With value empty the line is passed over before its key is looked at, so even an unknown key
    // is not refused then.
    if (value[0] == '\0')
        return true;
    bool known = false;
    bool applied = apply_own_key(key, value, number, reading, &known);
    if (known)
        return applied;
    // Joined with the old value by "or", so that a later line with another key does not clear the
    // flag.
    reading.server_given = reading.server_given || strcmp(key, "SERVER") == 0;
    reading.tls_given = reading.tls_given || strcmp(key, "TLS") == 0;
    // Comes before the setting is stored, because the check may tidy value in place and the tidied
    // text is what should be kept.
    if (!value_usable(key, value, number))
        return false;
    if (set_profile_setting(key, value, number) == 1)
        return true;
    log_format(0, "*** ERROR - line %d of \"%s\": \"%s\" is not a key a profile may set.", number,
               active_profile.path, key);
    return false;
}

// Each line whole: a line too long for the settings form, or one with a zero byte in it, is
// refused rather than read in pieces as KELVRA.INI's are.
bool apply_profile(const char *bytes, int length)
{
    profile_reading reading = {};
    int number = 0;
    for (int at = 0; at < length;) {
        const char *start = bytes + at;
        // bytes ends in no zero, so the search is bounded by what is left; a last line without a
        // newline runs to the end of the file.
        const char *feed =
            static_cast<const char *>(memchr(start, '\n', static_cast<size_t>(length - at)));
        int line_length = feed != nullptr ? static_cast<int>(feed - start) : length - at;
        number++;
        // Steps over the newline as well. For "ab", a newline and "cd" (5 bytes), at goes 0, 3, 6;
        // the 6 past the end also stops the loop.
        at += line_length + 1;
        // The buffer below needs room for the zero, so a line of exactly SETTINGS_LINE_SIZE is
        // already too long.
        if (line_length >= SETTINGS_LINE_SIZE) {
            log_format(0, "*** ERROR - line %d of \"%s\" is longer than %d characters.", number,
                       active_profile.path, SETTINGS_LINE_SIZE - 1);
            return false;
        }
        // A zero byte would end the copied string early and hide the rest of the line from the
        // parser.
        if (memchr(start, '\0', static_cast<size_t>(line_length)) != nullptr) {
            log_format(0, "*** ERROR - line %d of \"%s\" holds a zero byte.", number,
                       active_profile.path);
            return false;
        }
        char line[SETTINGS_LINE_SIZE];
        memcpy(line, start, static_cast<size_t>(line_length));
        line[line_length] = '\0';
        if (!apply_profile_line(line, number, reading))
            return false;
    }
    // A request carries one user, so a user taken from the host name takes one name at a time.
    if (active_profile.user_is_name && active_profile.names_per_request != 1) {
        // The count is 0 when not given, so a profile without a NAMESPERREQUEST line is refused
        // here too. The test waits for the last line because the two keys may come in either
        // order.
        log_format(0, "*** ERROR - \"%s\": \"CREDENTIALS\" NAME needs \"NAMESPERREQUEST\" 1.",
                   active_profile.path);
        return false;
    }
    // A pasted URL names the update host and its scheme, unless the profile's own lines do.
    if (reading.template_host[0] != '\0' && !reading.server_given)
        set_profile_setting("SERVER", reading.template_host, reading.template_line);
    if (reading.template_scheme != TEMPLATE_NO_SCHEME && !reading.tls_given)
        set_profile_setting("TLS", reading.template_scheme == TEMPLATE_HTTPS ? "YES" : "NO",
                            reading.template_line);
    // Runs after the last line, so only the USERAGENT that stands in the end is filled in.
    return fill_user_agent(reading.user_agent_line);
}

// The source tree's profiles count only for the agent built in the tree, never an installed one.
bool running_from_build_tree()
{
    char exe[PATH_MAX];
    // readlink writes no zero at the end, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    // Only the very folder counts; an agent in a folder below the build directory does not match.
    return strcmp(exe, KELVRA_BUILD_DIR) == 0;
}

} // namespace

int load_profile()
{
    // The order decides which profile wins when two folders hold the name, and the tree's folder
    // stands last so that a count of 2 leaves it out.
    const char *folders[PROFILE_FOLDER_LIMIT] = {KELVRA_OPERATOR_PROFILES, KELVRA_PACKAGE_PROFILES,
                                                 KELVRA_TREE_PROFILES};
    return load_profile_from(folders, running_from_build_tree() ? 3 : 2);
}

int load_profile_from(const char *const *folders, int folder_count)
{
    // Done even when PROVIDER is empty, so that a second load keeps nothing from the first.
    memset(&active_profile, 0, sizeof active_profile);
    const char *name = agent_settings.provider;
    if (name[0] == '\0')
        return 1;
    if (provider_line_cut[PROVIDER_KEY] || !name_usable(name, strlen(name))) {
        log_format(0,
                   "*** ERROR - \"PROVIDER\" in \"KELVRA.INI\" must be at most %d lower-case "
                   "letters, digits and \"-\".",
                   PROFILE_NAME_LIMIT);
        return 0;
    }
    copy_text(active_profile.name, sizeof active_profile.name, name);
    int fd = -1;
    int found = 0;
    // Stops at the first folder that has the file or fails to open it, which leaves
    // active_profile.path naming that file for the messages to come.
    for (int f = 0; f < folder_count && found == 0; f++)
        found = open_profile(folders[f], name, active_profile.path, &fd);
    if (found < 0)
        return 0;
    if (found == 0) {
        char list[NAME_LIST_SIZE];
        list_profiles(folders, folder_count, list);
        log_format(0,
                   "*** ERROR - \"PROVIDER\" in \"KELVRA.INI\" names no profile: \"%s\"; the "
                   "profiles there are: %s.",
                   name, list);
        return 0;
    }
    set_profile_file(active_profile.path);
    char bytes[PROFILE_FILE_LIMIT];
    int length = read_profile(fd, active_profile.path, bytes);
    // Closed before length is looked at, so a failed read leaves no descriptor open; the rest
    // works from memory.
    close(fd);
    if (length < 0 || !apply_profile(bytes, length))
        return 0;
    log_format(1, "Provider profile \"%s\" read from \"%s\".", name, active_profile.path);
    return 1;
}

int mask_profile_password()
{
    if (strstr(active_profile.request, "<pass>") == nullptr)
        return 1;
    char encoded[MASKED_SECRET_SIZE];
    // Both forms are needed as they can differ: "a/b" is sent as "a%2Fb". The encoding comes
    // first, and if it does not fit, neither form is added and the result is 0.
    return percent_encode(agent_settings.password, encoded, sizeof encoded) &&
           add_masked_secret(agent_settings.password) && add_masked_secret(encoded);
}
