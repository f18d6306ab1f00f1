/*
 * Turns the result of a cycle into an error or waiting line in the log. Helpers write one phrase
 * apiece, such as the cause or the next check, into fixed buffers of the caller, and the log
 * functions join these phrases into a sentence. log_cycle_outcome() picks the sentence by outcome
 * and passes address check failures on to log_check_outcome() and log_disagreement(). It also
 * leaves the provider's answer in deciding_answer, which last_deciding_answer() hands out, so a
 * reader of that text has to come after the cycle's outcome line.
 */
#include "agent/outcome_line.h"

#include "agent/answer_class.h"
#include "log/escape.h"
#include "log/log.h"
#include "platform/ascii.h"
#include "platform/watch_state.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/settings.h"
#include "source/dns.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

// 401 counts as refused credentials under every protocol. 403 does so only under
// PROTOCOL_CLOUDFLARE; elsewhere it gets the general refusal line.
constexpr int32_t STATUS_UNAUTHORIZED = 401;
constexpr int32_t STATUS_FORBIDDEN = 403;
// "in 2147483647 hours" and the longest answer description, with room to spare.
constexpr int NEXT_CHECK_SIZE = 48;
// Each byte of a word may take the four characters of an escape.
constexpr int ESCAPED_WORD_SIZE = 4 * ANSWER_WORD_SIZE;
// The 32 extra bytes hold the words and quotes around an escaped word, 13 characters and the final
// NUL. The fixed phrase in describe_answer() has 43 characters, so it fits as long as
// ANSWER_WORD_SIZE is at least 3.
constexpr int ANSWER_TEXT_SIZE = ESCAPED_WORD_SIZE + 32;
// The longest text is the "asked twice" one in describe_failure(): 54 characters without its
// number, so a number of up to nine digits fits with the NUL.
constexpr int CAUSE_TEXT_SIZE = 64;
// "2027-01-04 16:05:12", as the log's own stamps read the local time.
constexpr int CLOCK_TEXT_SIZE = 32;

// The answer of the last refusal or put-off, in the words of its outcome line; empty for others.
char deciding_answer[ANSWER_TEXT_SIZE];

// Shared by the refusal lines and the CYCLE_REFUSED_BEFORE line, so that they promise the same
// thing in the same words.
const char UNTIL_RESTART[] = "this address is not sent again until the agent restarts";

// The cause of a missing reply in words, with the host as their subject where they need one.
const char *fixed_failure_words(int32_t failure)
{
    // The three failures with a time limit are missing here because describe_failure() words them
    // with their seconds. A new code that is added to neither place ends in the default text.
    switch (failure) {
    case EXCHANGE_NO_DNS_RECORD:
        return "the name has no DNS record";
    case EXCHANGE_UNREACHABLE:
        return "the host cannot be reached";
    case EXCHANGE_CONNECTION_REFUSED:
        return "the host refused the connection";
    case EXCHANGE_TLS_REFUSED:
        return "the TLS handshake was refused";
    case EXCHANGE_TLS_ALERT:
        return "the host ended TLS with an alert before answering";
    case EXCHANGE_CLOSED_BEFORE_REPLY:
        return "the host closed the connection before answering";
    case EXCHANGE_RESET_BEFORE_REPLY:
        return "the host reset the connection before answering";
    case EXCHANGE_NO_INTERFACE_ADDRESS:
        return "the interface has no stable global IPv6 address";
    case EXCHANGE_NO_INTERFACE:
        return "there is no interface of that name";
    case EXCHANGE_DNS_REFUSED_ANSWER:
        return "its answer was refused";
    case EXCHANGE_DNS_NO_ADDRESS:
        return "its answer holds no address that may be published";
    default:
        return "the exchange failed";
    }
}

// The size is not passed in: text must have room for CAUSE_TEXT_SIZE bytes. Callers run this
// before they know whether a cause is needed, so a failure value that stands for no failure must
// be harmless, and it gets the default words.
void describe_failure(char *text, int32_t failure)
{
    int n = 0;
    if (failure == EXCHANGE_TIMED_OUT)
        n = snprintf(text, CAUSE_TEXT_SIZE, "the host gave no answer within %d seconds",
                     WATCHDOG_SECONDS);
    else if (failure == EXCHANGE_DNS_SILENT)
        n = snprintf(text, CAUSE_TEXT_SIZE,
                     "the server gave no answer within %d seconds, asked twice", DNS_WAIT_SECONDS);
    else if (failure == EXCHANGE_DEADLINE_PASSED)
        n = snprintf(text, CAUSE_TEXT_SIZE, "the exchange passed its deadline of %d seconds",
                     EXCHANGE_SECONDS);
    else
        n = snprintf(text, CAUSE_TEXT_SIZE, "%s", fixed_failure_words(failure));
    // snprintf returns the length the whole text would have had, so a value of CAUSE_TEXT_SIZE or
    // more means it was cut. A short whole phrase then replaces the cut one.
    if (n < 0 || n >= CAUSE_TEXT_SIZE)
        snprintf(text, CAUSE_TEXT_SIZE, "the exchange failed");
}

