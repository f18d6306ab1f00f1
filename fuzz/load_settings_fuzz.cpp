// A whole "KELVRA.INI" and "LASTIP.TXT", loaded in a scratch folder.

#include "fuzz_support.h"
#include "log/log.h"
#include "settings/last_address.h"
#include "settings/number.h"
#include "settings/settings.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr int LAST_ADDRESS_BYTES = 48;
constexpr size_t PIECE_LENGTH = SETTINGS_LINE_SIZE - 1;
constexpr size_t LONGEST_VALUE = SETTINGS_VALUE_SIZE - 1;

void write_file(const char *name, const uint8_t *bytes, size_t count)
{
    FILE *file = fopen(name, "wb");
    fuzz::require(file != nullptr, "a scratch file can be written");
    fuzz::require(fwrite(bytes, 1, count, file) == count, "a scratch file takes all its bytes");
    fuzz::require(fclose(file) == 0, "a scratch file closes");
}

const char *const provider_keys[] = {"SERVER", "CHECKIP", "TLS", "CAFILE"};
constexpr int PROVIDER_KEYS = 4;

struct expected_settings {
    std::string texts[8];
    // SERVER, CHECKIP, TLS, CAFILE: the whole value, never cut to 127.
    std::string provider[PROVIDER_KEYS];
    int32_t period = 6;
    int32_t verbose = 0;
};

struct field {
    const char *key;
    const char *stored;
    int width;
};

// The fields in the order of expected_settings::texts.
void list_fields(field *fields)
{
    const field all[] = {
        {"USERID", agent_settings.userid, USERID_SIZE},
        {"PASSWORD", agent_settings.password, PASSWORD_SIZE},
        {"SYSTEM", agent_settings.system, SYSTEM_SIZE},
        {"HOSTNAME", agent_settings.hostname, HOSTNAME_SIZE},
        {"WILDCARD", agent_settings.wildcard, WILDCARD_SIZE},
        {"MX", agent_settings.mx, MX_SIZE},
        {"BACKMX", agent_settings.backmx, BACKMX_SIZE},
        {"OFFLINE", agent_settings.offline, OFFLINE_SIZE},
    };
    memcpy(fields, all, sizeof all);
}

// Pieces of at most 255 bytes up to a LF, each parsed alone; the last non-empty value counts.
expected_settings read_like_the_loader(const std::string &file, const field *fields)
{
    expected_settings e;
    e.texts[2] = "kelvra";
    e.texts[4] = "OFF";
    e.texts[6] = "NO";
    e.texts[7] = "NO";
    size_t at = 0;
    while (at < file.size()) {
        size_t end = at;
        while (end < file.size() && end - at < PIECE_LENGTH && file[end++] != '\n') {
        }
        std::string piece = file.substr(at, end - at);
        at = end;
        char key[SETTINGS_KEY_SIZE];
        char value[SETTINGS_VALUE_SIZE];
        parse_setting_line(piece.c_str(), key, sizeof key, value, sizeof value);
        if (value[0] == '\0')
            continue;
        for (int i = 0; i < PROVIDER_KEYS; i++) {
            if (strcmp(key, provider_keys[i]) == 0) {
                char whole[SETTINGS_LINE_SIZE];
                parse_setting_line(piece.c_str(), key, sizeof key, whole, sizeof whole);
                e.provider[i] = whole;
            }
        }
        for (int i = 0; i < 8; i++)
            if (strcmp(key, fields[i].key) == 0)
                e.texts[i] = std::string(value).substr(0, static_cast<size_t>(fields[i].width - 1));
        if (strcmp(key, "PERIOD") == 0)
            e.period = decimal_value(value);
        else if (strcmp(key, "VERBOSE") == 0)
            e.verbose = decimal_value(value);
    }
    return e;
}

// What a start needs at the least of the provider keys: names of host-name characters that keep
// to the "checkip" rule, and one of the three TLS words.
bool provider_keys_plausible(const expected_settings &e)
{
    for (int i = 0; i < 2; i++) {
        const std::string &name = e.provider[i];
        if (name.empty())
            continue;
        if (name.size() > 253 ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos)
            return false;
        std::string prefix = name.substr(0, 7);
        for (char &c : prefix)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if ((prefix == "checkip") != (i == 1))
            return false;
    }
    std::string word = e.provider[2];
    for (char &c : word)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return word.empty() || word == "NO" || word == "YES" || word == "ALL";
}

// The first line of "LASTIP.TXT" as far as 31 bytes, without its trailing control bytes.
std::string expected_last_address(const uint8_t *bytes, size_t count)
{
    std::string line;
    for (size_t i = 0; i < count && line.size() < ADDRESS_SIZE - 1; i++) {
        line += static_cast<char>(bytes[i]);
        if (bytes[i] == '\n')
            break;
    }
    line = line.c_str();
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

    field fields[8];
    list_fields(fields);
    expected_settings e = read_like_the_loader(
        std::string(reinterpret_cast<const char *>(settings_bytes), settings_count), fields);
    for (int i = 0; i < 8; i++) {
        size_t width = static_cast<size_t>(fields[i].width);
        size_t length = strnlen(fields[i].stored, width);
        fuzz::require(length < width, "a field is terminated inside its width");
        fuzz::require(length <= LONGEST_VALUE, "no field holds more than 127 characters");
        for (size_t j = length; j < width; j++)
            fuzz::require(fields[i].stored[j] == '\0', "a field is zero past its text");
        fuzz::require(e.texts[i] == fields[i].stored, "a field holds its last non-empty value");
    }
    fuzz::require(agent_settings.period_hours == e.period, "PERIOD is the last one given");
    fuzz::require(verbose_level == e.verbose, "VERBOSE is the last one given");

    bool complete = is_graphic(static_cast<unsigned char>(agent_settings.userid[0])) &&
                    is_graphic(static_cast<unsigned char>(agent_settings.password[0])) &&
                    is_graphic(static_cast<unsigned char>(agent_settings.hostname[0]));
    const char *provider_stored[] = {agent_settings.server, agent_settings.checkip,
                                     agent_settings.tls, agent_settings.cafile};
    for (int i = 0; i < PROVIDER_KEYS; i++)
        fuzz::require(e.provider[i] == provider_stored[i], "a provider key holds its last value");
    bool plain = e.provider[0].empty() && e.provider[1].empty() && e.provider[2].empty() &&
                 e.provider[3].empty();
    if (!complete || plain)
        fuzz::require(result == (complete ? 1 : 0), "the result is 1 exactly with the three given");
    else if (result == 1)
        fuzz::require(provider_keys_plausible(e), "a start goes on only with usable provider keys");
    fuzz::require(strnlen(last_address, ADDRESS_SIZE) < ADDRESS_SIZE,
                  "the last address is terminated inside its buffer");
    std::string last = result == 1 ? expected_last_address(last_bytes, last_count) : std::string();
    fuzz::require(last == last_address, "the last address is the file's first line, trimmed");
    return 0;
}
