// The agent's TLS layer under sogets(), against a TLS peer of the test's own in a private
// network namespace: each way a verified connection can end after the request.
#include "net/connect.h"
#include "net/sockio.h"
#include "net_fixture.h"
#include "platform/sock.h"
#include "platform/watch_state.h"
#include "testbed/test_pki.h"
#include "tls/tls.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>

namespace
{

const char PEER_NAME[] = "tls.kelvra.test";
const char HOSTS[] = "127.0.0.1 localhost\n127.0.0.6 tls.kelvra.test\n";
const char REPLY[] = "HTTP/1.0 200 OK\r\n\r\ngood 203.0.113.45\n";
constexpr int PEER_PORT = 4433;
constexpr int LINE_SIZE = 256;
constexpr int TROUBLE_SIZE = 160;

// How the peer ends the connection once it has read the request.
enum class ending { tls_close, bare_close, reset, silence };

struct session_case {
    const char *name;
    ending end;
    // Lines the client reads before the end: the reply's, or none when the peer says nothing.
    int lines;
    const char *last_line;
};

const session_case session_cases[] = {
    {"TlsClose", ending::tls_close, 3, "Zero bytes received in sogetc()."},
    {"CloseWithoutTlsClose", ending::bare_close, 3,
     "*** ERROR in sogetc() - TLS with \"tls.kelvra.test\" ended without its closing message."},
    {"Reset", ending::reset, 0, "Connection closed by server."},
    {"SilenceCancelled", ending::silence, 0, "*** ERROR 10004 in sogetc() reading socket %d."},
};

struct session_outcome {
    int32_t started;
    int32_t connected;
    int32_t lines;
    int32_t after_end;
    int32_t active_after;
    int32_t handle;
    char trouble[TROUBLE_SIZE];
};

const session_case *current = nullptr;

void keep(char *trouble, const std::string &text)
{
    if (trouble[0] == '\0' && !text.empty())
        snprintf(trouble, TROUBLE_SIZE, "%s", text.c_str());
}

// The peer listens on 127.0.0.6, or with ipv6_peer on every IPv6 address of the namespace.
bool ipv6_peer = false;

int listen_on_peer_address()
{
    int fd = socket(ipv6_peer ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(PEER_PORT);
    address.sin_addr.s_addr = inet_addr("127.0.0.6");
    struct sockaddr_in6 address6 = {};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(PEER_PORT);
    address6.sin6_addr = in6addr_any;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if ((ipv6_peer
             ? bind(fd, reinterpret_cast<struct sockaddr *>(&address6), sizeof address6)
             : bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address)) != 0 ||
        listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The peer's certificate for PEER_NAME from the test authority, with its key; null without.
SSL_CTX *peer_context()
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (context != nullptr &&
        (SSL_CTX_use_certificate_chain_file(context, "pki/good.pem") != 1 ||
         SSL_CTX_use_PrivateKey_file(context, "pki/good.key", SSL_FILETYPE_PEM) != 1)) {
        SSL_CTX_free(context);
        context = nullptr;
    }
    return context;
}

// Serves one connection: handshake, the request up to its blank line, then the case's end.
void serve(int listen_fd, SSL_CTX *context, std::atomic<int> *requested, std::atomic<bool> *done,
           char *trouble)
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    SSL *ssl = fd >= 0 ? SSL_new(context) : nullptr;
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        keep(trouble, "the peer's handshake failed");
        requested->store(-1);
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            close(fd);
        return;
    }
    std::string request;
    char chunk[LINE_SIZE];
    int n;
    while (request.find("\r\n\r\n") == std::string::npos &&
           (n = SSL_read(ssl, chunk, sizeof chunk)) > 0)
        request.append(chunk, static_cast<size_t>(n));
    requested->store(1);
    if (current->lines > 0)
        SSL_write(ssl, REPLY, static_cast<int>(strlen(REPLY)));
    switch (current->end) {
    case ending::tls_close:
        SSL_shutdown(ssl);
        break;
    case ending::reset: {
        struct linger abort_close = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        break;
    }
    case ending::silence:
        while (!done->load())
            usleep(1000);
        break;
    case ending::bare_close:
        break;
    }
    close(fd);
    SSL_free(ssl);
}

