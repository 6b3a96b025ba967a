// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The wear rules over in-memory histories: the baseline a board keeps, each
// rule and its figures in the one warning line, a healthy board's spread
// that never warns, and the metrics of the rules.
#include "history_entries.h"
#include "metrics.h"
#include "wear_rules.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using history_entries::erase_update;

// Builds one LUNDRA history entry with the given erase time; `ok` false marks a failed update,
// which the baseline passes over.
HistoryEntry lundra(int64_t eraseMs, bool ok = true) {
    return erase_update(BOARD_TYPE_LUNDRA, eraseMs, ok);
}

// The entry's erase figure is twice the chip erase, so korvel_chip(4000) records an 8000 ms erase
// and a 4000 ms chip erase; the KORVEL tests judge by the latter.
HistoryEntry korvel_chip(int64_t chipEraseMs) {
    HistoryEntry entry = erase_update(BOARD_TYPE_KORVEL_10K20, chipEraseMs * 2);
    entry.chipEraseMs = chipEraseMs;
    return entry;
}

// One PELLAN update with an erase time for each module slot and the image size in bytes, which
// sets the number of sectors its baseline is kept under.
HistoryEntry pellan(std::array<int64_t, ZIRN_MODULE_SLOTS> eraseMs, uint64_t bytes) {
    return history_entries::pellan_update(eraseMs, bytes);
}

// `oldestFirst` as a history holds it: newest first.
std::vector<HistoryEntry> newest_first(std::vector<HistoryEntry> oldestFirst) {
    std::reverse(oldestFirst.begin(), oldestFirst.end());
    return oldestFirst;
}

// Judges `next` after `oldestFirst` as an update does.
WearJudgement judge_after(const std::vector<HistoryEntry> &oldestFirst, const HistoryEntry &next,
                          const JudgedWait &wait = {}) {
    // The baseline is settled afresh from the earlier entries alone, with no kept baseline, so
    // `next` never counts towards its own reference.
    const std::vector<HistoryEntry> earlier = newest_first(oldestFirst);
    const EraseBaseline baseline = settle_baseline(std::nullopt, next.boardType, earlier);
    // The wait is handed on unchanged; the default one fires no limit rule in the cases below.
    return judge_wear_rules(next, earlier, baseline, wait);
}

// Oldest first: the failed 9000 ms update is passed over, the next three give 5000, 7000 and 6000,
// whose median is 6000, and the later 20000 and 30000 do not move it.
TEST(WearBaseline, IsTheMedianOfTheFirstThreeSuccessfulUpdatesAndStays) {
    const auto earlier = newest_first({lundra(9000, false), lundra(5000), lundra(7000),
                                       lundra(6000), lundra(20000), lundra(30000)});
    const EraseBaseline baseline = settle_baseline(std::nullopt, BOARD_TYPE_LUNDRA, earlier);
    // LUNDRA keeps a single erase figure in its baseline.
    ASSERT_EQ(baseline.erases.size(), 1U);
    EXPECT_EQ(baseline.erases[0].eraseMs, 6000) << "failed updates are no reference";
    EXPECT_FALSE(baseline.erases[0].fromHistory);

    // Kept when the window has moved past the first updates.
    const auto later = newest_first({lundra(40000), lundra(40000), lundra(40000)});
    // Passing the kept baseline in keeps 6000 ms although every entry of this window took 40000
    // ms.
    EXPECT_EQ(settle_baseline(baseline, BOARD_TYPE_LUNDRA, later).erases[0].eraseMs, 6000);
    // Afresh for another board type, from its own updates only.
    auto mixed = newest_first({lundra(6000), lundra(6000), lundra(6000)});
    // The newest entry is the only KORVEL one, so the kept LUNDRA baseline is dropped and the
    // three LUNDRA entries settle no KORVEL erase.
    mixed.insert(mixed.begin(), korvel_chip(4000));
    const EraseBaseline other = settle_baseline(baseline, BOARD_TYPE_KORVEL_10K20, mixed);
    EXPECT_EQ(other.boardType, BOARD_TYPE_KORVEL_10K20);
    EXPECT_TRUE(other.erases.empty());
}

