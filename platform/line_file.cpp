/*
 * Reads a text file piece by piece and passes runs of whole lines to a callback, so that no line
 * is ever split between two calls. The two helpers cut such a run into lines and words for the
 * callbacks.
 */
#include "platform/line_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace plat
{

namespace
{

constexpr size_t PIECE_SIZE = 4096;

// The C library's readers of these files take every white-space byte but the line feed.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

const char *end_of_line(const char *at, const char *end)
{
    const char *feed = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
    return feed != nullptr ? feed : end;
}

const char *next_word(const char *at, const char *end, const char **word_end)
{
    while (at < end && is_blank(*at))
        at++;
    // A comment counts as the end of the line: the word comes back empty, with both pointers at
    // end.
    if (at < end && *at == '#')
        at = end;
    const char *stop = at;
    while (stop < end && !is_blank(*stop) && *stop != '#')
        stop++;
    *word_end = stop;
    return at;
}

int search_lines(const char *file, bool (*search)(const char *text, size_t length, void *query),
                 void *query)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char piece[PIECE_SIZE];
    size_t kept = 0;
    int found = 0;
    for (;;) {
        ssize_t n = read(fd, piece + kept, sizeof piece - kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // At the end of the file, a last line without a line feed is still searched.
            found = kept > 0 && search(piece, kept, query) ? 1 : 0;
            break;
        }
        size_t filled = kept + static_cast<size_t>(n);
        const char *last_feed = static_cast<const char *>(memrchr(piece, '\n', filled));
        if (last_feed == nullptr) {
            // A last line that is still coming in, or one longer than the piece.
            if (filled < sizeof piece) {
                kept = filled;
                continue;
            }
            found = LINE_TOO_LONG;
            break;
        }
        size_t whole = static_cast<size_t>(last_feed - piece) + 1;
        if (search(piece, whole, query)) {
            found = 1;
            break;
        }
        // With 4096 bytes filled and the last line feed at offset 3999, 4000 bytes are searched
        // and 96 move to the front. At least one byte is always freed, so read() is never asked
        // for zero.
        kept = filled - whole;
        memmove(piece, piece + whole, kept);
    }
    close(fd);
    return found;
}

} // namespace plat
