// The API's JSON envelope: success, the first error, the result's entries, the page count; and
// what a hostile body comes to (never done).
#include "provider/api_envelope.h"
#include "provider/json_library.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Gives each test one envelope and a short way to read a body into it. The fixture does not clear
// the envelope between reads, so a case that expects no entries after one that had some also
// checks that read_api_envelope() leaves no remains.
class api_envelope_reader : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The reader needs the JSON library loaded first. A failed ASSERT in SetUp() skips the
        // test's body instead of letting it run without the library.
        ASSERT_EQ(load_json_library(), 1);
    }

    // Hands over the string's own length, so a body's end does not hang on a zero byte.
    int read(const std::string &body)
    {
        return read_api_envelope(body.data(), body.size(), &envelope);
    }

    api_envelope envelope;
};

const char RECORD_ID[] = "372e67954025e0ba6aaa6d586b9e0b59";
const char ZONE_ID[] = "023e105f4ecef8ad9ca31a8372d0c353";

TEST_F(api_envelope_reader, reads_what_the_documented_replies_say)
{
    struct reply_case {
        std::string body;
        // What read_api_envelope() must return: 1 for an envelope it could read, whether that
        // tells of success or of an error, and 0 for anything else.
        int readable;
        bool success;
        int32_t error_code;
        std::string message;
        int32_t result_count;
        std::string first_id;
        std::string first_name;
        int32_t total_pages;
    };
    // Used both bare and inside a list: a single object and a list of one must give the same count
    // of 1 and the same first entry.
    const std::string record = std::string("{\"id\":\"") + RECORD_ID +
                               "\",\"name\":\"home.example.com\",\"type\":\"A\","
                               "\"content\":\"198.51.100.4\",\"proxied\":false,\"ttl\":3600}";
    // What a reply leaves out has a fixed reading: without total_pages there is 1 page, and a null
    // result has 0 entries. In the last row the code 99999999999 is beyond int32_t and stops at
    // INT32_MAX, and the message 7 is no string and gives an empty text.
    const reply_case cases[] = {
        {"{\"success\":true,\"errors\":[],\"messages\":[],\"result\":" + record + "}", 1, true, 0,
         "", 1, RECORD_ID, "home.example.com", 1},
        {"{\"success\":true,\"errors\":[],\"messages\":[],\"result\":[" + record +
             "],\"result_info\":{\"page\":1,\"per_page\":50,\"count\":1,\"total_count\":1,"
             "\"total_pages\":1}}",
         1, true, 0, "", 1, RECORD_ID, "home.example.com", 1},
        {std::string("{\"success\":true,\"errors\":[],\"result\":[{\"id\":\"") + ZONE_ID +
             "\",\"name\":\"example.com\",\"status\":\"active\"}],\"result_info\":{\"page\":1,"
             "\"total_pages\":3}}",
         1, true, 0, "", 1, ZONE_ID, "example.com", 3},
        {"{\"success\":true,\"errors\":[],\"result\":[],\"result_info\":{\"count\":0}}", 1, true, 0,
         "", 0, "", "", 1},
        {"{\"success\":false,\"errors\":[{\"code\":10000,\"message\":\"Authentication error\"}],"
         "\"messages\":[],\"result\":null}",
         1, false, 10000, "Authentication error", 0, "", "", 1},
        {"{\"success\":false,\"errors\":[{\"code\":81044,\"message\":\"Record does not "
         "exist.\"}],\"result\":null}",
         1, false, 81044, "Record does not exist.", 0, "", "", 1},
        // The bare form a refusal of a free TLD comes in: its text, but no envelope.
        {"{\"error\":\"1038: the API does not serve this zone\"}", 0, false, 0,
         "1038: the API does not serve this zone", 0, "", "", 1},
        // A message's control bytes and backslashes are shown, never written out.
        {"{\"success\":false,\"errors\":[{\"code\":9109,\"message\":\"bad\\n\\u001b[31mtoken\\\\"
         "\"}]}",
         1, false, 9109, "bad\\x0A\\x1B[31mtoken\\x5C", 0, "", "", 1},
        {"{\"success\":false,\"errors\":[{\"code\":99999999999,\"message\":7}]}", 1, false,
         INT32_MAX, "", 0, "", "", 1},
    };
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read(c.body), c.readable);
        EXPECT_EQ(envelope.success, c.success);
        EXPECT_EQ(envelope.error_code, c.error_code);
        EXPECT_EQ(envelope.error_message, c.message);
        // The refusal without an envelope returns 0 yet must still give its message, so the text
        // is checked above for every case and the counts just for the readable ones.
        if (c.readable) {
            EXPECT_EQ(envelope.result_count, c.result_count);
            EXPECT_EQ(envelope.total_pages, c.total_pages);
        }
        // An entry is looked at only when item_count says it is there; an empty expected text
        // stands for no entry.
        EXPECT_EQ(envelope.item_count > 0 ? envelope.items[0].id : "", c.first_id);
        EXPECT_EQ(envelope.item_count > 0 ? envelope.items[0].name : "", c.first_name);
    }
}

