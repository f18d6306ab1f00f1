#pragma once

// The watchdog's per-call state and the running exchange's deadline: shared by the socket I/O,
// the TLS session and the Monitor Thread, so it sits below all three.

#include <atomic>
#include <cstdint>

constexpr int32_t WATCHDOG_SECONDS = 30;
// Beside the per-call watchdog, a whole exchange (connect, handshake, request, reply) may last
// at most this long, so that a peer that trickles bytes cannot hold the agent.
constexpr int32_t EXCHANGE_SECONDS = 120;
constexpr int EXCHANGE_HOST_SIZE = 256;

// 1 while the agent runs; the stop signal and the one-cycle rule clear it.
extern std::atomic<int32_t> run_flag;
// The one open socket, -1 when none is open.
extern std::atomic<int32_t> active_socket;
// Seconds left before the armed socket call is cancelled, 0 when none is armed.
extern std::atomic<int32_t> watchdog_seconds;

// Seconds left of the running exchange, 0 when none runs.
extern std::atomic<int32_t> exchange_seconds;
// 1 once the running exchange's time has run out: from then on each of its calls is cancelled.
extern std::atomic<int32_t> exchange_expired;
// The running exchange's host, written only while the Monitor Thread cannot be reading it.
extern char exchange_host[EXCHANGE_HOST_SIZE];

// Set by the Monitor Thread while a tick is under way, its cancels included.
extern std::atomic<int32_t> cancel_in_flight;

// Starts and ends the deadline of one exchange with the host.
void begin_exchange(const char *host);
void end_exchange();

// Stores the count before a blocking socket call.
void arm_watchdog();
// Stores 0 after the call; if the count had run out, waits until the Monitor Thread's cancel
// has gone out, so that it can only ever hit the call it was meant for.
void disarm_watchdog();

// Why the exchange under way got no reply, for the cycle's outcome line: the first cause met
// stands (a watchdog cancel comes before the failed call's own error).
enum exchange_failure_kind {
    EXCHANGE_NO_FAILURE,
    EXCHANGE_FAILED, // any other cause
    EXCHANGE_NO_DNS_RECORD,
    EXCHANGE_UNREACHABLE,
    EXCHANGE_CONNECTION_REFUSED,
    EXCHANGE_TIMED_OUT,
    EXCHANGE_DEADLINE_PASSED,
    EXCHANGE_TLS_REFUSED,
    EXCHANGE_TLS_ALERT, // the server ended the TLS session with an alert before replying
    EXCHANGE_CLOSED_BEFORE_REPLY,
    EXCHANGE_RESET_BEFORE_REPLY,
    EXCHANGE_NO_INTERFACE_ADDRESS, // ADDRESS6 names an interface that has no address to give
    EXCHANGE_NO_INTERFACE,         // ADDRESS6 names an interface that does not exist
    EXCHANGE_DNS_SILENT,           // a DNS server gave no answer to either asking
    EXCHANGE_DNS_REFUSED_ANSWER,   // a DNS answer was truncated, malformed or ambiguous
    EXCHANGE_DNS_NO_ADDRESS,       // a DNS answer held no address of the family
};
extern std::atomic<int32_t> exchange_failure;

// Records the cause, unless one is already recorded for this exchange.
void note_exchange_failure(exchange_failure_kind kind);
