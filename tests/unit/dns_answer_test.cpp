// The DNS answer reader against answers built byte by byte: what is ours, what is refused, and
// that nothing past the message or round a loop of pointers is read.
#include "source/dns_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using bytes = std::vector<unsigned char>;

// The ID's bytes 0x4B and 0x1D become message bytes 0 and 1. The case shorter than a header begins
// with the same two, so its length is what refuses it.
const uint16_t ID = 0x4B1D;
const dns_question OPENDNS_A = {ID, "myip.opendns.com", DNS_TYPE_A, DNS_CLASS_IN};
const dns_question GOOGLE_TXT = {ID, "o-o.myaddr.l.google.com", DNS_TYPE_TXT, DNS_CLASS_IN};

// Appends the low 16 bits of value, high byte first as DNS sends them: 300 becomes 0x01 0x2C.
// Higher bits are dropped without a word.
void word(bytes &b, unsigned value)
{
    b.push_back(static_cast<unsigned char>(value >> 8));
    b.push_back(static_cast<unsigned char>(value & 0xFF));
}

// Writes a length byte before the bytes of each label and a zero byte at the end, so
// "myip.opendns.com" becomes 4 myip 7 opendns 3 com 0, 18 bytes. Label lengths are not checked
// here, so the names passed in must be well formed.
void name(bytes &b, const std::string &dotted)
{
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        // The last label has no dot after it and runs to the end of the text; start then lands one
        // past the size, which ends the loop.
        size_t end = dot == std::string::npos ? dotted.size() : dot;
        b.push_back(static_cast<unsigned char>(end - start));
        b.insert(b.end(), dotted.begin() + static_cast<long>(start),
                 dotted.begin() + static_cast<long>(end));
        start = end + 1;
    }
    b.push_back(0);
}

// Header and question; records follow.
bytes head(const dns_question &q, unsigned id, unsigned flags, unsigned answers,
           const std::string &asked = "")
{
    bytes b;
    word(b, id);
    word(b, flags);
    word(b, 1);
    // This count takes bytes 6 and 7 of the message. record() does not raise it, so a test that
    // appends a second record to a one-record answer sets byte 7 itself.
    word(b, answers);
    word(b, 0);
    word(b, 0);
    // A given name replaces the question's name alone; type and class still come from q, so a
    // refusal can be laid to the name.
    name(b, asked.empty() ? q.name : asked);
    word(b, q.type);
    word(b, q.klass);
    return b;
}

