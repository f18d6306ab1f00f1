// Hostile servers against the real agent, each with what it may cost: wall time, bytes taken from
// the sockets and the size of KELVRA.LOG; and received text that tries to pass for the agent's
// own log lines.
#include "agent_run.h"

#include "endpoints.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char OLD_IP_LINE[] = "203.0.113.9\n";
const char NEW_IP_LINE[] = "203.0.113.45\n";
const char NORMAL_END[] = "Normal Program Termination";
const char HEADER_BOUND[] = "\\*\\*\\* ERROR in transact\\(\\) - reply header section longer than "
                            "65536 bytes; the rest is not read\\.";
const char BODY_BOUND[] = "\\*\\*\\* ERROR in transact\\(\\) - reply body longer than \\d+ bytes; "
                          "the rest is not read\\.";
const char ANSWER_NOT_LOGGED[] = "Not logged: \\d+ bytes of the answer, from \\d+ of its lines\\.";
const char LINES_NOT_LOGGED[] = "Not logged: \\d+ more lines received\\.";
const char BYTES_NOT_DUMPED[] = "Not dumped: \\d+ more bytes received\\.";

constexpr long KIB = 1024;
constexpr long MIB = 1024 * KIB;
// Far below the watchdog's 30 seconds; a sanitized agent is some times slower.
constexpr long FAST_MS = SANITIZED_BUILD ? 25000 : 10000;
// The deadline's 120 seconds, as the Monitor Thread counts them, and the normal end after it.
constexpr long DEADLINE_MIN_MS = 119000;
constexpr long DEADLINE_MAX_MS = 126000;
constexpr int DEADLINE_RUN_LIMIT_MS = 150000;
constexpr int DRIP_MS = 20000;
constexpr long BODY_1MIB = 1048576;
// The simulator's filler after the answer's text: lines of 62 "x" and CR LF.
constexpr size_t FILLER_LINE = 64;

std::vector<std::string> misbehave(const char *fault, std::vector<std::string> more = {})
{
    std::vector<std::string> args = {"--misbehave", fault};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::string GOOD = std::string("good ") + NEW_IP;
// The answer's lines the log shows; the rest are summed up.
constexpr long ANSWER_LINES_LOGGED = 20;
// The 1 MiB answer is GOOD run into the filler: its first line is GOOD and a filler line's
// "x", each later line a filler line, the last one cut short by the body's end.
const std::string FIRST_FILLER_LINE = GOOD + std::string(FILLER_LINE - 2, 'x');
const std::string FILLER_LINE_SHOWN(FILLER_LINE - 2, 'x');
std::string one_chunk_not_logged()
{
    long after_first = BODY_1MIB - static_cast<long>(FIRST_FILLER_LINE.size() + 2);
    long whole_lines = after_first / static_cast<long>(FILLER_LINE);
    long last_line = after_first % static_cast<long>(FILLER_LINE);
    long lines_left = whole_lines - (ANSWER_LINES_LOGGED - 1);
    long bytes = lines_left * static_cast<long>(FILLER_LINE - 2) + last_line;
    return "Not logged: " + std::to_string(bytes) + " bytes of the answer, from " +
           std::to_string(lines_left + (last_line > 0 ? 1 : 0)) + " of its lines\\.";
}

// A reply that holds line ends, a time stamp, an error line's start and terminal controls.
const std::string FORGED_BODY = GOOD +
                                "\nThu Dec 24 10:00:00 2026 *** ERROR forged line\x1b[2J\x1b]0;"
                                "owned\x07\r\n";
const std::string FORGED_LINE_SHOWN =
    "Thu Dec 24 10:00:00 2026 *** ERROR forged line\\x1B[2J\\x1B]0;owned\\x07";

// Header lines that make the IP-check simulator's head, read to the end, this long: its status
// line and Content-Type line (42 bytes) and the blank line (2) come on top.
std::string header_lines_for_head(size_t head)
{
    std::string lines;
    size_t fill = head - 44;
    while (lines.size() < fill) {
        size_t line = fill - lines.size() < 1000 ? fill - lines.size() : 1000;
        lines += "X-Fill: " + std::string(line - 10, 'f') + "\r\n";
    }
    return lines;
}

std::string quoted(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '.' || c == '[' || c == ']' || c == '\\' || c == '*' || c == '(' || c == ')')
            out += '\\';
        out += c;
    }
    return out;
}

