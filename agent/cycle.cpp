#include "agent/agent.h"

#include "endpoints.h"
#include "http/transact.h"
#include "log/log.h"
#include "platform/ascii.h"
#include "settings/last_address.h"
#include "settings/settings.h"

#include <cstring>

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

// An address the provider refused in this process: not sent again until another one is done.
char refused_address[ADDRESS_SIZE];

template <size_t N> bool is_one_of(const char *word, const char *const (&words)[N])
{
    for (const char *candidate : words)
        if (ascii_equal_ignoring_case(word, candidate))
            return true;
    return false;
}

update_outcome outcome_of(const exchange_answer &answer)
{
    if (!answer.answered)
        return UPDATE_NOT_DONE;
    if (answer.status >= FIRST_SERVER_ERROR && answer.status <= LAST_SERVER_ERROR)
        return UPDATE_NOT_DONE;
    if (answer.status == STATUS_UNAUTHORIZED)
        return UPDATE_REFUSED;
    if (is_one_of(answer.first_word, try_later_words))
        return UPDATE_NOT_DONE;
    if (is_one_of(answer.first_word, refusal_words))
        return UPDATE_REFUSED;
    return UPDATE_DONE;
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
    if (current_address[0] == '\0' || strcmp(current_address, last_address) == 0) {
        confirm_last_address();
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
    update_outcome outcome = outcome_of(answer);
    memset(refused_address, 0, sizeof refused_address);
    if (outcome == UPDATE_DONE) {
        confirm_last_address();
        memcpy(last_address, current_address, sizeof last_address);
        return;
    }
    // The provider has not taken the address: the next start sends it again.
    restore_last_address();
    if (outcome == UPDATE_REFUSED) {
        memcpy(refused_address, current_address, sizeof refused_address);
        log_message(0, "*** ERROR in update_cycle() - the provider refused the update; the agent "
                       "will try again after a restart.");
    }
}
