/*
 * Walks a family's source list, asking each entry by DNS or by page, until one address has been
 * given often enough. A check leaves its address in a shared buffer, current_address or
 * current_address6, which check_family clears before a source is asked and reads afterwards. It
 * also sets connect_families for the length of the walk.
 */
#include "source/sources.h"

#include "log/log.h"
#include "net/connect.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/source_list.h"
#include "source/dns.h"
#include "source/page.h"

#include <cstring>

namespace
{

void ask_source(const char *entry, bool ipv6, source_result &result)
{
    memset(&result, 0, sizeof result);
    result.asked = true;
    copy_text(result.name, sizeof result.name, entry);
    source_spec spec;
    parse_source(entry, &spec);
    if (spec.kind == SOURCE_DNS)
        dns_check(spec, ipv6, result);
    else
        page_check(spec.host, result);
}

// How many of the answers so far are the one given.
int times_given(const char answers[][ADDRESS6_SIZE], int count, const char *address)
{
    int times = 0;
    for (int i = 0; i < count; i++)
        times += strcmp(answers[i], address) == 0 ? 1 : 0;
    return times;
}

} // namespace

family_check check_family(bool ipv6, const char *list, source_result &last)
{
    char *found = ipv6 ? current_address6 : current_address;
    size_t found_size = ipv6 ? sizeof current_address6 : sizeof current_address;
    // An agree_count of 1 or less needs one answer; with 2, the answers A, B, A end the walk at
    // the third source.
    int needed = agent_settings.agree_count > 1 ? agent_settings.agree_count : 1;
    char names[SOURCE_LIMIT][PROVIDER_SETTING_SIZE] = {};
    char answers[SOURCE_LIMIT][ADDRESS6_SIZE] = {};
    int asked = 0;
    connect_families = ipv6 ? FAMILIES_IPV6 : FAMILIES_IPV4;
    family_check outcome = FAMILY_NONE;
    char entry[PROVIDER_SETTING_SIZE];
    for (; asked < SOURCE_LIMIT && list_item_at(list, asked, entry, sizeof entry); asked++) {
        // Without this, a source that fails would seem to repeat the address of the one before.
        memset(found, 0, found_size);
        ask_source(entry, ipv6, last);
        copy_text(names[asked], sizeof names[asked], entry);
        copy_text(answers[asked], sizeof answers[asked], found);
        // The answer is already stored, so it counts itself among the asked + 1.
        if (found[0] != '\0' && times_given(answers, asked + 1, found) >= needed) {
            outcome = FAMILY_FOUND;
            asked++;
            break;
        }
        // A source that gave an address passes the family on only once enough others agree.
        if (found[0] != '\0')
            outcome = FAMILY_DISAGREE;
    }
    connect_families = FAMILIES_IPV4;
    if (outcome == FAMILY_FOUND)
        return outcome;
    // An address too few sources agreed on must not stay in the shared buffer.
    memset(found, 0, found_size);
    if (outcome == FAMILY_DISAGREE)
        for (int i = 0; i < asked; i++)
            log_format(0, "Source \"%s\" gave %s.", names[i],
                       answers[i][0] != '\0' ? answers[i] : "no address");
    return outcome;
}
