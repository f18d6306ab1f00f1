// URL templates: which are refused at start-up and why, what they become with the settings, and
// the masking of a secret wherever it falls in a line or a dump row.
#include "log/mask.h"
#include "provider/profile.h"
#include "provider/request_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Checks how a profile's URL template is judged, filled in and split into requests, and how
// secrets are starred in text that gets shown. The template tests call the functions directly and
// skip the loader, so they set the globals agent_settings and active_profile by hand and clear
// them at the end, as the next test in the same program would otherwise inherit them. The masking
// tests do the same with the shared list of secrets, which they empty before and after use.
TEST(request_template, refuses_what_would_change_where_or_what_it_sends)
{
    struct template_case {
        const char *text;
        const char *problem; // null: usable
        const char *host;
        int scheme;
    };
    // The third case shows that the scheme is recognised in capitals, that the host keeps its
    // spelling and that a ready-made escape such as %2F is accepted. In the refused cases the host
    // and the scheme are mere fillers, as the loop does not compare them.
    const template_case cases[] = {
        {"/update?domains=<domain>&token=<pass>&ip=<ipaddr>", nullptr, "", TEMPLATE_NO_SCHEME},
        {"https://www.duckdns.org/update?domains=<domain>&token=<pass>&ip=<ipaddr>", nullptr,
         "www.duckdns.org", TEMPLATE_HTTPS},
        {"HTTP://Update.Example/u/%2Fx/?a=<ip6addr>", nullptr, "Update.Example", TEMPLATE_HTTP},
        {"https://<pass>.example/update", "it puts a value into the host name", "", 0},
        {"https://a.example<pass>/update", "it puts a value into the host name", "", 0},
        {"https://user:<pass>@a.example/update", "it puts a value into the host name", "", 0},
        {"https://a.example:8245/nic/update",
         "its host is not a host name (a port or an account has no place there)", "", 0},
        {"https://a.example", "it has no path after its host", "", 0},
        {"https:///update", "its host is not a host name", "", 0},
        {"update?x=<ipaddr>", "it must begin with \"/\", \"http://\" or \"https://\"", "", 0},
        {"ftp://a.example/x", "it must begin with \"/\", \"http://\" or \"https://\"", "", 0},
        {"/update?x=<ipaddr> y", "a blank or \"#\" has no place in it", "", 0},
        {"/update?x=<ipaddr>#frag", "a blank or \"#\" has no place in it", "", 0},
        {"/update?x=100%", "a \"%\" must begin a percent-escape", "", 0},
        {"/update?x=<password>",
         "it holds a placeholder other than <domain>, <host>, <ipaddr>, <ip6addr>, <username> "
         "and <pass>",
         "", 0},
        // A value never goes through the template again, so a placeholder inside one is text.
        {"/update?x=<<pass>>",
         "it holds a placeholder other than <domain>, <host>, <ipaddr>, <ip6addr>, <username> "
         "and <pass>",
         "", 0},
    };
    for (const template_case &c : cases) {
        SCOPED_TRACE(c.text);
        char host[256];
        int scheme = -1;
        const char *problem = template_problem(c.text, host, sizeof host, &scheme);
        if (c.problem == nullptr) {
            // The message is built only when the check fails, and then the pointer is not null, so
            // printing it here is possible.
            EXPECT_EQ(problem, nullptr) << problem;
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(scheme, c.scheme);
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_STREQ(problem, c.problem);
        }
    }
}

