// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Updates that everyday events must not cut in half, end to end: a signal
// from an operator, a terminal or a service manager in the middle of the
// update, Ctrl-Z, a system logger that takes no records, a reader of the
// output that goes away, and a second update of the same board started
// meanwhile.
#include "reliability/support.h"

#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using reliability::UpdateWorkspace;
using reliability::writes_to_board;

const char *const kHeldNotice = "The update of board 0 is in progress and will finish first.\n";
const char *const kLastReportLine = " - Module 3: PW11 (Pulse Width Modulation Version 1.1)";

// A run ended by `signal`, as the harness tells it.
int killed_by(int signal) {
    return 128 + signal;
}

std::string text_of(const std::filesystem::path &file) {
    const std::vector<uint8_t> bytes = e2e::read_file(file);
    return {bytes.begin(), bytes.end()};
}

// A run of the tool that a signal might stop halfway.
struct WatchedRun {
    e2e::RunResult result;
    bool stopped = false; // it stopped, and was killed so that the test goes on
};

// Waits for a run started as `name` to end, its output read from its files.
// A run that stops instead is killed.
WatchedRun wait_for_run(const e2e::Workspace &workspace, pid_t pid, const std::string &name) {
    WatchedRun run;
    int status = 0;
    while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
        run.stopped = true;
        kill(pid, SIGKILL);
        status = child_process::wait_status(pid);
    }
    run.result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : killed_by(WTERMSIG(status));
    run.result.out = text_of(workspace.dir() / (name + ".out"));
    run.result.err = text_of(workspace.dir() / (name + ".err"));
    workspace.expect_guarded_files_unchanged();
    return run;
}

// A signal ignored by the caller (nohup, `trap '' HUP`, a background job
// of a shell without job control) for as long as it lives: a child started
// meanwhile inherits it ignored.
class IgnoredByTheCaller {
  public:
    explicit IgnoredByTheCaller(int signal) : signal_(signal) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(signal_, &ignore, &saved_);
    }
    ~IgnoredByTheCaller() { sigaction(signal_, &saved_, nullptr); }
    IgnoredByTheCaller(const IgnoredByTheCaller &) = delete;
    IgnoredByTheCaller &operator=(const IgnoredByTheCaller &) = delete;

  private:
    int signal_;
    struct sigaction saved_ {};
};

// The update, started in a process group of its own, as a job of an
// interactive shell is: the kernel drops Ctrl-Z's SIGTSTP for a process of
// an orphaned group, which would hide a tool that lets it stop the update.
WatchedRun run_update_as_a_job(UpdateWorkspace &bench, std::optional<int> ignoredByTheCaller) {
    std::optional<IgnoredByTheCaller> ignored;
    if (ignoredByTheCaller) {
        ignored.emplace(*ignoredByTheCaller);
    }
    const pid_t pid =
        bench.workspace.start_setzirn(bench.update_args(), "job", e2e::ProcessGroup::OwnGroup);
    ignored.reset();
    if (pid <= 0) {
        ADD_FAILURE() << "cannot start setzirn";
        return {};
    }
    return wait_for_run(bench.workspace, pid, "job");
}

// What the end record says after "exit=0", up to the modules.
std::string end_record_after_exit(const UpdateWorkspace &bench) {
    const auto log = bench.workspace.audit_log();
    if (log.size() != 2U) {
        ADD_FAILURE() << log.size() << " records, not a start and an end";
        return {};
    }
    const std::string &message = log[1].message;
    const size_t exit = message.find(" exit=0 ");
    const size_t after = message.find(" after=");
    if (exit == std::string::npos || after == std::string::npos || after < exit) {
        return "(" + message + ")";
    }
    return message.substr(exit + 1, after - exit - 1);
}

struct SignalCase {
    const char *kind;
    const char *signalName; // as the simulator's `signal` fault names it
    int signal;
    bool ignoredAtStart; // the caller ignores it: it must stay ignored
    bool held;           // held until the report, then it ends the process
};

