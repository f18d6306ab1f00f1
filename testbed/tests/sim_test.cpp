// kelvra-sim driven over raw TCP inside a private network namespace.
#include "testbed/process.h"
#include "testbed/test_pki.h"
#include "testbed/tests/scenario.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace
{

const char LISTEN[] = "127.0.0.2:80";
constexpr int STEP_TIMEOUT_MS = 5000;

// The capture is compared with this byte for byte, so an edit changes both what is sent and what
// is expected.
const std::string CHECKIP_REQUEST =
    "GET / HTTP/1.0\r\n"
    "Host: checkip.kelvra.test\r\n"
    "User-Agent: Orvane Computer Systems - Device Vantorel - 12.0\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-us,en;q=0.5\r\n"
    "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

std::string page(const std::string &address)
{
    return "<html><head><title>Current IP Check</title></head><body>Current IP Address: " +
           address + "</body></html>\r\n";
}

const std::string PAGE = page("198.51.100.23"); // 105 bytes
const std::string STATUS_OK = "HTTP/1.0 200 OK\r\n";
const std::string HTML = "Content-Type: text/html\r\n";
// The 105 is written by hand and must follow any change to PAGE. The strings it is built from must
// stay above it, because globals in one file are initialised in order.
const std::string NORMAL_REPLY = STATUS_OK + HTML + "Content-Length: 105\r\n\r\n" + PAGE;

// Gives -1 for a process ended by a signal, which no real exit code (0 to 255) can equal.
int exit_code(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Holds one shared result and one scratch directory. Tests with many cases replace the directory
// between cases, and TearDown removes the last one.
class SimTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // After a skip TearDown still runs, with result null and the path empty; both release
        // functions accept that.
        if (const char *why = netns_skip_reason())
            GTEST_SKIP() << "private network namespace not available: " << why;
        ASSERT_TRUE(make_scratch_dir(&dir));
        result = scenario_memory();
        ASSERT_NE(result, nullptr);
    }

    void TearDown() override
    {
        release_scenario_memory(result);
        remove_scratch_dir(&dir);
    }

    // Runs s and checks what every scenario must show: the child ran and the simulator
    // ended in time with exit code 0.
    void run(const scenario &s)
    {
        run_scenario(&dir, s, result);
        // A failed ASSERT leaves only this helper. The calling test goes on to its own checks,
        // which then look at a result that may be incomplete.
        ASSERT_STREQ(result->failure, "");
        EXPECT_TRUE(result->sim_ended_in_time) << sim_log();
        // This also holds for a simulator stopped by SIGTERM: it has to catch the signal and exit
        // with 0, as dying from it would give -1.
        EXPECT_EQ(exit_code(result->sim_wait_status), 0) << sim_log();
    }

    std::string file(const char *name)
    {
        return read_file(scratch_path(&dir, name));
    }

    // Used behind << in the checks, so the log is read only when one of them fails.
    std::string sim_log()
    {
        return "simulator log:\n" + file("sim.log");
    }

    // The empty path marks a directory not made yet; make_scratch_dir fills it in.
    scratch_dir dir = {""};
    scenario_result *result = nullptr;
};

// Cases are written by position, so setting a late field means giving the ones before it, if only
// as {}.
struct checkip_case {
    const char *name;
    std::string reply;
    std::vector<std::string> args = {};
    std::vector<std::pair<const char *, std::string>> files = {};
    std::string listen = LISTEN; // port 0: the simulator picks one and is stopped by SIGTERM
    std::string request = CHECKIP_REQUEST;
    std::string captured = ""; // empty: the whole request
};

