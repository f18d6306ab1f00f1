#include "agent/agent.h"

#include "agent/answer_class.h"
#include "agent/outcome_line.h"
#include "endpoints.h"
#include "http/transact.h"
#include "log/log.h"
#include "net/net_state.h"
#include "settings/last_address.h"
#include "settings/settings.h"

#include <cstdint>
#include <cstring>
#include <ctime>

namespace
{

constexpr int32_t STATUS_UNAUTHORIZED = 401;
constexpr int REFUSED_ADDRESS_COUNT = 4;
constexpr int64_t SECONDS_PER_DAY = 24 * 60 * 60;
// Cycles in a row that did not get the address to the provider before ONCHANGE hears "failing".
constexpr int FAILING_CYCLES = 3;
constexpr int EXIT_CONFIRMED = 0;
constexpr int EXIT_TRIED_AGAIN = 1;
constexpr int EXIT_OPERATOR_MUST_ACT = 2;

// Addresses the provider refused in this process: not sent again until an update is done, so
// an address that comes back after another one is still not sent.
char refused_address[REFUSED_ADDRESS_COUNT][ADDRESS_SIZE];
int next_refused_slot;
int not_done_cycles;

bool was_refused(const char *address)
{
    for (const char *refused : refused_address)
        if (strcmp(refused, address) == 0)
            return true;
    return false;
}

void note_refused(const char *address)
{
    memcpy(refused_address[next_refused_slot], address, ADDRESS_SIZE);
    next_refused_slot = (next_refused_slot + 1) % REFUSED_ADDRESS_COUNT;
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
    if (agent_settings.refresh_days <= 0)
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

// ONCHANGE hears of cycles that do not get the address to the provider on the third in a row.
void count_not_done(const char *old_address)
{
    not_done_cycles++;
    if (not_done_cycles == FAILING_CYCLES)
        run_on_change("failing", old_address, "");
}

} // namespace

cycle_outcome update_cycle()
{
    memset(current_address, 0, sizeof current_address);
    const char *checkip_host =
        agent_settings.checkip[0] != '\0' ? agent_settings.checkip : CHECKIP_HOST;
    const char *update_host =
        agent_settings.server[0] != '\0' ? agent_settings.server : UPDATE_HOST;
    exchange_answer answer = {};
    transact(checkip_host, "/", &answer);
    if (current_address[0] == '\0') {
        confirm_last_address();
        cycle_outcome outcome = answer.answered ? CYCLE_NO_ADDRESS : CYCLE_CHECK_FAILED;
        log_cycle_outcome(outcome, checkip_host, answer, answer.first_word, exchange_failure);
        count_not_done(last_address);
        return outcome;
    }
    if (strcmp(current_address, last_address) == 0 && !refresh_due()) {
        confirm_last_address();
        not_done_cycles = 0;
        return CYCLE_UNCHANGED;
    }
    // The check has just written the refused address to LASTIP.TXT; the next start must see
    // the old one.
    if (was_refused(current_address)) {
        restore_last_address();
        log_cycle_outcome(CYCLE_REFUSED_BEFORE, update_host, answer, "", exchange_failure);
        return CYCLE_REFUSED_BEFORE;
    }

    char path[UPDATE_PATH_SIZE];
    answer = {};
    if (build_update_path(path)) {
        transact(update_host, path, &answer);
        if (answer.answered && answer.status == STATUS_UNAUTHORIZED)
            transact(update_host, path, &answer);
    }
    int refused_line = -1;
    int deciding_line = -1;
    answer_class meaning =
        agent_settings.host_name_count > 1
            ? class_of_lines(answer, agent_settings.host_name_count, &refused_line, &deciding_line)
            : class_of_answer(answer.answered, answer.status, answer.first_word);
    char old_address[ADDRESS_SIZE];
    memcpy(old_address, last_address, sizeof old_address);
    if (meaning == ANSWER_DONE) {
        memset(refused_address, 0, sizeof refused_address);
        confirm_last_address();
        memcpy(last_address, current_address, sizeof last_address);
        if (agent_settings.refresh_days > 0)
            save_last_done_time(seconds_now());
        not_done_cycles = 0;
        run_on_change("updated", old_address, answer.first_line);
        return CYCLE_UPDATED;
    }
    // The provider has not taken the address: the next start sends it again.
    restore_last_address();
    // With several host names, the line that decided is the answer the outcome line names; a
    // missing line has no word.
    const char *word = answer.first_word;
    if (deciding_line >= 0)
        word = deciding_line < answer.line_count ? answer.line_words[deciding_line] : "";
    if (meaning == ANSWER_REFUSED) {
        note_refused(current_address);
        log_refusal(refused_line, answer);
        log_cycle_outcome(CYCLE_REFUSED, update_host, answer, word, exchange_failure);
        not_done_cycles = 0;
        run_on_change("refused", old_address, answer.first_line);
        return CYCLE_REFUSED;
    }
    cycle_outcome outcome = meaning == ANSWER_TRY_LATER ? CYCLE_TRY_LATER : CYCLE_UNANSWERED;
    log_cycle_outcome(outcome, update_host, answer, word, exchange_failure);
    count_not_done(old_address);
    return outcome;
}

int exit_code_of(cycle_outcome outcome)
{
    switch (outcome) {
    case CYCLE_UPDATED:
    case CYCLE_UNCHANGED:
        return EXIT_CONFIRMED;
    case CYCLE_REFUSED:
    case CYCLE_REFUSED_BEFORE:
        return EXIT_OPERATOR_MUST_ACT;
    default:
        return EXIT_TRIED_AGAIN;
    }
}
