// kelvra-sim: a scripted dynamic-DNS provider endpoint on a loopback address, for tests
// and demos. One process serves one role on one address, one connection at a time.
#include "testbed/sim_http.h"
#include "testbed/sim_options.h"
#include "testbed/sim_reply.h"
#include "testbed/sim_tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// One byte is kept for the closing zero, so at most 65535 bytes of a request are read.
constexpr size_t REQUEST_LIMIT = 65536;
constexpr size_t LABEL_SIZE = 64;
constexpr size_t PATH_SIZE = 4096;
constexpr size_t REASON_SIZE = PATH_SIZE + 256;
constexpr size_t METHOD_SIZE = 16;
constexpr size_t TARGET_SIZE = 8192;
constexpr size_t PEER_SIZE = INET6_ADDRSTRLEN;
constexpr size_t PIECE_SIZE = 4096;
constexpr size_t GARBAGE_SIZE = 4096;
// Room for the 16 hex digits of a 64-bit size, the line end and the zero byte; the Content-Length
// text uses the same size.
constexpr size_t CHUNK_LINE_SIZE = 32;
constexpr int LOGGED_TARGET_WIDTH = 200;
constexpr int HELD_MAX = 16;
constexpr int BACKLOG = 16;
constexpr int POLL_SLICE_MS = 100;
// The limit of a single wait, not of a connection: a peer that sends or takes a byte now and then
// starts it afresh.
constexpr int IDLE_LIMIT_MS = 60000;
constexpr int DRAIN_LIMIT_MS = 1000;
// It must not be 0, from which the generator in send_garbage would give zeros without end. Being
// fixed, it gives the same garbage in each run.
constexpr uint32_t GARBAGE_SEED = 0x6b656c76;

// The Content-Length counts the body with its line end: 11 characters and 2 bytes make 13. Change
// both together.
const char BAD_REQUEST_REPLY[] = "HTTP/1.0 400 Bad Request\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "Content-Length: 13\r\n"
                                 "\r\n"
                                 "bad request\r\n";

// Set by the signal handler and read by the loops that wait, pause or serve, so a handler has
// nothing more to do than this one store.
volatile sig_atomic_t stop_requested = 0;
char label[LABEL_SIZE] = "sim";

void on_stop_signal(int)
{
    stop_requested = 1;
}

// The attribute lets the compiler check the arguments against the format. A line longer than the
// buffer is cut by vsnprintf, not refused.
__attribute__((format(printf, 1, 2))) void sim_log(const char *format, ...)
{
    char text[REASON_SIZE + TARGET_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s\n", label, text);
}

int install_signals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked call returns so the stop flag is seen at once.
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0)
        return 0;
    // MSG_NOSIGNAL covers plain TCP sends alone; the TLS library writes to the socket itself, and
    // a peer that has gone would end the process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    return 1;
}

// Waits for events on fd in short slices so a stop request is noticed. Returns 1 when ready,
// 0 on a stop request, after limit_ms, or on a poll failure.
int wait_for(int fd, short events, int limit_ms)
{
    // Time is counted in slices, not read from a clock: 60000 ms is 600 turns, and a poll cut
    // short by a signal counts as a whole slice.
    for (int waited = 0; !stop_requested && waited < limit_ms; waited += POLL_SLICE_MS) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, POLL_SLICE_MS);
        // A hang-up or socket error also makes poll report the descriptor, so 1 means the next
        // call will not block, not that it will succeed.
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return 0;
    }
    return 0;
}

// Sleeps in slices so a stop request ends it early: 250 ms is slept as 100, 100 and 50.
void pause_ms(int ms)
{
    for (int slept = 0; !stop_requested && slept < ms; slept += POLL_SLICE_MS)
        poll(nullptr, 0, ms - slept < POLL_SLICE_MS ? ms - slept : POLL_SLICE_MS);
}

struct link {
    int fd;
    SSL *ssl;          // null: plain TCP
    int drip_ms;       // 0: send at full speed
    size_t drip_after; // bytes sent at full speed before the drip begins
    size_t drip_bytes; // bytes sent at each step of the drip
    // Counts head and body bytes alike over the whole connection; link_send compares it with
    // drip_after.
    size_t sent;
};

// Waits as the library asks after a TLS call that did not complete. Returns 1 to try again.
int tls_wait(link *l, int result)
{
    int error = SSL_get_error(l->ssl, result);
    if (error == SSL_ERROR_WANT_READ)
        return wait_for(l->fd, POLLIN, IDLE_LIMIT_MS);
    if (error == SSL_ERROR_WANT_WRITE)
        return wait_for(l->fd, POLLOUT, IDLE_LIMIT_MS);
    return 0;
}

