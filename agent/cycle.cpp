#include "agent/agent.h"

#include "agent/answer_class.h"
#include "agent/outcome_line.h"
#include "endpoints.h"
#include "http/transact.h"
#include "log/log.h"
#include "net/net_state.h"
#include "settings/last_address.h"
#include "settings/settings.h"

#include <cstring>

namespace
{

constexpr int32_t STATUS_UNAUTHORIZED = 401;
constexpr int REFUSED_ADDRESS_COUNT = 4;
constexpr int EXIT_CONFIRMED = 0;
constexpr int EXIT_TRIED_AGAIN = 1;
constexpr int EXIT_OPERATOR_MUST_ACT = 2;

// Addresses the provider refused in this process: not sent again until an update is done, so
// an address that comes back after another one is still not sent.
char refused_address[REFUSED_ADDRESS_COUNT][ADDRESS_SIZE];
int next_refused_slot;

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
        log_cycle_outcome(outcome, checkip_host, answer, exchange_failure);
        return outcome;
    }
    if (strcmp(current_address, last_address) == 0) {
        confirm_last_address();
        return CYCLE_UNCHANGED;
    }
    // The check has just written the refused address to LASTIP.TXT; the next start must see
    // the old one.
    if (was_refused(current_address)) {
        restore_last_address();
        log_cycle_outcome(CYCLE_REFUSED_BEFORE, update_host, answer, exchange_failure);
        return CYCLE_REFUSED_BEFORE;
    }

    char path[UPDATE_PATH_SIZE];
    answer = {};
    if (build_update_path(path)) {
        transact(update_host, path, &answer);
        if (answer.answered && answer.status == STATUS_UNAUTHORIZED)
            transact(update_host, path, &answer);
    }
    answer_class answer_meaning =
        class_of_answer(answer.answered, answer.status, answer.first_word);
    if (answer_meaning == ANSWER_DONE) {
        memset(refused_address, 0, sizeof refused_address);
        confirm_last_address();
        memcpy(last_address, current_address, sizeof last_address);
        return CYCLE_UPDATED;
    }
    // The provider has not taken the address: the next start sends it again.
    restore_last_address();
    cycle_outcome outcome = CYCLE_UNANSWERED;
    if (answer_meaning == ANSWER_TRY_LATER)
        outcome = CYCLE_TRY_LATER;
    if (answer_meaning == ANSWER_REFUSED) {
        outcome = CYCLE_REFUSED;
        note_refused(current_address);
        log_message(0, "*** ERROR in update_cycle() - the provider refused the update; the agent "
                       "will try again after a restart.");
    }
    log_cycle_outcome(outcome, update_host, answer, exchange_failure);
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
