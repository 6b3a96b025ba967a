// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// KORVEL boards end to end: the real setzirn under the simulator updates
// both board types with both kinds of flash, and fails as it should.
#include "e2e/harness.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>

namespace {

using e2e::board;
using e2e::RunResult;
using e2e::Workspace;

// One module as the tool names it in a board report: the id and, in parentheses, the description.
struct Module {
    const char *id;
    const char *description;
};

// What board 0 reports before any update, in slot order 0 to 3. Every failing test expects this
// list again, both in its run and in a later display run.
const std::array<Module, 4> kOldModules = {{{"SC10", "Incremental counter Version 1.0"},
                                            {"TL12", "TTL I/O Version 1.2"},
                                            {"SI11", "SSI counter Version 1.1"},
                                            {"PW10", "Pulse Width Modulation Version 1.0"}}};
// The ids that make_board builds into the four images, one per slot. After a good update, the tool
// reports them with these descriptions.
const std::array<Module, 4> kNewModules = {{{"DI10", "Digital I/O Version 1.0"},
                                            {"TL13", "TTL I/O Version 1.3"},
                                            {"SI12", "SSI counter Version 1.2"},
                                            {"PW11", "Pulse Width Modulation Version 1.1"}}};

// Prints one line per slot, numbered from 0. For example, slot 1 of kOldModules gives " - Module
// 1: TL12 (TTL I/O Version 1.2)".
std::string module_lines(const std::array<Module, 4> &modules) {
    std::string out;
    for (size_t slot = 0; slot < modules.size(); ++slot) {
        out += " - Module " + std::to_string(slot) + ": " + modules[slot].id + " (" +
               modules[slot].description + ")\n";
    }
    return out;
}

// Type 0 prints as 10K10 and every other type as 10K20. The text is the start of each run on board
// 0, and it is the whole output of a display run (-d).
std::string board_report(uint32_t type, const std::array<Module, 4> &modules) {
    return std::string("Board with index 0 selected.\nBoard 0 is a ") +
           (type == 0 ? "KORVEL 10K10" : "KORVEL 10K20") + "\nwith the following configuration:\n" +
           module_lines(modules);
}

// Starts with a newline and has none at the end. The next step's text brings its own leading
// newline.
const std::string kErase = "\nErasing flash... done.";

// The lines of one slot that updated and verified. For example, slot 2 gives "\nUpdating module
// 2...\nVerifying module 2...".
std::string slot_lines(int slot) {
    const std::string n = std::to_string(slot);
    return "\nUpdating module " + n + "...\nVerifying module " + n + "...";
}

// Call make_board before update_args or flash. It creates the rack and fills paths_, which
// update_args reads.
class KorvelE2eTest : public ::testing::Test {
  protected:
    // Board 0 of `type`, its flash full of zeros, so that a byte the erase
    // missed cannot be programmed.
    void make_board(uint32_t type, const std::map<std::string, std::string> &options = {},
                    const std::map<std::string, std::string> &faults = {}) {
        type_ = type;
        // The given options and faults replace whatever board() put in the spec. They are not
        // merged with it.
        zirnsim::BoardSpec spec = board(0, type);
        spec.options = options;
        spec.faults = faults;
        workspace.make_rack({spec});
        // Zeros rather than erased bytes. The full-update test then expects 0xFF everywhere past
        // the four images, and only the tool's erase can produce that.
        e2e::write_file(zirnsim::board_memory_file(workspace.rack_dir(), 0),
                        std::vector<uint8_t>(zirnsim::kKorvelFlashSize, 0x00));
        // Cleared so that a second call gives four paths again, not eight.
        paths_.clear();
        for (size_t slot = 0; slot < 4; ++slot) {
            paths_.push_back(
                workspace.image("m" + std::to_string(slot) + ".rbf", type, kNewModules[slot].id));
        }
    }