// Sends what it can and returns the count, which may be less than length. 0 means the wait ran
// out, a stop was asked for or TLS failed; a negative value comes from plain TCP alone, with errno
// set.
ssize_t link_write(link *l, const char *data, size_t length)
{
    if (l->ssl == nullptr) {
        if (!wait_for(l->fd, POLLOUT, IDLE_LIMIT_MS))
            return 0;
        return send(l->fd, data, length, MSG_NOSIGNAL);
    }
    // The library wants an unfinished write repeated with the same buffer and length, so neither
    // changes between turns.
    for (;;) {
        int n = SSL_write(l->ssl, data, static_cast<int>(length));
        if (n > 0)
            return n;
        if (!tls_wait(l, n))
            return 0;
    }
}

// Returns as link_write does. Here 0 may also be the peer's orderly close, which callers treat
// like a time-out: nothing more will come.
ssize_t link_read(link *l, char *data, size_t size)
{
    if (l->ssl == nullptr) {
        if (!wait_for(l->fd, POLLIN, IDLE_LIMIT_MS))
            return 0;
        return recv(l->fd, data, size, 0);
    }
    for (;;) {
        int n = SSL_read(l->ssl, data, static_cast<int>(size));
        if (n > 0)
            return n;
        if (!tls_wait(l, n))
            return 0;
    }
}

// Sends all the bytes or returns 0, at the pace the link sets. With drip_after 100 and drip_bytes
// 10, the first 100 bytes go at full speed, then 10 follow after each pause of drip_ms.
int link_send(link *l, const char *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        size_t step = length - done;
        if (l->drip_ms > 0 && l->sent >= l->drip_after) {
            // With drip_after 0 the very first bytes are due for the drip at once; they go out
            // without a pause before them.
            if (l->sent > 0)
                pause_ms(l->drip_ms);
            if (step > l->drip_bytes)
                step = l->drip_bytes;
        } else if (l->drip_ms > 0 && step > l->drip_after - l->sent) {
            // Stops the fast part exactly at drip_after, even in the middle of a piece. The
            // subtraction cannot wrap, since this branch runs only while sent is below drip_after.
            step = l->drip_after - l->sent;
        }
        ssize_t n = link_write(l, data + done, step);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += static_cast<size_t>(n);
        l->sent += static_cast<size_t>(n);
    }
    return 1;
}

int link_send_text(link *l, const char *text)
{
    return link_send(l, text, strlen(text));
}

// Sends the body's bytes from from up to, not including, to, fetching them a piece at a time, so
// the buffer sets no limit on the body. It moves on by the count body_bytes returns, and an empty
// range succeeds with nothing sent.
int send_body(link *l, const sim_reply *reply, size_t from, size_t to)
{
    char piece[PIECE_SIZE];
    while (from < to) {
        size_t want = to - from < sizeof piece ? to - from : sizeof piece;
        size_t got = body_bytes(reply, from, piece, want);
        if (got == 0 || !link_send(l, piece, got))
            return 0;
        from += got;
    }
    return 1;
}

// Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
int send_chunk_line(link *l, size_t size)
{
    char line[CHUNK_LINE_SIZE];
    snprintf(line, sizeof line, "%zx\r\n", size);
    return link_send_text(l, line);
}

int send_chunk(link *l, const sim_reply *reply, size_t from, size_t to)
{
    return send_chunk_line(l, to - from) && send_body(l, reply, from, to) &&
           link_send_text(l, "\r\n");
}

// Sends the reply whole and well framed. A chunked body is cut every chunk_bytes, so 10 bytes with
// chunk_bytes 4 go as 4, 4 and 2; with chunk_bytes 0 it goes as two halves.
int send_framed(link *l, const sim_options *o, const sim_reply *reply)
{
    if (!link_send(l, reply->head, reply->head_length))
        return 0;
    if (reply->framing != FRAMING_CHUNKED)
        return send_body(l, reply, 0, reply->body_length);
    for (size_t from = 0; o->chunk_bytes > 0 && from < reply->body_length;) {
        size_t to = from + static_cast<size_t>(o->chunk_bytes);
        if (to > reply->body_length)
            to = reply->body_length;
        if (!send_chunk(l, reply, from, to))
            return 0;
        from = to;
    }
    if (o->chunk_bytes > 0)
        return link_send_text(l, "0\r\n\r\n");
    // A chunk of size 0 would end the body early, so an empty half is left out: a body of 1 byte
    // has half 0 and goes as one chunk, and 5 bytes go as 2 and 3.
    size_t half = reply->body_length / 2;
    if (half > 0 && !send_chunk(l, reply, 0, half))
        return 0;
    if (reply->body_length > half && !send_chunk(l, reply, half, reply->body_length))
        return 0;
    return link_send_text(l, "0\r\n\r\n");
}