// True while the process's main thread is blocked in poll, where a TLS read waits.
bool main_thread_polls()
{
    std::string text =
        nettest::read_file("/proc/self/task/" + std::to_string(getpid()) + "/syscall");
    long call = strtol(text.c_str(), nullptr, 10);
    return !text.empty() && (call == SYS_poll || call == SYS_ppoll);
}

session_outcome run_session()
{
    session_outcome out = {};
    signal(SIGPIPE, SIG_IGN);
    char why[TROUBLE_SIZE] = "";
    const char *names[] = {PEER_NAME};
    if (mkdir("pki", 0755) != 0 || !make_test_pki("pki", names, 1, why, sizeof why)) {
        keep(out.trouble, std::string("test authority: ") + why);
        return out;
    }
    out.started = tls_start("pki/ca.pem");
    SSL_CTX *context = peer_context();
    int listen_fd = listen_on_peer_address();
    if (out.started != 1 || context == nullptr || listen_fd < 0) {
        keep(out.trouble, "the peer cannot be set up");
        return out;
    }
    std::atomic<int> requested{0};
    std::atomic<bool> done{false};
    std::thread peer(serve, listen_fd, context, &requested, &done, out.trouble);

    out.connected = connect_socket(PEER_NAME, PEER_PORT) == 1 && tls_handshake(PEER_NAME) == 1;
    out.handle = active_socket;
    if (out.connected == 1 && soputs("GET / HTTP/1.0\r\n", 1, nullptr) == 1 &&
        soputs("\r\n", 0, nullptr) == 1) {
        while (requested.load() == 0)
            usleep(1000);
        std::thread canceller;
        if (current->end == ending::silence)
            canceller = std::thread([] {
                // The cancel that the Monitor Thread sends at 30 seconds, once the read waits.
                while (!main_thread_polls())
                    usleep(1000);
                plat::so_cancel(active_socket);
            });
        char line[LINE_SIZE];
        while (sogets(line, sizeof line) > 0)
            out.lines++;
        out.after_end = sogets(line, sizeof line);
        if (canceller.joinable())
            canceller.join();
    }
    out.active_after = active_socket;
    done.store(true);
    peer.join();
    close(listen_fd);
    SSL_CTX_free(context);
    return out;
}

class tls_session : public nettest::logged_test, public ::testing::WithParamInterface<session_case>
{
};

TEST_P(tls_session, ends_with_its_own_line_and_leaves_nothing_open)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const session_case &c = GetParam();
    current = &c;
    session_outcome out;
    ASSERT_EQ(nettest::run_in_private_netns(dir_, HOSTS, run_session, &out), "");
    EXPECT_STREQ(out.trouble, "");
    EXPECT_EQ(out.started, 1);
    EXPECT_EQ(out.connected, 1);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.after_end, -1);
    EXPECT_EQ(out.active_after, -1);

    std::vector<std::string> texts = log_texts();
    std::string last = c.last_line;
    size_t handle_at = last.find("%d");
    if (handle_at != std::string::npos)
        last.replace(handle_at, 2, std::to_string(out.handle));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), last) << nettest::joined(texts);
    EXPECT_EQ(nettest::find_text(texts, std::string("Secured connection to \"") + PEER_NAME +
                                            "\": TLSv1.3, cipher TLS_AES_256_GCM_SHA384, "
                                            "certificate subject \"/O=KELVRA tests/CN=" +
                                            PEER_NAME + "\"."),
              5)
        << nettest::joined(texts);
}

// -- The name the peer is asked by ----------------------------------------------------------

constexpr int NAME_SIZE = 64;

struct sni_outcome {
    int32_t connected;
    int32_t sni_given;
    char sni[NAME_SIZE];
    char trouble[TROUBLE_SIZE];
};

const char *sni_host = nullptr;