// The answer the way its class was read from it: the status, or the answer's first word, shown
// as received text is.
void describe_answer(char *text, const exchange_answer &answer, const char *word)
{
    // Received bytes reach the log only in this escaped form. The word has to end in a NUL, since
    // strlen measures it.
    char shown[ESCAPED_WORD_SIZE];
    escape_received(shown, sizeof shown, word, strlen(word));
    // The order matters: a status that decides hides the word, even if the body has one. An empty
    // word comes next, because quoting it would log the answer as a pair of empty quotes.
    int n = status_decides(answer.status)
                ? snprintf(text, ANSWER_TEXT_SIZE, "HTTP status %d", answer.status)
            : word[0] == '\0'
                ? snprintf(text, ANSWER_TEXT_SIZE, "an answer without a line for each host name")
                : snprintf(text, ANSWER_TEXT_SIZE, "the answer \"%s\"", shown);
    if (n < 0 || n >= ANSWER_TEXT_SIZE)
        snprintf(text, ANSWER_TEXT_SIZE, "an answer");
}

void describe_next_check(char *text)
{
    // A period below 1 means main() runs a single cycle and ends, so there is no hour to name.
    // Otherwise 1 gives "in 1 hour" and 6 gives "in 6 hours".
    int32_t hours = agent_settings.period_hours;
    if (hours < 1)
        snprintf(text, NEXT_CHECK_SIZE, "at the next start");
    else
        snprintf(text, NEXT_CHECK_SIZE, "in %d hour%s", hours, hours == 1 ? "" : "s");
}

// An update over TLS that got no answer may have met a provider without HTTPS, such as one that
// worked before TLS became the default where SERVER is set; a missing name or route cannot be.
const char *way_back_to_plain(int32_t failure)
{
    // A passed deadline gets no hint either. The text starts with its own "; " and has no full
    // stop, so the caller can put it straight after "the next check", and an empty string leaves
    // that sentence whole.
    bool tls_may_be_why = agent_settings.tls_mode != TLS_NO && failure != EXCHANGE_NO_DNS_RECORD &&
                          failure != EXCHANGE_UNREACHABLE && failure != EXCHANGE_DEADLINE_PASSED;
    return tls_may_be_why ? "; for a provider without HTTPS, write TLS: NO in KELVRA.INI" : "";
}

bool credentials_refused(const exchange_answer &answer, const char *word)
{
    // A 401 is enough whatever the body says. The word counts only where the status does not
    // decide, and its case does not matter: "BadAuth" matches too.
    return answer.status == STATUS_UNAUTHORIZED ||
           (!status_decides(answer.status) && ascii_equal_ignoring_case(word, "badauth"));
}

} // namespace

// Three cases: no reply, where failure gives the cause; a page without an address whose status
// decides, where the status is shown; and such a page with a status that says nothing more.
// failure has no effect in the last two, nor answer in the first.
void log_check_outcome(cycle_outcome outcome, const char *family, const char *host,
                       const exchange_answer &answer, int32_t failure)
{
    char next_check[NEXT_CHECK_SIZE];
    describe_next_check(next_check);
    char cause[CAUSE_TEXT_SIZE];
    describe_failure(cause, failure);
    // Keeps the spacing right with and without a family: "no IPv4 address" or "no address", never
    // two blanks.
    const char *blank = family[0] != '\0' ? " " : "";
    if (outcome == CYCLE_CHECK_FAILED)
        log_format(0, "*** ERROR - no %s%saddress from \"%s\": %s; next check %s.", family, blank,
                   host, cause, next_check);
    else if (status_decides(answer.status))
        log_format(0,
                   "*** ERROR - no %s%saddress from \"%s\": the page holds none (HTTP status %d); "
                   "next check %s.",
                   family, blank, host, answer.status, next_check);
    else
        log_format(0, "*** ERROR - no %s%saddress from \"%s\": the page holds none; next check %s.",
                   family, blank, host, next_check);
}

void log_disagreement(const char *family, int32_t agree_count)
{
    char next_check[NEXT_CHECK_SIZE];
    describe_next_check(next_check);
    log_format(
        0,
        "*** ERROR - no %s%saddress: the sources disagree, and AGREE asks for %d to give the "
        "same one; next check %s.",
        family, family[0] != '\0' ? " " : "", agree_count, next_check);
}

