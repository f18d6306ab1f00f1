// Micro-benchmarks of the reply loop over real loopback TCP, address extraction and logging.
#include "http/extract_address.h"
#include "http/response.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/sockio.h"
#include "platform/sock.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// 4 MiB, a multiple of FILLER_LINE_LENGTH, so filler_lines ends exactly on a line end.
constexpr size_t REPLY_BYTES = 4 << 20;
constexpr size_t FILLER_LINE_LENGTH = 64;
constexpr size_t PLAIN_BUFFER_SIZE = 4096;
constexpr size_t SEND_PIECE_SIZE = 65536;
constexpr int BACKLOG = 8;

const char typical_page[] = "<html><head><title>Current IP Check</title></head>"
                            "<body>Current IP Address: 198.51.100.23</body></html>\r\n";
const char page_without_address[] = "<html><head><title>Current IP Check</title></head>"
                                    "<body>Current IP Address: unknown</body></html>\r\n";
const char written_line[] = "IP Address = 198.51.100.23";

// Serves the same reply to every connection from a thread of its own, then closes it.
class reply_server
{
  public:
    explicit reply_server(const std::string &reply) : reply_(reply) {}

    ~reply_server()
    {
        // A std::thread destroyed while still joinable terminates the program, so the thread is
        // joined here on the early returns too.
        stop();
    }

