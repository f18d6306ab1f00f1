#include "log/log.h"
#include "log/mask.h"

#include "platform/join_text.h"
#include "platform/lock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

std::atomic<int> log_file{-1};
std::atomic<int32_t> verbose_level{0};

namespace
{

constexpr int TIMESTAMP_SIZE = 32;
// A line searched for secrets is copied here first; every line the agent composes is shorter.
constexpr int MASKED_LINE_SIZE = 4096;
constexpr int CONSOLE_COPY_SIZE = 256;
constexpr size_t CONSOLE_WIDTH = 53;

constexpr int LOG_NAME_SIZE = 256;

// Orders every write against the close, so a stop never cuts a line short.
plat::mutex log_lock;
char log_name[LOG_NAME_SIZE];
// The descriptor whose file identified_file describes, -1 when none; under log_lock.
int identified_fd = -1;
struct stat identified_file;
// Set with the two closing lines: nothing is written after them, to the file or the console.
bool closing_lines_written = false;
// Standard output is the journal: lines go there whole, each with its priority.
std::atomic<bool> console_journal{false};
// No log file: standard output has the whole lines, and level 0 always.
std::atomic<bool> console_only{false};

const char ERROR_START[] = "*** ERROR";
const char WARNING_START[] = "*** WARNING";

const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put_two_digits(char *at, int value, char lead)
{
    at[0] = value >= 10 ? static_cast<char>('0' + value / 10) : lead;
    at[1] = static_cast<char>('0' + value % 10);
}

// The names are spelt out here because the C locale is not guaranteed to be in force; the
// digits are placed by hand. True when the stamp has the plain form, its seconds at 17 and 18.
bool compose_timestamp(const struct tm &local, char *stamp)
{
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11) {
        snprintf(stamp, TIMESTAMP_SIZE, "%-24s", "(clock unreadable)");
        return false;
    }
    int year = local.tm_year + 1900;
    const int fields[] = {local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
    bool plain = year >= 0 && year <= 9999;
    for (int field : fields)
        plain = plain && field >= 0 && field <= 99;
    if (!plain) {
        int n = snprintf(stamp, TIMESTAMP_SIZE, "%s %s %2d %02d:%02d:%02d %04d",
                         day_names[local.tm_wday], month_names[local.tm_mon], local.tm_mday,
                         local.tm_hour, local.tm_min, local.tm_sec, year);
        if (n < 0 || n >= TIMESTAMP_SIZE)
            snprintf(stamp, TIMESTAMP_SIZE, "%-24s", "(year out of range)");
        return false;
    }
    // "Www Mmm dd hh:mm:ss yyyy"
    memcpy(stamp, day_names[local.tm_wday], 3);
    stamp[3] = ' ';
    memcpy(stamp + 4, month_names[local.tm_mon], 3);
    stamp[7] = ' ';
    put_two_digits(stamp + 8, local.tm_mday, ' ');
    stamp[10] = ' ';
    put_two_digits(stamp + 11, local.tm_hour, '0');
    stamp[13] = ':';
    put_two_digits(stamp + 14, local.tm_min, '0');
    stamp[16] = ':';
    put_two_digits(stamp + 17, local.tm_sec, '0');
    stamp[19] = ' ';
    put_two_digits(stamp + 20, year / 100, '0');
    put_two_digits(stamp + 22, year % 100, '0');
    stamp[24] = '\0';
    return true;
}

// The stamp of the second last converted, and the second before which stamps differ from it in
// their seconds alone: the end of that local minute or of the UTC one, at whose ends alone zones
// move their clocks; kept while the zone tzset() made current is the one it was converted in.
// Per thread, as lines are stamped outside the lock.
struct kept_minute {
    time_t from;
    time_t until;
    int second;
    long zone_offset;
    const char *zone_names[2];
    char stamp[TIMESTAMP_SIZE];
};
thread_local kept_minute kept_stamp = {0, 0, 0, 0, {nullptr, nullptr}, ""};

bool same_zone(const kept_minute &kept)
{
    return kept.zone_offset == timezone && kept.zone_names[0] == tzname[0] &&
           kept.zone_names[1] == tzname[1];
}

// localtime_r() costs more than the rest of a line; within one minute only the seconds move.
void make_timestamp(char *stamp)
{
    time_t now = time(nullptr);
    kept_minute &kept = kept_stamp;
    if (now >= kept.from && now < kept.until && same_zone(kept)) {
        memcpy(stamp, kept.stamp, TIMESTAMP_SIZE);
        put_two_digits(stamp + 17, kept.second + static_cast<int>(now - kept.from), '0');
        return;
    }
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) {
        snprintf(stamp, TIMESTAMP_SIZE, "%-24s", "(clock unreadable)");
        return;
    }
    bool plain = compose_timestamp(local, stamp);
    time_t minute_end = now - ((now % 60) + 60) % 60 + 60;
    time_t local_end = now + 60 - local.tm_sec;
    kept.from = now;
    kept.until = !plain || local.tm_sec >= 60 ? now
                 : local_end < minute_end     ? local_end
                                              : minute_end;
    kept.second = local.tm_sec;
    kept.zone_offset = timezone;
    kept.zone_names[0] = tzname[0];
    kept.zone_names[1] = tzname[1];
    memcpy(kept.stamp, stamp, TIMESTAMP_SIZE);
}

