// A server's reply over loopback, read as an IP-check or an update reply at each verbosity.

#include "fuzz_support.h"
#include "http/response.h"
#include "log/log.h"
#include "loopback_peer.h"
#include "net/sockio.h"
#include "platform/ascii.h"
#include "platform/watch_state.h"
#include "settings/last_address.h"
#include "settings/number.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr size_t LONGEST_ADDRESS = 15;

int32_t port = 0;

// The number after the first blank of the status line, as sogets() hands it out.
int32_t expected_status(const uint8_t *reply, size_t count)
{
    // Keeps at most REPLY_LINE_SIZE - 1 bytes, the room a buffer of that size leaves beside its
    // terminator. A zero byte hides what follows it from strchr(), so a blank behind one is not
    // found and the status is 0.
    std::string line;
    for (size_t i = 0; i < count && line.size() < REPLY_LINE_SIZE - 1; i++) {
        line += static_cast<char>(reply[i]);
        if (reply[i] == '\n')
            break;
    }
    const char *blank = strchr(line.c_str(), ' ');
    return blank != nullptr ? decimal_value(blank + 1) : 0;
}

bool is_dotted_quad(const char *text)
{
    int dots = 0;
    int digits = 0;
    for (const char *p = text;; p++) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > 3)
                return false;
            continue;
        }
        if (digits == 0 || atoi(p - digits) > 255)
            return false;
        if (*p == '\0')
            return dots == 3;
        if (*p != '.' || ++dots > 3)
            return false;
        digits = 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    fuzz::enter_scratch_folder();
    port = fuzz::start_peer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool checkip = (data[0] & 1) != 0;
    // Bits 1 and 2 give a level from -1 to 2. A first byte of 5 means an IP check at level 1: bit
    // 0 is set, and (5 >> 1) & 3 is 2.
    verbose_level = ((data[0] >> 1) & 3) - 1;
    const uint8_t *reply = data + 1;
    size_t reply_count = size - 1;

    // These globals outlive an input, so both are set anew; an address left by the last one could
    // otherwise pass for this reply's.
    run_flag = 1;
    memset(current_address, 0, sizeof current_address);
    // The reply is handed over before the connection that is to carry it. It points into data, so
    // finish_peer() has to come before this function returns.
    fuzz::offer_reply(reply, reply_count, true);
    fuzz::connect_to_peer(port);
    fuzz::require(soputs("GET / HTTP/1.0\r\n", 1, nullptr) == 1 && soputs("\r\n", 0, nullptr) == 1,
                  "the request goes out");
    exchange_answer answer;
    // A fill that is not zero helps to show a field read_reply() left unset, which zeros could
    // hide.
    memset(&answer, 0xA5, sizeof answer);
    int32_t status = read_reply(checkip, &answer);
    fuzz::finish_peer();

    fuzz::require(answer.answered == (reply_count > 0), "answered exactly when a byte came");
    fuzz::require(answer.status == status, "the answer holds the status returned");
    // Comes before the loop below, which walks to the terminator and relies on it being there.
    fuzz::require(strnlen(answer.first_word, ANSWER_WORD_SIZE) < ANSWER_WORD_SIZE,
                  "the answer's first word is terminated inside its buffer");
    for (const char *c = answer.first_word; *c != '\0'; c++)
        fuzz::require(is_graphic(static_cast<unsigned char>(*c)),
                      "the answer's first word is made of visible bytes alone");
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(answer.first_line);
         *c != '\0'; c++)
        fuzz::require((*c >= 0x20 && *c <= 0x7E) || *c == '\t',
                      "the answer's first line is shown as ASCII");
    fuzz::require(answer.whole_lines >= 0 && answer.whole_lines <= answer.line_count,
                  "only words the answer holds are words of lines that ended");
    fuzz::require(!answer.complete || (answer.answered && answer.whole_lines == answer.line_count),
                  "a complete answer ended every line it holds");

    fuzz::require(active_socket == -1, "every exchange ends with the socket closed");
    fuzz::require(status == expected_status(reply, reply_count),
                  "the status is the number after the first blank of the first line");
    size_t length = strnlen(current_address, ADDRESS_SIZE);
    fuzz::require(length < ADDRESS_SIZE, "current_address is terminated inside its buffer");
    if (!checkip)
        fuzz::require(length == 0, "an update reply is never scanned for an address");
    else if (length > 0)
        fuzz::require(length <= LONGEST_ADDRESS && is_dotted_quad(current_address),
                      "an address found is a dotted quad of at most 15 characters");
    return 0;
}
