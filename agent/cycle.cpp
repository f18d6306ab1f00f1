#include "agent/agent.h"

#include "endpoints.h"
#include "http/transact.h"
#include "log/log.h"
#include "platform/ascii.h"
#include "settings/last_address.h"
#include "settings/settings.h"

#include <cstdint>
#include <cstring>
#include <ctime>

namespace
{

constexpr int32_t STATUS_UNAUTHORIZED = 401;
constexpr int32_t FIRST_SERVER_ERROR = 500;
constexpr int32_t LAST_SERVER_ERROR = 599;

// The provider's own words for "server trouble, try later".
const char *const try_later_words[] = {"911", "dnserr"};
// Refusals that only the operator can mend, in the settings or at the provider.
const char *const refusal_words[] = {"badauth", "!donator", "notfqdn", "nohost",
                                     "numhost", "abuse",    "badagent"};

enum update_outcome { UPDATE_DONE, UPDATE_NOT_DONE, UPDATE_REFUSED };

constexpr int64_t SECONDS_PER_DAY = 24 * 60 * 60;
// Cycles in a row that did not get the address to the provider before ONCHANGE hears "failing".
constexpr int FAILING_CYCLES = 3;

// An address the provider refused in this process: not sent again until another one is done.
char refused_address[ADDRESS_SIZE];
int not_done_cycles;

template <size_t N> bool is_one_of(const char *word, const char *const (&words)[N])
{
    for (const char *candidate : words)
        if (ascii_equal_ignoring_case(word, candidate))
            return true;
    return false;
}

// With several host names the provider answers a line for each, in their order: done only
// when every one says good or nochg. Sets refused_line to the first line with a refusal.
update_outcome outcome_of_lines(const exchange_answer &answer, int *refused_line)
{
    for (int i = 0; i < answer.line_count; i++) {
        if (is_one_of(answer.line_words[i], refusal_words)) {
            *refused_line = i;
            return UPDATE_REFUSED;
        }
    }
    if (answer.line_count < agent_settings.host_name_count)
        return UPDATE_NOT_DONE;
    for (int i = 0; i < agent_settings.host_name_count; i++)
        if (!ascii_equal_ignoring_case(answer.line_words[i], "good") &&
            !ascii_equal_ignoring_case(answer.line_words[i], "nochg"))
            return UPDATE_NOT_DONE;
    return UPDATE_DONE;
}

update_outcome outcome_of(const exchange_answer &answer, int *refused_line)
{
    if (!answer.answered)
        return UPDATE_NOT_DONE;
    if (answer.status >= FIRST_SERVER_ERROR && answer.status <= LAST_SERVER_ERROR)
        return UPDATE_NOT_DONE;
    if (answer.status == STATUS_UNAUTHORIZED)
        return UPDATE_REFUSED;
    if (agent_settings.host_name_count > 1)
        return outcome_of_lines(answer, refused_line);
    if (is_one_of(answer.first_word, try_later_words))
        return UPDATE_NOT_DONE;
    if (is_one_of(answer.first_word, refusal_words))
        return UPDATE_REFUSED;
    return UPDATE_DONE;
}

// The n-th name (from 0) of HOSTNAME's comma-separated list, cut to fit.
void host_name_at(int n, char *name, size_t size)
{
    const char *p = agent_settings.hostname;
    for (; n > 0 && p != nullptr; n--) {
        p = strchr(p, ',');
        if (p != nullptr)
            p++;
    }
    const char *end = p == nullptr ? nullptr : strchr(p, ',');
    size_t length = p == nullptr ? 0 : end == nullptr ? strlen(p) : static_cast<size_t>(end - p);
    if (length >= size)
        length = size - 1;
    memset(name, 0, size);
    if (p != nullptr)
        memcpy(name, p, length);
}

void log_refusal(int refused_line, const exchange_answer &answer)
{
    if (refused_line < 0) {
        log_message(0, "*** ERROR in update_cycle() - the provider refused the update; the agent "
                       "will try again after a restart.");
        return;
    }
    char name[HOSTNAME_SIZE];
    host_name_at(refused_line, name, sizeof name);
    log_format(0,
               "*** ERROR in update_cycle() - the provider refused the update for \"%s\" (%s); "
               "the agent will try again after a restart.",
               name, answer.line_words[refused_line]);
}

int64_t seconds_now()
{
    return static_cast<int64_t>(time(nullptr));
}

// With REFRESH on: true when the unchanged address is due to be sent again. A time that cannot
// be read, or one ahead of the clock, is no reason to wait.
bool refresh_due()
{
    if (agent_settings.refresh_days <= 0 || current_address[0] == '\0')
        return false;
    int64_t last = load_last_done_time();
    int64_t now = seconds_now();
    if (last < 0 || last > now) {
        log_message(0, "Refresh: no time of a last update is known.");
        return true;
    }
    int64_t days = (now - last) / SECONDS_PER_DAY;
    if (days < agent_settings.refresh_days)
        return false;
    log_format(0, "Refresh: last update %lld days ago.", static_cast<long long>(days));
    return true;
}

// ONCHANGE hears of a cycle that did not get the address to the provider only on the third
// in a row.
void count_not_done(const char *old_address)
{
    not_done_cycles++;
    if (not_done_cycles == FAILING_CYCLES)
        run_on_change("failing", old_address, "");
}

} // namespace

void update_cycle()
{
    memset(current_address, 0, sizeof current_address);
    const char *checkip_host =
        agent_settings.checkip[0] != '\0' ? agent_settings.checkip : CHECKIP_HOST;
    const char *update_host =
        agent_settings.server[0] != '\0' ? agent_settings.server : UPDATE_HOST;
    transact(checkip_host, "/");
    if (current_address[0] == '\0') {
        confirm_last_address();
        count_not_done(last_address);
        return;
    }
    bool refresh = strcmp(current_address, last_address) == 0;
    if (refresh && !refresh_due()) {
        confirm_last_address();
        not_done_cycles = 0;
        return;
    }
    // The check has just written the refused address to LASTIP.TXT; the next start must see
    // the old one.
    if (strcmp(current_address, refused_address) == 0) {
        restore_last_address();
        return;
    }

    char path[UPDATE_PATH_SIZE];
    exchange_answer answer = {};
    if (build_update_path(path)) {
        transact(update_host, path, &answer);
        if (answer.answered && answer.status == STATUS_UNAUTHORIZED)
            transact(update_host, path, &answer);
    }
    int refused_line = -1;
    update_outcome outcome = outcome_of(answer, &refused_line);
    memset(refused_address, 0, sizeof refused_address);
    char old_address[ADDRESS_SIZE];
    memcpy(old_address, last_address, sizeof old_address);
    if (outcome == UPDATE_DONE) {
        confirm_last_address();
        memcpy(last_address, current_address, sizeof last_address);
        if (agent_settings.refresh_days > 0)
            save_last_done_time(seconds_now());
        not_done_cycles = 0;
        run_on_change("updated", old_address, answer.first_line);
        return;
    }
    // The provider has not taken the address: the next start sends it again.
    restore_last_address();
    if (outcome == UPDATE_REFUSED) {
        memcpy(refused_address, current_address, sizeof refused_address);
        log_refusal(refused_line, answer);
        not_done_cycles = 0;
        run_on_change("refused", old_address, answer.first_line);
        return;
    }
    count_not_done(old_address);
}