void PrintTo(const SignalCase &c, std::ostream *os) {
    *os << "SIG" << c.signalName << (c.ignoredAtStart ? " ignored at start" : "") << " on "
        << c.kind;
}

class SignalDuringUpdate : public ::testing::TestWithParam<SignalCase> {
  protected:
    void SetUp() override { reliability::no_core_files(); }
};

// The signal arrives at the board's 2,000th request, after the erase has
// begun: the update finishes and the report is printed. A termination
// signal then ends the process, the end record keeping the update's own
// exit code and naming the signal; one that the caller ignored stays
// ignored (no notice, no end by it, as under nohup); Ctrl-Z does not stop
// the update at all. (The fault matrix sends each one half way through.)
TEST_P(SignalDuringUpdate, NeverCutsTheUpdateShort) {
    const SignalCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    bench.make_board({{"signal_after", "2000"}, {"signal", c.signalName}});
    const WatchedRun run =
        run_update_as_a_job(bench, c.ignoredAtStart ? std::optional<int>(c.signal) : std::nullopt);
    ASSERT_FALSE(run.stopped) << "the signal stopped the update halfway\n" << run.result;
    const e2e::RunResult &r = run.result;
    EXPECT_EQ(r.exitCode, c.held ? killed_by(c.signal) : 0) << r;
    EXPECT_EQ(r.err, c.held ? kHeldNotice : "") << r;
    EXPECT_EQ(reliability::last_line(r.out), kLastReportLine) << r;
    EXPECT_NE(r.out.find("\nReloading modules... done.\n\nNew configuration:\n"), std::string::npos)
        << r;
    EXPECT_TRUE(bench.memory_holds_images());
    EXPECT_EQ(bench.module_ids(), UpdateWorkspace::new_module_ids());
    EXPECT_EQ(end_record_after_exit(bench),
              c.held ? std::string("exit=0 signal=") + c.signalName : std::string("exit=0"));
}

// Under AddressSanitizer a LUNDRA update (five million requests) takes
// twice as long as without: the sanitizer build leaves it to the plain one.
#ifdef ZIRN_SANITIZED_BUILD
constexpr std::array<const char *, 2> kSignalKinds = {"korvel_10k10_chip", "pellan"};
#else
constexpr std::array<const char *, 3> kSignalKinds = {"korvel_10k10_chip", "lundra_b", "pellan"};
#endif
// The ignored ones take the engines' common path: no LUNDRA needed.
constexpr std::array<const char *, 2> kIgnoredSignalKinds = {"korvel_10k10_chip", "pellan"};