TEST(WearBaseline, EntriesOfAnEarlierReleaseMarkIt) {
    auto entries = newest_first({lundra(6000), lundra(6000), lundra(6000)});
    // After the reversal back() is the oldest entry, one of the three the baseline is taken from.
    entries.back().earlierRelease = true;
    EXPECT_TRUE(settle_baseline(std::nullopt, BOARD_TYPE_LUNDRA, entries).erases[0].fromHistory);
}

TEST(WearBaseline, PellanSlotsKeepOneForEachNumberOfSectors) {
    // The first three images, of 70000 to 120000 bytes, share one sector count: slot 0's 2000,
    // 2100 and 1900 give the median 2000, and the 300000-byte update, of another count, takes no
    // part.
    const auto entries = newest_first(
        {pellan({2000, 2000, 2000, 2000}, 70000), pellan({2100, 2000, 2000, 2000}, 120000),
         pellan({1900, 2000, 2000, 2000}, 100000), pellan({9000, 9000, 9000, 9000}, 300000)});
    const EraseBaseline baseline = settle_baseline(std::nullopt, BOARD_TYPE_PELLAN, entries);
    ASSERT_EQ(baseline.erases.size(), 4U) << "images of 70 to 120 KiB span two sectors";
    for (const BaselineErase &erase : baseline.erases) {
        EXPECT_EQ(erase.sectors, 2U);
    }
    EXPECT_EQ(baseline.erases[0].eraseMs, 2000);
}

TEST(WearRules, TheIssuesExampleLine) {
    WearJudgement judgement;
    judgement.rules = WEAR_RULE_BASELINE;
    // 9100 ms against 3800 ms is 2.39, printed as 2.4; the board index given to wear_warning_line
    // heads the line.
    judgement.baselineErase = {EraseFigure::Erase, 0, 0, 9100};
    judgement.baselineMs = 3800;
    EXPECT_EQ(wear_warning_line(3, judgement),
              "Warning: board 3: the flash erase took 9.1 s, 2.4 times this board's first erases "
              "(3.8 s): its flash may be wearing out; plan to replace the board.\n");
}

TEST(WearRules, EachRuleFiresWithItsFigures) {
    const std::vector<HistoryEntry> steady = {lundra(25000), lundra(25000), lundra(25000)};
    const struct {
        const char *what;
        std::vector<HistoryEntry> earlier;
        HistoryEntry next;
        JudgedWait wait;
        uint8_t rules;
        const char *clauses;
    } cases[] = {
        {"twice the baseline is not yet worn", steady, lundra(50000), {}, 0, ""},
        {"just over twice",
         steady,
         lundra(50001),
         {},
         WEAR_RULE_BASELINE,
         "the flash erase took 50.0 s, 2.0 times this board's first erases (25.0 s)"},
        {"3/4 of a limit is still in it",
         steady,
         lundra(25000),
         {WaitKind::Erase, 7500000, 10000000, false, true},
         0,
         ""},
        {"a wait past 3/4 of its limit",
         steady,
         lundra(25000),
         {WaitKind::Reload, 8000000, 10000000, false, true},
         WEAR_RULE_LIMIT,
         "the wait for the reload took 8.0 s of its 10 s limit"},
        {"past the datasheet",
         {lundra(400000), lundra(400000), lundra(400000)},
         lundra(600000),
         {},
         WEAR_RULE_DATASHEET,
         "the flash erase took 600.0 s, more than the part's datasheet maximum of 561 s"},
        {"a trend towards twice the baseline",
         {lundra(25000), lundra(25000), lundra(25000), lundra(30000), lundra(36000), lundra(43000)},
         lundra(46000),
         {},
         WEAR_RULE_TREND,
         "the trend of the flash erase over its last five updates points to 58.0 s two updates "
         "from now"},
        {"a failed update is judged too",
         steady,
         lundra(60000, false),
         {WaitKind::Erase, 1800000000, 1800000000, true, true},
         WEAR_RULE_BASELINE | WEAR_RULE_LIMIT,
         "the flash erase took 60.0 s, 2.4 times this board's first erases (25.0 s); the wait for "
         "the erase ran out after 1800.0 s (its limit 1800 s)"},
        {"a wait that ran out early (KORVEL's reload poll at the next second)",
         steady,
         lundra(25000),
         {WaitKind::Reload, 300000, 1000000, true, true},
         WEAR_RULE_LIMIT,
         "the wait for the reload ran out after 0.3 s (its limit 1 s)"},
    };
    // The trend case fits a line through the last five erases including `next`, 25, 30, 36, 43 and
    // 46 s: its slope is 5.5 s per update, so two updates on it reaches 36 + 4 × 5.5 = 58 s, past
    // twice the 25 s baseline, while 46 s itself is not.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const WearJudgement judgement = judge_after(c.earlier, c.next, c.wait);
        EXPECT_EQ(judgement.rules, c.rules);
        // Only a judgement in which a rule fired has a line to compare.
        if (c.rules != 0) {
            EXPECT_EQ(wear_warning_line(0, judgement),
                      std::string("Warning: board 0: ") + c.clauses +
                          ": its flash may be wearing out; plan to replace the board.\n");
        }
    }
}

