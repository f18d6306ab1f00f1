#pragma once

#include "provider/answer_table.h"
#include "settings/settings.h"

#include <climits>

// A profile's name becomes a file name: at most this many lower-case letters, digits and "-".
constexpr int PROFILE_NAME_LIMIT = 32;
// A profile is a few dozen lines; a longer file is refused rather than read on.
constexpr int PROFILE_FILE_LIMIT = 16 << 10;
// The folders searched for "NAME.ini", in order: the operator's, the package's, the source tree's.
constexpr int PROFILE_FOLDER_LIMIT = 3;

// How the answer's lines map to the request's host names: by default one line each without an
// answer table, one answer for the whole request with one.
enum answer_lines_form { ANSWER_LINES_DEFAULT, ANSWER_LINES_EACH, ANSWER_LINES_ONE };

// How an IPv6 address goes out beside the IPv4 one: in its own placeholder, comma-joined after
// the IPv4 address in <ipaddr>, in a request of its own, in <ipaddr> too; or not at all.
enum ipv6_form { IPV6_FORM_OWN, IPV6_FORM_JOINED, IPV6_FORM_APART, IPV6_FORM_NONE };

constexpr int32_t CONNECTION_EITHER = 0;
constexpr int32_t CONNECTION_IPV4 = 1;
constexpr int32_t CONNECTION_IPV6 = 2;
constexpr int32_t CONNECTION_SAME = 3;

// The profile PROVIDER named, once load_profile() has read it; all empty without PROVIDER.
struct provider_profile {
    char name[PROFILE_NAME_LIMIT + 1];
    char path[PATH_MAX];
    // Where the provider documents its protocol, and the day that was read (YYYY-MM-DD).
    char documentation[PROVIDER_SETTING_SIZE];
    char read_on[PROVIDER_SETTING_SIZE];
    // The REQUEST template; empty for the classic path.
    char request[PROVIDER_SETTING_SIZE];
    // CREDENTIALS NONE: the token travels in the request, and no Authorization line goes out.
    bool no_credentials;
    // CREDENTIALS NAME: Basic, with the request's host name as the user in place of USERID.
    bool user_is_name;
    // NAMESPERREQUEST: the host names one request carries; 0 for all of them.
    int32_t names_per_request;
    answer_lines_form answer_lines;
    ipv6_form ipv6;
    // The User-Agent the provider asks for; empty for the agent's own.
    char user_agent[PROVIDER_SETTING_SIZE];
    // Sent in place of a family's address when there is none ("preserve", "no"): empty, the
    // placeholder goes in empty.
    char no_address[PROVIDER_SETTING_SIZE];
    // CONNECTION: the family the update connects over, for a provider that reads the address from
    // the connection: CONNECTION_EITHER (as the IPV6 setting has it), _IPV4 or _IPV6 alone, or
    // _SAME: each request over the family of the address it carries.
    int32_t connection;
    // The ANSWER lines; none: the classic rules.
    answer_table answers;
    // TRYLATERWAIT: after a try-later answer no update goes out for this many seconds; 0: none.
    int32_t try_later_wait;
    // DAILYLIMIT: the most updates the provider takes in 24 hours; 0: no limit.
    int32_t daily_limit;
};

extern provider_profile active_profile;

// Between read_settings() and finish_settings(): reads the profile that PROVIDER names from the
// first of the built-in folders that holds it. 1 when PROVIDER is not given or the profile was
// read, 0 after logging why it cannot be used.
int load_profile();
// The same, searching the folders given.
int load_profile_from(const char *const *folders, int folder_count);
// After finish_settings(), once the password is known (PASSWORDFILE is read there): a password
// that the request carries is masked wherever the log would show it, as sent and as written.
// 1 when masked or not carried, 0 after logging that no room was left.
int mask_profile_password();
