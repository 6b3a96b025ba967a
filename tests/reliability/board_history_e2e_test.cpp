// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Each board's history end to end: what an update measured on the virtual
// clock reaches its end record and the history; an erase that grows slow
// against the board's own history warns, a healthy board never does; and
// whatever is planted in the state folder never stops or hangs an update.
#include "e2e/json_document.h"
#include "reliability/support.h"

#include <sys/stat.h>

#include <regex>

namespace {

using e2e::Json;
using reliability::UpdateWorkspace;

constexpr int kKilled = 128 + 9; // the harness's exit code for SIGKILL
constexpr const char *kHistory = "board-0.history.json";
constexpr const char *kWearWarning = "may be wearing out";

// The value of `key=` in the last end record of the rack's log, or empty.
std::string end_figure(const UpdateWorkspace &bench, const std::string &key) {
    std::string value;
    for (const auto &line : bench.workspace.audit_log()) {
        if (line.message.rfind("event=end ", 0) != 0) {
            continue;
        }
        value.clear();
        const std::regex field("(^| )" + key + "=([0-9]+)");
        std::smatch match;
        if (std::regex_search(line.message, match, field)) {
            value = match[2];
        }
    }
    return value;
}

std::filesystem::path state_dir(const UpdateWorkspace &bench) {
    return bench.workspace.rack_dir() / "state";
}

Json display_json(UpdateWorkspace &bench) {
    const e2e::RunResult shown = bench.workspace.setzirn({"-b", "0", "-d", "--json"});
    EXPECT_EQ(shown.exitCode, 0) << shown;
    return Json::parse(shown.out);
}

// An update with the board's erase time set to `eraseUs`, keeping its memory
// and its history.
e2e::RunResult update_with_erase(UpdateWorkspace &bench, uint64_t eraseUs) {
    zirnsim::Rack rack(bench.workspace.rack_dir());
    auto options = bench.kind().options;
    options["erase_us"] = std::to_string(eraseUs);
    rack.set_settings(0, options, {});
    return bench.update(false);
}

TEST(UpdateFigures, LundraEraseOfFiveSecondsIsRecorded) {
    UpdateWorkspace bench(reliability::board_kind("lundra_b"));
    bench.make_board({}, {{"erase_us", "5000000"}});
    const e2e::RunResult updated = bench.update(false);
    ASSERT_EQ(updated.exitCode, 0) << updated;
    const long eraseMs = std::stol(end_figure(bench, "erase_ms"));
    EXPECT_GE(eraseMs, 5000);
    EXPECT_LE(eraseMs, 5100);
    EXPECT_EQ(end_figure(bench, "retries"), "0");

    const Json board = display_json(bench)["board"];
    ASSERT_EQ(board["history"].size(), 1U);
    EXPECT_EQ(board["history"][0]["erase_ms"], eraseMs);
    EXPECT_EQ(board["history"][0]["result"], "ok");
    EXPECT_EQ(board["health"]["erase_ms"], static_cast<double>(eraseMs));
    EXPECT_TRUE(board["health"]["erase_median_ms"].is_null()) << "no usual erase after one";
}

TEST(UpdateFigures, KorvelByteProgrammedTwiceIsOneRetry) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board({{"dq5_address", "0x10"}, {"dq5_attempts", "1"}});
    const e2e::RunResult updated = bench.update(false);
    ASSERT_EQ(updated.exitCode, 0) << updated;
    EXPECT_EQ(end_figure(bench, "retries"), "1");
}

TEST(UpdateFigures, PellanFiguresArePerSlot) {
    UpdateWorkspace bench(reliability::board_kind("pellan"));
    bench.make_board();
    const e2e::RunResult updated = bench.update(false);
    ASSERT_EQ(updated.exitCode, 0) << updated;
    EXPECT_EQ(end_figure(bench, "erase_ms"), "") << "a PELLAN board erases slot by slot";
    for (int slot = 0; slot < 4; ++slot) {
        for (const char *step : {"_erase_ms", "_program_ms", "_verify_ms"}) {
            const std::string key = "slot" + std::to_string(slot) + step;
            EXPECT_FALSE(end_figure(bench, key).empty()) << key;
        }
    }
}

