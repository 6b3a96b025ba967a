// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The update run around the engines: size check, force flag, phases and
// exit codes, on the real binary.
#include "e2e/harness.h"

#include <algorithm>

namespace {

using e2e::board;
using e2e::RunResult;
using e2e::Workspace;

// The list printed once board 0 of type 0 is selected, before any update, with the modules the
// rack's board holds at the start; every fixture test expects its output to begin with it.
const std::string KORVEL_10K10_BOARD0 = "Board with index 0 selected.\n"
                                        "Board 0 is a KORVEL 10K10\n"
                                        "with the following configuration:\n"
                                        " - Module 0: SC10 (Incremental counter Version 1.0)\n"
                                        " - Module 1: TL12 (TTL I/O Version 1.2)\n"
                                        " - Module 2: SI11 (SSI counter Version 1.1)\n"
                                        " - Module 3: PW10 (Pulse Width Modulation Version 1.0)\n";

// Builds the exact warning for one slot, with the colour reset after the newline; for slot 2 and
// "/w/m.rbf" it gives "\33[0;33mModule 2 : RBF file /w/m.rbf does not have the expected
// size.\n\33[0m".
std::string yellow_warning(int slot, const std::string &path) {
    return "\33[0;33mModule " + std::to_string(slot) + " : RBF file " + path +
           " does not have the expected size.\n\33[0m";
}

// Counts only reads and writes, raw or not; any other request in the trace leaves the board
// untouched, so a run that stops after looking at the board still passes.
bool board_was_touched(const std::vector<zirnsim::TraceRecord> &trace) {
    return std::any_of(trace.begin(), trace.end(), [](const zirnsim::TraceRecord &r) {
        return r.request == zirnsim::Request::RawWrite || r.request == zirnsim::Request::Write ||
               r.request == zirnsim::Request::RawRead || r.request == zirnsim::Request::Read;
    });
}

// Each test starts from one board of type 0 at index 0 and four images of the right size, one per
// slot; a test replaces entries of paths before it builds the arguments.
class UpdateRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace.make_rack({board(0, 0)});
        paths = {workspace.image("m0.rbf", 0, "DI10"), workspace.image("m1.rbf", 0, "TL13"),
                 workspace.image("m2.rbf", 0, "SI12"), workspace.image("m3.rbf", 0, "PW11")};
    }

    // Gives "-b 0", then "-f path" for each entry of paths in slot order, then "-F" when forced:
    // ten arguments for four images, eleven with force.
    std::vector<std::string> update_args(bool force = false) const {
        std::vector<std::string> args = {"-b", "0"};
        for (const auto &p : paths) {
            args.insert(args.end(), {"-f", p});
        }
        if (force) {
            args.emplace_back("-F");
        }
        return args;
    }

    Workspace workspace;
    std::vector<std::string> paths;
};

TEST_F(UpdateRunTest, WrongSizeAbortsBeforeTheBoardIsTouched) {
    // 14750 bytes is one byte short of the 14751 that a type 0 image must have.
    paths[2] = workspace.image("short.rbf", 0, "SI12", 14750);
    const RunResult r = workspace.setzirn(update_args(), true);
    EXPECT_EQ(r.out, KORVEL_10K10_BOARD0 + yellow_warning(2, paths[2]) + "Abort.\n") << r;
    EXPECT_EQ(r.err, paths[2] + " has 14750 bytes; a KORVEL 10K10 image has 14751\n");
    EXPECT_EQ(r.exitCode, 3);
    // No read or write is recorded, so the size check ends the run before the flash is touched.
    EXPECT_FALSE(board_was_touched(workspace.trace()));
}

TEST_F(UpdateRunTest, ImageThatCannotBeExaminedAborts) {
    // A directory passes the existence test but is no image of any size.
    paths[0] = workspace.dir().string();
    const RunResult r = workspace.setzirn(update_args());
    EXPECT_EQ(r.out, KORVEL_10K10_BOARD0 + yellow_warning(0, paths[0]) + "Abort.\n") << r;
    EXPECT_EQ(r.err, "") << r; // a directory's size is no image size
    EXPECT_EQ(r.exitCode, 3);
}