sni_outcome run_handshake_by(const char *host)
{
    sni_outcome out = {};
    // As in the agent: a peer gone away makes a write fail, not the process end.
    signal(SIGPIPE, SIG_IGN);
    char why[TROUBLE_SIZE] = "";
    const char *names[] = {PEER_NAME, "fd00:1::2"};
    SSL_CTX *context = nullptr;
    int listen_fd = -1;
    if (ipv6_peer) {
        keep(out.trouble, nettest::add_loopback_address6("fd00:1::2"));
        keep(out.trouble, nettest::add_loopback_address6("fd00:1::3"));
    }
    if (mkdir("pki", 0755) != 0 ||
        !make_test_pki("pki", names, ipv6_peer ? 2 : 1, why, sizeof why) ||
        tls_start("pki/ca.pem") != 1 || (context = peer_context()) == nullptr ||
        (listen_fd = listen_on_peer_address()) < 0) {
        keep(out.trouble, std::string("set-up failed ") + why);
        return out;
    }
    std::thread peer([&] {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        SSL *ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1)
            SSL_shutdown(ssl);
        const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        out.sni_given = name != nullptr;
        snprintf(out.sni, sizeof out.sni, "%s", name != nullptr ? name : "");
        SSL_free(ssl);
        close(fd);
    });
    connect_families = ipv6_peer ? FAMILIES_IPV6 : FAMILIES_IPV4;
    out.connected = connect_socket(host, PEER_PORT) == 1 && tls_handshake(host) == 1;
    connect_families = FAMILIES_IPV4;
    close_active_socket();
    peer.join();
    close(listen_fd);
    SSL_CTX_free(context);
    return out;
}

sni_outcome handshake_by_current_host()
{
    return run_handshake_by(sni_host);
}

class tls_peer_name : public nettest::logged_test
{
};

TEST_F(tls_peer_name, a_name_goes_out_as_sni_and_an_address_never_does)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    struct name_case {
        const char *host;
        bool connects;
        bool sni_given;
        const char *last_line;
    };
    const name_case cases[] = {
        {PEER_NAME, true, true,
         "Secured connection to \"tls.kelvra.test\": TLSv1.3, cipher TLS_AES_256_GCM_SHA384, "
         "certificate subject \"/O=KELVRA tests/CN=tls.kelvra.test\"."},
        // The certificate names no address, so an address is refused as not its name.
        {"127.0.0.6", false, false,
         "*** ERROR in tls_handshake() - TLS with \"127.0.0.6\": name mismatch."},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.host);
        sni_host = c.host;
        sni_outcome out;
        ASSERT_EQ(nettest::run_in_private_netns(dir_, HOSTS, handshake_by_current_host, &out), "");
        EXPECT_STREQ(out.trouble, "");
        EXPECT_EQ(out.connected, c.connects ? 1 : 0);
        EXPECT_EQ(out.sni_given, c.sni_given ? 1 : 0);
        EXPECT_STREQ(out.sni, c.sni_given ? c.host : "");
        std::vector<std::string> texts = log_texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.last_line) << nettest::joined(texts);
        // Each case leaves a fresh scratch folder for the next one's test authority.
        std::filesystem::remove_all(dir_ + "/pki");
    }
}

TEST_F(tls_peer_name, an_ipv6_address_must_be_among_the_certificates_addresses)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    struct address_case {
        const char *host;
        bool connects;
        const char *last_line;
    };
    // The certificate holds tls.kelvra.test and the address fd00:1::2.
    const address_case cases[] = {
        {"fd00:1::2", true,
         "Secured connection to \"fd00:1::2\": TLSv1.3, cipher TLS_AES_256_GCM_SHA384, "
         "certificate subject \"/O=KELVRA tests/CN=tls.kelvra.test\"."},
        {"fd00:1::3", false,
         "*** ERROR in tls_handshake() - TLS with \"fd00:1::3\": name mismatch."},
    };
    ipv6_peer = true;
    for (const address_case &c : cases) {
        SCOPED_TRACE(c.host);
        sni_host = c.host;
        sni_outcome out;
        ASSERT_EQ(nettest::run_in_private_netns(dir_, HOSTS, handshake_by_current_host, &out), "");
        EXPECT_STREQ(out.trouble, "");
        EXPECT_EQ(out.connected, c.connects ? 1 : 0);
        // An address may never go out as the server name.
        EXPECT_EQ(out.sni_given, 0) << out.sni;
        std::vector<std::string> texts = log_texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.last_line) << nettest::joined(texts);
        std::filesystem::remove_all(dir_ + "/pki");
    }
    ipv6_peer = false;
}

