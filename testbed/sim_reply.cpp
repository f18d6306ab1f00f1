/*
 * Turns one request into a complete reply and then hands out its body piece by piece. build_reply
 * lets the role choose who answers, which leaves a status, a text and a note for the log, then
 * applies the overrides from the options and settles framing and body length. The head is composed
 * last, because it prints the status and length decided before it. A failure while answering
 * becomes a 500 reply that still goes out, whereas a failure to compose the head makes build_reply
 * return 0. body_bytes needs a reply finished this way, since it works from the lengths stored
 * there.
 */
#include "testbed/sim_reply.h"

#include "testbed/sim_provider.h"

#include "platform/ascii.h"
#include "testbed/sim_api.h"
#include "testbed/sim_http.h"
#include "testbed/sim_record.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

constexpr size_t ADDRESS_TEXT_SIZE = 256;
constexpr size_t VALUE_SIZE = 1024;
constexpr size_t REASON_SIZE = 512;
constexpr size_t LONG_HEADER_LENGTH = 5000;
constexpr size_t FILLER_LINE_LENGTH = 64;
// The widest note in brackets is 157 characters, two brackets and the terminating zero, which is
// exactly SIM_NOTE_SIZE.
constexpr int NOTE_WIDTH = static_cast<int>(SIM_NOTE_SIZE) - 3; // room for "(" and ")"

const char PAGE_FORMAT[] = "<html><head><title>Current IP Check</title></head>"
                           "<body>Current IP Address: %s</body></html>\r\n";
const char UPDATE_PATH[] = "/nic/update";

// A bounded writer over a buffer it does not own. length never exceeds size, and overflow stays
// set once raised, so a caller can write many pieces and check once at the end.
struct text_sink {
    char *data;
    size_t size;
    size_t length;
    int overflow;
};

void sink_bytes(text_sink *sink, const char *bytes, size_t count)
{
    // Subtracting on the right cannot wrap because length is at most size, while adding count to
    // length could. A piece that does not fit is dropped whole.
    if (sink->overflow || count > sink->size - sink->length) {
        sink->overflow = 1;
        return;
    }
    memcpy(sink->data + sink->length, bytes, count);
    sink->length += count;
}

__attribute__((format(printf, 2, 3))) void sink_printf(text_sink *sink, const char *format, ...)
{
    if (sink->overflow)
        return;
    va_list args;
    va_start(args, format);
    size_t room = sink->size - sink->length;
    int n = vsnprintf(sink->data + sink->length, room, format, args);
    va_end(args);
    // vsnprintf also needs a byte for its terminating zero, so text of exactly room characters
    // counts as overflow. The zero is not added to length, and the next piece overwrites it.
    if (n < 0 || static_cast<size_t>(n) >= room) {
        sink->overflow = 1;
        return;
    }
    sink->length += static_cast<size_t>(n);
}

// Reads a whole file of at most size bytes. Returns 1 with *length set, or 0 with a reason.
int read_file(const char *path, char *data, size_t size, size_t *length, char *why, size_t why_size)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        snprintf(why, why_size, "cannot read %s: %s", path, strerror(errno));
        return 0;
    }
    size_t got = fread(data, 1, size, file);
    // A full buffer alone does not mean the file is too long, so one more byte is tried: a file of
    // exactly size bytes is accepted. No terminating zero is added; a caller that wants one must
    // hold back a byte.
    int too_long = got == size && fgetc(file) != EOF;
    int failed = ferror(file);
    fclose(file);
    if (failed || too_long) {
        snprintf(why, why_size, "%s: %s", path, failed ? "read error" : "file too long");
        return 0;
    }
    *length = got;
    return 1;
}

void set_text(sim_reply *reply, int status, const char *text)
{
    reply->status = status;
    snprintf(reply->text, sizeof reply->text, "%s", text);
    // Measured on the stored copy, since snprintf may have cut the text short.
    reply->text_length = strlen(reply->text);
    snprintf(reply->note, sizeof reply->note, "%.*s", NOTE_WIDTH, text);
}

