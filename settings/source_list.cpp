/*
 * Walks comma lists without changing them and turns a single entry into a source_spec. An entry
 * without the "dns:" prefix is taken as a page's host as it stands; one with it must name a
 * service from the table, with an optional server after "@".
 */
#include "settings/source_list.h"

#include "log/log.h"
#include "platform/ascii.h"

#include <cstring>

namespace
{

const char DNS_PREFIX[] = "dns:";

struct service_name {
    const char *name;
    dns_service service;
};

const service_name service_names[] = {
    {"opendns", DNS_OPENDNS},
    {"google", DNS_GOOGLE},
    {"cloudflare", DNS_CLOUDFLARE},
};

} // namespace

bool list_item_at(const char *list, int n, char *item, size_t size)
{
    const char *p = list;
    for (; n > 0 && p != nullptr; n--) {
        p = strchr(p, ',');
        if (p != nullptr)
            p++;
    }
    memset(item, 0, size);
    // An empty list has no items, yet "a," has an empty second one, for which the result is true.
    if (p == nullptr || (p == list && list[0] == '\0'))
        return false;
    const char *end = strchr(p, ',');
    size_t length = end == nullptr ? strlen(p) : static_cast<size_t>(end - p);
    // The copy leaves at least one of the zeros set above, so size must be 1 or more.
    memcpy(item, p, length < size ? length : size - 1);
    return true;
}

int list_item_count(const char *list)
{
    if (list[0] == '\0')
        return 0;
    // Empty items count as well: "a,,b" gives 3.
    int count = 1;
    for (const char *p = strchr(list, ','); p != nullptr; p = strchr(p + 1, ','))
        count++;
    return count;
}

int parse_source(const char *entry, source_spec *spec)
{
    memset(spec, 0, sizeof *spec);
    size_t prefix = sizeof DNS_PREFIX - 1;
    if (!ascii_starts_with_ignoring_case(entry, DNS_PREFIX)) {
        spec->kind = SOURCE_PAGE;
        copy_text(spec->host, sizeof spec->host, entry);
        return 1;
    }
    spec->kind = SOURCE_DNS;
    const char *name = entry + prefix;
    const char *at = strchr(name, '@');
    size_t length = at == nullptr ? strlen(name) : static_cast<size_t>(at - name);
    for (const service_name &known : service_names) {
        // Equal lengths are required first, so neither "goo" nor "googles" passes for "google".
        if (strlen(known.name) == length &&
            ascii_starts_with_ignoring_case(name, length, known.name)) {
            spec->service = known.service;
            if (at == nullptr)
                return 1;
            copy_text(spec->host, sizeof spec->host, at + 1);
            // "dns:google@" names no server after its "@" and is refused.
            return spec->host[0] != '\0' ? 1 : 0;
        }
    }
    return 0;
}