// -- The system's trust store, read only where a chain needs it ----------------------------

const char SYSTEM_STORE[] = "/etc/ssl/certs";
const char SYSTEM_BUNDLE[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr int HANDSHAKES = 2;
constexpr size_t PATH_SIZE = 256;
constexpr size_t EVENTS_SIZE = 1024;

struct store_case {
    const char *name;
    const char *cert_dir;  // SSL_CERT_DIR, or null
    const char *cert_file; // SSL_CERT_FILE, or null
    // Whether the test authority joins the system store, as update-ca-certificates puts it
    // there, between the two handshakes of one running agent.
    bool added_between;
    bool first_secured;
    // The file watched for being opened at all, from tls_start() to the second handshake's end.
    const char *watched;
    bool watched_opened;
};

const store_case store_cases[] = {
    // The system store at first holds only the other authority, in its bundle and its directory.
    {"AuthorityAddedIsFoundAtTheNextHandshake", nullptr, nullptr, true, false, SYSTEM_BUNDLE,
     false},
    {"CertFileBundleIsRead", nullptr, "pki/ca.pem", false, true, "pki/ca.pem", true},
    {"CertDirIsSearchedInstead", "pki/store", nullptr, false, true, SYSTEM_BUNDLE, false},
};

struct store_outcome {
    int32_t started;
    int32_t secured[HANDSHAKES];
    int32_t watched_opened;
    char trouble[TROUBLE_SIZE];
};

void PrintTo(const store_case &c, std::ostream *os)
{
    *os << c.name;
}

const store_case *store_current = nullptr;

// Puts the authority in pem into a hashed directory, under "HASH.0", and, for the system
// store, at the end of its bundle, as update-ca-certificates does.
bool add_authority(const char *dir, const char *pem, bool to_bundle)
{
    FILE *source = fopen(pem, "r");
    X509 *authority =
        source != nullptr ? PEM_read_X509(source, nullptr, nullptr, nullptr) : nullptr;
    if (source != nullptr)
        fclose(source);
    if (authority == nullptr)
        return false;
    char hashed[PATH_SIZE];
    snprintf(hashed, sizeof hashed, "%s/%08lx.0", dir, X509_subject_name_hash(authority));
    X509_free(authority);
    std::string text = nettest::read_file(pem);
    std::ofstream(hashed, std::ios::binary) << text;
    if (to_bundle)
        std::ofstream(SYSTEM_BUNDLE, std::ios::binary | std::ios::app) << text;
    return nettest::read_file(hashed) == text;
}

store_outcome run_store_handshakes()
{
    store_outcome out = {};
    signal(SIGPIPE, SIG_IGN);
    const store_case &c = *store_current;
    char why[TROUBLE_SIZE] = "";
    const char *names[] = {PEER_NAME};
    SSL_CTX *context = nullptr;
    int listen_fd = -1;
    if (mkdir("pki", 0755) != 0 || !make_test_pki("pki", names, 1, why, sizeof why) ||
        !install_trust_store("pki/other-ca.pem", why, sizeof why) ||
        mkdir("pki/store", 0755) != 0 || !add_authority("pki/store", "pki/ca.pem", false) ||
        (context = peer_context()) == nullptr || (listen_fd = listen_on_peer_address()) < 0) {
        keep(out.trouble, std::string("set-up failed ") + why);
        return out;
    }
    // Each case sets the variables it names and no others, whatever the test's caller set.
    const char *const variables[][2] = {{"SSL_CERT_DIR", c.cert_dir},
                                        {"SSL_CERT_FILE", c.cert_file}};
    for (const auto &variable : variables)
        if (variable[1] != nullptr ? setenv(variable[0], variable[1], 1) : unsetenv(variable[0]))
            keep(out.trouble, std::string("cannot set ") + variable[0]);
    // The test's own writes to the store are not watched: only the agent's opens count.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int watched = -1;
    auto watching = [&](bool on) {
        alignas(struct inotify_event) char events[EVENTS_SIZE];
        ssize_t length = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
            out.watched_opened |= (event->mask & IN_OPEN) != 0;
            at += static_cast<ssize_t>(sizeof *event + event->len);
        }
        if (on)
            return (watched = inotify_add_watch(watch, c.watched, IN_OPEN)) >= 0;
        return inotify_rm_watch(watch, watched) == 0;
    };
    if (watch < 0 || !watching(true)) {
        keep(out.trouble, std::string("cannot watch ") + c.watched);
        return out;
    }
    std::thread peer([&] {
        for (int k = 0; k < HANDSHAKES; k++) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            SSL *ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1)
                SSL_shutdown(ssl);
            SSL_free(ssl);
            close(fd);
        }
    });
    out.started = tls_start("");
    for (int k = 0; k < HANDSHAKES; k++) {
        if (k == 1 && c.added_between &&
            !(watching(false) && add_authority(SYSTEM_STORE, "pki/ca.pem", true) && watching(true)))
            keep(out.trouble, "cannot add the authority to the system store");
        out.secured[k] = connect_socket(PEER_NAME, PEER_PORT) == 1 && tls_handshake(PEER_NAME) == 1;
        close_active_socket();
    }
    peer.join();
    watching(false);
    close(watch);
    close(listen_fd);
    SSL_CTX_free(context);
    return out;
}

