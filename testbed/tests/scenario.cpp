/*
 * Runs a simulator and a scripted client in a forked child with its own network namespace, and
 * passes what happened back through shared memory. run_scenario clears the result and forks; the
 * child enters the namespace, starts the simulator, waits until it is ready, performs the steps in
 * order and stores each exchange in its slot. The parent waits with a time limit and adds a
 * failure text if the child ended badly without giving one. The result must come from
 * scenario_memory, as ordinary memory would be copied by the fork. Plain and TLS exchanges share
 * the connecting and byte-keeping code.
 */
#include "testbed/tests/scenario.h"

#include "testbed/netns.h"
#include "testbed/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr int READY_TIMEOUT_MS = 5000;
constexpr int SIM_END_TIMEOUT_MS = 5000;
constexpr int CHILD_TIMEOUT_MS = 60000;
constexpr int EXIT_NO_NAMESPACE = 77;
constexpr size_t PIECE_SIZE = 4096;
// Differs from the servers' addresses, so a test can recognise the client: an update without myip
// is expected to record 127.0.0.9.
const char CLIENT_SOURCE[] = "127.0.0.9";
// The monotonic clock is not moved by changes to the system time. Fractions are cut off: 2 s and
// 345678901 ns give 2345.
long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

const char HOSTS_TEXT[] = "127.0.0.1 localhost\n127.0.0.2 checkip.kelvra.test\n";

// Replaces any earlier text and cuts the message to the size of failure. The attribute lets the
// compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void fail(scenario_result *r, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(r->failure, sizeof r->failure, format, args);
    va_end(args);
}

int split_listen(const std::string &listen, std::string *host, int *port)
{
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos)
        return 0;
    *host = listen.substr(0, colon);
    *port = atoi(listen.c_str() + colon + 1);
    return 1;
}

// Leaves through _exit on every path, so the child never goes back into the test code that called
// run_scenario.
void run_in_child(const scratch_dir *dir, const scenario &s, scenario_result *r)
{
    std::string hosts = scratch_path(dir, "hosts");
    write_file(hosts, HOSTS_TEXT);
    char why[FAILURE_SIZE] = "";
    if (!enter_private_netns(hosts.c_str(), why, sizeof why)) {
        r->namespace_missing = 1;
        fail(r, "%s", why);
        _exit(EXIT_NO_NAMESPACE);
    }
    // The ready and capture names are relative and land in the scratch directory, the simulator's
    // working directory. The scenario's own options follow them.
    std::vector<std::string> words = {KELVRA_SIM_PATH, "--listen",  s.listen, "--ready",
                                      "ready",         "--capture", "capture"};
    words.insert(words.end(), s.args.begin(), s.args.end());
    std::vector<const char *> argv;
    // argv points into the strings of words, so words must not be changed until the process has
    // been started.
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    std::string log = scratch_path(dir, "sim.log");
    pid_t sim = start_process(argv.data(), dir->path, nullptr, log.c_str(), why, sizeof why);
    if (sim < 0) {
        fail(r, "%s", why);
        _exit(1);
    }
    std::string host;
    int port = 0;
    std::string ready = scratch_path(dir, "ready");
    // port starts as the number in listen and is handed on by address, because for port 0 the real
    // one comes from the ready file. The steps below use whatever it holds afterwards.
    if (!split_listen(s.listen, &host, &port) ||
        !wait_ready_file(ready.c_str(), sim, READY_TIMEOUT_MS, &port, why, sizeof why)) {
        fail(r, "simulator not ready: %s; log: %s", why, read_file(log).c_str());
        wait_child(sim, 0, &r->sim_wait_status);
        _exit(1);
    }
    // Steps beyond MAX_EXCHANGES are left out without an error, since exchange has no slot for
    // them.
    for (size_t i = 0; i < s.steps.size() && i < MAX_EXCHANGES; i++) {
        // The previous exchange has ended by now, so a rewritten file can affect this request but
        // not the reply before it.
        const exchange_step &step = s.steps[i];
        if (!step.rewrite_name.empty())
            write_file(scratch_path(dir, step.rewrite_name.c_str()), step.rewrite_bytes);
        if (step.tls_version != 0)
            tls_client_exchange(host.c_str(), port, step,
                                scratch_path(dir, step.tls_trust.c_str()).c_str(), &r->exchange[i]);
        else
            client_exchange(host.c_str(), port, step.request, step.timeout_ms, &r->exchange[i]);
    }
    // A simulator without a request limit has to be stopped; one started with --count is expected
    // to end after its last connection.
    if (s.stop_with_signal)
        r->sim_ended_in_time = stop_child(sim, SIM_END_TIMEOUT_MS, &r->sim_wait_status);
    else
        r->sim_ended_in_time = wait_child(sim, SIM_END_TIMEOUT_MS, &r->sim_wait_status);
    _exit(0);
}

} // namespace

