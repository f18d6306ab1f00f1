// A whole provider profile read under a fixed "KELVRA.INI", held against a reader of the
// profile written here from its format alone: string operations, none of the agent's parser,
// and the keys a profile may set known by name.

#include "fuzz_support.h"
#include "provider/profile.h"
#include "settings/settings.h"
#include "version.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

constexpr size_t LONGEST_LINE = 255;
constexpr size_t LONGEST_FILE = 16383;
constexpr size_t LONGEST_HOST_NAME = 253;
constexpr size_t LONGEST_SYSTEM = 15;
const char OWN_SERVER[] = "own.example.test";

// The keys a profile may set, spelled as words_joined() returns them with capitals on: upper case,
// single blanks. A key the agent accepts but this list lacks makes the target stop on a profile
// that gives it a value, so the two have to change together.
const char *const settable[] = {
    "SERVER",     "CHECKIP",      "CHECKIP6",      "TLS",         "SYSTEM",    "WILDCARD",
    "BACKMX",     "OFFLINE",      "DOCUMENTATION", "READ",        "REQUEST",   "CREDENTIALS",
    "USERAGENT",  "ANSWER",       "NOADDRESS",     "PROTOCOL",    "IPV6PARAM", "PORT",
    "CONNECTION", "TRYLATERWAIT", "DAILYLIMIT",    "ANSWERLINES", "IPV6FORM",  "NAMESPERREQUEST"};

// Writes in binary mode, so no byte is translated. The close is checked as well, because buffered
// bytes may reach the file only there.
void write_file(const char *name, const std::string &bytes)
{
    FILE *file = fopen(name, "wb");
    fuzz::require(file != nullptr, "a scratch file can be written");
    fuzz::require(fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(),
                  "a scratch file takes all its bytes");
    fuzz::require(fclose(file) == 0, "a scratch file closes");
}

// Treats each byte up to the blank and from 0x7F on as a separator. A separator only sets gap, and
// the blank is written when the next kept byte comes, so none stands at either end: "  tls   on "
// becomes "TLS ON" with capitals on.
std::string words_joined(const std::string &text, bool capitals)
{
    std::string joined;
    bool gap = false;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7F) {
            gap = !joined.empty();
            continue;
        }
        if (gap)
            joined += ' ';
        gap = false;
        joined += capitals && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return joined;
}

bool is_settable(const std::string &key)
{
    for (const char *name : settable)
        if (key == name)
            return true;
    return false;
}

bool host_plausible(const std::string &name)
{
    return name.size() <= LONGEST_HOST_NAME &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789.-") == std::string::npos;
}

void remove_profile_folder()
{
    // rmdir() takes an empty folder only, so the profile has to go first.
    unlink("profiles/fz.ini");
    rmdir("profiles");
}

} // namespace

// Runs once, before the inputs. mkdir() has to create the folder itself: one that already exists
// fails the check.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    fuzz::enter_scratch_folder();
    fuzz::require(mkdir("profiles", 0700) == 0, "the profile folder can be made");
    atexit(remove_profile_folder);
    return 0;
}