TEST_F(api_envelope_reader, a_hostile_body_is_never_read_as_success)
{
    const std::string ok_record = std::string("{\"id\":\"") + RECORD_ID + "\"}";
    // 1048576 brackets opened and as many closed are well-formed JSON, so a reader that recursed
    // once for each level without a limit could use up the stack.
    const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
    // The flag reads true and comes first here, so the refusal has to come from the 3000 nested
    // arrays behind it.
    std::string deep_in_result = "{\"success\":true,\"result\":";
    deep_in_result += std::string(3000, '[') + std::string(3000, ']') + "}";
    // Many of these are nearly good. The flag must be the JSON value true, not "true" or 1, and
    // must not come twice. An id refuses the whole body when it is empty, is a number, holds a
    // quote, a slash or a zero byte, or has API_ID_SIZE letters, which leaves no place for the
    // terminator. One bad entry, the 7 after a good record, spoils its list too.
    const std::string cases[] = {
        "",
        "not json",
        "{\"errors\":[],\"result\":" + ok_record + "}",
        "{\"success\":\"true\",\"result\":" + ok_record + "}",
        "{\"success\":1,\"result\":" + ok_record + "}",
        "{\"success\":null}",
        "[{\"success\":true}]",
        "{\"success\":true,\"success\":false}",
        "{\"success\":true,\"result\":" + ok_record,
        "{\"success\":true,\"result\":\"" + std::string(RECORD_ID) + "\"}",
        "{\"success\":true,\"result\":{\"id\":\"abc\\\"def\"}}",
        "{\"success\":true,\"result\":{\"id\":\"../../zones\"}}",
        "{\"success\":true,\"result\":{\"id\":\"\"}}",
        "{\"success\":true,\"result\":{\"id\":" + std::string(RECORD_ID) + "}}",
        "{\"success\":true,\"result\":{\"id\":\"" + std::string(API_ID_SIZE, 'a') + "\"}}",
        "{\"success\":true,\"result\":[" + ok_record + ",7]}",
        "{\"success\":true,\"result\":{\"id\":\"a\\u0000b\"}}",
        std::string("{\"success\":true,\"result\":{\"id\":\"\xff\xfe\"}}"),
        "{\"success\":true,\"code\":1e999999}",
        deep,
        deep_in_result,
    };
    for (const std::string &body : cases) {
        // Cut to 80 characters, as deep alone is two mebibytes long.
        SCOPED_TRACE(body.substr(0, 80));
        EXPECT_EQ(read(body), 0);
        // The return value is not enough: code that looks at the envelope alone must find neither
        // success nor entries, even when a good record stood before the fault.
        EXPECT_FALSE(envelope.success);
        EXPECT_EQ(envelope.item_count, 0);
    }
}

TEST_F(api_envelope_reader, a_result_of_ten_thousand_keeps_the_first_and_counts_all)
{
    std::string body = "{\"success\":true,\"errors\":[],\"result\":[";
    for (int i = 0; i < 10000; i++) {
        char entry[96];
        // The longest entry takes 69 characters, so 96 hold it: a comma, 32 digits of id,
        // n9999.example.com and the JSON around them. The number goes into both id and name, so a
        // kept entry shows where it stood in the list.
        snprintf(entry, sizeof entry, "%s{\"id\":\"%032x\",\"name\":\"n%d.example.com\"}",
                 i == 0 ? "" : ",", i, i);
        body += entry;
    }
    body += "]}";
    ASSERT_EQ(read(body), 1);
    EXPECT_TRUE(envelope.success);
    EXPECT_EQ(envelope.result_count, 10000);
    EXPECT_EQ(envelope.item_count, API_ITEM_LIMIT);
    // Entry i is named n followed by i, so n49 in the last place means that the limit is 50 and
    // that the place holds the fiftieth entry of the list.
    EXPECT_STREQ(envelope.items[API_ITEM_LIMIT - 1].name, "n49.example.com");
}

TEST_F(api_envelope_reader, a_name_that_is_no_printable_text_is_kept_empty)
{
    // Raw JSON values with their own quotes, so that 17 can be a number. The others hold a blank,
    // a letter outside ASCII, and API_NAME_SIZE characters, one more than fits beside the
    // terminator.
    const std::string names[] = {"\"a b.example.com\"", "\"caf\\u00e9.example.com\"", "17",
                                 "\"" + std::string(API_NAME_SIZE, 'x') + "\""};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(read(std::string("{\"success\":true,\"result\":{\"id\":\"") + RECORD_ID +
                       "\",\"name\":" + name + "}}"),
                  1);
        // Unlike a bad id, a bad name does not refuse the body: the entry stays with its id
        // intact, and the name alone is emptied.
        EXPECT_STREQ(envelope.items[0].name, "");
        EXPECT_STREQ(envelope.items[0].id, RECORD_ID);
    }
}

} // namespace