// Repeats the bytes until the peer goes away or the simulator is stopped.
int send_without_end(link *l, const char *unit, size_t unit_length)
{
    // Filled with whole units only, so batches sent back to back keep the pattern unbroken: a unit
    // of 6 bytes fits 682 times and makes a batch of 4092. Larger batches save a send for each
    // unit.
    char batch[PIECE_SIZE];
    size_t length = 0;
    while (length + unit_length <= sizeof batch) {
        memcpy(batch + length, unit, unit_length);
        length += unit_length;
    }
    while (!stop_requested)
        if (!link_send(l, batch, length))
            return 0;
    return 1;
}

// Over TLS 1.2: asks the client to renegotiate and waits until it has, or refused. The new
// handshake runs within the reads that follow the request.
int renegotiate(link *l)
{
    // SSL_renegotiate only marks the wish; SSL_do_handshake sends the request to the client. A
    // plain TCP link has nothing to renegotiate and counts as a failure.
    if (l->ssl == nullptr || SSL_renegotiate(l->ssl) != 1 || SSL_do_handshake(l->ssl) != 1)
        return 0;
    char byte;
    for (;;) {
        int n = SSL_read(l->ssl, &byte, 1);
        // Looked at before the read's result, because the read that completes the handshake may
        // still report that no data came. Any byte it did read is dropped.
        if (!SSL_renegotiate_pending(l->ssl))
            break;
        if (n <= 0 && !tls_wait(l, n)) {
            char reason[REASON_SIZE];
            sim_tls_error(reason, sizeof reason, "the peer closed the connection");
            sim_log("renegotiation failed: %s", reason);
            return 0;
        }
    }
    sim_log("renegotiated");
    return 1;
}

// Sends the reply as the fault asks; faults that only change the head are in build_reply.
int send_reply(link *l, const sim_options *o, const sim_reply *reply)
{
    // The cases only send: they return 1 when everything meant to go out has gone, and
    // serve_connection then closes or resets the connection, which is what makes a short reply end
    // early for the client.
    switch (o->fault) {
    case FAULT_CLOSE_MID_STATUS:
        return link_send_text(l, "HTTP/1.0 2");
    case FAULT_CLOSE_MID_HEADERS: {
        // Cuts halfway through the header lines, but holds back at least 3 bytes so the blank line
        // that ends them never arrives whole. With a status line of 17 bytes and a head of 100 the
        // cut is at 58; with a head of 20 it would be 18 and is lowered to 17.
        size_t cut =
            reply->status_line_length + (reply->head_length - reply->status_line_length) / 2;
        if (cut > reply->head_length - 3)
            cut = reply->head_length - 3;
        return link_send(l, reply->head, cut);
    }
    case FAULT_CLOSE_MID_BODY:
    case FAULT_BIG_LENGTH:
        return link_send(l, reply->head, reply->head_length) &&
               send_body(l, reply, 0, reply->body_length);
    // The chunk line promises SIM_SHORT_BY bytes more than follow, so the client is still inside
    // the chunk when the connection ends.
    case FAULT_CLOSE_MID_CHUNK:
        return link_send(l, reply->head, reply->head_length) &&
               send_chunk_line(l, reply->body_length + SIM_SHORT_BY) &&
               send_body(l, reply, 0, reply->body_length);
    case FAULT_NEG_CHUNK:
        return link_send(l, reply->head, reply->head_length) && link_send_text(l, "-5\r\n") &&
               send_body(l, reply, 0, reply->body_length) && link_send_text(l, "\r\n0\r\n\r\n");
    // The size has ten hex digits, 1099511627760 in decimal, which does not fit in 32 bits. The
    // body that follows is the ordinary one.
    case FAULT_OVERFLOW_CHUNK:
        return link_send(l, reply->head, reply->head_length) &&
               link_send_text(l, "fffffffff0\r\n") && send_body(l, reply, 0, reply->body_length);
    // Only the status line of the prepared head is used; its own headers are left out, since the
    // blank line after them would end the head.
    case FAULT_ENDLESS_HEADERS: {
        const char line[] = "X-Endless: header lines without an end\r\n";
        return link_send(l, reply->head, reply->status_line_length) &&
               send_without_end(l, line, sizeof line - 1);
    }
    // Every chunk is well formed and holds one byte; only the closing chunk of size 0 never comes,
    // so a client needs a limit of its own to stop.
    case FAULT_ENDLESS_CHUNKS: {
        const char chunk[] = "1\r\nx\r\n";
        return link_send(l, reply->head, reply->head_length) &&
               send_without_end(l, chunk, sizeof chunk - 1);
    }
    case FAULT_RENEGOTIATE:
        return link_send(l, reply->head, reply->head_length) && renegotiate(l) &&
               send_body(l, reply, 0, reply->body_length);
    // The whole body in one chunk, where send_framed would cut it in two or by chunk_bytes.
    case FAULT_ONE_CHUNK:
        return link_send(l, reply->head, reply->head_length) &&
               send_chunk(l, reply, 0, reply->body_length) && link_send_text(l, "0\r\n\r\n");
    case FAULT_RESET_MID_LINE: {
        // A whole chunk, or the bytes as they come, holding the body but its last bytes.
        size_t cut = reply->body_length > SIM_CUT_BY ? reply->body_length - SIM_CUT_BY : 0;
        if (!link_send(l, reply->head, reply->head_length))
            return 0;
        return reply->framing == FRAMING_CHUNKED ? send_chunk(l, reply, 0, cut)
                                                 : send_body(l, reply, 0, cut);
    }
    // Faults that need no sending of their own come here too; the drip, for one, is done inside
    // link_send.
    default:
        return send_framed(l, o, reply);
    }
}