// korvel_chip(9000) is over twice the 4000 ms chip erase and is named by its ChipErase figure;
// 7900 is under twice, and its doubled 15.8 s erase fires no datasheet rule.
TEST(WearRules, KorvelIsJudgedByItsChipEraseAndNeverByADatasheet) {
    const std::vector<HistoryEntry> steady = {korvel_chip(4000), korvel_chip(4000),
                                              korvel_chip(4000)};
    const WearJudgement judgement = judge_after(steady, korvel_chip(9000));
    EXPECT_EQ(judgement.rules, WEAR_RULE_BASELINE);
    EXPECT_EQ(judgement.baselineErase.figure, EraseFigure::ChipErase);
    EXPECT_EQ(judge_after(steady, korvel_chip(7900)).rules, 0)
        << "16 s of whole erase is KORVEL's derived figure, not a datasheet's";
    // The trend against the two polls' 20 s: here twice the baseline comes first.
    const WearJudgement trend =
        judge_after({korvel_chip(4000), korvel_chip(4000), korvel_chip(4000), korvel_chip(4800),
                     korvel_chip(5760)},
                    korvel_chip(6912));
    // Over 4.0, 4.0, 4.8, 5.76 and 6.912 s the fitted slope is 0.7584 s per update and the
    // projection 8.128 s, over twice 4 s, while 6.912 s itself stays under that.
    EXPECT_EQ(trend.rules, WEAR_RULE_TREND);
}

TEST(WearRules, PellanNamesTheSlotThatStandsOutMost) {
    const std::vector<HistoryEntry> steady = {pellan({2000, 2000, 2000, 2000}, 4096),
                                              pellan({2000, 2000, 2000, 2000}, 4096),
                                              pellan({2000, 2000, 2000, 2000}, 4096)};
    // Slot 2's 6000 ms is 3.0 times its 2000 ms baseline and slot 1's 4500 ms only 2.25 times, so
    // the line names slot 2, printed as module 2.
    const WearJudgement judgement = judge_after(steady, pellan({2000, 4500, 6000, 2000}, 4096));
    EXPECT_EQ(judgement.rules, WEAR_RULE_BASELINE);
    EXPECT_EQ(wear_warning_line(1, judgement),
              "Warning: board 1: the erase of module 2's configuration device took 6.0 s, 3.0 "
              "times this board's first erases (2.0 s): its flash may be wearing out; plan to "
              "replace the board.\n");
    // A module image of another number of sectors has no baseline yet.
    EXPECT_EQ(judge_after(steady, pellan({5000, 5000, 5000, 5000}, 200000)).rules, 0);
}

