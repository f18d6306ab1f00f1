#include "testbed/sim_provider.h"

#include "testbed/sim_http.h"
#include "testbed/sim_record.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace
{

constexpr size_t PARAM_SIZE = 512;
constexpr int STATUS_OK = 200;
constexpr int STATUS_UNAUTHORIZED = 401;
constexpr int STATUS_NOT_FOUND = 404;

// What one provider's update request and answers look like.
struct provider_form {
    const char *name;
    const char *path;
    const char *names_param;
    const char *token_param;
    const char *ipv4_param;
    const char *ipv6_param;
    // The token is the Basic password and the user the name to update, instead of a parameter.
    bool basic_by_name;
};

// DuckDNS, https://www.duckdns.org/spec.jsp, read 2027-01-04: GET /update with domains (a comma
// list of subnames), token, ip and ipv6; "OK" or "KO" with status 200; with verbose=true "OK"
// is followed by the IPv4 address, the IPv6 address and UPDATED or NOCHANGE, a line each. An ip
// left empty is taken from the connection, unless ipv6 is given.
// dynv6, https://dynv6.com/docs/apis, read 2027-01-04: GET /api/update with zone (or hostname),
// token, ipv4 and ipv6; a family empty or left out is kept unchanged. The answer is a line of
// text, "addresses updated" or "addresses unchanged"; a token it does not know is status 401.
// deSEC, https://desec.readthedocs.io/en/latest/dyndns/update-api.html, read 2027-01-04: GET on
// any path (not ending in .ico or .png) with hostname, myipv4 (or myip) and myipv6; Basic
// credentials, the user the domain and the password its token; "preserve" keeps that family as
// it is, an IPv4 left out is taken from the connection; "good" with status 200 whether or not
// anything changed, status 401 when it cannot authenticate.
// Hurricane Electric, https://dns.he.net/docs.html, read 2027-01-04: GET or POST /nic/update
// with hostname and myip, one name and one address a request: myip holds an IPv4 or an IPv6
// address (set as the A or the AAAA record), and the connection's address when left out. The
// key of that one name is the password: Basic credentials whose user is the name, or password
// in the query. Answers with status 200: "good ADDRESS" when it changed, "nochg ADDRESS" when it
// had it; "badauth" for a name and key that do not match (status 401), "nohost" for a name
// without dynamic DNS, "notfqdn" without a name, "badip" for what is no address it can set
// (a list of two among them).
// Namecheap, https://www.namecheap.com/support/knowledgebase/article.aspx/29/11/, read
// 2027-01-04: GET /update with host (the record's host part, "@" for the domain itself), domain
// and password (the domain's dynamic DNS password) and ip (the connection's address when left
// out); one host a request, IPv4 alone. Always status 200 and an XML interface-response whose
// ErrCount is 0 on success, 1 with the error in Err1 otherwise; Done is true either way.
const provider_form forms[] = {
    {"duckdns", "/update", "domains", "token", "ip", "ipv6", false},
    {"dynv6", "/api/update", "zone", "token", "ipv4", "ipv6", false},
    {"desec", nullptr, "hostname", nullptr, "myipv4", "myipv6", true},
    {"he", "/nic/update", "hostname", "password", "myip", nullptr, true},
    {"namecheap", "/update", "host", "password", "ip", nullptr, false},
};

const char NAMECHEAP_HEAD[] = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n"
                              "<interface-response>\r\n"
                              "  <Command>SETDNSHOST</Command>\r\n"
                              "  <Language>eng</Language>\r\n";
const char NAMECHEAP_TAIL[] = "  <Done>true</Done>\r\n"
                              "  <debug><![CDATA[]]></debug>\r\n"
                              "</interface-response>\r\n";

const provider_form *form_of(const char *name)
{
    for (const provider_form &form : forms)
        if (name != nullptr && strcmp(form.name, name) == 0)
            return &form;
    return nullptr;
}

int hex_value(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

// length bytes of raw as the provider's server reads them: percent-escapes decoded.
void percent_decoded(const char *raw, size_t length, char *value, size_t size)
{
    size_t n = 0;
    for (const char *c = raw; c < raw + length && *c != '\0' && n + 1 < size; c++) {
        if (*c == '%' && hex_value(c[1]) >= 0 && hex_value(c[2]) >= 0) {
            value[n++] = static_cast<char>(hex_value(c[1]) * 16 + hex_value(c[2]));
            c += 2;
        } else {
            value[n++] = *c;
        }
    }
    value[n] = '\0';
}

// A query value, decoded.
int decoded_param(const char *target, const char *name, char *value, size_t size)
{
    char raw[PARAM_SIZE] = "";
    if (!query_value(target, name, raw, sizeof raw))
        return 0;
    percent_decoded(raw, strlen(raw), value, size);
    return 1;
}

bool name_allowed(const char *list, const char *name)
{
    size_t length = strlen(name);
    for (const char *item = list; *item != '\0';) {
        size_t item_length = strcspn(item, ",");
        if (item_length == length && strncmp(item, name, length) == 0)
            return true;
        item += item[item_length] == ',' ? item_length + 1 : item_length;
    }
    return false;
}

// Sets each name's record of one family (its key NAME or NAME/6): 1 when one changed.
int set_records(const sim_options *o, const char *names, const char *family, const char *address,
                char *why, size_t why_size)
{
    if (o->record_path == nullptr || address[0] == '\0')
        return address[0] != '\0';
    static sim_records records;
    if (!records_load(o->record_path, &records, why, why_size))
        return -1;
    int changed = 0;
    for (const char *name = names; *name != '\0';) {
        size_t length = strcspn(name, ",");
        char key[RECORD_HOST_SIZE];
        snprintf(key, sizeof key, "%.*s%s", static_cast<int>(length), name, family);
        int set = records_set(&records, key, address);
        if (set < 0) {
            snprintf(why, why_size, "no room in the record table");
            return -1;
        }
        changed |= set;
        name += name[length] == ',' ? length + 1 : length;
    }
    if (changed && !records_save(o->record_path, &records, why, why_size))
        return -1;
    return changed;
}

// deSEC's path is free but for the two endings it serves files by.
bool path_taken(const provider_form *form, const char *target, size_t path_length)
{
    if (form->path != nullptr)
        return path_length == strlen(form->path) && strncmp(target, form->path, path_length) == 0;
    bool icon = path_length >= 4 && (strncmp(target + path_length - 4, ".ico", 4) == 0 ||
                                     strncmp(target + path_length - 4, ".png", 4) == 0);
    return target[0] == '/' && !icon;
}

// A path-token provider's record: the one name --hosts-allowed gives.
const char *record_name(const sim_options *o)
{
    return o->hosts_allowed != nullptr ? o->hosts_allowed : "";
}

// The address given, or the connection's when none is; its family is the record's.
int set_given_or_peer(const sim_options *o, const char *target, const char *param, const char *peer,
                      char *address, char *why, size_t why_size)
{
    if (!decoded_param(target, param, address, PARAM_SIZE) || address[0] == '\0')
        snprintf(address, PARAM_SIZE, "%s", peer);
    return set_records(o, record_name(o), strchr(address, ':') != nullptr ? "/6" : "", address, why,
                       why_size);
}

// FreeDNS, https://freedns.afraid.org/dynamic/v2/, read 2027-01-04: GET /u/TOKEN/ with address,
// IPv4 or IPv6, the connection's when left out; each record has a token of its own. Every answer
// is status 200, failures too: "Updated 1 host(s) NAME to ADDRESS in S seconds", "No IP change
// detected for NAME with IP ADDRESS, skipping update", or a line beginning "ERROR".
int freedns_answer(const sim_options *o, const char *target, const char *peer, char *text,
                   size_t text_size)
{
    size_t path_length = strcspn(target, "?");
    const char head[] = "/u/";
    size_t head_length = sizeof head - 1;
    bool shaped = path_length > head_length + 1 && strncmp(target, head, head_length) == 0 &&
                  target[path_length - 1] == '/';
    char token[PARAM_SIZE] = "";
    if (shaped)
        percent_decoded(target + head_length, path_length - head_length - 1, token, sizeof token);
    if (!shaped || strcmp(token, o->password) != 0) {
        snprintf(text, text_size, "ERROR: Invalid update URL (2)");
        return STATUS_OK;
    }
    char address[PARAM_SIZE] = "";
    char why[PARAM_SIZE] = "";
    int changed = set_given_or_peer(o, target, "address", peer, address, why, sizeof why);
    if (changed < 0) {
        snprintf(text, text_size, "%s", why);
        return 0;
    }
    if (changed > 0)
        snprintf(text, text_size, "Updated 1 host(s) %s to %s in 0.113 seconds", record_name(o),
                 address);
    else
        snprintf(text, text_size, "No IP change detected for %s with IP %s, skipping update",
                 record_name(o), address);
    return STATUS_OK;
}

// ClouDNS, https://www.cloudns.net/wiki/article/36/, read 2027-01-04: GET /api/dynamicURL/ with
// q, the record's key, and ip, the connection's address when left out; "OK" with status 200, or
// "Invalid request." for a key it does not know.
int cloudns_answer(const sim_options *o, const char *target, const char *peer, char *text,
                   size_t text_size)
{
    size_t path_length = strcspn(target, "?");
    const char path[] = "/api/dynamicURL/";
    char key[PARAM_SIZE] = "";
    decoded_param(target, "q", key, sizeof key);
    if (path_length != sizeof path - 1 || strncmp(target, path, path_length) != 0 ||
        strcmp(key, o->password) != 0) {
        snprintf(text, text_size, "Invalid request.");
        return STATUS_OK;
    }
    char address[PARAM_SIZE] = "";
    char why[PARAM_SIZE] = "";
    if (set_given_or_peer(o, target, "ip", peer, address, why, sizeof why) < 0) {
        snprintf(text, text_size, "%s", why);
        return 0;
    }
    snprintf(text, text_size, "OK");
    return STATUS_OK;
}

bool token_right(const sim_options *o, const provider_form *form, const char *request,
                 size_t request_length, const char *target, const char *names)
{
    if (!form->basic_by_name) {
        char token[PARAM_SIZE] = "";
        decoded_param(target, form->token_param, token, sizeof token);
        return strcmp(token, o->password) == 0;
    }
    char authorization[PARAM_SIZE] = "";
    return find_header(request, request_length, "Authorization", authorization,
                       sizeof authorization) &&
           basic_credentials_match(authorization, names, o->password);
}

// The one address HE's myip may hold: an IPv4 or an IPv6 address, nothing else.
bool one_address(const char *text)
{
    unsigned char bytes[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text, bytes) == 1 || inet_pton(AF_INET6, text, bytes) == 1;
}

int he_answer(const sim_options *o, const char *request, size_t request_length, const char *target,
              const char *peer, char *text, size_t text_size)
{
    const provider_form *form = form_of("he");
    char name[PARAM_SIZE] = "";
    char address[PARAM_SIZE] = "";
    char authorization[PARAM_SIZE] = "";
    char password[PARAM_SIZE] = "";
    decoded_param(target, "hostname", name, sizeof name);
    if (!path_taken(form, target, strcspn(target, "?"))) {
        snprintf(text, text_size, "not found");
        return STATUS_NOT_FOUND;
    }
    if (name[0] == '\0') {
        snprintf(text, text_size, "notfqdn");
        return STATUS_OK;
    }
    bool by_basic = find_header(request, request_length, "Authorization", authorization,
                                sizeof authorization) &&
                    basic_credentials_match(authorization, name, o->password);
    bool by_query = decoded_param(target, form->token_param, password, sizeof password) &&
                    strcmp(password, o->password) == 0;
    if (!by_basic && !by_query) {
        snprintf(text, text_size, "badauth");
        return STATUS_UNAUTHORIZED;
    }
    if (o->hosts_allowed != nullptr && !name_allowed(o->hosts_allowed, name)) {
        snprintf(text, text_size, "nohost");
        return STATUS_OK;
    }
    if (!decoded_param(target, form->ipv4_param, address, sizeof address) || address[0] == '\0')
        snprintf(address, sizeof address, "%s", peer);
    if (!one_address(address)) {
        snprintf(text, text_size, "badip");
        return STATUS_OK;
    }
    char why[PARAM_SIZE] = "";
    int changed =
        set_records(o, name, strchr(address, ':') != nullptr ? "/6" : "", address, why, sizeof why);
    if (changed < 0) {
        snprintf(text, text_size, "%s", why);
        return 0;
    }
    snprintf(text, text_size, "%s %s", changed ? "good" : "nochg", address);
    return STATUS_OK;
}

int namecheap_answer(const sim_options *o, const char *target, const char *peer, char *text,
                     size_t text_size)
{
    const provider_form *form = form_of("namecheap");
    char host[PARAM_SIZE] = "";
    char domain[PARAM_SIZE] = "";
    char password[PARAM_SIZE] = "";
    char address[PARAM_SIZE] = "";
    decoded_param(target, form->names_param, host, sizeof host);
    decoded_param(target, "domain", domain, sizeof domain);
    decoded_param(target, form->token_param, password, sizeof password);
    if (!decoded_param(target, form->ipv4_param, address, sizeof address) || address[0] == '\0')
        snprintf(address, sizeof address, "%s", peer);
    // The record's whole name, as --hosts-allowed and the record file write it.
    char name[2 * PARAM_SIZE];
    snprintf(name, sizeof name, "%s%s%s", strcmp(host, "@") == 0 ? "" : host,
             strcmp(host, "@") == 0 ? "" : ".", domain);
    const char *error = nullptr;
    if (!path_taken(form, target, strcspn(target, "?")) || strcmp(password, o->password) != 0)
        error = "Passwords do not match";
    else if (host[0] == '\0' ||
             (o->hosts_allowed != nullptr && !name_allowed(o->hosts_allowed, name)))
        error = "No Records updated. A record not Found;";
    else if (strchr(address, ':') != nullptr)
        error = "Invalid IP";
    char why[PARAM_SIZE] = "";
    if (error == nullptr && set_records(o, name, "", address, why, sizeof why) < 0) {
        snprintf(text, text_size, "%s", why);
        return 0;
    }
    if (error == nullptr)
        snprintf(text, text_size,
                 "%s  <IP>%s</IP>\r\n  <ErrCount>0</ErrCount>\r\n  <errors />\r\n"
                 "  <ResponseCount>0</ResponseCount>\r\n  <responses />\r\n%s",
                 NAMECHEAP_HEAD, address, NAMECHEAP_TAIL);
    else
        snprintf(text, text_size,
                 "%s  <ErrCount>1</ErrCount>\r\n  <errors>\r\n    <Err1>%s</Err1>\r\n"
                 "  </errors>\r\n  <ResponseCount>1</ResponseCount>\r\n%s",
                 NAMECHEAP_HEAD, error, NAMECHEAP_TAIL);
    return STATUS_OK;
}

} // namespace

int provider_known(const char *name)
{
    return form_of(name) != nullptr || strcmp(name, "freedns") == 0 || strcmp(name, "cloudns") == 0;
}

int provider_answer(const sim_options *o, const char *request, size_t request_length,
                    const char *target, const char *peer, char *text, size_t text_size)
{
    if (strcmp(o->provider, "he") == 0)
        return he_answer(o, request, request_length, target, peer, text, text_size);
    if (strcmp(o->provider, "namecheap") == 0)
        return namecheap_answer(o, target, peer, text, text_size);
    if (strcmp(o->provider, "freedns") == 0)
        return freedns_answer(o, target, peer, text, text_size);
    if (strcmp(o->provider, "cloudns") == 0)
        return cloudns_answer(o, target, peer, text, text_size);
    const provider_form *form = form_of(o->provider);
    bool duckdns = strcmp(form->name, "duckdns") == 0;
    bool desec = strcmp(form->name, "desec") == 0;
    size_t path_length = strcspn(target, "?");
    char names[PARAM_SIZE] = "";
    char ipv4[PARAM_SIZE] = "";
    char ipv6[PARAM_SIZE] = "";
    bool named = decoded_param(target, form->names_param, names, sizeof names) ||
                 (!duckdns && decoded_param(target, "hostname", names, sizeof names));
    bool given4 = decoded_param(target, form->ipv4_param, ipv4, sizeof ipv4) ||
                  (desec && decoded_param(target, "myip", ipv4, sizeof ipv4));
    decoded_param(target, form->ipv6_param, ipv6, sizeof ipv6);
    bool account = token_right(o, form, request, request_length, target, names) && named &&
                   (o->hosts_allowed == nullptr || name_allowed(o->hosts_allowed, names));
    if (!path_taken(form, target, path_length) || !account) {
        if (duckdns) {
            snprintf(text, text_size, "KO");
            return STATUS_OK;
        }
        snprintf(text, text_size, desec ? "badauth" : "invalid authentication token");
        return STATUS_UNAUTHORIZED;
    }
    // DuckDNS sees the IPv4 address of the connection alone, and only looks when no ipv6 is given.
    if (duckdns && ipv4[0] == '\0' && ipv6[0] == '\0')
        snprintf(ipv4, sizeof ipv4, "%s", peer);
    if (desec && (!given4 || ipv4[0] == '\0') && strchr(peer, ':') == nullptr)
        snprintf(ipv4, sizeof ipv4, "%s", peer);
    // "preserve" is no address: the record stays as it is.
    if (desec && strcmp(ipv4, "preserve") == 0)
        ipv4[0] = '\0';
    if (desec && strcmp(ipv6, "preserve") == 0)
        ipv6[0] = '\0';
    char why[PARAM_SIZE] = "";
    int changed4 = set_records(o, names, "", ipv4, why, sizeof why);
    int changed6 = changed4 < 0 ? 0 : set_records(o, names, "/6", ipv6, why, sizeof why);
    if (changed4 < 0 || changed6 < 0) {
        snprintf(text, text_size, "%s", why);
        return 0;
    }
    bool changed = changed4 > 0 || changed6 > 0;
    char verbose[PARAM_SIZE] = "";
    decoded_param(target, "verbose", verbose, sizeof verbose);
    if (desec)
        snprintf(text, text_size, "good");
    else if (duckdns && strcmp(verbose, "true") == 0)
        snprintf(text, text_size, "OK\n%s\n%s\n%s", ipv4, ipv6, changed ? "UPDATED" : "NOCHANGE");
    else if (duckdns)
        snprintf(text, text_size, "OK");
    else
        snprintf(text, text_size, "addresses %s", changed ? "updated" : "unchanged");
    return STATUS_OK;
}