int send_garbage(link *l)
{
    char garbage[GARBAGE_SIZE];
    uint32_t state = GARBAGE_SEED;
    for (size_t i = 0; i < sizeof garbage; i++) {
        // A xorshift generator: each step mixes the state with shifted copies of itself, and the
        // top byte is taken as output.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        garbage[i] = static_cast<char>(state >> 24);
    }
    // Both bytes that trip up text handling must be there, whatever the generator gives.
    garbage[1] = '\0';
    garbage[2] = static_cast<char>(0xFF);
    return link_send(l, garbage, sizeof garbage);
}

// End of the headers: after the first "\r\n\r\n" or "\n\n", or 0 when not there yet.
size_t headers_end(const char *data, size_t length)
{
    // Lines that end in "\n" alone are accepted too. The caller passes all the bytes so far, not
    // just the new ones, so an end split between two reads is still found: "A\r\n\r" gives 0, and
    // one more "\n" gives 5.
    for (size_t i = 0; i + 1 < length; i++) {
        if (data[i] == '\n' && data[i + 1] == '\n')
            return i + 2;
        if (i + 3 < length && memcmp(data + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    }
    return 0;
}

// *received tells how many bytes came, the start of a body after the head among them.
size_t read_request(link *l, char *data, size_t limit, size_t *received)
{
    // Returns the length of the head when its end was seen, otherwise all that came before the
    // peer closed, the wait ran out or the buffer filled. An empty connection gives 0.
    size_t &length = *received;
    length = 0;
    while (length < limit) {
        ssize_t n = link_read(l, data + length, limit - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += static_cast<size_t>(n);
        // What does not begin with a method, such as a TLS ClientHello, is answered at once.
        if (data[0] < 'A' || data[0] > 'Z')
            return length;
        size_t end = headers_end(data, length);
        if (end > 0)
            return end;
    }
    return length;
}

// A failure is logged and the reply goes on. A short write counts as a failure and is not
// continued.
void append_capture(const char *path, const char *data, size_t length)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ssize_t written = fd < 0 ? -1 : write(fd, data, length);
    if (written != static_cast<ssize_t>(length))
        sim_log("cannot append to %s: %s", path, strerror(errno));
    if (fd >= 0)
        close(fd);
}

// Ends our side with a FIN and waits briefly for the peer's, so unread input does not
// turn the close into a reset.
void close_gently(int fd)
{
    // Only the sending side is closed, so the peer sees the end of the reply while its own bytes
    // can still be read and dropped. The one-second limit holds for each read, not for the whole
    // drain.
    shutdown(fd, SHUT_WR);
    char sink[PIECE_SIZE];
    while (wait_for(fd, POLLIN, DRAIN_LIMIT_MS) && recv(fd, sink, sizeof sink, 0) > 0)
        continue;
    close(fd);
}

// Sends a TLS close first, when the link has one; the peer may be gone already.
void end_link(link *l)
{
    if (l->ssl != nullptr)
        SSL_shutdown(l->ssl);
    // SSL_set_fd leaves the descriptor to the caller, so it is closed here and SSL_free does not
    // close it again. On plain TCP the SSL pointer is null, which SSL_free accepts.
    close_gently(l->fd);
    SSL_free(l->ssl);
}

void close_with_reset(int fd)
{
    // Lingering switched on with a time of 0 makes close drop what is unsent and send a reset
    // instead of a FIN.
    struct linger abort_close = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close(fd);
}

// Connections kept open without an answer. The first count places of both arrays are in use and
// belong together by index; the set owns the descriptors and TLS objects, and ssl is null for
// plain TCP or a stalled handshake.
struct held_set {
    int fd[HELD_MAX];
    SSL *ssl[HELD_MAX];
    int count;
};

// Fills the gap with the last entry instead of moving the rest, so the order changes: releasing 0
// of three puts the third at 0. A loop that releases must therefore run from the end.
void release(held_set *held, int index)
{
    close(held->fd[index]);
    SSL_free(held->ssl[index]);
    held->count--;
    held->fd[index] = held->fd[held->count];
    held->ssl[index] = held->ssl[held->count];
}

// Takes over the link's descriptor and TLS object, so the caller must neither close nor free them
// afterwards. A full set drops its entry at index 0 to make room.
void hold(held_set *held, const link *l)
{
    if (held->count == HELD_MAX) {
        close(held->fd[0]);
        SSL_free(held->ssl[0]);
        memmove(held->fd, held->fd + 1, sizeof held->fd[0] * (HELD_MAX - 1));
        memmove(held->ssl, held->ssl + 1, sizeof held->ssl[0] * (HELD_MAX - 1));
        held->count--;
    }
    held->fd[held->count] = l->fd;
    held->ssl[held->count] = l->ssl;
    held->count++;
}

// Makes the server side of the handshake on a non-blocking socket. Returns 1, or 0 after
// logging why.
int tls_accept(link *l, SSL_CTX *context)
{
    // On a blocking socket the TLS calls would sit in the kernel; this way they return and
    // tls_wait does the waiting, in slices that notice a stop. On failure l->ssl is left for the
    // caller to free.
    int flags = fcntl(l->fd, F_GETFL);
    if (flags < 0 || fcntl(l->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        sim_log("TLS: cannot make the socket non-blocking: %s", strerror(errno));
        return 0;
    }
    l->ssl = SSL_new(context);
    if (l->ssl == nullptr || !SSL_set_fd(l->ssl, l->fd)) {
        sim_log("TLS: cannot set up the connection");
        return 0;
    }
    for (;;) {
        int n = SSL_accept(l->ssl);
        if (n == 1)
            break;
        int error = SSL_get_error(l->ssl, n);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && tls_wait(l, n))
            continue;
        char reason[REASON_SIZE];
        // If the library still wanted to read or write, it was tls_wait that gave up, for time or
        // a stop; the other two errors mean the peer ended the connection.
        sim_tls_error(reason, sizeof reason,
                      error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN
                          ? "the peer closed the connection"
                          : "no reply in time or stopped");
        sim_log("TLS handshake failed: %s", reason);
        return 0;
    }
    sim_log("TLS handshake done: %s %s", SSL_get_version(l->ssl), SSL_get_cipher_name(l->ssl));
    return 1;
}

// Reads what the client sent first (its ClientHello), keeps it in the capture, answers nothing.
void stall_handshake(link *l, const sim_options *o, held_set *held)
{
    char hello[PIECE_SIZE];
    // Read straight from the socket, as no TLS object exists yet. The bytes are thus captured as
    // they came, and the link is held with a null ssl.
    ssize_t n = wait_for(l->fd, POLLIN, IDLE_LIMIT_MS) ? recv(l->fd, hello, sizeof hello, 0) : 0;
    if (n <= 0) {
        sim_log("no ClientHello arrived; closing");
        close_gently(l->fd);
        return;
    }
    if (o->capture_path != nullptr)
        append_capture(o->capture_path, hello, static_cast<size_t>(n));
    sim_log("read %zd bytes of the handshake -> stalled", n);
    hold(held, l);
}

void peer_text(int fd, char *text, size_t size)
{
    struct sockaddr_storage peer;
    socklen_t peer_length = sizeof peer;
    memset(&peer, 0, sizeof peer);
    // Stays as the text when the peer can no longer be asked for, so callers have an IPv4 address
    // to work with in any case.
    snprintf(text, size, "0.0.0.0");
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_length) != 0)
        return;
    if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_addr, text,
                  static_cast<socklen_t>(size));
    else
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&peer)->sin_addr, text,
                  static_cast<socklen_t>(size));
}

