// A check's reply whose last line a reset cuts short, in every framing, plain and over TLS: the
// cut line is never taken for the address, so its prefix is never published.
#include "agent_run.h"

#include <ostream>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char OLD_LINE[] = "203.0.113.9\n";
constexpr int TLS_PORT = 443;
// The simulator resets the connection three bytes before the body's end: after "198.51.100.2".
const char PAGE[] = "Address 198.51.100.23\r\n";

struct cut_case {
    const char *name;
    const char *framing;
    bool tls;
    const char *fault; // nullptr: the reply ends in order
    const char *page;
    const char *address; // what the agent takes, nullptr for none
};

void PrintTo(const cut_case &c, std::ostream *os)
{
    *os << c.name;
}

const cut_case cut_cases[] = {
    {"ReadToEndResetMidLine", "close", false, "reset-mid-line", PAGE, nullptr},
    {"ChunkResetMidLine", "chunked", false, "reset-mid-line", PAGE, nullptr},
    {"LengthResetMidLine", "length", false, "reset-mid-line", PAGE, nullptr},
    {"TlsReadToEndResetMidLine", "close", true, "reset-mid-line", PAGE, nullptr},
    {"TlsChunkResetMidLine", "chunked", true, "reset-mid-line", PAGE, nullptr},
    // A line that lost nothing stays an address: ended by its line feed before the cut, or by
    // the orderly end of the stream, the last chunk or the declared length.
    {"EarlierLineKeptAfterTheCut", "close", false, "reset-mid-line",
     "Address 198.51.100.7\r\nAddress 198.51.100.23\r\n", "198.51.100.7"},
    {"ReadToEndOrderlyEndWithoutLineFeed", "close", false, nullptr, "Address 198.51.100.23",
     "198.51.100.23"},
    {"TlsReadToEndOrderlyEndWithoutLineFeed", "close", true, nullptr, "Address 198.51.100.23",
     "198.51.100.23"},
    {"ChunkWithoutLineFeedThenLastChunk", "chunked", false, nullptr, "Address 198.51.100.23",
     "198.51.100.23"},
    {"LengthWithoutLineFeed", "length", false, nullptr, "Address 198.51.100.23", "198.51.100.23"},
};

class cut_line : public ::testing::TestWithParam<cut_case>
{
};

TEST_P(cut_line, is_never_taken_for_the_address)
{
    E2E_REQUIRE_NAMESPACES();
    const cut_case &c = GetParam();
    scenario s;
    s.ini = settings_text(0, 0, c.tls ? "TLS: ALL\n" : "");
    s.has_lastip = true;
    s.lastip = OLD_LINE;
    s.files = {{"page.txt", c.page}};
    std::vector<std::string> args = {"--framing", c.framing, "--body-file", "page.txt"};
    if (c.fault != nullptr)
        args.insert(args.end(), {"--misbehave", c.fault});
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP, args);
    plan.update = update_sim();
    if (c.tls) {
        s.make_pki = true;
        s.system_trust = "ca.pem";
        const std::vector<std::string> serving = {"--tls-cert", std::string(PKI_DIR) + "/good.pem",
                                                  "--tls-key", std::string(PKI_DIR) + "/good.key"};
        plan.checkip.args.insert(plan.checkip.args.end(), serving.begin(), serving.end());
        plan.update.args.insert(plan.update.args.end(), serving.begin(), serving.end());
        plan.checkip.port = TLS_PORT;
        plan.update.port = TLS_PORT;
    }
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    // A one-shot run that found no address ends with 1: it will be tried again.
    EXPECT_TRUE(exited_with(r, c.address == nullptr ? 1 : 0));
    if (c.address == nullptr) {
        for (const std::string &line : r.log)
            EXPECT_EQ(line.rfind("IP Address = ", 0), std::string::npos) << line;
        EXPECT_EQ(r.update_bytes, "");
        EXPECT_TRUE(lastip_is(r, OLD_LINE));
        return;
    }
    std::string ip_line = std::string("IP Address = ") + c.address;
    EXPECT_TRUE(log_has_in_order(r, {ip_line, std::string("good ") + c.address}));
    EXPECT_EQ(r.update_bytes, update_request(update_path(c.address)));
    EXPECT_TRUE(lastip_is(r, (std::string(c.address) + "\n").c_str()));
}

INSTANTIATE_TEST_SUITE_P(e2e, cut_line, ::testing::ValuesIn(cut_cases),
                         [](const ::testing::TestParamInfo<cut_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
