// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Board indexes that the state folder knows of (an unfinished-update record,
// a history) stay in --metrics and in the list's document when their board
// stops answering, and an update's record shows its start in the metrics
// for as long as it stands. The records are the tool's own: an update
// killed by the simulator before its reload, a successful one.
#include "e2e/harness.h"
#include "e2e/json_document.h"

#include <csignal>
#include <sys/wait.h>

namespace {

using e2e::board;
using e2e::Json;
using e2e::json_run;
using e2e::RunResult;
using e2e::Workspace;

constexpr uint32_t kKorvel10k20 = 1;
constexpr uint32_t kLundra = 3;
// Well after the record and the first erase request, well before the
// reload of a KORVEL 10K20 update.
const char *const kCutAfterRequests = "20000";

// A state folder outside the rack, so that the rack can be made anew with
// the board gone or failing and the records stay.
class UnreachableBoards : public ::testing::Test {
  protected:
    void SetUp() override {
        bench.environment = {"ZIRN_STATE_DIR=" + state().string()};
        for (size_t slot = 0; slot < 4; ++slot) {
            images.push_back(bench.image("m" + std::to_string(slot) + ".rbf", kKorvel10k20,
                                         "DI2" + std::to_string(slot)));
        }
    }
    std::filesystem::path state() const { return bench.dir() / "state"; }
    std::filesystem::path record(unsigned index) const {
        return state() / ("board-" + std::to_string(index) + ".unfinished-update.json");
    }
    std::vector<std::string> update_args(unsigned index) const {
        std::vector<std::string> args = {"-b", std::to_string(index)};
        for (const std::string &image : images) {
            args.insert(args.end(), {"-f", image});
        }
        return args;
    }
    // Board 0's update killed before its reload (its record stays), board
    // 2's update done (its history holds it).
    void leave_records() {
        zirnsim::BoardSpec killed = board(0, kKorvel10k20);
        killed.faults = {{"kill_after", kCutAfterRequests}};
        bench.make_rack({killed, board(2, kKorvel10k20)});
        ASSERT_EQ(bench.setzirn(update_args(0)).exitCode, 128 + SIGKILL);
        ASSERT_EQ(bench.setzirn(update_args(2)).exitCode, 0);
        ASSERT_TRUE(std::filesystem::exists(record(0)));
        ASSERT_FALSE(std::filesystem::exists(record(2)));
    }
    int64_t record_start(unsigned index) const {
        return Json::parse(e2e::read_file(record(index)))["started_epoch"].get<int64_t>();
    }
    std::string metrics() const {
        const RunResult r = bench.setzirn({"--metrics"});
        EXPECT_EQ(r.exitCode, 0) << r;
        EXPECT_EQ(r.err, "") << r;
        return r.out;
    }

