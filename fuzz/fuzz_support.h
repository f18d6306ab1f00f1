#pragma once

// Set-up shared by the fuzz targets.

#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace fuzz
{

constexpr int FOLDER_SIZE = 256;

// A failed invariant ends the run with a report, so libFuzzer keeps the input that caused it.
inline void require(bool holds, const char *what)
{
    if (holds)
        return;
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}

// Log file and console both on /dev/null: the logging paths run, nothing fills a disk.
inline void quiet_log()
{
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    require(null_fd >= 0, "/dev/null can be opened");
    require(dup2(null_fd, STDOUT_FILENO) == STDOUT_FILENO, "stdout goes to /dev/null");
    close(null_fd);
    require(open_log("/dev/null") == 1, "the log opens on /dev/null");
}

// Hands bytes to scan in pieces whose sizes the bytes themselves choose (1 to 8), so the same
// input always falls the same way and every way of falling is met across inputs.
template <typename Scan, typename Feed>
void feed_in_pieces(Scan &scan, Feed feed, const char *bytes, size_t count)
{
    for (size_t at = 0; at < count;) {
        size_t piece = static_cast<unsigned char>(bytes[at]) % 8 + 1;
        if (piece > count - at)
            piece = count - at;
        feed(scan, bytes + at, piece);
        at += piece;
    }
}

// A list of address sources as the settings keep it once checked: the blanks beside its commas
// dropped.
inline std::string tidied_list(const std::string &list)
{
    std::string tidy;
    for (size_t i = 0; i < list.size(); i++) {
        bool beside_comma =
            (i > 0 && list[i - 1] == ',') || (i + 1 < list.size() && list[i + 1] == ',');
        if (list[i] != ' ' || !beside_comma)
            tidy += list[i];
    }
    return tidy;
}

// Each item of a source list is a plausible host name or address (letters, digits, dots, dashes
// and colons, at most 253), or a DNS source ("dns:..."), which the agent checks on its own.
inline bool sources_plausible(const std::string &list)
{
    std::string tidy = tidied_list(list);
    for (size_t at = 0; at <= tidy.size() && !tidy.empty();) {
        size_t comma = tidy.find(',', at);
        std::string item =
            tidy.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? tidy.size() + 1 : comma + 1;
        bool dns = item.size() >= 4 && (item[0] | 0x20) == 'd' && (item[1] | 0x20) == 'n' &&
                   (item[2] | 0x20) == 's' && item[3] == ':';
        if (!dns && (item.size() > 253 ||
                     item.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789.-:") != std::string::npos))
            return false;
    }
    return true;
}

inline char scratch_folder[FOLDER_SIZE];

inline void leave_scratch_folder()
{
    const char *const names[] = {"KELVRA.INI", "LASTIP.TXT", "LASTIP.TXT.new"};
    for (const char *name : names)
        unlink(name);
    if (chdir("/") == 0)
        rmdir(scratch_folder);
}

// Under TMPDIR, else on tmpfs, where the fsync of each "LASTIP.TXT" rewrite costs nothing.
inline void enter_scratch_folder()
{
    const char *base = getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0')
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    int n = snprintf(scratch_folder, sizeof scratch_folder, "%s/kelvra-fuzz-XXXXXX", base);
    require(n > 0 && n < FOLDER_SIZE, "the scratch folder name fits");
    require(mkdtemp(scratch_folder) != nullptr, "a scratch folder can be made");
    require(chdir(scratch_folder) == 0, "the scratch folder can be entered");
    atexit(leave_scratch_folder);
}

} // namespace fuzz
