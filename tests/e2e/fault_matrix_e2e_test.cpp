// Every misbehaviour of the simulator, at the IP-check host and at the update host: the agent
// ends by itself and in time, says what failed, keeps LASTIP.TXT right and shows no credentials.
#include "agent_run.h"

#include "endpoints.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <regex>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char OLD_IP_LINE[] = "203.0.113.9\n";
const char NEW_IP_LINE[] = "203.0.113.45\n";
const char NORMAL_END[] = "Normal Program Termination";
const char ZERO_BYTES[] = "Zero bytes received in sogetc\\(\\)\\.";
const char RESET_BY_PEER[] = "Connection closed by server\\.";
const char TIMED_OUT[] = "*** ERROR - Timed out operation on socket";
const char COUNTDOWN[] = "^(\\d+) seconds remaining for socket \\d+\\.$";
const char SEND_FAILED[] =
    "\\*\\*\\* ERROR 100(32|54) in soputs\\(\\) sending \\d+ bytes to socket \\d+\\.";
const char RECEIVE_CANCELLED[] = "\\*\\*\\* ERROR 10004 in sogetc\\(\\) reading socket \\d+\\.";
const char NO_ERROR[] = "";

constexpr int DRIP_MS = 2500;
// Far below the watchdog's 30 seconds; a sanitized agent is some times slower.
constexpr long FAST_RUN_LIMIT_MS = SANITIZED_BUILD ? 25000 : 10000;
// A stalled call is cancelled 29 to 30 seconds after it began; the normal end adds up to one.
constexpr long STALL_MIN_MS = 29000;
constexpr long STALL_MAX_MS = 36000;
constexpr long DRIP_SLACK_MS = 8000;
constexpr int SLOW_TIMEOUT_MS = 90000;
// Between two dripped bytes the Monitor Thread ticks at most three times.
constexpr int LOWEST_DRIP_COUNTDOWN = 26;
constexpr size_t ERROR_COLUMN_WIDTH = 64;

// The heads the simulator sends before the bodies of the drip cases; all but their last two
// bytes (the blank line) go at full speed, the rest a byte at a time.
const std::string DRIP_BODY = std::string(NEW_IP) + "\r\n";
const std::string CHECKIP_DRIP_HEAD =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 14\r\n\r\n";
const std::string UPDATE_DRIP_HEAD =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n";
const size_t CHECKIP_DRIPPED = 2 + DRIP_BODY.size();
const size_t UPDATE_DRIPPED = 2 + std::string("good ").size() + std::string(NEW_IP).size();

enum class endpoint { checkip, update };

// How the cycle ends, and so what LASTIP.TXT holds and whether an update went out.
enum class outcome {
    no_address, // the check found nothing: no update, LASTIP.TXT unchanged
    updated,    // the update was answered: LASTIP.TXT holds the new address
    unanswered, // no whole answer came: LASTIP.TXT put back to the old address
};

struct fault_case {
    const char *name;
    endpoint at;
    std::vector<std::string> args; // to the misbehaving simulator
    std::vector<int> verbose;
    outcome result;
    // The last "*** ERROR" line matches this (NO_ERROR: there is none).
    const char *error;
    // At VERBOSE 1 and up a line matching this tells how the connection ended (null: none).
    const char *ending;
    int updates; // update requests the update host read
    long min_ms;
    long max_ms;
    std::vector<std::pair<std::string, std::string>> files = {};
    // The update host speaks TLS on 443 with a certificate of a test authority; TLS: YES.
    bool tls = false;
};

void PrintTo(const fault_case &c, std::ostream *os)
{
    *os << c.name;
}

const char *endpoint_name(endpoint at)
{
    return at == endpoint::checkip ? "checkip" : "update";
}

