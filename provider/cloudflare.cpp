/*
 * Points the DNS records of the configured host names at new addresses through the provider's HTTP
 * API. api_update rebuilds the name list from the settings, then update_record takes each name and
 * address family through zone lookup, record lookup and PATCH, skipping the lookups whose IDs are
 * kept. Each request goes through call_api, which reads the reply into the shared call_record and
 * has classify reduce it to a call_outcome. Kept IDs live in memory and in a state file, and a
 * pause asked for by the API outlasts the call that met it. This state has no lock, so two updates
 * must not overlap.
 */
#include "provider/cloudflare.h"

#include "log/log.h"
#include "platform/ascii.h"
#include "provider/api_envelope.h"
#include "provider/json_library.h"
#include "settings/settings.h"
#include "settings/state_file.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

constexpr int32_t STATUS_UNAUTHORIZED = 401;
constexpr int32_t STATUS_FORBIDDEN = 403;
constexpr int32_t STATUS_NOT_FOUND = 404;
constexpr int32_t STATUS_TOO_MANY_REQUESTS = 429;
// Sized for the record lookup of the longest host name.
constexpr int API_PATH_SIZE = 512;
// The JSON around the address takes 14 characters, which leaves 49 for the address and one for the
// terminator; an IPv6 address in its longest text form has 45.
constexpr int JSON_BODY_SIZE = 64;
// The zones of a page, and the pages read before the operator is asked for ZONEID.
constexpr int ZONES_PER_PAGE = API_ITEM_LIMIT;
// Two pages of 50 make 100 zones; find_zones refuses instead of requesting a third page.
constexpr int ZONE_PAGES_LIMIT = 2;
// The IDs a refusal of several records names, and the room they take.
constexpr int NAMED_IDS = 4;
// Four IDs of 63 characters and three separators take 258; the rest holds the " and N more"
// ending, at most 20 characters, and the terminator.
constexpr int ID_LIST_SIZE = NAMED_IDS * (API_ID_SIZE + 2) + 32;
constexpr int FAMILIES = 2;
const char NO_ID[] = "-";
// The family index, 0 for A and 1 for AAAA, is shared with kept_ids::record and with the addresses
// array in api_update.
const char *const record_types[FAMILIES] = {"A", "AAAA"};

// A host name's kept IDs: its zone, and its record of each type.
struct kept_ids {
    char name[HOSTNAME_SIZE];
    // Empty while no zone is known. The record IDs below belong to this zone, so whoever replaces
    // it must clear them.
    char zone[API_ID_SIZE];
    char record[FAMILIES][API_ID_SIZE];
};

kept_ids kept[HOST_NAMES_LIMIT];
int kept_count;
// Set on the first attempt to read the file, whether or not it worked: from then on the memory
// copy leads.
bool kept_loaded;
// Set when a lookup finds an ID or a kept one is dropped, so that api_update writes the file only
// when there is something new.
bool kept_changed;
// No call goes out before this time (seconds since the epoch), after the API asked for a pause.
int64_t pause_until;

// What one call came to; CALL_OK when the body was the envelope with success.
enum call_outcome { CALL_OK, CALL_NOT_FOUND, CALL_REFUSED, CALL_TRY_LATER, CALL_UNANSWERED };

// The answer and word belong to api_update's caller; the envelope is overwritten by each call, so
// anything needed later must be copied out before the next one.
struct call_record {
    exchange_answer *answer;
    char *word;
    api_envelope envelope;
};

api_outcome outcome_of(call_outcome call)
{
    // update_record already turns a final 404 into CALL_REFUSED after its retries; the 404 case
    // here agrees with that.
    switch (call) {
    case CALL_OK:
        return API_DONE;
    case CALL_NOT_FOUND:
    case CALL_REFUSED:
        return API_REFUSED;
    case CALL_UNANSWERED:
        return API_UNANSWERED;
    default:
        return API_TRY_LATER;
    }
}

bool id_usable(const char *id)
{
    size_t length = strlen(id);
    if (length == 0 || length >= API_ID_SIZE)
        return false;
    // Kept IDs are put into request paths and into a file split at blanks, so only letters and
    // digits pass. This also makes the "-" placeholder read back as no ID.
    for (size_t i = 0; i < length; i++)
        if (!ascii_is_alnum(id[i]))
            return false;
    return true;
}

// The name ends with the zone at a label's start, or is the zone.
bool in_zone(const char *name, const char *zone)
{
    size_t n = strlen(name);
    size_t z = strlen(zone);
    if (z == 0 || z > n)
        return false;
    return ascii_equal_ignoring_case(name + n - z, zone) && (z == n || name[n - z - 1] == '.');
}

