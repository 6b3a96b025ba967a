// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// A board that wears in place: `zirnsim fault` changes the wear of an
// existing rack's board (wear replaces what the erases added, wear_growth
// the pace from then on) and keeps its memory and the tool's records, so
// that a board is rehearsed wearing out through its own history.
#include "e2e/json_document.h"
#include "reliability/support.h"

#include <regex>

namespace {

using reliability::UpdateWorkspace;

// The erase_ms of every end record in the rack's log, oldest first.
std::vector<long> erase_figures(const UpdateWorkspace &bench) {
    std::vector<long> figures;
    const std::regex field("(^| )erase_ms=([0-9]+)");
    for (const auto &line : bench.workspace.audit_log()) {
        std::smatch match;
        if (line.message.rfind("event=end ", 0) == 0 &&
            std::regex_search(line.message, match, field)) {
            figures.push_back(std::stol(match[2]));
        }
    }
    return figures;
}

e2e::RunResult zirnsim_fault(const UpdateWorkspace &bench, const std::vector<std::string> &args) {
    std::vector<std::string> all = {"fault", bench.workspace.rack_dir().string(), "0"};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::run_process(build_paths::kZirnsim, "zirnsim", all, {});
}

size_t history_length(UpdateWorkspace &bench) {
    const e2e::RunResult shown = bench.workspace.setzirn({"-b", "0", "-d", "--json"});
    EXPECT_EQ(shown.exitCode, 0) << shown;
    return e2e::Json::parse(shown.out)["board"]["history"].size();
}

TEST(WearInPlace, FaultChangesTheWearAndKeepsTheBoardsMemoryAndHistory) {
    // A LUNDRA board whose erase takes 1 s and grows by half of that with
    // every update; small images keep the run short.
    UpdateWorkspace bench(reliability::board_kind("lundra_b"), reliability::kSmallImage, true);
    bench.make_board({}, {{"erase_us", "1000000"}, {"wear_growth", "0.5"}});
    ASSERT_EQ(bench.update(false).exitCode, 0);
    ASSERT_EQ(bench.update(false).exitCode, 0);

    // wear=3 stands for the flash's whole wear from now on: the 0.5 and 0.5
    // that the two erases added go; the growth slows to a quarter.
    const e2e::RunResult worn = zirnsim_fault(bench, {"wear=3", "wear_growth=0.25"});
    ASSERT_EQ(worn.exitCode, 0) << worn;
    EXPECT_EQ(worn.out, "");
    EXPECT_EQ(worn.err, "");
    EXPECT_TRUE(bench.memory_holds_images()) << "the board was not made anew";
    EXPECT_EQ(history_length(bench), 2U) << "the tool's records stay";

    ASSERT_EQ(bench.update(false).exitCode, 0);
    ASSERT_EQ(bench.update(false).exitCode, 0);
    // Clearing the wear gives back a fresh flash; the growth stays.
    ASSERT_EQ(zirnsim_fault(bench, {"--clear", "wear"}).exitCode, 0);
    ASSERT_EQ(bench.update(false).exitCode, 0);
    // And a growth set alone keeps what the erases added so far.
    ASSERT_EQ(zirnsim_fault(bench, {"wear_growth=1"}).exitCode, 0);
    ASSERT_EQ(bench.update(false).exitCode, 0);
    ASSERT_EQ(bench.update(false).exitCode, 0);

    const std::vector<long> expected = {1000, 1500, 3000, 3250, 1000, 1250, 2250};
    const std::vector<long> figures = erase_figures(bench);
    ASSERT_EQ(figures.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_GE(figures[i], expected[i]) << "update " << i + 1;
        EXPECT_LE(figures[i], expected[i] + 20) << "update " << i + 1;
    }
    EXPECT_EQ(history_length(bench), expected.size());
}

TEST(WearInPlace, FaultRefusesAWearThatIsNoneWithoutWritingAnything) {
    UpdateWorkspace bench(reliability::board_kind("lundra_b"), reliability::kSmallImage, true);
    bench.make_board();
    const std::filesystem::path description = bench.workspace.rack_dir() / "rack.json";
    const std::vector<uint8_t> before = e2e::read_file(description);
    const e2e::RunResult refused = zirnsim_fault(bench, {"wear=0.5"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "zirnsim: " + description.string() +
                               ": board 0: option 'wear': must be a number from 1 to 1000000, "
                               "not '0.5'\n");
    EXPECT_EQ(e2e::read_file(description), before);
}

} // namespace
