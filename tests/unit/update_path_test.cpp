#include "agent/agent.h"
#include "settings/last_address.h"
#include "settings/settings.h"
#include "unit_fixture.h"

namespace
{

using unit::stamped_texts;
using unit::write_file;

const std::string required = "USERID: u\nPASSWORD: p\nHOSTNAME: host.example.net\n";
// The path that the required lines alone produce. The system name and the OFF and NO values come
// from the loader's defaults; MX has none, so its parameter is missing.
const std::string first_example = "/nic/update?system=kelvra&hostname=host.example.net"
                                  "&myip=203.0.113.7&wildcard=OFF&backmx=NO&offline=NO";

// A text of the given length whose characters tell their position.
std::string patterned(size_t length, char first)
{
    // A lost, doubled or shifted character changes the text, which a run of one letter would hide.
    // The sequence repeats after 26 characters, so a start of 'e' reaches '~', the last graphic
    // character; a later start would leave that range.
    std::string text;
    for (size_t i = 0; i < length; i++)
        text.push_back(static_cast<char>(first + static_cast<char>(i % 26)));
    return text;
}

void set_field(char *field, size_t width, const std::string &value)
{
    // The value must be shorter than the field, which leaves room for the closing zero. Clearing
    // the whole field first removes the tail of a longer earlier value.
    ASSERT_LT(value.size(), width);
    memset(field, 0, width);
    memcpy(field, value.data(), value.size());
}

class update_path : public unit::temp_dir_test
{
  protected:
    void SetUp() override
    {
        // The base class has to run first: it provides the fresh directory in which the log is
        // then created by its relative name.
        unit::temp_dir_test::SetUp();
        open_test_log();
    }

    void load(const std::string &ini)
    {
        unit::write_settings_file(ini);
        unit::console_capture capture("console.out");
        ASSERT_EQ(load_settings(), 1);
        capture.finish();
        strcpy(current_address, "203.0.113.7");
    }

