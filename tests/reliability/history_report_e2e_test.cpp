// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// --history end to end: a board's health and its updates for a person, the
// same in JSON as the display gives it, and the modes it does not go with.
#include "e2e/json_document.h"
#include "reliability/support.h"

#include <regex>

namespace {

using e2e::Json;
using reliability::UpdateWorkspace;

// Runs setzirn on board 0 with --history, any extra arguments appended after it, so callers can
// add flags such as --json.
e2e::RunResult history(UpdateWorkspace &bench, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-b", "0", "--history"};
    args.insert(args.end(), extra.begin(), extra.end());
    return bench.workspace.setzirn(args);
}

// A board that has never been updated has no history: the report is the single line "no update
// recorded" and the exit code is still 0.
TEST(HistoryReport, NoUpdateRecorded) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    const e2e::RunResult shown = history(bench);
    EXPECT_EQ(shown.exitCode, 0) << shown;
    EXPECT_EQ(shown.out, "no update recorded\n");
    EXPECT_EQ(shown.err, "");
}

TEST(HistoryReport, ShowsTheHealthAndEachUpdateNewestFirst) {
    UpdateWorkspace bench(reliability::board_kind("pellan"));
    bench.make_board();
    // Four successful updates: three to set the baseline, whose median is reported, and one more
    // shown as the last erase.
    for (int run = 0; run < 4; ++run) {
        ASSERT_EQ(bench.update(false).exitCode, 0);
    }
    // Under LC_ALL=C the erase trend is drawn with dots, one per update; the same report in a
    // UTF-8 locale is checked below.
    bench.workspace.environment = {"LC_ALL=C"};
    const e2e::RunResult plain = history(bench);
    EXPECT_EQ(plain.exitCode, 0) << plain;
    EXPECT_EQ(plain.err, "");
    // regex_match must cover the whole output, so the pattern also pins the header, the blank
    // line, the column heading and exactly four table rows, each "ok" with 0 retries and "-" for
    // rules.
    EXPECT_TRUE(std::regex_match(
        plain.out,
        std::regex("Board 0 \\(PELLAN \\(KORVEL compatibility mode\\)\\): 4 updates recorded, "
                   "newest first\n"
                   "Baseline erase:     [0-9]+\\.[0-9] s \\(the median of its first three "
                   "successful updates\\)\n"
                   "Last erase:         [0-9]+\\.[0-9] s, 1\\.00 times the baseline\n"
                   "Datasheet maximum:  160\\.0 s\n"
                   "Closest wait:       [0-9]+ % of its time limit\n"
                   "Last wear rules:    none\n"
                   "Erase trend:        \\.\\.\\.\\. \\(0 to 160\\.0 s, oldest to newest\\)\n"
                   "\n"
                   "Started \\(UTC\\)  .*Retries  Rules\n"
                   "(20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]  .*  ok  "
                   "+[0-9]+\\.[0-9]  ([0-9]+\\.[0-9]{2}/[0-9]+\\.[0-9]{2} +){4} +0  -\n){4}")))
        << plain.out;

    // With a UTF-8 locale the four dots of the trend become four block characters, the rest of the
    // line unchanged.
    bench.workspace.environment = {"LC_ALL=C.UTF-8"};
    const e2e::RunResult blocks = history(bench);
    EXPECT_NE(blocks.out.find("Erase trend:        ▁▁▁▁ (0 to 160.0 s"), std::string::npos)
        << blocks.out;
}

// Three updates give the health a baseline, so erase_baseline_ms is a number; the history and
// health that --history --json prints must equal those of the board display in JSON.
TEST(HistoryReport, JsonHasTheDisplaysHistoryAndHealth) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k20_chip"));
    bench.make_board();
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(bench.update(false).exitCode, 0);
    }
    const e2e::RunResult shown = history(bench, {"--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown;
    const Json board = Json::parse(shown.out)["board"];
    const e2e::RunResult displayed = bench.workspace.setzirn({"-b", "0", "-d", "--json"});
    const Json expected = Json::parse(displayed.out)["board"];
    EXPECT_EQ(board["history"], expected["history"]);
    EXPECT_EQ(board["health"], expected["health"]);
    e2e::json_schema::expect_health(board["health"], "board.health");
    EXPECT_TRUE(board["health"]["erase_baseline_ms"].is_number()) << board["health"];
    EXPECT_TRUE(board["health"]["chip_erase_ms"].is_number()) << board["health"];
    EXPECT_EQ(board["type"], 1);
}

TEST(HistoryReport, GoesWithNoOtherMode) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    const std::string refusal = "--history shows the updates a board has had: it does not go with "
                                "-d, -f, --read, --sha256, --source or --verify\n";
    // The images are passed as -f pairs, so withImages already clashes through -f; verifying and
    // reading add --verify and --read to it.
    std::vector<std::string> withImages = {"-b", "0", "--history"};
    for (const std::string &path : bench.paths()) {
        withImages.insert(withImages.end(), {"-f", path});
    }
    std::vector<std::string> verifying = withImages;
    verifying.push_back("--verify");
    std::vector<std::string> reading = withImages;
    reading.push_back("--read");
    // Every one of these combinations is refused the same way: exit code 1, nothing on standard
    // output and the same refusal on standard error.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-b", "0", "--history", "-d"}, withImages, verifying, reading}) {
        const e2e::RunResult refused = bench.workspace.setzirn(args);
        EXPECT_EQ(refused.exitCode, 1) << refused;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, refusal);
    }
    // --history without a board, or together with --metrics, also ends with exit code 1; only the
    // exit code is checked here.
    const e2e::RunResult metrics = bench.workspace.setzirn({"--metrics", "--history"});
    EXPECT_EQ(metrics.exitCode, 1) << metrics;
    const e2e::RunResult noBoard = bench.workspace.setzirn({"--history"});
    EXPECT_EQ(noBoard.exitCode, 1) << noBoard;
}

} // namespace
