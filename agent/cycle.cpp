#include "agent/agent.h"

#include "agent/answer_class.h"
#include "agent/outcome_line.h"
#include "endpoints.h"
#include "http/transact.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/interface_address.h"
#include "platform/watch_state.h"
#include "provider/answer_table.h"
#include "provider/cloudflare.h"
#include "provider/profile.h"
#include "provider/request_form.h"
#include "provider/update_spacing.h"
#include "settings/confirmed_for.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/settings.h"
#include "settings/source_list.h"
#include "source/sources.h"

#include <cstdint>
#include <cstring>
#include <ctime>

namespace
{

constexpr int32_t STATUS_UNAUTHORIZED = 401;
constexpr int REFUSED_ADDRESS_COUNT = 4;
// Cycles in a row that did not get the address to the provider before ONCHANGE hears "failing".
constexpr int FAILING_CYCLES = 3;
constexpr int EXIT_CONFIRMED = 0;
constexpr int EXIT_TRIED_AGAIN = 1;
constexpr int EXIT_OPERATOR_MUST_ACT = 2;

// Addresses the provider refused in this process: not sent again until an update is done, so
// an address that comes back after another one is still not sent.
char refused_address[REFUSED_ADDRESS_COUNT][ADDRESS6_SIZE];
int next_refused_slot;
int not_done_cycles;
// Updates in a row that the provider answered without taking them.
int32_t answered_not_done;
bool failing_told;
// The time the held update may go out, once a cycle held it; and the last such time logged.
int64_t held_until;
int64_t hold_told;

bool was_refused(const char *address)
{
    for (const char *refused : refused_address)
        if (strcmp(refused, address) == 0)
            return true;
    return false;
}

void note_refused(const char *address)
{
    if (address[0] == '\0' || was_refused(address))
        return;
    copy_text(refused_address[next_refused_slot], ADDRESS6_SIZE, address);
    next_refused_slot = (next_refused_slot + 1) % REFUSED_ADDRESS_COUNT;
}

// The names are those of the request refused, count of them.
void log_refusal(int refused_line, const exchange_answer &answer, const char *names, int count)
{
    // Where each name has a request of its own, the refused one is named.
    if (refused_line < 0 && count == 1 && agent_settings.host_name_count > 1) {
        log_format(0,
                   "*** ERROR in update_cycle() - the provider refused the update for \"%s\"; the "
                   "agent will try again after a restart.",
                   names);
        return;
    }
    if (refused_line < 0) {
        log_message(0, "*** ERROR in update_cycle() - the provider refused the update; the agent "
                       "will try again after a restart.");
        return;
    }
    // A line past the list answers no name of it: its number tells the operator where to look.
    if (refused_line >= count) {
        log_format(0,
                   "*** ERROR in update_cycle() - the provider refused the update on line %d of "
                   "its answer, past the %d host names (%s); the agent will try again after a "
                   "restart.",
                   refused_line + 1, count, answer.line_words[refused_line]);
        return;
    }
    char name[HOSTNAME_SIZE];
    list_item_at(names, refused_line, name, sizeof name);
    log_format(0,
               "*** ERROR in update_cycle() - the provider refused the update for \"%s\" (%s); "
               "the agent will try again after a restart.",
               name, answer.line_words[refused_line]);
}

// What the update's requests came to: the answer, the lines and the names of the one that
// decided (a refusal first, else the first not done, else the last).
struct sent_requests {
    answer_class meaning;
    int refused_line;
    int deciding_line;
    int32_t failure;
    char names[HOSTNAME_SIZE];
    int name_count;
    // A request was composed and went out.
    bool any_sent;
};

// One request for the names and addresses given, sent again once after a 401, and its answer
// read as the profile says: a line for each name, or one for the whole request.
answer_class send_request(const char *update_host, const char *names, int count,
                          const char *address4, const char *address6, exchange_answer &answer,
                          int *refused_line, int *deciding_line, bool *went_out)
{
    char path[UPDATE_PATH_SIZE];
    int composed = uses_template() ? compose_template_path(path, names, address4, address6)
                                   : build_update_path_for(path, names, address4, address6);
    memset(&answer, 0, sizeof answer);
    *went_out = *went_out || composed;
    if (composed) {
        exchange_request request = update_request_to(update_host, path, names);
        transact_request(request, &answer);
        if (answer.answered && answer.status == STATUS_UNAUTHORIZED)
            transact_request(request, &answer);
    }
    explicit_bzero(path, sizeof path);
    *refused_line = -1;
    *deciding_line = -1;
    bool table = active_profile.answers.count > 0;
    if (count > 1 && answer_per_name())
        return table ? class_of_lines_by_profile(answer, count, update_host, refused_line,
                                                 deciding_line)
                     : class_of_lines(answer, count, refused_line, deciding_line);
    return table ? class_by_profile(answer, update_host) : class_of_answer(answer);
}

// One request per group of names the profile takes together, and with IPV6FORM APART one per
// family as well. A refused request notes the addresses it carried.
void send_requests(const char *update_host, const char *address4, const char *address6, bool apart,
                   exchange_answer &answer, sent_requests &sent)
{
    exchange_answer one;
    const char *families[2][2] = {{address4, apart ? "" : address6}, {"", address6}};
    bool went_out = false;
    sent.meaning = ANSWER_DONE;
    for (int f = 0; f < (apart ? 2 : 1); f++) {
        const char *four = families[f][0];
        const char *six = families[f][1];
        if (four[0] == '\0' && six[0] == '\0' && apart)
            continue;
        connect_families = update_families(four, six);
        char names[HOSTNAME_SIZE];
        for (int g = 0; int count = names_in_group(g, names, sizeof names); g++) {
            int refused_line = -1;
            int deciding_line = -1;
            answer_class meaning = send_request(update_host, names, count, four, six, one,
                                                &refused_line, &deciding_line, &went_out);
            if (meaning == ANSWER_REFUSED) {
                note_refused(four);
                note_refused(six);
            }
            bool decides = meaning == ANSWER_REFUSED ? sent.meaning != ANSWER_REFUSED
                                                     : sent.meaning == ANSWER_DONE;
            if (!decides)
                continue;
            sent = {meaning, refused_line, deciding_line, exchange_failure.load(),
                    "",      count,        false};
            copy_text(sent.names, sizeof sent.names, names);
            memcpy(&answer, &one, sizeof answer);
        }
    }
    sent.any_sent = went_out;
}

answer_class class_of_api(api_outcome outcome)
{
    switch (outcome) {
    case API_DONE:
        return ANSWER_DONE;
    case API_REFUSED:
        return ANSWER_REFUSED;
    case API_TRY_LATER:
        return ANSWER_TRY_LATER;
    default:
        return ANSWER_UNANSWERED;
    }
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

// True when the settings differ from those the last address was confirmed for: the provider
// has not heard of them, so the unchanged address is sent with them.
bool settings_change_due()
{
    if (settings_changed[0] == '\0')
        return false;
    log_format(0, "Settings changed since the address was last confirmed (%s): the update is sent.",
               settings_changed);
    return true;
}

// What ONCHANGE hears of a cycle: an update and a refusal at once; "failing" once the third
// cycle in a row left a family's address unconfirmed, and not again until a cycle confirms every
// family's address (sent and done, or found unchanged) or ends in a refusal.
void tell_on_change(cycle_outcome worst, cycle_outcome sent, const char *old_address,
                    const char *old_address6, const char *answer_line)
{
    switch (worst) {
    case CYCLE_UPDATED:
    case CYCLE_UNCHANGED:
    case CYCLE_REFUSED:
        not_done_cycles = 0;
        failing_told = false;
        break;
    case CYCLE_REFUSED_BEFORE:
    case CYCLE_HELD:
        break;
    case CYCLE_NO_ADDRESS:
    case CYCLE_CHECK_FAILED:
    case CYCLE_DISAGREE:
    case CYCLE_UNANSWERED:
    case CYCLE_TRY_LATER:
        not_done_cycles++;
        break;
    }
    if (sent == CYCLE_TRY_LATER)
        answered_not_done++;
    else if (sent == CYCLE_UPDATED || sent == CYCLE_REFUSED || worst == CYCLE_UNCHANGED)
        answered_not_done = 0;
    if (sent == CYCLE_UPDATED) {
        run_on_change("updated", old_address, old_address6, answer_line);
    } else if (sent == CYCLE_REFUSED) {
        run_on_change("refused", old_address, old_address6, answer_line);
    } else if (not_done_cycles >= FAILING_CYCLES && !failing_told) {
        failing_told = true;
        run_on_change("failing", old_address, old_address6, "");
    }
}

// What a family's sources came to, over its own family alone: a failure of one never reaches
// the other.
struct family_record {
    family_check check;
    source_result last;
};

void check_addresses(const char *checkip_list, family_record &record4, family_record &record6)
{
    memset(current_address, 0, sizeof current_address);
    memset(current_address6, 0, sizeof current_address6);
    if (agent_settings.ipv6_mode != IPV6_ONLY)
        record4.check = check_family(false, checkip_list, record4.last);
    if (agent_settings.ipv6_mode == IPV6_NO)
        return;
    if (agent_settings.interface6[0] != '\0') {
        memset(&record6.last, 0, sizeof record6.last);
        // The address published already stays while it is as good as any other.
        int found = interface_address6(agent_settings.interface6, last_address6, current_address6,
                                       sizeof current_address6, true);
        record6.check = found == 1 ? FAMILY_FOUND : FAMILY_NONE;
        record6.last.asked = true;
        copy_text(record6.last.name, sizeof record6.last.name, agent_settings.interface6);
        record6.last.failure =
            found == INTERFACE6_MISSING ? EXCHANGE_NO_INTERFACE : EXCHANGE_NO_INTERFACE_ADDRESS;
        if (found == 1)
            log_joined(0, "IPv6 Address = ", current_address6);
        else
            memset(current_address6, 0, sizeof current_address6);
        return;
    }
    record6.check = check_family(true, agent_settings.checkip6, record6.last);
}

// What a family's check came to: CYCLE_UNCHANGED when it found an address or was not asked,
// else its outcome, logged.
cycle_outcome check_outcome(const family_record &record, const char *found, const char *family)
{
    if (!record.last.asked || found[0] != '\0')
        return CYCLE_UNCHANGED;
    if (record.check == FAMILY_DISAGREE) {
        log_disagreement(family, agent_settings.agree_count);
        return CYCLE_DISAGREE;
    }
    // A page the agent cut short, by the watchdog or the deadline, was never whole.
    const source_result &last = record.last;
    bool cut_short = last.failure == EXCHANGE_TIMED_OUT || last.failure == EXCHANGE_DEADLINE_PASSED;
    cycle_outcome outcome =
        last.answer.answered && !cut_short ? CYCLE_NO_ADDRESS : CYCLE_CHECK_FAILED;
    log_check_outcome(outcome, family, last.name, last.answer, last.failure);
    return outcome;
}

// Of two outcomes the one with the higher exit code, the first on a tie.
cycle_outcome worse(cycle_outcome first, cycle_outcome second)
{
    return exit_code_of(second) > exit_code_of(first) ? second : first;
}

bool is_new(const char *current, const char *last)
{
    return current[0] != '\0' && strcmp(current, last) != 0;
}

// The addresses the update carries: each family's found one, else its last known one; a family
// with neither is left out, and the log says so.
void addresses_to_send(const char **address4, const char **address6)
{
    *address4 = current_address[0] != '\0' ? current_address : last_address_to_send();
    *address6 = current_address6[0] != '\0' ? current_address6 : last_address6;
    if (agent_settings.ipv6_mode == IPV6_NO)
        *address6 = "";
    else if (agent_settings.ipv6_mode == IPV6_ONLY)
        *address4 = "";
    else if ((*address4)[0] == '\0')
        log_message(0, "No IPv4 address is known: the update carries the IPv6 address alone.");
    else if ((*address6)[0] == '\0')
        log_message(0, "No IPv6 address is known: the update carries the IPv4 address alone.");
}

bool profile_limits_updates()
{
    return active_profile.try_later_wait > 0 || active_profile.daily_limit > 0;
}

// True when the profile's limits hold the update back: said once for each time it waits for.
bool update_is_held(const char *update_host)
{
    if (!profile_limits_updates())
        return false;
    int64_t until = load_next_update_time();
    if (!update_held(until, seconds_now(), active_profile.try_later_wait,
                     active_profile.daily_limit))
        return false;
    held_until = until;
    if (hold_told != until)
        log_held_update(update_host, until);
    hold_told = until;
    return true;
}

// After an update went out: the earliest time the next may follow, kept across restarts.
void note_update_sent(answer_class meaning)
{
    if (profile_limits_updates())
        save_next_update_time(next_update_time(seconds_now(), meaning == ANSWER_TRY_LATER,
                                               active_profile.try_later_wait,
                                               active_profile.daily_limit));
}

// The update, when an address found is new (or due for a refresh), and what it came to;
// answer is the update host's, cleared here unless the address is unchanged.
cycle_outcome send_update(exchange_answer &answer)
{
    const char *update_host =
        agent_settings.server[0] != '\0' ? agent_settings.server : UPDATE_HOST;
    bool found4 = current_address[0] != '\0';
    bool found6 = current_address6[0] != '\0';
    bool new4 = is_new(current_address, last_address);
    bool new6 = is_new(current_address6, last_address6);
    bool due = !new4 && !new6 && (settings_change_due() || refresh_due());
    if (!new4 && !new6 && !due) {
        if (found4)
            keep_last_address();
        // The first start after an upgrade: the settings are taken as the ones confirmed.
        if (confirmed_for_missing)
            save_confirmed_for();
        return CYCLE_UNCHANGED;
    }
    memset(&answer, 0, sizeof answer);
    bool api = agent_settings.protocol_mode == PROTOCOL_CLOUDFLARE;
    // Through the API, and with a request per family, each family goes on its own: only an
    // address that is new, or due again, and was not refused, is sent.
    bool apart = !api && active_profile.ipv6 == IPV6_FORM_APART;
    bool alone = api || apart;
    const char *address4 = (new4 || due) && !was_refused(current_address) ? current_address : "";
    const char *address6 = (new6 || due) && !was_refused(current_address6) ? current_address6 : "";
    bool none_to_send = alone ? address4[0] == '\0' && address6[0] == '\0'
                              : (!found4 || was_refused(current_address)) &&
                                    (!found6 || was_refused(current_address6));
    if (none_to_send) {
        log_cycle_outcome(CYCLE_REFUSED_BEFORE, update_host, answer, "", EXCHANGE_NO_FAILURE);
        return CYCLE_REFUSED_BEFORE;
    }

    if (!api && update_is_held(update_host))
        return CYCLE_HELD;
    if (!alone)
        addresses_to_send(&address4, &address6);
    sent_requests sent = {ANSWER_DONE, -1, -1, EXCHANGE_NO_FAILURE, "", 0, false};
    char api_word[ANSWER_WORD_SIZE] = "";
    if (api) {
        connect_families = update_families(address4, address6);
        sent.meaning = class_of_api(api_update(update_host, address4, address6, &answer, api_word));
        sent.failure = exchange_failure;
    } else {
        send_requests(update_host, address4, address6, apart, answer, sent);
        if (sent.any_sent)
            note_update_sent(sent.meaning);
    }
    answer_class meaning = sent.meaning;
    connect_families = FAMILIES_IPV4;
    if (meaning == ANSWER_DONE) {
        memset(refused_address, 0, sizeof refused_address);
        // A new address held back as refused was not sent, so not taken either.
        if (alone && new4 && address4[0] == '\0')
            found4 = false;
        if (alone && new6 && address6[0] == '\0')
            found6 = false;
        if (found4) {
            save_last_address();
            memcpy(last_address, current_address, sizeof last_address);
        }
        if (found6) {
            save_last_address6();
            memcpy(last_address6, current_address6, sizeof last_address6);
        }
        if (agent_settings.refresh_days > 0)
            save_last_done_time(seconds_now());
        save_confirmed_for();
        return CYCLE_UPDATED;
    }
    // LASTIP.TXT still holds the last address the provider took, so the next start sends this
    // one again.
    // With several host names, the line that decided is the answer the outcome line names; a
    // missing line has no word.
    const char *word = api ? api_word : answer.first_word;
    if (sent.deciding_line >= 0)
        word = sent.deciding_line < answer.line_count ? answer.line_words[sent.deciding_line] : "";
    if (meaning == ANSWER_REFUSED) {
        // Through the API, every address the call carried; a request noted its own.
        if (api) {
            note_refused(address4);
            note_refused(address6);
        } else {
            log_refusal(sent.refused_line, answer, sent.names, sent.name_count);
        }
        log_cycle_outcome(CYCLE_REFUSED, update_host, answer, word, sent.failure);
        return CYCLE_REFUSED;
    }
    cycle_outcome outcome = meaning == ANSWER_TRY_LATER ? CYCLE_TRY_LATER : CYCLE_UNANSWERED;
    log_cycle_outcome(outcome, update_host, answer, word, sent.failure);
    return outcome;
}

// One cycle: each family's check, then the update; the worst of what they came to. sent is
// what the update came to (CYCLE_UNCHANGED when none was sent).
cycle_outcome run_cycle(exchange_answer &answer, cycle_outcome &sent)
{
    const char *checkip_host =
        agent_settings.checkip[0] != '\0' ? agent_settings.checkip : CHECKIP_HOST;
    // Of a family not asked only asked is read; asking one clears its record first.
    family_record record4;
    family_record record6;
    record4.check = record6.check = FAMILY_NONE;
    record4.last.asked = record6.last.asked = false;
    check_addresses(checkip_host, record4, record6);
    // Where both families are on, each outcome line says which one it is about.
    bool both = agent_settings.ipv6_mode == IPV6_YES;
    cycle_outcome check4 = check_outcome(record4, current_address, both ? "IPv4" : "");
    cycle_outcome check6 = check_outcome(record6, current_address6, both ? "IPv6" : "");
    cycle_outcome checks = worse(check4, check6);
    sent = CYCLE_UNCHANGED;
    if (current_address[0] == '\0' && current_address6[0] == '\0')
        return checks;
    sent = send_update(answer);
    return worse(sent, checks);
}

} // namespace

cycle_outcome update_cycle()
{
    // Taken before the cycle, which replaces them once the provider has taken the new ones.
    char old_address[ADDRESS_SIZE];
    char old_address6[ADDRESS6_SIZE];
    copy_text(old_address, sizeof old_address, last_address_to_send());
    memcpy(old_address6, last_address6, sizeof old_address6);
    // Written by an update alone, and read only when one was sent.
    exchange_answer answer;
    cycle_outcome sent = CYCLE_UNCHANGED;
    cycle_outcome outcome = run_cycle(answer, sent);
    tell_on_change(outcome, sent, old_address, old_address6,
                   sent == CYCLE_UNCHANGED ? "" : answer.first_line);
    if (sent != CYCLE_HELD)
        held_until = 0;
    return outcome;
}

int64_t seconds_to_held_update()
{
    if (held_until == 0)
        return -1;
    int64_t now = seconds_now();
    return held_until > now ? held_until - now : 0;
}

int32_t hours_to_next_cycle()
{
    int32_t period = agent_settings.period_hours;
    if (agent_settings.provider[0] == '\0')
        return period;
    int32_t hours = spaced_period_hours(period, answered_not_done);
    if (hours != period)
        log_format(0,
                   "The provider answered %d updates in a row without taking them: the next cycle "
                   "comes in %d hours.",
                   answered_not_done, hours);
    return hours;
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