// Three updates at their erase times, then a fourth: whether it warns.
struct WearCase {
    const char *name;
    const char *kind;
    std::array<uint64_t, 4> eraseUs;
    bool warns;
};

// The value of `wear_rule=` in the last end record, or empty.
std::string end_wear_rule(const UpdateWorkspace &bench) {
    std::string value;
    for (const auto &line : bench.workspace.audit_log()) {
        if (line.message.rfind("event=end ", 0) == 0) {
            std::smatch match;
            value = std::regex_search(line.message, match, std::regex(" wear_rule=([a-z,]+)"))
                        ? std::string(match[1])
                        : std::string();
        }
    }
    return value;
}

class WearWarning : public ::testing::TestWithParam<WearCase> {};

TEST_P(WearWarning, OnlyAnEraseFarAboveTheBoardsFirstErasesWarns) {
    const WearCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    bench.make_board();
    e2e::RunResult last;
    for (const uint64_t eraseUs : c.eraseUs) {
        last = update_with_erase(bench, eraseUs);
        ASSERT_EQ(last.exitCode, 0) << last;
    }
    EXPECT_EQ(last.err.find(kWearWarning) != std::string::npos, c.warns) << last;
    EXPECT_EQ(end_figure(bench, "wear_warning"), c.warns ? "1" : "");
    EXPECT_EQ(end_wear_rule(bench), c.warns ? "baseline" : "");
    const Json health = display_json(bench)["board"]["health"];
    EXPECT_EQ(health["wear_warning"], c.warns);
    EXPECT_EQ(health["wear_rules"], c.warns ? Json::array({"baseline"}) : Json::array());
    EXPECT_EQ(health["baseline_from"], "first_updates");
    if (c.warns) {
        EXPECT_TRUE(std::regex_search(
            last.err, std::regex("^Warning: board 0: the (chip erase|erase of module [0-3]'s "
                                 "configuration device) took [0-9]+\\.[0-9] s, [0-9]+\\.[0-9] "
                                 "times this board's first erases \\([0-9]+\\.[0-9] s\\): its "
                                 "flash may be wearing out; plan to replace the board\\.\\n$")))
            << last.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, WearWarning,
    ::testing::Values(
        WearCase{"korvel_four_times", "korvel_10k10_chip", {800000, 800000, 800000, 3200000}, true},
        WearCase{"korvel_jitter", "korvel_10k10_chip", {800000, 880000, 720000, 860000}, false},
        WearCase{"pellan_four_times", "pellan", {400000, 400000, 400000, 1600000}, true},
        WearCase{"pellan_jitter", "pellan", {400000, 440000, 360000, 430000}, false}),
    [](const ::testing::TestParamInfo<WearCase> &info) { return std::string(info.param.name); });

// A board at its parts' typical times is a healthy one: no rule fires in
// any number of updates, the trend's neither (it needs five).
class HealthyBoard : public ::testing::TestWithParam<const char *> {};

TEST_P(HealthyBoard, AtTypicalTimesNeverWarns) {
    UpdateWorkspace bench(reliability::board_kind(GetParam()));
    bench.make_board({}, {{"timing", "typical"}});
    for (int run = 0; run < 7; ++run) {
        const e2e::RunResult updated = bench.update(false);
        ASSERT_EQ(updated.exitCode, 0) << updated;
        EXPECT_EQ(updated.err.find(kWearWarning), std::string::npos) << updated;
    }
    const Json health = display_json(bench)["board"]["health"];
    EXPECT_EQ(health["wear_rules"], Json::array());
    EXPECT_TRUE(health["erase_baseline_ms"].is_number()) << health;
    EXPECT_LT(health["wait_limit_ratio"].get<double>(), 0.75) << health;
}

// A board at the longest its parts' datasheets allow is an end-of-life part:
// LUNDRA's erase passes its datasheet maximum, KORVEL's eight-sector erase
// needs 4/5 of its poll. PELLAN's EPCS4 devices stay far below the 160 s of
// the largest device a board may carry.
struct EndOfLifeCase {
    const char *kind;
    const char *rule;
};

class EndOfLifeBoard : public ::testing::TestWithParam<EndOfLifeCase> {};

TEST_P(EndOfLifeBoard, AtTheDatasheetMaximaWarnsByItsRule) {
    const EndOfLifeCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind), 1024, true);
    bench.make_board({}, {{"timing", "max"}});
    const e2e::RunResult updated = bench.update(false);
    ASSERT_EQ(updated.exitCode, 0) << updated;
    EXPECT_EQ(updated.err.find(kWearWarning) != std::string::npos, std::string(c.rule) != "")
        << updated;
    EXPECT_EQ(end_wear_rule(bench), c.rule);
}