void note_word(call_record &call, const char *word)
{
    copy_text(call.word, ANSWER_WORD_SIZE, word);
}

void start_pause(int32_t retry_after)
{
    // Five minutes is the floor: a Retry-After of 600 pauses for 600 seconds, one of 20 or none
    // for 300.
    int32_t seconds = retry_after > API_PAUSE_SECONDS ? retry_after : API_PAUSE_SECONDS;
    pause_until = static_cast<int64_t>(time(nullptr)) + seconds;
    log_format(0, "*** ERROR - the API asked for a pause: no call goes out for %d seconds.",
               seconds);
}

// The status first, then the envelope; what is for the operator to mend is logged here.
call_outcome classify(call_record &call, const char *name, bool whole)
{
    const exchange_answer &a = *call.answer;
    api_envelope &e = call.envelope;
    if (!a.answered)
        return CALL_UNANSWERED;
    int32_t status = a.status;
    if (status / 100 == 2) {
        // More entries than the envelope can keep counts as unreadable too, since the decision
        // would rest on a part of them.
        if (!whole || e.result_count > API_ITEM_LIMIT) {
            note_word(call, "no-envelope");
            return CALL_TRY_LATER;
        }
        return e.success ? CALL_OK : (note_word(call, "success:false"), CALL_TRY_LATER);
    }
    // Must precede the general 4xx case below, as must the 404 and 429 cases: each needs its own
    // handling.
    if (status == STATUS_UNAUTHORIZED || status == STATUS_FORBIDDEN) {
        log_format(0,
                   "*** ERROR - the API refused the token in PASSWORD (HTTP status %d: \"%s\"): it "
                   "must be an API token with the DNS edit right on the zone of \"%s\".",
                   status, e.error_message, name);
        return CALL_REFUSED;
    }
    // Not logged here: it may only mean that a kept ID is out of date, which update_record can
    // mend by a new lookup.
    if (status == STATUS_NOT_FOUND)
        return CALL_NOT_FOUND;
    if (status == STATUS_TOO_MANY_REQUESTS) {
        start_pause(a.retry_after);
        return CALL_TRY_LATER;
    }
    if (status / 100 == 4) {
        log_format(0, "*** ERROR - the API refused the call for \"%s\" (HTTP status %d: \"%s\").",
                   name, status, e.error_message);
        return CALL_REFUSED;
    }
    // What is left, such as 5xx and redirects, is not the operator's to mend, so the next cycle
    // tries again.
    return CALL_TRY_LATER;
}

call_outcome call_api(const char *host, const api_request &request, const char *name,
                      call_record &call)
{
    api_body body;
    api_transact(host, request, call.answer, &body);
    // Read whatever the status is, because classify quotes the error message of a refusal. A body
    // cut short can still parse, hence the separate test of complete below.
    int readable = read_api_envelope(body.bytes, static_cast<size_t>(body.length), &call.envelope);
    call_outcome outcome = classify(call, name, call.answer->complete && readable == 1);
    // The envelope holds copies, so the body can go before the caller reads the result.
    free_api_body(&body);
    return outcome;
}

void load_kept()
{
    kept_loaded = true;
    char text[STATE_TEXT_SIZE];
    if (read_state_file(API_IDS_FILE, text, sizeof text) <= 0)
        return;
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line != nullptr;
         line = strtok_r(nullptr, "\n", &save)) {
        char name[HOSTNAME_SIZE];
        char zone[API_ID_SIZE];
        char record4[API_ID_SIZE];
        char record6[API_ID_SIZE];
        // The widths are one less than the 256 and 64 bytes of a name and an ID. A line without
        // all four words is skipped, and its name is looked up again.
        if (sscanf(line, "%255s %63s %63s %63s", name, zone, record4, record6) != 4)
            continue;
        for (int i = 0; i < kept_count; i++) {
            kept_ids &k = kept[i];
            // Fills only names already in the list, so gather_names must have built it first. A
            // zone that is already set is not overwritten: the first usable line for a name wins,
            // and names no longer in HOSTNAME drop out.
            if (!ascii_equal_ignoring_case(k.name, name) || !id_usable(zone) || k.zone[0] != '\0')
                continue;
            copy_text(k.zone, sizeof k.zone, zone);
            if (id_usable(record4))
                copy_text(k.record[0], sizeof k.record[0], record4);
            if (id_usable(record6))
                copy_text(k.record[1], sizeof k.record[1], record6);
        }
    }
}

