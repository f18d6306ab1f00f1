// Which address a check's page gives, by the real agent: whatever its framing, however its lines
// fall into pieces (a line longer than the line buffer, a chunk that ends inside an address) and
// whatever cut it short, plain and over TLS. Each line gives at most its first address, the last
// line that gives one counts, a line cut short gives none, and only an address that can be
// public is published.
#include "agent_run.h"

#include "endpoints.h"

#include <ostream>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char OLD_LINE[] = "203.0.113.9\n";
constexpr int TLS_PORT = 443;
// The simulator resets the connection three bytes before the body's end: after "198.51.100.2".
const char PAGE[] = "Address 198.51.100.23\r\n";
const std::vector<std::string> RESET = {"--misbehave", "reset-mid-line"};
// A line of 2047 bytes comes in pieces: the first ends right after "198.51.100.2".
const std::string LONG_LINE = std::string(2035, 'X') + "198.51.100.23\r\n";
// A chunk of 3012 bytes ends inside the address of a line longer than the line buffer.
const std::string LONG_CHUNKED_LINE = std::string(3000, 'X') + "198.51.100.23\r\n";
const std::vector<std::string> CUT_AFTER_ITS_PREFIX = {"--chunk-bytes", "3012"};
const std::vector<std::string> ONE_CHUNK = {"--chunk-bytes", "4096"};
const char TWO_LINES[] = "198.51.100.1\n203.0.113.77\n";
const char TWO_IN_A_LINE[] = "198.51.100.1 203.0.113.77\n";
const char PRIVATE_HINT[] = " (PRIVATE: YES allows a private one).";

struct page_case {
    const char *name;
    const char *framing;
    bool tls;
    std::vector<std::string> more_args;
    std::string page;
    const char *settings; // more lines of KELVRA.INI
    const char *found;    // the last "IP Address = ..." logged, nullptr for none
    const char *sent;     // the address published, nullptr for none
    const char *refusal;  // with found but not sent: what follows the address in the refusal
};

void PrintTo(const page_case &c, std::ostream *os)
{
    *os << c.name;
}

const page_case page_cases[] = {
    {"ReadToEndResetMidLine", "close", false, RESET, PAGE, "", nullptr, nullptr, nullptr},
    {"ChunkResetMidLine", "chunked", false, RESET, PAGE, "", nullptr, nullptr, nullptr},
    {"LengthResetMidLine", "length", false, RESET, PAGE, "", nullptr, nullptr, nullptr},
    {"TlsReadToEndResetMidLine", "close", true, RESET, PAGE, "", nullptr, nullptr, nullptr},
    {"TlsChunkResetMidLine", "chunked", true, RESET, PAGE, "", nullptr, nullptr, nullptr},
    // A line that lost nothing stays an address: ended by its line feed before the cut, or by
    // the orderly end of the stream, the last chunk or the declared length.
    {"EarlierLineKeptAfterTheCut", "close", false, RESET,
     "Address 198.51.100.7\r\nAddress 198.51.100.23\r\n", "", "198.51.100.7", "198.51.100.7",
     nullptr},
    {"ReadToEndOrderlyEndWithoutLineFeed",
     "close",
     false,
     {},
     "Address 198.51.100.23",
     "",
     "198.51.100.23",
     "198.51.100.23",
     nullptr},
    {"TlsReadToEndOrderlyEndWithoutLineFeed",
     "close",
     true,
     {},
     "Address 198.51.100.23",
     "",
     "198.51.100.23",
     "198.51.100.23",
     nullptr},
    {"ChunkWithoutLineFeedThenLastChunk",
     "chunked",
     false,
     {},
     "Address 198.51.100.23",
     "",
     "198.51.100.23",
     "198.51.100.23",
     nullptr},
    {"LengthWithoutLineFeed",
     "length",
     false,
     {},
     "Address 198.51.100.23",
     "",
     "198.51.100.23",
     "198.51.100.23",
     nullptr},
    // An address that runs to the end of a piece whose line goes on is read whole, in the
    // joined text.
    {"ReadToEndLongLine",
     "close",
     false,
     {},
     LONG_LINE,
     "",
     "198.51.100.23",
     "198.51.100.23",
     nullptr},
    {"TlsReadToEndLongLine",
     "close",
     true,
     {},
     LONG_LINE,
     "",
     "198.51.100.23",
     "198.51.100.23",
     nullptr},
    {"LengthLongLine",
     "length",
     false,
     {},
     LONG_LINE,
     "",
     "198.51.100.23",
     "198.51.100.23",
     nullptr},
    {"ChunkEndsInsideTheAddressOfALongLine", "chunked", false, CUT_AFTER_ITS_PREFIX,
     LONG_CHUNKED_LINE, "", "198.51.100.23", "198.51.100.23", nullptr},
    // The same page gives the same address in every framing: the first of its last line that
    // holds one.
    {"ReadToEndTwoLines",
     "close",
     false,
     {},
     TWO_LINES,
     "",
     "203.0.113.77",
     "203.0.113.77",
     nullptr},
    {"LengthTwoLines", "length", false, {}, TWO_LINES, "", "203.0.113.77", "203.0.113.77", nullptr},
    {"OneChunkTwoLines", "chunked", false, ONE_CHUNK, TWO_LINES, "", "203.0.113.77", "203.0.113.77",
     nullptr},
    {"TlsLengthTwoLines",
     "length",
     true,
     {},
     TWO_LINES,
     "",
     "203.0.113.77",
     "203.0.113.77",
     nullptr},
    {"ReadToEndTwoInALine",
     "close",
     false,
     {},
     TWO_IN_A_LINE,
     "",
     "198.51.100.1",
     "198.51.100.1",
     nullptr},
    {"LengthTwoInALine",
     "length",
     false,
     {},
     TWO_IN_A_LINE,
     "",
     "198.51.100.1",
     "198.51.100.1",
     nullptr},
    {"OneChunkTwoInALine", "chunked", false, ONE_CHUNK, TWO_IN_A_LINE, "", "198.51.100.1",
     "198.51.100.1", nullptr},
    // Only an address that can be public is published; the page's address is still logged.
    {"PrivateAddress",
     "length",
     false,
     {},
     "Address 192.168.0.1\r\n",
     "",
     "192.168.0.1",
     nullptr,
     PRIVATE_HINT},
    {"CarrierGradeNat", "close", false, {}, "100.64.7.1", "", "100.64.7.1", nullptr, PRIVATE_HINT},
    {"LastLinePrivate",
     "chunked",
     false,
     {},
     "203.0.113.7\n172.16.0.9\n",
     "",
     "172.16.0.9",
     nullptr,
     PRIVATE_HINT},
    {"Loopback", "length", false, {}, "127.0.0.1", "", "127.0.0.1", nullptr, "."},
    {"Multicast", "length", false, {}, "224.0.0.251", "", "224.0.0.251", nullptr, "."},
    {"Reserved", "length", false, {}, "255.255.255.255", "", "255.255.255.255", nullptr, "."},
    {"ThisNetwork", "length", false, {}, "0.0.0.0", "", "0.0.0.0", nullptr, "."},
    {"LinkLocal", "length", false, {}, "169.254.1.1", "", "169.254.1.1", nullptr, "."},
    // A DS-Lite router's status page shows its own 192.0.0.2, which the internet never sees.
    {"DsLiteRouterAddress",
     "close",
     false,
     {},
     "WAN 192.0.0.2\n",
     "PRIVATE: YES\n",
     "192.0.0.2",
     nullptr,
     "."},
    {"Benchmarking", "length", false, {}, "198.18.0.1", "", "198.18.0.1", nullptr, "."},
    {"PrivateAllowed",
     "length",
     false,
     {},
     "Address 192.168.0.1\r\n",
     "PRIVATE: YES\n",
     "192.168.0.1",
     "192.168.0.1",
     nullptr},
    {"CarrierGradeNatAllowed",
     "length",
     false,
     {},
     "100.127.255.254",
     "PRIVATE: yes\n",
     "100.127.255.254",
     "100.127.255.254",
     nullptr},
    {"LoopbackNeverAllowed",
     "length",
     false,
     {},
     "127.0.0.1",
     "PRIVATE: YES\n",
     "127.0.0.1",
     nullptr,
     "."},
    {"PrivateRefusedWithNo",
     "length",
     false,
     {},
     "10.1.2.3",
     "PRIVATE: NO\n",
     "10.1.2.3",
     nullptr,
     PRIVATE_HINT},
    {"JustOutsideThePrivateRanges",
     "length",
     false,
     {},
     "172.32.0.1",
     "",
     "172.32.0.1",
     "172.32.0.1",
     nullptr},
};

