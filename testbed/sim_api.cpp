/*
 * Answers HTTP requests the way a DNS provider's zone and record API would, using two plain text
 * files as its data. answer_api checks the forced status and the bearer token, then sends the
 * request to a zone listing, a record listing or a record change. Each handler loads its data from
 * disk afresh, builds JSON by joining strings and hands it to set_success or set_error, both of
 * which end in set_body, where the reply is filled. Only a record change writes to disk, and only
 * when api_hostile is API_HOSTILE_NONE. Bodies too big for the reply's own buffer share one string
 * that outlives the call.
 */
#include "testbed/sim_api.h"

#include "testbed/sim_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

// Every %255s scan below relies on this size: 255 characters plus the terminating NUL. Change the
// two together.
constexpr size_t FIELD_SIZE = 256;
constexpr long DEFAULT_PER_PAGE = 20;
constexpr long MAX_PER_PAGE = 50;
constexpr int HOSTILE_COUNT = 10000;
// The deep reply fills the agent's 4 MiB bound less room for the head.
constexpr size_t DEEP_BODY_LENGTH = (4u << 20) - 1024;

struct zone {
    std::string id;
    std::string name;
};

// The member order is the column order of the record file. load_records fills the struct by
// position and save_records prints in the same order, so a new member needs both changed.
struct record {
    std::string zone_id;
    std::string id;
    std::string type;
    std::string name;
    std::string content;
};

// A null path and a file that can't be opened both give an empty list, so callers see no data
// rather than an error.
std::vector<std::string> file_lines(const char *path)
{
    std::vector<std::string> lines;
    FILE *file = path != nullptr ? fopen(path, "r") : nullptr;
    if (file == nullptr)
        return lines;
    char line[1024];
    while (fgets(line, sizeof line, file) != nullptr) {
        // Cuts at the first CR or LF, so files with either line ending read alike, and a blank
        // line becomes empty and is skipped.
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0')
            lines.push_back(line);
    }
    fclose(file);
    return lines;
}

std::vector<zone> load_zones(const char *path)
{
    std::vector<zone> zones;
    for (const std::string &line : file_lines(path)) {
        char id[FIELD_SIZE];
        char name[FIELD_SIZE];
        // A line with fewer than two words is skipped, and words after the second are ignored.
        if (sscanf(line.c_str(), "%255s %255s", id, name) == 2)
            zones.push_back({id, name});
    }
    return zones;
}

