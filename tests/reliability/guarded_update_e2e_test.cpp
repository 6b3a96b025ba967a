// Updates that everyday events must not cut in half, end to end: a signal
// from an operator, a terminal or a service manager in the middle of the
// update, a reader of the output that goes away, and a second update of the
// same board started meanwhile.
#include "reliability/support.h"

#include <csignal>
#include <sys/resource.h>

namespace {

using reliability::UpdateWorkspace;
using reliability::writes_to_board;

const char *const kHeldNotice = "The update of board 0 is in progress and will finish first.\n";

// A run ended by `signal`, as the harness tells it.
int killed_by(int signal) {
    return 128 + signal;
}

struct SignalCase {
    const char *kind;
    const char *signalName; // as the simulator's `signal` fault names it
    int signal;
};

void PrintTo(const SignalCase &c, std::ostream *os) {
    *os << "SIG" << c.signalName << " on " << c.kind;
}

class SignalDuringUpdate : public ::testing::TestWithParam<SignalCase> {
  protected:
    void SetUp() override { reliability::no_core_files(); }
};

// The signal arrives at the board's 2,000th request, after the erase has
// begun: the update finishes, the report is printed, and then the process
// ends by that signal. (The fault matrix sends each one half way through.)
TEST_P(SignalDuringUpdate, IsHeldUntilTheReportAndThenEndsTheRun) {
    const SignalCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    bench.make_board({{"signal_after", "2000"}, {"signal", c.signalName}});
    const e2e::RunResult r = bench.update(false);
    EXPECT_EQ(r.exitCode, killed_by(c.signal)) << r;
    EXPECT_EQ(r.err, kHeldNotice) << r;
    EXPECT_EQ(reliability::last_line(r.out),
              " - Module 3: PW11 (Pulse Width Modulation Version 1.1)")
        << r;
    EXPECT_NE(r.out.find("\nReloading modules... done.\n\nNew configuration:\n"), std::string::npos)
        << r;
    EXPECT_TRUE(bench.memory_holds_images());
    EXPECT_EQ(bench.module_ids(), UpdateWorkspace::new_module_ids());
}

// Under AddressSanitizer a LUNDRA update (five million requests) takes
// twice as long as without: the sanitizer build leaves it to the plain one.
#ifdef ZIRN_SANITIZED_BUILD
constexpr std::array<const char *, 2> kSignalKinds = {"korvel_10k10_chip", "pellan"};
#else
constexpr std::array<const char *, 3> kSignalKinds = {"korvel_10k10_chip", "lundra_b", "pellan"};
#endif

std::vector<SignalCase> signal_cases() {
    std::vector<SignalCase> cases;
    for (const char *kind : kSignalKinds) {
        for (const auto &[name, number] : reliability::kHeldSignals) {
            cases.push_back({kind, name, number});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Engines, SignalDuringUpdate, ::testing::ValuesIn(signal_cases()),
                         [](const ::testing::TestParamInfo<SignalCase> &info) {
                             return std::string(info.param.kind) + "_" + info.param.signalName;
                         });

// --- Output nobody reads -----------------------------------------------------------

class ReaderGone : public ::testing::TestWithParam<const char *> {};

// `setzirn ... | head -3`: every write to standard output fails, and the
// update goes on to its own exit code.
TEST_P(ReaderGone, UpdateCompletesWithItsOwnExitCode) {
    UpdateWorkspace bench(reliability::board_kind(GetParam()));
    bench.make_board();
    const e2e::RunResult r =
        bench.workspace.setzirn(bench.update_args(), false, e2e::Stdout::ReaderGone);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_TRUE(bench.memory_holds_images());
    EXPECT_EQ(bench.module_ids(), UpdateWorkspace::new_module_ids());
}

// A SIGPIPE that reaches the process some other way is ignored too.
TEST_P(ReaderGone, ASigpipeDuringTheUpdateIsIgnored) {
    UpdateWorkspace bench(reliability::board_kind(GetParam()));
    bench.make_board({{"signal_after", "2000"}, {"signal", "PIPE"}});
    const e2e::RunResult r = bench.update(false);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_TRUE(bench.memory_holds_images());
}

INSTANTIATE_TEST_SUITE_P(Engines, ReaderGone, ::testing::ValuesIn(kSignalKinds),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// --- Two updates of one board -------------------------------------------------------

std::string text_of(const std::filesystem::path &file) {
    const std::vector<uint8_t> bytes = e2e::read_file(file);
    return {bytes.begin(), bytes.end()};
}

// The first update of board 0 stops itself in the middle of programming
// (the simulator's SIGSTOP) and so holds the board as long as the test
// wants. Meanwhile a second update of board 0 is turned away before it
// writes anything; a display of board 0 and an update of board 1 go on as
// ever. Continued, the first update completes.
TEST(ConcurrentUpdates, TheSecondOfOneBoardIsTurnedAwayOthersGoOn) {
    reliability::no_core_files();
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board(); // the images
    zirnsim::BoardSpec first = e2e::board(0, bench.kind().type);
    first.faults = {{"signal_after", "3000"}, {"signal", "STOP"}};
    bench.workspace.make_rack({first, e2e::board(1, bench.kind().type)});
    const std::vector<std::string> updateBoard0 = bench.update_args();

    const pid_t holder = bench.workspace.start_setzirn(updateBoard0, "first");
    ASSERT_GT(holder, 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the first update ended before it held the board";

    const e2e::RunResult second = bench.workspace.setzirn(updateBoard0, true);
    EXPECT_EQ(second.exitCode, 5) << second;
    EXPECT_EQ(second.err, "Board 0 is being updated by another process\n") << second;
    EXPECT_EQ(reliability::last_line(second.out),
              " - Module 3: PW10 (Pulse Width Modulation Version 1.0)")
        << "nothing after the report of the board as it was\n"
        << second;
    EXPECT_FALSE(writes_to_board(bench.workspace.trace()))
        << "the second update wrote to the board";

    const e2e::RunResult shown = bench.workspace.setzirn({"-b", "0", "-d"});
    EXPECT_EQ(shown.exitCode, 0) << shown;
    EXPECT_EQ(shown.err, "") << shown;

    std::vector<std::string> updateBoard1 = updateBoard0;
    updateBoard1[1] = "1";
    const e2e::RunResult other = bench.workspace.setzirn(updateBoard1);
    EXPECT_EQ(other.exitCode, 0) << other;

    ASSERT_EQ(kill(holder, SIGCONT), 0);
    EXPECT_EQ(e2e::wait_exit_code(holder), 0) << text_of(bench.workspace.dir() / "first.out")
                                              << text_of(bench.workspace.dir() / "first.err");
    EXPECT_TRUE(bench.memory_holds_images());
    EXPECT_EQ(bench.module_ids(), UpdateWorkspace::new_module_ids());
}

} // namespace