// The text of the last "IP Address = ..." line of the log, empty when there is none.
std::string last_logged_address(const run_result &r)
{
    const std::string prefix = "IP Address = ";
    std::string last;
    for (const std::string &line : r.log)
        if (line.rfind(prefix, 0) == 0)
            last = line.substr(prefix.size());
    return last;
}

class check_page : public ::testing::TestWithParam<page_case>
{
};

TEST_P(check_page, gives_the_first_address_of_its_last_whole_line_that_holds_one)
{
    E2E_REQUIRE_NAMESPACES();
    const page_case &c = GetParam();
    scenario s;
    s.ini = settings_text(0, 0, std::string(c.tls ? "TLS: ALL\n" : "") + c.settings);
    s.has_lastip = true;
    s.lastip = OLD_LINE;
    s.files = {{"page.txt", c.page}};
    std::vector<std::string> args = {"--framing", c.framing, "--body-file", "page.txt"};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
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
    EXPECT_EQ(last_logged_address(r), c.found == nullptr ? "" : c.found);
    // A one-shot run that found no address it may publish ends with 1: it will be tried again.
    EXPECT_TRUE(exited_with(r, c.sent == nullptr ? 1 : 0));
    if (c.sent == nullptr) {
        EXPECT_EQ(r.update_bytes, "");
        EXPECT_TRUE(lastip_is(r, OLD_LINE));
        if (c.found != nullptr) {
            EXPECT_TRUE(log_has_in_order(
                r, {std::string("IP Address = ") + c.found,
                    std::string("*** ERROR in may_publish_address() - ") + c.found +
                        " is not a public address; it is not sent" + c.refusal,
                    "*** ERROR - no address from \"" CHECKIP_HOST
                    "\": the page holds none; next check at the next start."}));
        }
        return;
    }
    std::string ip_line = std::string("IP Address = ") + c.sent;
    EXPECT_TRUE(log_has_in_order(r, {ip_line, std::string("good ") + c.sent}));
    EXPECT_TRUE(nowhere_in_output(r, "is not a public address"));
    EXPECT_EQ(r.update_bytes, update_request(update_path(c.sent)));
    EXPECT_TRUE(lastip_is(r, (std::string(c.sent) + "\n").c_str()));
}

INSTANTIATE_TEST_SUITE_P(e2e, check_page, ::testing::ValuesIn(page_cases),
                         [](const ::testing::TestParamInfo<page_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
