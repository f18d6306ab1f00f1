#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t REPLY_KEEP = 16384;
constexpr int MAX_EXCHANGES = 16;
constexpr size_t FAILURE_SIZE = 512;
constexpr size_t TLS_TEXT_SIZE = 160;

enum client_outcome {
    OUTCOME_NONE,
    OUTCOME_CLOSED,  // the server ended the connection with a FIN
    OUTCOME_REFUSED, // connect was refused
    OUTCOME_RESET,   // the connection was reset
    OUTCOME_TIMEOUT, // nothing arrived for the step's time
    OUTCOME_ERROR,
};

struct exchange_result {
    int outcome;
    size_t total; // bytes received, kept or not
    size_t kept;
    long elapsed_ms; // from connect to the end of the exchange
    char bytes[REPLY_KEEP];
    // TLS steps only: whether the handshake completed, the protocol, the verification result
    // (the client records it and goes on), or what ended the handshake.
    int tls_handshake_ok;
    char tls_protocol[TLS_TEXT_SIZE];
    char tls_verify[TLS_TEXT_SIZE];
    char tls_error[TLS_TEXT_SIZE];
};

// What the forked child saw, in memory shared with the test.
struct scenario_result {
    char failure[FAILURE_SIZE]; // empty when the child ran through
    int namespace_missing;
    int sim_wait_status;
    int sim_ended_in_time;
    exchange_result exchange[MAX_EXCHANGES];
};

struct exchange_step {
    std::string request;
    int timeout_ms;
    std::string rewrite_name = ""; // a scratch file written just before this step, if named
    std::string rewrite_bytes = "";
    // 0: plain TCP; else the one TLS version (such as TLS1_2_VERSION) the client offers,
    // trusting the PEM file tls_trust (in the scratch directory) and checking tls_name.
    int tls_version = 0;
    std::string tls_trust = "";
    std::string tls_name = "";
};

struct scenario {
    std::string listen;            // ADDR:PORT for --listen; port 0 is read from the ready file
    std::vector<std::string> args; // more simulator options
    std::vector<exchange_step> steps;
    int stop_with_signal; // 1: SIGTERM after the steps; 0: the simulator ends by itself
};

// Sets up a scratch directory, which the simulator gets as its working directory.
struct scratch_dir {
    char path[64];
};
int make_scratch_dir(scratch_dir *dir);
void remove_scratch_dir(const scratch_dir *dir);
std::string scratch_path(const scratch_dir *dir, const char *name);
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);

// Runs the simulator and the client steps in a forked child inside a private network
// namespace. The result lives in shared memory owned by the caller (see scenario_memory).
void run_scenario(const scratch_dir *dir, const scenario &s, scenario_result *result);

scenario_result *scenario_memory();
void release_scenario_memory(scenario_result *result);

// One raw TCP exchange from 127.0.0.9: send request, read until the end or a timeout.
void client_exchange(const char *address, int port, const std::string &request, int timeout_ms,
                     exchange_result *out);

// The same over TLS, as the step says.
void tls_client_exchange(const char *address, int port, const exchange_step &step,
                         const char *trust_path, exchange_result *out);

std::string reply_text(const exchange_result &x);

// Null when private namespaces work here; otherwise why not (tried once per process).
const char *netns_skip_reason();
const char *outcome_name(int outcome);