    Workspace bench;
    std::vector<std::string> images;
};

std::string sample(const std::string &family, unsigned index, const std::string &value) {
    return family + "{board=\"" + std::to_string(index) + "\"} " + value + "\n";
}

bool has_line(const std::string &text, const std::string &line) {
    return text.starts_with(line) || text.find("\n" + line) != std::string::npos;
}

bool has_sample_of(const std::string &text, const std::string &family, unsigned index) {
    return has_line(text, family + "{board=\"" + std::to_string(index) + "\"");
}

struct GoneCase {
    const char *name;
    std::map<std::string, std::string> faults; // of board 0 and 2; none: the nodes are gone
    bool nodes = true;                         // false: the rack has no board 0 nor 2
    std::string error;
    bool unopened = false; // the list also names the nodes as not opened
};

class BoardGone : public UnreachableBoards, public ::testing::WithParamInterface<GoneCase> {};

// The record of board 0 and the history of board 2 outlive their boards:
// each index keeps its update and history families, reachable 0, and no
// info (its type is unknown); the list names both in `unreachable`.
TEST_P(BoardGone, StaysInTheMetricsAndTheList) {
    const GoneCase &c = GetParam();
    leave_records();
    RunResult r;
    // The record as the list gave it while the board answered.
    const Json recorded = json_run(bench, {"-d", "--json"}, r)["boards"][0]["unfinished_update"];
    bench.make_rack({board(1, kLundra)});
    if (c.nodes) {
        zirnsim::BoardSpec zero = board(0, kKorvel10k20);
        zirnsim::BoardSpec two = board(2, kKorvel10k20);
        zero.faults = two.faults = c.faults;
        bench.make_rack({zero, board(1, kLundra), two});
    }
    const std::string text = metrics();
    const std::string started = std::to_string(record_start(0));
    for (const std::string &line : {
             sample("zirn_board_reachable", 0, "0"),
             sample("zirn_board_reachable", 1, "1"),
             sample("zirn_board_reachable", 2, "0"),
             sample("zirn_board_unfinished_update", 0, "1"),
             sample("zirn_board_update_in_progress", 0, "0"),
             sample("zirn_board_update_started_timestamp_seconds", 0, started),
             sample("zirn_board_modules_readable", 0, "0"),
             sample("zirn_board_unfinished_update", 2, "0"),
             sample("zirn_board_last_update_success", 2, "1"),
             sample("zirn_board_updates_recorded", 2, "1"),
             sample("zirn_board_wear_warning", 2, "0"),
             sample("zirn_board_erase_datasheet_max_seconds", 2, "16"),
             std::string("zirn_boards_unopened ") + (c.unopened ? "2" : "0") + "\n",
         }) {
        EXPECT_TRUE(has_line(text, line)) << c.name << ": " << line << "in\n" << text;
    }
    EXPECT_TRUE(has_sample_of(text, "zirn_board_info", 1)) << text;
    for (const unsigned index : {0U, 2U}) {
        EXPECT_FALSE(has_sample_of(text, "zirn_board_info", index)) << c.name << "\n" << text;
        EXPECT_FALSE(has_sample_of(text, "zirn_board_slot_module_info", index)) << text;
    }
    EXPECT_FALSE(has_sample_of(text, "zirn_board_update_started_timestamp_seconds", 2)) << text;
    // Indexes the folder knows nothing of stay out, as before.
    EXPECT_FALSE(has_sample_of(text, "zirn_board_reachable", 3)) << text;

    const Json list = json_run(bench, {"-d", "--json"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(list["boards"].size(), 1U) << list;
    EXPECT_EQ(list["boards"][0]["index"], 1) << list;
    EXPECT_EQ(list["unreachable"], Json::array({{{"index", 0},
                                                 {"node", "/dev/korvel_0"},
                                                 {"error", c.error},
                                                 {"unfinished_update", recorded}},
                                                {{"index", 2},
                                                 {"node", "/dev/korvel_2"},
                                                 {"error", c.error},
                                                 {"unfinished_update", nullptr}}}))
        << c.name;
    EXPECT_FALSE(list["unreachable"][0]["unfinished_update"].is_null()) << list;
    EXPECT_EQ(list["unopened"].size(), c.unopened ? 2U : 0U) << list;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BoardGone,
    ::testing::Values(
        GoneCase{"NodeRemoved", {}, false, "missing"},
        GoneCase{"NodeMissing", {{"missing", "1"}}, true, "missing"},
        GoneCase{"OpenDenied", {{"open_denied", "1"}}, true, "Permission denied", true},
        GoneCase{"TypeRequestRefused", {{"refuse", "BOARD_TYPE"}}, true, "Input/output error"}),
    [](const ::testing::TestParamInfo<GoneCase> &info) { return std::string(info.param.name); });

// The text list stays as it was: only the document tells of them.
TEST_F(UnreachableBoards, TheTextListIsUnchanged) {
    leave_records();
    bench.make_rack({board(1, kLundra)});
    const RunResult r = bench.setzirn({"-d"});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "Board 1 is a LUNDRA\n") << r;
    EXPECT_EQ(r.err, "") << r;
}

// Once the board answers again, it is a board of the list as any other;
// one of another type now makes the record stale, as before.
TEST_F(UnreachableBoards, ABoardThatAnswersAgainIsJudgedByItsType) {
    leave_records();
    bench.make_rack({board(0, kLundra)});
    const std::string text = metrics();
    EXPECT_TRUE(has_line(text, sample("zirn_board_reachable", 0, "1"))) << text;
    EXPECT_TRUE(has_line(text, sample("zirn_board_unfinished_update", 0, "0"))) << text;
    EXPECT_TRUE(has_sample_of(text, "zirn_board_info", 0)) << text;
    EXPECT_FALSE(has_sample_of(text, "zirn_board_update_started_timestamp_seconds", 0)) << text;
    RunResult r;
    const Json list = json_run(bench, {"-d", "--json"}, r);
    EXPECT_EQ(list["unreachable"], Json::array({{{"index", 2},
                                                 {"node", "/dev/korvel_2"},
                                                 {"error", "missing"},
                                                 {"unfinished_update", nullptr}}}));
}

// Retiring an index: its files removed from the state folder, it leaves
// the metrics and the list.
TEST_F(UnreachableBoards, RemovingItsFilesRetiresAnIndex) {
    leave_records();
    bench.make_rack({board(1, kLundra)});
    for (const auto &entry : std::filesystem::directory_iterator(state())) {
        if (entry.path().filename().string().starts_with("board-0.")) {
            std::filesystem::remove(entry.path());
        }
    }
    const std::string text = metrics();
    EXPECT_FALSE(has_sample_of(text, "zirn_board_reachable", 0)) << text;
    EXPECT_FALSE(has_sample_of(text, "zirn_board_unfinished_update", 0)) << text;
    EXPECT_TRUE(has_line(text, sample("zirn_board_reachable", 2, "0"))) << text;
}

// An update held in its erase (the simulator's SIGSTOP): its start is in
// the metrics while it runs, and gone once its record is removed.
TEST_F(UnreachableBoards, AnUpdateUnderWayShowsItsStart) {
    zirnsim::BoardSpec held = board(0, kKorvel10k20);
    held.faults = {{"signal_after", kCutAfterRequests}, {"signal", "STOP"}};
    bench.make_rack({held});
    const pid_t update = bench.start_setzirn(update_args(0), "update");
    ASSERT_GT(update, 0);
    int status = 0;
    ASSERT_EQ(waitpid(update, &status, WUNTRACED), update);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the update ended before the simulator held it";
    const std::string during = metrics();
    const int64_t started = record_start(0);
    ASSERT_EQ(kill(update, SIGCONT), 0);
    EXPECT_EQ(e2e::wait_exit_code(update), 0);
    EXPECT_TRUE(has_line(during, sample("zirn_board_update_in_progress", 0, "1"))) << during;
    EXPECT_TRUE(has_line(during, sample("zirn_board_unfinished_update", 0, "0"))) << during;
    EXPECT_TRUE(has_line(
        during, sample("zirn_board_update_started_timestamp_seconds", 0, std::to_string(started))))
        << during;
    EXPECT_TRUE(has_line(during, sample("zirn_board_reachable", 0, "1"))) << during;
    const std::string after = metrics();
    EXPECT_FALSE(has_sample_of(after, "zirn_board_update_started_timestamp_seconds", 0)) << after;
    EXPECT_TRUE(has_line(after, "# TYPE zirn_board_update_started_timestamp_seconds gauge\n"))
        << after;
}

} // namespace
