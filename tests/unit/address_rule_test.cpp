#include "http/address_rule.h"
#include "unit_fixture.h"

namespace
{

using unit::stamped_texts;

class address_rule : public unit::temp_dir_test
{
  protected:
    void SetUp() override
    {
        unit::temp_dir_test::SetUp();
        open_test_log();
        verbose_level = 0;
    }
};

// What may be published with PRIVATE NO and with PRIVATE YES; a refusal names the address, and
// says what PRIVATE would change where it would change anything.
TEST_F(address_rule, PublishesOnlyWhatCanBePublicAndPrivateOnlyWhenAllowed)
{
    enum kind { PUBLIC, PRIVATE, NEVER };
    struct rule_case {
        const char *address;
        kind what;
    };
    const rule_case cases[] = {
        {"203.0.113.7", PUBLIC},
        {"198.51.100.23", PUBLIC},
        {"192.0.2.1", PUBLIC},
        {"8.8.4.4", PUBLIC},
        {"1.0.0.0", PUBLIC},
        {"9.255.255.255", PUBLIC},
        {"11.0.0.0", PUBLIC},
        {"100.63.255.255", PUBLIC},
        {"100.128.0.0", PUBLIC},
        {"126.255.255.255", PUBLIC},
        {"128.0.0.0", PUBLIC},
        {"169.253.255.255", PUBLIC},
        {"169.255.0.0", PUBLIC},
        {"172.15.255.255", PUBLIC},
        {"172.32.0.0", PUBLIC},
        {"192.167.255.255", PUBLIC},
        {"192.169.0.0", PUBLIC},
        {"223.255.255.255", PUBLIC},
        {"10.0.0.0", PRIVATE},
        {"10.255.255.255", PRIVATE},
        {"172.16.0.0", PRIVATE},
        {"172.31.255.255", PRIVATE},
        {"192.168.0.1", PRIVATE},
        {"100.64.0.0", PRIVATE},
        {"100.127.255.255", PRIVATE},
        {"0.0.0.0", NEVER},
        {"0.255.255.255", NEVER},
        {"127.0.0.1", NEVER},
        {"169.254.0.1", NEVER},
        {"224.0.0.1", NEVER},
        {"239.255.255.255", NEVER},
        {"240.0.0.1", NEVER},
        {"255.255.255.255", NEVER},
        // IETF protocol assignments (a DS-Lite router's own 192.0.0.2) and benchmarking.
        {"192.0.0.2", NEVER},
        {"192.0.0.255", NEVER},
        {"192.0.1.0", PUBLIC},
        {"198.18.0.1", NEVER},
        {"198.19.255.255", NEVER},
        {"198.17.255.255", PUBLIC},
        {"198.20.0.0", PUBLIC},
        {"2001:db8::7", PUBLIC},
        {"2a00:1450:4001:82b::200e", PUBLIC},
        {"3fff:ffff::1", PUBLIC},
        {"fd00:1::2", PRIVATE},
        {"fc00::1", PRIVATE},
        {"fe80::1", NEVER},
        {"::1", NEVER},
        {"::", NEVER},
        {"::ffff:203.0.113.7", NEVER},
        {"ff02::1", NEVER},
        {"4000::1", NEVER},
        {"1fff:ffff::1", NEVER},
        {"not an address", NEVER},
    };
    for (int32_t mode : {PRIVATE_NO, PRIVATE_YES}) {
        agent_settings.private_mode = mode;
        for (const rule_case &c : cases) {
            SCOPED_TRACE(std::string(c.address) + (mode == PRIVATE_YES ? ", PRIVATE YES" : ""));
            restart_log();
            bool allowed = c.what == PUBLIC || (c.what == PRIVATE && mode == PRIVATE_YES);
            EXPECT_EQ(may_publish_address(c.address), allowed);
            if (allowed) {
                EXPECT_EQ(log_content(), "");
                continue;
            }
            std::string refusal =
                std::string("*** ERROR in may_publish_address() - ") + c.address +
                " is not a public address; it is not sent" +
                (c.what == PRIVATE ? " (PRIVATE: YES allows a private one)." : ".");
            EXPECT_EQ(stamped_texts(log_content()), std::vector<std::string>{refusal});
        }
    }
}

} // namespace
