// The update over TLS: the real agent against the simulator serving certificates from a test
// authority made for each scenario, and every way a TLS server can fail to be trusted.
#include "agent_run.h"

#include "endpoints.h"

#include <csignal>
#include <ostream>
#include <regex>

namespace
{

using namespace e2e;

const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version 1.3";
const char NORMAL_END[] = "Normal Program Termination";
const char STOP_TYPED[] = "CTRL/C typed.";
const char SHUTDOWN[] = "Program Shutdown";
const char NEW_IP[] = "203.0.113.45";
const char OLD_LINE[] = "203.0.113.9\n";
const char NEW_LINE[] = "203.0.113.45\n";
const char SUBJECT[] = "/O=KELVRA tests/CN=" UPDATE_HOST;
const char MASKED_AUTHORIZATION[] = "CHDR> Authorization: Basic ********";
const char PROVIDER_UPDATE_HOST[] = "members.provider.test";
const char PROVIDER_CHECKIP_HOST[] = "checkip.provider.test";
// Each named like the other's role: the setting that names a host gives it its role.
const char SWAPPED_UPDATE_HOST[] = "checkip.swapped.test";
const char SWAPPED_CHECKIP_HOST[] = "members.swapped.test";
constexpr int TLS_PORT = 443;
// How an outcome line of an update over TLS that got no answer ends.
const char WAY_BACK[] = "; for a provider without HTTPS, write TLS: NO in KELVRA.INI";

// A refused handshake is over in well under a second; the slack is for loaded machines.
constexpr long FAST_RUN_LIMIT_MS = SANITIZED_BUILD ? 25000 : 10000;
// The watchdog cancels a stalled handshake 29 to 30 seconds after it began.
constexpr long STALL_MIN_MS = 29000;
constexpr long STALL_MAX_MS = 36000;
constexpr int SLOW_TIMEOUT_MS = 90000;

std::string secured(const char *host)
{
    return std::string("Secured connection to \"") + host +
           "\": TLSv1.3, cipher TLS_AES_256_GCM_SHA384, certificate subject \"" + SUBJECT + "\".";
}

std::string connected(const char *host)
{
    return std::string("Connected to \"") + host + "\" port 443.";
}

std::vector<std::string> serving(const char *leaf, std::vector<std::string> more = {})
{
    std::string base = std::string(PKI_DIR) + "/" + leaf;
    std::vector<std::string> args = {"--tls-cert", base + ".pem", "--tls-key", base + ".key"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

sim_plan on_tls_port(sim_plan plan)
{
    plan.port = TLS_PORT;
    return plan;
}

// The text of a CAFILE line naming a file of the scenario's test authority.
std::string cafile_line(const scenario_dir &dir, const char *file)
{
    return std::string("CAFILE: ") + dir.path() + "/" + PKI_DIR + "/" + file + "\n";
}

// The request as sent to the named host in place of the built-in one.
std::string with_host(std::string request, const char *built_in, const char *host)
{
    const std::string line = std::string("\r\nHost: ") + built_in + "\r\n";
    size_t at = request.find(line);
    if (at != std::string::npos)
        request.replace(at, line.size(), std::string("\r\nHost: ") + host + "\r\n");
    return request;
}

std::string escaped(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Every log line matches its pattern, in order, and there are no others.
::testing::AssertionResult log_matches(const run_result &r, const std::vector<std::string> &lines)
{
    bool same = r.log.size() == lines.size() && r.log_raw.empty();
    for (size_t i = 0; same && i < lines.size(); i++)
        same = std::regex_match(r.log[i], std::regex(lines[i]));
    if (same)
        return ::testing::AssertionSuccess();
    std::string text = "log lines:\n";
    for (const std::string &line : r.log)
        text += "  [" + line + "]\n";
    text += "expected to match:\n";
    for (const std::string &line : lines)
        text += "  [" + line + "]\n";
    return ::testing::AssertionFailure() << text;
}

// One check and update of the test authority's hosts, which the system's store trusts, with
// the old address in LASTIP.TXT.
scenario trusted_single_check(int verbose, const std::string &extra)
{
    scenario s;
    s.make_pki = true;
    s.system_trust = "ca.pem";
    s.ini = settings_text(0, verbose, extra);
    s.has_lastip = true;
    s.lastip = OLD_LINE;
    return s;
}

// -- TLS that works -----------------------------------------------------------------------

enum class trust { system_store, cafile };
// The names SERVER and CHECKIP give: none (the built-in ones), the provider's, or each named like
// the other.
enum class host_names { built_in, provider, swapped };

struct secured_case {
    const char *name;
    const char *tls_word;
    bool checkip_over_tls;
    trust via;
    int verbose;
    host_names names = host_names::built_in;
    const char *leaf = "good"; // the update host's certificate
};

void PrintTo(const secured_case &c, std::ostream *os)
{
    *os << c.name;
}

const secured_case secured_cases[] = {
    {"YesUpdatesOverTls", "YES", false, trust::system_store, 1},
    {"AllChecksAndUpdatesOverTls", "ALL", true, trust::system_store, 1},
    {"LowerCaseWord", "yes", false, trust::system_store, 1},
    // The system store holds only the other authority: the CAFILE alone makes it work.
    {"CafileTrustsPrivateAuthority", "YES", false, trust::cafile, 1},
    {"AllWithCafile", "ALL", true, trust::cafile, 1},
    // The hex dumps show the plaintext, with the credentials masked as over plain HTTP.
    {"DumpsShowPlaintextMasked", "YES", false, trust::system_store, 2},
    {"ProviderHostsNamedInSettings", "ALL", true, trust::system_store, 1, host_names::provider},
    // The update to a host named "checkip..." goes over TLS with credentials; the plain check
    // at "members..." carries none.
    {"RoleNotNameDecides", "YES", false, trust::system_store, 2, host_names::swapped},
    // "*.kelvra.test" stands for the whole first label of "update.kelvra.test".
    {"WholeLabelWildcard", "YES", false, trust::system_store, 1, host_names::built_in, "wildcard"},
};

class tls_update : public ::testing::TestWithParam<secured_case>
{
};

TEST_P(tls_update, sends_the_update_and_keeps_the_answer)
{
    E2E_REQUIRE_NAMESPACES();
    const secured_case &c = GetParam();
    scenario_dir dir;
    scenario s;
    s.make_pki = true;
    s.system_trust = c.via == trust::system_store ? "ca.pem" : "other-ca.pem";
    std::string extra = std::string("TLS: ") + c.tls_word + "\n";
    if (c.via == trust::cafile)
        extra += cafile_line(dir, "ca.pem");
    const char *update_host = c.names == host_names::provider  ? PROVIDER_UPDATE_HOST
                              : c.names == host_names::swapped ? SWAPPED_UPDATE_HOST
                                                               : UPDATE_HOST;
    const char *checkip_host = c.names == host_names::provider  ? PROVIDER_CHECKIP_HOST
                               : c.names == host_names::swapped ? SWAPPED_CHECKIP_HOST
                                                                : CHECKIP_HOST;
    if (c.names != host_names::built_in) {
        s.more_hosts = {{"127.0.0.2", checkip_host}, {"127.0.0.3", update_host}};
        extra += std::string("SERVER: ") + update_host + "\nCHECKIP: " + checkip_host + "\n";
    }
    s.ini = settings_text(0, c.verbose, extra);
    s.has_lastip = true;
    s.lastip = OLD_LINE;
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    if (c.checkip_over_tls)
        plan.checkip = on_tls_port(checkip_sim(NEW_IP, serving("good")));
    plan.update = on_tls_port(update_sim(serving(c.leaf)));
    s.runs.push_back(plan);

    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 0));
    std::vector<std::string> in_order = {BANNER};
    if (c.checkip_over_tls)
        in_order.insert(in_order.end(), {connected(checkip_host), secured(checkip_host)});
    in_order.insert(in_order.end(),
                    {std::string("IP Address = ") + NEW_IP, connected(update_host),
                     secured(update_host), std::string("good ") + NEW_IP, NORMAL_END});
    EXPECT_TRUE(log_has_in_order(r, in_order));
    EXPECT_TRUE(lastip_is(r, NEW_LINE));
    // The simulator's record: the request arrived whole, credentials and all, over TLS.
    EXPECT_EQ(r.update_bytes,
              with_host(update_request(update_path(NEW_IP)), UPDATE_HOST, update_host))
        << r.update_sim_log;
    EXPECT_NE(r.update_sim_log.find("TLS handshake done: TLSv1.3"), std::string::npos)
        << r.update_sim_log;
    EXPECT_EQ(r.checkip_bytes, with_host(checkip_request(), CHECKIP_HOST, checkip_host));
    EXPECT_TRUE(credentials_nowhere(r));
    if (c.verbose >= 2) {
        EXPECT_NE(r.log_text.find(MASKED_AUTHORIZATION), std::string::npos) << r.log_text;
        EXPECT_FALSE(r.log_raw.empty()) << "no hex dump at VERBOSE 2";
    }
}

INSTANTIATE_TEST_SUITE_P(e2e, tls_update, ::testing::ValuesIn(secured_cases),
                         [](const ::testing::TestParamInfo<secured_case> &param) {
                             return std::string(param.param.name);
                         });

// A SERVER names a real provider, whose update carries the password: without a TLS line it goes
// over HTTPS, and where the provider has none the outcome line names the way back.
TEST(tls_default, a_server_without_a_tls_line_sends_the_update_over_https)
{
    E2E_REQUIRE_NAMESPACES();
    struct default_case {
        const char *name;
        bool provider_has_https;
    };
    const default_case cases[] = {{"provider with HTTPS", true}, {"provider without HTTPS", false}};
    for (const default_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario_dir dir;
        scenario s = trusted_single_check(0, std::string("SERVER: ") + PROVIDER_UPDATE_HOST + "\n");
        s.more_hosts = {{"127.0.0.3", PROVIDER_UPDATE_HOST}};
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update =
            c.provider_has_https ? on_tls_port(update_sim(serving("good"))) : update_sim();
        plan.map_update_host = false;
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];
        if (c.provider_has_https) {
            EXPECT_TRUE(exited_with(r, 0));
            EXPECT_TRUE(log_is(r, {BANNER, std::string("IP Address = ") + NEW_IP,
                                   std::string("good ") + NEW_IP, NORMAL_END}));
            EXPECT_NE(r.update_sim_log.find("TLS handshake done"), std::string::npos)
                << r.update_sim_log;
            EXPECT_EQ(r.update_bytes, with_host(update_request(update_path(NEW_IP)), UPDATE_HOST,
                                                PROVIDER_UPDATE_HOST));
            EXPECT_TRUE(lastip_is(r, NEW_LINE));
        } else {
            EXPECT_TRUE(exited_with(r, 1));
            EXPECT_TRUE(log_has_in_order(
                r, {std::string("*** ERROR - the update to \"") + PROVIDER_UPDATE_HOST +
                    "\" got no answer: the host refused the connection; it is sent again at "
                    "the next check" +
                    WAY_BACK + "."}));
            EXPECT_EQ(r.update_bytes, "");
            EXPECT_TRUE(lastip_is(r, OLD_LINE));
        }
        EXPECT_TRUE(nowhere_in_output(r, "TLS is NO"));
        EXPECT_TRUE(credentials_nowhere(r));
    }
}

// -- TLS refused ----------------------------------------------------------------------------

// What the refusing server read before the agent gave up.
enum class server_read {
    nothing,      // the handshake ended before any request: no plaintext at all
    client_hello, // the first bytes were a TLS ClientHello, never a request
};

struct refusal_case {
    const char *name;
    bool at_checkip; // the IP-check host refuses (TLS ALL), else the update host (TLS YES)
    sim_plan server;
    bool cafile_other; // CAFILE names the other authority; the system store trusts ours
    // Patterns of the lines between "IP Address = ..." (or the banner) and the normal end.
    std::vector<std::string> lines;
    server_read read;
    long min_ms;
    long max_ms;
    // A second start with a trusted server sends the update (not when the settings refuse).
    bool retried;
    // The watchdog, not a refusal, ended the handshake: the outcome line says so.
    bool timed_out = false;
};

// The line that ends a cycle whose exchange found no TLS peer it could trust.
std::string outcome_line(const refusal_case &c)
{
    if (c.at_checkip)
        return "*** ERROR - no address from \"" CHECKIP_HOST
               "\": the TLS handshake was refused; next check at the next start.";
    return std::string("*** ERROR - the update to \"" UPDATE_HOST "\" got no answer") +
           (c.timed_out ? " within 30 seconds" : ": the TLS handshake was refused") +
           "; it is sent again at the next check" + WAY_BACK + ".";
}

void PrintTo(const refusal_case &c, std::ostream *os)
{
    *os << c.name;
}

std::string refused(const char *host, const std::string &reason)
{
    return escaped(std::string("*** ERROR in tls_handshake() - TLS with \"") + host + "\": ") +
           reason + "\\.";
}

std::string refused_update(const char *reason)
{
    return refused(UPDATE_HOST, escaped(reason));
}

const std::string NOT_TLS = refused_update("handshake failed (the server's answer is not TLS)");
const std::string TIMED_OUT = R"(\*\*\* ERROR - Timed out operation on socket \d+\.)";
const std::string STALL_CANCELLED =
    escaped("*** ERROR 10004 in tls_handshake() - TLS with \"" UPDATE_HOST "\": handshake failed.");

const refusal_case refusal_cases[] = {
    {"ExpiredCertificate",
     false,
     on_tls_port(update_sim(serving("expired"))),
     false,
     {refused_update("certificate expired")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    {"NotYetValidCertificate",
     false,
     on_tls_port(update_sim(serving("future"))),
     false,
     {refused_update("certificate not yet valid")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    {"UnknownAuthority",
     false,
     on_tls_port(update_sim(serving("stranger"))),
     false,
     {refused_update("unknown issuer")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    {"UnknownRootInChain",
     false,
     on_tls_port(update_sim({"--tls-cert", std::string(PKI_DIR) + "/stranger-chain.pem",
                             "--tls-key", std::string(PKI_DIR) + "/stranger.key"})),
     false,
     {refused_update("unknown issuer")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    {"SelfSigned",
     false,
     on_tls_port(update_sim(serving("selfsigned"))),
     false,
     {refused_update("unknown issuer")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    {"WrongName",
     false,
     on_tls_port(update_sim(serving("wrongname"))),
     false,
     {refused_update("name mismatch")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    // The name must be among the subjectAltName's: a common name alone is not looked at.
    {"CommonNameOnly",
     false,
     on_tls_port(update_sim(serving("cnonly"))),
     false,
     {refused_update("name mismatch")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    // "u*.kelvra.test": a wildcard stands for a whole label or for nothing.
    {"PartialWildcard",
     false,
     on_tls_port(update_sim(serving("partialwild"))),
     false,
     {refused_update("name mismatch")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    {"OnlyTls10And11",
     false,
     on_tls_port(update_sim(serving("good", {"--tls-protocol", "old"}))),
     false,
     {refused_update("protocol version refused")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    {"PlainHttpOn443",
     false,
     on_tls_port(update_sim()),
     false,
     {NOT_TLS},
     server_read::client_hello,
     0,
     FAST_RUN_LIMIT_MS,
     true},
    // A CAFILE replaces the system store: a certificate only the system trusts is refused.
    {"CafileReplacesSystemStore",
     false,
     on_tls_port(update_sim(serving("good"))),
     true,
     {refused_update("unknown issuer")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     false},
    {"StallInHandshake",
     false,
     on_tls_port(update_sim({"--misbehave", "handshake-stall"})),
     false,
     {TIMED_OUT, STALL_CANCELLED},
     server_read::client_hello,
     STALL_MIN_MS,
     STALL_MAX_MS,
     true,
     true},
    {"CheckipExpiredCertificate",
     true,
     on_tls_port(checkip_sim(NEW_IP, serving("expired"))),
     false,
     {refused(CHECKIP_HOST, "certificate expired")},
     server_read::nothing,
     0,
     FAST_RUN_LIMIT_MS,
     true},
};

class tls_refusal : public ::testing::TestWithParam<refusal_case>
{
};

TEST_P(tls_refusal, logs_why_and_sends_no_credentials)
{
    E2E_REQUIRE_NAMESPACES();
    const refusal_case &c = GetParam();
    scenario_dir dir;
    scenario s;
    s.make_pki = true;
    s.system_trust = "ca.pem";
    std::string extra = c.at_checkip ? "TLS: ALL\n" : "TLS: YES\n";
    if (c.cafile_other)
        extra += cafile_line(dir, "other-ca.pem");
    s.ini = settings_text(0, 0, extra);
    s.has_lastip = true;
    s.lastip = OLD_LINE;
    run_plan first;
    first.checkip = c.at_checkip ? c.server : checkip_sim(NEW_IP);
    first.update = c.at_checkip ? on_tls_port(update_sim(serving("good"))) : c.server;
    if (c.max_ms > FAST_RUN_LIMIT_MS)
        first.timeout_ms = SLOW_TIMEOUT_MS;
    s.runs.push_back(first);
    if (c.retried) {
        run_plan again;
        again.checkip =
            c.at_checkip ? on_tls_port(checkip_sim(NEW_IP, serving("good"))) : checkip_sim(NEW_IP);
        again.update = on_tls_port(update_sim(serving("good")));
        s.runs.push_back(again);
    }

    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 1));
    std::vector<std::string> lines = {escaped(BANNER)};
    if (!c.at_checkip)
        lines.push_back(escaped(std::string("IP Address = ") + NEW_IP));
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back(escaped(outcome_line(c)));
    lines.push_back(escaped(NORMAL_END));
    EXPECT_TRUE(log_matches(r, lines));
    EXPECT_TRUE(console_mirrors_log(r));
    if (c.min_ms > 0) {
        EXPECT_GE(r.elapsed_ms, c.min_ms);
    }
    EXPECT_LE(r.elapsed_ms, c.max_ms);
    // The simulator's record: no Authorization line, nor any request, reached the server.
    const std::string &read = c.at_checkip ? r.checkip_bytes : r.update_bytes;
    EXPECT_EQ(read.find("Authorization"), std::string::npos);
    EXPECT_EQ(read.find("GET "), std::string::npos);
    if (c.read == server_read::nothing) {
        EXPECT_EQ(read, "");
    } else {
        EXPECT_TRUE(!read.empty() && read[0] == '\x16') << "not a TLS handshake record first";
    }
    if (c.at_checkip) {
        EXPECT_EQ(r.update_bytes, "") << "an update went out without a checked address";
    }
    EXPECT_TRUE(lastip_is(r, OLD_LINE));
    EXPECT_TRUE(credentials_nowhere(r));

    if (!c.retried)
        return;
    const run_result &again = results[1];
    EXPECT_TRUE(exited_with(again, 0));
    EXPECT_TRUE(log_is(again, {BANNER, std::string("IP Address = ") + NEW_IP,
                               std::string("good ") + NEW_IP, NORMAL_END}));
    EXPECT_EQ(again.update_bytes, update_request(update_path(NEW_IP)));
    EXPECT_TRUE(lastip_is(again, NEW_LINE));
}

INSTANTIATE_TEST_SUITE_P(e2e, tls_refusal, ::testing::ValuesIn(refusal_cases),
                         [](const ::testing::TestParamInfo<refusal_case> &param) {
                             return std::string(param.param.name);
                         });

// At VERBOSE 1 the watchdog counts a stalled handshake down as it does any socket call.
TEST(tls_handshake_watch, counts_down_then_cancels)
{
    E2E_REQUIRE_NAMESPACES();
    scenario s = trusted_single_check(1, "TLS: YES\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = on_tls_port(update_sim({"--misbehave", "handshake-stall"}));
    plan.timeout_ms = SLOW_TIMEOUT_MS;
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 1));
    EXPECT_GE(r.elapsed_ms, STALL_MIN_MS);
    EXPECT_LE(r.elapsed_ms, STALL_MAX_MS);
    // From the connect on: the countdown, one line a second down to 0, then the cancel.
    const std::regex countdown(R"((\d+) seconds remaining for socket \d+\.)");
    std::vector<int> counted;
    bool connected_seen = false;
    size_t cancelled_at = 0;
    for (size_t i = 0; i < r.log.size(); i++) {
        std::smatch number;
        if (r.log[i] == connected(UPDATE_HOST))
            connected_seen = true;
        else if (connected_seen && std::regex_match(r.log[i], number, countdown))
            counted.push_back(std::stoi(number[1]));
        else if (connected_seen && std::regex_match(r.log[i], std::regex(STALL_CANCELLED)))
            cancelled_at = i;
    }
    ASSERT_TRUE(connected_seen);
    ASSERT_GE(counted.size(), 29u) << "countdown lines: " << counted.size();
    for (size_t i = 1; i < counted.size(); i++)
        EXPECT_EQ(counted[i], counted[i - 1] - 1) << "after " << counted[i - 1];
    EXPECT_EQ(counted.back(), 0);
    ASSERT_GT(cancelled_at, 0u) << "no cancel line";
    EXPECT_TRUE(std::regex_match(r.log[cancelled_at - 1], std::regex(TIMED_OUT)))
        << r.log[cancelled_at - 1];
    EXPECT_EQ(r.update_bytes.find("Authorization"), std::string::npos);
    EXPECT_TRUE(lastip_is(r, OLD_LINE));
    EXPECT_TRUE(credentials_nowhere(r));
}

// -- A stop signal while the update host is silent -------------------------------------------

struct update_stop_case {
    const char *name;
    int signal_number;
    bool tls; // the update host stalls in the handshake, else after reading the request
};

void PrintTo(const update_stop_case &c, std::ostream *os)
{
    *os << c.name;
}

const update_stop_case update_stop_cases[] = {
    {"SigtermInHandshake", SIGTERM, true},
    {"SigintInHandshake", SIGINT, true},
    {"SigtermAwaitingPlainReply", SIGTERM, false},
};

class update_stop : public ::testing::TestWithParam<update_stop_case>
{
};

TEST_P(update_stop, logs_two_lines_exits_8_and_keeps_the_old_address)
{
    E2E_REQUIRE_NAMESPACES();
    const update_stop_case &c = GetParam();
    scenario s = trusted_single_check(0, c.tls ? "TLS: YES\n" : "");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = c.tls ? on_tls_port(update_sim({"--misbehave", "handshake-stall"}))
                        : update_sim({"--misbehave", "stall"});
    plan.stop_signal = c.signal_number;
    plan.moment = stop_moment::update_silent;
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    std::vector<std::string> before = {BANNER, std::string("IP Address = ") + NEW_IP};
    EXPECT_EQ(r.log_at_signal, before);
    before.insert(before.end(), {STOP_TYPED, SHUTDOWN});
    EXPECT_TRUE(log_is(r, before));
    EXPECT_TRUE(console_mirrors_log(r));
    EXPECT_TRUE(r.handler_ready_at_signal);
    if (c.tls) {
        EXPECT_EQ(r.update_bytes.find("Authorization"), std::string::npos);
        EXPECT_TRUE(!r.update_bytes.empty() && r.update_bytes[0] == '\x16');
    } else {
        EXPECT_EQ(r.update_bytes, update_request(update_path(NEW_IP)));
    }
    // The provider never answered for the new address, so the next start must send it.
    EXPECT_TRUE(lastip_is(r, OLD_LINE));
    EXPECT_TRUE(credentials_nowhere(r));
}

INSTANTIATE_TEST_SUITE_P(e2e, update_stop, ::testing::ValuesIn(update_stop_cases),
                         [](const ::testing::TestParamInfo<update_stop_case> &param) {
                             return std::string(param.param.name);
                         });

// -- TLS that fails after the handshake ---------------------------------------------------

struct session_failure_case {
    const char *name;
    std::vector<std::string> server; // the update host's misbehaviour
    std::string line;                // the pattern of the exchange's last error line
    // The cycle's outcome line, when the update got no answer; empty when it was answered.
    std::string outcome;
};

void PrintTo(const session_failure_case &c, std::ostream *os)
{
    *os << c.name;
}

const session_failure_case session_failure_cases[] = {
    // Under TLS 1.3 the handshake is over for the client before the server turns it down.
    {"FatalAlertCertificateRequired",
     {"--misbehave", "want-client-cert"},
     R"(\*\*\* ERROR in (soputs|sogetc)\(\) - TLS with ")" + escaped(UPDATE_HOST) +
         R"(": the server sent the alert "certificate required"\.)",
     escaped("*** ERROR - the update to \"" UPDATE_HOST "\" got no answer: the host ended TLS "
             "with an alert before answering; it is sent again at the next check" +
             std::string(WAY_BACK) + ".")},
    // A TLS 1.2 server asks mid-reply; it could present another certificate in the new handshake.
    // The refusal ends the exchange after the head, before any word of the answer.
    {"RenegotiationMidReply",
     {"--misbehave", "renegotiate"},
     R"(\*\*\* ERROR in sogetc\(\) - TLS with ")" + escaped(UPDATE_HOST) +
         R"(": the server asked to renegotiate, which is refused\.)",
     escaped("*** ERROR - the update to \"" UPDATE_HOST "\" got no answer: the exchange was cut "
             "off before the answer was complete; it is sent again at the next check.")},
};

class tls_session_failure : public ::testing::TestWithParam<session_failure_case>
{
};

TEST_P(tls_session_failure, is_named_for_what_the_server_did)
{
    E2E_REQUIRE_NAMESPACES();
    const session_failure_case &c = GetParam();
    scenario_dir dir;
    scenario s = trusted_single_check(0, "TLS: YES\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    std::vector<std::string> args = serving("good", c.server);
    plan.update = on_tls_port(update_sim(args));
    s.runs.push_back(plan);

    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    // Unanswered, the single check is tried again: 1; answered, it is done.
    EXPECT_TRUE(exited_with(r, c.outcome.empty() ? 0 : 1));
    EXPECT_LE(r.elapsed_ms, FAST_RUN_LIMIT_MS);
    std::string last_error;
    for (const std::string &line : r.log)
        if (line.rfind("*** ERROR", 0) == 0 && line.rfind("*** ERROR - the update to", 0) != 0)
            last_error = line;
    if (!c.outcome.empty()) {
        ASSERT_GE(r.log.size(), 2u);
        EXPECT_TRUE(std::regex_match(r.log[r.log.size() - 2], std::regex(c.outcome)))
            << "outcome line: [" << r.log[r.log.size() - 2] << "]";
    }
    EXPECT_TRUE(std::regex_match(last_error, std::regex(c.line)))
        << "last error line: [" << last_error << "], expected /" << c.line << "/";
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back(), NORMAL_END);
    EXPECT_EQ(r.log_text.find("ended without its closing message"), std::string::npos);
    EXPECT_NE(r.update_sim_log.find(c.server[1] == "renegotiate" ? "renegotiation failed"
                                                                 : "TLS handshake failed"),
              std::string::npos)
        << r.update_sim_log;
    EXPECT_TRUE(credentials_nowhere(r));
}

INSTANTIATE_TEST_SUITE_P(e2e, tls_session_failure, ::testing::ValuesIn(session_failure_cases),
                         [](const ::testing::TestParamInfo<session_failure_case> &param) {
                             return std::string(param.param.name);
                         });

// -- The system's OpenSSL configuration ------------------------------------------------------

struct system_config_case {
    const char *name;
    const char *config;                  // the text of the file OPENSSL_CONF names
    std::vector<std::string> serve_more; // the update host's further TLS options
    int exit_code;
    const char *line; // a line the log must hold
};

void PrintTo(const system_config_case &c, std::ostream *os)
{
    *os << c.name;
}

const system_config_case system_config_cases[] = {
    {"CipherChoiceIsKept",
     "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
     "[defaults]\nCiphersuites = TLS_CHACHA20_POLY1305_SHA256\n",
     {},
     0,
     "Secured connection to \"" UPDATE_HOST "\": TLSv1.3, cipher TLS_CHACHA20_POLY1305_SHA256, "
     "certificate subject \"/O=KELVRA tests/CN=" UPDATE_HOST "\"."},
    // No FIPS provider is installed: a system that demands one gets no TLS at all.
    {"FipsDemandIsKept",
     "openssl_conf = init\n[init]\nalg_section = algorithms\n[algorithms]\n"
     "default_properties = fips=yes\n",
     {},
     8,
     "*** ERROR - TLS: the library cannot set up a client."},
    // The null provider alone has no algorithms: with it, too, there is no TLS.
    {"ProviderChoiceIsKept",
     "openssl_conf = init\n[init]\nproviders = chosen\n[chosen]\nnull = null_section\n"
     "[null_section]\nactivate = 1\n",
     {},
     8,
     "*** ERROR - TLS: the library cannot set up a client."},
    // The agent's floor of TLS 1.2 does not lower the system's.
    {"HigherFloorIsKept",
     "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
     "[defaults]\nMinProtocol = TLSv1.3\n",
     {"--tls-protocol", "tls12"},
     1,
     "*** ERROR in tls_handshake() - TLS with \"" UPDATE_HOST "\": protocol version refused."},
};

class system_config : public ::testing::TestWithParam<system_config_case>
{
};

TEST_P(system_config, is_what_the_agent_runs_with)
{
    E2E_REQUIRE_NAMESPACES();
    const system_config_case &c = GetParam();
    scenario_dir dir;
    scenario s = trusted_single_check(1, "TLS: YES\n");
    s.files = {{"openssl.cnf", c.config}};
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = on_tls_port(update_sim(serving("good", c.serve_more)));
    plan.wrapper = {"/usr/bin/env", "OPENSSL_CONF=" + dir.path() + "/openssl.cnf"};
    s.runs.push_back(plan);

    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, c.exit_code));
    EXPECT_TRUE(log_has_in_order(r, {c.line}));
    EXPECT_TRUE(lastip_is(r, c.exit_code == 0 ? NEW_LINE : OLD_LINE));
    EXPECT_TRUE(credentials_nowhere(r));
}

INSTANTIATE_TEST_SUITE_P(e2e, system_config, ::testing::ValuesIn(system_config_cases),
                         [](const ::testing::TestParamInfo<system_config_case> &param) {
                             return std::string(param.param.name);
                         });

// -- Asleep after a TLS cycle -------------------------------------------------------------

// Private memory (RssAnon) the agent may hold while it sleeps after a TLS cycle: the library's
// relocated data is about 450 KiB of it, the plain agent's own about 140 KiB.
constexpr long ASLEEP_PRIVATE_MAX_KB = 1024;

struct asleep_case {
    const char *name;
    const char *tls_word;
    trust via;
};

void PrintTo(const asleep_case &c, std::ostream *os)
{
    *os << c.name;
}

const asleep_case asleep_cases[] = {
    {"YesWithSystemStore", "YES", trust::system_store},
    {"AllWithCafile", "ALL", trust::cafile},
};

class tls_asleep : public ::testing::TestWithParam<asleep_case>
{
};

TEST_P(tls_asleep, holds_no_more_than_the_next_cycle_needs)
{
    E2E_REQUIRE_NAMESPACES();
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer's own memory would be counted with the agent's";
    const asleep_case &c = GetParam();
    scenario_dir dir;
    scenario s;
    s.make_pki = true;
    s.system_trust = c.via == trust::system_store ? "ca.pem" : "other-ca.pem";
    std::string extra = std::string("TLS: ") + c.tls_word + "\n";
    if (c.via == trust::cafile)
        extra += cafile_line(dir, "ca.pem");
    s.ini = settings_text(1, 1, extra);
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    if (std::string(c.tls_word) == "ALL")
        plan.checkip = on_tls_port(checkip_sim(NEW_IP, serving("good")));
    plan.update = on_tls_port(update_sim(serving("good")));
    plan.stop_signal = SIGTERM;
    plan.moment = stop_moment::sleeping;
    plan.at_rest = true;
    s.runs.push_back(plan);

    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(log_has_in_order(r, {secured(UPDATE_HOST), std::string("good ") + NEW_IP}));
    EXPECT_GT(r.rss_anon_at_moment_kb, 0);
    EXPECT_LE(r.rss_anon_at_moment_kb, ASLEEP_PRIVATE_MAX_KB);
}

INSTANTIATE_TEST_SUITE_P(e2e, tls_asleep, ::testing::ValuesIn(asleep_cases),
                         [](const ::testing::TestParamInfo<asleep_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
