#pragma once

#include "settings/settings.h"

#include <cstddef>

// CHECKIP and CHECKIP6 hold at most this many address sources, separated by commas.
constexpr int SOURCE_LIMIT = 8;

enum source_kind {
    SOURCE_PAGE, // a check page on a host
    SOURCE_DNS,  // a DNS question to a service that answers with the asker's address
};

enum dns_service {
    DNS_OPENDNS,
    DNS_GOOGLE,
    DNS_CLOUDFLARE,
};

// One entry of a source list: "HOST", "dns:SERVICE" or "dns:SERVICE@SERVER".
struct source_spec {
    source_kind kind;
    dns_service service;
    // The page's host, or the DNS server named after "@"; empty: the service's own.
    char host[PROVIDER_SETTING_SIZE];
};

// The n-th item (from 0) of a comma list, cut to fit: false past the list's end.
bool list_item_at(const char *list, int n, char *item, size_t size);
// How many items a comma list holds; 0 for an empty text.
int list_item_count(const char *list);
// 1 when the entry names a source (its host or server not yet checked), else 0.
int parse_source(const char *entry, source_spec *spec);