// With -F the warnings and size lines still appear, but the run goes on and ends with exit code 0.
TEST_F(UpdateRunTest, ForceWritesImagesOfAnySize) {
    paths[1] = workspace.image("long.rbf", 0, "TL13", 14752);
    paths[3] = workspace.image("short.rbf", 0, "PW11", 100);
    const RunResult r = workspace.setzirn(update_args(true));
    // Slot 1 is one byte long, so slot 2 and 3 start one byte late: the board
    // finds no image where it loads slots 2 and 3 from.
    EXPECT_EQ(r.out, KORVEL_10K10_BOARD0 + yellow_warning(1, paths[1]) +
                         yellow_warning(3, paths[3]) +
                         "\nErasing flash... done."
                         "\nUpdating module 0...\nVerifying module 0..."
                         "\nUpdating module 1...\nVerifying module 1..."
                         "\nUpdating module 2...\nVerifying module 2..."
                         "\nUpdating module 3...\nVerifying module 3..."
                         "\nReloading modules... done.\n\n"
                         "New configuration:\n"
                         " - Module 0: DI10 (Digital I/O Version 1.0)\n"
                         " - Module 1: TL13 (TTL I/O Version 1.3)\n"
                         " - Module 2:  (UNKNOWN 0x0000)\n"
                         " - Module 3:  (UNKNOWN 0x0000)\n")
        << r;
    // Each wrong-sized image gets its own size line, in slot order, and slots of the right size
    // get none.
    EXPECT_EQ(r.err, paths[1] + " has 14752 bytes; a KORVEL 10K10 image has 14751\n" + paths[3] +
                         " has 100 bytes; a KORVEL 10K10 image has 14751\n");
    EXPECT_EQ(r.exitCode, 0);
}

// An image built for another board type: the line after the warning names
// both sizes and the board's type as the list prints it.
TEST(UpdateRunSizeTest, WarningIsFollowedByBothSizes) {
    struct SizeCase {
        uint32_t boardType;
        uint32_t imageBuiltFor;
        std::string sizes;
    };
    // The size line names the board's type and expected size, not those of the image's type; for
    // {3, 1} the type 1 image has 28941 bytes, while a type 3 board expects 158224.
    const std::vector<SizeCase> cases = {
        {3, 1, " has 28941 bytes; a LUNDRA image has 158224\n"},
        {1, 0, " has 14751 bytes; a KORVEL 10K20 image has 28941\n"},
        {0, 3, " has 158224 bytes; a KORVEL 10K10 image has 14751\n"},
    };
    for (const SizeCase &c : cases) {
        Workspace workspace;
        workspace.make_rack({board(0, c.boardType)});
        const std::string fits = workspace.image("m.rbf", c.boardType, "SC10");
        const std::string k2 = workspace.image("k2.rbf", c.imageBuiltFor, "SI12");
        const RunResult r =
            workspace.setzirn({"-b", "0", "-f", fits, "-f", fits, "-f", k2, "-f", fits});
        EXPECT_EQ(r.exitCode, 3) << r;
        EXPECT_TRUE(r.out.ends_with(yellow_warning(2, k2) + "Abort.\n")) << r;
        EXPECT_EQ(r.err, k2 + c.sizes) << r;
    }
}

TEST_F(UpdateRunTest, FailedSlotEndsTheRunWithoutReload) {
    // The first byte of slot 1 never programs: five attempts, then the run stops.
    zirnsim::BoardSpec spec = board(0, 0);
    // Slot 0 fills bytes 0 to 14750, so 14751 is the first byte of slot 1.
    spec.faults["dq5_address"] = "14751";
    spec.faults["dq5_attempts"] = "5";
    workspace.make_rack({spec});
    const RunResult r = workspace.setzirn(update_args());
    EXPECT_EQ(r.out,
              KORVEL_10K10_BOARD0 +
                  "\nErasing flash... done."
                  "\nUpdating module 0...\nVerifying module 0..."
                  "\nUpdating module 1...error = b_TestWriteCpt == 5"
                  "\ni_KORVEL_ProgrammFlash() failed with error -4 at address 14751 (module 1)\n"
                  "\nupdateModule() failed with error -2")
        << r;
    EXPECT_EQ(r.err,
              "Board 0: the configuration memory is erased from module 1 on and the FPGAs were not "
              "reloaded: they run the earlier modules until the board restarts; update the "
              "board again before it does.\n");
    // Exit code 4 marks a run that stopped after the board was written, while 3 marks one refused
    // before it.
    EXPECT_EQ(r.exitCode, 4);
}

// Board type 4 at index 4, where the size check is skipped.
TEST(UpdateRunPellanTest, SizeCheckIsBypassed) {
    Workspace workspace;
    workspace.make_rack({board(4, 4)});
    // A 10-byte image, far from any expected size, in all four slots.
    const std::string wrongSize = workspace.image("tiny.rbf", 4, "TL12", 10);
    const RunResult r = workspace.setzirn(
        {"-b", "4", "-f", wrongSize, "-f", wrongSize, "-f", wrongSize, "-f", wrongSize});
    std::string bypass;
    for (int slot = 0; slot < 4; ++slot) {
        bypass += "Module " + std::to_string(slot) +
                  " : RBF size check bypassed for PELLANasKORVEL (" + wrongSize + ")\n";
    }
    // One bypass line per slot, in slot order, comes just before the erase starts.
    EXPECT_NE(r.out.find(bypass + "\nErasing flash... done.\n"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("does not have the expected size"), std::string::npos);
    // Only the abort code of the size check is ruled out; the rest of the run's outcome is not
    // checked here.
    EXPECT_NE(r.exitCode, 3);
}

} // namespace
