/* kelvra-floor: the least one check-and-update cycle can do, as a yardstick for the agent.
 * It reads USERID, PASSWORD and HOSTNAME from KELVRA.INI, LASTIP.TXT, resolves the two built-in
 * names from /etc/hosts, sends the agent's two requests byte for byte (each in one send) to
 * port 80, reads both replies to their end, writes LASTIP.TXT aside, syncs and renames it, and
 * appends the agent's VERBOSE 0 log lines to KELVRA.LOG and the console. Nothing else: no
 * threads, no watchdog, no services lookup, no resolver beyond the hosts file, default settings
 * for everything but the account. Exits 0 after the cycle, 1 when a step fails.
 *
 * Built with FLOOR_TLS (kelvra-tls-floor, linked against Debian's OpenSSL) it also reads TLS and
 * CAFILE and does the least a TLS YES or ALL cycle adds: one client context (TLS 1.2 or later,
 * the peer verified against CAFILE, or else against the system's hashed directory, read only
 * where a chain needs an issuer), and per secured connection to port 443 one handshake with the
 * host's name as SNI and checked against the certificate, the request in one write, the reply
 * read to the end its Content-Length gives (or to the server's closing message), and one
 * closing message back. */
#define _POSIX_C_SOURCE 200809L

#include "endpoints.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifdef FLOOR_TLS
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#endif

enum {
    FIELD_SIZE = 128,
    FILE_SIZE = 8192,
    REQUEST_SIZE = 2048,
    REPLY_SIZE = 8192,
    LINE_SIZE = 512,
    ADDRESS_SIZE = 32,
    HTTP_PORT = 80,
    HTTPS_PORT = 443,
};

static const char fixed_headers[] =
    "User-Agent: Orvane Computer Systems - Device Vantorel - 12.0\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-us,en;q=0.5\r\n"
    "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";
static const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char base64_digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int log_fd = -1;

/* One line to the log and its first 53 characters to the console, each in one write. */
static void log_line(const char *text)
{
    time_t now = time(NULL);
    struct tm t;
    char line[LINE_SIZE];
    localtime_r(&now, &t);
    int n = snprintf(line, sizeof line, "%s %s %2d %02d:%02d:%02d %04d %s\n", day_names[t.tm_wday],
                     month_names[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     t.tm_year + 1900, text);
    if (n < 0 || n >= (int)sizeof line)
        return;
    if (write(log_fd, line, (size_t)n) != n)
        return;
    size_t console = strlen(text) > 53 ? 25 + 53 : (size_t)n - 1;
    line[console] = '\n';
    if (write(STDOUT_FILENO, line, console + 1) < 0)
        return;
}

/* The whole file in buffer, zero-terminated; its length, or -1. */
static int read_whole(const char *name, char *buffer, int size)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int length = 0;
    ssize_t n;
    while (length < size - 1 && (n = read(fd, buffer + length, (size_t)(size - 1 - length))) > 0)
        length += (int)n;
    close(fd);
    buffer[length] = '\0';
    return length;
}

/* The value of KEY in "KEY: VALUE" lines, blanks around it dropped; the later line wins. */
static void setting(const char *file, const char *key, char *value)
{
    size_t key_length = strlen(key);
    for (const char *line = file; *line != '\0';) {
        const char *end = strchr(line, '\n');
        if (end == NULL)
            end = line + strlen(line);
        while (line < end && (*line == ' ' || *line == '\t'))
            line++;
        if ((size_t)(end - line) > key_length && strncasecmp(line, key, key_length) == 0) {
            const char *v = line + key_length;
            while (v < end && (*v == ' ' || *v == '\t'))
                v++;
            if (v < end && *v == ':') {
                v++;
                while (v < end && (*v == ' ' || *v == '\t'))
                    v++;
                size_t n = 0;
                while (v + n < end && n < FIELD_SIZE - 1 && (unsigned char)v[n] > ' ' &&
                       v[n] != ';')
                    n++;
                if (n > 0) {
                    memcpy(value, v, n);
                    value[n] = '\0';
                }
            }
        }
        line = *end == '\0' ? end : end + 1;
    }
}