// Owns fd from here on: each way out closes it, resets it or hands it to held. The order matters:
// the faults of the connection come first, then TLS, then the request is read and captured, and
// only then the faults of the reply.
void serve_connection(int fd, const sim_options *o, SSL_CTX *context, held_set *held)
{
    if (o->fault == FAULT_CLOSE_AT_ACCEPT) {
        sim_log("closed at accept");
        close(fd);
        return;
    }
    // The drip stays off until the request has been read and parsed, so the 400 reply goes out at
    // full speed.
    link l = {fd, nullptr, 0, 0, 1, 0};
    if (o->fault == FAULT_HANDSHAKE_STALL) {
        stall_handshake(&l, o, held);
        return;
    }
    if (context != nullptr && !tls_accept(&l, context)) {
        // After a failed handshake the library must not be asked for a TLS close.
        SSL_free(l.ssl);
        close_gently(fd);
        return;
    }
    // One buffer serves all connections, which works because they are served one after another;
    // static keeps its 64 KB off the stack.
    static char request[REQUEST_LIMIT];
    size_t received = 0;
    size_t length = read_request(&l, request, sizeof request - 1, &received);
    // The API role reads the body its Content-Length announces, as far as the buffer goes.
    char length_text[CHUNK_LINE_SIZE];
    if (o->role == ROLE_API &&
        find_header(request, length, "Content-Length", length_text, sizeof length_text)) {
        // Counted from the start of the head: a head of 200 bytes with Content-Length 50 makes
        // 250, and if 230 came with the first reads, 20 more are read.
        size_t wanted = length + strtoul(length_text, nullptr, 10);
        if (wanted > sizeof request - 1)
            wanted = sizeof request - 1;
        while (received < wanted) {
            ssize_t n = link_read(&l, request + received, wanted - received);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            received += static_cast<size_t>(n);
        }
        // From here length covers head and body, but nothing sent beyond the announced length. For
        // other roles it stays at what read_request returned.
        length = received < wanted ? received : wanted;
    }
    request[length] = '\0';
    if (o->capture_path != nullptr && length > 0)
        append_capture(o->capture_path, request, length);
    char method[METHOD_SIZE] = "";
    char target[TARGET_SIZE] = "";
    if (!parse_request_line(request, length, method, sizeof method, target, sizeof target)) {
        sim_log("no request line in %zu bytes -> 400", length);
        link_send_text(&l, BAD_REQUEST_REPLY);
        end_link(&l);
        return;
    }
    // The request is already captured here, so a test can see what was asked even though no answer
    // comes. The connection now belongs to held and must not be ended here.
    if (o->fault == FAULT_STALL) {
        sim_log("%s %.*s -> stalled", method, LOGGED_TARGET_WIDTH, target);
        hold(held, &l);
        return;
    }
    if (o->fault == FAULT_RESET) {
        sim_log("%s %.*s -> reset", method, LOGGED_TARGET_WIDTH, target);
        close_with_reset(fd);
        SSL_free(l.ssl);
        return;
    }
    // The drip options take effect only with the drip fault; a drip_ms of 0 makes link_send ignore
    // the other two.
    l.drip_ms = o->fault == FAULT_DRIP ? o->drip_ms : 0;
    l.drip_after = static_cast<size_t>(o->drip_after);
    l.drip_bytes = static_cast<size_t>(o->drip_bytes);
    if (o->fault == FAULT_GARBAGE) {
        sim_log("%s %.*s -> garbage", method, LOGGED_TARGET_WIDTH, target);
        send_garbage(&l);
        end_link(&l);
        return;
    }
    char peer[PEER_SIZE];
    peer_text(fd, peer, sizeof peer);
    // Which family the request came in on, for a provider that reads the address from it.
    sim_log("request over %s from %s", strchr(peer, ':') != nullptr ? "IPv6" : "IPv4", peer);
    static sim_reply reply;
    char why[REASON_SIZE] = "";
    if (!build_reply(o, request, length, target, peer, &reply, why, sizeof why)) {
        sim_log("%s %.*s -> no reply: %s", method, LOGGED_TARGET_WIDTH, target, why);
        end_link(&l);
        return;
    }
    int sent = send_reply(&l, o, &reply);
    char fault_tag[LABEL_SIZE] = "";
    if (o->fault != FAULT_NONE)
        snprintf(fault_tag, sizeof fault_tag, " [%s]", fault_name(o->fault));
    sim_log("%s %.*s -> %d %s%s", method, LOGGED_TARGET_WIDTH, target, reply.status, reply.note,
            fault_tag);
    if (!sent)
        sim_log("peer went away after %zu bytes", l.sent);
    // The short body has been sent and the line logged; the reset takes the place of end_link, so
    // neither a TLS close nor a FIN goes first.
    if (o->fault == FAULT_RESET_MID_LINE) {
        close_with_reset(fd);
        SSL_free(l.ssl);
        return;
    }
    end_link(&l);
}

