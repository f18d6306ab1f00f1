// Stop signals at random moments of the agent's life: it always ends with 8 within a second,
// its log ends with the two closing lines, and no line of the log is torn or mixed.
#include "agent_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <regex>

namespace
{

using namespace e2e;

// Stops the real agent with four signals at seven moments of its life, each after a random delay,
// and checks how it ends and what its log looks like. A table row says what to wait for, how long
// to delay and what the log must show at the signal; the test builds runs from it in groups and
// judges every result. shape_of() tests the whole log against patterns of the lines it may hold.
// Counts go into a map shared by the moments and are printed as one table when the suite ends.
const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION;
const char STOP_TYPED[] = "CTRL/C typed.";
const char SHUTDOWN[] = "Program Shutdown";
const char NEW_IP[] = "203.0.113.45";
const char SETTINGS_DUMP[] = "Parsed KELVRA.INI Contents:";
const char SEED_VARIABLE[] = "KELVRA_STORM_SEED";

// The signals take turns, so 40 runs give each of the four signals 10 runs at every moment.
constexpr int RUNS_PER_MOMENT = 40;
constexpr long SIGNAL_TO_EXIT_LIMIT_MS = 1000;
// Comment lines ahead of the settings: reading them takes the agent some tens of milliseconds.
constexpr int LONG_SETTINGS_LINES = 400000;

struct named_signal {
    const char *name;
    int number;
};

const named_signal STOP_SIGNALS[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGQUIT", SIGQUIT}, {"SIGABRT", SIGABRT}};

// One moment to hit. The signal is sent a random time between the two delays after the agent
// reaches the state or writes the text named here.
struct storm_moment {
    const char *name;
    int long_settings_lines;
    std::vector<std::string> checkip_args;
    stop_moment moment;
    const char *when_logged; // nullptr: no log text awaited
    // Both ends of the range can be drawn.
    int delay_min_us;
    int delay_max_us;
    // The log at the signal must hold the first text and not the second (nullptr: no check).
    const char *reached;
    const char *not_passed;
    // Or, where landing inside the window is a matter of luck, it must at least once.
    bool some_inside;
    // How many runs share one scenario and its directory: with 20 a moment takes two scenarios,
    // with 1 it takes forty.
    size_t runs_per_namespace;
};

void PrintTo(const storm_moment &m, std::ostream *os)
{
    *os << m.name;
}

// The position of a row is added to the seed, so moving or inserting rows changes the delays a
// known seed gives to those behind. Names must be unique, because the test finds its row by name
// and the counts are kept under it.
const storm_moment storm_moments[] = {
    {"StartUp", 0, {}, stop_moment::none, nullptr, 0, 2500, nullptr, nullptr, false, 20},
    {"BannerJustWritten", 0, {}, stop_moment::none, BANNER, 0, 100, nullptr, nullptr, false, 20},
    {"ReadingSettings",
     LONG_SETTINGS_LINES,
     {},
     stop_moment::none,
     BANNER,
     0,
     30000,
     BANNER,
     SETTINGS_DUMP,
     true,
     20},
    {"Connecting",
     0,
     {"--misbehave", "connect-hang"},
     stop_moment::none,
     "Socket number",
     0,
     1500000,
     "Socket number",
     "Connected to",
     false,
     20},
    // A byte every 50 ms: the whole reply takes over 8 s, the Monitor Thread ticks meanwhile.
    {"Transferring",
     0,
     {"--misbehave", "drip", "--drip-ms", "50"},
     stop_moment::waiting_for_reply,
     nullptr,
     0,
     2000000,
     "Connected to",
     "IP Address",
     false,
     20},
    // The 1 MiB body is read, and its first 4 KiB dumped, a chunk at a time. It comes at 256
    // bytes a millisecond, so that the signal lands in the body on a loaded machine too.
    {"DumpingBody",
     0,
     {"--misbehave", "drip", "--drip-ms", "1", "--drip-bytes", "256", "--body-bytes", "1048576"},
     stop_moment::none,
     "SHDR> Content-Length: 1048576",
     0,
     40000,
     "SHDR> Content-Length",
     "IP Address",
     true,
     1},
    {"Sleeping",
     0,
     {},
     stop_moment::sleeping,
     nullptr,
     0,
     100000,
     "IP Address",
     nullptr,
     false,
     20},
};

// Fixed at the first call, so all moments of one process share it. A value from the environment is
// read as decimal; otherwise the clock supplies one, cut by the remainder to at most ten digits so
// that it is easy to pass back in.
unsigned long storm_seed()
{
    static unsigned long seed = [] {
        const char *given = getenv(SEED_VARIABLE);
        if (given != nullptr && given[0] != '\0')
            return strtoul(given, nullptr, 10);
        return static_cast<unsigned long>(
            std::chrono::system_clock::now().time_since_epoch().count() % 1000000007);
    }();
    return seed;
}

// Every line the log can hold: a stamped message of the agent, a hex-dump line, a line of the
// settings dump.
const std::regex STAMPED("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                         "Nov|Dec) [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} (.*)");
// The texts that may follow a stamp. The version is spelled out here while BANNER takes it from
// KELVRA_VERSION, so the two have to agree. A new message of the agent that can appear in these
// runs needs an alternative here, or shape_of() reports it as not whole.
const std::regex MESSAGE("Vantorel 12 Dynamic DNS Agent, version 1\\.3"
                         "|Attempting to connect with \"[a-z.]+\" using port 0\\."
                         "|Host name \"[a-z.]+\" translated to \"127\\.0\\.0\\.[23]\"\\."
                         "|Socket number [0-9]+ allocated\\."
                         "|Connected to \"[a-z.]+\" port 80\\."
                         "|(CREQ|CHDR|SRSP|SHDR|SBDY)> [ -~]{0,70}"
                         "|[0-9]+ seconds remaining for socket -?[0-9]+\\."
                         "|IP Address = 203\\.0\\.113\\.45"
                         "|(good|nochg) 203\\.0\\.113\\.45"
                         "|Not logged: [0-9]+ more lines received\\."
                         "|Not dumped: [0-9]+ more bytes received\\."
                         "|CTRL/C typed\\.|Program Shutdown");
// The start of a stamp in the middle of a message. The SBDY and similar lines accept any printable
// text, so two messages run together could match there; this search finds them.
const std::regex STAMP_INSIDE("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|"
                              "Oct|Nov|Dec) [ 0-9][0-9] [0-9]{2}:");
const std::regex DUMP_RULE("-{73}");
// Six digits of offset, sixteen cells of three characters, then sixteen characters of text. A cell
// may be blank, which lets a short last row match.
const std::regex DUMP_ROW("([0-9A-F]{6})  ([0-9A-F]{2}[ -]|   ){16} [ -\\x7f]{16}  \\|");
const std::regex SETTINGS_LINE("Parsed KELVRA\\.INI Contents:|   (Userid|Password|System|Hostname|"
                               "Wildcard|Mx|Backmx|Offline): [!-~]*|   Period: -?[0-9]+ hours|"
                               "   Verbose: -?[0-9]+");

struct log_shape {
    std::string fault; // empty when every line is well formed
    // Set when the log ends inside a dump block. That is counted for the table but is no fault,
    // since a stop may come between two rows.
    bool dump_cut = false;
};

// Walks the run's log line by line; dump rows must come inside a block, in order.
log_shape shape_of(const std::string &text)
{
    log_shape shape;
    // Checked first because the loop relies on it: with a newline at the very end, each search for
    // the end of a line succeeds.
    if (!text.empty() && text.back() != '\n') {
        shape.fault = "the log ends inside a line";
        return shape;
    }
    bool in_dump = false;
    bool after_dump = false;
    long next_offset = 0;
    size_t at = 0;
    for (int number = 1; at < text.size(); number++) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::smatch parts;
        std::string where = "line " + std::to_string(number) + " [" + line + "]";
        // Stamped lines are accepted inside a dump block too and leave its state alone, so a
        // message of another thread between two rows is no fault.
        if (std::regex_match(line, parts, STAMPED)) {
            std::string message = parts[3];
            if (!std::regex_match(message, MESSAGE) || std::regex_search(message, STAMP_INSIDE)) {
                shape.fault = "not a whole message: " + where;
                return shape;
            }
            after_dump = false;
        } else if (std::regex_match(line, DUMP_RULE)) {
            // The same rule opens and closes a block, so each one flips the state, and the offsets
            // start again from 0.
            in_dump = !in_dump;
            after_dump = !in_dump;
            next_offset = 0;
        } else if (std::regex_match(line, parts, DUMP_ROW)) {
            // Offsets are hexadecimal and grow by 16: after the row 000000 the next must be
            // 000010, which reads as 16. A lost, repeated or swapped row breaks the sequence.
            if (!in_dump || strtol(parts[1].str().c_str(), nullptr, 16) != next_offset) {
                shape.fault = "a dump row out of place: " + where;
                return shape;
            }
            next_offset += 16;
        } else if (line.empty() && after_dump) {
            after_dump = false;
        } else if (!std::regex_match(line, SETTINGS_LINE) || in_dump) {
            shape.fault = "torn or foreign: " + where;
            return shape;
        }
    }
    shape.dump_cut = in_dump;
    return shape;
}

std::string tail_of(const std::vector<std::string> &lines)
{
    std::string tail;
    // Starts four lines from the end, or at 0 for a shorter list, where the unsigned subtraction
    // would wrap round.
    for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); i++)
        tail += "  [" + lines[i] + "]\n";
    return tail;
}