    // Builds into a larger buffer, so a write past the path buffer shows.
    std::string build(int expected_result = 1)
    {
        char buffer[2 * UPDATE_PATH_SIZE];
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(build_update_path(buffer), expected_result);
        for (size_t i = UPDATE_PATH_SIZE; i < sizeof buffer; i++) {
            EXPECT_EQ(buffer[i], 'Z') << "written past the path buffer at " << i;
            // One report is enough; a long overrun would otherwise fail once per byte.
            if (buffer[i] != 'Z')
                break;
        }
        EXPECT_NE(memchr(buffer, '\0', UPDATE_PATH_SIZE), nullptr);
        // strnlen bounds the copy, so a path without a closing zero fails the check above instead
        // of being read past the buffer size.
        return std::string(buffer, strnlen(buffer, UPDATE_PATH_SIZE));
    }
};

TEST_F(update_path, TheThreeExamplePaths)
{
    load(required);
    EXPECT_EQ(build(), first_example);
    EXPECT_EQ(build(), first_example) << "a second build must give the same path";

    load(required + "MX: mail.example.net\n");
    EXPECT_EQ(build(), "/nic/update?system=kelvra&hostname=host.example.net&myip=203.0.113.7"
                       "&wildcard=OFF&mx=mail.example.net&backmx=NO&offline=NO");

    load(required + "SYSTEM: custom\n");
    EXPECT_EQ(build(), "/nic/update?system=custom&hostname=host.example.net&myip=203.0.113.7"
                       "&offline=NO");
    // The log was opened in SetUp, before loading, so an empty one shows that neither the loader
    // nor the builder logged anything.
    EXPECT_EQ(log_content(), "");
}

TEST_F(update_path, CustomInAnyCaseDropsWildcardMxAndBackmx)
{
    struct system_case {
        const char *system;
        bool custom;
    };
    // Case is ignored but the whole value must match: a missing, extra or different character
    // makes it an ordinary system name.
    const system_case cases[] = {
        {"custom", true},   {"Custom", true},   {"CUSTOM", true},   {"cUsToM", true},
        {"customs", false}, {"custo", false},   {"custom1", false}, {"cust0m", false},
        {"xcustom", false}, {"c-ustom", false}, {"other", false},
    };
    for (const system_case &c : cases) {
        SCOPED_TRACE(std::string("SYSTEM ") + c.system);
        // MX is given so that its absence from the custom path means something, and OFFLINE
        // differs from its default to show that it stays in both forms. The system name is
        // expected in the path with the case it was written in.
        load(required + "MX: mx.example.net\nOFFLINE: YES\nSYSTEM: " + c.system + "\n");
        std::string head = std::string("/nic/update?system=") + c.system +
                           "&hostname=host.example.net&myip=203.0.113.7";
        if (c.custom)
            EXPECT_EQ(build(), head + "&offline=YES");
        else
            EXPECT_EQ(build(), head + "&wildcard=OFF&mx=mx.example.net&backmx=NO&offline=YES");
    }
}

TEST_F(update_path, ValuesGoInUnchanged)
{
    // The three blanks in the host name become one while the line is loaded. The builder does no
    // percent-encoding, so '&', '=', '#' and '%' from MX appear as they are.
    load("USERID: u\nPASSWORD: p\nHOSTNAME: My   Host\nMX: a&b=c#d%e\nWILDCARD: On\n");
    EXPECT_EQ(build(), "/nic/update?system=kelvra&hostname=My Host&myip=203.0.113.7"
                       "&wildcard=On&mx=a&b=c#d%e&backmx=NO&offline=NO");
}

TEST_F(update_path, ValueWithoutAGraphicFirstCharacterIsLeftOut)
{
    struct field_case {
        const char *field;
        std::string value;
        std::string path;
    };
    const std::string tail = "&wildcard=OFF&backmx=NO&offline=NO";
    // The first character alone decides: " kelvra" is left out although the rest is graphic. When
    // system is dropped, hostname follows the '?' directly, without a stray '&'.
    const field_case cases[] = {
        {"system", " kelvra", "/nic/update?hostname=host.example.net&myip=203.0.113.7" + tail},
        {"system",
         "\x7F"
         "kelvra",
         "/nic/update?hostname=host.example.net&myip=203.0.113.7" + tail},
        {"system", "", "/nic/update?hostname=host.example.net&myip=203.0.113.7" + tail},
        {"hostname", "\x01host", "/nic/update?system=kelvra&myip=203.0.113.7" + tail},
        {"hostname", "\xC3\xA9host", "/nic/update?system=kelvra&myip=203.0.113.7" + tail},
        {"wildcard", "\x80ON",
         "/nic/update?system=kelvra&hostname=host.example.net&myip=203.0.113.7&backmx=NO"
         "&offline=NO"},
        {"mx", " mail", first_example},
        {"mx", "\xFFmail", first_example},
        {"backmx", "\tYES",
         "/nic/update?system=kelvra&hostname=host.example.net&myip=203.0.113.7&wildcard=OFF"
         "&offline=NO"},
        {"offline", "",
         "/nic/update?system=kelvra&hostname=host.example.net&myip=203.0.113.7"
         "&wildcard=OFF&backmx=NO"},
        {"offline", " NO",
         "/nic/update?system=kelvra&hostname=host.example.net"
         "&myip=203.0.113.7&wildcard=OFF&backmx=NO"},
    };
    for (const field_case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " \"" + c.value + "\"");
        // Loading again restores the field changed in the previous round. The mx rows, for
        // instance, expect wildcard=OFF although the row before them overwrote it.
        load(required);
        agent_settings_record &s = agent_settings;
        const std::string name = c.field;
        // A new field name in the table needs its own branch here, because the last else writes
        // any other name's value to offline.
        if (name == "system")
            set_field(s.system, sizeof s.system, c.value);
        else if (name == "hostname")
            set_field(s.hostname, sizeof s.hostname, c.value);
        else if (name == "wildcard")
            set_field(s.wildcard, sizeof s.wildcard, c.value);
        else if (name == "mx")
            set_field(s.mx, sizeof s.mx, c.value);
        else if (name == "backmx")
            set_field(s.backmx, sizeof s.backmx, c.value);
        else
            set_field(s.offline, sizeof s.offline, c.value);
        EXPECT_EQ(build(), c.path);
    }
}

TEST_F(update_path, OnlyMyipWhenNothingElseHoldsAValue)
{
    load(required);
    agent_settings_record &s = agent_settings;
    set_field(s.system, sizeof s.system, "");
    set_field(s.hostname, sizeof s.hostname, " ");
    set_field(s.wildcard, sizeof s.wildcard, "");
    set_field(s.backmx, sizeof s.backmx, "");
    set_field(s.offline, sizeof s.offline, "");
    // MX needs no clearing, as the required lines do not set it. As the first parameter, myip
    // follows the '?' without an '&'.
    EXPECT_EQ(build(), "/nic/update?myip=203.0.113.7");
}

