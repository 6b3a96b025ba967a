// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// LUNDRA boards end to end: the real binary updates a simulated board in
// either register layout, and the failures of verification and of a
// controller that never shows ready end the run with exit code 4.
#include "e2e/harness.h"

#include <algorithm>
#include <cstdio>

namespace {

using e2e::board;
using e2e::RunResult;
using e2e::Workspace;

// The size the tool expects of a LUNDRA image, as its warning states in the stuck-modules test.
constexpr uint32_t kImageSize = 158224;
const std::array<const char *, 4> kNewModules = {"DI10", "TL13", "SI12", "PW11"};

// One register layout: a name for the test names, the master option given to the simulator, the
// version the tool prints, and whether the flash file holds bytes passed through
// zirnsim::mirror_byte.
struct Layout {
    const char *name;
    const char *master;
    const char *printed;
    bool mirrored;
};
// Lets googletest print a parameter as "layout A" or "layout B" rather than as raw bytes.
void PrintTo(const Layout &layout, std::ostream *os) {
    *os << "layout " << layout.name;
}

// The same format as the KORVEL report: " - Module N: ID (description)" for slots 0 to 3.
std::string module_lines(const std::array<const char *, 4> &ids,
                         const std::array<const char *, 4> &descriptions) {
    std::string text;
    for (size_t slot = 0; slot < 4; ++slot) {
        text += " - Module " + std::to_string(slot) + ": " + ids[slot] + " (" + descriptions[slot] +
                ")\n";
    }
    return text;
}

const std::string OLD_MODULES =
    module_lines({"SC10", "TL12", "SI11", "PW10"},
                 {"Incremental counter Version 1.0", "TTL I/O Version 1.2",
                  "SSI counter Version 1.1", "Pulse Width Modulation Version 1.0"});
const std::string NEW_MODULES =
    module_lines(kNewModules, {"Digital I/O Version 1.0", "TTL I/O Version 1.3",
                               "SSI counter Version 1.2", "Pulse Width Modulation Version 1.1"});

// The report for board 0, ending with the layout's master version and a blank line. For example,
// layout B ends with "Master version: 2.1\n\n".
std::string header(const Layout &layout, const std::string &modules) {
    return std::string("Board with index 0 selected.\nBoard 0 is a LUNDRA\n"
                       "with the following configuration:\n") +
           modules + "Master version: " + layout.printed + "\n\n";
}

// The progress lines of one pass over an image of `size` bytes.
std::string progress(const char *verb, int slot, uint32_t size) {
    std::string text;
    // Done runs 4, 8, … up to the first multiple of 4 that is not below size. Each line begins
    // with \r, so the terminal overwrites it. For 158224 bytes there are 39556 lines, from "  0%"
    // (400 / 158224 truncates to 0) to "100%". Done * 100 stays far below the uint32_t limit.
    for (uint32_t done = 4; done < size + 4; done += 4) {
        char line[64];
        std::snprintf(line, sizeof line, "\r%s module %d... %3d%%", verb, slot,
                      static_cast<int>(done * 100 / size));
        text += line;
    }
    // One newline ends each pass, after its last progress line.
    return text + "\n";
}

// A healthy slot: a full update pass, then a full verify pass.
std::string slot_lines(int slot) {
    return progress("Updating", slot, kImageSize) + progress("Verifying", slot, kImageSize);
}

// Each test runs once per layout. Call make before update_args or flash.
class LundraUpdate : public ::testing::TestWithParam<Layout> {
  protected:
    // Images of the expected size, or of `size` bytes (then written with -F).
    void make(std::map<std::string, std::string> faults = {},
              std::optional<size_t> size = std::nullopt) {
        // Board type 3, with the master option of the current layout.
        zirnsim::BoardSpec spec = board(0, 3);
        spec.options["master"] = GetParam().master;
        spec.faults = std::move(faults);
        workspace.make_rack({spec});
        for (size_t slot = 0; slot < 4; ++slot) {
            // A size of nullopt gives images of the expected size. Any given size applies to all
            // four images.
            paths.push_back(
                workspace.image("m" + std::to_string(slot) + ".rbf", 3, kNewModules[slot], size));
        }
        // An image size given to make turns on -F in update_args. The tool then accepts images of
        // the wrong size.
        force = size.has_value();
    }
    std::vector<std::string> update_args() const {
        std::vector<std::string> args = {"-b", "0"};
        if (force) {
            args.emplace_back("-F");
        }
        for (const auto &p : paths) {
            args.insert(args.end(), {"-f", p});
        }
        return args;
    }
    // The board's flash as the host wrote it (un-mirrored for layout B).
    std::vector<uint8_t> flash() const {
        // The raw file. In the mirrored layout, each byte is passed through mirror_byte so that
        // the result compares directly with the image files.
        std::vector<uint8_t> bytes = e2e::read_file(workspace.rack_dir() / "board-0.mem");
        if (GetParam().mirrored) {
            std::transform(bytes.begin(), bytes.end(), bytes.begin(), zirnsim::mirror_byte);
        }
        return bytes;
    }