// Looks for the piece anywhere inside a line, so a beginning such as "Socket number" is enough.
bool holds(const std::vector<std::string> &lines, const char *piece)
{
    for (const std::string &line : lines)
        if (line.find(piece) != std::string::npos)
            return true;
    return false;
}

struct figures {
    int runs = 0;
    int stopped = 0;           // exit code 8 with the two closing lines
    int before_handler = 0;    // default action: the handler was not in place yet
    int banner_no_handler = 0; // of those, the banner was already in the file
    int inside = 0;            // the signal came inside the moment's window
    int cut_dumps = 0;         // a hex dump block left unfinished by the stop
    long worst_ms = 0;
};

std::mutex figures_lock;
// Keyed by moment and signal, so the printed table is sorted by those names and not in the order
// of the runs.
std::map<std::pair<std::string, std::string>, figures> all_figures;

class signal_storm : public ::testing::TestWithParam<storm_moment>
{
  public:
    // Runs once after the last moment of the suite. When every test was skipped the map is empty
    // and no table is printed.
    static void TearDownTestSuite()
    {
        std::lock_guard<std::mutex> hold(figures_lock);
        if (all_figures.empty())
            return;
        printf("\nsignal storm, seed %lu (%s repeats it)\n", storm_seed(), SEED_VARIABLE);
        printf("%-18s %-8s %5s %8s %8s %14s %7s %9s %9s\n", "moment", "signal", "runs", "exit 8",
               "default", "banner, none", "inside", "cut dump", "worst ms");
        int runs = 0;
        long worst = 0;
        for (const auto &entry : all_figures) {
            const figures &f = entry.second;
            printf("%-18s %-8s %5d %8d %8d %14d %7d %9d %9ld\n", entry.first.first.c_str(),
                   entry.first.second.c_str(), f.runs, f.stopped, f.before_handler,
                   f.banner_no_handler, f.inside, f.cut_dumps, f.worst_ms);
            runs += f.runs;
            worst = std::max(worst, f.worst_ms);
        }
        printf("%d runs, worst time from signal to exit %ld ms\n", runs, worst);
        fflush(stdout);
        all_figures.clear();
    }
};