void set_failure(sim_reply *reply, const char *reason)
{
    // The client sees only this fixed text, while the reason goes to the note. set_text must run
    // first because it writes the note too.
    set_text(reply, 500, "sim failure");
    snprintf(reply->note, sizeof reply->note, "(%.*s)", NOTE_WIDTH, reason);
}

void answer_checkip(const sim_options *o, sim_reply *reply)
{
    char address[ADDRESS_TEXT_SIZE] = "";
    if (o->address_file != nullptr) {
        char why[REASON_SIZE] = "";
        size_t length = 0;
        // The file is read again for each request, so an edited address shows in the next reply.
        // One byte is held back for the terminating zero.
        if (!read_file(o->address_file, address, sizeof address - 1, &length, why, sizeof why)) {
            set_failure(reply, why);
            return;
        }
        address[length] = '\0';
        // Keeps what stands before the first blank or line end, so a trailing newline does not
        // reach the page. An empty file gives a page with an empty address.
        address[strcspn(address, " \t\r\n")] = '\0';
    } else {
        snprintf(address, sizeof address, "%s", o->address);
    }
    int n = snprintf(reply->text, sizeof reply->text, PAGE_FORMAT, address);
    if (n < 0 || static_cast<size_t>(n) >= sizeof reply->text) {
        set_failure(reply, "page does not fit");
        return;
    }
    reply->status = 200;
    reply->text_length = static_cast<size_t>(n);
    snprintf(reply->note, sizeof reply->note, "%.*s", NOTE_WIDTH, address);
}

// Walks a comma-separated list and compares whole items, ignoring case. Blanks are not trimmed: in
// "a.test, b.test" the second item begins with a space and does not match "b.test".
int host_allowed(const char *list, const char *host)
{
    const char *item = list;
    size_t host_length = strlen(host);
    for (;;) {
        size_t item_length = strcspn(item, ",");
        if (item_length == host_length) {
            // An item inside the list ends at a comma, not a zero, so it is copied out to be
            // compared as a string.
            char copy[RECORD_HOST_SIZE];
            if (item_length < sizeof copy) {
                memcpy(copy, item, item_length);
                copy[item_length] = '\0';
                if (ascii_equal_ignoring_case(copy, host))
                    return 1;
            }
        }
        if (item[item_length] == '\0')
            return 0;
        item += item_length + 1;
    }
}

// The checks run from path to credentials to host name, and the record table is touched only after
// all of them pass. Path and credential errors have their own status, while host errors are words
// in a 200 reply.
void answer_update(const sim_options *o, const char *request, size_t request_length,
                   const char *target, const char *peer, sim_reply *reply)
{
    size_t path_length = strcspn(target, "?");
    // The length test is what makes this an exact match; with strncmp alone, a shorter path such
    // as "/nic/up" would pass as a prefix.
    if (path_length != sizeof UPDATE_PATH - 1 || strncmp(target, UPDATE_PATH, path_length) != 0) {
        set_text(reply, 404, "not found");
        return;
    }
    char value[VALUE_SIZE] = "";
    if (!find_header(request, request_length, "Authorization", value, sizeof value) ||
        !basic_credentials_match(value, o->user, o->password)) {
        set_text(reply, 401, "badauth");
        return;
    }
    char host[RECORD_HOST_SIZE] = "";
    if (!query_value(target, "hostname", host, sizeof host) || host[0] == '\0') {
        set_text(reply, 200, "notfqdn");
        return;
    }
    if (o->hosts_allowed != nullptr && !host_allowed(o->hosts_allowed, host)) {
        set_text(reply, 200, "nohost");
        return;
    }
    char address[RECORD_ADDRESS_SIZE] = "";
    // Without a usable myip, the address the request came from is recorded.
    if (!query_value(target, "myip", address, sizeof address) || address[0] == '\0')
        snprintf(address, sizeof address, "%s", peer);

    // With no record file there is nothing to compare with, so each accepted update answers
    // "good".
    int changed = 1;
    if (o->record_path != nullptr) {
        // Static keeps a table of over 20 KB off the stack. It is loaded afresh for each update,
        // but calls share it and so must not overlap.
        static sim_records records;
        char why[REASON_SIZE] = "";
        if (!records_load(o->record_path, &records, why, sizeof why)) {
            set_failure(reply, why);
            return;
        }
        changed = records_set(&records, host, address);
        if (changed < 0) {
            set_failure(reply, "no room in the record table");
            return;
        }
        // An unchanged address leaves the file alone and answers "nochg".
        if (changed && !records_save(o->record_path, &records, why, sizeof why)) {
            set_failure(reply, why);
            return;
        }
    }
    char answer[VALUE_SIZE];
    snprintf(answer, sizeof answer, "%s %s", changed ? "good" : "nochg", address);
    set_text(reply, 200, answer);
}

