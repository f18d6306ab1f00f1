#pragma once

// Runs the real agent against two simulated endpoints in a private network namespace.

#include "version.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

// Set when the agent and the tests are built with a sanitizer: slower, and with a heap of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define E2E_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define E2E_SANITIZED 1
#endif
#endif
#ifndef E2E_SANITIZED
#define E2E_SANITIZED 0
#endif
// Set under TSan alone, whose runtime keeps a waking thread of its own in the agent.
#if defined(__SANITIZE_THREAD__)
#define E2E_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define E2E_THREAD_SANITIZED 1
#endif
#endif
#ifndef E2E_THREAD_SANITIZED
#define E2E_THREAD_SANITIZED 0
#endif

namespace e2e
{

constexpr bool SANITIZED_BUILD = E2E_SANITIZED != 0;
constexpr bool THREAD_SANITIZED = E2E_THREAD_SANITIZED != 0;

extern const char USERID[];
extern const char PASSWORD[];
// PASSWORD as a URL template carries it, percent-encoded.
extern const char ENCODED_PASSWORD[];
extern const char HOSTNAME[];
// Base64 of "USERID:PASSWORD", worked out by hand, not by the agent's encoder.
extern const char CREDENTIALS_BASE64[];

// One simulator, or none at its address; args go after --listen, --role, --ready, --capture.
struct sim_plan {
    bool run = true;
    std::vector<std::string> args;
    int port = 80;
    // Another server to run in its place (argv), and the file that holds a number once that
    // server listens (such as its pid file).
    std::vector<std::string> program;
    std::string ready_file;
};

// The directory, inside the agent's, where a scenario's throw-away test authority is made.
extern const char PKI_DIR[];

// The agent's main thread state in which the stop signal is sent.
enum class stop_moment {
    none,
    sleeping,           // in the sleep between cycles
    opening_settings,   // blocked opening KELVRA.INI, with the stop handler installed
    waiting_for_reply,  // blocked receiving, after the IP-check host got the whole request
    update_silent,      // blocked, after the update host read what came first and went silent
    opening_file,       // blocked opening a file, after the update host read what came first
    connect_unanswered, // blocked while a connection it asked for has had no answer (SYN_SENT)
};

// The IPv6 test addresses that a scenario with ipv6 puts on loopback: the IPv6 check host's and
// one the update host may listen on instead of its IPv4 one.
extern const char CHECKIP6_ADDRESS[];
extern const char UPDATE6_ADDRESS[];

// A server beside the fixed simulators, at an address the scenario names in more_hosts (or that
// the settings give as it is): a check page, or with dns the DNS responder, on port 53.
struct extra_server {
    std::string label;
    std::string address;
    bool dns = false;
    sim_plan plan;
};

struct run_plan {
    sim_plan checkip;
    sim_plan update;
    // The IPv6 check host at CHECKIP6_ADDRESS; none unless asked for.
    sim_plan checkip6 = {false, {}, 80, {}, ""};
    // The update host listens at UPDATE6_ADDRESS instead of its IPv4 address.
    bool update_over_ipv6 = false;
    std::vector<extra_server> servers;
    bool map_update_host = true;
    int stop_signal = 0;
    stop_moment moment = stop_moment::none;
    // With the sleeping moment: reached only once every other thread, too, is blocked in a
    // wait that no timer ends.
    bool at_rest = false;
    // With the sleeping moment: the sleep is one that listens for IPv6 address changes.
    bool watching_address = false;
    // Run in the namespace as soon as the moment is reached, before signals_at_moment.
    std::vector<std::string> commands_before_signals;
    // Sent, in order, as soon as the moment is reached: signals that do not end the agent.
    std::vector<int> signals_at_moment;
    // When not empty, the moment is reached only once this run's log holds this text too.
    std::string signal_when_logged;
    // With signal_when_logged: once the text is logged, this moment is waited for too.
    stop_moment moment_after_logged = stop_moment::none;
    // Waited after the moment is reached, before the signal goes out.
    int signal_delay_us = 0;
    // Run in the namespace once the moment is reached and idle_ms have passed, before the wait
    // for signal_when_logged; the threads' switch counts are kept just before them.
    std::vector<std::string> commands_at_moment;
    int idle_ms = 0;
    // When not empty, KELVRA.LOG is renamed to this name just before the signal goes out.
    std::string rotate_log_to;
    int timeout_ms = 10000;
    // A program and its arguments that run the agent, such as a memory checker.
    std::vector<std::string> wrapper;
    // Named pipes made in the agent's directory before this run and removed after it: an open
    // for writing blocks there until the agent is stopped.
    std::vector<std::string> fifos;
    // The agent's command-line arguments.
    std::vector<std::string> args;
    // When not empty, KELVRA.INI is rewritten with this text before this run.
    std::string ini;
};

struct scenario {
    std::string ini;
    bool ini_is_fifo = false;
    // As an operator keeps it: readable by its owner alone.
    mode_t ini_mode = 0600;
    bool log_is_directory = false;
    bool has_lastip = false;
    std::string lastip;
    // Extra files in the agent's directory (body and header files for the simulators).
    std::vector<std::pair<std::string, std::string>> files;
    // Makes a test authority and its server certificates in PKI_DIR (see testbed/test_pki.h).
    bool make_pki = false;
    // A file in PKI_DIR that stands in for the system's trust store; empty: the machine's own.
    std::string system_trust;
    // More "ADDRESS NAME" lines for the namespace's /etc/hosts; the names join the certificates.
    std::vector<std::pair<std::string, std::string>> more_hosts;
    // Addresses the certificates hold beside those names, for a host given as an address.
    std::vector<std::string> certificate_addresses;
    // Puts CHECKIP6_ADDRESS and UPDATE6_ADDRESS on loopback, usable at once.
    bool ipv6 = false;
    // Shell commands run in the namespace before the first run, such as interfaces to make.
    std::vector<std::string> namespace_commands;
    bool has_lastip6 = false;
    std::string lastip6;
    std::vector<run_plan> runs;
};

struct run_result {
    bool exited = false;
    bool timed_out = false;
    int exit_code = -1;
    int term_signal = 0;
    long max_rss_kb = 0;
    long elapsed_ms = 0;
    std::string log_text;
    // Timestamped log lines of this run with the 25-character prefix removed.
    std::vector<std::string> log;
    // Lines written without a timestamp: hex dumps and the settings dump.
    std::vector<std::string> log_raw;
    // The log's stamped lines as they stood in the file when the stop signal was sent.
    std::vector<std::string> log_at_signal;
    // Whether the agent blocked the stop signal (its handler was in place) just before it went out.
    bool handler_ready_at_signal = false;
    // From the signal to the agent's end, -1 when no signal was sent.
    long signal_to_exit_ms = -1;
    // Every thread of the agent as "TID VOLUNTARY INVOLUNTARY" context switches, one a line,
    // when the moment was reached and just before the signal went out.
    std::string threads_at_moment;
    // The agent's private resident memory when the moment was reached, -1 without.
    long rss_anon_at_moment_kb = -1;
    std::string threads_at_signal;
    std::string threads_before_commands;
    // From the end of commands_at_moment until signal_when_logged was in the log, -1 without.
    long commands_to_logged_ms = -1;
    // Packets that crossed loopback from the agent's start until the simulators had stopped.
    long loopback_packets = -1;
    std::string stderr_text;
    std::string console_text;
    std::vector<std::string> console;
    // Console lines without a timestamp.
    std::vector<std::string> console_raw;
    bool lastip_exists = false;
    std::string lastip;
    std::string checkip_bytes;
    std::string checkip6_bytes;
    // What each of the run's extra servers captured, in their order: a page server the bytes it
    // received, the DNS responder a line "TYPE CLASS NAME" per question.
    std::vector<std::string> server_captures;
    std::string update_bytes;
    bool lastip6_exists = false;
    std::string lastip6;
    // LASTFOR.TXT after the run: what the last address was confirmed for.
    bool lastfor_exists = false;
    std::string lastfor;
    // What the update host's simulator said on its stderr.
    std::string update_sim_log;
    // The entries of the agent's directory (the harness's own left out) that the run made,
    // removed or changed, in name order.
    std::vector<std::string> files_changed;
};

// The agent's directory, removed when the test passed and kept for a look when it failed.
class scenario_dir
{
  public:
    scenario_dir();
    ~scenario_dir();
    scenario_dir(const scenario_dir &) = delete;
    scenario_dir &operator=(const scenario_dir &) = delete;
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

// The shell command that puts the file from the agent's directory among the package's profiles,
// over a tmpfs in the scenario's own mount namespace (for namespace_commands).
std::string install_profile_command(const scenario_dir &dir, const char *file);

// Empty when namespaces can be made here, else the reason (asked once per process).
const std::string &namespace_unavailable_reason();

// Runs every run of the scenario in one namespace; an empty text, or what went wrong.
std::string run_scenario(const scenario &s, const scenario_dir &dir,
                         std::vector<run_result> &results);

// KELVRA.INI with the test account, the given PERIOD and VERBOSE, and extra lines.
std::string settings_text(int period, int verbose, const std::string &extra = "");

std::string checkip_request();
std::string update_path(const std::string &address);
std::string update_request(const std::string &path, const std::string &base64 = CREDENTIALS_BASE64);
std::string repeated(const std::string &text, int times);
// What the file holds, empty when it cannot be read.
std::string file_text(const std::string &path);

// The simulators as the tests mostly want them.
sim_plan checkip_sim(const std::string &address, std::vector<std::string> more = {});
sim_plan update_sim(std::vector<std::string> more = {});
sim_plan silent();
// A check page server at address giving the address in its page.
extra_server page_server(const std::string &label, const std::string &address,
                         const std::string &page_address, std::vector<std::string> more = {});
// The DNS responder at address, answering as the service does with the asker's address given.
extra_server dns_server(const std::string &label, const std::string &address,
                        const std::string &service, const std::string &asker_address,
                        std::vector<std::string> more = {});

::testing::AssertionResult exited_with(const run_result &r, int code);
::testing::AssertionResult log_is(const run_result &r, const std::vector<std::string> &lines);
// Each line appears whole, in this order, with any others between them.
::testing::AssertionResult log_has_in_order(const run_result &r,
                                            const std::vector<std::string> &lines);
::testing::AssertionResult nowhere_in_output(const run_result &r, const std::string &text);
// The console shows each logged line, stamped alike, cut to its first 53 characters.
::testing::AssertionResult console_mirrors_log(const run_result &r);
::testing::AssertionResult lastip_is(const run_result &r, const char *expected);
// The bytes of every hex-dump block in the log, each block's rows joined.
std::vector<std::string> dumped_blocks(const std::string &log_text);
// Neither the password (as written or percent-encoded), nor "USERID:PASSWORD", nor its Base64 is
// in anything the agent wrote: log (hex dumps read back to bytes too), console, stderr or
// LASTIP.TXT.
::testing::AssertionResult credentials_nowhere(const run_result &r);

} // namespace e2e

// Skips the test, with the reason, where private network namespaces cannot be made.
#define E2E_REQUIRE_NAMESPACES()                                                                   \
    do {                                                                                           \
        if (!::e2e::namespace_unavailable_reason().empty())                                        \
            GTEST_SKIP() << "private network namespaces not available: "                           \
                         << ::e2e::namespace_unavailable_reason();                                 \
    } while (0)
