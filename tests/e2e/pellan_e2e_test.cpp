// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// PELLAN boards end to end: the real binary writes each slot's EPCS device,
// loads each module and reloads the board; a load error and a verification
// failure end the run with exit code 4 before the later slots.
#include "e2e/harness.h"

#include <algorithm>

namespace {

using e2e::board;
using e2e::RunResult;
using e2e::Workspace;

// The size of one slot's EPCS device. The memory file holds the four devices back to back, slot 0
// first.
constexpr size_t kDevice = zirnsim::kPellanDeviceSize;
const std::array<const char *, 4> kNewModules = {"DI10", "TL13", "SI12", "PW11"};

// PELLAN boards report themselves in KORVEL compatibility mode, with master version 2.1.
std::string header(const std::string &modules) {
    return "Board with index 0 selected.\nBoard 0 is a PELLAN (KORVEL compatibility mode)\n"
           "with the following configuration:\n" +
           modules + "Master version: 2.1\n\n";
}

const std::string OLD_MODULES = " - Module 0: SC10 (Incremental counter Version 1.0)\n"
                                " - Module 1: TL12 (TTL I/O Version 1.2)\n"
                                " - Module 2: SI11 (SSI counter Version 1.1)\n"
                                " - Module 3: PW10 (Pulse Width Modulation Version 1.0)\n";
const std::string NEW_MODULES = " - Module 0: DI10 (Digital I/O Version 1.0)\n"
                                " - Module 1: TL13 (TTL I/O Version 1.3)\n"
                                " - Module 2: SI12 (SSI counter Version 1.2)\n"
                                " - Module 3: PW11 (Pulse Width Modulation Version 1.1)\n";

class PellanUpdate : public ::testing::Test {
  protected:
    void make(std::map<std::string, std::string> faults = {}) {
        // Board type 4, with no options. The images are the default size, and update_args gives no
        // -F.
        zirnsim::BoardSpec spec = board(0, 4);
        spec.faults = std::move(faults);
        workspace.make_rack({spec});
        for (size_t slot = 0; slot < 4; ++slot) {
            paths.push_back(
                workspace.image("m" + std::to_string(slot) + ".rbf", 4, kNewModules[slot]));
        }
    }
    std::vector<std::string> update_args() const {
        std::vector<std::string> args = {"-b", "0"};
        for (const auto &p : paths) {
            args.insert(args.end(), {"-f", p});
        }
        return args;
    }
    // The tool prints one bypass line per slot, naming the path of its image. These lines come
    // after the header and before the erase, even without -F.
    std::string bypass_lines() const {
        std::string text;
        for (size_t slot = 0; slot < 4; ++slot) {
            text += "Module " + std::to_string(slot) +
                    " : RBF size check bypassed for PELLANasKORVEL (" + paths[slot] + ")\n";
        }
        return text;
    }
    // The leading newline ends the erase line or the previous slot's output.
    std::string starting(int slot) const {
        return "\ni_PELLAN_updateModule: Starting module " + std::to_string(slot) +
               " update with file " + paths[static_cast<size_t>(slot)] + "\n";
    }
    static std::string completed(int slot) {
        return "i_PELLAN_updateModule: Module " + std::to_string(slot) +
               " update completed successfully\n";
    }
    // Slot N's device covers bytes N * kDevice up to (N + 1) * kDevice of the memory file.
    [[nodiscard]] std::vector<uint8_t> device(size_t slot) const {
        const std::vector<uint8_t> memory = e2e::read_file(workspace.rack_dir() / "board-0.mem");
        const auto begin = memory.begin() + static_cast<long>(slot * kDevice);
        return {begin, begin + static_cast<long>(kDevice)};
    }
    // The slot's device is still erased, as the rack made it.
    [[nodiscard]] bool untouched(size_t slot) const {
        const auto stored = device(slot);
        return std::all_of(stored.begin(), stored.end(), [](uint8_t b) { return b == 0xFF; });
    }