// One line for each name with a zone; a name whose line does not fit is looked up again.
void save_kept()
{
    kept_changed = false;
    char text[STATE_TEXT_SIZE];
    size_t length = 0;
    text[0] = '\0';
    for (int i = 0; i < kept_count; i++) {
        const kept_ids &k = kept[i];
        if (k.zone[0] == '\0')
            continue;
        // A missing record ID is written as "-" so that the line keeps the four words load_kept
        // insists on.
        int n =
            snprintf(text + length, sizeof text - length, "%s%s %s %s %s", length > 0 ? "\n" : "",
                     k.name, k.zone, k.record[0][0] != '\0' ? k.record[0] : NO_ID,
                     k.record[1][0] != '\0' ? k.record[1] : NO_ID);
        // snprintf returns the length it wanted, so a large n means a cut line. The terminator
        // goes back to where the line began, and a shorter name after it may still fit.
        if (n < 0 || static_cast<size_t>(n) >= sizeof text - length - 1) {
            text[length] = '\0';
            log_format(1, "The IDs of \"%s\" do not fit \"%s\": they are looked up again.", k.name,
                       API_IDS_FILE);
            continue;
        }
        length += static_cast<size_t>(n);
    }
    write_state_file(API_IDS_FILE, text);
}

// The names of HOSTNAME, each with the IDs kept for it; the zone of ZONEID where it is given.
void gather_names()
{
    kept_ids before[HOST_NAMES_LIMIT];
    int before_count = kept_count;
    // The list is rebuilt in the order of HOSTNAME on each update, so changed settings take
    // effect; the old entries are set aside here to carry their IDs over.
    memcpy(before, kept, sizeof kept);
    memset(kept, 0, sizeof kept);
    kept_count = 0;
    const char *p = agent_settings.hostname;
    while (p != nullptr && kept_count < HOST_NAMES_LIMIT) {
        const char *end = strchr(p, ',');
        size_t length = end == nullptr ? strlen(p) : static_cast<size_t>(end - p);
        kept_ids &k = kept[kept_count++];
        if (length >= sizeof k.name)
            length = sizeof k.name - 1;
        memcpy(k.name, p, length);
        // A name met before takes its whole old entry, IDs included; a new one keeps the zeroed
        // IDs.
        for (int i = 0; i < before_count; i++)
            if (ascii_equal_ignoring_case(before[i].name, k.name))
                k = before[i];
        p = end == nullptr ? nullptr : end + 1;
    }
    // After the names, because the file's lines are matched against them, and before the ZONEID
    // check, so that a stale zone from the file is replaced too.
    if (!kept_loaded)
        load_kept();
    for (int i = 0; i < kept_count; i++) {
        kept_ids &k = kept[i];
        // Record IDs found in another zone are useless in this one, so they go with it. The
        // changed flag is left alone: find_record sets it once it finds a record in the new zone.
        if (agent_settings.zone_id[0] != '\0' && strcmp(k.zone, agent_settings.zone_id) != 0) {
            copy_text(k.zone, sizeof k.zone, agent_settings.zone_id);
            memset(k.record, 0, sizeof k.record);
        }
    }
}

// The zones the token can see, a page at a time, give each name without a zone its longest
// suffix among them.
call_outcome find_zones(const char *host, call_record &call, const char *name)
{
    // The length of the zone name chosen in this search, 0 for none yet. It tells a zone found
    // just now, which a longer one may replace, from one kept earlier, which stays.
    size_t best[HOST_NAMES_LIMIT] = {};
    int total_pages = 1;
    for (int page = 1; page <= total_pages; page++) {
        if (page > ZONE_PAGES_LIMIT) {
            log_format(0,
                       "*** ERROR - the API token sees more than %d zones: write the zone's ID as "
                       "ZONEID in \"KELVRA.INI\".",
                       ZONES_PER_PAGE * ZONE_PAGES_LIMIT);
            note_word(call, "too-many-zones");
            return CALL_REFUSED;
        }
        char path[API_PATH_SIZE];
        snprintf(path, sizeof path, "/client/v4/zones?per_page=%d&page=%d", ZONES_PER_PAGE, page);
        api_request request = {"GET", path, agent_settings.password, nullptr};
        call_outcome outcome = call_api(host, request, name, call);
        // A 404 on the zone list says nothing about a kept ID, so it must not reach update_record
        // as one and set off its repeated lookups.
        if (outcome != CALL_OK)
            return outcome == CALL_NOT_FOUND ? CALL_TRY_LATER : outcome;
        // The loop's bound comes from the latest reply, so the first page decides whether a second
        // is requested.
        total_pages = call.envelope.total_pages;
        for (int z = 0; z < call.envelope.item_count; z++) {
            const api_item &zone = call.envelope.items[z];
            size_t length = strlen(zone.name);
            for (int i = 0; i < kept_count; i++) {
                if (kept[i].zone[0] != '\0' && best[i] == 0)
                    continue;
                // With "example.com" and "sub.example.com" visible, "a.sub.example.com" first gets
                // the zone of length 11, then the one of length 15; in the other order the shorter
                // one is ignored. One search serves all names that lack a zone.
                if (in_zone(kept[i].name, zone.name) && length > best[i]) {
                    best[i] = length;
                    copy_text(kept[i].zone, sizeof kept[i].zone, zone.id);
                    kept_changed = true;
                }
            }
        }
    }
    return CALL_OK;
}

