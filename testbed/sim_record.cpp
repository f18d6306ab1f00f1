/*
 * Keeps a small table of names and addresses in memory and moves it to and from a text file.
 * Loading fills the table from the file, setting changes the copy in memory alone, and saving
 * writes the whole table back. A lasting change therefore needs all three, in that order. The
 * caller owns the table and the buffer that receives a reason when loading or saving fails.
 */
#include "testbed/sim_record.h"

#include "platform/ascii.h"
#include "testbed/sim_http.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// Fits the longest line even with CR LF: 255 + 1 + 63 + 2 and the terminator make 322.
constexpr size_t RECORD_LINE_SIZE = RECORD_HOST_SIZE + RECORD_ADDRESS_SIZE + 2;
constexpr size_t TEMP_PATH_SIZE = 4096;

// Refuses a text that does not fit instead of cutting it: 255 characters go into a 256-byte field,
// 256 do not.
int copy_text(const char *from, size_t length, char *to, size_t to_size)
{
    if (length >= to_size)
        return 0;
    memcpy(to, from, length);
    to[length] = '\0';
    return 1;
}

// A line is the host, one blank and the address; the last blank splits it.
int parse_record_line(char *line, sim_record_entry *entry)
{
    size_t length = strcspn(line, "\r\n");
    line[length] = '\0';
    char *blank = strrchr(line, ' ');
    // Refuses a line with no blank, with nothing before it or with nothing after it.
    if (blank == nullptr || blank == line || blank[1] == '\0')
        return 0;
    return copy_text(line, static_cast<size_t>(blank - line), entry->host, sizeof entry->host) &&
           copy_text(blank + 1, strlen(blank + 1), entry->address, sizeof entry->address);
}

} // namespace

int records_load(const char *path, sim_records *records, char *why, size_t why_size)
{
    memset(records, 0, sizeof *records);
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        if (errno == ENOENT)
            return 1;
        snprintf(why, why_size, "cannot read %s: %s", path, strerror(errno));
        return 0;
    }
    char line[RECORD_LINE_SIZE];
    int line_number = 0;
    int ok = 1;
    while (ok && fgets(line, sizeof line, file) != nullptr) {
        line_number++;
        // Skipped lines are still counted, which keeps the line numbers in the messages true to
        // the file.
        if (line[0] == '\n' || line[0] == '\0')
            continue;
        if (records->count == RECORD_MAX) {
            snprintf(why, why_size, "%s holds more than %d records", path, RECORD_MAX);
            ok = 0;
        } else if (strchr(line, '\n') == nullptr && !feof(file)) {
            // A last line without a newline is accepted, as feof is set by then; elsewhere a
            // missing newline means fgets filled the buffer.
            snprintf(why, why_size, "%s:%d: line too long", path, line_number);
            ok = 0;
        } else if (!parse_record_line(line, &records->entry[records->count])) {
            snprintf(why, why_size, "%s:%d: not \"HOSTNAME ADDRESS\"", path, line_number);
            ok = 0;
        } else {
            records->count++;
        }
    }
    if (ok && ferror(file)) {
        snprintf(why, why_size, "error reading %s", path);
        ok = 0;
    }
    fclose(file);
    return ok;
}

int records_save(const char *path, const sim_records *records, char *why, size_t why_size)
{
    char temp_path[TEMP_PATH_SIZE];
    int n = snprintf(temp_path, sizeof temp_path, "%s.tmp", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp_path) {
        snprintf(why, why_size, "record path too long");
        return 0;
    }
    FILE *file = fopen(temp_path, "w");
    if (file == nullptr) {
        snprintf(why, why_size, "cannot write %s: %s", temp_path, strerror(errno));
        return 0;
    }
    int ok = 1;
    for (int i = 0; ok && i < records->count; i++)
        ok = fprintf(file, "%s %s\n", records->entry[i].host, records->entry[i].address) > 0;
    // Buffered output may fail as late as here, so the close has to succeed before the rename
    // replaces the old file.
    if (fclose(file) != 0)
        ok = 0;
    if (ok && rename(temp_path, path) != 0)
        ok = 0;
    if (!ok) {
        snprintf(why, why_size, "cannot replace %s: %s", path, strerror(errno));
        // Comes after the message, as remove may change errno.
        remove(temp_path);
    }
    return ok;
}

int records_set(sim_records *records, const char *host, const char *address)
{
    for (int i = 0; i < records->count; i++) {
        sim_record_entry *entry = &records->entry[i];
        if (!ascii_equal_ignoring_case(entry->host, host))
            continue;
        if (strcmp(entry->address, address) == 0)
            return 0;
        return copy_text(address, strlen(address), entry->address, sizeof entry->address) ? 1 : -1;
    }
    if (records->count == RECORD_MAX)
        return -1;
    // The entry lies past count until both texts fit, so a failure leaves the visible table as it
    // was.
    sim_record_entry *entry = &records->entry[records->count];
    if (!copy_text(host, strlen(host), entry->host, sizeof entry->host) ||
        !copy_text(address, strlen(address), entry->address, sizeof entry->address))
        return -1;
    records->count++;
    return 1;
}