TEST_F(update_path, LongestAcceptedSettingsGiveTheCompletePath)
{
    // These lengths are the most the loader keeps for the settings, as the second file below shows
    // by adding characters that must be cut off.
    const std::string system = patterned(15, 'A');
    const std::string hostname = patterned(127, 'a');
    const std::string wildcard = patterned(7, 'H');
    const std::string mx = patterned(127, 'e');
    const std::string backmx = patterned(7, 'M');
    const std::string offline = patterned(3, 'T');
    const std::string expected = "/nic/update?system=" + system + "&hostname=" + hostname +
                                 "&myip=255.255.255.255&wildcard=" + wildcard + "&mx=" + mx +
                                 "&backmx=" + backmx + "&offline=" + offline;
    // The fixed text takes 66 characters and the values 15 + 127 + 15 + 7 + 127 + 7 + 3 = 301, the
    // second 15 being the address. This guards the expectation itself against a changed pattern
    // length.
    ASSERT_EQ(expected.size(), 367u);

    // Longer values in the file are cut by the loader to the same settings.
    const std::string files[] = {
        "USERID: u\nPASSWORD: p\nSYSTEM: " + system + "\nHOSTNAME: " + hostname + "\nWILDCARD: " +
            wildcard + "\nMX: " + mx + "\nBACKMX: " + backmx + "\nOFFLINE: " + offline + "\n",
        "USERID: u\nPASSWORD: p\nSYSTEM: " + system + "XYZXYZ\nHOSTNAME: " + hostname +
            "overflow\nWILDCARD: " + wildcard + "WWW\nMX: " + mx + "overflow\nBACKMX: " + backmx +
            "BB\nOFFLINE: " + offline + "OOO\n",
    };
    for (const std::string &ini : files) {
        load(ini);
        // Replaces the address set by load() with a dotted one of the full 15 characters.
        strcpy(current_address, "255.255.255.255");
        EXPECT_EQ(build(), expected);
    }
    EXPECT_EQ(log_content(), "");
}

TEST_F(update_path, PathThatDoesNotFitIsReported)
{
    load(required);
    strcpy(current_address, "1.2.3.4");
    agent_settings_record &s = agent_settings;
    set_field(s.hostname, sizeof s.hostname, std::string(255, 'h'));
    // 341 characters with these settings and no MX value: MX fills the buffer to its last byte.
    const size_t filling_mx = UPDATE_PATH_SIZE - 1 - 341;
    set_field(s.mx, sizeof s.mx, std::string(filling_mx, 'm'));
    std::string fitting = build(1);
    EXPECT_EQ(fitting.size(), static_cast<size_t>(UPDATE_PATH_SIZE - 1));
    EXPECT_EQ(fitting.substr(fitting.size() - 11), "&offline=NO");
    EXPECT_EQ(log_content(), "");

    struct overflow_case {
        size_t mx_length;
        const char *system;
    };
    const overflow_case cases[] = {
        {filling_mx + 1, "kelvra"}, {255, "kelvra"}, {255, "ABCDEFGHIJKLMNO"}};
    for (const overflow_case &c : cases) {
        SCOPED_TRACE("MX of " + std::to_string(c.mx_length) + " characters");
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
        set_field(s.system, sizeof s.system, c.system);
        set_field(s.mx, sizeof s.mx, std::string(c.mx_length, 'm'));
        unit::console_capture capture("console.out");
        build(0);
        std::string console = capture.finish();
        std::vector<std::string> texts = stamped_texts(log_content());
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind("*** ERROR in build_update_path()", 0), 0u) << texts[0];
        EXPECT_EQ(stamped_texts(console).size(), 1u);
    }
}

} // namespace

