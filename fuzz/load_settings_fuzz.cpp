// A whole "KELVRA.INI" and "LASTIP.TXT", loaded in a scratch folder, held against a reader
// of the file written here from its format alone: it splits words with string operations,
// uses none of the loader's parser, number reader or sizes, and knows the settings by name.

#include "fuzz_support.h"
#include "log/log.h"
#include "settings/last_address.h"
#include "settings/settings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr int LAST_ADDRESS_BYTES = 48;
// What the format allows: a read takes at most 255 bytes, a key 63 characters, a value 127;
// the provider keys keep their whole value.
constexpr size_t LONGEST_PIECE = 255;
constexpr size_t LONGEST_KEY = 63;
constexpr size_t LONGEST_VALUE = 127;

// The result of fclose() is checked too, since buffered bytes may reach the file only then.
void write_file(const char *name, const uint8_t *bytes, size_t count)
{
    FILE *file = fopen(name, "wb");
    fuzz::require(file != nullptr, "a scratch file can be written");
    fuzz::require(fwrite(bytes, 1, count, file) == count, "a scratch file takes all its bytes");
    fuzz::require(fclose(file) == 0, "a scratch file closes");
}

// The maximal runs of bytes "!" to "~" in text.
std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // Control bytes, 0x7F and everything above it part words just as a blank does.
        if (u > ' ' && u < 0x7F) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    // A word that runs to the end of the text has no separator after it to push it.
    if (!word.empty())
        words.push_back(word);
    return words;
}

// The cut comes after the joining, so it counts the blanks between words and can leave one at the
// end: "ab cd" cut to 3 is "ab ".
std::string joined(const std::vector<std::string> &words, size_t longest)
{
    std::string text;
    for (size_t i = 0; i < words.size(); i++)
        text += (i == 0 ? "" : " ") + words[i];
    return text.substr(0, longest);
}

std::string in_capitals(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    return text;
}

// Every key of the file with the last non-empty value given to it, whole.
std::map<std::string, std::string> values_in(const std::string &file)
{
    std::map<std::string, std::string> values;
    size_t at = 0;
    while (at < file.size()) {
        size_t line_end = file.find('\n', at);
        // The newline belongs to the piece and counts toward its 255 bytes. A longer line goes on
        // as a new piece: 300 bytes without a newline are read as 255 and then 45, and the second
        // piece needs a colon of its own to count.
        size_t piece_end = line_end == std::string::npos ? file.size() : line_end + 1;
        if (piece_end - at > LONGEST_PIECE)
            piece_end = at + LONGEST_PIECE;
        std::string content = file.substr(at, piece_end - at);
        // Moved on before the content is cut, so what follows a zero byte or a ";" in this piece
        // is dropped and not read as another line.
        at = piece_end;
        content = content.substr(0, content.find('\0'));
        // The comment goes before the colon is looked for, so "USERID ; a:b" has no colon and is
        // skipped.
        content = content.substr(0, content.find(';'));
        // The first colon splits the piece; later ones stay in the value.
        size_t colon = content.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = in_capitals(joined(words_of(content.substr(0, colon)), LONGEST_KEY));
        std::string value = joined(words_of(content.substr(colon + 1)), LONGEST_PIECE);
        // A later value replaces an earlier one, but an empty one changes nothing: "MX: a"
        // followed by "MX:" leaves "a". No key in the map therefore has an empty value, which the
        // counts in the target rely on.
        if (!value.empty())
            values[key] = value;
    }
    return values;
}

// Leading sign and digits of the text, held to the signed 32-bit range; 0 without digits.
int32_t number_in(const std::string &text)
{
    // strtoll() stops at its own 64-bit ends when there are too many digits, so the clamps below
    // still give the right end: "99999999999" becomes 2147483647.
    long long n = strtoll(text.c_str(), nullptr, 10);
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(n);
}