std::vector<std::string> misbehave(const char *fault, std::vector<std::string> more = {})
{
    std::vector<std::string> args = {"--misbehave", fault};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string refused(const char *host)
{
    return std::string("\\*\\*\\* ERROR in connect_socket\\(\\) - \"") + host +
           "\" is not accepting connections at this time\\.";
}

std::string connect_cancelled(const char *host)
{
    return std::string("\\*\\*\\* ERROR 10004 in connect_socket\\(\\) connecting to \"") + host +
           "\" using port 0\\.";
}

std::string allocation_refused(const char *bytes)
{
    return std::string("\\*\\*\\* ERROR 12 trying to allocate ") + bytes +
           " bytes of memory in transact\\(\\)\\.";
}

// Regexes kept alive for the table, whose entries point into them.
const std::string REFUSED_CHECKIP = refused(CHECKIP_HOST);
const std::string REFUSED_UPDATE = refused(UPDATE_HOST);
const std::string HUNG_CHECKIP = connect_cancelled(CHECKIP_HOST);
const std::string HUNG_UPDATE = connect_cancelled(UPDATE_HOST);
const std::string HUGE_LENGTH = allocation_refused("2147483647");
const std::string NEGATIVE_CHUNK = allocation_refused("-5");
const std::string SEND_OR_NOTHING = std::string("(|") + SEND_FAILED + ")";
const std::string ANY_ENDING =
    std::string("(") + ZERO_BYTES + "|" + RESET_BY_PEER + "|" + SEND_FAILED + ")";
// The header section counts against the reply's 4 MiB: these are the simulator's heads when it
// reads to the end, so the body that fills the bound is 4 MiB less the head.
const size_t CHECKIP_HEAD =
    std::string("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n").size();
const size_t UPDATE_HEAD =
    std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n").size();
const std::string CHECKIP_ROOM = std::to_string((4 << 20) - CHECKIP_HEAD);
const std::string UPDATE_ROOM = std::to_string((4 << 20) - UPDATE_HEAD);
const std::string PAST_CHECKIP_ROOM = std::to_string((4 << 20) - CHECKIP_HEAD + 1);
const std::string PAST_UPDATE_ROOM = std::to_string((4 << 20) - UPDATE_HEAD + 1);

std::string body_bound(const std::string &room)
{
    return "\\*\\*\\* ERROR in transact\\(\\) - reply body longer than " + room +
           " bytes; the rest is not read\\.";
}

const std::string CHECKIP_BODY_BOUND = body_bound(CHECKIP_ROOM);
const std::string UPDATE_BODY_BOUND = body_bound(UPDATE_ROOM);

const std::vector<int> ALL_LEVELS = {0, 1, 2};
const auto C = endpoint::checkip;
const auto U = endpoint::update;
const long F = FAST_RUN_LIMIT_MS;
const long DRIP_CHECKIP_MS = static_cast<long>(CHECKIP_DRIPPED) * DRIP_MS;
const long DRIP_UPDATE_MS = static_cast<long>(UPDATE_DRIPPED) * DRIP_MS;

std::vector<std::string> drip(const std::string &head, bool body_file)
{
    std::vector<std::string> more = {"--drip-ms", std::to_string(DRIP_MS), "--drip-after",
                                     std::to_string(head.size() - 2)};
    if (body_file)
        more.insert(more.end(), {"--body-file", "drip.txt"});
    return misbehave("drip", more);
}

const std::vector<std::pair<std::string, std::string>> DRIP_FILES = {{"drip.txt", DRIP_BODY}};

const fault_case fault_cases[] = {
    {"Refused", C, misbehave("refuse"), ALL_LEVELS, outcome::no_address, REFUSED_CHECKIP.c_str(),
     nullptr, 0, 0, F},
    {"Refused", U, misbehave("refuse"), ALL_LEVELS, outcome::unanswered, REFUSED_UPDATE.c_str(),
     nullptr, 0, 0, F},
    {"Reset", C, misbehave("reset"), ALL_LEVELS, outcome::no_address, NO_ERROR, RESET_BY_PEER, 0, 0,
     F},
    {"Reset", U, misbehave("reset"), ALL_LEVELS, outcome::unanswered, NO_ERROR, RESET_BY_PEER, 1, 0,
     F},
    // Whether a send or the receive meets the closed connection first is a matter of timing.
    {"ClosedAtAccept", C, misbehave("close-at-accept"), ALL_LEVELS, outcome::no_address,
     SEND_OR_NOTHING.c_str(), ANY_ENDING.c_str(), 0, 0, F},
    {"ClosedAtAccept", U, misbehave("close-at-accept"), ALL_LEVELS, outcome::unanswered,
     SEND_OR_NOTHING.c_str(), ANY_ENDING.c_str(), 0, 0, F},
    {"ClosedMidStatus", C, misbehave("close-mid-status"), ALL_LEVELS, outcome::no_address, NO_ERROR,
     ZERO_BYTES, 0, 0, F},
    // "HTTP/1.0 2" holds the status 2, which does not decide alone, and no word came after it.
    {"ClosedMidStatus", U, misbehave("close-mid-status"), ALL_LEVELS, outcome::unanswered, NO_ERROR,
     ZERO_BYTES, 1, 0, F},
    {"ClosedMidHeaders", C, misbehave("close-mid-headers"), ALL_LEVELS, outcome::no_address,
     NO_ERROR, ZERO_BYTES, 0, 0, F},
    {"ClosedMidHeaders", U, misbehave("close-mid-headers"), ALL_LEVELS, outcome::unanswered,
     NO_ERROR, ZERO_BYTES, 1, 0, F},
    {"ClosedMidChunk", C, misbehave("close-mid-chunk"), ALL_LEVELS, outcome::no_address, NO_ERROR,
     ZERO_BYTES, 0, 0, F},
    {"ClosedMidChunk", U, misbehave("close-mid-chunk"), ALL_LEVELS, outcome::unanswered, NO_ERROR,
     ZERO_BYTES, 1, 0, F},
    {"ClosedMidBody", C, misbehave("close-mid-body"), ALL_LEVELS, outcome::no_address, NO_ERROR,
     ZERO_BYTES, 0, 0, F},
    {"ClosedMidBody", U, misbehave("close-mid-body"), ALL_LEVELS, outcome::unanswered, NO_ERROR,
     ZERO_BYTES, 1, 0, F},
    {"Stalled",
     C,
     misbehave("stall"),
     {0},
     outcome::no_address,
     RECEIVE_CANCELLED,
     nullptr,
     0,
     STALL_MIN_MS,
     STALL_MAX_MS},
    {"Stalled",
     U,
     misbehave("stall"),
     {2},
     outcome::unanswered,
     RECEIVE_CANCELLED,
     nullptr,
     1,
     STALL_MIN_MS,
     STALL_MAX_MS},
    {"ConnectHangs",
     C,
     misbehave("connect-hang"),
     {1},
     outcome::no_address,
     HUNG_CHECKIP.c_str(),
     nullptr,
     0,
     STALL_MIN_MS,
     STALL_MAX_MS},
    {"ConnectHangs",
     U,
     misbehave("connect-hang"),
     {2},
     outcome::unanswered,
     HUNG_UPDATE.c_str(),
     nullptr,
     0,
     STALL_MIN_MS,
     STALL_MAX_MS},
    {"Dripped",
     C,
     drip(CHECKIP_DRIP_HEAD, true),
     {1},
     outcome::updated,
     NO_ERROR,
     nullptr,
     1,
     DRIP_CHECKIP_MS,
     DRIP_CHECKIP_MS + DRIP_SLACK_MS,
     DRIP_FILES},
    {"Dripped",
     U,
     drip(UPDATE_DRIP_HEAD, false),
     {2},
     outcome::updated,
     NO_ERROR,
     nullptr,
     1,
     DRIP_UPDATE_MS,
     DRIP_UPDATE_MS + DRIP_SLACK_MS},
    {"Garbage", C, misbehave("garbage"), ALL_LEVELS, outcome::no_address, NO_ERROR, ZERO_BYTES, 0,
     0, F},
    // Bytes came back, but no blank line ended their header section: no whole answer.
    {"Garbage", U, misbehave("garbage"), ALL_LEVELS, outcome::unanswered, NO_ERROR, ZERO_BYTES, 1,
     0, F},
    {"HeaderLine5000", C, misbehave("long-header"), ALL_LEVELS, outcome::updated, NO_ERROR, nullptr,
     1, 0, F},
    {"HeaderLine5000", U, misbehave("long-header"), ALL_LEVELS, outcome::updated, NO_ERROR, nullptr,
     1, 0, F},
    {"Body1MiB", C, misbehave("huge-body"), ALL_LEVELS, outcome::updated, NO_ERROR, nullptr, 1, 0,
     F},
    {"Body1MiB", U, misbehave("huge-body"), ALL_LEVELS, outcome::updated, NO_ERROR, nullptr, 1, 0,
     F},
    {"Length2147483647", C, misbehave("big-length"), ALL_LEVELS, outcome::no_address,
     HUGE_LENGTH.c_str(), nullptr, 0, 0, F},
    // A body the agent would not take is a body whose first word it never heard.
    {"Length2147483647", U, misbehave("big-length"), ALL_LEVELS, outcome::unanswered,
     HUGE_LENGTH.c_str(), nullptr, 1, 0, F},
    {"NegativeChunk", C, misbehave("neg-chunk"), ALL_LEVELS, outcome::no_address,
     NEGATIVE_CHUNK.c_str(), nullptr, 0, 0, F},
    {"NegativeChunk", U, misbehave("neg-chunk"), ALL_LEVELS, outcome::unanswered,
     NEGATIVE_CHUNK.c_str(), nullptr, 1, 0, F},
    // A chunk above the piece limit is refused as a failed allocation, like a declared length.
    {"OverflowingChunk", C, misbehave("overflow-chunk"), ALL_LEVELS, outcome::no_address,
     HUGE_LENGTH.c_str(), nullptr, 0, 0, F},
    {"OverflowingChunk", U, misbehave("overflow-chunk"), ALL_LEVELS, outcome::unanswered,
     HUGE_LENGTH.c_str(), nullptr, 1, 0, F},
    {"StatusWithoutBlank", C, misbehave("no-blank-status"), ALL_LEVELS, outcome::updated, NO_ERROR,
     nullptr, 1, 0, F},
    // "HTTP/1.0-200" holds no status, yet it is an answer: the update moves on.
    {"StatusWithoutBlank", U, misbehave("no-blank-status"), ALL_LEVELS, outcome::updated, NO_ERROR,
     nullptr, 1, 0, F},
    {"ReadToEndAtBound",
     C,
     {"--framing", "close", "--body-bytes", CHECKIP_ROOM},
     ALL_LEVELS,
     outcome::updated,
     NO_ERROR,
     ZERO_BYTES,
     1,
     0,
     F},
    {"ReadToEndAtBound",
     U,
     {"--framing", "close", "--body-bytes", UPDATE_ROOM},
     ALL_LEVELS,
     outcome::updated,
     NO_ERROR,
     ZERO_BYTES,
     1,
     0,
     F},
    // The address is in the first line, so it is found before the bound is reached.
    {"ReadToEndPastBound",
     C,
     {"--framing", "close", "--body-bytes", PAST_CHECKIP_ROOM},
     ALL_LEVELS,
     outcome::updated,
     CHECKIP_BODY_BOUND.c_str(),
     nullptr,
     1,
     0,
     F},
    {"ReadToEndPastBound",
     U,
     {"--framing", "close", "--body-bytes", PAST_UPDATE_ROOM},
     ALL_LEVELS,
     outcome::updated,
     UPDATE_BODY_BOUND.c_str(),
     nullptr,
     1,
     0,
     F},
};

std::string case_name(const fault_case &c)
{
    std::string name = std::string(c.name) + (c.at == C ? "AtCheckip" : "AtUpdate");
    if (c.tls)
        name += "OverTls";
    if (c.verbose.size() == 1)
        name += "Verbose" + std::to_string(c.verbose[0]);
    return name;
}

struct matrix_row {
    std::string name;
    const char *at;
    int verbose;
    int exit_code;
    int term_signal;
    double seconds;
    std::string last_error;
    size_t updates;
    std::string lastip;
};

std::mutex rows_lock;
std::vector<matrix_row> rows;

bool is_outcome_line(const std::string &line)
{
    return line.rfind("*** ERROR - no address from \"", 0) == 0 ||
           line.rfind("*** ERROR - the update to \"", 0) == 0;
}

// The last error line of the exchange itself, before the cycle's outcome line.
std::string last_error_line(const run_result &r)
{
    std::string last;
    for (const std::string &line : r.log)
        if (line.compare(0, 9, "*** ERROR") == 0 && line.compare(0, 41, TIMED_OUT) != 0 &&
            !is_outcome_line(line))
            last = line;
    return last;
}

// The outcome line a cycle that did not confirm the address ends with, as a pattern.
std::string outcome_line_pattern(const fault_case &c)
{
    const std::string &fault = c.args[1];
    std::string cause = "the page holds none";
    if (fault == "refuse")
        cause = "the host refused the connection";
    else if (fault == "reset")
        cause = "the host reset the connection before answering";
    else if (fault == "close-at-accept")
        cause = "the host (closed|reset) the connection before answering|the exchange failed";
    else if (fault == "stall" || fault == "connect-hang")
        cause = "the host gave no answer within 30 seconds";
    if (c.at == C)
        return "\\*\\*\\* ERROR - no address from \"" CHECKIP_HOST "\": (" + cause +
               "); next check at the next start\\.";
    // The update host's reply began, then ended before its answer was whole.
    bool began = fault.rfind("close-mid-", 0) == 0 || fault == "garbage" || fault == "big-length" ||
                 fault == "neg-chunk" || fault == "overflow-chunk";
    if (began)
        cause = "the exchange was cut off before the answer was complete";
    // Over TLS the line names the way back for a provider that has no HTTPS, unless a reply
    // came over it.
    std::string way_back =
        c.tls && !began ? "; for a provider without HTTPS, write TLS: NO in KELVRA\\.INI" : "";
    if (fault == "stall" || fault == "connect-hang")
        return "\\*\\*\\* ERROR - the update to \"" UPDATE_HOST
               "\" got no answer within 30 seconds; it is sent again at the next check" +
               way_back + "\\.";
    return "\\*\\*\\* ERROR - the update to \"" UPDATE_HOST "\" got no answer: (" + cause +
           "); it is sent again at the next check" + way_back + "\\.";
}

size_t count_of(const std::string &text, const std::string &piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        count++;
    return count;
}

bool has_line_matching(const run_result &r, const std::regex &pattern)
{
    for (const std::string &line : r.log)
        if (std::regex_match(line, pattern))
            return true;
    return false;
}

class fault_matrix : public ::testing::TestWithParam<fault_case>
{
  public:
    static void TearDownTestSuite()
    {
        std::lock_guard<std::mutex> hold(rows_lock);
        if (rows.empty())
            return;
        printf("\n%-36s %-7s %1s %4s %7s  %-*s %6s %s\n", "case", "host", "V", "exit", "seconds",
               static_cast<int>(ERROR_COLUMN_WIDTH), "last error line", "update", "LASTIP.TXT");
        for (const matrix_row &row : rows) {
            char code[16];
            if (row.term_signal != 0)
                snprintf(code, sizeof code, "sig%d", row.term_signal);
            else
                snprintf(code, sizeof code, "%d", row.exit_code);
            printf("%-36s %-7s %1d %4s %7.2f  %-*.*s %6zu %s\n", row.name.c_str(), row.at,
                   row.verbose, code, row.seconds, static_cast<int>(ERROR_COLUMN_WIDTH),
                   static_cast<int>(ERROR_COLUMN_WIDTH),
                   row.last_error.empty() ? "-" : row.last_error.c_str(), row.updates,
                   row.lastip.c_str());
        }
        fflush(stdout);
        rows.clear();
    }
};

TEST_P(fault_matrix, ends_in_time_and_keeps_what_it_must)
{
    E2E_REQUIRE_NAMESPACES();
    const fault_case &c = GetParam();
    scenario s;
    s.has_lastip = true;
    s.lastip = OLD_IP_LINE;
    s.files = c.files;
    for (int verbose : c.verbose) {
        scenario one = s;
        one.ini = settings_text(0, verbose);
        run_plan plan;
        bool at_checkip = c.at == C;
        plan.checkip = at_checkip ? checkip_sim(NEW_IP, c.args) : checkip_sim(NEW_IP);
        plan.update = at_checkip ? update_sim() : update_sim(c.args);
        if (c.tls) {
            one.make_pki = true;
            one.ini = settings_text(0, verbose,
                                    std::string("TLS: YES\nCAFILE: ") + PKI_DIR + "/ca.pem\n");
            std::vector<std::string> args = c.args;
            for (const char *arg : {"--tls-cert", "pki/good.pem", "--tls-key", "pki/good.key"})
                args.push_back(arg);
            plan.update = update_sim(args);
            plan.update.port = 443;
        }
        plan.timeout_ms = c.max_ms > FAST_RUN_LIMIT_MS ? SLOW_TIMEOUT_MS : FAST_RUN_LIMIT_MS * 2;
        one.runs.push_back(plan);

        SCOPED_TRACE("VERBOSE " + std::to_string(verbose));
        scenario_dir dir;
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(one, dir, results), "");
        const run_result &r = results[0];
        std::string update_bytes = update_request(update_path(NEW_IP));
        size_t updates = count_of(r.update_bytes, "GET ");
        {
            std::lock_guard<std::mutex> hold(rows_lock);
            rows.push_back({case_name(c), endpoint_name(c.at), verbose, r.exit_code, r.term_signal,
                            static_cast<double>(r.elapsed_ms) / 1000.0, last_error_line(r), updates,
                            r.lastip_exists ? r.lastip.substr(0, r.lastip.find('\n')) : "(none)"});
        }

        // Whatever failed, the operator is told at level 0, and a single check's caller learns
        // that it will be tried again.
        bool confirmed = c.result == outcome::updated;
        EXPECT_TRUE(exited_with(r, confirmed ? 0 : 1));
        EXPECT_GE(r.elapsed_ms, c.min_ms);
        EXPECT_LE(r.elapsed_ms, c.max_ms);
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log.back(), NORMAL_END);
        if (confirmed) {
            EXPECT_FALSE(std::any_of(r.log.begin(), r.log.end(), is_outcome_line));
        } else {
            ASSERT_GE(r.log.size(), 2u);
            const std::string &told = r.log[r.log.size() - 2];
            EXPECT_TRUE(std::regex_match(told, std::regex(outcome_line_pattern(c))))
                << "outcome line: [" << told << "], expected /" << outcome_line_pattern(c) << "/";
        }

        EXPECT_TRUE(std::regex_match(last_error_line(r), std::regex(c.error)))
            << "last error line: [" << last_error_line(r) << "], expected /" << c.error << "/";
        if (c.ending != nullptr && verbose >= 1) {
            EXPECT_TRUE(has_line_matching(r, std::regex(c.ending)))
                << "no line tells how the connection ended: /" << c.ending << "/";
        }

        bool found = c.result != outcome::no_address;
        EXPECT_EQ(std::find(r.log.begin(), r.log.end(), std::string("IP Address = ") + NEW_IP) !=
                      r.log.end(),
                  found);
        const std::string &fault = c.args[1];
        bool never_read =
            fault == "refuse" || fault == "close-at-accept" || fault == "connect-hang";
        EXPECT_EQ(r.checkip_bytes, c.at == C && never_read ? "" : checkip_request());
        bool cancelled = fault == "stall" || fault == "connect-hang";
        EXPECT_EQ(count_of(r.log_text, TIMED_OUT), cancelled ? 1u : 0u);

        EXPECT_EQ(r.update_bytes, repeated(update_bytes, c.updates));
        EXPECT_TRUE(lastip_is(r, c.result == outcome::updated ? NEW_IP_LINE : OLD_IP_LINE));
        EXPECT_TRUE(credentials_nowhere(r));

        if (verbose >= 1 && fault == "drip") {
            // Each dripped byte re-arms the watchdog, so its countdown never runs far.
            int lowest = 30;
            std::smatch found_count;
            const std::regex countdown(COUNTDOWN);
            for (const std::string &line : r.log)
                if (std::regex_match(line, found_count, countdown))
                    lowest = std::min(lowest, std::stoi(found_count[1]));
            EXPECT_GE(lowest, LOWEST_DRIP_COUNTDOWN);
            EXPECT_LT(lowest, 30) << "no countdown line: the drip never made the watchdog tick";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(e2e, fault_matrix, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case> &param) {
                             return case_name(param.param);
                         });

// The update host's faults once more over TLS, where the reply comes through the TLS layer;
// those that end the exchange before a handshake are the plain ones.
std::vector<fault_case> update_faults_over_tls()
{
    std::vector<fault_case> cases;
    for (const fault_case &c : fault_cases) {
        const std::string &fault = c.args[1];
        if (c.at != U || fault == "refuse" || fault == "close-at-accept" || fault == "connect-hang")
            continue;
        fault_case secured = c;
        secured.verbose = {1};
        secured.tls = true;
        cases.push_back(secured);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(tls, fault_matrix, ::testing::ValuesIn(update_faults_over_tls()),
                         [](const ::testing::TestParamInfo<fault_case> &param) {
                             return case_name(param.param);
                         });

} // namespace