class tls_trust_store : public nettest::logged_test,
                        public ::testing::WithParamInterface<store_case>
{
};

TEST_P(tls_trust_store, is_searched_by_hash_at_each_handshake)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const store_case &c = GetParam();
    store_current = &c;
    store_outcome out;
    ASSERT_EQ(nettest::run_in_private_netns(dir_, HOSTS, run_store_handshakes, &out), "");
    EXPECT_STREQ(out.trouble, "");
    EXPECT_EQ(out.started, 1);
    EXPECT_EQ(out.secured[0], c.first_secured ? 1 : 0);
    EXPECT_EQ(out.secured[1], 1);
    EXPECT_EQ(out.watched_opened, c.watched_opened ? 1 : 0) << c.watched;
    std::vector<std::string> texts = log_texts();
    const std::string refused = std::string("*** ERROR in tls_handshake() - TLS with \"") +
                                PEER_NAME + "\": unknown issuer.";
    EXPECT_EQ(nettest::find_text(texts, refused) >= 0, !c.first_secured) << nettest::joined(texts);
}

INSTANTIATE_TEST_SUITE_P(net, tls_trust_store, ::testing::ValuesIn(store_cases),
                         [](const ::testing::TestParamInfo<store_case> &param) {
                             return std::string(param.param.name);
                         });

// -- Between cycles the context is let go and made again -----------------------------------

const char CAFILE[] = "pki/cafile.pem";
constexpr int REST_CYCLES = 3;
constexpr time_t PEER_WAIT_S = 10;

struct rest_case {
    const char *name;
    // The CA file's authority at start-up, and what becomes of the file after the first cycle
    // (null: it is removed); after the second it holds the right authority again.
    const char *first_authority;
    const char *then_authority;
    int32_t secured[REST_CYCLES];
    const char *logged; // why the cycle that failed did
};

void PrintTo(const rest_case &c, std::ostream *os)
{
    *os << c.name;
}

const rest_case rest_cases[] = {
    {"CafileReplacedIsTrustedAtTheNextCycle",
     "pki/other-ca.pem",
     "pki/ca.pem",
     {0, 1, 1},
     "*** ERROR in tls_handshake() - TLS with \"tls.kelvra.test\": unknown issuer."},
    {"CafileRemovedIsSaidAtTheNextCycle",
     "pki/ca.pem",
     nullptr,
     {1, 0, 1},
     "*** ERROR - \"CAFILE\" in \"KELVRA.INI\": \"pki/cafile.pem\" holds no usable "
     "certificate."},
};

struct rest_outcome {
    int32_t started;
    int32_t secured[REST_CYCLES];
    int32_t active_after[REST_CYCLES];
    // Whether the peer read the agent's closing message, per connection.
    int32_t closed_in_order[REST_CYCLES];
    char trouble[TROUBLE_SIZE];
};