// Lines with fewer than five words are left out. Since patch_record saves what was loaded here,
// such lines also vanish from the file at the next successful change.
std::vector<record> load_records(const char *path)
{
    std::vector<record> records;
    for (const std::string &line : file_lines(path)) {
        char f[5][FIELD_SIZE];
        if (sscanf(line.c_str(), "%255s %255s %255s %255s %255s", f[0], f[1], f[2], f[3], f[4]) ==
            5)
            records.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return records;
}

// Writes a sibling file and renames it over the old one, so a reader opening the path finds either
// the old records or the new, not a half-written list. Returns 1 on success and 0 on failure.
int save_records(const char *path, const std::vector<record> &records)
{
    std::string temporary = std::string(path) + ".new";
    FILE *file = fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return 0;
    for (const record &r : records)
        fprintf(file, "%s %s %s %s %s\n", r.zone_id.c_str(), r.id.c_str(), r.type.c_str(),
                r.name.c_str(), r.content.c_str());
    // fclose flushes the buffered output, so its result must be checked before the rename. If it
    // fails, the rename is not tried and the old file stays in place.
    return fclose(file) == 0 && rename(temporary.c_str(), path) == 0;
}

// Values are inserted without JSON escaping, so the data files must not hold quotes or backslashes
// in these fields.
std::string record_json(const record &r, const std::string &zone_name)
{
    return "{\"id\":\"" + r.id + "\",\"zone_id\":\"" + r.zone_id + "\",\"zone_name\":\"" +
           zone_name + "\",\"name\":\"" + r.name + "\",\"type\":\"" + r.type + "\",\"content\":\"" +
           r.content +
           "\",\"proxiable\":true,\"proxied\":false,\"ttl\":1,\"locked\":false,\"meta\":{},"
           "\"comment\":null,\"tags\":[]}";
}

// The text starts with a comma and closes only its own object, because set_success appends it
// straight after the result and adds the outer brace itself.
std::string page_info(long page, long per_page, size_t count, size_t total)
{
    // Rounds up, so 41 entries at 20 per page give (41 + 19) / 20 = 3 pages. An empty list still
    // counts as one page. per_page must not be zero.
    long pages = total == 0 ? 1
                            : static_cast<long>((total + static_cast<size_t>(per_page) - 1) /
                                                static_cast<size_t>(per_page));
    char text[160];
    snprintf(text, sizeof text,
             ",\"result_info\":{\"page\":%ld,\"per_page\":%ld,\"count\":%zu,\"total_count\":%zu,"
             "\"total_pages\":%ld}",
             page, per_page, count, total, pages);
    return text;
}

// Big bodies live here; the reply points at it until the next answer.
std::string big_body;

// Splits the body in two: the reply's text buffer takes as much as fits, and the remainder goes to
// big_body with extra pointing at it. The full body is text followed by extra. Neither part is to
// be read as a C string here, as text gets no terminator and its length is kept separately. For a
// body that fits, extra and extra_length are left as the caller set them.
void set_body(sim_reply *reply, int status, const std::string &body, const char *note)
{
    reply->status = status;
    size_t head = body.size() < sizeof reply->text ? body.size() : sizeof reply->text;
    memcpy(reply->text, body.data(), head);
    reply->text_length = head;
    if (head < body.size()) {
        big_body = body.substr(head);
        reply->extra = big_body.data();
        reply->extra_length = big_body.size();
    }
    snprintf(reply->note, sizeof reply->note, "(%s)", note);
}

// The message serves as both the JSON error text and the reply's note. It is not escaped, so it
// must hold no quotes or backslashes.
void set_error(sim_reply *reply, int status, int code, const char *message)
{
    char body[512];
    snprintf(body, sizeof body,
             "{\"success\":false,\"errors\":[{\"code\":%d,\"message\":\"%s\"}],\"messages\":[],"
             "\"result\":null}",
             code, message);
    set_body(reply, status, body, message);
}

// The error --status asks for, in the form the API gives it.
void set_forced_error(sim_reply *reply, int status)
{
    switch (status) {
    // This case goes through set_body directly because its body is a lone error string, without
    // the success, errors and result members that set_error writes.
    case 400:
        set_body(reply, 400,
                 "{\"error\":\"1038: you cannot use this API for domains with a .cf, "
                 ".ga, .gq, .ml, or .tk TLD (top-level domain).\"}",
                 "bare 1038");
        return;
    case 401:
        set_error(reply, 401, 10000, "Authentication error");
        return;
    case 403:
        set_error(reply, 403, 9109, "Unauthorized to access requested resource");
        return;
    case 429:
        set_error(reply, 429, 971, "Please wait and consider throttling your request speed");
        return;
    default:
        set_error(reply, status, 10000, "Internal server error");
        return;
    }
}

// A successful answer as --api-hostile replaces it.
void set_success(const sim_options *o, sim_reply *reply, const std::string &result,
                 const std::string &info, const char *note)
{
    std::string body;
    // The first three cases wrap the real result and differ only in the success member: true,
    // absent, or the string "true". The others discard result and info and send a fixed body. All
    // go out with status 200.
    switch (o->api_hostile) {
    case API_HOSTILE_NONE:
        body = "{\"success\":true,\"errors\":[],\"messages\":[],\"result\":" + result + info + "}";
        break;
    case API_HOSTILE_NO_SUCCESS:
        body = "{\"errors\":[],\"messages\":[],\"result\":" + result + info + "}";
        break;
    case API_HOSTILE_SUCCESS_STRING:
        body = "{\"success\":\"true\",\"errors\":[],\"result\":" + result + info + "}";
        break;
    case API_HOSTILE_DEEP:
        // Half opening and half closing brackets, so the nesting balances: 2096640 of each,
        // 4193280 bytes in total.
        body = std::string(DEEP_BODY_LENGTH / 2, '[') + std::string(DEEP_BODY_LENGTH / 2, ']');
        break;
    case API_HOSTILE_QUOTED_ID:
        // The id carries an escaped quote in the JSON, so a correct parser reads it as 9a7"d1.
        body = "{\"success\":true,\"errors\":[],\"result\":[{\"id\":\"9a7\\\"d1\",\"name\":"
               "\"x\",\"type\":\"A\",\"content\":\"192.0.2.1\"}]}";
        break;
    case API_HOSTILE_TEN_THOUSAND:
        body = "{\"success\":true,\"errors\":[],\"result\":[";
        for (int i = 0; i < HOSTILE_COUNT; i++) {
            char entry[128];
            // Ids are the counter from 1 in hex, padded to 32 digits, so every entry has a
            // distinct one. The longest entry is about 70 characters, well within the buffer.
            snprintf(entry, sizeof entry, "%s{\"id\":\"%032x\",\"name\":\"n%d.example.com\"}",
                     i == 0 ? "" : ",", i + 1, i);
            body += entry;
        }
        body += "]}";
        break;
    }
    set_body(reply, 200, body, note);
}

// A missing or empty parameter gives the fallback, while one that is present is clamped to
// 1..high. Text that isn't a number parses as 0 and so becomes 1, not the fallback. With a high of
// 50, per_page=500 gives 50.
long query_number(const char *target, const char *name, long fallback, long high)
{
    char value[32];
    if (!query_value(target, name, value, sizeof value) || value[0] == '\0')
        return fallback;
    long n = strtol(value, nullptr, 10);
    return n < 1 ? 1 : n > high ? high : n;
}

void list_zones(const sim_options *o, const char *target, sim_reply *reply)
{
    std::vector<zone> zones = load_zones(o->zones_path);
    char wanted[FIELD_SIZE] = "";
    query_value(target, "name", wanted, sizeof wanted);
    std::vector<zone> matching;
    // With no name parameter every zone matches; otherwise the whole name must match, ignoring
    // case.
    for (const zone &z : zones)
        if (wanted[0] == '\0' || strcasecmp(z.name.c_str(), wanted) == 0)
            matching.push_back(z);
    long per_page = query_number(target, "per_page", DEFAULT_PER_PAGE, MAX_PER_PAGE);
    long page = query_number(target, "page", 1, 1000000);
    std::string result = "[";
    size_t count = 0;
    // Starts at the page's first index: page 3 at 20 per page begins at 40, so 45 matches yield 5
    // entries. A page past the end yields an empty array, while the total still counts all
    // matches. The limits on page and per_page keep the product small.
    for (size_t i = static_cast<size_t>((page - 1) * per_page);
         i < matching.size() && count < static_cast<size_t>(per_page); i++, count++)
        result += std::string(count > 0 ? "," : "") + "{\"id\":\"" + matching[i].id +
                  "\",\"name\":\"" + matching[i].name +
                  "\",\"status\":\"active\",\"paused\":false,\"type\":\"full\"}";
    result += "]";
    char note[64];
    snprintf(note, sizeof note, "zones page %ld", page);
    set_success(o, reply, result, page_info(page, per_page, count, matching.size()), note);
}

// The pointer refers into the caller's vector, so that vector must outlive it and stay unchanged
// while it is used.
const zone *find_zone(const std::vector<zone> &zones, const std::string &id)
{
    for (const zone &z : zones)
        if (z.id == id)
            return &z;
    return nullptr;
}

void list_records(const sim_options *o, const zone &z, const char *target, sim_reply *reply)
{
    char type[FIELD_SIZE] = "";
    char name[FIELD_SIZE] = "";
    query_value(target, "type", type, sizeof type);
    query_value(target, "name", name, sizeof name);
    std::string result = "[";
    size_t count = 0;
    for (const record &r : load_records(o->record_path)) {
        // The zone id must match exactly, while type and name ignore case and filter only when
        // given.
        if (r.zone_id != z.id || (type[0] != '\0' && strcasecmp(r.type.c_str(), type) != 0) ||
            (name[0] != '\0' && strcasecmp(r.name.c_str(), name) != 0))
            continue;
        result += std::string(count++ > 0 ? "," : "") + record_json(r, z.name);
    }
    result += "]";
    char note[FIELD_SIZE + 32];
    snprintf(note, sizeof note, "records %s %s: %zu", type, name, count);
    // Records are not paged: all matches go out at once, reported as page 1 of 100 per page
    // whatever the query asked for.
    set_success(o, reply, result, page_info(1, 100, count, count), note);
}

// The body must be {"content":"ADDRESS"} and nothing else, the address one of the record's type.
void patch_record(const sim_options *o, const zone &z, const std::string &record_id,
                  const char *request, size_t request_length, sim_reply *reply)
{
    char content_type[FIELD_SIZE] = "";
    find_header(request, request_length, "Content-Type", content_type, sizeof content_type);
    const char *body = strstr(request, "\r\n\r\n");
    std::string text = body != nullptr ? body + 4 : "";
    const std::string front = "{\"content\":\"";
    const std::string back = "\"}";
    bool shaped = strcmp(content_type, "application/json") == 0 &&
                  text.size() > front.size() + back.size() &&
                  text.compare(0, front.size(), front) == 0 &&
                  text.compare(text.size() - back.size(), back.size(), back) == 0;
    std::string address =
        shaped ? text.substr(front.size(), text.size() - front.size() - back.size()) : "";
    std::vector<record> records = load_records(o->record_path);
    for (record &r : records) {
        if (r.zone_id != z.id || r.id != record_id)
            continue;
        unsigned char bytes[16];
        // Checked only once the record is found, since its type decides the address family. An
        // unknown record therefore gets 404 even when the body is malformed. Every type other than
        // AAAA is held to IPv4.
        if (!shaped ||
            inet_pton(r.type == "AAAA" ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) {
            set_error(reply, 400, 9005, "Content for the record must be a valid address.");
            return;
        }
        // In the other modes the file is left untouched, so an odd reply never comes with a stored
        // change. r refers into records, so setting its content updates the list that is saved.
        if (o->api_hostile == API_HOSTILE_NONE) {
            r.content = address;
            if (!save_records(o->record_path, records)) {
                set_error(reply, 500, 10000, "Internal server error");
                return;
            }
        }
        char note[FIELD_SIZE];
        snprintf(note, sizeof note, "patched %s %s to %s", r.type.c_str(), r.name.c_str(),
                 address.c_str());
        set_success(o, reply, record_json(r, z.name), "", note);
        return;
    }
    set_error(reply, 404, 81044, "Record does not exist.");
}

} // namespace

// The forced status is tested before the token, so it applies even to a request with wrong
// credentials. Anything that matches no route, including a known path with another method, ends at
// the 404 on the last line.
void answer_api(const sim_options *o, const char *request, size_t request_length,
                const char *target, sim_reply *reply)
{
    char method[16] = "";
    char ignored[8192];
    parse_request_line(request, request_length, method, sizeof method, ignored, sizeof ignored);
    char authorization[FIELD_SIZE + 16] = "";
    find_header(request, request_length, "Authorization", authorization, sizeof authorization);
    std::string wanted = std::string("Bearer ") + (o->password != nullptr ? o->password : "");
    if (o->status != 0 && o->status != 200) {
        set_forced_error(reply, o->status);
        return;
    }
    if (wanted != authorization) {
        set_error(reply, 401, 10000, "Authentication error");
        return;
    }
    std::string path = target;
    std::string query;
    size_t question = path.find('?');
    // Routes are matched on the path alone, while the list handlers get the full target because
    // they read their filters from its query.
    if (question != std::string::npos) {
        query = path.substr(question);
        path.resize(question);
    }
    const std::string zones_path = "/client/v4/zones";
    if (path == zones_path && strcmp(method, "GET") == 0) {
        list_zones(o, target, reply);
        return;
    }
    const std::string prefix = zones_path + "/";
    const std::string records = "/dns_records";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        // For /client/v4/zones/z1/dns_records/r9 the rest is z1/dns_records/r9, the zone id z1 and
        // the tail /dns_records/r9. With no slash, the zone id is the whole rest and the tail is
        // empty.
        std::string rest = path.substr(prefix.size());
        size_t slash = rest.find('/');
        std::string zone_id = rest.substr(0, slash);
        std::vector<zone> zones = load_zones(o->zones_path);
        const zone *z = find_zone(zones, zone_id);
        if (z == nullptr) {
            set_error(reply, 404, 7003,
                      "Could not route to /zones, perhaps your object identifier is invalid?");
            return;
        }
        std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
        if (tail == records && strcmp(method, "GET") == 0) {
            list_records(o, *z, target, reply);
            return;
        }
        // compare stops at the end of a shorter tail, so this is false rather than out of range.
        // Once it holds, what follows the prefix is the record id.
        if (tail.compare(0, records.size() + 1, records + "/") == 0 &&
            strcmp(method, "PATCH") == 0) {
            patch_record(o, *z, tail.substr(records.size() + 1), request, request_length, reply);
            return;
        }
    }
    set_error(reply, 404, 7000, "No route for that URI");
}