    // The port listened on, or 0 when no socket could be set up.
    int start()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0)
            return 0;
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at 0, so the kernel picks a free one, and getsockname reads it back
        // into address for the return value.
        if (bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&address), length) != 0 ||
            listen(listen_fd_, BACKLOG) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
            close(listen_fd_);
            // Marks the server as not running, so stop() does not join a thread that was never
            // started.
            listen_fd_ = -1;
            return 0;
        }
        // Started once the socket is listening: a client may connect as soon as start() returns,
        // even before the first accept. The thread uses this object, which must stay in place
        // until stop().
        thread_ = std::thread([this] { serve(); });
        return ntohs(address.sin_port);
    }

    // May be called more than once: after the first call listen_fd_ is -1 and nothing is left to
    // do.
    void stop()
    {
        if (listen_fd_ < 0)
            return;
        // Wakes the blocked accept, which then fails and ends the thread.
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        // Closed only after the join, since serve() reads listen_fd_ without a lock and the
        // descriptor's number could be reused while it still accepts on it.
        close(listen_fd_);
        listen_fd_ = -1;
    }

  private:
    void serve()
    {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && errno == EINTR)
                continue;
            if (fd < 0)
                return;
            // Connections are served one at a time; a second client waits in the backlog until
            // this reply is out.
            send_reply(fd);
            close(fd);
        }
    }

    void send_reply(int fd)
    {
        size_t done = 0;
        while (done < reply_.size()) {
            size_t step =
                reply_.size() - done < SEND_PIECE_SIZE ? reply_.size() - done : SEND_PIECE_SIZE;
            // MSG_NOSIGNAL turns a client that has hung up into an error return; the SIGPIPE sent
            // otherwise would end the whole benchmark. A send may take less than step, hence the
            // running total.
            ssize_t n = send(fd, reply_.data() + done, step, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            // The rest of the reply is given up; the reading side notices by its byte count.
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    std::string reply_;
    int listen_fd_ = -1;
    std::thread thread_;
};

std::string filler_lines(size_t bytes)
{
    std::string reply(bytes, 'x');
    // With lines of 64 bytes the CR and LF land at 62 and 63, then at 126 and 127, and so on: 62
    // filler bytes a line. The condition keeps the pair inside the string when bytes is no
    // multiple of 64.
    for (size_t at = FILLER_LINE_LENGTH - 2; at + 1 < bytes; at += FILLER_LINE_LENGTH) {
        reply[at] = '\r';
        reply[at + 1] = '\n';
    }
    return reply;
}

// The only line end is the last byte. bytes must not be 0, or bytes - 1 would wrap around.
std::string one_long_line(size_t bytes)
{
    std::string reply(bytes, 'x');
    reply[bytes - 1] = '\n';
    return reply;
}

// Sends the console copy of each log line to /dev/null while it lives.
class console_to_null
{
  public:
    console_to_null()
    {
        // Text still buffered belongs to the real console; flushed after the switch it would be
        // lost in /dev/null.
        std::cout.flush();
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            // Replaces descriptor 1 itself, so output is caught whichever way the process writes
            // to it.
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
    }

    ~console_to_null()
    {
        if (saved_ >= 0) {
            // Must happen before the reporter prints the result, which it does once the benchmark
            // function has returned.
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }

    // A copy would restore and close the same saved descriptor a second time.
    console_to_null(const console_to_null &) = delete;
    console_to_null &operator=(const console_to_null &) = delete;

  private:
    int saved_ = -1;
};

// Keeps the log in the temporary folder from growing across runs.
void empty_log()
{
    // Cuts the file to nothing but leaves it open, so the next benchmark can go on logging. A
    // negative descriptor means no log is open.
    int fd = log_file.load();
    if (fd >= 0 && ftruncate(fd, 0) != 0)
        perror("ftruncate KELVRA.LOG");
}

// Each iteration is one whole exchange, so the time includes connecting as well as reading.
// connect_socket returns no descriptor: sogets and sogetc read from the connection it leaves in
// the shared network state, so the three must run on one connection at a time.
void read_reply_bytes(benchmark::State &state, const std::string &reply, bool by_line)
{
    reply_server server(reply);
    int port = server.start();
    if (port == 0) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    char line[REPLY_LINE_SIZE];
    for (auto _ : state) {
        if (connect_socket("127.0.0.1", port) != 1) {
            state.SkipWithError("connect_socket failed");
            break;
        }
        size_t count = 0;
        if (by_line) {
            int32_t n;
            while ((n = sogets(line, REPLY_LINE_SIZE)) > 0) {
                benchmark::DoNotOptimize(line);
                count += static_cast<size_t>(n);
            }
        } else {
            int32_t c;
            while ((c = sogetc()) >= 0) {
                benchmark::DoNotOptimize(c);
                count++;
            }
        }
        // Both read loops stop on an error as well as at the end of the reply; only the count
        // tells a broken read from a full one.
        if (count != reply.size()) {
            state.SkipWithError("the reply did not arrive whole");
            break;
        }
    }
    // Lets the library work out bytes_per_second, the counter that rate_keeping_reporter collects.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(reply.size()));
}

void bm_reply_sogetc(benchmark::State &state)
{
    // The same filler as for bm_reply_plain_recv, so that the two rates can be compared.
    read_reply_bytes(state, filler_lines(REPLY_BYTES), false);
}

void bm_reply_sogets_64_byte_lines(benchmark::State &state)
{
    read_reply_bytes(state, filler_lines(REPLY_BYTES), true);
}

void bm_reply_sogets_one_long_line(benchmark::State &state)
{
    read_reply_bytes(state, one_long_line(REPLY_BYTES), true);
}

// The limit: a blocking socket read straight into a buffer the size of the agent's.
void bm_reply_plain_recv(benchmark::State &state)
{
    // Built before the timed loop; the server keeps a copy of its own.
    std::string reply = filler_lines(REPLY_BYTES);
    reply_server server(reply);
    int port = server.start();
    if (port == 0) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    char buffer[PLAIN_BUFFER_SIZE];
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
            if (fd >= 0)
                close(fd);
            state.SkipWithError("connect failed");
            break;
        }
        size_t count = 0;
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            benchmark::DoNotOptimize(buffer);
            count += static_cast<size_t>(n);
        }
        close(fd);
        if (count != reply.size()) {
            state.SkipWithError("the reply did not arrive whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(reply.size()));
}

// The scan of a page that holds an address; the log line and the record are the reply's and
// the cycle's, once per reply.
void bm_extract_address_typical_page(benchmark::State &state)
{
    // A found address is logged, and its console copy would otherwise mix with the result table.
    console_to_null quiet;
    for (auto _ : state) {
        int found = extract_address(typical_page);
        benchmark::DoNotOptimize(found);
        if (found == 0) {
            state.SkipWithError("no address found in the page");
            break;
        }
    }
    empty_log();
}

// The scan of a page without an address.
void bm_extract_address_no_address(benchmark::State &state)
{
    for (auto _ : state) {
        int found = extract_address(page_without_address);
        benchmark::DoNotOptimize(found);
        if (found != 0) {
            state.SkipWithError("an address was found where there is none");
            break;
        }
    }
}

void bm_log_message_filtered_out(benchmark::State &state)
{
    // A level 1 message is above the limit of 0, so this times just the decision to drop it. With
    // nothing written, neither console_to_null nor empty_log is needed.
    verbose_level = 0;
    for (auto _ : state) {
        log_message(1, written_line);
        benchmark::ClobberMemory();
    }
}

void bm_log_message_written(benchmark::State &state)
{
    verbose_level = 0;
    console_to_null quiet;
    for (auto _ : state) {
        log_message(0, written_line);
        // Makes the compiler treat memory as read and changed here, so the call's effects cannot
        // be optimised away.
        benchmark::ClobberMemory();
    }
    empty_log();
}

// The reading thread spends part of its time waiting for the server's thread, which its CPU time
// would leave out; wall time makes the byte rates those of the whole transfer.
BENCHMARK(bm_reply_plain_recv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_reply_sogetc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_reply_sogets_64_byte_lines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_reply_sogets_one_long_line)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_extract_address_typical_page)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_extract_address_no_address);
BENCHMARK(bm_log_message_filtered_out);
BENCHMARK(bm_log_message_written)->Unit(benchmark::kMicrosecond);

// Shows every run as usual and keeps the byte rates, for the ratios printed at the end.
class rate_keeping_reporter : public benchmark::ConsoleReporter
{
  public:
    rate_keeping_reporter()
        : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &reports) override
    {
        benchmark::ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            auto rate = run.counters.find("bytes_per_second");
            // With repetitions the median, reported after the single runs, is the one kept.
            bool wanted = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
            // Failed runs are left out, as are benchmarks that set no byte count. function_name
            // comes without suffixes such as /real_time, so it matches the plain name print_ratios
            // looks up.
            if (wanted && !run.error_occurred && rate != run.counters.end())
                rates[run.run_name.function_name] = rate->second.value;
        }
    }

    std::map<std::string, double> rates;
};