const rest_case *rest_current = nullptr;

bool copy_file(const char *from, const char *to)
{
    std::string text = nettest::read_file(from);
    std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
    return !text.empty() && nettest::read_file(to) == text;
}

rest_outcome run_cycles_with_rest()
{
    rest_outcome out = {};
    signal(SIGPIPE, SIG_IGN);
    const rest_case &c = *rest_current;
    char why[TROUBLE_SIZE] = "";
    const char *names[] = {PEER_NAME};
    SSL_CTX *context = nullptr;
    int listen_fd = -1;
    if (mkdir("pki", 0755) != 0 || !make_test_pki("pki", names, 1, why, sizeof why) ||
        !copy_file(c.first_authority, CAFILE) || (context = peer_context()) == nullptr ||
        (listen_fd = listen_on_peer_address()) < 0) {
        keep(out.trouble, std::string("set-up failed ") + why);
        SSL_CTX_free(context);
        return out;
    }
    // One connection a cycle, even where the agent gives up before its handshake; a cycle
    // that never connects ends the peer's wait instead of hanging the test.
    struct timeval wait_limit = {PEER_WAIT_S, 0};
    setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
    std::thread peer([&] {
        for (int k = 0; k < REST_CYCLES; k++) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            SSL *ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            char byte;
            int got = SSL_accept(ssl) == 1 ? SSL_read(ssl, &byte, 1) : 1;
            if (got <= 0)
                out.closed_in_order[k] = SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN;
            SSL_free(ssl);
            close(fd);
        }
    });
    out.started = tls_start(CAFILE);
    for (int k = 0; k < REST_CYCLES; k++) {
        if (k > 0) {
            tls_rest();
            bool changed = k == 2 || c.then_authority != nullptr
                               ? copy_file(k == 2 ? "pki/ca.pem" : c.then_authority, CAFILE)
                               : unlink(CAFILE) == 0;
            if (!changed)
                keep(out.trouble, "cannot change the CA file");
        }
        out.secured[k] = connect_socket(PEER_NAME, PEER_PORT) == 1 && tls_handshake(PEER_NAME) == 1;
        out.active_after[k] = active_socket;
        close_active_socket();
    }
    peer.join();
    close(listen_fd);
    SSL_CTX_free(context);
    return out;
}

class tls_rest_between_cycles : public nettest::logged_test,
                                public ::testing::WithParamInterface<rest_case>
{
};

TEST_P(tls_rest_between_cycles, reads_the_trust_again_for_the_next_cycle)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const rest_case &c = GetParam();
    rest_current = &c;
    rest_outcome out;
    ASSERT_EQ(nettest::run_in_private_netns(dir_, HOSTS, run_cycles_with_rest, &out), "");
    EXPECT_STREQ(out.trouble, "");
    EXPECT_EQ(out.started, 1);
    for (int k = 0; k < REST_CYCLES; k++) {
        SCOPED_TRACE("cycle " + std::to_string(k));
        EXPECT_EQ(out.secured[k], c.secured[k]);
        // A cycle whose handshake failed, however early, leaves no connection open; one that
        // was secured ends with its closing message.
        EXPECT_EQ(out.active_after[k] >= 0, c.secured[k] == 1);
        EXPECT_EQ(out.closed_in_order[k], c.secured[k]);
    }
    std::vector<std::string> texts = log_texts();
    EXPECT_GE(nettest::find_text(texts, c.logged), 0) << nettest::joined(texts);
}

INSTANTIATE_TEST_SUITE_P(net, tls_rest_between_cycles, ::testing::ValuesIn(rest_cases),
                         [](const ::testing::TestParamInfo<rest_case> &param) {
                             return std::string(param.param.name);
                         });

// -- One request, one record -----------------------------------------------------------------

constexpr size_t REQUEST_SIZE = 4096;

struct record_case {
    const char *name;
    // The request's lines; all but the last are sent while the output is held.
    std::vector<std::string> lines;
    int records;
};

void PrintTo(const record_case &c, std::ostream *os)
{
    *os << c.name;
}