/* The first address the hosts file gives the name, or INADDR_NONE. */
static in_addr_t hosts_address(const char *hosts, const char *name)
{
    size_t name_length = strlen(name);
    for (const char *line = hosts; *line != '\0';) {
        const char *end = strchr(line, '\n');
        if (end == NULL)
            end = line + strlen(line);
        char address[ADDRESS_SIZE] = "";
        size_t n = 0;
        const char *p = line;
        while (p < end && !isspace((unsigned char)*p) && n < sizeof address - 1)
            address[n++] = *p++;
        while (p < end && *p != '#') {
            while (p < end && isspace((unsigned char)*p))
                p++;
            const char *word = p;
            while (p < end && !isspace((unsigned char)*p) && *p != '#')
                p++;
            if ((size_t)(p - word) == name_length && strncasecmp(word, name, name_length) == 0)
                return inet_addr(address);
        }
        line = *end == '\0' ? end : end + 1;
    }
    return INADDR_NONE;
}

/* A socket connected to the address and port, or -1. */
static int connect_to(in_addr_t address, int port)
{
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons((uint16_t)port);
    peer.sin_addr.s_addr = address;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&peer, sizeof peer) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* Sends the request on a new connection and reads the reply to its end; its length, or -1. */
static int exchange(in_addr_t address, const char *request, int request_length, char *reply)
{
    int fd = connect_to(address, HTTP_PORT);
    if (fd < 0)
        return -1;
    int length = -1;
    if (send(fd, request, (size_t)request_length, MSG_NOSIGNAL) == request_length) {
        ssize_t n;
        length = 0;
        while (length < REPLY_SIZE - 1 &&
               (n = recv(fd, reply + length, (size_t)(REPLY_SIZE - 1 - length), 0)) > 0)
            length += (int)n;
        reply[length] = '\0';
    }
    close(fd);
    return length;
}

#ifdef FLOOR_TLS
static SSL_CTX *tls_context;

/* Whether the reply holds its head and as much body as its Content-Length declares: the agent
 * stops reading there, before the server's closing message. */
static int reply_complete(char *reply, int length)
{
    reply[length] = '\0';
    char *blank = strstr(reply, "\r\n\r\n");
    if (blank == NULL)
        return 0;
    for (char *line = reply; line < blank; line = strstr(line, "\r\n") + 2)
        if (strncasecmp(line, "Content-Length:", 15) == 0)
            return length - (int)(blank + 4 - reply) >= atoi(line + 15);
    return 0;
}

/* The one client context: 1, or 0. */
static int tls_setup(const char *cafile)
{
    tls_context = SSL_CTX_new(TLS_client_method());
    if (tls_context == NULL || SSL_CTX_set_min_proto_version(tls_context, TLS1_2_VERSION) != 1)
        return 0;
    SSL_CTX_set_verify(tls_context, SSL_VERIFY_PEER, NULL);
    if (cafile[0] != '\0')
        return SSL_CTX_load_verify_locations(tls_context, cafile, NULL) == 1;
    return SSL_CTX_set_default_verify_dir(tls_context) == 1;
}