const char *reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// A fault in the length or in the chunks only makes sense under its own framing, so it overrides
// the configured one.
sim_framing framing_for(const sim_options *o)
{
    switch (o->fault) {
    case FAULT_CLOSE_MID_BODY:
    case FAULT_BIG_LENGTH:
        return FRAMING_LENGTH;
    case FAULT_CLOSE_MID_CHUNK:
    case FAULT_NEG_CHUNK:
    case FAULT_OVERFLOW_CHUNK:
    case FAULT_ENDLESS_CHUNKS:
    case FAULT_ONE_CHUNK:
        return FRAMING_CHUNKED;
    default:
        return o->framing;
    }
}

void add_long_header(text_sink *head)
{
    const char name[] = "X-Padding: ";
    sink_bytes(head, name, sizeof name - 1);
    // Counts the name and line end in the total: 11 bytes of name, 4987 of padding and 2 of line
    // end make 5000.
    for (size_t i = sizeof name - 1; i < LONG_HEADER_LENGTH - 2; i++)
        sink_bytes(head, "p", 1);
    sink_bytes(head, "\r\n", 2);
}

int compose_head(const sim_options *o, sim_reply *reply, char *why, size_t why_size)
{
    text_sink head = {reply->head, sizeof reply->head, 0, 0};
    if (o->status_line != nullptr)
        sink_printf(&head, "%s\r\n", o->status_line);
    else if (o->fault == FAULT_NO_BLANK_STATUS)
        sink_printf(&head, "HTTP/1.0-%d\r\n", reply->status);
    else
        sink_printf(&head, "HTTP/1.0 %d %s\r\n", reply->status, reason_phrase(reply->status));
    // Taken before any header is added, so it covers the status line and its line end only.
    reply->status_line_length = head.length;
    if (o->fault == FAULT_LONG_HEADER)
        add_long_header(&head);
    sink_printf(&head, "Content-Type: %s\r\n",
                o->role == ROLE_CHECKIP ? "text/html"
                : o->role == ROLE_API   ? "application/json"
                                        : "text/plain");
    if (reply->status == 401 && o->role != ROLE_API)
        sink_printf(&head, "WWW-Authenticate: Basic realm=\"kelvra-sim\"\r\n");
    // The faults come first so that their false length replaces the true one. With SIM_SHORT_BY at
    // 64, a 20-byte body is announced as 84.
    if (o->fault == FAULT_BIG_LENGTH)
        sink_printf(&head, "Content-Length: %s\r\n", SIM_BIG_LENGTH);
    else if (o->fault == FAULT_CLOSE_MID_BODY)
        sink_printf(&head, "Content-Length: %zu\r\n", reply->body_length + SIM_SHORT_BY);
    else if (reply->framing == FRAMING_LENGTH)
        sink_printf(&head, "Content-Length: %zu\r\n", reply->body_length);
    else if (reply->framing == FRAMING_CHUNKED)
        sink_printf(&head, "Transfer-Encoding: chunked\r\n");
    if (o->headers_file != nullptr) {
        size_t room = head.size - head.length;
        size_t length = 0;
        // The file goes in byte for byte, straight into the free part of the head. Its last line
        // needs its own line end, or the pair added below would merely finish that line instead of
        // closing the head.
        if (!read_file(o->headers_file, head.data + head.length, room, &length, why, why_size))
            return 0;
        head.length += length;
    }
    sink_bytes(&head, "\r\n", 2);
    if (head.overflow) {
        snprintf(why, why_size, "reply head longer than %zu bytes", sizeof reply->head);
        return 0;
    }
    reply->head_length = head.length;
    return 1;
}

} // namespace