// A LUNDRA update is some five million requests: too long seven times over
// under the sanitizers.
#ifdef ZIRN_SANITIZED_BUILD
INSTANTIATE_TEST_SUITE_P(Boards, HealthyBoard,
                         ::testing::Values("korvel_10k10_chip", "korvel_10k20_sector", "pellan"));
#else
INSTANTIATE_TEST_SUITE_P(Boards, HealthyBoard,
                         ::testing::Values("korvel_10k10_chip", "korvel_10k20_sector", "lundra_b",
                                           "pellan"));
#endif
INSTANTIATE_TEST_SUITE_P(Boards, EndOfLifeBoard,
                         ::testing::Values(EndOfLifeCase{"korvel_10k20_chip", "limit"},
                                           EndOfLifeCase{"lundra_a", "datasheet"},
                                           EndOfLifeCase{"pellan", ""}),
                         [](const auto &info) { return std::string(info.param.kind); });

// A history that the release before the wear rules wrote (format 1, no
// baseline): its oldest three successful updates give the baseline, marked
// as taken from the history, and the next update keeps it, beside the
// entries as that release wrote them.
struct EarlierHistoryCase {
    const char *fixture;
    const char *kind;
    size_t imageSize;
    int64_t baselineMs;
    size_t slots; // PELLAN: the slots of the health
};

class EarlierReleaseHistory : public ::testing::TestWithParam<EarlierHistoryCase> {};

TEST_P(EarlierReleaseHistory, GivesTheBaselineFromItsOldestSuccessfulUpdates) {
    const EarlierHistoryCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind), c.imageSize, false);
    bench.make_board();
    std::filesystem::create_directories(state_dir(bench));
    std::filesystem::copy_file(std::filesystem::path(build_paths::kFixtures) / c.fixture,
                               state_dir(bench) / kHistory);
    const Json before = display_json(bench)["board"];
    EXPECT_FALSE(before.contains("history_error")) << before;
    EXPECT_EQ(before["health"]["baseline_from"], "history") << before["health"];
    EXPECT_EQ(before["health"]["erase_baseline_ms"], c.baselineMs) << before["health"];
    ASSERT_EQ(before["health"]["slots"].size(), c.slots) << before["health"];
    for (const Json &slot : before["health"]["slots"]) {
        EXPECT_EQ(slot["baseline_from"], "history") << slot;
        EXPECT_EQ(slot["sectors"], 2) << slot;
    }

    const e2e::RunResult updated = bench.update(false);
    ASSERT_EQ(updated.exitCode, 0) << updated;
    EXPECT_EQ(updated.err.find(kWearWarning), std::string::npos) << updated;
    const std::vector<uint8_t> bytes = e2e::read_file(state_dir(bench) / kHistory);
    const Json written = Json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(written["format"], 1);
    ASSERT_EQ(written["updates"].size(), before["history"].size() + 1);
    EXPECT_TRUE(written["updates"][0].contains("wear_rules"));
    EXPECT_FALSE(written["updates"][1].contains("wear_rules")) << "kept as it was written";
    ASSERT_FALSE(written["baseline"]["erases"].empty()) << written["baseline"];
    for (const Json &erase : written["baseline"]["erases"]) {
        EXPECT_EQ(erase["baseline_from"], "history") << erase;
        EXPECT_EQ(erase["erase_ms"], c.baselineMs) << erase;
    }
    EXPECT_EQ(display_json(bench)["board"]["health"]["baseline_from"], "history");
}