void write_all(int fd, struct iovec *parts, int count)
{
    while (count > 0) {
        ssize_t n = writev(fd, parts, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            parts++;
            count--;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
}

// A log that was renamed away (rotated) is followed by a new file under the old name. The open
// file's identity cannot change, so it is taken once per descriptor and each line costs one
// look at the name alone.
int current_log_file()
{
    int fd = log_file.load();
    if (fd < 0)
        return fd;
    if (fd != identified_fd) {
        struct stat open_file;
        if (fstat(fd, &open_file) < 0)
            return fd;
        identified_fd = fd;
        identified_file = open_file;
    }
    struct stat named_file;
    if (stat(log_name, &named_file) == 0 && named_file.st_ino == identified_file.st_ino &&
        named_file.st_dev == identified_file.st_dev)
        return fd;
    int fresh = open(log_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fresh < 0)
        return fd;
    close(fd);
    log_file = fresh;
    identified_fd = -1;
    return fresh;
}

void write_line(int fd, const char *stamp, const char *text)
{
    struct iovec parts[4] = {{const_cast<char *>(stamp), strlen(stamp)},
                             {const_cast<char *>(" "), 1},
                             {const_cast<char *>(text), strlen(text)},
                             {const_cast<char *>("\n"), 1}};
    write_all(fd, parts, 4);
}

// The journal's reading of a line's start: error, warning or information.
const char *journal_priority(const char *text)
{
    if (strncmp(text, ERROR_START, sizeof ERROR_START - 1) == 0)
        return "<3>";
    if (strncmp(text, WARNING_START, sizeof WARNING_START - 1) == 0)
        return "<4>";
    return "<6>";
}

// True when standard output is the stream that systemd named in JOURNAL_STREAM ("DEV:INODE").
bool stdout_is_journal()
{
    const char *named = getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = '\0';
    if (named == nullptr || sscanf(named, "%llu:%llu%c", &device, &inode, &rest) != 2)
        return false;
    struct stat out;
    return fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == device && out.st_ino == inode;
}

// The journal stamps each line itself and keeps it whole, so it gets the whole text, with the
// priority it reads from the prefix.
void write_journal_line(const char *text)
{
    size_t length = strlen(text);
    while (length > 0 && static_cast<unsigned char>(text[length - 1]) < 0x20)
        length--;
    struct iovec parts[3] = {{const_cast<char *>(journal_priority(text)), 3},
                             {const_cast<char *>(text), length},
                             {const_cast<char *>("\n"), 1}};
    write_all(STDOUT_FILENO, parts, 3);
}

bool level_shown(int32_t level)
{
    int32_t verbose = verbose_level.load(std::memory_order_relaxed);
    if (console_only && verbose < 0)
        verbose = 0;
    return level <= verbose;
}

void write_console_line(const char *stamp, const char *text)
{
    if (console_journal) {
        write_journal_line(text);
        return;
    }
    if (console_only) {
        struct iovec parts[2] = {{const_cast<char *>(text), strlen(text)},
                                 {const_cast<char *>("\n"), 1}};
        write_all(STDOUT_FILENO, parts, 2);
        return;
    }
    char copy[CONSOLE_COPY_SIZE];
    size_t length = strnlen(text, sizeof copy - 1);
    memcpy(copy, text, length);
    copy[length] = '\0';
    trim_control_tail(copy);
    copy[CONSOLE_WIDTH] = '\0';
    write_line(STDOUT_FILENO, stamp, copy);
}

} // namespace

bool console_is_journal()
{
    return console_journal;
}

int open_log(const char *name)
{
    console_journal = stdout_is_journal();
    if (strlen(name) >= sizeof log_name) {
        errno = ENAMETOOLONG;
        return 0;
    }
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    plat::hold_lock hold(log_lock);
    copy_text(log_name, sizeof log_name, name);
    log_file = fd;
    closing_lines_written = false;
    identified_fd = -1;
    return 1;
}

void log_to_console_only()
{
    console_journal = stdout_is_journal();
    console_only = true;
}

void close_log()
{
    plat::hold_lock hold(log_lock);
    int fd = log_file.exchange(-1);
    identified_fd = -1;
    if (fd >= 0)
        close(fd);
}

void copy_text(char *to, size_t size, const char *from)
{
    memset(to, 0, size);
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
}

void trim_control_tail(char *text)
{
    size_t n = strlen(text);
    while (n > 0 && static_cast<unsigned char>(text[n - 1]) < 0x20) {
        text[n - 1] = '\0';
        n--;
    }
}

void log_message(int32_t level, const char *text)
{
    if (!level_shown(level))
        return;
    char masked[MASKED_LINE_SIZE];
    if (masked_secrets_exist()) {
        size_t length = strlen(text);
        if (length >= sizeof masked)
            text = "*** ERROR in log_message() - a line too long to be searched for secrets is "
                   "not logged.";
        else {
            copy_masked(text, masked, length + 1);
            text = masked;
        }
    }
    char stamp[TIMESTAMP_SIZE];
    make_timestamp(stamp);
    plat::hold_lock hold(log_lock);
    if (closing_lines_written)
        return;
    int fd = current_log_file();
    if (fd >= 0)
        write_line(fd, stamp, text);
    write_console_line(stamp, text);
}

void log_closing_lines(const char *first, const char *second)
{
    char stamp[TIMESTAMP_SIZE];
    make_timestamp(stamp);
    plat::hold_lock hold(log_lock);
    int fd = current_log_file();
    log_file = -1;
    identified_fd = -1;
    if (!closing_lines_written && verbose_level.load(std::memory_order_relaxed) >= 0) {
        if (fd >= 0) {
            write_line(fd, stamp, first);
            write_line(fd, stamp, second);
        }
        write_console_line(stamp, first);
        write_console_line(stamp, second);
    }
    closing_lines_written = true;
    if (fd >= 0)
        close(fd);
}

void log_format(int32_t level, const char *format, ...)
{
    if (!level_shown(level))
        return;
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        log_message(0, "*** ERROR - a log message could not be composed.");
        return;
    }
    log_message(level, text);
    if (n >= MESSAGE_SIZE) {
        char note[96];
        snprintf(note, sizeof note,
                 "*** ERROR - the line above was cut to %d of its %d characters.", MESSAGE_SIZE - 1,
                 n);
        log_message(0, note);
    }
}

void log_joined(int32_t level, const char *first, const char *second)
{
    if (!level_shown(level))
        return;
    char text[MESSAGE_SIZE];
    if (join_text(text, sizeof text, first, second) < 0)
        log_format(level, "%s%s", first, second);
    else
        log_message(level, text);
}

void log_raw(const char *bytes, size_t count)
{
    plat::hold_lock hold(log_lock);
    if (closing_lines_written)
        return;
    int fd = current_log_file();
    if (fd < 0)
        return;
    struct iovec part = {const_cast<char *>(bytes), count};
    write_all(fd, &part, 1);
}