TEST_F(SimTest, CheckipRepliesAndCapture)
{
    const std::string short_page = page("203.0.113.7"); // 103 bytes: chunks of 0x33 and 0x34
    // The first 51 bytes are 0x33 and the remaining 52 are 0x34, 103 together. The chunk of size 0
    // and the empty line end the body.
    const std::string chunked = STATUS_OK + HTML + "Transfer-Encoding: chunked\r\n\r\n33\r\n" +
                                short_page.substr(0, 51) + "\r\n34\r\n" + short_page.substr(51) +
                                "\r\n0\r\n\r\n";
    // The length is given because the literal contains a zero byte, at which the string would
    // otherwise end after "a".
    const std::string raw_body("a\0b\xff\r\n", 6);
    // Two lengths that contradict each other, one in lower case with a double space. They must
    // arrive unchanged, and --framing close keeps the simulator from adding a length of its own.
    const std::string extra = "content-length:  105\r\nContent-Length: 7\r\n";
    const std::string bare_lf = "GET / HTTP/1.0\nHost: checkip.kelvra.test\n\n";
    // The fields not given take their defaults: the checkip request sent to LISTEN, with the whole
    // request expected in the capture.
    const checkip_case cases[] = {
        {"default page", NORMAL_REPLY},
        {"any free port", NORMAL_REPLY, {}, {}, "127.0.0.2:0"},
        {"chunked in two chunks", chunked, {"--address", "203.0.113.7", "--framing", "chunked"}},
        {"no length, close at the end", STATUS_OK + HTML + "\r\n" + PAGE, {"--framing", "close"}},
        {"address from a file",
         STATUS_OK + HTML + "Content-Length: 102\r\n\r\n" + page("192.0.2.44"),
         {"--address-file", "address"},
         {{"address", "192.0.2.44\n"}}},
        {"raw extra headers",
         STATUS_OK + HTML + extra + "\r\n" + PAGE,
         {"--framing", "close", "--headers-file", "extra"},
         {{"extra", extra}}},
        {"forced status, raw body bytes",
         "HTTP/1.0 503 Service Unavailable\r\n" + HTML + "Content-Length: 6\r\n\r\n" + raw_body,
         {"--status", "503", "--body-file", "body"},
         {{"body", raw_body}}},
        {"status line as given",
         "HTTP/1.1 abc Good\r\n" + HTML + "Content-Length: 6\r\n\r\n" + raw_body,
         {"--status-line", "HTTP/1.1 abc Good", "--body-file", "body"},
         {{"body", raw_body}}},
        {"bare LF request, bytes after the blank line not captured",
         NORMAL_REPLY,
         {},
         {},
         LISTEN,
         bare_lf + "EXTRA",
         bare_lf},
    };
    for (const checkip_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written before run, because the options name these files relative to the directory the
        // simulator starts in.
        for (const auto &f : c.files)
            write_file(scratch_path(&dir, f.first), f.second);
        int by_signal = c.listen.find(":0") != std::string::npos;
        scenario s = {c.listen, c.args, {{c.request, STEP_TIMEOUT_MS}}, by_signal};
        if (!by_signal)
            s.args.insert(s.args.end(), {"--count", "1"});
        run(s);
        EXPECT_STREQ(outcome_name(result->exchange[0].outcome), "closed");
        EXPECT_EQ(reply_text(result->exchange[0]), c.reply);
        // The capture is read after the simulator has ended, so it is complete by then.
        EXPECT_EQ(file("capture"), c.captured.empty() ? c.request : c.captured);
        // A new directory for each case, so that a ready file, capture or log of one case is not
        // taken for that of the next.
        remove_scratch_dir(&dir);
        ASSERT_TRUE(make_scratch_dir(&dir));
    }
}

TEST_F(SimTest, AddressFileReadAtEachRequest)
{
    write_file(scratch_path(&dir, "address"), "192.0.2.1\n");
    run({LISTEN,
         {"--address-file", "address", "--count", "2"},
         {{CHECKIP_REQUEST, STEP_TIMEOUT_MS},
          {CHECKIP_REQUEST, STEP_TIMEOUT_MS, "address", "192.0.2.222\r\n"}},
         0});
    // page puts the closing tag right after the address, so a line end left over from the file, LF
    // or CRLF, would make the search fail.
    EXPECT_NE(reply_text(result->exchange[0]).find(page("192.0.2.1")), std::string::npos);
    EXPECT_NE(reply_text(result->exchange[1]).find(page("192.0.2.222")), std::string::npos);
}

// Null credentials leave the Authorization line out altogether, which is different from sending a
// wrong one.
std::string update_request(const std::string &target, const char *credentials)
{
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: update.kelvra.test\r\n";
    if (credentials != nullptr)
        request += std::string("Authorization: Basic ") + credentials + "\r\n";
    return request + "Accept: */*\r\n\r\n";
}

