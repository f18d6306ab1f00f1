#pragma once

// Reads the agent's log and console output: stamped lines "Www Mmm dd hh:mm:ss yyyy text" apart
// from the unstamped ones (hex-dump rows, rules, the settings dump).

#include <cstddef>
#include <string>
#include <vector>

namespace testcommon
{

constexpr size_t STAMP_LENGTH = 24;
constexpr size_t STAMP_PREFIX_LENGTH = STAMP_LENGTH + 1;

inline bool digits_between(const std::string &text, size_t at, int low, int high)
{
    char tens = text[at];
    char ones = text[at + 1];
    if (ones < '0' || ones > '9' || (tens != ' ' && (tens < '0' || tens > '9')))
        return false;
    int value = (tens == ' ' ? 0 : tens - '0') * 10 + (ones - '0');
    return value >= low && value <= high;
}

inline bool one_of(const std::string &text, size_t at, const char *names)
{
    for (const char *name = names; name[0] != '\0'; name += 3)
        if (text.compare(at, 3, name, 3) == 0)
            return true;
    return false;
}

// Whether stamp is exactly the 24 characters of a time stamp, the day of the month padded
// with a blank and every other number with zeros.
inline bool is_timestamp(const std::string &stamp)
{
    if (stamp.size() != STAMP_LENGTH)
        return false;
    const char shape[] = "... ... .. 00:00:00 0000";
    for (size_t i = 0; i < STAMP_LENGTH; i++) {
        if (shape[i] == '0' && (stamp[i] < '0' || stamp[i] > '9'))
            return false;
        if (shape[i] != '0' && shape[i] != '.' && stamp[i] != shape[i])
            return false;
    }
    return one_of(stamp, 0, "SunMonTueWedThuFriSat") &&
           one_of(stamp, 4, "JanFebMarAprMayJunJulAugSepOctNovDec") && stamp[8] != '0' &&
           digits_between(stamp, 8, 1, 31) && digits_between(stamp, 11, 0, 23) &&
           digits_between(stamp, 14, 0, 59) && digits_between(stamp, 17, 0, 59);
}

struct log_lines {
    std::vector<std::string> stamped; // the texts after the stamp and its blank
    std::vector<std::string> plain;   // lines without a stamp, whole
    bool ends_with_newline = true;    // false when the last line has no LF
};

inline log_lines split_log(const std::string &content)
{
    log_lines lines;
    size_t at = 0;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos) {
            end = content.size();
            lines.ends_with_newline = false;
        }
        std::string line = content.substr(at, end - at);
        if (line.size() >= STAMP_PREFIX_LENGTH && line[STAMP_LENGTH] == ' ' &&
            is_timestamp(line.substr(0, STAMP_LENGTH)))
            lines.stamped.push_back(line.substr(STAMP_PREFIX_LENGTH));
        else
            lines.plain.push_back(line);
        at = end + 1;
    }
    return lines;
}

} // namespace testcommon