    // Gives "-b 0", then "-f path" for each slot in slot order, with no -F. For example: -b 0 -f
    // m0.rbf -f m1.rbf -f m2.rbf -f m3.rbf.
    std::vector<std::string> update_args() const {
        std::vector<std::string> args = {"-b", "0"};
        for (const auto &p : paths_) {
            args.insert(args.end(), {"-f", p});
        }
        return args;
    }

    // The whole memory file of board 0, read back after the run.
    std::vector<uint8_t> flash() const {
        return e2e::read_file(zirnsim::board_memory_file(workspace.rack_dir(), 0));
    }

    Workspace workspace;
    uint32_t type_ = 0;
    std::vector<std::string> paths_;
};

// One full-update case: the board type, the flash_id option given to the simulator, and the
// address where each slot's image must start.
struct FullUpdate {
    uint32_t type;
    const char *flashId;
    std::array<uint32_t, 4> starts;
};

class KorvelFullUpdateTest : public KorvelE2eTest,
                             public ::testing::WithParamInterface<FullUpdate> {};

TEST_P(KorvelFullUpdateTest, WritesVerifiesReloadsAndShowsTheNewModules) {
    const FullUpdate &c = GetParam();
    // The flash_id option is what makes the two flash kinds. The name generator below calls "0x40"
    // a sector erase and anything else a chip erase.
    make_board(c.type, {{"flash_id", c.flashId}});
    // The contents and modification times are recorded before the run, so the checks after it can
    // tell that the tool only read the files.
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::filesystem::file_time_type> times;
    for (const auto &p : paths_) {
        images.push_back(e2e::read_file(p));
        times.push_back(std::filesystem::last_write_time(p));
    }

    const RunResult r = workspace.setzirn(update_args());
    // The whole stdout must match: the old report, the erase, four slots, the reload and the new
    // list. `<< r` prints the run result if it does not match.
    EXPECT_EQ(r.out, board_report(c.type, kOldModules) + kErase + slot_lines(0) + slot_lines(1) +
                         slot_lines(2) + slot_lines(3) +
                         "\nReloading modules... done.\n\nNew configuration:\n" +
                         module_lines(kNewModules))
        << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);

    // The images lie back to back from address 0, and the rest is erased.
    const auto memory = flash();
    const uint32_t size = zirnsim::kImageSize[c.type];
    for (size_t slot = 0; slot < 4; ++slot) {
        // This ties the table to the image size. Type 0 starts at 0, 14751, 29502 and 44253, so
        // kImageSize[0] must be 14751; for type 1 it must be 28941.
        EXPECT_EQ(c.starts[slot], slot * size);
        // This is an ASSERT, so a file that is too short stops the test before std::equal reads
        // past the end of memory.
        ASSERT_GE(memory.size(), c.starts[slot] + size);
        EXPECT_TRUE(
            std::equal(images[slot].begin(), images[slot].end(), memory.begin() + c.starts[slot]))
            << "slot " << slot;
    }
    // Past the last image nothing was programmed. Since make_board filled the file with zeros,
    // every 0xFF here comes from the tool's erase. For type 0 this check starts at 59004.
    EXPECT_TRUE(
        std::all_of(memory.begin() + 4 * size, memory.end(), [](uint8_t b) { return b == 0xFF; }));

    // The image files were only read.
    for (size_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(e2e::read_file(paths_[slot]), images[slot]);
        EXPECT_EQ(std::filesystem::last_write_time(paths_[slot]), times[slot]);
    }

    // A later run finds the new modules.
    const RunResult display = workspace.setzirn({"-b", "0", "-d"});
    EXPECT_EQ(display.out, board_report(c.type, kNewModules)) << display;
    EXPECT_EQ(display.exitCode, 0);
}