std::string update_path(const std::string &host, const std::string &address)
{
    return "/nic/update?system=kelvra&hostname=" + host + "&myip=" + address +
           "&wildcard=OFF&backmx=NO&offline=NO";
}

// The steps go to one simulator in table order, and what an answer should be can depend on the
// updates before it.
struct update_step {
    const char *name;
    std::string target;
    const char *credentials; // Base64 of user:password, or null for no Authorization line
    const char *status_line;
    const char *body;
};

TEST_F(SimTest, UpdateAnswersAndRecord)
{
    const char *good = "dGVzdDpzZWNyZXQ=";           // test:secret
    const char *wrong_password = "dGLezFf4cx3xUd=="; // test:wrong
    const char *wrong_user = "dGYsaCIvOjFyZ6HogV=="; // tester:secret
    const char *ok = "HTTP/1.0 200 OK";
    const char *refused = "HTTP/1.0 401 Unauthorized";
    const update_step steps[] = {
        {"new host", update_path("home.kelvra.test", "192.0.2.10"), good, ok, "good 192.0.2.10"},
        {"same address", update_path("home.kelvra.test", "192.0.2.10"), good, ok,
         "nochg 192.0.2.10"},
        {"changed address", update_path("home.kelvra.test", "192.0.2.11"), good, ok,
         "good 192.0.2.11"},
        {"host from the record file", update_path("office.kelvra.test", "192.0.2.99"), good, ok,
         "nochg 192.0.2.99"},
        {"wrong password changes nothing", update_path("home.kelvra.test", "192.0.2.50"),
         wrong_password, refused, "badauth"},
        {"no credentials", update_path("home.kelvra.test", "192.0.2.50"), nullptr, refused,
         "badauth"},
        {"wrong user", update_path("home.kelvra.test", "192.0.2.50"), wrong_user, refused,
         "badauth"},
        {"no colon between user and password", update_path("home.kelvra.test", "192.0.2.50"),
         "dGTdfG1mZZOdCZY=", refused, "badauth"}, // test_secret
        {"credentials not Base64", update_path("home.kelvra.test", "192.0.2.50"),
         "dGVzd!==", refused, "badauth"},
        {"no hostname", "/nic/update?system=kelvra&myip=192.0.2.12", good, ok, "notfqdn"},
        {"empty hostname", "/nic/update?hostname=&myip=192.0.2.12", good, ok, "notfqdn"},
        {"host not allowed", update_path("other.kelvra.test", "192.0.2.12"), good, ok, "nohost"},
        {"other path", "/nic/updates?hostname=home.kelvra.test", good, "HTTP/1.0 404 Not Found",
         "not found"},
        {"host name in capitals", update_path("HOME.kelvra.test", "192.0.2.11"), good, ok,
         "nochg 192.0.2.11"},
        {"no myip: the peer's address", "/nic/update?hostname=office.kelvra.test", good, ok,
         "good 127.0.0.9"},
    };
    const size_t count = sizeof steps / sizeof steps[0];
    // run_in_child drops steps beyond MAX_EXCHANGES. The simulator would then wait for requests
    // that never come, because --count is the number of steps.
    static_assert(sizeof steps / sizeof steps[0] <= MAX_EXCHANGES, "too many steps");
    // Must exist before the simulator starts. It gives office an address no request has set, so
    // that step's nochg can come only from the file.
    write_file(scratch_path(&dir, "record"), "office.kelvra.test 192.0.2.99\n");
    scenario s = {LISTEN,
                  {"--role", "update", "--record", "record", "--hosts-allowed",
                   "home.kelvra.test,office.kelvra.test", "--count", std::to_string(count)},
                  {},
                  0};
    for (const update_step &step : steps)
        s.steps.push_back({update_request(step.target, step.credentials), STEP_TIMEOUT_MS});
    run(s);
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(steps[i].name);
        std::string reply = reply_text(result->exchange[i]);
        // The ASSERT protects the lines below: with npos, head_end + 4 would wrap to a small
        // offset and compare the wrong text.
        size_t head_end = reply.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << reply;
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), steps[i].status_line);
        EXPECT_EQ(reply.substr(head_end + 4), steps[i].body);
        // A missing header gives npos, which is not below head_end, and a match inside the body
        // does not count either.
        bool challenged = reply.find("\r\nWWW-Authenticate: Basic ") < head_end;
        // This compares pointers, not text. It works because the table uses the variable refused
        // itself; a row with its own literal of the same words might not match.
        EXPECT_EQ(challenged, steps[i].status_line == refused);
    }
    // office keeps its place from the seeded file and ends with the client's address from the last
    // step. home is added after it, with one line despite several updates.
    EXPECT_EQ(file("record"), "office.kelvra.test 127.0.0.9\nhome.kelvra.test 192.0.2.11\n");
}