    Workspace workspace;
    std::vector<std::string> paths;
    bool force = false;
};

TEST_P(LundraUpdate, WritesAllFourImagesBackToBackAndReloads) {
    make();
    const RunResult r = workspace.setzirn(update_args());
    const std::string expected = header(GetParam(), OLD_MODULES) + "\nErasing flash... done." +
                                 slot_lines(0) + slot_lines(1) + slot_lines(2) + slot_lines(3) +
                                 "\nReloading modules... done.\n\nNew configuration:\n" +
                                 NEW_MODULES;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // EXPECT_TRUE rather than EXPECT_EQ: the output holds over 300,000 progress lines, so a
    // failure prints only the last 400 characters.
    EXPECT_TRUE(r.out == expected) << "output differs; its tail: "
                                   << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);

    const std::vector<uint8_t> memory = flash();
    ASSERT_EQ(memory.size(), zirnsim::kLundraFlashSize);
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::vector<uint8_t> image = e2e::read_file(paths[slot]);
        // The images lie back to back. For example, slot 3 starts at 3 * 158224 = 474672.
        EXPECT_TRUE(std::equal(image.begin(), image.end(),
                               memory.begin() + static_cast<long>(slot * kImageSize)))
            << "slot " << slot << " at " << slot * kImageSize;
    }
    const std::vector<uint8_t> raw = e2e::read_file(workspace.rack_dir() / "board-0.mem");
    // The byte just past the fourth image, at 632896, is read from the raw file. It must still be
    // 0xFF.
    EXPECT_EQ(raw[4 * kImageSize], 0xFF) << "erased beyond the last image";
    // Byte 1 of the raw file is 'I' in layout A and something else in layout B. This shows that
    // only layout B stores transformed bytes.
    EXPECT_EQ(raw[1] == 'I', !GetParam().mirrored) << "layout B keeps mirrored bytes";

    const RunResult shown = workspace.setzirn({"-b", "0", "-d"});
    EXPECT_EQ(shown.exitCode, 0);
    // The display run repeats the header, now with the new modules.
    EXPECT_EQ(shown.out, header(GetParam(), NEW_MODULES));
}

TEST_P(LundraUpdate, SlotOneFailingVerificationStopsBeforeTheReload) {
    // This address is byte 400 of slot 1's image. Slot 0 passes both passes, and slot 1 updates
    // fully.
    make({{"readback_address", std::to_string(kImageSize + 400)}});
    const RunResult r = workspace.setzirn(update_args());
    EXPECT_EQ(r.exitCode, 4);
    std::string slotOne = progress("Updating", 1, kImageSize);
    // Verification of slot 1 prints progress up to byte 400 and then fails. All these lines show
    // 0%, since 400 * 100 / 158224 truncates to 0.
    for (uint32_t done = 4; done <= 400; done += 4) {
        char line[64];
        std::snprintf(line, sizeof line, "\rVerifying module 1... %3d%%",
                      static_cast<int>(done * 100 / kImageSize));
        slotOne += line;
    }
    // "failed!" overwrites the last progress line through its \r. The run ends with updateModule()
    // error -2 and never reaches the reload.
    const std::string expected = header(GetParam(), OLD_MODULES) + "\nErasing flash... done." +
                                 slot_lines(0) + slotOne + "\rVerifying module 1... failed!\n" +
                                 "\nupdateModule() failed with error -2";
    EXPECT_TRUE(r.out == expected) << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
    EXPECT_EQ(r.out.find("Reloading"), std::string::npos);
    EXPECT_EQ(r.err, "Board 0: the configuration memory is erased from module 1 on and the FPGAs "
                     "were not reloaded: they run the earlier modules until the board restarts; "
                     "update the board again before it does.\n");
}