void print_ratios(const std::map<std::string, double> &rates)
{
    const char limit_name[] = "bm_reply_plain_recv";
    auto limit = rates.find(limit_name);
    // The limit is missing when a filter left that benchmark out or it failed. The test for 0 also
    // protects the division below.
    if (limit == rates.end() || limit->second <= 0) {
        printf("\nno plain recv rate to compare with\n");
        return;
    }
    printf("\nReply loop against the plain recv loop (%.0f MiB/s):\n", limit->second / (1 << 20));
    for (const auto &rate : rates) {
        if (rate.first == limit_name)
            continue;
        // With a limit of 2000 MiB/s, a rate of 500 prints as 0.25 of the limit and 4.0x slower.
        printf("  %-34s %8.1f MiB/s  %5.2f of the limit (%.1fx slower)\n", rate.first.c_str(),
               rate.second / (1 << 20), rate.second / limit->second, limit->second / rate.second);
    }
}

// Every benchmark works in a fresh folder holding its own KELVRA.LOG and LASTIP.TXT.
int enter_temp_dir(char *dir, size_t size)
{
    const char *tmp = getenv("TMPDIR");
    int n = snprintf(dir, size, "%s/kelvra-bench-XXXXXX",
                     tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp");
    if (n < 0 || static_cast<size_t>(n) >= size) {
        fprintf(stderr, "kelvra_micro: TMPDIR is too long\n");
        return 0;
    }
    // mkdtemp writes the real name over the six X's in dir, which is how leave_temp_dir later
    // knows what to remove.
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        fprintf(stderr, "kelvra_micro: cannot make or enter %s: %s\n", dir, strerror(errno));
        return 0;
    }
    return 1;
}

void leave_temp_dir(const char *dir)
{
    const char *const files[] = {"KELVRA.LOG", "LASTIP.TXT", "LASTIP.TXT.new"};
    // The names are relative, so this must come before the chdir. A file that was never made is no
    // error here.
    for (const char *file : files)
        unlink(file);
    // rmdir takes only an empty folder, so a file missing from the list above makes it fail with
    // this message.
    if (chdir("/") != 0 || rmdir(dir) != 0)
        fprintf(stderr, "kelvra_micro: cannot remove %s: %s\n", dir, strerror(errno));
}

} // namespace

int main(int argc, char **argv)
{
    // Takes the library's own options out of argv; whatever is left over is reported as
    // unrecognised and ends the run with 2.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    char dir[PATH_MAX];
    if (!enter_temp_dir(dir, sizeof dir))
        return 1;
    // Needs the folder entered first, since the log's name is relative.
    if (!open_log("KELVRA.LOG") || plat::sock_init() != 0) {
        fprintf(stderr, "kelvra_micro: cannot open KELVRA.LOG or sockets in %s\n", dir);
        leave_temp_dir(dir);
        return 1;
    }
    verbose_level = 0;
    rate_keeping_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter.rates);
    // The log is closed before its file and folder are removed.
    close_log();
    leave_temp_dir(dir);
    benchmark::Shutdown();
    return 0;
}