// With total at 0 the reply must match in full. With total set, reply is just the beginning, for
// bodies larger than an exchange_result keeps.
struct fault_case {
    const char *fault;
    int outcome;
    std::string reply; // the exact bytes received, or, with total set, their first part
    size_t total = 0;  // bytes received in all; 0: the size of reply
    long min_ms = 0;   // the exchange takes at least this long
    std::vector<std::string> more_args = {};
    int timeout_ms = STEP_TIMEOUT_MS;
};

TEST_F(SimTest, Misbehaviours)
{
    const std::string length_head = STATUS_OK + HTML + "Content-Length: ";
    const std::string chunked_head = STATUS_OK + HTML + "Transfer-Encoding: chunked\r\n\r\n";
    // The name, colon and space take 11 bytes and the line end 2, so with 4987 letters the whole
    // line is 5000 bytes.
    const std::string padding = "X-Padding: " + std::string(5000 - 13, 'p') + "\r\n";
    // The body is announced as 1 MiB and begins with PAGE. Taking PAGE's size off again leaves the
    // head, 69 bytes, so the expected total is 1048645.
    const std::string huge_start = length_head + "1048576\r\n\r\n" + PAGE;
    // One byte at a time with 2 ms between them: the 170 bytes of NORMAL_REPLY have 169 pauses, so
    // at least 338 ms.
    const long drip_ms = 2 * static_cast<long>(NORMAL_REPLY.size() - 1);
    // substr(17) drops the status line, which is 17 bytes with its line end. The cut-off bodies
    // announce 169 bytes, a9 in hex, but send the 105 of PAGE, so the connection ends 64 bytes
    // short. The stall case waits 300 ms instead of 5000 to keep the run short.
    const fault_case cases[] = {
        {"refuse", OUTCOME_REFUSED, ""},
        {"reset", OUTCOME_RESET, ""},
        {"stall", OUTCOME_TIMEOUT, "", 0, 0, {}, 300},
        {"close-mid-status", OUTCOME_CLOSED, "HTTP/1.0 2"},
        {"close-mid-headers", OUTCOME_CLOSED, STATUS_OK + "Content-Type: text/html\r"},
        {"close-mid-body", OUTCOME_CLOSED, length_head + "169\r\n\r\n" + PAGE},
        {"close-mid-chunk", OUTCOME_CLOSED, chunked_head + "a9\r\n" + PAGE},
        {"drip", OUTCOME_CLOSED, NORMAL_REPLY, 0, drip_ms, {"--drip-ms", "2"}},
        // 64 KiB a millisecond: the 1 MiB body and its head in 17 steps, 16 pauses.
        {"drip",
         OUTCOME_CLOSED,
         huge_start,
         huge_start.size() - PAGE.size() + 1048576,
         16,
         {"--drip-ms", "1", "--drip-bytes", "65536", "--body-bytes", "1048576"}},
        {"long-header", OUTCOME_CLOSED, STATUS_OK + padding + NORMAL_REPLY.substr(17)},
        {"huge-body", OUTCOME_CLOSED, huge_start, huge_start.size() - PAGE.size() + 1048576},
        {"big-length", OUTCOME_CLOSED, length_head + "2147483647\r\n\r\n" + PAGE},
        {"neg-chunk", OUTCOME_CLOSED, chunked_head + "-5\r\n" + PAGE + "\r\n0\r\n\r\n"},
        {"overflow-chunk", OUTCOME_CLOSED, chunked_head + "fffffffff0\r\n" + PAGE},
        {"no-blank-status", OUTCOME_CLOSED, "HTTP/1.0-200\r\n" + NORMAL_REPLY.substr(17)},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.fault);
        // A refused connection is never served, so that simulator cannot end by --count.
        int by_signal = c.outcome == OUTCOME_REFUSED;
        scenario s = {
            LISTEN, {"--misbehave", c.fault}, {{CHECKIP_REQUEST, c.timeout_ms}}, by_signal};
        s.args.insert(s.args.end(), c.more_args.begin(), c.more_args.end());
        if (!by_signal)
            s.args.insert(s.args.end(), {"--count", "1"});
        run(s);
        const exchange_result &x = result->exchange[0];
        EXPECT_STREQ(outcome_name(x.outcome), outcome_name(c.outcome));
        // total counts bytes that were not stored, so the 1 MiB replies are checked for size
        // although only their first 16384 bytes are kept.
        EXPECT_EQ(x.total, c.total != 0 ? c.total : c.reply.size());
        // For replies given in full the cut hides nothing, because the check of total above
        // already rules out extra bytes.
        EXPECT_EQ(reply_text(x).substr(0, c.reply.size()), c.reply);
        // Checks the lower bound alone, since a busy machine may take longer.
        EXPECT_GE(x.elapsed_ms, c.min_ms);
        // Apart from the refused connection the whole request must have been captured, so a fault
        // may begin only after the request has been read, even for reset and stall.
        EXPECT_EQ(file("capture"), by_signal ? "" : CHECKIP_REQUEST);
        remove_scratch_dir(&dir);
        ASSERT_TRUE(make_scratch_dir(&dir));
    }
}

