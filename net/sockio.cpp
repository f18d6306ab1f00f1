#include "net/sockio.h"

#include "log/excerpt.h"
#include "log/hex_dump.h"
#include "log/log.h"
#include "net/net_state.h"
#include "platform/sock.h"
#include "platform/watch_state.h"
#include "tls/tls.h"

#include <cstring>

namespace
{

// Room for the longest request: its lines together leave in one TLS record.
constexpr size_t HELD_OUTPUT_SIZE = 2048;

// While set, each send tells the kernel that more is to follow (MSG_MORE); over TLS the lines
// wait in held_output instead and leave in one write with the first line after the release.
bool output_held = false;
// Set when the connection was closed because the peer ended it in order.
bool ended_in_order = false;
char held_output[HELD_OUTPUT_SIZE];
size_t held_length = 0;

void drop_held_output()
{
    explicit_bzero(held_output, held_length);
    held_length = 0;
}

int send_bytes(const char *bytes, size_t length)
{
    const char *position = bytes;
    size_t remaining = length;
    while (remaining > 0) {
        int chunk = remaining > INT32_MAX ? INT32_MAX : static_cast<int>(remaining);
        arm_watchdog();
        int sent = tls_in_use()
                       ? tls_send(position, chunk)
                       : plat::send(active_socket, position, chunk, output_held ? MSG_MORE : 0);
        disarm_watchdog();
        if (sent == TLS_FAILED) {
            close_active_socket();
            return 0;
        }
        if (sent < 0) {
            log_format(0, "*** ERROR %d in soputs() sending %zu bytes to socket %d.",
                       plat::sock_errno(), remaining, active_socket.load());
            close_active_socket();
            return 0;
        }
        position += sent;
        remaining -= static_cast<size_t>(sent);
    }
    return 1;
}

// The held lines, which may carry the credentials, are wiped once they have gone out.
int send_held_output()
{
    int sent = send_bytes(held_output, held_length);
    drop_held_output();
    return sent;
}

// Over TLS every write is a record of its own, with its own header and, under TCP_NODELAY, its
// own segment: the lines of a request are kept together until the release.
int put_bytes(const char *text, size_t length)
{
    if (!tls_in_use())
        return send_bytes(text, length);
    if (held_length + length > HELD_OUTPUT_SIZE && !send_held_output())
        return 0;
    if (length > HELD_OUTPUT_SIZE)
        return send_bytes(text, length);
    memcpy(held_output + held_length, text, length);
    held_length += length;
    return output_held ? 1 : send_held_output();
}

} // namespace

void close_active_socket()
{
    output_held = false;
    ended_in_order = false;
    drop_held_output();
    int32_t handle = active_socket.exchange(-1);
    if (handle == -1)
        return;
    tls_end();
    plat::soclose(handle);
}

void hold_output(int hold)
{
    output_held = hold != 0;
}

int32_t soputs(const char *text, int is_request_line, const char *log_text)
{
    size_t length = strlen(text);
    if (!put_bytes(text, length))
        return 0;
    log_excerpt(is_request_line ? "CREQ> " : "CHDR> ", log_text != nullptr ? log_text : text);
    if (log_text == nullptr)
        log_hex_dump(text, static_cast<int32_t>(length));
    return 1;
}

int32_t sogetc()
{
    if (receive_pos < receive_limit)
        return receive_buffer[receive_pos++];
    receive_pos = 0;
    receive_limit = 0;
    if (active_socket == -1)
        return -1;

    arm_watchdog();
    char *into = reinterpret_cast<char *>(receive_buffer);
    int received = tls_in_use() ? tls_recv(into, RECEIVE_BUFFER_SIZE)
                                : plat::recv(active_socket, into, RECEIVE_BUFFER_SIZE, 0);
    disarm_watchdog();
    if (received > 0) {
        receive_limit = received;
        return receive_buffer[receive_pos++];
    }
    if (received == 0) {
        note_exchange_failure(EXCHANGE_CLOSED_BEFORE_REPLY);
        log_message(1, "Zero bytes received in sogetc().");
        close_active_socket();
        ended_in_order = true;
        return -1;
    }
    if (received != TLS_FAILED) {
        int code = plat::sock_errno();
        if (code == plat::SOCECONNRESET) {
            note_exchange_failure(EXCHANGE_RESET_BEFORE_REPLY);
            log_message(1, "Connection closed by server.");
        } else {
            log_format(0, "*** ERROR %d in sogetc() reading socket %d.", code,
                       active_socket.load());
        }
    }
    close_active_socket();
    return -1;
}

// A line longer than the buffer comes back in pieces; no byte of it is dropped between them.
bool stream_ended_in_order()
{
    return ended_in_order;
}

int32_t sogets(char *buffer, int32_t size)
{
    memset(buffer, 0, static_cast<size_t>(size));
    if (active_socket == -1 && receive_pos >= receive_limit)
        return -1;
    int32_t stored = 0;
    while (stored < size - 1) {
        // Bytes already received are taken up to the line feed in one copy.
        if (receive_pos < receive_limit) {
            int32_t room = size - 1 - stored;
            int32_t take = receive_limit - receive_pos < room ? receive_limit - receive_pos : room;
            const unsigned char *from = receive_buffer + receive_pos;
            const void *line_feed = memchr(from, '\n', static_cast<size_t>(take));
            if (line_feed != nullptr)
                take =
                    static_cast<int32_t>(static_cast<const unsigned char *>(line_feed) - from) + 1;
            memcpy(buffer + stored, from, static_cast<size_t>(take));
            receive_pos += take;
            stored += take;
            if (line_feed != nullptr)
                return stored;
            continue;
        }
        int32_t c = sogetc();
        if (c < 0)
            return stored > 0 ? stored : -1;
        buffer[stored++] = static_cast<char>(c);
        if (c == '\n')
            return stored;
    }
    return stored;
}