// Each listening socket is polled; listen_count is 1, or 2 with --also-listen.
void serve(const int *listen_fds, int listen_count, const sim_options *o, SSL_CTX *context)
{
    held_set held = {{0}, {nullptr}, 0};
    long served = 0;
    while (!stop_requested) {
        // A count of 0 sets no limit. With 2, the listeners are left out of the poll after the
        // second connection, and the loop goes on only for what is still held.
        int accepting = o->count == 0 || served < o->count;
        if (!accepting && held.count == 0)
            break;
        // Held connections come first, so place i here is entry i of held; the listeners follow
        // from first_listen. The array is built anew on each turn, as serving a connection can
        // change held.
        struct pollfd fds[2 + HELD_MAX];
        nfds_t n = 0;
        for (int i = 0; i < held.count; i++)
            fds[n++] = {held.fd[i], POLLIN, 0};
        nfds_t first_listen = n;
        for (int i = 0; accepting && i < listen_count; i++)
            fds[n++] = {listen_fds[i], POLLIN, 0};
        if (poll(fds, n, POLL_SLICE_MS) <= 0)
            continue;
        // Backwards, because release moves the last entry into the gap: that entry has been looked
        // at already, and the lower places still match fds.
        for (int i = held.count - 1; i >= 0; i--) {
            if (fds[i].revents == 0)
                continue;
            char sink[PIECE_SIZE];
            // Bytes a peer sends while held are read and dropped; otherwise they would wake every
            // poll and hide the close behind them.
            if (recv(held.fd[i], sink, sizeof sink, MSG_DONTWAIT) <= 0) {
                sim_log("stalled connection closed by the peer");
                release(&held, i);
            }
        }
        // Takes one listener a turn, the first that is ready. The other stays ready and gets its
        // turn at a later poll.
        int ready = -1;
        for (nfds_t i = first_listen; accepting && i < n && ready < 0; i++)
            ready = fds[i].revents != 0 ? fds[i].fd : -1;
        if (ready < 0)
            continue;
        int fd = accept4(ready, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                sim_log("accept: %s", strerror(errno));
            continue;
        }
        // Counts accepted connections whatever becomes of them, so a failed handshake uses up one
        // of o->count.
        served++;
        serve_connection(fd, o, context, &held);
    }
    while (held.count > 0)
        release(&held, held.count - 1);
}