TEST_F(SimTest, GarbageIsBinaryAndSized)
{
    run({LISTEN,
         {"--misbehave", "garbage", "--count", "1"},
         {{CHECKIP_REQUEST, STEP_TIMEOUT_MS}},
         0});
    const exchange_result &x = result->exchange[0];
    EXPECT_STREQ(outcome_name(x.outcome), "closed");
    // Below REPLY_KEEP, so bytes holds the complete reply for the searches that follow.
    ASSERT_EQ(x.total, 4096u);
    std::string bytes = reply_text(x);
    // A zero byte and 0xff show that the reply is no text, and the last check that it does not
    // look like a status line.
    EXPECT_NE(bytes.find('\0'), std::string::npos);
    EXPECT_NE(bytes.find('\xff'), std::string::npos);
    EXPECT_NE(bytes.compare(0, 5, "HTTP/"), 0);
}

// handshake_ok and verify are separate because the client goes on after a failed verification: an
// expired certificate still gives a handshake, a reply and a full capture.
struct tls_case {
    const char *name;
    std::vector<std::string> args;
    int client_version;
    int outcome;
    bool handshake_ok;
    const char *protocol;  // with a handshake: the one agreed on
    const char *verify;    // with a handshake: what verifying the server's chain and name gave
    bool captured_request; // the capture holds the request, else what came first (a ClientHello)
    int timeout_ms = STEP_TIMEOUT_MS;
};