// mkdtemp replaces the X characters in place, so path then holds the real name. Each successful
// call makes a new directory.
int make_scratch_dir(scratch_dir *dir)
{
    snprintf(dir->path, sizeof dir->path, "/tmp/kelvra-testbed-XXXXXX");
    return mkdtemp(dir->path) != nullptr;
}

// Does nothing if the path cannot be opened, as with the empty path of a skipped test.
void remove_scratch_dir(const scratch_dir *dir)
{
    DIR *d = opendir(dir->path);
    if (d == nullptr)
        return;
    while (struct dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            unlink(scratch_path(dir, entry->d_name).c_str());
    }
    closedir(d);
    rmdir(dir->path);
}

std::string scratch_path(const scratch_dir *dir, const char *name)
{
    return std::string(dir->path) + "/" + name;
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened gives an empty string, not an error, so callers cannot tell a
// missing file from an empty one.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Shared and anonymous, so what a later forked child writes is visible to the caller. Returns null
// if the mapping fails.
scenario_result *scenario_memory()
{
    void *memory = mmap(nullptr, sizeof(scenario_result), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<scenario_result *>(memory);
}

void release_scenario_memory(scenario_result *result)
{
    if (result != nullptr)
        munmap(result, sizeof *result);
}

void run_scenario(const scratch_dir *dir, const scenario &s, scenario_result *r)
{
    // Clears what an earlier run left, so the same memory can serve several scenarios.
    memset(r, 0, sizeof *r);
    pid_t child = fork();
    if (child < 0) {
        fail(r, "fork: %s", strerror(errno));
        return;
    }
    if (child == 0)
        run_in_child(dir, s, r);
    int status = 0;
    if (!wait_child(child, CHILD_TIMEOUT_MS, &status)) {
        fail(r, "scenario child killed after %d ms", CHILD_TIMEOUT_MS);
        return;
    }
    // A text written by the child is kept, as it says more than a status. This covers a child that
    // crashed before it could write one.
    if (r->failure[0] == '\0' && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        fail(r, "scenario child ended with wait status %d", status);
}

namespace
{

// Connects from CLIENT_SOURCE. Returns the socket, or -1 with the outcome set.
int open_client(const char *address, int port, exchange_result *out)
{
    // Presetting the error outcome means each early return below already carries a result; a
    // refused connect is the one case that changes it.
    memset(out, 0, sizeof *out);
    out->outcome = OUTCOME_ERROR;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in source;
    memset(&source, 0, sizeof source);
    // The source port stays 0, so the kernel picks a free one for each connection.
    source.sin_family = AF_INET;
    inet_pton(AF_INET, CLIENT_SOURCE, &source.sin_addr);
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &server.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&source), sizeof source) != 0) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&server), sizeof server) != 0) {
        // errno is read before close, which might overwrite it.
        if (errno == ECONNREFUSED)
            out->outcome = OUTCOME_REFUSED;
        close(fd);
        return -1;
    }
    return fd;
}

// Counts everything but stores only what still fits. With kept at 16000 and got at 4096, 384 bytes
// are copied and total grows by 4096. kept never passes REPLY_KEEP, so the subtraction cannot
// wrap.
void keep_bytes(exchange_result *out, const char *piece, size_t got)
{
    size_t keep = got < REPLY_KEEP - out->kept ? got : REPLY_KEEP - out->kept;
    memcpy(out->bytes + out->kept, piece, keep);
    out->kept += keep;
    out->total += got;
}

// Reports the oldest queued error, then empties the queue so that a later exchange does not report
// this one's leftovers.
void tls_error_text(char *text, size_t size, const char *fallback)
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        snprintf(text, size, "%s", fallback);
    else
        ERR_error_string_n(code, text, size);
    ERR_clear_error();
}

SSL_CTX *client_context(const exchange_step &step, const char *trust_path, exchange_result *out)
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    // Minimum and maximum are the same version, so the client offers exactly that one and a server
    // without it must fail the handshake.
    int ok = context != nullptr && SSL_CTX_set_min_proto_version(context, step.tls_version) &&
             SSL_CTX_set_max_proto_version(context, step.tls_version) &&
             SSL_CTX_load_verify_locations(context, trust_path, nullptr);
    // The protocols before TLS 1.2 need security level 0 on the client side as well.
    if (ok && step.tls_version < TLS1_2_VERSION)
        ok = SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    if (!ok) {
        tls_error_text(out->tls_error, sizeof out->tls_error, "client set-up failed");
        SSL_CTX_free(context);
        return nullptr;
    }
    // With VERIFY_NONE a bad certificate does not end the handshake, but the check still runs and
    // its result can be read. VERIFY_PEER would stop before any reply could be seen.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return context;
}

} // namespace