/* As exchange(), over a verified TLS connection to the named host's port 443. */
static int exchange_secure(in_addr_t address, const char *host, const char *request,
                           int request_length, char *reply)
{
    int fd = connect_to(address, HTTPS_PORT);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL *ssl = SSL_new(tls_context);
    int length = -1;
    if (ssl != NULL && SSL_set_fd(ssl, fd) == 1 && SSL_set_tlsext_host_name(ssl, host) == 1 &&
        SSL_set1_host(ssl, host) == 1 && SSL_connect(ssl) == 1 &&
        SSL_get_verify_result(ssl) == X509_V_OK &&
        SSL_write(ssl, request, request_length) == request_length) {
        int n;
        length = 0;
        while (length < REPLY_SIZE - 1 && !reply_complete(reply, length) &&
               (n = SSL_read(ssl, reply + length, REPLY_SIZE - 1 - length)) > 0)
            length += n;
        reply[length] = '\0';
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return length;
}
#endif

/* The body after the blank line that ends the head, or NULL. */
static char *reply_body(char *reply)
{
    char *blank = strstr(reply, "\r\n\r\n");
    return blank == NULL ? NULL : blank + 4;
}

/* The first dotted quad in text, into address; 1 when one was found. */
static int first_address(const char *text, char *address)
{
    for (const char *p = text; *p != '\0'; p++) {
        unsigned a, b, c, d;
        int used = 0;
        if (isdigit((unsigned char)*p) && (p == text || !isdigit((unsigned char)p[-1])) &&
            sscanf(p, "%3u.%3u.%3u.%3u%n", &a, &b, &c, &d, &used) == 4 && a < 256 && b < 256 &&
            c < 256 && d < 256) {
            snprintf(address, ADDRESS_SIZE, "%u.%u.%u.%u", a, b, c, d);
            return 1;
        }
    }
    return 0;
}

static void base64(const char *in, size_t length, char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        unsigned v = (unsigned)(unsigned char)in[i] << 16;
        if (i + 1 < length)
            v |= (unsigned)(unsigned char)in[i + 1] << 8;
        if (i + 2 < length)
            v |= (unsigned char)in[i + 2];
        out[o++] = base64_digits[(v >> 18) & 63];
        out[o++] = base64_digits[(v >> 12) & 63];
        out[o++] = i + 1 < length ? base64_digits[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? base64_digits[v & 63] : '=';
    }
    out[o] = '\0';
}

static int write_last_address(const char *address)
{
    int fd = open("LASTIP.TXT.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    char line[ADDRESS_SIZE + 1];
    int n = snprintf(line, sizeof line, "%s\n", address);
    int ok = write(fd, line, (size_t)n) == n && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok && rename("LASTIP.TXT.new", "LASTIP.TXT") == 0;
}

static int cycle_exchange(int secure, in_addr_t address, const char *host, const char *request,
                          int request_length, char *reply)
{
#ifdef FLOOR_TLS
    if (secure)
        return exchange_secure(address, host, request, request_length, reply);
#else
    (void)secure;
    (void)host;
#endif
    return exchange(address, request, request_length, reply);
}

int main(void)
{
    static char file[FILE_SIZE], request[REQUEST_SIZE], reply[REPLY_SIZE];
    char userid[FIELD_SIZE] = "", password[FIELD_SIZE] = "", hostname[FIELD_SIZE] = "";
    char last[ADDRESS_SIZE] = "", current[ADDRESS_SIZE] = "";
    int secure_checkip = 0, secure_update = 0;

    log_fd = open("KELVRA.LOG", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0)
        return 1;
    log_line("Vantorel 12 Dynamic DNS Agent, version 1.3");
    if (read_whole("KELVRA.INI", file, sizeof file) < 0)
        return 1;
    setting(file, "USERID", userid);
    setting(file, "PASSWORD", password);
    setting(file, "HOSTNAME", hostname);
#ifdef FLOOR_TLS
    char tls_word[FIELD_SIZE] = "NO", cafile[FIELD_SIZE] = "";
    setting(file, "TLS", tls_word);
    setting(file, "CAFILE", cafile);
    secure_checkip = strcasecmp(tls_word, "ALL") == 0;
    secure_update = secure_checkip || strcasecmp(tls_word, "YES") == 0;
    if (secure_update && !tls_setup(cafile))
        return 1;
#endif
    if (read_whole("LASTIP.TXT", last, sizeof last) > 0)
        last[strcspn(last, "\r\n")] = '\0';
    if (read_whole("/etc/hosts", file, sizeof file) < 0)
        return 1;
    in_addr_t checkip = hosts_address(file, CHECKIP_HOST);
    in_addr_t update = hosts_address(file, UPDATE_HOST);

    int n = snprintf(request, sizeof request, "GET / HTTP/1.0\r\nHost: %s\r\n%s", CHECKIP_HOST,
                     fixed_headers);
    if (checkip == INADDR_NONE ||
        cycle_exchange(secure_checkip, checkip, CHECKIP_HOST, request, n, reply) < 0)
        return 1;
    char *body = reply_body(reply);
    if (body == NULL || !first_address(body, current))
        return 1;
    snprintf(file, sizeof file, "IP Address = %s", current);
    log_line(file);
    if (!write_last_address(current))
        return 1;

    if (strcmp(current, last) != 0) {
        char credentials[2 * FIELD_SIZE], encoded[4 * FIELD_SIZE];
        int c = snprintf(credentials, sizeof credentials, "%s:%s", userid, password);
        base64(credentials, (size_t)c, encoded);
        n = snprintf(request, sizeof request,
                     "GET /nic/update?system=kelvra&hostname=%s&myip=%s&wildcard=OFF&backmx=NO"
                     "&offline=NO HTTP/1.0\r\nHost: %s\r\nAuthorization: Basic %s\r\n%s",
                     hostname, current, UPDATE_HOST, encoded, fixed_headers);
        if (update == INADDR_NONE ||
            cycle_exchange(secure_update, update, UPDATE_HOST, request, n, reply) < 0)
            return 1;
        body = reply_body(reply);
        if (body == NULL)
            return 1;
        body[strcspn(body, "\r\n")] = '\0';
        log_line(body);
    }
    log_line("Normal Program Termination");
    close(log_fd);
    return 0;
}