// serving("good") gives --tls-cert pki/good.pem --tls-key pki/good.key and then the options in
// more. The paths are relative to the scratch directory, the simulator's working directory.
std::vector<std::string> serving(const char *leaf, std::vector<std::string> more = {})
{
    std::string base = std::string("pki/") + leaf;
    std::vector<std::string> args = {"--tls-cert", base + ".pem", "--tls-key", base + ".key"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST_F(SimTest, TlsCertificatesProtocolsAndStall)
{
    const char ok[] = "ok";
    // The verify texts are the TLS library's own wording, so a release that words them differently
    // breaks the comparison. stranger sends its leaf alone, so the issuer is not found; with
    // stranger-chain the client reaches the root but does not trust it. Where the versions do not
    // overlap, the handshake fails and both texts stay empty.
    const tls_case cases[] = {
        {"good, TLS 1.3", serving("good"), TLS1_3_VERSION, OUTCOME_CLOSED, true, "TLSv1.3", ok,
         true},
        {"good, TLS 1.2", serving("good"), TLS1_2_VERSION, OUTCOME_CLOSED, true, "TLSv1.2", ok,
         true},
        {"expired", serving("expired"), TLS1_3_VERSION, OUTCOME_CLOSED, true, "TLSv1.3",
         "certificate has expired", true},
        {"not yet valid", serving("future"), TLS1_3_VERSION, OUTCOME_CLOSED, true, "TLSv1.3",
         "certificate is not yet valid", true},
        {"unknown authority", serving("stranger"), TLS1_3_VERSION, OUTCOME_CLOSED, true, "TLSv1.3",
         "unable to get local issuer certificate", true},
        {"chain up to an unknown root",
         {"--tls-cert", "pki/stranger-chain.pem", "--tls-key", "pki/stranger.key"},
         TLS1_3_VERSION,
         OUTCOME_CLOSED,
         true,
         "TLSv1.3",
         "self-signed certificate in certificate chain",
         true},
        {"self-signed", serving("selfsigned"), TLS1_3_VERSION, OUTCOME_CLOSED, true, "TLSv1.3",
         "self-signed certificate", true},
        {"wrong name", serving("wrongname"), TLS1_3_VERSION, OUTCOME_CLOSED, true, "TLSv1.3",
         "hostname mismatch", true},
        {"old protocols, TLS 1.1 client", serving("good", {"--tls-protocol", "old"}),
         TLS1_1_VERSION, OUTCOME_CLOSED, true, "TLSv1.1", ok, true},
        {"old protocols, TLS 1.0 client", serving("good", {"--tls-protocol", "old"}), TLS1_VERSION,
         OUTCOME_CLOSED, true, "TLSv1", ok, true},
        {"old protocols, TLS 1.2 client", serving("good", {"--tls-protocol", "old"}),
         TLS1_2_VERSION, OUTCOME_ERROR, false, "", "", false},
        {"TLS 1.2 only, TLS 1.2 client", serving("good", {"--tls-protocol", "tls12"}),
         TLS1_2_VERSION, OUTCOME_CLOSED, true, "TLSv1.2", ok, true},
        {"TLS 1.2 only, TLS 1.3 client", serving("good", {"--tls-protocol", "tls12"}),
         TLS1_3_VERSION, OUTCOME_ERROR, false, "", "", false},
        {"modern protocols, TLS 1.1 client", serving("good"), TLS1_1_VERSION, OUTCOME_ERROR, false,
         "", "", false},
        {"stall in the handshake",
         {"--misbehave", "handshake-stall"},
         TLS1_3_VERSION,
         OUTCOME_TIMEOUT,
         false,
         "",
         "",
         false,
         300},
        // A plain server answers the ClientHello with an HTTP error, which is no ServerHello.
        {"plain server", {}, TLS1_3_VERSION, OUTCOME_ERROR, false, "", "", false},
    };
    // The same name goes into the certificates, is sent to the server and is checked by the
    // client, so "hostname mismatch" can come only from the wrongname certificate.
    const char *const names[] = {"checkip.kelvra.test"};
    for (const tls_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string pki = scratch_path(&dir, "pki");
        char why[256] = "";
        // The certificates are made anew for each case, because the scratch directory is replaced
        // at the end of the loop.
        ASSERT_EQ(mkdir(pki.c_str(), 0755), 0);
        ASSERT_TRUE(make_test_pki(pki.c_str(), names, 1, why, sizeof why)) << why;
        exchange_step step = {CHECKIP_REQUEST, c.timeout_ms};
        step.tls_version = c.client_version;
        // Relative here, since run_in_child puts the scratch directory in front of it.
        step.tls_trust = "pki/ca.pem";
        step.tls_name = names[0];
        scenario s = {"127.0.0.2:443", c.args, {step}, 0};
        // A connection whose handshake fails must count as well; otherwise the simulator would not
        // end by itself and run would report it.
        s.args.insert(s.args.end(), {"--count", "1"});
        run(s);
        const exchange_result &x = result->exchange[0];
        EXPECT_STREQ(outcome_name(x.outcome), outcome_name(c.outcome)) << x.tls_error;
        EXPECT_EQ(x.tls_handshake_ok != 0, c.handshake_ok) << x.tls_error;
        EXPECT_STREQ(x.tls_protocol, c.protocol);
        EXPECT_STREQ(x.tls_verify, c.verify);
        // Without a handshake no application data can arrive, so the reply must be empty.
        EXPECT_EQ(reply_text(x), c.handshake_ok ? NORMAL_REPLY : "");
        std::string captured = file("capture");
        if (c.captured_request) {
            EXPECT_EQ(captured, CHECKIP_REQUEST);
        } else {
            // No readable request may appear here. What was captured is either nothing or starts
            // with 0x16, the record type of a TLS handshake message.
            EXPECT_EQ(captured.find("GET "), std::string::npos);
            EXPECT_TRUE(captured.empty() || captured[0] == '\x16') << captured;
        }
        remove_scratch_dir(&dir);
        ASSERT_TRUE(make_scratch_dir(&dir));
    }
}

// What does not begin with a method is answered at once, as a plain server would.
TEST_F(SimTest, NonRequestAnsweredWith400)
{
    // The length of 10 is given because the literal contains zero bytes. There is no line end in
    // it, so the answer must come without waiting for a blank line, or the step would time out.
    const std::string hello("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10);
    run({LISTEN, {"--count", "1"}, {{hello, STEP_TIMEOUT_MS}}, 0});
    const exchange_result &x = result->exchange[0];
    EXPECT_STREQ(outcome_name(x.outcome), outcome_name(OUTCOME_CLOSED));
    // The body "bad request" is 11 bytes, 13 with its line end, as Content-Length says.
    EXPECT_EQ(reply_text(x), "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\n"
                             "Content-Length: 13\r\n\r\nbad request\r\n");
    EXPECT_EQ(file("capture"), hello);
}

// message is a part of the expected error text and is searched for in stderr, so the words around
// it may change freely.
struct option_case {
    std::vector<std::string> args;
    const char *message;
};

// Needs no namespace: each of these must be refused before any socket is opened.
TEST(SimOptions, RefusedBeforeListening)
{
    // 65536 is one above the highest port. With "ssl3" the unknown value must be reported rather
    // than the missing --tls-cert, so the value is judged before the options are checked against
    // each other.
    const option_case cases[] = {
        {{"--listen", "10.1.2.3:80"}, "only 127.0.0.0/8 is allowed"},
        {{"--listen", "0.0.0.0:80"}, "only 127.0.0.0/8 is allowed"},
        {{"--listen", "localhost:80"}, "with a dotted quad"},
        {{"--listen", "127.0.0.2:65536"}, "with a dotted quad"},
        {{"--role", "update"}, "--listen is required"},
        {{"--listen", "127.0.0.2:80", "--role", "dns"}, "unknown value \"dns\" for --role"},
        {{"--listen", "127.0.0.2:80", "--misbehave", "explode"}, "unknown value"},
        {{"--listen", "127.0.0.2:80", "--count"}, "has no value"},
        {{"--listen", "127.0.0.2:80", "--count", "0"}, "--count wants a number"},
        {{"--listen", "127.0.0.2:80", "--status", "2x"}, "--status wants a number"},
        {{"--listen", "127.0.0.2:80", "--address", "1.2.3.4", "--address-file", "f"},
         "exclude each other"},
        {{"--listen", "127.0.0.2:80", "--colour", "red"}, "unknown option \"--colour\""},
        {{"--listen", "127.0.0.2:443", "--tls-cert", "good.pem"}, "go together"},
        {{"--listen", "127.0.0.2:443", "--tls-key", "good.key"}, "go together"},
        {{"--listen", "127.0.0.2:443", "--tls-protocol", "old"}, "wants --tls-cert"},
        {{"--listen", "127.0.0.2:443", "--tls-protocol", "ssl3"}, "unknown value \"ssl3\""},
    };
    // A plain TEST has no fixture, so it makes and removes its directory itself, and it is not
    // skipped where namespaces are missing.
    scratch_dir dir = {""};
    ASSERT_TRUE(make_scratch_dir(&dir));
    std::string err = scratch_path(&dir, "stderr");
    for (const option_case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<const char *> argv = {KELVRA_SIM_PATH};
        for (const std::string &a : c.args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        char why[256] = "";
        pid_t pid = start_process(argv.data(), dir.path, nullptr, err.c_str(), why, sizeof why);
        ASSERT_GT(pid, 0) << why;
        int status = 0;
        // A simulator that wrongly accepted its options would start listening and not exit, so
        // this wait is what catches it.
        ASSERT_TRUE(wait_child(pid, 5000, &status));
        // Code 2 together with the message shows a deliberate refusal; a crash would give -1 here.
        EXPECT_EQ(exit_code(status), 2);
        EXPECT_NE(read_file(err).find(c.message), std::string::npos) << read_file(err);
    }
    remove_scratch_dir(&dir);
}

} // namespace