call_outcome find_record(const char *host, call_record &call, kept_ids &k, int family)
{
    char path[API_PATH_SIZE];
    int n = snprintf(path, sizeof path, "/client/v4/zones/%s/dns_records?type=%s&name=%s", k.zone,
                     record_types[family], k.name);
    if (n < 0 || n >= API_PATH_SIZE) {
        log_format(0, "*** ERROR - the record lookup of \"%s\" needs more than %d characters.",
                   k.name, API_PATH_SIZE - 1);
        return CALL_REFUSED;
    }
    api_request request = {"GET", path, agent_settings.password, nullptr};
    call_outcome outcome = call_api(host, request, k.name, call);
    if (outcome != CALL_OK)
        return outcome;
    const api_envelope &e = call.envelope;
    // A reply without any result counts as no record too, since result_count stays 0.
    if (e.result_count == 0) {
        log_format(0,
                   "*** ERROR - \"%s\" has no %s record: create it at the provider, with any "
                   "address; the agent changes records but never creates one.",
                   k.name, record_types[family]);
        note_word(call, "no-record");
        return CALL_REFUSED;
    }
    // Changing one of several would leave the others with the old address, so the operator has to
    // choose.
    if (e.result_count > 1) {
        char ids[ID_LIST_SIZE] = "";
        size_t length = 0;
        for (int i = 0; i < e.item_count && i < NAMED_IDS; i++) {
            int added = snprintf(ids + length, sizeof ids - length, "%s%s", i > 0 ? ", " : "",
                                 e.items[i].id);
            if (added > 0)
                length += static_cast<size_t>(added);
        }
        if (e.result_count > NAMED_IDS)
            snprintf(ids + length, sizeof ids - length, " and %d more", e.result_count - NAMED_IDS);
        log_format(0,
                   "*** ERROR - \"%s\" has %d %s records (%s): none is changed; keep one of them.",
                   k.name, e.result_count, record_types[family], ids);
        note_word(call, "several-records");
        return CALL_REFUSED;
    }
    // The lookup was by name: a record of another name is no answer to it.
    if (e.items[0].name[0] != '\0' && !ascii_equal_ignoring_case(e.items[0].name, k.name)) {
        note_word(call, "no-envelope");
        return CALL_TRY_LATER;
    }
    copy_text(k.record[family], sizeof k.record[family], e.items[0].id);
    kept_changed = true;
    return CALL_OK;
}

call_outcome patch_record(const char *host, call_record &call, const kept_ids &k, int family,
                          const char *address)
{
    char path[API_PATH_SIZE];
    char json_body[JSON_BODY_SIZE];
    snprintf(path, sizeof path, "/client/v4/zones/%s/dns_records/%s", k.zone, k.record[family]);
    // The address goes in unescaped, so the caller must pass plain address text.
    snprintf(json_body, sizeof json_body, "{\"content\":\"%s\"}", address);
    api_request request = {"PATCH", path, agent_settings.password, json_body};
    call_outcome outcome = call_api(host, request, k.name, call);
    // A reply that names another record does not confirm this change. One that reports success
    // without a result is accepted.
    if (outcome == CALL_OK && call.envelope.item_count == 1 &&
        strcmp(call.envelope.items[0].id, k.record[family]) != 0) {
        note_word(call, "no-envelope");
        return CALL_TRY_LATER;
    }
    return outcome;
}