// The reason is written before the close, which could change errno. Returns -1 so that open_socket
// can return its result directly.
int socket_failure(int fd, const char *step, const sim_options *o, char *why, size_t why_size)
{
    snprintf(why, why_size, "%s %s:%d: %s", step, o->listen_host, o->listen_port, strerror(errno));
    close(fd);
    return -1;
}

// The listening address with the port, in the family the options give.
socklen_t listen_socket_address(const sim_options *o, int port, struct sockaddr_storage *address)
{
    memset(address, 0, sizeof *address);
    if (o->listen_family == AF_INET6) {
        struct sockaddr_in6 *v6 = reinterpret_cast<struct sockaddr_in6 *>(address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = o->listen_address6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *v6;
    }
    struct sockaddr_in *v4 = reinterpret_cast<struct sockaddr_in *>(address);
    v4->sin_family = AF_INET;
    // Goes in unconverted, so the options must hold it in network order already; only the port is
    // turned here.
    v4->sin_addr.s_addr = o->listen_address;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *v4;
}

int open_socket(const sim_options *o, int *port, char *why, size_t why_size)
{
    int fd = socket(o->listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(why, why_size, "socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    // Lets a new run take a port on which connections of an earlier run are still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return socket_failure(fd, "setsockopt", o, why, why_size);
    struct sockaddr_storage address;
    socklen_t address_length = listen_socket_address(o, o->listen_port, &address);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), address_length) != 0)
        return socket_failure(fd, "bind", o, why, why_size);
    // A bound socket that never listens answers every connection with a refusal; one whose
    // queue is full and never accepted drops every SYN, so connects hang.
    int backlog = o->fault == FAULT_CONNECT_HANG ? 0 : BACKLOG;
    if (o->fault != FAULT_REFUSE && listen(fd, backlog) != 0)
        return socket_failure(fd, "listen", o, why, why_size);
    // getsockname reads this as the room it has, so it is set back from the family's length to the
    // whole buffer. The call is what tells the real port when port 0 asked the system to choose
    // one.
    address_length = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &address_length) != 0)
        return socket_failure(fd, "getsockname", o, why, why_size);
    // The port sits at the same place in both families' addresses.
    *port = ntohs(reinterpret_cast<struct sockaddr_in *>(&address)->sin_port);
    return fd;
}