TEST(request_template, every_value_is_percent_encoded_once_and_the_names_keep_their_commas)
{
    strcpy(agent_settings.userid, "me@example.net");
    // The password contains the text of its own placeholder and the characters that have a meaning
    // in a URL. If a value went through the template again, or were encoded twice, the expected
    // path could not come out.
    strcpy(agent_settings.password, "<pass> &=%/?#+");
    strcpy(agent_settings.hostname, "a.example.net,b-2.example.net");
    strcpy(active_profile.request,
           "https://u.example/u?d=<domain>&u=<username>&t=<pass>&4=<ipaddr>&6=<ip6addr>&<ipaddr>");
    char path[UPDATE_PATH_SIZE];
    // The result starts at "/u": scheme and host are left off, since the request line needs just
    // the path. <ipaddr> appears twice in the template and is filled in both times. The commas
    // between names stay, while the colons of the IPv6 address become %3A.
    ASSERT_EQ(compose_template_path(path, agent_settings.hostname, "198.51.100.7", "2001:db8::7"),
              1);
    EXPECT_STREQ(path, "/u?d=a.example.net,b-2.example.net&u=me%40example.net"
                       "&t=%3Cpass%3E%20%26%3D%25%2F%3F%23%2B&4=198.51.100.7&6=2001%3Adb8%3A%3A7"
                       "&198.51.100.7");
    // A family not found goes in empty, as the provider's parameter given no value.
    strcpy(active_profile.request, "/u?4=<ipaddr>&6=<ip6addr>");
    ASSERT_EQ(compose_template_path(path, agent_settings.hostname, "", "2001:db8::7"), 1);
    EXPECT_STREQ(path, "/u?4=&6=2001%3Adb8%3A%3A7");
    // With NOADDRESS the family with none says so, and the provider keeps what it has.
    strcpy(active_profile.no_address, "preserve");
    ASSERT_EQ(compose_template_path(path, agent_settings.hostname, "", "2001:db8::7"), 1);
    EXPECT_STREQ(path, "/u?4=preserve&6=2001%3Adb8%3A%3A7");
    ASSERT_EQ(compose_template_path(path, agent_settings.hostname, "198.51.100.7", ""), 1);
    EXPECT_STREQ(path, "/u?4=198.51.100.7&6=preserve");
    memset(active_profile.no_address, 0, sizeof active_profile.no_address);
    // A path that does not fit is refused whole, never cut.
    std::string many = "/u";
    // Twenty placeholders keep the template short, 2 + 20 * 9 = 182 characters, but each password
    // grows to 34 when encoded, so the path would need 2 + 20 * 37 = 742.
    for (int i = 0; i < 20; i++)
        many += "&t=<pass>";
    // Guards the strcpy below, and makes sure that it is the filled-in path that is too long and
    // not the template.
    ASSERT_LT(many.size(), sizeof active_profile.request);
    strcpy(active_profile.request, many.c_str());
    EXPECT_EQ(compose_template_path(path, agent_settings.hostname, "198.51.100.7", ""), 0);
    // The buffer is emptied on failure, so a caller that missed the 0 has no half-built path to
    // send.
    EXPECT_STREQ(path, "");
    memset(&active_profile, 0, sizeof active_profile);
    memset(&agent_settings, 0, sizeof agent_settings);
}

TEST(request_template, the_ipv6_form_and_the_host_part_shape_each_request)
{
    // The mixed spelling is deliberate: the host part must be found whatever the case of the
    // letters, while <username> must give back exactly this text.
    strcpy(agent_settings.userid, "Example.NET");
    strcpy(agent_settings.password, "p");
    struct shape_case {
        const char *request;
        ipv6_form form;
        const char *names;
        const char *address4;
        const char *address6;
        const char *path;
    };
    const shape_case cases[] = {
        {"/u?h=<domain>&ip=<ipaddr>", IPV6_FORM_JOINED, "a.example.net", "198.51.100.7",
         "2001:db8::7", "/u?h=a.example.net&ip=198.51.100.7,2001%3Adb8%3A%3A7"},
        {"/u?ip=<ipaddr>", IPV6_FORM_JOINED, "a.example.net", "", "2001:db8::7",
         "/u?ip=2001%3Adb8%3A%3A7"},
        {"/u?ip=<ipaddr>", IPV6_FORM_JOINED, "a.example.net", "198.51.100.7", "",
         "/u?ip=198.51.100.7"},
        // Each family's own request carries its address in the one parameter.
        {"/u?ip=<ipaddr>", IPV6_FORM_APART, "a.example.net", "", "2001:db8::7",
         "/u?ip=2001%3Adb8%3A%3A7"},
        {"/u?ip=<ipaddr>", IPV6_FORM_APART, "a.example.net", "198.51.100.7", "",
         "/u?ip=198.51.100.7"},
        // Without a form, <ipaddr> never takes the IPv6 address.
        {"/u?ip=<ipaddr>&6=<ip6addr>", IPV6_FORM_OWN, "a.example.net", "", "2001:db8::7",
         "/u?ip=&6=2001%3Adb8%3A%3A7"},
        // <host> is the part before USERID's domain, "@" the domain itself, letters in any case.
        {"/u?host=<host>&domain=<username>", IPV6_FORM_OWN, "www.a.example.net,EXAMPLE.net", "", "",
         "/u?host=www.a,%40&domain=Example.NET"},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.names);
        strcpy(active_profile.request, c.request);
        active_profile.ipv6 = c.form;
        char path[UPDATE_PATH_SIZE];
        ASSERT_EQ(compose_template_path(path, c.names, c.address4, c.address6), 1);
        EXPECT_STREQ(path, c.path);
    }
    memset(&active_profile, 0, sizeof active_profile);
    memset(&agent_settings, 0, sizeof agent_settings);
}