std::string without_blanks(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

std::string given_or_empty(const std::map<std::string, std::string> &given, const char *key)
{
    // find() is used because operator[] would add the key and does not work on a const map.
    auto found = given.find(key);
    return found == given.end() ? std::string() : found->second;
}

// What a start needs at the least of the provider keys: host names of letters, digits, dots and
// dashes, one of the three TLS words, and a PORT of 1 to 65535.
bool provider_keys_plausible(const std::map<std::string, std::string> &given)
{
    std::string server = given_or_empty(given, "SERVER");
    if (server.find(',') != std::string::npos || !fuzz::sources_plausible(server) ||
        !fuzz::sources_plausible(given_or_empty(given, "CHECKIP")))
        return false;
    std::string port = given_or_empty(given, "PORT");
    if (!port.empty() &&
        (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
         std::stol(port) < 1 || std::stol(port) > 65535))
        return false;
    std::string word = in_capitals(given_or_empty(given, "TLS"));
    return word.empty() || word == "NO" || word == "YES" || word == "ALL";
}

// One row for each text field: the most characters kept, the value it has when the file gives
// none, and the field itself with its full width, so that the bytes past the text can be checked
// too.
struct text_setting {
    const char *key;
    size_t longest;
    const char *starting;
    const char *stored;
    size_t width;
};

// The first line of "LASTIP.TXT" as far as 31 bytes, without its trailing control bytes.
std::string expected_last_address(const uint8_t *bytes, size_t count)
{
    std::string line;
    // Stops one byte short of the buffer to leave room for the terminating zero. The newline is
    // taken in here and trimmed off below.
    for (size_t i = 0; i < count && line.size() < ADDRESS_SIZE - 1; i++) {
        line += static_cast<char>(bytes[i]);
        if (bytes[i] == '\n')
            break;
    }
    // Cuts the line at its first zero byte, as a C string would end there.
    line = line.c_str();
    // Compared as unsigned, so bytes from 0x80 up are kept where char is signed. A trailing blank
    // is 0x20 and stays.
    while (!line.empty() && static_cast<unsigned char>(line.back()) < 0x20)
        line.pop_back();
    return line;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    fuzz::enter_scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t last_count = data[0] % LAST_ADDRESS_BYTES;
    if (last_count > size - 1)
        last_count = size - 1;
    const uint8_t *settings_bytes = data + 1;
    size_t settings_count = size - 1 - last_count;
    const uint8_t *last_bytes = settings_bytes + settings_count;

    write_file("KELVRA.INI", settings_bytes, settings_count);
    if (last_count > 0)
        write_file("LASTIP.TXT", last_bytes, last_count);
    else
        unlink("LASTIP.TXT");

    int result = load_settings();

    std::map<std::string, std::string> given =
        values_in(std::string(reinterpret_cast<const char *>(settings_bytes), settings_count));
    const agent_settings_record &s = agent_settings;
    const text_setting texts[] = {
        {"USERID", 127, "", s.userid, sizeof s.userid},
        {"PASSWORD", 127, "", s.password, sizeof s.password},
        {"SYSTEM", 15, "kelvra", s.system, sizeof s.system},
        {"HOSTNAME", 127, "", s.hostname, sizeof s.hostname},
        {"WILDCARD", 7, "OFF", s.wildcard, sizeof s.wildcard},
        {"MX", 127, "", s.mx, sizeof s.mx},
        {"BACKMX", 7, "NO", s.backmx, sizeof s.backmx},
        {"OFFLINE", 3, "NO", s.offline, sizeof s.offline},
    };
    std::string names = given_or_empty(given, "HOSTNAME");
    bool name_list = names.find(',') != std::string::npos;
    for (const text_setting &t : texts) {
        auto found = given.find(t.key);
        std::string expected =
            found == given.end() ? t.starting : found->second.substr(0, t.longest);
        // A list of names is kept whole and without blanks, and only a start that goes on uses it.
        if (name_list && strcmp(t.key, "HOSTNAME") == 0) {
            if (result != 1)
                continue;
            expected = without_blanks(names);
        }
        size_t length = strnlen(t.stored, t.width);
        fuzz::require(length < t.width, "a field is terminated inside its width");
        for (size_t j = length; j < t.width; j++)
            fuzz::require(t.stored[j] == '\0', "a field is zero past its text");
        fuzz::require(expected == t.stored, "a field holds its last non-empty value");
    }
    auto period = given.find("PERIOD");
    auto verbose = given.find("VERBOSE");
    fuzz::require(
        s.period_hours ==
            (period == given.end() ? 6 : number_in(period->second.substr(0, LONGEST_VALUE))),
        "PERIOD is the last one given");
    fuzz::require(
        verbose_level ==
            (verbose == given.end() ? 0 : number_in(verbose->second.substr(0, LONGEST_VALUE))),
        "VERBOSE is the last one given");

    const std::pair<const char *, const char *> provider_keys[] = {
        {"SERVER", s.server},     {"CHECKIP", s.checkip},   {"TLS", s.tls},
        {"CAFILE", s.cafile},     {"ONCHANGE", s.onchange}, {"IPV6", s.ipv6},
        {"CHECKIP6", s.checkip6}, {"ADDRESS6", s.address6}, {"IPV6PARAM", s.ipv6param},
        {"PORT", s.port}};
    bool plain = true;
    for (const auto &key : provider_keys) {
        std::string expected = given_or_empty(given, key.first);
        // A source list checked before the start was refused is kept tidied.
        bool list = strcmp(key.first, "CHECKIP") == 0 || strcmp(key.first, "CHECKIP6") == 0;
        fuzz::require(expected == key.second || (list && fuzz::tidied_list(expected) == key.second),
                      "a provider key holds its last value, whole");
        plain = plain && expected.empty();
    }
    // Keys whose values may refuse a start by rules this reader does not model.
    for (const char *key :
         {"PROVIDER", "PRIVATE", "AGREE", "PROTOCOL", "ZONEID", "PASSWORDFILE", "CONTACT"})
        plain = plain && given.count(key) == 0;
    plain = plain && !name_list && given.count("REFRESH") == 0;
    bool complete = given.count("USERID") + given.count("PASSWORD") + given.count("HOSTNAME") == 3;
    if (!complete || plain)
        fuzz::require(result == (complete ? 1 : 0), "the result is 1 exactly with the three given");
    else if (result == 1)
        fuzz::require(provider_keys_plausible(given),
                      "a start goes on only with usable provider keys");
    fuzz::require(strnlen(last_address, ADDRESS_SIZE) < ADDRESS_SIZE,
                  "the last address is terminated inside its buffer");
    std::string last = result == 1 ? expected_last_address(last_bytes, last_count) : std::string();
    fuzz::require(last == last_address, "the last address is the file's first line, trimmed");
    return 0;
}
