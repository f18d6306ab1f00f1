/*
 * Checks how a load notices that the settings differ from those last confirmed. The tests load
 * settings, have save_confirmed_for() write LASTFOR.TXT from them, alter that file or the
 * settings, and load again. The second load leaves the names of the differing keys in
 * settings_changed, and confirmed_for_missing tells whether there was a record at all. Saving has
 * to follow a load, as it records the settings then in force.
 */
#include "settings/confirmed_for.h"
#include "settings/settings.h"
#include "unit_fixture.h"

namespace
{

using unit::read_file;
using unit::write_file;

class confirmed_for_file : public unit::temp_dir_test
{
  protected:
    // The settings loaded from the file's lines, with the console kept off the test's output.
    void load_settings_from(const std::string &ini)
    {
        write_file("KELVRA.INI", ini);
        unit::console_capture capture("console.out");
        ASSERT_EQ(load_settings(), 1);
        capture.finish();
    }
};

// Replaces the first occurrence alone, and gives the text back unchanged when from is not in it.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(confirmed_for_file, KeysThatDifferFromTheRecordAreNamedInItsOrder)
{
    const std::string ini = "USERID: u\nPASSWORD: p\nHOSTNAME: h.example\nMX: mx.example\n";
    load_settings_from(ini);
    ASSERT_EQ(save_confirmed_for(), 1);
    const std::string saved = read_file("LASTFOR.TXT");
    struct record_case {
        const char *name;
        std::string record;
        std::string changed;
    };
    // The row with the account in clear puts u on the USERID line and moves the digest to a line
    // X: u is not the digest, so USERID is named, and the unknown X is not. Values are compared to
    // the byte, as the blank after NO shows.
    const record_case cases[] = {
        {"the record itself", saved, ""},
        {"another host name", replaced(saved, "HOSTNAME: h.example\n", "HOSTNAME: g.example\n"),
         "HOSTNAME"},
        {"the account in clear, not its digest", replaced(saved, "USERID: ", "USERID: u\nX: "),
         "USERID"},
        // An older record without a key: changed only where the key is given now.
        {"no MX and no IPV6PARAM line",
         replaced(replaced(saved, "MX: mx.example\n", ""), "IPV6PARAM: \n", ""), "MX"},
        {"the last line without its line feed", saved.substr(0, saved.size() - 1), ""},
        {"an empty record", "", "USERID, HOSTNAME, SYSTEM, WILDCARD, MX, BACKMX, OFFLINE, IPV6"},
        {"a value with a blank after it", replaced(saved, "OFFLINE: NO\n", "OFFLINE: NO \n"),
         "OFFLINE"},
    };
    for (const record_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file("LASTFOR.TXT", c.record);
        // The comparison happens within the load, so the altered record has to be in place before
        // it.
        load_settings_from(ini);
        EXPECT_FALSE(confirmed_for_missing);
        EXPECT_EQ(std::string(settings_changed), c.changed);
    }
}

TEST_F(confirmed_for_file, NoRecordIsNoChangeAndTheSavedOneHoldsNoSecret)
{
    load_settings_from("USERID: account-name\nPASSWORD: pass-word\nHOSTNAME: h.example\n");
    EXPECT_TRUE(confirmed_for_missing);
    EXPECT_STREQ(settings_changed, "");
    ASSERT_EQ(save_confirmed_for(), 1);
    EXPECT_FALSE(confirmed_for_missing);
    const std::string saved = read_file("LASTFOR.TXT");
    EXPECT_EQ(saved.find("account-name"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("pass-word"), std::string::npos) << saved;
    EXPECT_EQ(saved.back(), '\n');
    // Two accounts give two digests.
    load_settings_from("USERID: account-namf\nPASSWORD: pass-word\nHOSTNAME: h.example\n");
    // The accounts differ in their last letter and the record holds neither name, so the digests
    // must tell them apart.
    EXPECT_STREQ(settings_changed, "USERID");
}

} // namespace