struct bound_case {
    const char *name;
    bool at_update;
    std::vector<std::string> args; // to the hostile simulator
    int verbose;
    bool tls;
    // Each matches a log line, in this order, with any others between them.
    std::vector<std::string> lines;
    const char *lastip_after;
    long max_ms;
    long max_received; // bytes the agent took from its sockets, both hosts together
    long max_log;      // bytes this run added to KELVRA.LOG
    std::vector<std::pair<std::string, std::string>> files = {};
};

void PrintTo(const bound_case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<std::string> repeated_line(const std::string &line, int times)
{
    return std::vector<std::string>(static_cast<size_t>(times), line);
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The cycle's outcome line when the check's reply ended before any address.
const std::string NO_ADDRESS_IN_PAGE = "\\*\\*\\* ERROR - no address from \"" +
                                       quoted(CHECKIP_HOST) +
                                       "\": the page holds none; next check at the next start\\.";

// The cycle's outcome line when a bound cut the update's reply before its answer was whole.
const std::string CUT_OFF = "\\*\\*\\* ERROR - the update to \"" + quoted(UPDATE_HOST) +
                            "\" got no answer: the exchange was cut off before the answer was "
                            "complete; it is sent again at the next check\\.";

const bound_case bound_cases[] = {
    {"EndlessHeadersAtCheckip",
     false,
     misbehave("endless-headers"),
     0,
     false,
     {HEADER_BOUND, NO_ADDRESS_IN_PAGE, NORMAL_END},
     OLD_IP_LINE,
     FAST_MS,
     80 * KIB,
     2 * KIB},
    {"HeaderSectionAtItsBound",
     false,
     {"--framing", "close", "--headers-file", "head.txt"},
     0,
     false,
     {std::string("IP Address = ") + quoted(NEW_IP), quoted(GOOD), NORMAL_END},
     NEW_IP_LINE,
     FAST_MS,
     80 * KIB,
     2 * KIB,
     {{"head.txt", header_lines_for_head(65536)}}},
    {"HeaderSectionOneBytePast",
     false,
     {"--framing", "close", "--headers-file", "head.txt"},
     0,
     false,
     {HEADER_BOUND, NORMAL_END},
     OLD_IP_LINE,
     FAST_MS,
     80 * KIB,
     2 * KIB,
     {{"head.txt", header_lines_for_head(65537)}}},
    // A status line came, but the bound cut the reply before its answer: sent again.
    {"EndlessHeadersAtUpdateOverTls",
     true,
     misbehave("endless-headers"),
     1,
     true,
     {HEADER_BOUND, LINES_NOT_LOGGED, CUT_OFF, NORMAL_END},
     OLD_IP_LINE,
     FAST_MS,
     100 * KIB,
     16 * KIB},
    // Chunks of one "x" each make one line, which is shown as far as a line is; that line never
    // ends, so the bound cuts the reply before its first word was whole: sent again.
    {"EndlessChunksAtUpdate",
     true,
     misbehave("endless-chunks"),
     0,
     false,
     {std::string(255, 'x'), BODY_BOUND, ANSWER_NOT_LOGGED, CUT_OFF, NORMAL_END},
     OLD_IP_LINE,
     FAST_MS,
     4 * MIB + 16 * KIB,
     4 * KIB},
    {"EndlessChunksAtUpdateVerbose2",
     true,
     misbehave("endless-chunks"),
     2,
     false,
     {std::string(255, 'x'), BODY_BOUND, ANSWER_NOT_LOGGED, LINES_NOT_LOGGED, BYTES_NOT_DUMPED,
      CUT_OFF, NORMAL_END},
     OLD_IP_LINE,
     FAST_MS,
     4 * MIB + 16 * KIB,
     64 * KIB},
    {"OneMiBChunkAtUpdate", true,
     misbehave("one-chunk", {"--body-bytes", std::to_string(BODY_1MIB)}), 0, false,
     joined(joined({quoted(FIRST_FILLER_LINE)},
                   repeated_line(FILLER_LINE_SHOWN, ANSWER_LINES_LOGGED - 1)),
            {one_chunk_not_logged(), NORMAL_END}),
     NEW_IP_LINE, FAST_MS, BODY_1MIB + 16 * KIB, 4 * KIB},
    {"OneMiBChunkAtUpdateVerbose2", true,
     misbehave("one-chunk", {"--body-bytes", std::to_string(BODY_1MIB)}), 2, false,
     joined(joined({quoted(FIRST_FILLER_LINE)},
                   repeated_line(FILLER_LINE_SHOWN, ANSWER_LINES_LOGGED - 1)),
            {one_chunk_not_logged(), BYTES_NOT_DUMPED, NORMAL_END}),
     NEW_IP_LINE, FAST_MS, BODY_1MIB + 16 * KIB, 64 * KIB},
    {"ForgedLineInOnePiece",
     true,
     {"--body-file", "forged.txt"},
     0,
     false,
     {quoted(GOOD), quoted(FORGED_LINE_SHOWN), NORMAL_END},
     NEW_IP_LINE,
     FAST_MS,
     16 * KIB,
     2 * KIB,
     {{"forged.txt", FORGED_BODY}}},
    {"ForgedLineReadToEnd",
     true,
     {"--framing", "close", "--body-file", "forged.txt"},
     1,
     false,
     {"SBDY> " + quoted(GOOD), quoted(GOOD), "SBDY> Thu Dec 24 10:00:00 2026 .*",
      quoted(FORGED_LINE_SHOWN), NORMAL_END},
     NEW_IP_LINE,
     FAST_MS,
     16 * KIB,
     8 * KIB,
     {{"forged.txt", FORGED_BODY}}},
};

std::string case_name(const bound_case &c)
{
    return c.name;
}

struct measured_row {
    std::string name;
    int verbose;
    double seconds;
    long long received;
    size_t log_bytes;
};

std::mutex rows_lock;
std::vector<measured_row> rows;

// The bytes the agent took from its sockets, as the fault shim counted them; -1 when not counted.
long long received_bytes(const scenario_dir &dir)
{
    std::ifstream file(dir.path() + "/RECEIVED.TXT");
    long long count = -1;
    if (!(file >> count))
        return -1;
    return count;
}

// In a plain build the fault shim counts what the agent receives; a sanitizer's runtime must be
// the first in front of libc, so there the count is not taken.
std::vector<std::string> counting_wrapper()
{
    if (SANITIZED_BUILD)
        return {};
    return {"/usr/bin/env", "KELVRA_FAULT=count-received",
            std::string("LD_PRELOAD=") + KELVRA_FAULT_SHIM};
}

::testing::AssertionResult lines_in_order(const run_result &r,
                                          const std::vector<std::string> &patterns)
{
    size_t at = 0;
    for (const std::string &line : r.log) {
        if (at < patterns.size() && std::regex_match(line, std::regex(patterns[at])))
            at++;
    }
    if (at == patterns.size())
        return ::testing::AssertionSuccess();
    std::ostringstream log;
    for (const std::string &line : r.log)
        log << "  [" << line << "]\n";
    return ::testing::AssertionFailure() << "no line matches /" << patterns[at] << "/ after the "
                                         << at << " matched before it; the log:\n"
                                         << log.str();
}

// No byte below 0x20 but the line feed and the tab, nor 0x7F, reaches the log or the console,
// and every line of the log carries the agent's stamp.
::testing::AssertionResult only_the_agents_lines(const run_result &r, bool dumps)
{
    for (const std::string *text : {&r.log_text, &r.console_text})
        for (char byte : *text) {
            unsigned char c = static_cast<unsigned char>(byte);
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
                return ::testing::AssertionFailure()
                       << "control byte " << static_cast<int>(c) << " in the log or on the console";
        }
    if (!dumps && !r.log_raw.empty())
        return ::testing::AssertionFailure() << "an unstamped line: [" << r.log_raw[0] << "]";
    if (!r.console_raw.empty())
        return ::testing::AssertionFailure()
               << "an unstamped console line: [" << r.console_raw[0] << "]";
    return ::testing::AssertionSuccess();
}

class hostile_bound : public ::testing::TestWithParam<bound_case>
{
};

// The figures of every run, printed once all tests have run.
class measured_table : public ::testing::Environment
{
  public:
    void TearDown() override
    {
        std::lock_guard<std::mutex> hold(rows_lock);
        if (rows.empty())
            return;
        printf("\n%-34s %1s %8s %14s %10s\n", "case", "V", "seconds", "bytes received",
               "log bytes");
        for (const measured_row &row : rows)
            printf("%-34s %1d %8.2f %14lld %10zu\n", row.name.c_str(), row.verbose, row.seconds,
                   row.received, row.log_bytes);
        fflush(stdout);
        rows.clear();
    }
};

::testing::Environment *const table = ::testing::AddGlobalTestEnvironment(new measured_table);

// Runs the agent with the hostile simulator in place of one host; the other host behaves.
run_result run_against(const std::string &name, bool at_update,
                       const std::vector<std::string> &args, int verbose, bool tls, int timeout_ms,
                       const std::vector<std::pair<std::string, std::string>> &files,
                       long long &received)
{
    scenario s;
    s.has_lastip = true;
    s.lastip = OLD_IP_LINE;
    s.files = files;
    s.ini = settings_text(0, verbose);
    run_plan plan;
    plan.checkip = at_update ? checkip_sim(NEW_IP) : checkip_sim(NEW_IP, args);
    plan.update = at_update ? update_sim(args) : update_sim();
    if (tls) {
        s.make_pki = true;
        s.ini =
            settings_text(0, verbose, std::string("TLS: YES\nCAFILE: ") + PKI_DIR + "/ca.pem\n");
        std::vector<std::string> secured = args;
        for (const char *arg : {"--tls-cert", "pki/good.pem", "--tls-key", "pki/good.key"})
            secured.push_back(arg);
        plan.update = update_sim(secured);
        plan.update.port = 443;
    }
    plan.timeout_ms = timeout_ms;
    plan.wrapper = counting_wrapper();
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    std::string trouble = run_scenario(s, dir, results);
    EXPECT_EQ(trouble, "");
    if (!trouble.empty())
        return run_result();
    received = received_bytes(dir);
    if (!SANITIZED_BUILD) {
        EXPECT_GE(received, 0) << "the fault shim wrote no count";
    }
    std::lock_guard<std::mutex> hold(rows_lock);
    rows.push_back({name, verbose, static_cast<double>(results[0].elapsed_ms) / 1000.0, received,
                    results[0].log_text.size()});
    return results[0];
}

TEST_P(hostile_bound, costs_bounded_time_bytes_and_log)
{
    E2E_REQUIRE_NAMESPACES();
    const bound_case &c = GetParam();
    long long received = -1;
    run_result r = run_against(c.name, c.at_update, c.args, c.verbose, c.tls,
                               static_cast<int>(c.max_ms * 2), c.files, received);
    // A single check that left the address unconfirmed is tried again: exit code 1.
    EXPECT_TRUE(exited_with(r, std::string(c.lastip_after) == NEW_IP_LINE ? 0 : 1));
    EXPECT_LE(r.elapsed_ms, c.max_ms);
    if (received >= 0) {
        EXPECT_LE(received, c.max_received) << "bytes taken from the sockets";
    }
    EXPECT_LE(static_cast<long>(r.log_text.size()), c.max_log) << "bytes added to KELVRA.LOG";
    EXPECT_TRUE(lines_in_order(r, c.lines));
    EXPECT_TRUE(only_the_agents_lines(r, c.verbose >= 2));
    EXPECT_TRUE(lastip_is(r, c.lastip_after));
    EXPECT_TRUE(credentials_nowhere(r));
}

INSTANTIATE_TEST_SUITE_P(e2e, hostile_bound, ::testing::ValuesIn(bound_cases),
                         [](const ::testing::TestParamInfo<bound_case> &param) {
                             return case_name(param.param);
                         });

// A byte every 20 seconds keeps each call under the watchdog's 30; the exchange's deadline
// ends it. The one test that waits the deadline out.
TEST(exchange_deadline, ends_a_drip_under_the_per_call_limit)
{
    E2E_REQUIRE_NAMESPACES();
    long long received = -1;
    run_result r =
        run_against("DripUnderThePerCallLimit", false,
                    misbehave("drip", {"--drip-ms", std::to_string(DRIP_MS), "--drip-after", "0"}),
                    0, false, DEADLINE_RUN_LIMIT_MS, {}, received);
    EXPECT_TRUE(exited_with(r, 1));
    EXPECT_GE(r.elapsed_ms, DEADLINE_MIN_MS);
    EXPECT_LE(r.elapsed_ms, DEADLINE_MAX_MS);
    // One byte at once, then one each 20 seconds.
    if (received >= 0) {
        EXPECT_LE(received, 7) << "bytes taken from the sockets";
    }
    EXPECT_LE(r.log_text.size(), 1024u);
    EXPECT_TRUE(lines_in_order(r, {"\\*\\*\\* ERROR - the exchange with \"" + quoted(CHECKIP_HOST) +
                                       "\" passed its deadline of 120 seconds\\.",
                                   "\\*\\*\\* ERROR 10004 in sogetc\\(\\) reading socket \\d+\\.",
                                   "\\*\\*\\* ERROR - no address from \"" + quoted(CHECKIP_HOST) +
                                       "\": the exchange passed its deadline of 120 seconds; next "
                                       "check at the next start\\.",
                                   NORMAL_END}));
    EXPECT_TRUE(lastip_is(r, OLD_IP_LINE));
    EXPECT_EQ(r.update_bytes, "");
}

} // namespace