// Each board type is run with both flash ids. The starts depend only on the type.
INSTANTIATE_TEST_SUITE_P(BoardsAndFlashes, KorvelFullUpdateTest,
                         ::testing::Values(FullUpdate{0, "0x01", {0, 14751, 29502, 44253}},
                                           FullUpdate{0, "0x40", {0, 14751, 29502, 44253}},
                                           FullUpdate{1, "0x01", {0, 28941, 57882, 86823}},
                                           FullUpdate{1, "0x40", {0, 28941, 57882, 86823}}),
                         [](const ::testing::TestParamInfo<FullUpdate> &info) {
                             // Gives names such as "10K10_chip_erase" and "10K20_sector_erase".
                             return std::string(info.param.type == 0 ? "10K10" : "10K20") +
                                    (std::string_view(info.param.flashId) == "0x40"
                                         ? "_sector_erase"
                                         : "_chip_erase");
                         });

TEST_F(KorvelE2eTest, AFailingVerificationStopsBeforeTheReload) {
    // Slot 2's read-back shows one byte wrong.
    make_board(1, {}, {{"readback_address", std::to_string(57882 + 5)}});
    const RunResult r = workspace.setzirn(update_args());
    EXPECT_EQ(r.out, board_report(1, kOldModules) + kErase + slot_lines(0) + slot_lines(1) +
                         slot_lines(2) + "\nupdateModule() failed with error -5")
        << r;
    // stderr names module 2, the first slot that failed. It also says the board needs another
    // update before it restarts.
    EXPECT_EQ(r.err,
              "Board 0: the configuration memory is erased from module 2 on and the FPGAs were not "
              "reloaded: they run the earlier modules until the board restarts; update the "
              "board again before it does.\n");
    EXPECT_EQ(r.exitCode, 4);
    // No reload took place, so a display run still reports the old modules.
    const RunResult display = workspace.setzirn({"-b", "0", "-d"});
    EXPECT_EQ(display.out, board_report(1, kOldModules)) << "no reload";
}

TEST_F(KorvelE2eTest, AFlashThatNeverCompletesFailsTheProgramming) {
    // The erase never ends: its polls run into their limits (ignored), and
    // the part, still erasing, ignores every program. Its status shows DQ7 =
    // 0 throughout, which the byte programs' polls take for completion of
    // any byte whose bit 7 is clear; the first byte with bit 7 set fails its
    // five attempts.
    make_board(0, {}, {{"stuck", "1"}});
    // Slot 0 starts at address 0, so the offset of this byte in the image is also the flash
    // address that the tool reports.
    const auto image = e2e::read_file(paths_[0]);
    const auto first =
        std::find_if(image.begin(), image.end(), [](uint8_t b) { return b >= 0x80; });
    // Without a byte of 0x80 or more, every program would seem to pass, and the expected address
    // would not exist.
    ASSERT_NE(first, image.end());
    const auto address = std::to_string(first - image.begin());
    const RunResult r = workspace.setzirn(update_args());
    // Only slot 0 is tried, and no verify line follows. The programming error -4 is reported as
    // updateModule() error -2.
    EXPECT_EQ(r.out, board_report(0, kOldModules) + kErase +
                         "\nUpdating module 0...error = b_TestWriteCpt == 5"
                         "\ni_KORVEL_ProgrammFlash() failed with error -4 at address " +
                         address + " (module 0)\n\nupdateModule() failed with error -2")
        << r;
    EXPECT_EQ(r.exitCode, 4);
}

TEST_F(KorvelE2eTest, AStuckConfigurationStatusStillEndsTheRunWell) {
    // The reload's status poll gives up, which the update run ignores; the
    // FPGAs have loaded all the same.
    make_board(1, {}, {{"confdone_stuck", "1"}});
    const RunResult r = workspace.setzirn(update_args());
    // Except for the fault, the expected output is the same as a healthy full update on type 1,
    // and the exit code is 0.
    EXPECT_EQ(r.out, board_report(1, kOldModules) + kErase + slot_lines(0) + slot_lines(1) +
                         slot_lines(2) + slot_lines(3) +
                         "\nReloading modules... done.\n\nNew configuration:\n" +
                         module_lines(kNewModules))
        << r;
    EXPECT_EQ(r.exitCode, 0);
}

} // namespace