// The lowest bit of the first byte decides whether KELVRA.INI holds a SERVER line, and the rest is
// the profile. The agent loads both files first; then the same bytes are read here into a map of
// keys and values, and the two results are compared. When the agent refuses the input, nothing
// past the refusal check is compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool own_server = (data[0] & 1) != 0;
    std::string profile(reinterpret_cast<const char *>(data + 1), size - 1);
    write_file("KELVRA.INI", std::string("USERID: alice\nPASSWORD: s3cret\nHOSTNAME: h.test\n") +
                                 "PROVIDER: fz\n" +
                                 (own_server ? std::string("SERVER: ") + OWN_SERVER + "\n" : ""));
    write_file("profiles/fz.ini", profile);
    const char *const folders[] = {"profiles"};
    // The steps run in this order and stop at the first that returns 0. The && makes the result
    // exactly 0 or 1, which the tests below rely on.
    int result = read_settings() && load_profile_from(folders, 1) && finish_settings();
    unlink("profiles/fz.ini");

    bool readable = profile.size() <= LONGEST_FILE && profile.find('\0') == std::string::npos;
    std::map<std::string, std::string> last;
    bool keys_allowed = true;
    for (size_t at = 0; at < profile.size();) {
        size_t feed = profile.find('\n', at);
        std::string line =
            profile.substr(at, feed == std::string::npos ? std::string::npos : feed - at);
        at = feed == std::string::npos ? profile.size() : feed + 1;
        // The length is taken before the comment is cut, so a short setting with a 300-byte
        // comment still makes the profile unreadable.
        readable = readable && line.size() <= LONGEST_LINE;
        line = line.substr(0, line.find(';'));
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = words_joined(line.substr(0, colon), true);
        std::string value = words_joined(line.substr(colon + 1), false);
        // A key without a value counts as absent: it neither clears an earlier value nor, if
        // unknown, clears keys_allowed.
        if (value.empty())
            continue;
        keys_allowed = keys_allowed && is_settable(key);
        last[key] = value;
    }
    // This holds in one direction only. A profile that passes both tests may still be refused for
    // one of its values, so a result of 0 is then accepted as it is.
    if (!readable || !keys_allowed)
        fuzz::require(result == 0, "a long line, a zero byte or a key of no profile refuses it");
    if (result != 1)
        return 0;

    const agent_settings_record &s = agent_settings;
    fuzz::require(strcmp(s.userid, "alice") == 0 && strcmp(s.password, "s3cret") == 0 &&
                      strcmp(s.hostname, "h.test") == 0 && s.onchange[0] == '\0' &&
                      s.cafile[0] == '\0',
                  "a profile never sets the account, the names, a program or a file");
    // A whole URL in REQUEST names the update host unless a SERVER line does.
    std::string request = last["REQUEST"];
    std::string url_host;
    size_t scheme_end = request.find("://");
    if (request[0] != '/' && scheme_end != std::string::npos)
        url_host =
            request.substr(scheme_end + 3, request.find('/', scheme_end + 3) - (scheme_end + 3));
    bool classic = words_joined(request, true) == "CLASSIC";
    // count() has to be asked before the check further down reads last["SERVER"]: operator[] adds
    // an empty entry for a missing key, and the host of the URL would then never be chosen.
    std::string server = own_server                 ? OWN_SERVER
                         : last.count("SERVER") > 0 ? last["SERVER"]
                         : classic                  ? std::string()
                                                    : url_host;
    fuzz::require(server == s.server, "SERVER is KELVRA.INI's, else the profile's last");
    fuzz::require(fuzz::tidied_list(last["CHECKIP"]) == s.checkip &&
                      fuzz::tidied_list(last["CHECKIP6"]) == s.checkip6,
                  "CHECKIP and CHECKIP6 are the profile's last, whole, a list tidied");
    std::string system = last.count("SYSTEM") ? last["SYSTEM"].substr(0, LONGEST_SYSTEM) : "kelvra";
    fuzz::require(system == s.system, "SYSTEM is the profile's last, cut to its width");
    fuzz::require(host_plausible(last["SERVER"]) && fuzz::sources_plausible(last["CHECKIP"]) &&
                      fuzz::sources_plausible(last["CHECKIP6"]),
                  "a start goes on only with host names");
    std::string tls = words_joined(last["TLS"], true);
    fuzz::require(tls.empty() || tls == "NO" || tls == "YES" || tls == "ALL",
                  "a start goes on only with a TLS word");
    fuzz::require(url_host.find('<') == std::string::npos,
                  "a template never puts a value into the host name");
    fuzz::require(request.find(' ') == std::string::npos, "a template holds no blank");
    // Without CONTACT in KELVRA.INI, only the release may be filled in, once, as text.
    std::string agent = last["USERAGENT"];
    // The search goes on behind the text just put in, so the release itself is not searched for a
    // placeholder.
    for (size_t at = agent.find("<version>"); at != std::string::npos;
         at = agent.find("<version>", at + strlen(KELVRA_VERSION)))
        agent.replace(at, strlen("<version>"), KELVRA_VERSION);
    fuzz::require(agent.find('<') == std::string::npos && agent.size() <= LONGEST_LINE &&
                      agent == active_profile.user_agent,
                  "the User-Agent is the profile's with the release filled in");
    fuzz::require(last["NOADDRESS"].find_first_of("<>") == std::string::npos,
                  "what takes a placeholder's place holds none");
    fuzz::require(last["DOCUMENTATION"] == active_profile.documentation,
                  "the documentation's address is kept whole");
    // The Basic user taken from the name needs a request that carries one name alone.
    fuzz::require(!active_profile.user_is_name || active_profile.names_per_request == 1,
                  "CREDENTIALS NAME goes on only with one name a request");
    std::string per = words_joined(last["NAMESPERREQUEST"], true);
    // The range is tested before the text is compared. Leading zeros are dropped from the text, so
    // "007" matches the number 7.
    fuzz::require(per.empty() || per == "ALL" ||
                      (active_profile.names_per_request >= 1 &&
                       active_profile.names_per_request <= 20 &&
                       std::to_string(active_profile.names_per_request) ==
                           per.substr(per.find_first_not_of('0'))),
                  "NAMESPERREQUEST is ALL or the number written, from 1 to 20");
    return 0;
}