std::vector<SignalCase> signal_cases() {
    std::vector<SignalCase> cases;
    for (const char *kind : kSignalKinds) {
        for (const auto &[name, number] : reliability::kHeldSignals) {
            cases.push_back({kind, name, number, false, true});
        }
        cases.push_back({kind, "TSTP", SIGTSTP, false, false});
    }
    for (const char *kind : kIgnoredSignalKinds) {
        for (const auto &[name, number] : reliability::kHeldSignals) {
            cases.push_back({kind, name, number, true, false});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Engines, SignalDuringUpdate, ::testing::ValuesIn(signal_cases()),
                         [](const ::testing::TestParamInfo<SignalCase> &info) {
                             return std::string(info.param.kind) + "_" + info.param.signalName +
                                    (info.param.ignoredAtStart ? "_ignored_at_start" : "");
                         });

// --- Ctrl-Z from the terminal -------------------------------------------------------

struct StopSignal {
    const char *name;
    int number;
};

class StopSignalFromOutside : public ::testing::TestWithParam<StopSignal> {};

// Ctrl-Z, or a background job touching the terminal, sends the job's whole
// process group a stop signal from outside. The simulator's STOP holds the
// update still after the erase has begun; the test continues it and at
// once sends the stop signal to its group. The update completes.
TEST_P(StopSignalFromOutside, DoesNotStopTheUpdate) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board({{"signal_after", "2000"}, {"signal", "STOP"}});
    const pid_t pid =
        bench.workspace.start_setzirn(bench.update_args(), "job", e2e::ProcessGroup::OwnGroup);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the update ended before the simulator held it";
    // SIGCONT first: it would discard a stop signal sent while stopped.
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_EQ(kill(-pid, GetParam().number), 0);
    const WatchedRun run = wait_for_run(bench.workspace, pid, "job");
    ASSERT_FALSE(run.stopped) << "SIG" << GetParam().name << " stopped the update halfway";
    EXPECT_EQ(run.result.exitCode, 0) << run.result;
    EXPECT_EQ(run.result.err, "") << run.result;
    EXPECT_EQ(reliability::last_line(run.result.out), kLastReportLine) << run.result;
    EXPECT_TRUE(bench.memory_holds_images());
    EXPECT_EQ(bench.module_ids(), UpdateWorkspace::new_module_ids());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalFromOutside,
                         ::testing::Values(StopSignal{"TSTP", SIGTSTP}, StopSignal{"TTIN", SIGTTIN},
                                           StopSignal{"TTOU", SIGTTOU}),
                         [](const ::testing::TestParamInfo<StopSignal> &info) {
                             return std::string(info.param.name);
                         });

// --- A system logger that does not take records ---------------------------------------

// The simulated logger of the rack: captured into audit.log, or blocked.
void set_rack_logger(const UpdateWorkspace &bench, zirnsim::LoggerMode logger) {
    const std::filesystem::path rack = bench.workspace.rack_dir();
    zirnsim::write_rack_description(rack, zirnsim::read_rack_description(rack), logger);
}

struct LoggedRun {
    e2e::RunResult result;
    reliability::TraceSummary trace;
    size_t records = 0;
};

LoggedRun update_with_logger(const reliability::BoardKind &kind, zirnsim::LoggerMode logger) {
    UpdateWorkspace bench(kind);
    bench.make_board({{"signal_after", "2000"}, {"signal", "INT"}});
    set_rack_logger(bench, logger);
    LoggedRun run;
    run.result = bench.update();
    run.trace = bench.trace_summary();
    run.records = bench.workspace.audit_log().size();
    EXPECT_TRUE(bench.memory_holds_images());
    return run;
}

// A system logger that has stopped reading /dev/log: each record waits its
// bounded second and is lost, never the update. A Ctrl-C during the update
// is held and ends the run after the report, as with a logger that reads.
TEST(StuckSystemLogger, CostsEachRecordItsWaitAndNeverTheUpdate) {
    reliability::no_core_files();
    const reliability::BoardKind &kind = reliability::board_kind("korvel_10k10_chip");
    const LoggedRun reading = update_with_logger(kind, zirnsim::LoggerMode::Captured);
    const LoggedRun stuck = update_with_logger(kind, zirnsim::LoggerMode::Blocked);
    EXPECT_EQ(reading.records, 2U);
    EXPECT_EQ(stuck.records, 0U);
    EXPECT_EQ(stuck.result.exitCode, killed_by(SIGINT)) << stuck.result;
    EXPECT_EQ(stuck.result.err, kHeldNotice) << stuck.result;
    EXPECT_EQ(stuck.result.out, reading.result.out);
    EXPECT_EQ(reliability::last_line(stuck.result.out), kLastReportLine) << stuck.result;
    // The start record comes before the erase, the end record after the
    // board's last request: the board sees the first wait only.
    EXPECT_EQ(stuck.trace.requests, reading.trace.requests);
    EXPECT_EQ(stuck.trace.end - reading.trace.end, reliability::kAuditRecordWait)
        << reliability::seconds_text(stuck.trace.end) << " s against "
        << reliability::seconds_text(reading.trace.end) << " s";
}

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