// Takes the one place in the queue of a socket listening with a backlog of 0.
int fill_accept_queue(const sim_options *o, int port, char *why, size_t why_size)
{
    int fd = socket(o->listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(why, why_size, "socket: %s", strerror(errno));
        return -1;
    }
    struct sockaddr_storage address;
    socklen_t address_length = listen_socket_address(o, port, &address);
    // The connect succeeds though nothing accepts: the kernel completes the handshake and queues
    // the connection. The caller gets the descriptor and keeps it open while later connects are to
    // hang.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), address_length) != 0) {
        snprintf(why, why_size, "filling the accept queue of %s:%d: %s", o->listen_host, port,
                 strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int write_ready_file(const char *path, int port, char *why, size_t why_size)
{
    char temp_path[PATH_SIZE];
    // The temporary file lies beside the final one, so the rename stays within one directory. A
    // path that would be cut is refused, since the cut name would be another file.
    int n = snprintf(temp_path, sizeof temp_path, "%s.tmp", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp_path) {
        snprintf(why, why_size, "ready file path too long");
        return 0;
    }
    FILE *file = fopen(temp_path, "w");
    if (file == nullptr) {
        snprintf(why, why_size, "cannot write %s: %s", temp_path, strerror(errno));
        return 0;
    }
    int ok = fprintf(file, "%d\n", port) > 0;
    // Buffered output may reach the disk only at the close, so a full disk can show here and not
    // at fprintf.
    if (fclose(file) != 0)
        ok = 0;
    // The rename makes the file appear whole to whoever is waiting for it.
    if (ok && rename(temp_path, path) != 0)
        ok = 0;
    if (!ok) {
        snprintf(why, why_size, "cannot write %s: %s", path, strerror(errno));
        remove(temp_path);
    }
    return ok;
}

// The listening sockets, the second one only where --also-listen opened it.
void close_listeners(const int fds[2])
{
    close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
}

} // namespace

// Sets up in an order others rely on: options, signals, TLS, sockets, a filled queue where asked
// for, and the ready file last, so whoever reads the port finds the simulator in its final state.
// Exits with 2 for bad options, 1 for a failed set-up and 0 after serving.
int main(int argc, char **argv)
{
    static sim_options options;
    char why[REASON_SIZE] = "";
    if (!parse_sim_options(argc, argv, &options, why, sizeof why)) {
        fprintf(stderr, "kelvra-sim: %s\n%s", why, SIM_USAGE);
        return 2;
    }
    if (!install_signals()) {
        fprintf(stderr, "kelvra-sim: cannot install signal handlers: %s\n", strerror(errno));
        return 1;
    }
    SSL_CTX *context = nullptr;
    if (options.tls_cert != nullptr &&
        (context = sim_tls_context(options.tls_cert, options.tls_key, options.tls_protocols, why,
                                   sizeof why)) == nullptr) {
        fprintf(stderr, "kelvra-sim: %s\n", why);
        return 1;
    }
    // Renegotiation is TLS 1.2's alone; a client certificate is asked for and must come.
    if (context != nullptr && options.fault == FAULT_RENEGOTIATE)
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    if (context != nullptr && options.fault == FAULT_WANT_CLIENT_CERT)
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    int port = 0;
    int fd = open_socket(&options, &port, why, sizeof why);
    if (fd < 0) {
        fprintf(stderr, "kelvra-sim: %s\n", why);
        SSL_CTX_free(context);
        return 1;
    }
    int fds[2] = {fd, -1};
    if (options.also_family != 0) {
        static sim_options also;
        also = options;
        memcpy(also.listen_host, options.also_host, sizeof also.listen_host);
        also.listen_family = options.also_family;
        also.listen_address = options.also_address;
        also.listen_address6 = options.also_address6;
        // The port the first socket really got, not the one asked for: if port 0 gave 40000, the
        // second address must take 40000 too, as the ready file and the label name a single port.
        also.listen_port = port;
        int also_port = 0;
        if ((fds[1] = open_socket(&also, &also_port, why, sizeof why)) < 0) {
            fprintf(stderr, "kelvra-sim: %s\n", why);
            SSL_CTX_free(context);
            close(fd);
            return 1;
        }
    }
    // Set only now because the port was not known before; log lines from here on name the role and
    // the address.
    snprintf(label, sizeof label, "sim %s %s:%d", role_name(options.role), options.listen_host,
             port);
    int filler = -1;
    if (options.fault == FAULT_CONNECT_HANG &&
        (filler = fill_accept_queue(&options, port, why, sizeof why)) < 0) {
        fprintf(stderr, "kelvra-sim: %s\n", why);
        SSL_CTX_free(context);
        close_listeners(fds);
        return 1;
    }
    if (options.ready_path != nullptr &&
        !write_ready_file(options.ready_path, port, why, sizeof why)) {
        fprintf(stderr, "kelvra-sim: %s\n", why);
        if (filler >= 0)
            close(filler);
        SSL_CTX_free(context);
        close_listeners(fds);
        return 1;
    }
    if (options.fault == FAULT_REFUSE || options.fault == FAULT_CONNECT_HANG) {
        sim_log(options.fault == FAULT_REFUSE
                    ? "bound but not listening: connections are refused"
                    : "accept queue full and never accepted: connections hang");
        // Nothing is served in these two modes; the process only has to live on, so that the bound
        // port goes on refusing or the full queue goes on dropping.
        while (!stop_requested)
            pause_ms(POLL_SLICE_MS);
        if (filler >= 0)
            close(filler);
    } else {
        sim_log(context != nullptr ? "listening for TLS" : "listening");
        serve(fds, fds[1] >= 0 ? 2 : 1, &options, context);
    }
    SSL_CTX_free(context);
    close_listeners(fds);
    sim_log("stopped");
    return 0;
}