TEST_P(LundraUpdate, StuckFlashReadyEndsTheRunInsteadOfHanging) {
    // The flash controller never shows ready. The run must end with exit code 4 instead of waiting
    // forever.
    make({{"flash_ready_stuck", "1"}});
    const RunResult r = workspace.setzirn(update_args());
    EXPECT_EQ(r.exitCode, 4);
    // No slot line follows the failure. The error is -3, and stderr says the memory was not
    // erased.
    EXPECT_EQ(r.out, header(GetParam(), OLD_MODULES) +
                         "\nErasing flash... done.\rUpdating module 0... failed: flash controller "
                         "not ready!\n\nupdateModule() failed with error -3");
    EXPECT_EQ(r.err,
              "Note: board 0: still waiting for the flash controller to be ready after "
              "561.0 s (limit 1800 s)\n"
              "Warning: board 0: flash controller still busy after 1800 s; the erase was "
              "not started\n"
              "Board 0: the configuration memory was not erased and the FPGAs were not reloaded: "
              "the board runs its earlier modules as before; update the board again.\n"
              // The first word's wait ran out: the limit rule, after the closing line.
              "Warning: board 0: the wait for a write to the flash ran out after 0.1 s (its "
              "limit 0.1 s): its flash may be wearing out; plan to replace the board.\n");
}

// A status register that cannot be read is no busy controller: the run ends
// within moments, with no erase command sent and the register named.
TEST_P(LundraUpdate, UnreadableFlashStatusEndsTheRunAtOnceWithoutErasing) {
    // The status register's address depends on the layout: 0x420 in layout B and 0x404 in layout
    // A.
    const std::string status = GetParam().mirrored ? "0x420" : "0x404";
    make({{"fail_read", status}});
    const RunResult r = workspace.setzirn(update_args(), true);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, header(GetParam(), OLD_MODULES) +
                         "\nErasing flash... done.\rUpdating module 0... failed: flash controller "
                         "not ready!\n\nupdateModule() failed with error -3");
    // Once for the erase's wait, once for the first word's.
    const std::string line = "Board 0: the flash controller's status register at " + status +
                             " cannot be read (error -1)\n";
    // The same unreadable-register line appears twice, then the closing line. No busy-wait note or
    // timeout warning appears.
    EXPECT_EQ(r.err, line + line +
                         "Board 0: the configuration memory was not erased and the FPGAs were "
                         "not reloaded: the board runs its earlier modules as before; update the "
                         "board again.\n");
    const std::vector<zirnsim::TraceRecord> trace = workspace.trace();
    ASSERT_FALSE(trace.empty());
    // The whole run spans less than 1,000,000,000 ns of simulated time.
    EXPECT_LT(trace.back().time - trace.front().time, zirnsim::Nanos{1000000000})
        << "within a second of virtual time";
    // Not one Write request reaches the board.
    EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [](const zirnsim::TraceRecord &t) {
        return t.request == zirnsim::Request::Write;
    })) << "no erase command, no word";
}

TEST_P(LundraUpdate, StuckModulesReadyWarnsAndTheRunSucceeds) {
    // With 64-byte images and -F, the run is short. The reload's two waits both run into their 10
    // s limits.
    make({{"module_ready_stuck", "1"}}, 64);
    const RunResult r = workspace.setzirn(update_args());
    EXPECT_EQ(r.exitCode, 0);
    std::string sizes; // -F lets the small images through, with their sizes
    // One size warning for each image, in argument order, before any wait message.
    for (const std::string &path : paths) {
        sizes += path + " has 64 bytes; a LUNDRA image has 158224\n";
    }
    // For each wait, a note at 1.0 s and then a warning at 10 s. The run closes with the wear
    // warning and still exits with 0.
    EXPECT_EQ(r.err, sizes +
                         "Note: board 0: still waiting for the modules to be ready for the reload "
                         "command after 1.0 s (limit 10 s)\n"
                         "Warning: board 0: modules still not ready after 10 s; writing the reload "
                         "command anyway\n"
                         "Note: board 0: still waiting for the modules to finish the reload after "
                         "1.0 s (limit 10 s)\n"
                         "Warning: board 0: modules not ready 10 s after the reload command\n"
                         "Warning: board 0: the wait for the reload ran out after 10.0 s (its "
                         "limit 10 s): its flash may be wearing out; plan to replace the board.\n");
    // Only the reload and the new configuration are checked, since the progress lines for 64-byte
    // images are not spelled out here.
    EXPECT_NE(r.out.find("\nReloading modules... done.\n\nNew configuration:\n"),
              std::string::npos);
}

// Layout A, with master version 1.9, keeps bytes as they are. Layout B, with 2.1, mirrors them.
INSTANTIATE_TEST_SUITE_P(BothLayouts, LundraUpdate,
                         ::testing::Values(Layout{"A", "0x3139", "1.9", false},
                                           Layout{"B", "0x3231", "2.1", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