void log_cycle_outcome(cycle_outcome outcome, const char *host, const exchange_answer &answer,
                       const char *answer_word, int32_t failure)
{
    char next_check[NEXT_CHECK_SIZE];
    char answer_text[ANSWER_TEXT_SIZE];
    describe_next_check(next_check);
    describe_answer(answer_text, answer, answer_word);
    bool answer_decided = outcome == CYCLE_REFUSED || outcome == CYCLE_TRY_LATER;
    // Written on every call, before the switch can return, so the words of a refusal do not
    // outlive it: a refused cycle leaves its answer here and a confirmed one after it empties the
    // buffer. The other log functions do not touch it when called on their own, and
    // tell_service_status() tests the outcome before it uses the text.
    snprintf(deciding_answer, sizeof deciding_answer, "%s", answer_decided ? answer_text : "");
    char cause[CAUSE_TEXT_SIZE];
    describe_failure(cause, failure);
    // There is no default: an outcome added to cycle_outcome logs nothing until it gets a case
    // here.
    switch (outcome) {
    case CYCLE_UPDATED:
    case CYCLE_UNCHANGED:
        return;
    case CYCLE_NO_ADDRESS:
    case CYCLE_CHECK_FAILED:
        log_check_outcome(outcome, "", host, answer, failure);
        return;
    case CYCLE_DISAGREE:
        log_disagreement("", agent_settings.agree_count);
        return;
    // A timeout has its own sentence because the cause text would repeat it: "got no answer: the
    // host gave no answer within". The hint about TLS is left out once a reply began, since the
    // connection evidently worked.
    case CYCLE_UNANSWERED:
        // A reply that began is not a missing one: whatever cut it, the answer was not whole.
        if (answer.answered)
            log_format(0,
                       "*** ERROR - the update to \"%s\" got no answer: the exchange was cut off "
                       "before the answer was complete; it is sent again at the next check.",
                       host);
        else if (failure == EXCHANGE_TIMED_OUT)
            log_format(0,
                       "*** ERROR - the update to \"%s\" got no answer within %d seconds; it is "
                       "sent again at the next check%s.",
                       host, WATCHDOG_SECONDS, way_back_to_plain(failure));
        else
            log_format(0,
                       "*** ERROR - the update to \"%s\" got no answer: %s; it is sent again at "
                       "the next check%s.",
                       host, cause, way_back_to_plain(failure));
        return;
    case CYCLE_TRY_LATER:
        log_format(0,
                   "*** ERROR - the update to \"%s\" was put off by the provider with %s; it is "
                   "sent again at the next check.",
                   host, answer_text);
        return;
    case CYCLE_REFUSED:
        // Has to come before credentials_refused(), which is also true for a 401 and would name
        // USERID and PASSWORD instead of the API token.
        if (agent_settings.protocol_mode == PROTOCOL_CLOUDFLARE &&
            (answer.status == STATUS_UNAUTHORIZED || answer.status == STATUS_FORBIDDEN))
            log_format(0,
                       "*** ERROR - the update to \"%s\" was refused with %s: the API token in "
                       "PASSWORD was not accepted; %s.",
                       host, answer_text, UNTIL_RESTART);
        else if (credentials_refused(answer, answer_word))
            log_format(0,
                       "*** ERROR - the update to \"%s\" was refused with %s: USERID and PASSWORD "
                       "were not accepted; %s.",
                       host, answer_text, UNTIL_RESTART);
        else
            log_format(0, "*** ERROR - the update to \"%s\" was refused with %s; %s.", host,
                       answer_text, UNTIL_RESTART);
        return;
    case CYCLE_HELD:
        // log_held_update() says it, with the time.
        return;
    // No exchange took place in this case, so the line names the address and not an answer.
    // current_address6 is shown only when current_address is empty.
    case CYCLE_REFUSED_BEFORE:
        log_format(0,
                   "*** ERROR - the update of %s to \"%s\" is not sent: the provider refused it "
                   "earlier; %s.",
                   current_address[0] != '\0' ? current_address : current_address6, host,
                   UNTIL_RESTART);
        return;
    }
}

void log_held_update(const char *host, int64_t until)
{
    // until counts seconds since 1970, not seconds from now.
    time_t at = static_cast<time_t>(until);
    struct tm local;
    char clock[CLOCK_TEXT_SIZE];
    // The order of the two calls matters, as strftime may read local only after localtime_r has
    // filled it. If either fails the line still gives the time, as the bare count of seconds.
    if (localtime_r(&at, &local) == nullptr ||
        strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", &local) == 0)
        snprintf(clock, sizeof clock, "%lld seconds after 1970", static_cast<long long>(until));
    log_format(0,
               "The update to \"%s\" waits for the provider's limit on updates: it is sent at %s.",
               host, clock);
}

const char *last_deciding_answer()
{
    // This points at the static buffer itself: the next log_cycle_outcome() changes the text under
    // the caller, who must copy it to keep it.
    return deciding_answer;
}