// A record whose owner is a pointer to the question's name.
void record(bytes &b, unsigned type, unsigned klass, const bytes &data)
{
    // The two top bits mark a pointer and the other 14 hold the offset: 0x00C is 12, the first
    // byte after the fixed header, where head() puts the name.
    word(b, 0xC00C);
    word(b, type);
    word(b, klass);
    // The time to live is 32 bits wide and goes out as two words, 0 and then 300 seconds.
    word(b, 0);
    word(b, 300);
    word(b, static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}

// Builds TXT data, in which each string has its own length byte. That byte holds at most 255, so
// longer strings do not fit this helper.
bytes txt(const std::vector<std::string> &strings)
{
    bytes data;
    for (const std::string &s : strings) {
        data.push_back(static_cast<unsigned char>(s.size()));
        data.insert(data.end(), s.begin(), s.end());
    }
    return data;
}

// The default flags 0x8180 mean a response, recursion desired and available, and no error. The
// cases vary them: 0x0100 lacks the response bit, 0x8380 adds the truncation bit 0x0200, and
// 0x8183 puts error code 3 in the low four bits.
bytes a_answer(const bytes &address, unsigned flags = 0x8180)
{
    bytes b = head(OPENDNS_A, ID, flags, 1);
    record(b, DNS_TYPE_A, DNS_CLASS_IN, address);
    return b;
}

TEST(dns_answer, each_answer_is_read_as_ours_refused_or_passed_over)
{
    struct answer_case {
        const char *name;
        dns_question q;
        bytes message;
        dns_reading reading;
        const char *address;
    };
    bytes two_same = a_answer({203, 0, 113, 7});
    // The answer count goes from 1 to 2 to take in the record appended next.
    two_same[7] = 2;
    record(two_same, DNS_TYPE_A, DNS_CLASS_IN, {203, 0, 113, 7});
    bytes two_different = a_answer({203, 0, 113, 7});
    two_different[7] = 2;
    record(two_different, DNS_TYPE_A, DNS_CLASS_IN, {198, 51, 100, 66});
    bytes past_end = a_answer({203, 0, 113, 7});
    // The four address bytes end the message, so the fifth byte from the end is the low byte of
    // the data length.
    past_end[past_end.size() - 5] = 9; // the data length claims 9 bytes where 4 are
    bytes self_pointer = head(OPENDNS_A, ID, 0x8180, 1);
    size_t here = self_pointer.size();
    // Header, name, type and class take 12 + 18 + 4 = 34 bytes, so the pointer stands at offset 34
    // and names offset 34: following it would go round for good.
    word(self_pointer, 0xC000 | static_cast<unsigned>(here));
    bytes forward_pointer = head(OPENDNS_A, ID, 0x8180, 1);
    // The target is the byte right after the pointer, offset 36, where a well-formed name is
    // written next.
    word(forward_pointer, 0xC000 | static_cast<unsigned>(forward_pointer.size() + 2));
    name(forward_pointer, "myip.opendns.com");
    bytes google = head(GOOGLE_TXT, ID, 0x8180, 2);
    // This text holds an address among other words and is passed over; the next record's text is
    // an address as a whole, and so the answer.
    record(google, DNS_TYPE_TXT, DNS_CLASS_IN, txt({"edns0-client-subnet 198.51.100.0/24"}));
    record(google, DNS_TYPE_TXT, DNS_CLASS_IN, txt({"203.0.113.9"}));
    bytes two_strings = head(GOOGLE_TXT, ID, 0x8180, 1);
    // The second string is empty, so joining the two would still give a valid address. The record
    // is refused for holding two strings.
    record(two_strings, DNS_TYPE_TXT, DNS_CLASS_IN, txt({"203.0.113.9", ""}));
    bytes leading_zero = head(GOOGLE_TXT, ID, 0x8180, 1);
    record(leading_zero, DNS_TYPE_TXT, DNS_CLASS_IN, txt({"203.0.113.09"}));
    bytes dotted_label = head(OPENDNS_A, ID, 0x8180, 1);
    // One label of three bytes, "a.b". Written out with dots it would look the same as the two
    // labels "a" and "b".
    dotted_label.push_back(3);
    dotted_label.insert(dotted_label.end(), {'a', '.', 'b'});
    dotted_label.push_back(0);
    const answer_case cases[] = {
        {"one A record", OPENDNS_A, a_answer({203, 0, 113, 7}), DNS_ADDRESS, "203.0.113.7"},
        {"the name in other letter cases", OPENDNS_A,
         [] {
             bytes b = head(OPENDNS_A, ID, 0x8180, 1, "MYIP.OpenDNS.com");
             record(b, DNS_TYPE_A, DNS_CLASS_IN, {203, 0, 113, 8});
             return b;
         }(),
         DNS_ADDRESS, "203.0.113.8"},
        {"another ID", OPENDNS_A,
         [] {
             bytes b = a_answer({198, 51, 100, 66});
             // Flipping the lowest bit turns 0x1D into 0x1C: one wrong bit in the ID is enough to
             // refuse the answer.
             b[1] ^= 1;
             return b;
         }(),
         DNS_NOT_OURS, ""},
        {"a question, not an answer", OPENDNS_A, a_answer({198, 51, 100, 66}, 0x0100), DNS_NOT_OURS,
         ""},
        {"another question's name", OPENDNS_A,
         [] {
             bytes b = head(OPENDNS_A, ID, 0x8180, 1, "myip.other.example");
             record(b, DNS_TYPE_A, DNS_CLASS_IN, {198, 51, 100, 66});
             return b;
         }(),
         DNS_NOT_OURS, ""},
        {"another question's type", GOOGLE_TXT, a_answer({198, 51, 100, 66}), DNS_NOT_OURS, ""},
        {"shorter than a header", OPENDNS_A, bytes{0x4B, 0x1D, 0x81}, DNS_NOT_OURS, ""},
        {"truncated", OPENDNS_A, a_answer({203, 0, 113, 7}, 0x8380), DNS_TRUNCATED, ""},
        {"an error code", OPENDNS_A, a_answer({203, 0, 113, 7}, 0x8183), DNS_NO_ADDRESS, ""},
        {"no record", OPENDNS_A, head(OPENDNS_A, ID, 0x8180, 0), DNS_NO_ADDRESS, ""},
        {"a record of five bytes", OPENDNS_A, a_answer({203, 0, 113, 7, 1}), DNS_NO_ADDRESS, ""},
        {"a record past the message", OPENDNS_A, past_end, DNS_MALFORMED, ""},
        {"more records counted than there are", OPENDNS_A,
         [] {
             bytes b = a_answer({203, 0, 113, 7});
             b[7] = 2;
             return b;
         }(),
         DNS_MALFORMED, ""},
        {"a pointer to itself", OPENDNS_A, self_pointer, DNS_MALFORMED, ""},
        {"a pointer forward", OPENDNS_A, forward_pointer, DNS_MALFORMED, ""},
        {"a label holding a dot", OPENDNS_A, dotted_label, DNS_MALFORMED, ""},
        {"the same address twice", OPENDNS_A, two_same, DNS_ADDRESS, "203.0.113.7"},
        {"two addresses", OPENDNS_A, two_different, DNS_SEVERAL, ""},
        {"a resolver's client-subnet line beside the address", GOOGLE_TXT, google, DNS_ADDRESS,
         "203.0.113.9"},
        {"a TXT record of two strings", GOOGLE_TXT, two_strings, DNS_NO_ADDRESS, ""},
        {"a TXT address in another form", GOOGLE_TXT, leading_zero, DNS_NO_ADDRESS, ""},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The marker text shows that the reader leaves the caller's buffer alone for any outcome
        // but DNS_ADDRESS.
        char address[64] = "untouched";
        dns_reading reading = read_dns_answer(c.message.data(), c.message.size(), c.q, false,
                                              address, sizeof address);
        EXPECT_EQ(reading, c.reading);
        EXPECT_STREQ(address, c.reading == DNS_ADDRESS ? c.address : "untouched");
    }
}

TEST(dns_answer, an_ipv6_question_takes_its_family_alone)
{
    const dns_question aaaa = {ID, "myip.opendns.com", DNS_TYPE_AAAA, DNS_CLASS_IN};
    bytes b = head(aaaa, ID, 0x8180, 1);
    // The sixteen bytes are 2001:0db8, eleven zero bytes and 07; the reader gives them back in the
    // short form, 2001:db8::7.
    record(b, DNS_TYPE_AAAA, DNS_CLASS_IN,
           {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07});
    char address[64] = "";
    EXPECT_EQ(read_dns_answer(b.data(), b.size(), aaaa, true, address, sizeof address),
              DNS_ADDRESS);
    EXPECT_STREQ(address, "2001:db8::7");
    const dns_question cloudflare = {ID, "whoami.cloudflare", DNS_TYPE_TXT, DNS_CLASS_CH};
    bytes v4_text = head(cloudflare, ID, 0x8180, 1);
    // ID, name, type and class all match the question, so the IPv4 text is refused for its family
    // alone.
    record(v4_text, DNS_TYPE_TXT, DNS_CLASS_CH, txt({"203.0.113.9"}));
    EXPECT_EQ(
        read_dns_answer(v4_text.data(), v4_text.size(), cloudflare, true, address, sizeof address),
        DNS_NO_ADDRESS);
}

TEST(dns_answer, the_question_is_built_as_the_protocol_spells_it)
{
    unsigned char message[DNS_MESSAGE_SIZE];
    const dns_question q = {0x1234, "whoami.cloudflare", DNS_TYPE_TXT, DNS_CLASS_CH};
    size_t size = build_dns_question(q, message);
    // In order: the ID, flags 0x0100 for recursion desired, one question and three zero counts,
    // the labels of 6 and 10 bytes, the closing zero, type 16 for TXT and class 3 for CH.
    const bytes expected = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,  0,   0,   0,   0,
                            6,    'w',  'h',  'o',  'a', 'm', 'i', 10, 'c', 'l', 'o', 'u',
                            'd',  'f',  'l',  'a',  'r', 'e', 0,   0,  16,  0,   3};
    EXPECT_EQ(bytes(message, message + size), expected);
    // A name makes a question only when every label holds 1 to 63 bytes.
    const std::string label63(63, 'x');
    const std::string label64(64, 'x');
    // Four good labels make 4 * 64 = 256 bytes; with "a." in front and the closing zero the name
    // takes 259, over the 255 that DNS allows, though no label is too long.
    const std::string too_long = label63 + "." + label63 + "." + label63 + "." + label63;
    struct name_case {
        std::string name;
        size_t size; // 0: no question
    };
    // The sizes add up the 12-byte header, each label with its length byte, the closing zero, and
    // 4 bytes of type and class: "a" gives 12 + 2 + 1 + 4 = 19.
    const name_case names[] = {
        {"a..b", 0},
        {".a", 0},
        {"a.", 0},
        {"", 0},
        {label64 + ".b", 0},
        {"b." + label64, 0},
        {"a." + too_long, 0},
        {label63 + ".b", 12 + 1 + 63 + 2 + 1 + 4},
        {"a", 12 + 2 + 1 + 4},
    };
    for (const name_case &c : names) {
        SCOPED_TRACE(c.name);
        const dns_question named = {1, c.name.c_str(), DNS_TYPE_A, DNS_CLASS_IN};
        EXPECT_EQ(build_dns_question(named, message), c.size);
    }
}

} // namespace