    Workspace workspace;
    std::vector<std::string> paths;
};

TEST_F(PellanUpdate, WritesEachDeviceLoadsEachModuleAndReloads) {
    make();
    const RunResult r = workspace.setzirn(update_args());
    std::string expected = header(OLD_MODULES) + bypass_lines() + "\nErasing flash... done.";
    for (int slot = 0; slot < 4; ++slot) {
        expected += starting(slot) + completed(slot);
    }
    expected += "\nReloading modules... done.\n\nNew configuration:\n" + NEW_MODULES;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");

    for (size_t slot = 0; slot < 4; ++slot) {
        const std::vector<uint8_t> image = e2e::read_file(paths[slot]);
        const std::vector<uint8_t> stored = device(slot);
        // Devices are numbered from 1 in the failure message, so slot 0 is device 1.
        EXPECT_TRUE(std::equal(image.begin(), image.end(), stored.begin()))
            << "device " << slot + 1;
    }

    const RunResult shown = workspace.setzirn({"-b", "0", "-d"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(shown.out, header(NEW_MODULES));
}

TEST_F(PellanUpdate, LoadErrorOnSlotZeroStopsTheRun) {
    // A load status of 0x02 on slot 0 is reported as a load error with bit 1 set. The update of
    // slot 0 then fails with error -102.
    make({{"load_status", "0x02"}, {"load_status_slot", "0"}});
    const RunResult r = workspace.setzirn(update_args());
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, header(OLD_MODULES) + bypass_lines() + "\nErasing flash... done." +
                         starting(0) +
                         "wait_status_timeout: Module 0 status changed to 0x2\n"
                         "i_PELLAN_LoadModule: Module 0 load error (bit 1 set)\n"
                         "Update failed on module 0, error -102\n");
    // The run stops before slot 1's device is written. The display run then shows module 0 as an
    // empty UNKNOWN id, and slots 1 to 3 keep their old lines, taken from OLD_MODULES from " -
    // Module 1" on.
    EXPECT_TRUE(untouched(1));
    // No reload: it would have taken slot 0's module from its device.
    EXPECT_EQ(workspace.setzirn({"-b", "0", "-d"}).out,
              header(" - Module 0:  (UNKNOWN 0x0000)\n" +
                     OLD_MODULES.substr(OLD_MODULES.find(" - Module 1"))));
}

// An EPCS status that cannot be read ends the run at once, after the first
// sector erase command, with the register named.
TEST_F(PellanUpdate, UnreadableEpcsStatusEndsTheRunAtOnce) {
    // Reads of the EPCS status register at 0x440 fail. The run gives up at the first wait, and
    // slot 0 fails with error -2.
    make({{"fail_read", "0x440"}});
    const RunResult r = workspace.setzirn(update_args(), true);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, header(OLD_MODULES) + bypass_lines() + "\nErasing flash... done." +
                         starting(0) + "Update failed on module 0, error -2\n");
    EXPECT_EQ(r.err,
              "Board 0: the EPCS controller's status register at 0x440 cannot be read (error -1)\n"
              "Board 0: module 0 failed and the modules after it keep their earlier images; update "
              "the board again.\n");
    const std::vector<zirnsim::TraceRecord> trace = workspace.trace();
    ASSERT_FALSE(trace.empty());
    // The whole run takes less than one second of simulated time.
    EXPECT_LT(trace.back().time - trace.front().time, zirnsim::Nanos{1000000000});
    const auto writes =
        std::count_if(trace.begin(), trace.end(), [](const zirnsim::TraceRecord &t) {
            return t.request == zirnsim::Request::Write;
        });
    // Exactly three writes: select none, select device 1, and the sector erase. Nothing is written
    // after the failed status read.
    EXPECT_EQ(writes, 3) << "select none, select device 1, sector erase: nothing after the wait";
    EXPECT_TRUE(untouched(0));
}

TEST_F(PellanUpdate, VerificationFailureOnSlotOneLeavesTheLaterSlotsUntouched) {
    // The fault flips bit 0 of the byte read back at offset 10 of slot 1's device. Slot 0
    // completes, and slot 1's check fails at byte 10.
    make({{"readback_offset", std::to_string(kDevice + 10)}, {"readback_xor", "0x01"}});
    const RunResult r = workspace.setzirn(update_args());
    EXPECT_EQ(r.exitCode, 4);
    // The expected value comes from byte 10 of slot 1's image. The value the tool reads is that
    // byte XOR 0x01, and both appear in hex in the message.
    const uint8_t expectedByte = e2e::read_file(paths[1])[10];
    char mismatch[128];
    std::snprintf(mismatch, sizeof mismatch,
                  "WriteAndCheckFWEEPROM: Verification failed at byte 10 (expected 0x%02X, got "
                  "0x%02X)\n",
                  expectedByte, expectedByte ^ 0x01);
    EXPECT_EQ(r.out, header(OLD_MODULES) + bypass_lines() + "\nErasing flash... done." +
                         starting(0) + completed(0) + starting(1) + mismatch +
                         "Update failed on module 1, error -3\n");
    EXPECT_TRUE(untouched(2));
    EXPECT_TRUE(untouched(3));
    // No reload took place. The display shows slot 0's new module, since it was loaded, and the
    // old modules for slots 1 to 3.
    EXPECT_EQ(r.out.find("Reloading"), std::string::npos);
    // Slot 1 neither loaded nor reloaded: it still runs its old module.
    EXPECT_EQ(workspace.setzirn({"-b", "0", "-d"}).out,
              header(NEW_MODULES.substr(0, NEW_MODULES.find(" - Module 1")) +
                     OLD_MODULES.substr(OLD_MODULES.find(" - Module 1"))));
}

} // namespace
