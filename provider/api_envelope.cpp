/*
 * Reads the JSON body of an API reply into a flat api_envelope that owns copies of all it needs,
 * so the parsed tree can be freed before the caller looks at anything. read_api_envelope clears
 * the envelope, parses, takes the errors, then the success flag, then the result with its entries.
 * The helpers rely on that clearing: a field they cannot fill is simply left empty or zero.
 */
#include "provider/api_envelope.h"

#include "log/escape.h"
#include "provider/json_library.h"

#include <climits>
#include <cstring>

namespace
{

bool id_usable(const char *id, size_t length)
{
    if (length == 0 || length >= API_ID_SIZE)
        return false;
    // A zero byte inside the JSON string fails this test too, so an accepted ID is a whole C
    // string and read_item can copy its length plus the terminator.
    for (size_t i = 0; i < length; i++) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

void copy_name(char *to, const json_t *name)
{
    if (!json_is_string(name))
        return;
    const char *text = json.json_string_value(name);
    size_t length = json.json_string_length(name);
    if (length >= API_NAME_SIZE)
        return;
    // Blanks, control characters and bytes above 126 all make the name unusable; it is then left
    // empty rather than copied in part.
    for (size_t i = 0; i < length; i++)
        if (static_cast<unsigned char>(text[i]) <= ' ' || static_cast<unsigned char>(text[i]) > '~')
            return;
    memcpy(to, text, length + 1);
}

int32_t clamped(json_int_t value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

void read_errors(const json_t *root, api_envelope *e)
{
    const json_t *errors = json.json_object_get(root, "errors");
    const json_t *first = json_is_array(errors) ? json.json_array_get(errors, 0) : nullptr;
    const json_t *message = nullptr;
    if (json_is_object(first)) {
        const json_t *code = json.json_object_get(first, "code");
        if (json_is_integer(code))
            e->error_code = clamped(json.json_integer_value(code));
        message = json.json_object_get(first, "message");
    }
    // Reached without an error list as well as when its first entry has no text message.
    if (!json_is_string(message))
        message = json.json_object_get(root, "error");
    if (json_is_string(message))
        escape_received(e->error_message, sizeof e->error_message, json.json_string_value(message),
                        json.json_string_length(message));
}

bool read_item(const json_t *entry, api_item *item)
{
    if (!json_is_object(entry))
        return false;
    const json_t *id = json.json_object_get(entry, "id");
    if (!json_is_string(id) || !id_usable(json.json_string_value(id), json.json_string_length(id)))
        return false;
    memcpy(item->id, json.json_string_value(id), json.json_string_length(id) + 1);
    copy_name(item->name, json.json_object_get(entry, "name"));
    return true;
}

bool read_result(const json_t *root, api_envelope *e)
{
    const json_t *result = json.json_object_get(root, "result");
    if (result == nullptr || json_is_null(result))
        return true;
    if (json_is_object(result)) {
        e->result_count = 1;
        e->item_count = 1;
        return read_item(result, &e->items[0]);
    }
    if (!json_is_array(result))
        return false;
    size_t size = json.json_array_size(result);
    e->result_count = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    // The two counts part here: an array of 120 entries gives result_count 120 and item_count 50.
    // Entries past the limit are not checked, but one bad entry before it makes the whole envelope
    // unreadable.
    for (size_t i = 0; i < size && i < API_ITEM_LIMIT; i++) {
        if (!read_item(json.json_array_get(result, i), &e->items[i]))
            return false;
        e->item_count++;
    }
    const json_t *info = json.json_object_get(root, "result_info");
    const json_t *pages =
        json_is_object(info) ? json.json_object_get(info, "total_pages") : nullptr;
    if (json_is_integer(pages) && json.json_integer_value(pages) > 1)
        e->total_pages = clamped(json.json_integer_value(pages));
    return true;
}

} // namespace

int read_api_envelope(const char *bytes, size_t length, api_envelope *e)
{
    memset(e, 0, sizeof *e);
    e->total_pages = 1;
    if (bytes == nullptr || length == 0)
        return 0;
    json_error_t error;
    // A key given twice in one object fails the parse, so there is no question which "success" or
    // "id" counts.
    json_t *root = json.json_loadb(bytes, length, JSON_REJECT_DUPLICATES, &error);
    if (root == nullptr)
        return 0;
    int readable = 0;
    if (json_is_object(root)) {
        // Taken before the result is judged, so a refusal's message survives even when the
        // envelope turns out unreadable.
        read_errors(root, e);
        const json_t *success = json.json_object_get(root, "success");
        e->success = json_is_true(success);
        readable = json_is_boolean(success) && read_result(root, e) ? 1 : 0;
    }
    // The parse hands over the only reference.
    json.json_delete(root);
    if (!readable) {
        // An unreadable envelope must not pass for success or offer half-read entries;
        // result_count and the error fields stay as read.
        e->success = false;
        e->item_count = 0;
    }
    return readable;
}