// A healthy part spreads by some 20 % either way from update to update, in
// any order: in the window of 64 updates, no rule ever fires, the trend's
// neither (its projection stays under 1.52 times the mean, the baseline
// over 0.8 times).
TEST(WearRules, AHealthySpreadOfTwentyPercentNeverWarns) {
    // A fixed seed makes the 200 runs the same on every execution.
    std::mt19937 random(33);
    for (int run = 0; run < 200; ++run) {
        std::uniform_real_distribution<double> spread(0.8, 1.2);
        std::vector<HistoryEntry> oldestFirst;
        for (int update = 0; update < 64; ++update) {
            // Every other run swings from one end to the other, the worst
            // a line through five updates can make of the spread.
            const double factor = run % 2 == 0 ? spread(random) : (update % 5 < 2 ? 0.8 : 1.2);
            // 25000 × factor is truncated to whole milliseconds, from 20000 to 30000.
            const HistoryEntry next = lundra(static_cast<int64_t>(25000 * factor));
            // Each update is judged against only the ones before it, starting from an empty
            // history, and then appended, so the baseline settles and the window fills as the run
            // goes on.
            ASSERT_EQ(judge_after(oldestFirst, next).rules, 0)
                << "run " << run << " update " << update;
            oldestFirst.push_back(next);
        }
    }
}

// The text joins the rule names with commas; an unknown name throws std::out_of_range.
TEST(WearRules, NamesAndTheirText) {
    EXPECT_EQ(wear_rules_text(WEAR_RULE_BASELINE | WEAR_RULE_TREND), "baseline,trend");
    EXPECT_EQ(wear_rules_from_names({"limit", "datasheet"}), WEAR_RULE_LIMIT | WEAR_RULE_DATASHEET);
    EXPECT_THROW(wear_rules_from_names({"median"}), std::out_of_range);
}

// The newest entry, front() after the reversal, erased slot 2 in 5000 ms against the 2000 ms
// baseline; its rules and wait ratio are set by hand so that they appear as gauges.
TEST(WearMetrics, BaselinePerSlotTheClosestWaitAndEveryRule) {
    MetricsSnapshot snapshot;
    snapshot.version = "1.2.0";
    MetricsBoard board;
    board.index = 2;
    board.type = BOARD_TYPE_PELLAN;
    board.served = true;
    board.history.state = HistoryState::Read;
    board.history.entries = newest_first(
        {pellan({2000, 2000, 2000, 2000}, 4096), pellan({2000, 2000, 2000, 2000}, 4096),
         pellan({2000, 2000, 2000, 2000}, 4096), pellan({2000, 2000, 5000, 2000}, 4096)});
    board.history.entries.front().wearRules = WEAR_RULE_BASELINE;
    board.history.entries.front().waitLimitRatio = 0.25;
    board.health = board_health(board.type, board.history);
    snapshot.boards.push_back(board);
    const std::string text = format_metrics(snapshot);
    // Each of the four rules gets a gauge, 0 when it did not fire, and the baseline gauges are in
    // seconds, 2000 ms printing as 2.
    for (const char *line : {
             "# TYPE zirn_board_erase_baseline_seconds gauge\n",
             "zirn_board_erase_baseline_seconds{board=\"2\",slot=\"0\"} 2\n",
             "zirn_board_erase_baseline_seconds{board=\"2\",slot=\"3\"} 2\n",
             "zirn_board_wait_limit_ratio{board=\"2\"} 0.25\n",
             "zirn_board_wear_rule{board=\"2\",rule=\"baseline\"} 1\n",
             "zirn_board_wear_rule{board=\"2\",rule=\"limit\"} 0\n",
             "zirn_board_wear_rule{board=\"2\",rule=\"datasheet\"} 0\n",
             "zirn_board_wear_rule{board=\"2\",rule=\"trend\"} 0\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    const auto health = health_json(board.health);
    EXPECT_EQ(health["erase_baseline_ms"], 2000.0);
    // 5000 ms over the 2000 ms baseline gives the ratio 2.5.
    EXPECT_DOUBLE_EQ(health["ratio_to_baseline"].get<double>(), 2.5);
    EXPECT_EQ(health["slots"].size(), 4U);
    EXPECT_EQ(health["slots"][2]["erase_ms"], 5000.0);
}

} // namespace