TEST(request_template, names_go_out_in_groups_of_the_profile_s_size)
{
    strcpy(agent_settings.hostname, "a.t,b.t,c.t,d.t,e.t");
    // The count is normally derived from the list; set by hand here, it has to agree with the five
    // names above.
    agent_settings.host_name_count = 5;
    struct group_case {
        int32_t per_request;
        std::vector<std::string> groups;
    };
    // With 2 per request, five names give groups of 2, 2 and 1. Zero and any size from five
    // upwards give a single group.
    const group_case cases[] = {
        {0, {"a.t,b.t,c.t,d.t,e.t"}},       {1, {"a.t", "b.t", "c.t", "d.t", "e.t"}},
        {2, {"a.t,b.t", "c.t,d.t", "e.t"}}, {5, {"a.t,b.t,c.t,d.t,e.t"}},
        {20, {"a.t,b.t,c.t,d.t,e.t"}},
    };
    for (const group_case &c : cases) {
        SCOPED_TRACE(c.per_request);
        active_profile.names_per_request = c.per_request;
        std::vector<std::string> groups;
        char names[HOSTNAME_SIZE];
        // Groups are numbered from 0, and the loop ends at the first one that returns no names.
        // For five names by twos that is group 3.
        for (int g = 0; int count = names_in_group(g, names, sizeof names); g++) {
            groups.push_back(names);
            EXPECT_EQ(count, 1 + static_cast<int>(
                                     std::count(groups.back().begin(), groups.back().end(), ',')));
        }
        EXPECT_EQ(groups, c.groups);
    }
    memset(&active_profile, 0, sizeof active_profile);
    memset(&agent_settings, 0, sizeof agent_settings);
}

TEST(request_template, a_profile_that_cannot_serve_the_settings_refuses_the_start)
{
    strcpy(active_profile.name, "acme");
    strcpy(agent_settings.userid, "example.net");
    struct fit_case {
        const char *request;
        ipv6_form form;
        int32_t ipv6_mode;
        const char *names;
        int count;
        bool fits;
    };
    // "aexample.net" ends in the domain's letters but without a dot before them, so it is not a
    // name below it. ".example.net" is refused for its empty host part. A foreign name matters
    // only where the template uses <host>: the same b.example.org fits with <domain>. A profile
    // whose IPv6 form is NONE fits as long as the settings ask for no IPv6.
    const fit_case cases[] = {
        {"/u?h=<host>", IPV6_FORM_OWN, IPV6_NO, "example.net,a.example.net", 2, true},
        {"/u?h=<host>", IPV6_FORM_OWN, IPV6_NO, "a.example.net,b.example.org", 2, false},
        {"/u?h=<host>", IPV6_FORM_OWN, IPV6_NO, "aexample.net", 1, false},
        {"/u?h=<host>", IPV6_FORM_OWN, IPV6_NO, "a.example.net,.example.net", 2, false},
        {"/u?h=<domain>", IPV6_FORM_OWN, IPV6_NO, "b.example.org", 1, true},
        {"/u?h=<domain>", IPV6_FORM_NONE, IPV6_NO, "b.example.org", 1, true},
        {"/u?h=<domain>", IPV6_FORM_NONE, IPV6_YES, "b.example.org", 1, false},
        {"/u?h=<domain>", IPV6_FORM_NONE, IPV6_ONLY, "b.example.org", 1, false},
    };
    for (const fit_case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.names);
        strcpy(active_profile.request, c.request);
        active_profile.ipv6 = c.form;
        agent_settings.ipv6_mode = c.ipv6_mode;
        strcpy(agent_settings.hostname, c.names);
        agent_settings.host_name_count = c.count;
        EXPECT_EQ(profile_fits_settings(), c.fits);
    }
    memset(&active_profile, 0, sizeof active_profile);
    memset(&agent_settings, 0, sizeof agent_settings);
}

