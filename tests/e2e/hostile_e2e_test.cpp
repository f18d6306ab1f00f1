// Replies meant to exhaust the agent: bodies past its bounds and a host that never answers.
#include "agent_run.h"

#include "endpoints.h"

#include <ostream>
#include <regex>

namespace
{

using namespace e2e;

const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION;
const char NORMAL_END[] = "Normal Program Termination";
const char NEW_IP[] = "203.0.113.45";
// Serves both as the file planted before the run and as the content expected after a refused
// length, so a case that finds no address passes when the old line is still there.
const char OLD_IP_LINE[] = "203.0.113.9\n";
// The kernel carries the forking harness's high-water mark across exec into the agent's peak:
// under a sanitizer that harness alone holds some 35 MiB, beside the agent's own few MiB.
constexpr long RSS_LIMIT_KB = (SANITIZED_BUILD ? 48 : 20) * 1024;

struct length_case {
    const char *name;
    const char *content_length;
    std::vector<std::string> log;
    const char *lastip_after;
    int updates;
    // 0 when the update went out and was taken; 1 when the check found no address.
    int exit_code;
};

// The pieces are joined as adjacent literals, so CHECKIP_HOST has to expand to a string literal; a
// const char array in its place would not compile.
const char NO_ADDRESS[] =
    "*** ERROR - no address from \"" CHECKIP_HOST "\": the page holds none; next check at the next "
    "start.";

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// length_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const length_case &c, std::ostream *os)
{
    *os << c.name;
}

// The simulator sends a body of 1 MiB (1048576 bytes) after the declared length.
const length_case length_cases[] = {
    {"HostileLength",
     "2000000000",
     {BANNER, "*** ERROR 12 trying to allocate 2000000000 bytes of memory in transact().",
      NO_ADDRESS, NORMAL_END},
     OLD_IP_LINE,
     0,
     1},
    {"OneByteAboveThePieceLimit",
     "1048577",
     {BANNER, "*** ERROR 12 trying to allocate 1048577 bytes of memory in transact().", NO_ADDRESS,
      NORMAL_END},
     OLD_IP_LINE,
     0,
     1},
    {"AtThePieceLimit",
     "1048576",
     {BANNER, std::string("IP Address = ") + NEW_IP, std::string("good ") + NEW_IP, NORMAL_END},
     "203.0.113.45\n",
     1,
     0},
};

class declared_length : public ::testing::TestWithParam<length_case>
{
};

// The last two cases stand on either side of the limit: 1048576 is taken and leads to an update,
// 1048577 is refused with error 12 and leaves the old address.
TEST_P(declared_length, bounds_the_piece_and_the_memory)
{
    E2E_REQUIRE_NAMESPACES();
    const length_case &c = GetParam();
    scenario s;
    s.ini = settings_text(0, 0);
    s.has_lastip = true;
    s.lastip = OLD_IP_LINE;
    // The declared length travels in this file, which --headers-file names again below; the two
    // names must agree.
    s.files = {{"head.txt", std::string("Content-Length: ") + c.content_length + "\r\n"}};
    run_plan plan;
    plan.checkip = checkip_sim(
        NEW_IP, {"--framing", "close", "--misbehave", "huge-body", "--headers-file", "head.txt"});
    plan.update = update_sim();
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    // An empty string means that the run worked. The assertion has to end the test here, because
    // results[0] may not exist otherwise.
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, c.exit_code));
    EXPECT_TRUE(log_is(r, c.log));
    EXPECT_TRUE(lastip_is(r, c.lastip_after));
    EXPECT_EQ(r.update_bytes, repeated(update_request(update_path(NEW_IP)), c.updates));
    // The plain limit is 20 * 1024 = 20480 KiB, whereas 2000000000 bytes are 1953125 KiB, so a
    // buffer of the declared size could not be filled unnoticed.
    EXPECT_LT(r.max_rss_kb, RSS_LIMIT_KB) << "peak resident set in KiB";
}

INSTANTIATE_TEST_SUITE_P(e2e, declared_length, ::testing::ValuesIn(length_cases),
                         [](const ::testing::TestParamInfo<length_case> &param) {
                             // GoogleTest allows no spaces or punctuation in these names and wants
                             // them unique, which binds the name field of every case.
                             return std::string(param.param.name);
                         });

TEST(stalled_host, is_cancelled_by_the_monitor_thread)
{
    E2E_REQUIRE_NAMESPACES();
    scenario s;
    s.ini = settings_text(0, 1);
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP, {"--misbehave", "stall"});
    plan.update = update_sim();
    // Lies above the 36000 ms accepted below, so an agent that is merely late can still end by
    // itself and fail the elapsed check.
    plan.timeout_ms = 45000;
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 1));
    EXPECT_GE(r.elapsed_ms, 29000);
    EXPECT_LE(r.elapsed_ms, 36000);

    std::string socket;
    std::smatch found;
    const std::regex allocated("Socket number (\\d+) allocated\\.");
    for (const std::string &line : r.log)
        if (std::regex_match(line, found, allocated))
            socket = found[1];
    // The number is known only at run time and goes into the lines expected below; without it each
    // of those comparisons would fail for the wrong reason.
    ASSERT_NE(socket, "") << "no \"Socket number\" line";

    std::vector<std::string> expected;
    // Gives 30 lines, from 29 down to 0; for socket 7 the first is "29 seconds remaining for
    // socket 7."
    for (int left = 29; left >= 0; left--)
        expected.push_back(std::to_string(left) + " seconds remaining for socket " + socket + ".");
    expected.push_back("*** ERROR - Timed out operation on socket " + socket + ".");
    expected.push_back("*** ERROR 10004 in sogetc() reading socket " + socket + ".");
    expected.push_back("*** ERROR - no address from \"" CHECKIP_HOST
                       "\": the host gave no answer within 30 seconds; next check at the next "
                       "start.");
    expected.push_back(NORMAL_END);
    EXPECT_TRUE(log_has_in_order(r, expected));
    for (const std::string &line : r.log)
        EXPECT_EQ(line.find("IP Address"), std::string::npos) << line;
    // The whole request went out, so the time was spent waiting for the reply and not on
    // connecting.
    EXPECT_EQ(r.checkip_bytes, checkip_request());
    EXPECT_EQ(r.update_bytes, "");
    EXPECT_TRUE(lastip_is(r, nullptr));
}

} // namespace
