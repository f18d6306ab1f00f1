// One update cycle of the real agent against the simulated provider, case by case.
#include "agent_run.h"

#include "endpoints.h"

#include <ostream>

namespace
{

using namespace e2e;

// KELVRA_VERSION is pasted into the literal at compile time, so the expected first log line
// follows the version that the tests were built with.
const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION;
const char NORMAL_END[] = "Normal Program Termination";
// The address that the check host's simulator is told to report. With OLD_IP in LASTIP.TXT the
// agent sees a change and must send an update; with NEW_IP already there it must send none.
const char NEW_IP[] = "203.0.113.45";
const char OLD_IP[] = "203.0.113.9";

// What a second start, with both hosts answering normally, must do.
enum class then_start { no_second_start, sends_update_again, sends_nothing };

// One row of the table: what the agent's directory holds before the start, how the two hosts
// behave, and what must be left afterwards. Rows are filled in by position, so a field added in
// the middle shifts every value after it; exit_code stands last with a default, so rows that
// expect 0 can leave it out.
struct cycle_case {
    const char *name;
    int verbose;
    // The log is exactly these lines, or holds them in this order among others.
    bool exact;
    const char *lastip_before; // nullptr: no LASTIP.TXT
    std::vector<std::pair<std::string, std::string>> files;
    sim_plan checkip;
    sim_plan update;
    // When false, the update host's name gets no address in the namespace, and the agent must
    // report a missing DNS record instead of a refused connection.
    bool map_update_host;
    std::vector<std::string> log;
    const char *lastip_after; // nullptr: still no LASTIP.TXT
    // Counts requests that reached the host, not successes: a reset after the request still counts
    // 1, while a refused connection counts 0. With 0 the expected bytes are empty, so
    // update_address is left empty too.
    int updates;              // identical update requests received
    std::string update_address;
    then_start then;
    // A single check's exit code: 0 confirmed, 1 tried again at the next check, 2 refused.
    int exit_code = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of the bytes of the struct.
void PrintTo(const cycle_case &c, std::ostream *os)
{
    *os << c.name;
}

// These strings are built at run time, in the order in which they are defined here. They must stay
// above cycle_cases, which copies them and keeps c_str() pointers into NEW_LINE and OLD_LINE;
// those two must also never be changed afterwards.
const std::string IP_NEW = std::string("IP Address = ") + NEW_IP;
const std::string GOOD_NEW = std::string("good ") + NEW_IP;
const std::string NEW_LINE = std::string(NEW_IP) + "\n";
const std::string OLD_LINE = std::string(OLD_IP) + "\n";
// The connection's own error line. It comes before the cycle's outcome line, so a refused
// connection leaves two lines in the log.
const std::string REFUSED =
    "*** ERROR in connect_socket() - \"" UPDATE_HOST "\" is not accepting connections at this "
    "time.";
const std::string NO_DNS = "*** ERROR in connect_socket() - no DNS record for \"" UPDATE_HOST "\".";

// The first line is 19 bytes with its CR and LF: 7 for the word, 1 blank, 9 for the address, 2 for
// the line end. A Content-Length of 19 thus stops right before the second address, and the address
// that gets published shows whether the length was obeyed.
const std::string TWO_LINES = "Address 192.0.2.1\r\nAddress 192.0.2.99\r\n";
const std::string THREE_LINES = "Address 192.0.2.1\r\nno address here\r\nAddress 192.0.2.44\r\n";
// Two data chunks of 18 (with an extension) and 19 bytes, then the last chunk.
const std::string TWO_CHUNKS = "12;note=first\r\nFirst 192.0.2.10\r\n\r\n"
                               "13\r\nSecond 192.0.2.20\r\n\r\n"
                               "0\r\n\r\n";
// The sizes on the wire are hexadecimal and the log shows them in decimal: 12 becomes 18 and 13
// becomes 19. The banner is left out because the rows that use this list only ask for these lines
// in order, among others.
const std::vector<std::string> CHUNKED_LOG = {
    "Chunk Size = 18.", "IP Address = 192.0.2.10", "Chunk Size = 19.", "IP Address = 192.0.2.20",
    "Chunk Size = 0.",  "good 192.0.2.20",         NORMAL_END};

// Rows that use these arguments must supply both head.txt and body.txt, even when head.txt is
// empty. The framing headers come from head.txt, so a row can announce a length or chunks in any
// spelling while the simulator just sends the body and closes.
const std::vector<std::string> READ_TO_END = {"--framing", "close",       "--headers-file",
                                              "head.txt",  "--body-file", "body.txt"};

// The update host's answer from answer.txt with the header lines of head.txt.
std::vector<std::string> answer_with_head(const char *framing)
{
    return {"--framing", framing, "--headers-file", "head.txt", "--body-file", "answer.txt"};
}

// The update host's answer from answer.txt, reset three bytes before its end.
std::vector<std::string> answer_reset(const char *framing, std::vector<std::string> more = {})
{
    std::vector<std::string> args = {"--framing",  framing,       "--body-file",
                                     "answer.txt", "--misbehave", "reset-mid-line"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A header line of this many bytes before its line end: the line buffer holds 2047, so a line
// of 2047 leaves its CR LF as the next piece, one of 2046 its LF.
std::string long_header(size_t length)
{
    const std::string name = "X-Long: ";
    return name + std::string(length - name.size(), 'p') + "\r\n";
}

// A page whose framing header, read as the body, would hold another address.
const std::string VIA_LINE = "Via: 1.1 10.9.8.7 (" + std::string(200, 'v') + ")\r\n";

// Logged before the outcome line of a refusal, and only for refusals: an update that was put off
// or not answered does not have it.
const std::string REFUSAL = "*** ERROR in update_cycle() - the provider refused the update; the "
                            "agent will try again after a restart.";

// What an answered update leaves behind; CUT_OFF: the reply began, but its answer never came
// whole.
enum answer_kind { MOVES_ON, TRY_LATER, MUST_FIX, BAD_CREDENTIALS, CUT_OFF };

// Ends the outcome line for updates that were put off and for those that got no answer; both leave
// LASTIP.TXT as it was and exit with 1.
const char AGAIN[] = "; it is sent again at the next check.";
// The promise holds only while the agent runs. A restart sends the address again, which is why the
// rows for refusals also expect an update from the second start.
const char NOT_AGAIN[] = "; this address is not sent again until the agent restarts.";

// The cycle's outcome line for an update that was refused, put off or not answered.
std::string refused_line(const std::string &how, bool credentials = false)
{
    // The parentheses around the choice are needed because + binds tighter than ?:. With "HTTP
    // status 401" and true, the line reads on with ": USERID and PASSWORD were not accepted"
    // before the closing clause; with false that clause follows the status directly.
    return "*** ERROR - the update to \"" UPDATE_HOST "\" was refused with " + how +
           (credentials ? ": USERID and PASSWORD were not accepted" : "") + NOT_AGAIN;
}

std::string put_off_line(const std::string &how)
{
    return "*** ERROR - the update to \"" UPDATE_HOST "\" was put off by the provider with " + how +
           AGAIN;
}

std::string unanswered_line(const std::string &why)
{
    // The reason is the agent's own wording, such as "the host refused the connection", since
    // there is no status or answer word to quote.
    return "*** ERROR - the update to \"" UPDATE_HOST "\" got no answer: " + why + AGAIN;
}

std::string no_address_line(const std::string &why)
{
    // The closing clause names the next start because the table runs the agent with a PERIOD of 0,
    // which makes a single check and ends.
    return "*** ERROR - no address from \"" CHECKIP_HOST "\": " + why +
           "; next check at the next start.";
}

const std::string CUT_OFF_LINE =
    unanswered_line("the exchange was cut off before the answer was complete");

// One update answered with this body ("": the provider's own "good"), over the old address;
// how is the answer as the outcome line names it. The answer logs the body, or logged when it
// is given ("": nothing); head holds more header lines for head.txt.
cycle_case answered_with(const char *name, std::vector<std::string> args, const std::string &body,
                         answer_kind kind, const std::string &how = "",
                         const char *logged = nullptr, const std::string &head = "")
{
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> log = {BANNER, IP_NEW};
    if (!head.empty())
        files.push_back({"head.txt", head});
    if (body.empty()) {
        log.push_back(GOOD_NEW);
    } else {
        files.push_back({"answer.txt", body});
        if (logged == nullptr)
            log.push_back(body);
    }
    if (logged != nullptr && logged[0] != '\0')
        log.push_back(logged);
    if (kind == MUST_FIX || kind == BAD_CREDENTIALS) {
        log.push_back(REFUSAL);
        log.push_back(refused_line(how, kind == BAD_CREDENTIALS));
    }
    if (kind == TRY_LATER)
        log.push_back(put_off_line(how));
    if (kind == CUT_OFF)
        log.push_back(CUT_OFF_LINE);
    log.push_back(NORMAL_END);
    bool moves_on = kind == MOVES_ON;
    return {name,
            0,
            true,
            OLD_LINE.c_str(),
            files,
            checkip_sim(NEW_IP),
            update_sim(args),
            true,
            log,
            moves_on ? NEW_LINE.c_str() : OLD_LINE.c_str(),
            1,
            NEW_IP,
            moves_on ? then_start::sends_nothing : then_start::sends_update_again,
            kind == TRY_LATER || kind == CUT_OFF ? 1
            : kind == MOVES_ON                   ? 0
                                                 : 2};
}

const cycle_case cycle_cases[] = {
    {"FirstStartSendsUpdate",
     0,
     true,
     nullptr,
     {},
     checkip_sim(NEW_IP),
     update_sim(),
     true,
     {BANNER, IP_NEW, GOOD_NEW, NORMAL_END},
     NEW_LINE.c_str(),
     1,
     NEW_IP,
     then_start::sends_nothing},
    {"UnchangedAddressSendsNothing",
     0,
     true,
     NEW_LINE.c_str(),
     {},
     checkip_sim(NEW_IP),
     update_sim(),
     true,
     {BANNER, IP_NEW, NORMAL_END},
     NEW_LINE.c_str(),
     0,
     "",
     then_start::no_second_start},
    {"UnchangedAddressFileWithCrLf",
     0,
     true,
     "203.0.113.45\r\n",
     {},
     checkip_sim(NEW_IP),
     update_sim(),
     true,
     {BANNER, IP_NEW, NORMAL_END},
     NEW_LINE.c_str(),
     0,
     "",
     then_start::no_second_start},
    {"NoAddressInReply",
     0,
     true,
     OLD_LINE.c_str(),
     {{"body.txt", "<html>no address today</html>\r\n"}},
     checkip_sim(NEW_IP, {"--body-file", "body.txt"}),
     update_sim(),
     true,
     {BANNER, no_address_line("the page holds none"), NORMAL_END},
     OLD_LINE.c_str(),
     0,
     "",
     then_start::no_second_start,
     1},
    {"Answered401TwiceIsRefused",
     0,
     true,
     nullptr,
     {},
     checkip_sim(NEW_IP),
     update_sim({"--user", "someone-else"}),
     true,
     {BANNER, IP_NEW, "badauth", "badauth", REFUSAL, refused_line("HTTP status 401", true),
      NORMAL_END},
     nullptr,
     2,
     NEW_IP,
     then_start::sends_update_again,
     2},
    answered_with("BadauthIsRefused", {"--body-file", "answer.txt"}, "badauth", BAD_CREDENTIALS,
                  "the answer \"badauth\""),
    answered_with("NotDonatorIsRefused", {"--body-file", "answer.txt"}, "!donator", MUST_FIX,
                  "the answer \"!donator\""),
    answered_with("NotFqdnIsRefused", {"--body-file", "answer.txt"}, "notfqdn", MUST_FIX,
                  "the answer \"notfqdn\""),
    answered_with("NohostIsRefused", {"--body-file", "answer.txt"}, "nohost", MUST_FIX,
                  "the answer \"nohost\""),
    answered_with("NumhostIsRefused", {"--body-file", "answer.txt"}, "numhost", MUST_FIX,
                  "the answer \"numhost\""),
    answered_with("AbuseIsRefused", {"--body-file", "answer.txt"}, "abuse", MUST_FIX,
                  "the answer \"abuse\""),
    answered_with("BadagentIsRefused", {"--body-file", "answer.txt"}, "badagent", MUST_FIX,
                  "the answer \"badagent\""),
    answered_with("WordAfterBlanksIsRefused", {"--body-file", "answer.txt"},
                  "  nohost " + std::string(NEW_IP), MUST_FIX, "the answer \"nohost\""),
    answered_with("ServerTroubleIsSentAgain", {"--body-file", "answer.txt"}, "911", TRY_LATER,
                  "the answer \"911\""),
    answered_with("DnsErrorIsSentAgain", {"--body-file", "answer.txt"},
                  "dnserr " + std::string(NEW_IP), TRY_LATER, "the answer \"dnserr\""),
    answered_with("Status500IsSentAgain", {"--status", "500", "--body-file", "answer.txt"},
                  "internal trouble", TRY_LATER, "HTTP status 500"),
    answered_with("Status599IsSentAgain", {"--status", "599", "--body-file", "answer.txt"},
                  GOOD_NEW, TRY_LATER, "HTTP status 599"),
    // Only a 2xx status can mean done: a redirect, a refusal by status or a request the host
    // will not take now must not leave the address looking sent.
    answered_with("Status404IsRefused", {"--status", "404", "--body-file", "answer.txt"},
                  "not found", MUST_FIX, "HTTP status 404"),
    answered_with("Status403IsRefused", {"--status", "403", "--body-file", "answer.txt"}, GOOD_NEW,
                  MUST_FIX, "HTTP status 403"),
    answered_with("RedirectIsRefused", {"--status", "301", "--body-file", "answer.txt"}, "moved",
                  MUST_FIX, "HTTP status 301"),
    answered_with("Status429IsSentAgain", {"--status", "429", "--body-file", "answer.txt"},
                  "slow down", TRY_LATER, "HTTP status 429"),
    answered_with("Status408IsSentAgain", {"--status", "408", "--body-file", "answer.txt"},
                  GOOD_NEW, TRY_LATER, "HTTP status 408"),
    answered_with("Status100IsSentAgain", {"--status", "100", "--body-file", "answer.txt"},
                  GOOD_NEW, TRY_LATER, "HTTP status 100"),
    answered_with("Status200RefusalWordIsRefused", {"--status", "200", "--body-file", "answer.txt"},
                  "abuse", MUST_FIX, "the answer \"abuse\""),
    answered_with("Status600MovesOn", {"--status", "600", "--body-file", "answer.txt"}, "fine",
                  MOVES_ON),
    answered_with("WordInsideTextMovesOn", {"--body-file", "answer.txt"}, "good; not badauth",
                  MOVES_ON),
    answered_with("StatusLineWithoutNumberIsAnswered", {"--status-line", "HTTP/1.0 OK"}, "",
                  MOVES_ON),
    answered_with("StatusLineWithWordIsAnswered", {"--status-line", "HTTP/1.1 abc Good"}, "",
                  MOVES_ON),
    answered_with("StatusLineWithoutBlankIsAnswered", {"--misbehave", "no-blank-status"}, "",
                  MOVES_ON),
    // A reply cut before the first word's line ended is no answer yet: the declared 6 bytes
    // stop after "911", the word "nohost" after "noho", or no byte of the body comes.
    answered_with("LengthCutAfterWordIsSentAgain", answer_reset("length"), "911xyz", CUT_OFF, "",
                  ""),
    answered_with("ReadToEndCutMidWordIsSentAgain", answer_reset("close"), "nohost\n", CUT_OFF, "",
                  "noho"),
    answered_with("HeadersOnlyThenResetIsSentAgain", answer_reset("close"), "abc", CUT_OFF, "", ""),
    answered_with("ChunkCutBeforeLineEndIsSentAgain", answer_reset("chunked"), "nohost", CUT_OFF,
                  "", "noh"),
    // A first line that ended before the cut decides, and a status that decides alone still does.
    answered_with("FirstLineEndedBeforeTheCutMovesOn", answer_reset("close"), GOOD_NEW + "\nxyz",
                  MOVES_ON, "", GOOD_NEW.c_str()),
    answered_with("FirstLineEndedBeforeTheCutIsRefused", answer_reset("close"), "badagent\nxyz",
                  MUST_FIX, "the answer \"badagent\"", "badagent"),
    answered_with("StatusDecidesThoughCut", answer_reset("close", {"--status", "403"}), "abcdef",
                  MUST_FIX, "HTTP status 403", "abc"),
    answered_with("Status503DecidesThoughCut", answer_reset("length", {"--status", "503"}),
                  "abcdef", TRY_LATER, "HTTP status 503", ""),
    // Only a whole blank line ends the header section: the piece that ends a long header line
    // is its tail. Read as the body, the header after it would give the word "Ret".
    answered_with("LongHeaderLeavesCrLfPiece", answer_with_head("length"), "911", TRY_LATER,
                  "the answer \"911\"", nullptr, long_header(2047) + "Retry-After: 60\r\n"),
    answered_with(
        "LongStatusLineLeavesCrLfPiece",
        {"--status-line", "HTTP/1.0 200 " + std::string(2034, 'O'), "--body-file", "answer.txt"},
        "911", TRY_LATER, "the answer \"911\""),
    // The first word is read across the pieces of the body: a chunk that ends inside it does not
    // end it, so "noh" and "9" are never taken for the whole answer.
    answered_with("ChunkEndsInsideARefusalWord",
                  {"--framing", "chunked", "--body-file", "answer.txt"}, "nohost", MUST_FIX,
                  "the answer \"nohost\""),
    answered_with("ChunkEndsInsideATryLaterWord",
                  {"--framing", "chunked", "--chunk-bytes", "1", "--body-file", "answer.txt"},
                  "911\n", TRY_LATER, "the answer \"911\"", "911"),
    // A header's value may follow its colon without a blank: read as no framing, the chunk
    // sizes would be the answer's words.
    answered_with("ChunkedWithoutBlankIsChunked", answer_with_head("close"),
                  "3\r\n911\r\n0\r\n\r\n", TRY_LATER, "the answer \"911\"", "911",
                  "Transfer-Encoding:chunked\r\n"),
    {"UpdateRefusedIsSentAgain",
     0,
     true,
     OLD_LINE.c_str(),
     {},
     checkip_sim(NEW_IP),
     update_sim({"--misbehave", "refuse"}),
     true,
     {BANNER, IP_NEW, REFUSED, unanswered_line("the host refused the connection"), NORMAL_END},
     OLD_LINE.c_str(),
     0,
     "",
     then_start::sends_update_again,
     1},
    {"UpdateRefusedWithoutLastip",
     0,
     true,
     nullptr,
     {},
     checkip_sim(NEW_IP),
     update_sim({"--misbehave", "refuse"}),
     true,
     {BANNER, IP_NEW, REFUSED, unanswered_line("the host refused the connection"), NORMAL_END},
     nullptr,
     0,
     "",
     then_start::sends_update_again,
     1},
    {"UpdateHostUnknownIsSentAgain",
     0,
     true,
     OLD_LINE.c_str(),
     {},
     checkip_sim(NEW_IP),
     silent(),
     false,
     {BANNER, IP_NEW, NO_DNS, unanswered_line("the name has no DNS record"), NORMAL_END},
     OLD_LINE.c_str(),
     0,
     "",
     then_start::sends_update_again,
     1},
    // Whether a send or the receive meets the closed connection first is a matter of timing.
    {"UpdateClosedAtAcceptIsSentAgain",
     0,
     false,
     OLD_LINE.c_str(),
     {},
     checkip_sim(NEW_IP),
     update_sim({"--misbehave", "close-at-accept"}),
     true,
     {BANNER, IP_NEW, NORMAL_END},
     OLD_LINE.c_str(),
     0,
     "",
     then_start::sends_update_again,
     1},
    {"UpdateResetIsSentAgain",
     0,
     true,
     OLD_LINE.c_str(),
     {},
     checkip_sim(NEW_IP),
     update_sim({"--misbehave", "reset"}),
     true,
     {BANNER, IP_NEW, unanswered_line("the host reset the connection before answering"),
      NORMAL_END},
     OLD_LINE.c_str(),
     1,
     NEW_IP,
     then_start::sends_update_again,
     1},
    // Only the first line is inside the length; reading on would find the second address.
    {"ContentLengthInCapitalsWithTwoBlanks",
     0,
     true,
     nullptr,
     {{"head.txt", "CONTENT-LENGTH:  19\r\n"}, {"body.txt", TWO_LINES}},
     checkip_sim(NEW_IP, READ_TO_END),
     update_sim(),
     true,
     {BANNER, "IP Address = 192.0.2.1", "good 192.0.2.1", NORMAL_END},
     "192.0.2.1\n",
     1,
     "192.0.2.1",
     then_start::no_second_start},
    // Blanks after the colon are optional, tabs count as blanks: the length holds the first line.
    {"ContentLengthWithoutBlankIsTheLength",
     0,
     true,
     nullptr,
     {{"head.txt", "Content-Length:19\r\n"}, {"body.txt", TWO_LINES}},
     checkip_sim(NEW_IP, READ_TO_END),
     update_sim(),
     true,
     {BANNER, "IP Address = 192.0.2.1", "good 192.0.2.1", NORMAL_END},
     "192.0.2.1\n",
     1,
     "192.0.2.1",
     then_start::no_second_start},
    {"ContentLengthWithTabsIsTheLength",
     0,
     true,
     nullptr,
     {{"head.txt", "content-length:\t19 \t\r\n"}, {"body.txt", TWO_LINES}},
     checkip_sim(NEW_IP, READ_TO_END),
     update_sim(),
     true,
     {BANNER, "IP Address = 192.0.2.1", "good 192.0.2.1", NORMAL_END},
     "192.0.2.1\n",
     1,
     "192.0.2.1",
     then_start::no_second_start},
    // A length that is no number is no length: the body is read to the end.
    {"ContentLengthNotANumberIsNoLength",
     0,
     true,
     nullptr,
     {{"head.txt", "Content-Length: nineteen\r\n"}, {"body.txt", TWO_LINES}},
     checkip_sim(NEW_IP, READ_TO_END),
     update_sim(),
     true,
     {BANNER, "IP Address = 192.0.2.1", "IP Address = 192.0.2.99", "good 192.0.2.99", NORMAL_END},
     "192.0.2.99\n",
     1,
     "192.0.2.99",
     then_start::no_second_start},
    // The tail of a long header line, CR LF or LF alone, is not the blank line: read as the
    // body, the header after it would give 10.9.8.7.
    {"LongHeaderLeavesCrLfPieceAtCheckip",
     0,
     true,
     OLD_LINE.c_str(),
     {{"head.txt", long_header(2047) + VIA_LINE}},
     checkip_sim(NEW_IP, {"--headers-file", "head.txt"}),
     update_sim(),
     true,
     {BANNER, IP_NEW, GOOD_NEW, NORMAL_END},
     NEW_LINE.c_str(),
     1,
     NEW_IP,
     then_start::no_second_start},
    {"LongHeaderLeavesLfPieceAtCheckip",
     0,
     true,
     OLD_LINE.c_str(),
     {{"head.txt", long_header(2046) + VIA_LINE}},
     checkip_sim(NEW_IP, {"--headers-file", "head.txt"}),
     update_sim(),
     true,
     {BANNER, IP_NEW, GOOD_NEW, NORMAL_END},
     NEW_LINE.c_str(),
     1,
     NEW_IP,
     then_start::no_second_start},
    // Control bytes then text make no blank line, however many: the headers go on after it.
    {"ControlBytesThenTextIsNoBlankLine",
     0,
     true,
     nullptr,
     {{"head.txt", std::string(300, '\x01') + "X-Note: a\r\nContent-Length: 19\r\n"},
      {"body.txt", TWO_LINES}},
     checkip_sim(NEW_IP, READ_TO_END),
     update_sim(),
     true,
     {BANNER, "IP Address = 192.0.2.1", "good 192.0.2.1", NORMAL_END},
     "192.0.2.1\n",
     1,
     "192.0.2.1",
     then_start::no_second_start},
    {"ChunkedTwoChunks",
     1,
     false,
     nullptr,
     {{"head.txt", "Transfer-Encoding: chunked\r\n"}, {"body.txt", TWO_CHUNKS}},
     checkip_sim(NEW_IP, READ_TO_END),
     update_sim(),
     true,
     CHUNKED_LOG,
     "192.0.2.20\n",
     1,
     "192.0.2.20",
     then_start::no_second_start},
    // Read by its length, the body would be five bytes of chunk framing and hold no address.
    {"ChunkedWinsOverContentLength",
     1,
     false,
     nullptr,
     {{"head.txt", "Content-Length: 5\r\nTransfer-Encoding: gzip, CHUNKED\r\n"},
      {"body.txt", TWO_CHUNKS}},
     checkip_sim(NEW_IP, READ_TO_END),
     update_sim(),
     true,
     CHUNKED_LOG,
     "192.0.2.20\n",
     1,
     "192.0.2.20",
     then_start::no_second_start},
    {"ReadToEndSecondAddressWins",
     0,
     true,
     nullptr,
     {{"head.txt", ""}, {"body.txt", THREE_LINES}},
     checkip_sim(NEW_IP, READ_TO_END),
     update_sim(),
     true,
     {BANNER, "IP Address = 192.0.2.1", "IP Address = 192.0.2.44", "good 192.0.2.44", NORMAL_END},
     "192.0.2.44\n",
     1,
     "192.0.2.44",
     then_start::no_second_start},
    // Numbers above 255 are no octets: the page's real address, after them, is the one sent.
    {"NumbersAboveAnOctetAreNoAddress",
     0,
     true,
     OLD_LINE.c_str(),
     {{"head.txt", ""}, {"body.txt", "Proxy 300.400.500.1000\r\nAddress 203.0.113.45\r\n"}},
     checkip_sim(NEW_IP, READ_TO_END),
     update_sim(),
     true,
     {BANNER, IP_NEW, GOOD_NEW, NORMAL_END},
     NEW_LINE.c_str(),
     1,
     NEW_IP,
     then_start::no_second_start},
    {"ShortBodyIsDropped",
     0,
     true,
     OLD_LINE.c_str(),
     {},
     checkip_sim(NEW_IP, {"--misbehave", "close-mid-body"}),
     update_sim(),
     true,
     {BANNER, no_address_line("the page holds none"), NORMAL_END},
     OLD_LINE.c_str(),
     0,
     "",
     then_start::no_second_start,
     1},
    {"StatusLineWithoutBlankStillRead",
     0,
     true,
     nullptr,
     {},
     checkip_sim(NEW_IP, {"--misbehave", "no-blank-status"}),
     update_sim(),
     true,
     {BANNER, IP_NEW, GOOD_NEW, NORMAL_END},
     NEW_LINE.c_str(),
     1,
     NEW_IP,
     then_start::no_second_start},
};

// Holds no state: everything a test needs comes from its row, and each test makes its own
// directory, so rows cannot affect one another.
class update_cycle : public ::testing::TestWithParam<cycle_case>
{
};

// Runs the agent once against the row's hosts and, where the row asks for it, once more against
// hosts that behave. The second run shows what the first one's record is worth: an address wrongly
// recorded as sent would keep the second start silent.
TEST_P(update_cycle, ends_as_tabled)
{
    // GTEST_SKIP returns from the function it stands in, so this must be in the test body itself,
    // ahead of any work.
    E2E_REQUIRE_NAMESPACES();
    const cycle_case &c = GetParam();
    scenario s;
    s.ini = settings_text(0, c.verbose);
    s.has_lastip = c.lastip_before != nullptr;
    // Building a std::string from a null pointer is undefined, so the text is copied only when the
    // row has one.
    if (s.has_lastip)
        s.lastip = c.lastip_before;
    s.files = c.files;
    run_plan first;
    first.checkip = c.checkip;
    first.update = c.update;
    first.map_update_host = c.map_update_host;
    s.runs.push_back(first);
    // The second plan keeps map_update_host at its default of true, so a host that had no DNS
    // record in the first run can be found in this one.
    if (c.then != then_start::no_second_start) {
        run_plan second;
        second.checkip = checkip_sim(NEW_IP);
        second.update = update_sim();
        s.runs.push_back(second);
    }

    scenario_dir dir;
    std::vector<run_result> results;
    // Must be an ASSERT: the lines below index results, which cannot be relied on once the
    // scenario itself has failed.
    ASSERT_EQ(run_scenario(s, dir, results), "");

    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, c.exit_code));
    // Both branches give an AssertionResult, so a failure prints the explanation of whichever
    // comparison was used.
    EXPECT_TRUE(c.exact ? log_is(r, c.log) : log_has_in_order(r, c.log));
    // Above VERBOSE 0 the Monitor Thread may log between a file line and its console copy.
    if (c.verbose == 0) {
        EXPECT_TRUE(console_mirrors_log(r));
    }
    EXPECT_TRUE(lastip_is(r, c.lastip_after));
    // Exactly one check request, even when the reply was cut short or held no address: the agent
    // must not ask again within the same run.
    EXPECT_EQ(r.checkip_bytes, checkip_request());
    // Compares the raw bytes, so a changed header, a partial request or one request too many
    // fails. The 401 row expects the same request twice, back to back.
    EXPECT_EQ(r.update_bytes, repeated(update_request(update_path(c.update_address)), c.updates));

    // Without a second run there is no results[1] to look at.
    if (c.then == then_start::no_second_start)
        return;
    const run_result &again = results[1];
    bool sends = c.then == then_start::sends_update_again;
    // Whatever went wrong in the first run, the second must end with 0, as its hosts answer
    // normally.
    EXPECT_TRUE(exited_with(again, 0));
    std::vector<std::string> again_log = {BANNER, IP_NEW, NORMAL_END};
    // Index 2 puts the provider's answer between the address line and the normal end. Without an
    // update the log goes straight from one to the other.
    if (sends)
        again_log.insert(again_log.begin() + 2, GOOD_NEW);
    EXPECT_TRUE(log_is(again, again_log));
    // Holds in both cases: either this run has just recorded the address, or the first one had
    // done so already.
    EXPECT_TRUE(lastip_is(again, NEW_LINE.c_str()));
    EXPECT_EQ(again.checkip_bytes, checkip_request());
    EXPECT_EQ(again.update_bytes, repeated(update_request(update_path(NEW_IP)), sends ? 1 : 0));
}

// The row's name becomes part of the test's name, so it must be unique in the table and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(e2e, update_cycle, ::testing::ValuesIn(cycle_cases),
                         [](const ::testing::TestParamInfo<cycle_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
