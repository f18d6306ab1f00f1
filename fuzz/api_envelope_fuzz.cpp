// Any body read as the API's envelope: what it reports holds whatever the bytes are, and a body
// that could not be read is never a success.

#include "fuzz_support.h"
#include "provider/api_envelope.h"
#include "provider/json_library.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{

// Empty text passes, so the caller checks the length separately.
bool alphanumeric(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
            return false;
    return true;
}

// The escaping of received text keeps a tab as it is.
bool printable(const char *text, bool tab_too)
{
    // Read as unsigned, bytes from 0x80 up compare above '~' and are refused.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++)
        if ((*p < ' ' || *p > '~') && !(tab_too && *p == '\t'))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    // Loaded once, before libFuzzer hands over the first input; a failure here ends the run.
    fuzz::require(load_json_library() == 1, "the JSON library loads");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The length is passed along with the bytes, so a NUL inside the input stays part of the body.
    std::string body(reinterpret_cast<const char *>(data), size);
    api_envelope e;
    int readable = read_api_envelope(body.data(), body.size(), &e);
    fuzz::require(readable == 0 || readable == 1, "the reader answers 0 or 1");
    fuzz::require(readable == 1 || (!e.success && e.item_count == 0),
                  "an unreadable body is no success and hands out no entry");
    // true is a literal JSON cannot escape: a success names it.
    fuzz::require(!e.success || body.find("true") != std::string::npos,
                  "a success comes from a body that says true");
    // These bounds come before the loop below, which uses item_count to index e.items.
    fuzz::require(e.item_count >= 0 && e.item_count <= API_ITEM_LIMIT &&
                      e.item_count <= e.result_count,
                  "the entries kept are among the result's");
    fuzz::require(e.total_pages >= 1, "a result has a page at least");
    // The search for the terminator comes first: printable() runs to a NUL and would leave the
    // buffer without one.
    fuzz::require(memchr(e.error_message, '\0', sizeof e.error_message) != nullptr &&
                      printable(e.error_message, true),
                  "the error message is printable ASCII and ends");
    for (int i = 0; i < e.item_count; i++) {
        const api_item &item = e.items[i];
        size_t id_length = strnlen(item.id, sizeof item.id);
        // strnlen gives the full field size when no terminator is found, so the middle test must
        // hold before alphanumeric() may walk the text.
        fuzz::require(id_length > 0 && id_length < sizeof item.id && alphanumeric(item.id),
                      "a kept ID is letters and digits");
        fuzz::require(body.find(item.id) != std::string::npos ||
                          body.find('\\') != std::string::npos,
                      "a kept ID is one the body holds");
        size_t name_length = strnlen(item.name, sizeof item.name);
        // Unlike an ID, a name may be empty. Tabs are refused here, and the blank, which
        // printable() lets through, is looked for separately.
        fuzz::require(name_length < sizeof item.name && printable(item.name, false) &&
                          strchr(item.name, ' ') == nullptr,
                      "a kept name is printable and has no blank");
    }
    return 0;
}