INSTANTIATE_TEST_SUITE_P(Boards, EarlierReleaseHistory,
                         ::testing::Values(EarlierHistoryCase{"pellan-1.1.0.history.json", "pellan",
                                                              70000, 6001, 4},
                                           EarlierHistoryCase{"lundra-1.1.0.history.json",
                                                              "lundra_b", 158224, 25001, 0}),
                         [](const auto &info) { return std::string(info.param.kind); });

// An update killed in its erase leaves its entry unfinished, with nothing
// measured; the next one erases in its usual time.
TEST(WearWarningAfterAKill, RecoveryRunDoesNotWarn) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(bench.update(false).exitCode, 0);
    }
    bench.set_faults({{"kill_after", "40"}});
    ASSERT_EQ(bench.update(false).exitCode, kKilled);
    bench.set_faults({});
    const e2e::RunResult recovered = bench.update(false);
    ASSERT_EQ(recovered.exitCode, 0) << recovered;
    EXPECT_EQ(recovered.err.find(kWearWarning), std::string::npos) << recovered;
    const Json history = display_json(bench)["board"]["history"];
    ASSERT_EQ(history.size(), 5U);
    EXPECT_EQ(history[0]["result"], "ok");
    EXPECT_EQ(history[1]["result"], "unfinished");
    EXPECT_TRUE(history[1]["erase_ms"].is_null());
}

// What stands under the history's name and is not a history: the update
// ends as always, sets it aside and starts the history afresh.
class PlantedHistory : public ::testing::TestWithParam<const char *> {};

TEST_P(PlantedHistory, IsSetAsideAndTheUpdateEndsNormally) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    std::filesystem::create_directories(state_dir(bench));
    const std::filesystem::path history = state_dir(bench) / kHistory;
    if (std::string(GetParam()) == "fifo") {
        ASSERT_EQ(mkfifo(history.c_str(), 0644), 0);
    } else {
        e2e::write_file(history, {'{', '"', 'u'});
    }
    const Json before = display_json(bench)["board"];
    EXPECT_EQ(before["history"], Json::array());
    EXPECT_TRUE(before["history_error"].is_string());

    const e2e::RunResult updated = bench.update(false);
    EXPECT_EQ(updated.exitCode, 0) << updated;
    EXPECT_EQ(updated.err, "") << updated;
    EXPECT_TRUE(std::filesystem::exists(state_dir(bench) / "board-0.history.json.damaged"));
    EXPECT_EQ(display_json(bench)["board"]["history"].size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedHistory, ::testing::Values("damaged", "fifo"));

// A history that cannot be written (a folder in the place of its temporary
// file) never fails the update: one line says so.
TEST(UnwritableHistory, UpdateSucceedsWithItsLine) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    std::filesystem::create_directories(state_dir(bench) / (std::string(kHistory) + ".tmp") /
                                        "in-the-way");
    const e2e::RunResult updated = bench.update(false);
    EXPECT_EQ(updated.exitCode, 0) << updated;
    EXPECT_TRUE(
        std::regex_match(updated.err, std::regex("Board 0: cannot write its history in .*\\n")))
        << updated;
}

} // namespace