TEST(masking, stars_each_occurrence_however_it_falls_across_windows)
{
    // Secrets left by another test would star text that the cases expect to see unchanged.
    clear_masked_secrets();
    ASSERT_EQ(add_masked_secret("t0ken"), 1);
    ASSERT_EQ(add_masked_secret("Pw%21"), 1);
    struct mask_case {
        std::string text;
        std::string shown;
    };
    // Each byte of a secret becomes one star, so the length of the text stays the same, and an
    // incomplete occurrence such as "Pw%2" is left as it is. In the last case the secret covers
    // bytes 254 to 258 and so lies across the edge at 256.
    const mask_case cases[] = {
        {"GET /u?token=t0ken HTTP/1.0", "GET /u?token=***** HTTP/1.0"},
        {"t0kent0ken and Pw%21", "********** and *****"},
        {"t0ke n Pw%2", "t0ke n Pw%2"},
        // Past the 256-byte window the search goes on, also across the window's edge.
        {std::string(254, '.') + "t0ken", std::string(254, '.') + "*****"},
    };
    for (const mask_case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string copy(c.text.size(), '\0');
        copy_masked(c.text.data(), &copy[0], c.text.size());
        EXPECT_EQ(copy, c.shown);
    }
    // A dump row of 16 bytes that holds only the end of an occurrence stars that end.
    const std::string data = "0123456789abct0ken-tail";
    // The secret covers bytes 13 to 17 of the data, so a row that begins at byte 16 gets just its
    // last two, "en", and they become two stars.
    unsigned char row[16];
    memcpy(row, data.data() + 16, data.size() - 16);
    // The whole data goes in along with the row's offset and length, because the row alone does
    // not show that "en" ends a secret.
    mask_window(reinterpret_cast<const unsigned char *>(data.data()),
                static_cast<int32_t>(data.size()), 16, static_cast<int32_t>(data.size() - 16), row,
                false);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(row), data.size() - 16), "**-tail");
    clear_masked_secrets();
}

// A piece of received text, shown after the bytes that came before it: an occurrence begun there
// is starred in the piece, and where the text goes on unseen, so is a secret's beginning.
TEST(masking, a_piece_is_starred_with_what_came_before_and_what_may_follow)
{
    clear_masked_secrets();
    ASSERT_EQ(add_masked_secret("t0ken"), 1);
    struct span_case {
        std::string before;
        std::string piece;
        bool goes_on;
        std::string shown;
    };
    // The flag decides about a beginning at the very end: "t0k" is starred when more text follows
    // unseen, and shown when the text ends there. In "echo t0" followed by "x" the occurrence is
    // broken off, so the x stays.
    const span_case cases[] = {
        {"echo t", "0ken.", false, "****."},
        {"echo t0ke", "n", false, "*"},
        {"", "echo t0k", true, "echo ***"},
        {"", "echo t0k", false, "echo t0k"},
        {"", "echo t", true, "echo *"},
        {"echo t0", "k", true, "*"},
        {"echo t0", "x t0ken", true, "x *****"},
        // Past a 256-byte window too.
        {std::string(300, '.') + "t0k", "en" + std::string(298, 'e') + "t0", true,
         "**" + std::string(298, 'e') + "**"},
    };
    for (const span_case &c : cases) {
        SCOPED_TRACE(c.before + "|" + c.piece);
        std::string data = c.before + c.piece;
        std::string copy(c.piece.size(), '\0');
        // The numbers are the length of all the data, where the piece begins and how long it is;
        // only the piece is written to the copy, which is why the copy has the piece's size.
        copy_masked_span(data.data(), static_cast<int32_t>(data.size()),
                         static_cast<int32_t>(c.before.size()),
                         static_cast<int32_t>(c.piece.size()), &copy[0], c.goes_on);
        EXPECT_EQ(copy, c.shown);
    }
    clear_masked_secrets();
}

} // namespace