int build_reply(const sim_options *o, const char *request, size_t request_length,
                const char *target, const char *peer, sim_reply *reply, char *why, size_t why_size)
{
    reply->note[0] = '\0';
    reply->extra = nullptr;
    reply->extra_length = 0;
    if (o->role == ROLE_CHECKIP) {
        answer_checkip(o, reply);
    } else if (o->role == ROLE_API) {
        answer_api(o, request, request_length, target, reply);
    } else if (o->provider != nullptr) {
        char text[SIM_PROVIDER_TEXT_SIZE];
        int status = provider_answer(o, request, request_length, target, peer, text, sizeof text);
        if (status == 0)
            set_failure(reply, text);
        else
            set_text(reply, status, text);
    } else {
        answer_update(o, request, request_length, target, peer, reply);
    }
    // Changes the status alone; the text still comes from the answer, even a failed one.
    if (o->status != 0)
        reply->status = o->status;
    if (o->body_file != nullptr) {
        char reason[REASON_SIZE] = "";
        // Replaces the text but keeps status and note. If the read fails, set_failure puts the
        // status back to 500, even over a forced one.
        if (!read_file(o->body_file, reply->text, sizeof reply->text, &reply->text_length, reason,
                       sizeof reason)) {
            set_failure(reply, reason);
        }
    }
    reply->framing = framing_for(o);
    reply->body_length = reply->text_length + reply->extra_length;
    if (o->fault == FAULT_HUGE_BODY && reply->body_length < SIM_HUGE_BODY_LENGTH)
        reply->body_length = SIM_HUGE_BODY_LENGTH;
    // Later settings win: this may shorten the body as well as lengthen it, and a repeated text
    // replaces both lengths above.
    if (o->body_bytes > 0)
        reply->body_length = static_cast<size_t>(o->body_bytes);
    // An empty text is never repeated, because body_bytes divides by text_length when repeating.
    reply->repeated = o->repeat_body > 0 && reply->text_length > 0;
    if (reply->repeated)
        reply->body_length = reply->text_length * static_cast<size_t>(o->repeat_body);
    return compose_head(o, reply, why, why_size);
}

// Works out each byte from its position, so a large body needs no storage and any offset can be
// asked for. Returns 0 once offset reaches body_length.
size_t body_bytes(const sim_reply *reply, size_t offset, char *out, size_t out_size)
{
    size_t count = 0;
    for (size_t at = offset; at < reply->body_length && count < out_size; at++, count++) {
        if (at < reply->text_length || reply->repeated) {
            // For a repeated 20-byte text, position 45 gives byte 5.
            out[count] = reply->text[at % reply->text_length];
            continue;
        }
        if (at - reply->text_length < reply->extra_length) {
            out[count] = reply->extra[at - reply->text_length];
            continue;
        }
        // Columns count from the end of the text. After 20 bytes of text and no extra, positions
        // 20 to 81 are 'x', 82 is '\r' and 83 is '\n'.
        size_t column = (at - reply->text_length) % FILLER_LINE_LENGTH;
        out[count] = column == FILLER_LINE_LENGTH - 2   ? '\r'
                     : column == FILLER_LINE_LENGTH - 1 ? '\n'
                                                        : 'x';
    }
    return count;
}
