/*
 * Keeps small texts on disk so that a reader finds either the old content or the new. Writing goes
 * through a second file that is synced, closed and renamed over the first, after which the folder
 * is synced. The readers open without blocking and check the file type on the open descriptor, so
 * the file checked is the file read. The time functions are a thin layer that stores a number as
 * one such line.
 */
#include "settings/state_file.h"

#include "log/log.h"
#include "platform/join_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A time in seconds as decimal digits, with room to spare.
constexpr int TIME_TEXT_SIZE = 32;
const char NOT_SAVED[] = "is not saved";
// Renamed in place, but a power cut may still undo the rename.
const char NOT_SYNCED[] = "is saved but may not survive a power cut";

// Its result is 0 throughout, so write_state_file() can log a failure and return in one statement.
// The error comes in as an argument because errno may have changed by then.
int report(int error, const char *file_name, const char *outcome, const char *step,
           const char *subject)
{
    log_format(0, "*** ERROR %d in write_state_file() - \"%s\" %s: %s \"%s\" failed (%s).", error,
               file_name, outcome, step, subject, strerror(error));
    return 0;
}

// write() may take fewer bytes than asked, so the rest is offered again until nothing is left; a
// call interrupted by a signal is simply repeated.
bool write_all(int fd, const char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing sets no errno, so one is supplied for the caller's message.
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// The folder that holds the file: its name up to the last slash, or the current one.
int open_folder(const char *file_name, char *folder, size_t folder_size)
{
    // "state" gives ".", "/state" gives "/" and "/var/lib/state" gives "/var/lib". The root needs
    // its own case, since cutting at its slash would leave an empty name.
    const char *slash = strrchr(file_name, '/');
    if (slash == nullptr)
        snprintf(folder, folder_size, ".");
    else if (slash == file_name)
        snprintf(folder, folder_size, "/");
    else
        snprintf(folder, folder_size, "%.*s", static_cast<int>(slash - file_name), file_name);
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

int write_state_file(const char *file_name, const char *line)
{
    char aside[STATE_FILE_NAME_SIZE];
    char text[STATE_TEXT_SIZE];
    int n = join_text(aside, sizeof aside, file_name, ".new");
    if (n < 0)
        return report(ENAMETOOLONG, file_name, NOT_SAVED, "naming the file aside of", file_name);
    n = join_text(text, sizeof text, line, "\n");
    if (n < 0)
        return report(EOVERFLOW, file_name, NOT_SAVED, "composing the line", line);

    // Made anew, so that a link or a pipe planted in its place is never followed; a stale one
    // that cannot be removed makes the create fail.
    unlink(aside);
    int fd = open(aside, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return report(errno, file_name, NOT_SAVED, "creating", aside);
    const char *step = nullptr;
    if (!write_all(fd, text, static_cast<size_t>(n)))
        step = "writing";
    else if (fsync(fd) != 0)
        step = "syncing";
    // Saved before close(), which may overwrite errno. The value matters only when step is set.
    int error = errno;
    // The descriptor is closed whatever happened before, but a failure here is reported only when
    // no earlier step failed, so the first cause is the one logged.
    if (close(fd) != 0 && step == nullptr) {
        step = "closing";
        error = errno;
    }
    // Renaming comes last, after the bytes are synced and the file closed; done earlier, a power
    // cut could leave the final name on incomplete content.
    if (step == nullptr && rename(aside, file_name) != 0) {
        step = "renaming";
        error = errno;
    }
    if (step != nullptr) {
        // The old file has not been touched at this point, so dropping the one aside restores the
        // starting state.
        unlink(aside);
        return report(error, file_name, NOT_SAVED, step, aside);
    }
    // From here on the new file is in place and the aside name is gone, so a failure has nothing
    // to remove and is logged with the other outcome.
    char folder[STATE_FILE_NAME_SIZE];
    int folder_fd = open_folder(file_name, folder, sizeof folder);
    if (folder_fd < 0)
        return report(errno, file_name, NOT_SYNCED, "opening the folder", folder);
    bool synced = fsync(folder_fd) == 0;
    error = errno;
    close(folder_fd);
    if (!synced)
        return report(error, file_name, NOT_SYNCED, "syncing the folder", folder);
    return 1;
}

bool state_file_holds(const char *file_name, const char *line)
{
    int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    size_t length = strlen(line);
    // The size decides most mismatches without reading: the line "abc" can only be held by a file
    // of 4 bytes.
    bool holds = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                 static_cast<size_t>(status.st_size) == length + 1;
    // One byte more than the line and its feed, so a file that grew since the fstat() shows it.
    char text[STATE_TEXT_SIZE + 1];
    // This bound keeps the read below inside text; a line too long for the buffer counts as not
    // held.
    if (holds && length + 2 <= sizeof text) {
        ssize_t got;
        do
            got = read(fd, text, length + 2);
        while (got < 0 && errno == EINTR);
        holds = got == static_cast<ssize_t>(length + 1) && memcmp(text, line, length) == 0 &&
                text[length] == '\n';
    } else {
        holds = false;
    }
    close(fd);
    return holds;
}

int read_state_file(const char *file_name, char *line, size_t size)
{
    // The zeros terminate whatever is read, as the loop fills at most size - 1 bytes. With a size
    // of 0 that subtraction would wrap, so size must be at least 1.
    memset(line, 0, size);
    // Not blocking, so that a named pipe in the file's place cannot hold the agent.
    int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        log_format(0,
                   "*** ERROR in read_state_file() - \"%s\" is not a regular file; it is "
                   "passed over.",
                   file_name);
        close(fd);
        return -1;
    }
    size_t length = 0;
    // One read() may return only part of the file, so reading goes on until the buffer is full or
    // no more comes. An empty file gives 0, not -1.
    while (length < size - 1) {
        ssize_t got = read(fd, line + length, size - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    close(fd);
    return static_cast<int>(length);
}

int write_time_file(const char *file_name, int64_t seconds)
{
    char text[TIME_TEXT_SIZE];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
    return write_state_file(file_name, text);
}

int64_t read_time_file(const char *file_name)
{
    char text[TIME_TEXT_SIZE];
    bool read = read_state_file(file_name, text, sizeof text) > 0;
    char *end = nullptr;
    // strtoll() reports an overflow through errno but never clears it, so an older error would
    // otherwise be taken for one.
    errno = 0;
    long long seconds = read ? strtoll(text, &end, 10) : -1;
    // "1700000000" with its line feed passes; "12x", a text without digits, a number out of range
    // and "-5" all give -1.
    if (!read || end == text || (*end != '\n' && *end != '\0') || errno != 0 || seconds < 0)
        return -1;
    return seconds;
}