const record_case record_cases[] = {
    {"HeldLinesLeaveInOneRecord",
     {"GET / HTTP/1.0\r\n", "Host: tls.kelvra.test\r\n", "Accept: */*\r\n", "\r\n"},
     1},
    // A line longer than the agent holds goes out whole, after what was held before it.
    {"ALineLongerThanTheHoldLeavesWhole",
     {"GET / HTTP/1.0\r\n", "X-Long: " + std::string(3000, 'x') + "\r\n", "\r\n"},
     3},
};

struct record_outcome {
    int32_t sent;
    int32_t records;
    char request[REQUEST_SIZE];
    char trouble[TROUBLE_SIZE];
};

const record_case *record_current = nullptr;
std::atomic<int> records_read{0};

// Counts the records the peer reads: after the handshake, every record's outer type is
// application data.
void count_record(int write_p, int, int content_type, const void *bytes, size_t length, SSL *,
                  void *)
{
    if (write_p == 0 && content_type == SSL3_RT_HEADER && length > 0 &&
        static_cast<const unsigned char *>(bytes)[0] == SSL3_RT_APPLICATION_DATA)
        records_read++;
}

record_outcome run_held_request()
{
    record_outcome out = {};
    signal(SIGPIPE, SIG_IGN);
    char why[TROUBLE_SIZE] = "";
    const char *names[] = {PEER_NAME};
    SSL_CTX *context = nullptr;
    int listen_fd = -1;
    if (mkdir("pki", 0755) != 0 || !make_test_pki("pki", names, 1, why, sizeof why) ||
        tls_start("pki/ca.pem") != 1 || (context = peer_context()) == nullptr ||
        (listen_fd = listen_on_peer_address()) < 0) {
        keep(out.trouble, std::string("set-up failed ") + why);
        return out;
    }
    SSL_CTX_set_msg_callback(context, count_record);
    std::thread peer([&] {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        SSL *ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            records_read = 0;
            std::string request;
            char chunk[LINE_SIZE];
            int n;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = SSL_read(ssl, chunk, sizeof chunk)) > 0)
                request.append(chunk, static_cast<size_t>(n));
            out.records = records_read;
            snprintf(out.request, sizeof out.request, "%s", request.c_str());
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
    });
    const std::vector<std::string> &lines = record_current->lines;
    out.sent = connect_socket(PEER_NAME, PEER_PORT) == 1 && tls_handshake(PEER_NAME) == 1;
    hold_output(1);
    for (size_t k = 0; out.sent == 1 && k < lines.size(); k++) {
        if (k + 1 == lines.size())
            hold_output(0);
        out.sent = soputs(lines[k].c_str(), k == 0, nullptr);
    }
    char line[LINE_SIZE];
    while (sogets(line, sizeof line) > 0)
        continue;
    close_active_socket();
    peer.join();
    close(listen_fd);
    SSL_CTX_free(context);
    return out;
}

class tls_request_records : public nettest::logged_test,
                            public ::testing::WithParamInterface<record_case>
{
};

TEST_P(tls_request_records, carry_the_request_byte_for_byte)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const record_case &c = GetParam();
    record_current = &c;
    record_outcome out;
    ASSERT_EQ(nettest::run_in_private_netns(dir_, HOSTS, run_held_request, &out), "");
    EXPECT_STREQ(out.trouble, "");
    EXPECT_EQ(out.sent, 1);
    std::string whole;
    for (const std::string &line : c.lines)
        whole += line;
    EXPECT_EQ(out.request, whole);
    EXPECT_EQ(out.records, c.records);
    // Each line is logged as it is given, held or not.
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(nettest::count_prefixed(texts, "CREQ> ") + nettest::count_prefixed(texts, "CHDR> "),
              static_cast<int>(c.lines.size()))
        << nettest::joined(texts);
}

INSTANTIATE_TEST_SUITE_P(net, tls_request_records, ::testing::ValuesIn(record_cases),
                         [](const ::testing::TestParamInfo<record_case> &param) {
                             return std::string(param.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(net, tls_session, ::testing::ValuesIn(session_cases),
                         [](const ::testing::TestParamInfo<session_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