namespace
{

// The three ways a provider takes the IPv6 address, and a family that has no address at all.
TEST_F(update_path, BothFamiliesGoInOneOfThreeForms)
{
    struct form_case {
        std::string lines;
        const char *address4;
        const char *address6;
        std::string myip_and_after;
    };
    const char v6[] = "2001:db8:0:1234::5";
    const form_case cases[] = {
        {"", "203.0.113.7", v6, "&myip=203.0.113.7,2001:db8:0:1234::5&wildcard=OFF"},
        {"IPV6PARAM: myipv6\n", "203.0.113.7", v6,
         "&myip=203.0.113.7&myipv6=2001:db8:0:1234::5&wildcard=OFF"},
        {"", "", v6, "&myip=2001:db8:0:1234::5&wildcard=OFF"},
        {"IPV6PARAM: ipv6\n", "", v6, "&ipv6=2001:db8:0:1234::5&wildcard=OFF"},
        {"IPV6PARAM: myipv6\n", "203.0.113.7", "", "&myip=203.0.113.7&wildcard=OFF"},
        {"", "203.0.113.7", "", "&myip=203.0.113.7&wildcard=OFF"},
        {"", "", "", "&myip=&wildcard=OFF"},
    };
    for (const form_case &c : cases) {
        SCOPED_TRACE(c.lines + c.address4 + " " + c.address6);
        load(required + c.lines);
        char path[UPDATE_PATH_SIZE];
        ASSERT_EQ(build_update_path_for(path, agent_settings.hostname, c.address4, c.address6), 1);
        EXPECT_EQ(std::string(path), "/nic/update?system=kelvra&hostname=host.example.net" +
                                         c.myip_and_after + "&backmx=NO&offline=NO");
    }
    EXPECT_EQ(log_content(), "");
}

// Twenty host names, the first one made longer until the list has the length given.
std::string longest_host_list(size_t length)
{
    std::string rest;
    for (int i = 1; i < HOST_NAMES_LIMIT; i++)
        rest += ",h" + std::to_string(i) + ".kv.test";
    std::string first = "h0.kv.test";
    first.insert(1, length - rest.size() - first.size(), 'x');
    return first + rest;
}

// Every setting at the longest the loader takes, with the longest addresses of both families.
TEST_F(update_path, TheLongestSettingsFitWithTheLongestIpv6Address)
{
    const std::string system = patterned(15, 'A');
    const std::string mx = patterned(127, 'e');
    const std::string parameter(PARAMETER_NAME_LIMIT, 'p');
    const char longest4[] = "255.255.255.255";
    const char longest6[] = "2a01:4f8a:1234:5678:9abc:def0:1234:5678";
    struct longest_case {
        const char *ipv6param;
        std::string hostname_line;
        std::string myip;
    };
    // The line holds "HOSTNAME:" and a list up to the 255 characters a line is read in.
    const std::string list = longest_host_list(SETTINGS_LINE_SIZE - 1 - strlen("HOSTNAME:") - 1);
    const longest_case cases[] = {
        {"", "HOSTNAME:" + list, std::string(longest4) + "," + longest6},
        {parameter.c_str(), "HOSTNAME:" + list,
         std::string(longest4) + "&" + parameter + "=" + longest6},
        {parameter.c_str(), "HOSTNAME: " + patterned(127, 'a'),
         std::string(longest4) + "&" + parameter + "=" + longest6},
    };
    for (const longest_case &c : cases) {
        SCOPED_TRACE(c.hostname_line);
        std::string ini = "USERID: u\nPASSWORD: p\nSYSTEM: " + system + "\n" + c.hostname_line +
                          "\nMX: " + mx + "\nWILDCARD: " + patterned(7, 'H') +
                          "\nBACKMX: " + patterned(7, 'M') + "\nOFFLINE: " + patterned(3, 'T') +
                          "\n";
        if (c.ipv6param[0] != '\0')
            ini += std::string("IPV6PARAM: ") + c.ipv6param + "\n";
        load(ini);
        char path[UPDATE_PATH_SIZE];
        ASSERT_EQ(build_update_path_for(path, agent_settings.hostname, longest4, longest6), 1);
        std::string hostname =
            c.hostname_line.substr(c.hostname_line.find_first_not_of(" ", strlen("HOSTNAME:")));
        EXPECT_EQ(std::string(path), "/nic/update?system=" + system + "&hostname=" + hostname +
                                         "&myip=" + c.myip + "&wildcard=" + patterned(7, 'H') +
                                         "&mx=" + mx + "&backmx=" + patterned(7, 'M') +
                                         "&offline=" + patterned(3, 'T'));
    }
    EXPECT_EQ(log_content(), "");
}

} // namespace
