/*
 * Keeps the service manager informed in one line of text: that the agent is ready, then after a
 * cycle what it came to, which addresses are published and when the next check is due.
 * tell_service_status() gathers the parts from the settings, the stored addresses and the last
 * outcome line, so it has to run after the cycle has logged its outcome. Both public functions
 * send through tell_service().
 */
#include "agent/agent.h"

#include "agent/outcome_line.h"
#include "log/log.h"
#include "platform/service_notify.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

constexpr int STATUS_SIZE = 512;
constexpr int CLOCK_TEXT_SIZE = 32;
// The 8 bytes beyond the two addresses cover " and " and the NUL.
constexpr int PUBLISHED_SIZE = ADDRESS_SIZE + ADDRESS6_SIZE + 8;
constexpr time_t SECONDS_PER_HOUR = 60 * 60;

void tell_service(const char *text)
{
    // A failure is logged and goes no further: the agent updates addresses whether or not the
    // manager hears of it.
    int error = plat::notify_service(text);
    if (error != 0)
        log_format(0, "*** ERROR %d in tell_service() telling the service manager (%s).", error,
                   strerror(error));
}

// "10:02", or with the date in front when it is not the day of `since`.
void clock_text(char *text, time_t at, time_t since)
{
    // Both day and year are compared, as the day of the year alone repeats. With a check at 22:00
    // and a period of 6 hours, the next one is shown with its date.
    struct tm local;
    struct tm since_local;
    if (localtime_r(&at, &local) == nullptr || localtime_r(&since, &since_local) == nullptr ||
        strftime(text, CLOCK_TEXT_SIZE,
                 local.tm_yday == since_local.tm_yday && local.tm_year == since_local.tm_year
                     ? "%H:%M"
                     : "%Y-%m-%d %H:%M",
                 &local) == 0)
        snprintf(text, CLOCK_TEXT_SIZE, "(time unknown)");
}

// The addresses the provider last took, as LASTIP.TXT and LASTIP6.TXT hold them.
void published_text(char *text)
{
    // A family that is switched off counts as empty here, so an address still stored from an
    // earlier setting is not shown as published.
    const char *address6 = agent_settings.ipv6_mode != IPV6_NO ? last_address6 : "";
    const char *address4 = agent_settings.ipv6_mode != IPV6_ONLY ? last_address : "";
    if (address4[0] != '\0' && address6[0] != '\0')
        snprintf(text, PUBLISHED_SIZE, "%s and %s", address4, address6);
    else if (address4[0] != '\0' || address6[0] != '\0')
        snprintf(text, PUBLISHED_SIZE, "%s", address4[0] != '\0' ? address4 : address6);
    else
        snprintf(text, PUBLISHED_SIZE, "none");
}

const char *outcome_words(cycle_outcome outcome)
{
    switch (outcome) {
    case CYCLE_UPDATED:
        return "updated";
    case CYCLE_UNCHANGED:
        return "confirmed";
    case CYCLE_NO_ADDRESS:
        return "no address in the IP check's page";
    case CYCLE_CHECK_FAILED:
        return "the IP check got no reply";
    case CYCLE_DISAGREE:
        return "the address sources did not agree";
    case CYCLE_UNANSWERED:
        return "the update got no reply";
    case CYCLE_TRY_LATER:
        return "the update was put off by the provider";
    case CYCLE_REFUSED:
        return "refused by the provider";
    case CYCLE_REFUSED_BEFORE:
        return "not sent: refused by the provider earlier";
    case CYCLE_HELD:
        return "the update waits for the provider's limit on updates";
    }
    // Reached only by a value that matches no case above.
    return "checked";
}

} // namespace

void tell_service_ready()
{
    // The line feed separates two assignments in one message, so the state and its text arrive
    // together.
    tell_service("READY=1\nSTATUS=started; the first check runs now");
}

void tell_service_status(cycle_outcome outcome)
{
    time_t now = time(nullptr);
    char at[CLOCK_TEXT_SIZE];
    clock_text(at, now, now);
    char next[CLOCK_TEXT_SIZE] = "at the next start";
    int32_t hours = agent_settings.period_hours;
    int64_t held = seconds_to_held_update();
    // The earlier of the two times is shown: with a period of 6 hours and held = 1800 the next
    // check is 30 minutes away, and a negative held leaves the 6 hours. Below 1 hour the preset
    // text stays.
    if (hours >= 1)
        clock_text(next,
                   now + (held >= 0 && held < hours * SECONDS_PER_HOUR
                              ? static_cast<time_t>(held)
                              : static_cast<time_t>(hours) * SECONDS_PER_HOUR),
                   now);
    char published[PUBLISHED_SIZE];
    published_text(published);
    char words[STATUS_SIZE];
    const char *answer = last_deciding_answer();
    bool answered = (outcome == CYCLE_REFUSED || outcome == CYCLE_TRY_LATER) && answer[0] != '\0';
    // Without an answer the format has one %s and the extra argument is ignored, as printf allows.
    // With one the text reads like: refused by the provider (HTTP status 403).
    snprintf(words, sizeof words, answered ? "%s (%s)" : "%s", outcome_words(outcome), answer);
    char status[STATUS_SIZE];
    int n = 0;
    // A refused address is not sent again until a restart, so those two outcomes ask for the
    // operator where the others give the next check.
    if (outcome == CYCLE_UPDATED || outcome == CYCLE_UNCHANGED)
        n = snprintf(status, sizeof status, "STATUS=%s %s at %s; next check %s", words, published,
                     at, next);
    else if (outcome == CYCLE_REFUSED || outcome == CYCLE_REFUSED_BEFORE)
        n = snprintf(status, sizeof status, "STATUS=%s at %s; needs the operator (published: %s)",
                     words, at, published);
    else
        n = snprintf(status, sizeof status, "STATUS=%s at %s (published: %s); next check %s", words,
                     at, published, next);
    // A status that was cut is dropped, not sent in part.
    if (n < 0 || n >= STATUS_SIZE) {
        log_format(0, "*** ERROR in tell_service_status() - the status does not fit its %d bytes.",
                   STATUS_SIZE);
        return;
    }
    tell_service(status);
}