void tls_client_exchange(const char *address, int port, const exchange_step &step,
                         const char *trust_path, exchange_result *out)
{
    long start = now_ms();
    int fd = open_client(address, port, out);
    if (fd < 0)
        return;
    SSL_CTX *context = client_context(step, trust_path, out);
    SSL *ssl = context == nullptr ? nullptr : SSL_new(context);
    // Splits milliseconds into seconds and microseconds: 300 becomes 0 s and 300000 us.
    struct timeval limit = {step.timeout_ms / 1000, (step.timeout_ms % 1000) * 1000};
    // The name is both sent to the server and made part of the certificate check. SO_RCVTIMEO
    // makes a silent socket fail with EAGAIN, which is how a timeout is recognised below.
    int ready = ssl != nullptr && SSL_set_fd(ssl, fd) &&
                SSL_set_tlsext_host_name(ssl, step.tls_name.c_str()) &&
                SSL_set1_host(ssl, step.tls_name.c_str()) &&
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
    // Clears an old EAGAIN, which would otherwise pass for a timeout.
    errno = 0;
    if (ready && SSL_connect(ssl) == 1) {
        out->tls_handshake_ok = 1;
        snprintf(out->tls_protocol, sizeof out->tls_protocol, "%s", SSL_get_version(ssl));
        snprintf(out->tls_verify, sizeof out->tls_verify, "%s",
                 X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
        SSL_write(ssl, step.request.data(), static_cast<int>(step.request.size()));
        char piece[PIECE_SIZE];
        int n;
        while ((n = SSL_read(ssl, piece, sizeof piece)) > 0)
            keep_bytes(out, piece, static_cast<size_t>(n));
        // Only a TLS close notification counts as closed; a connection dropped without one is an
        // error here.
        out->outcome = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? OUTCOME_CLOSED
                       : errno == EAGAIN                              ? OUTCOME_TIMEOUT
                                                                      : OUTCOME_ERROR;
    } else if (ready) {
        out->outcome = errno == EAGAIN ? OUTCOME_TIMEOUT : OUTCOME_ERROR;
        tls_error_text(out->tls_error, sizeof out->tls_error,
                       errno == EAGAIN ? "timed out" : "the server closed the connection");
    }
    // Both free calls accept null, so a failed set-up takes this path too. SSL_set_fd does not
    // hand over the socket, so it is closed separately.
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    out->elapsed_ms = now_ms() - start;
}

void client_exchange(const char *address, int port, const std::string &request, int timeout_ms,
                     exchange_result *out)
{
    long start = now_ms();
    int fd = open_client(address, port, out);
    if (fd < 0)
        return;
    // A failed send shows in the reading that follows, which is what the tests look at.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char piece[PIECE_SIZE];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // The limit starts again for each piece, so it bounds silence and not the whole exchange;
        // a slow dripping reply may take longer than timeout_ms.
        int ready = poll(&p, 1, timeout_ms);
        if (ready == 0) {
            out->outcome = OUTCOME_TIMEOUT;
            break;
        }
        // A failed poll is treated like a failed recv, so one branch below handles EINTR and the
        // errors of both.
        ssize_t n = ready < 0 ? -1 : recv(fd, piece, sizeof piece, 0);
        if (n == 0) {
            out->outcome = OUTCOME_CLOSED;
            break;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out->outcome = errno == ECONNRESET ? OUTCOME_RESET : OUTCOME_ERROR;
            break;
        }
        keep_bytes(out, piece, static_cast<size_t>(n));
    }
    out->elapsed_ms = now_ms() - start;
    close(fd);
}

// Uses the stored length, so zero bytes survive. It holds at most REPLY_KEEP bytes, even when
// total is larger.
std::string reply_text(const exchange_result &x)
{
    return std::string(x.bytes, x.kept);
}

// The text is in static storage, so the pointer stays valid for later messages.
const char *netns_skip_reason()
{
    static int checked = 0;
    static int available = 0;
    static char why[FAILURE_SIZE] = "";
    if (!checked) {
        available = netns_available(why, sizeof why);
        checked = 1;
    }
    return available ? nullptr : why;
}

// Lets tests compare words, so that a mismatch prints "reset" rather than a bare number.
const char *outcome_name(int outcome)
{
    switch (outcome) {
    case OUTCOME_CLOSED:
        return "closed";
    case OUTCOME_REFUSED:
        return "refused";
    case OUTCOME_RESET:
        return "reset";
    case OUTCOME_TIMEOUT:
        return "timeout";
    case OUTCOME_ERROR:
        return "error";
    default:
        return "none";
    }
}