std::string long_settings()
{
    std::string text;
    text.reserve(static_cast<size_t>(LONG_SETTINGS_LINES) * 48);
    char line[64];
    for (int i = 0; i < LONG_SETTINGS_LINES; i++) {
        // A line is 54 characters with its newline, since the index stays within six digits; the
        // whole comment comes to about 21.6 MB.
        snprintf(line, sizeof line, "; line %06d of a long comment ahead of the settings\n", i);
        text += line;
    }
    return text;
}

TEST_P(signal_storm, every_stop_ends_with_8_and_a_whole_log)
{
    E2E_REQUIRE_NAMESPACES();
    const storm_moment &m = GetParam();
    unsigned long seed = storm_seed();
    // Gives each moment its own seed, the base plus its position in the table: with a base of
    // 1000, Connecting, the fourth row, gets 1003. The sequence of a moment thus does not depend
    // on which others run. The loop ends because the parameter comes from the same table.
    while (std::string(storm_moments[seed - storm_seed()].name) != m.name)
        seed++;
    printf("signal storm %s: seed %lu (%s=%lu repeats this run)\n", m.name, seed, SEED_VARIABLE,
           storm_seed());
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    std::uniform_int_distribution<int> delay(m.delay_min_us, m.delay_max_us);

    std::string ini = settings_text(1, 2);
    if (m.long_settings_lines > 0)
        ini = long_settings() + ini;
    int inside = 0;
    for (int first = 0; first < RUNS_PER_MOMENT; first += static_cast<int>(m.runs_per_namespace)) {
        scenario s;
        s.ini = ini;
        std::vector<int> signals;
        for (size_t k = 0;
             k < m.runs_per_namespace && first + static_cast<int>(k) < RUNS_PER_MOMENT; k++) {
            // Counted over all scenarios of the moment, not within one, so the signals still take
            // turns when a scenario holds a single run.
            int which = (first + static_cast<int>(k)) % 4;
            run_plan plan;
            plan.checkip = checkip_sim(NEW_IP, m.checkip_args);
            plan.update = update_sim();
            plan.stop_signal = STOP_SIGNALS[which].number;
            plan.moment = m.moment;
            plan.signal_when_logged = m.when_logged != nullptr ? m.when_logged : "";
            // One draw for each run, in order. Another use of the generator in this loop would
            // shift the delays a seed stands for.
            plan.signal_delay_us = delay(random);
            s.runs.push_back(plan);
            signals.push_back(which);
        }
        scenario_dir dir;
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        // Results are matched to their plans and signals by position.
        for (size_t k = 0; k < results.size(); k++) {
            const run_result &r = results[k];
            const named_signal &sig = STOP_SIGNALS[signals[k]];
            SCOPED_TRACE(std::string(m.name) + " run " +
                         std::to_string(first + static_cast<int>(k)) + ", " + sig.name + " after " +
                         std::to_string(s.runs[k].signal_delay_us) + " us");
            bool banner_at_signal = holds(r.log_at_signal, BANNER);
            log_shape shape = shape_of(r.log_text);
            {
                // Counted ahead of the checks, because a failed ASSERT leaves the test and the run
                // would then be missing from the table.
                std::lock_guard<std::mutex> hold(figures_lock);
                figures &f = all_figures[{m.name, sig.name}];
                f.runs++;
                f.stopped += r.exited && r.exit_code == 8 && r.log.size() >= 2 &&
                             r.log[r.log.size() - 2] == STOP_TYPED && r.log.back() == SHUTDOWN;
                f.before_handler += !r.exited && r.term_signal == sig.number;
                f.banner_no_handler += !r.exited && banner_at_signal;
                f.cut_dumps += shape.dump_cut;
                f.worst_ms = std::max(f.worst_ms, r.signal_to_exit_ms);
            }

            EXPECT_FALSE(r.timed_out);
            EXPECT_GE(r.signal_to_exit_ms, 0);
            // A run killed by the default action is held to the same limit as one that shut down
            // by itself.
            EXPECT_LT(r.signal_to_exit_ms, SIGNAL_TO_EXIT_LIMIT_MS);
            if (r.exited) {
                EXPECT_EQ(r.exit_code, 8);
                // The banner and the two closing lines are the least a handled stop leaves. It has
                // to be an ASSERT, since the checks below index from the end of the list.
                ASSERT_GE(r.log.size(), 3u) << tail_of(r.log);
                EXPECT_EQ(r.log[0], BANNER);
                EXPECT_EQ(r.log[r.log.size() - 2], STOP_TYPED) << tail_of(r.log);
                EXPECT_EQ(r.log.back(), SHUTDOWN) << tail_of(r.log);
                // Nothing, not even a dump row, after the closing lines.
                std::string closing = std::string(STOP_TYPED) + "\n";
                size_t typed = r.log_text.rfind(closing);
                ASSERT_NE(typed, std::string::npos);
                // What remains from the last "CTRL/C typed." on must be that line and one more: 14
                // characters, then 25 for a stamp and its blank, then 17 for the shutdown text.
                // The sizeof counts the terminating zero, which stands here for the newline, so
                // the total is 56.
                EXPECT_EQ(r.log_text.size() - typed, closing.size() + 25 + sizeof SHUTDOWN);
            } else {
                // The default action is right only before the handler was in place.
                EXPECT_EQ(r.term_signal, sig.number);
                EXPECT_FALSE(r.handler_ready_at_signal)
                    << "killed by the signal although it was blocked for the handler";
                EXPECT_FALSE(holds(r.log, STOP_TYPED));
                // Before the handler is in place the agent can have logged the banner at most.
                EXPECT_LE(r.log.size(), 1u) << tail_of(r.log);
            }
            EXPECT_EQ(shape.fault, "");
            EXPECT_FALSE(holds(r.log, "Normal Program Termination"));
            EXPECT_TRUE(credentials_nowhere(r));

            // A moment without texts to look for counts as hit, so StartUp is inside in every run.
            bool reached = m.reached == nullptr || holds(r.log_at_signal, m.reached);
            bool not_passed = m.not_passed == nullptr || !holds(r.log_at_signal, m.not_passed);
            inside += reached && not_passed;
            {
                // Locked a second time instead of held throughout, since whether the signal hit is
                // worked out only after the checks in between.
                std::lock_guard<std::mutex> hold(figures_lock);
                all_figures[{m.name, sig.name}].inside += reached && not_passed;
            }
            // Where the window is wide enough every signal must land in it; for the other moments
            // a miss is tolerated here and one hit among the 40 runs is asked for at the end.
            if (!m.some_inside) {
                EXPECT_TRUE(reached && not_passed)
                    << "the signal missed the moment; the log at the signal:\n"
                    << tail_of(r.log_at_signal);
            }
        }
    }
    if (m.some_inside) {
        EXPECT_GT(inside, 0) << "not one signal came inside the moment";
    }
}

INSTANTIATE_TEST_SUITE_P(e2e, signal_storm, ::testing::ValuesIn(storm_moments),
                         [](const ::testing::TestParamInfo<storm_moment> &param) {
                             // The name becomes part of the test's name, where googletest takes
                             // only letters, digits and underscores; hence the names without
                             // blanks in the table.
                             return std::string(param.param.name);
                         });

} // namespace