// The record's zone and ID where none are kept, then the PATCH. A kept record ID the API no
// longer knows is looked up once again, and so is a kept zone ID.
call_outcome update_record(const char *host, call_record &call, kept_ids &k, int family,
                           const char *address)
{
    bool zone_given = agent_settings.zone_id[0] != '\0';
    bool record_again = false;
    bool zone_again = false;
    // Ends after at most three passes: one with the kept record ID, one that looks the record up
    // in the kept zone, and one with a new zone. Each flag allows its repeat once, and a ZONEID
    // from the settings rules out the third.
    for (;;) {
        call_outcome outcome = CALL_OK;
        if (k.zone[0] == '\0')
            outcome = find_zones(host, call, k.name);
        if (outcome != CALL_OK)
            return outcome;
        if (k.zone[0] == '\0') {
            log_format(0,
                       "*** ERROR - no zone the API token can see holds \"%s\": give the token "
                       "the zone, or write the zone's ID as ZONEID in \"KELVRA.INI\".",
                       k.name);
            note_word(call, "no-zone");
            return CALL_REFUSED;
        }
        // Taken before find_record fills the ID in, because both the PATCH below and the handling
        // of a 404 depend on which way this pass went.
        bool record_kept = k.record[family][0] != '\0';
        outcome = record_kept ? patch_record(host, call, k, family, address)
                              : find_record(host, call, k, family);
        if (outcome == CALL_OK && !record_kept)
            outcome = patch_record(host, call, k, family, address);
        if (outcome != CALL_NOT_FOUND)
            return outcome;
        // A PATCH the API cannot place goes to the record's lookup; a lookup it cannot place, to
        // the zone's.
        bool again = record_kept ? !record_again : !zone_again && !zone_given;
        if (!again) {
            log_format(0,
                       "*** ERROR - the API knows no zone or record by the IDs of \"%s\" (HTTP "
                       "status 404: \"%s\")%s.",
                       k.name, call.envelope.error_message,
                       zone_given ? "; is ZONEID in \"KELVRA.INI\" the zone's ID?" : "");
            return CALL_REFUSED;
        }
        log_format(0, "The API does not know the kept %s ID of \"%s\": it is looked up again.",
                   record_kept ? "record" : "zone", k.name);
        if (record_kept) {
            record_again = true;
        } else {
            zone_again = true;
            // The emptied zone sends the next pass through find_zones; the record IDs of both
            // families belonged to the old zone and go too.
            memset(k.zone, 0, sizeof k.zone);
            memset(k.record, 0, sizeof k.record);
        }
        memset(k.record[family], 0, sizeof k.record[family]);
        kept_changed = true;
    }
}

} // namespace

api_outcome api_update(const char *host, const char *address4, const char *address6,
                       exchange_answer *answer, char *word)
{
    // Cleared before the early returns, so the caller never reads an earlier update's answer.
    memset(answer, 0, sizeof *answer);
    word[0] = '\0';
    int64_t now = static_cast<int64_t>(time(nullptr));
    // Checked before anything else, so a paused update costs neither a request nor the loading of
    // the JSON library.
    if (pause_until > now) {
        log_format(0, "The API asked for a pause: no call for %lld more seconds.",
                   static_cast<long long>(pause_until - now));
        copy_text(word, ANSWER_WORD_SIZE, "pause");
        return API_TRY_LATER;
    }
    // Needed before the first call, since reading an envelope goes through the loaded functions;
    // the loader logs its own failure.
    if (load_json_library() == 0)
        return API_TRY_LATER;
    gather_names();
    const char *addresses[FAMILIES] = {address4, address6};
    // The kept entries alone take 50 times 320 bytes, about 16 KB. The next line resets it for
    // each update.
    static call_record call;
    call = {answer, word, {}};
    api_outcome worst = API_DONE;
    for (int i = 0; i < kept_count && worst != API_UNANSWERED; i++) {
        for (int family = 0; family < FAMILIES; family++) {
            if (addresses[family][0] == '\0')
                continue;
            call_outcome outcome = update_record(host, call, kept[i], family, addresses[family]);
            api_outcome meaning = outcome_of(outcome);
            // A refusal outranks a retry: try-later, refused, done ends as refused. An outcome
            // already noted is not replaced by a milder one.
            if (meaning != API_DONE && (worst == API_DONE || meaning == API_REFUSED))
                worst = meaning;
            // A pause or a silent API holds for every name.
            if (outcome == CALL_UNANSWERED || pause_until > now)
                return kept_changed ? (save_kept(), worst) : worst;
        }
    }
    if (kept_changed)
        save_kept();
    return worst;
}
