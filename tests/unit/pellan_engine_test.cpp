// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The PELLAN engine in-process against the simulated board: the EPCS
// register operations, the image write's register order, blocks, status
// waits, mismatches and failures, and the module load with its status
// decoding, time limit and the update's composite results.
#include "testing.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zirnsim::Nanos;
using zirnsim::Request;
using zirnsim::TraceRecord;
using zirnsim::testing::BoardSpec;
using zirnsim::testing::ScopedRack;

// Board index used for the rack's only board and for every engine call; operations() also checks
// that each traced access went to this board.
constexpr uint8_t kBoard = 1;
// One second in Nanos, the unit of zirnsim::clock_now, against which the time limits below are
// checked.
constexpr Nanos kSecond = 1000000000;
// Size of one EPCS device in the simulated memory. Device n sits at (n-1)*kDevice, so device 3 is
// the subspan starting at 2*kDevice, and the fault offset kDevice+4999 is byte 4999 of device 2.
constexpr size_t kDevice = zirnsim::kPellanDeviceSize;

using Faults = std::map<std::string, std::string>;

// A PELLAN board at kBoard with one module id per slot 0 to 3. The faults map is handed to the
// simulator by name; the default is none.
BoardSpec pellan(Faults faults = {}) {
    BoardSpec spec;
    spec.index = kBoard;
    spec.type = BOARD_TYPE_PELLAN;
    spec.modules = {0x53433130, 0x544C3132, 0x53493131, 0x50573130};
    spec.faults = std::move(faults);
    return spec;
}

// Uppercase hex with no prefix and no leading zeros (0x440 gives "440", 0x81 gives "81"), matching
// the expected trace strings; 16 chars hold any 32-bit value.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

// The trace as "R 440" / "W 448=3", each run of reads of one register (a
// status wait) shown once. Every access must be a 32-bit one in BAR 0.
std::vector<std::string> operations(const std::vector<TraceRecord> &trace) {
    // Every call also runs these three EXPECTs, so each test that compares operations() checks
    // BAR, width and board of all accesses.
    std::vector<std::string> out;
    for (const auto &r : trace) {
        EXPECT_EQ(r.bar, 0U);
        EXPECT_EQ(r.width, 4U);
        EXPECT_EQ(r.board, kBoard);
        const std::string op = r.request == Request::Read
                                   ? "R " + hex(r.offset)
                                   : "W " + hex(r.offset) + "=" + hex(r.value);
        // Only identical consecutive reads merge; writes never merge, and a read of another
        // register starts a new run. R 440, R 440, R 444, R 440 gives "R 440", "R 444", "R 440".
        if (out.empty() || op[0] != 'R' || out.back() != op) {
            out.push_back(op);
        }
    }
    return out;
}

// The default id equals slot 1's module id in pellan(); zirnsim::fill_image chooses the content.
std::vector<uint8_t> image_bytes(size_t size, uint32_t id = 0x544C3132) {
    std::vector<uint8_t> bytes(size);
    zirnsim::fill_image(bytes, id);
    return bytes;
}

// Counts this process's open descriptors on Linux. The iterator holds one descriptor while
// counting, but it does so in both counts being compared, so a difference still shows a leak.
long open_descriptors() {
    return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

class PellanEngine : public ::testing::Test {
  protected:
    // Zeroes _boards before each test, so no descriptor from an earlier test's rack is still
    // entered there; the looped and parameterised tests repeat this between racks.
    void SetUp() override { std::fill(std::begin(_boards), std::end(_boards), 0); }

    static void start_capture() {
        // Flushes first, so output buffered before the capture starts stays out of out_.
        fflush(stdout);
        ::testing::internal::CaptureStdout();
    }
    void stop_capture() {
        // Flushes before collecting, so the engine's buffered printf output lands in out_ and not
        // after it.
        fflush(stdout);
        out_ = ::testing::internal::GetCapturedStdout();
    }

    // files_ gives each file of a test its own name, so a second image cannot overwrite the first.
    // The stream is closed when the function returns, so the caller sees the whole file.
    std::string file(ScopedRack &rack, const std::vector<uint8_t> &bytes) {
        const auto path = rack.dir() / ("image-" + std::to_string(files_++) + ".rbf");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // Opens the board's node first, so that descriptor counts compare.
    static void open_board() {
        // The status read opens the node and its result is ignored. The descriptor count taken
        // afterwards therefore already holds the board's node, and any later difference is the
        // write's own.
        uint8_t busy = 0;
        i_PELLAN_getEPCSStatus(kBoard, &busy);
    }

    int write_image(const std::string &path, uint8_t device) {
        start_capture();
        // Results the tests expect: 1 written and verified, -1 image not opened or read, -2 a
        // status wait failed or ran out, -3 verification failed.
        const int result = WriteAndCheckFWEEPROM(kBoard, path.c_str(), device);
        stop_capture();
        return result;
    }

    // stdout of the last start_capture/stop_capture pair.
    std::string out_;
    int files_ = 0;
};

// --- EPCS register operations -----------------------------------------------------

TEST_F(PellanEngine, RegisterOperationsWriteTheirCommands) {
    ScopedRack rack({pellan()});
    EXPECT_EQ(i_PELLAN_enableEPCSAccess(kBoard, 0x07), 0);
    EXPECT_EQ(i_PELLAN_eraseEPCS(kBoard), 0);
    EXPECT_EQ(i_PELLAN_eraseEPCSSector(kBoard), 0);
    EXPECT_EQ(i_PELLAN_enableEPCSWrite(kBoard, 1), 0);
    EXPECT_EQ(i_PELLAN_enableEPCSWrite(kBoard, 0), 0);
    EXPECT_EQ(i_PELLAN_enableEPCSRead(kBoard, 0x80), 0);
    EXPECT_EQ(i_PELLAN_enableEPCSRead(kBoard, 0), 0);
    EXPECT_EQ(i_PELLAN_enableEPCSReadCapacity(kBoard, 1), 0);
    EXPECT_EQ(i_PELLAN_enableEPCSReadCapacity(kBoard, 0), 0);
    EXPECT_EQ(i_PELLAN_reloadFromEPCS(kBoard), 0);
    EXPECT_EQ(i_PELLAN_writeEPCSByte(kBoard, 0xA5), 0);
    // One entry per call above: a nonzero argument selects the command (enableEPCSWrite 1 writes
    // 5, enableEPCSRead 0x80 writes 9) and 0 writes 1. The access mask goes to 0x448 and the byte
    // to 0x444.
    const std::vector<std::string> expected = {"W 448=7", "W 440=3",  "W 440=81", "W 440=5",
                                               "W 440=1", "W 440=9",  "W 440=1",  "W 440=11",
                                               "W 440=1", "W 440=21", "W 444=A5"};
    EXPECT_EQ(operations(rack.trace()), expected);
}

TEST_F(PellanEngine, ReadOperationsDeliverOnlyOnSuccess) {
    ScopedRack rack({pellan()});
    // busy starts at 7, so reading 0 proves the call stored its value.
    uint8_t busy = 7;
    EXPECT_EQ(i_PELLAN_getEPCSStatus(kBoard, &busy), 0);
    EXPECT_EQ(busy, 0);
    i_PELLAN_enableEPCSAccess(kBoard, 3);
    i_PELLAN_enableEPCSReadCapacity(kBoard, 1);
    uint32_t capacity = 0;
    EXPECT_EQ(i_PELLAN_EPCSReadCapacity(kBoard, &capacity), 0);
    EXPECT_EQ(capacity, kDevice);
    i_PELLAN_enableEPCSRead(kBoard, 1);
    uint8_t byte = 0;
    EXPECT_EQ(i_PELLAN_readEPCSByte(kBoard, &byte), 0);
    // 0xFF is the content of the untouched device.
    EXPECT_EQ(byte, 0xFF);
}

TEST_F(PellanEngine, FailedReadsLeaveTheirDestinations) {
    // The capacity read fails as well, so it reads through one of the two refused registers.
    ScopedRack rack({pellan({{"fail_read", "0x440,0x444"}})});
    uint8_t busy = 7;
    uint8_t byte = 9;
    uint32_t capacity = 11;
    EXPECT_EQ(i_PELLAN_getEPCSStatus(kBoard, &busy), -1);
    EXPECT_EQ(i_PELLAN_readEPCSByte(kBoard, &byte), -1);
    EXPECT_EQ(i_PELLAN_EPCSReadCapacity(kBoard, &capacity), -1);
    EXPECT_EQ(busy, 7);
    EXPECT_EQ(byte, 9);
    EXPECT_EQ(capacity, 11U);
}

// --- Image write --------------------------------------------------------------------

TEST_F(PellanEngine, EmptyImageSelectsErasesAndSucceedsForEachDevice) {
    for (const uint8_t device : std::vector<uint8_t>{1, 2, 3, 4}) {
        ScopedRack rack({pellan()});
        const std::string path = file(rack, {});
        EXPECT_EQ(write_image(path, device), 1);
        // The select value is 2*device+1 (device 1 gives 3, device 4 gives 9). Sector erase and
        // its wait, write mode, no bytes, write off, read mode, the final wait, read off, and
        // deselect.
        const std::vector<std::string> expected = {"W 448=0",  "W 448=" + hex(2U * device + 1),
                                                   "W 440=81", "R 440",
                                                   "W 440=5",  "W 440=1",
                                                   "W 440=9",  "R 440",
                                                   "W 440=1",  "W 448=0"};
        // The unsigned conversion prints the device as a number, not as a character.
        EXPECT_EQ(operations(rack.trace()), expected) << unsigned{device};
        EXPECT_EQ(out_, "");
    }
}

TEST_F(PellanEngine, WholeImageRegisterOrder) {
    ScopedRack rack({pellan()});
    const std::string path = file(rack, {0x11, 0x22, 0x33});
    EXPECT_EQ(write_image(path, 2), 1);
    // Each programmed byte is followed by a status wait. The three 0x444 reads of verification
    // have no wait between them, so operations() shows them as a single "R 444".
    const std::vector<std::string> expected = {
        "W 448=0", "W 448=5",  "W 440=81", "R 440",    "W 440=5", "W 444=11",
        "R 440",   "W 444=22", "R 440",    "W 444=33", "R 440",   "W 440=1",
        "W 440=9", "R 444",    "R 440",    "W 440=1",  "W 448=0"};
    // The three data reads are one run in this view; count them apart.
    EXPECT_EQ(operations(rack.trace()), expected);
    // Counted on the raw trace, because operations() merges the reads.
    const auto dataReads =
        std::count_if(rack.trace().begin(), rack.trace().end(), [](const TraceRecord &r) {
            return r.request == Request::Read && r.offset == 0x444;
        });
    EXPECT_EQ(dataReads, 3);
}

TEST_F(PellanEngine, ImagesOfEverySizeAreWrittenAndVerifiedBlockByBlock) {
    // Sizes at, below and above the 4096-byte block and its double.
    for (const size_t size : {0UL, 1UL, 4095UL, 4096UL, 4097UL, 8192UL}) {
        ScopedRack rack({pellan()});
        const auto bytes = image_bytes(size);
        const std::string path = file(rack, bytes);
        open_board();
        const long descriptors = open_descriptors();
        // Clears the open_board read so that the counts below cover the write only.
        rack.clear_trace();
        EXPECT_EQ(write_image(path, 3), 1) << size;
        EXPECT_EQ(open_descriptors(), descriptors) << size;
        const auto device = rack.memory(kBoard).subspan(2 * kDevice, kDevice);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), device.begin())) << size;
        // Bytes past the image stay erased (0xFF); the write touches only the image's length.
        EXPECT_TRUE(std::all_of(device.begin() + static_cast<long>(size), device.end(),
                                [](uint8_t b) { return b == 0xFF; }))
            << size;

        const auto &trace = rack.trace();
        const auto count = [&](Request kind, uint32_t offset) {
            return static_cast<size_t>(
                std::count_if(trace.begin(), trace.end(), [&](const TraceRecord &r) {
                    return r.request == kind && r.offset == offset;
                }));
        };
        // Exactly one write and one readback of 0x444 per image byte.
        EXPECT_EQ(count(Request::Write, 0x444), size);
        EXPECT_EQ(count(Request::Read, 0x444), size);
        // Verification waits after block indexes 63, 127, ... and at the end;
        // after a last byte at such an index the two waits are one run here.
        const auto ops = operations(trace);
        // Waits are counted from the first read-mode command, so only verification's waits are
        // included.
        const auto readMode = std::find(ops.begin(), ops.end(), "W 440=9");
        const auto waits = std::count(readMode, ops.end(), "R 440");
        // Equals size/64 written in blocks. For 4097 this is 64 + 0, plus the final wait, giving
        // 65. For 4096 it is 64 and no separate final wait, since the last index 4095 is already a
        // wait point.
        const size_t blockWaits = (size / 4096) * 64 + (size % 4096) / 64;
        // An empty image still has its final wait. A size that is a multiple of 64 ends on a wait
        // point, so the end wait merges with it.
        const size_t finalWait = size > 0 && size % 64 == 0 ? 0 : 1;
        EXPECT_EQ(static_cast<size_t>(waits), blockWaits + finalWait) << size;
    }
}

TEST_F(PellanEngine, MismatchReportsTheIndexWithinItsBlock) {
    auto bytes = image_bytes(6000);
    bytes[4999] = 0xAB;
    // The simulator XORs the readback of byte 4999 of device 2 with 0x11, so 0xAB comes back as
    // 0xBA.
    ScopedRack rack(
        {pellan({{"readback_offset", std::to_string(kDevice + 4999)}, {"readback_xor", "0x11"}})});
    const std::string path = file(rack, bytes);
    open_board();
    const long descriptors = open_descriptors();
    EXPECT_EQ(write_image(path, 2), -3);
    // 903 is 4999 - 4096: the index is counted within the 4096-byte block that holds the byte.
    EXPECT_EQ(out_,
              "WriteAndCheckFWEEPROM: Verification failed at byte 903 (expected 0xAB, got 0xBA)\n");
    EXPECT_EQ(open_descriptors(), descriptors);
    const auto ops = operations(rack.trace());
    // The last access is the data read that failed, so no read-off or deselect follows a mismatch.
    EXPECT_EQ(ops.back(), "R 444")
        << "nothing follows the mismatch: the controller stays in read mode";
}

TEST_F(PellanEngine, MismatchAtOffset63IsReportedBeforeItsStatusWait) {
    // Corrupts the byte at index 63, the first wait point: 0x0F XOR 0xFF reads back as 0xF0.
    ScopedRack rack({pellan({{"readback_offset", "63"}, {"readback_xor", "0xFF"}})});
    auto bytes = image_bytes(200);
    bytes[63] = 0x0F;
    const std::string path = file(rack, bytes);
    EXPECT_EQ(write_image(path, 1), -3);
    EXPECT_EQ(out_,
              "WriteAndCheckFWEEPROM: Verification failed at byte 63 (expected 0x0F, got 0xF0)\n");
    const auto &trace = rack.trace();
    EXPECT_EQ(trace.back().offset, 0x444U);
    const auto readMode = std::find_if(trace.begin(), trace.end(), [](const TraceRecord &r) {
        return r.request == Request::Write && r.offset == 0x440 && r.value == 0x09;
    });
    ASSERT_NE(readMode, trace.end());
    // No status access follows read mode, so the compare at index 63 comes before that index's
    // wait.
    EXPECT_EQ(std::count_if(readMode + 1, trace.end(),
                            [](const TraceRecord &r) { return r.offset == 0x440; }),
              0);
    // 64 data reads, indexes 0 to 63; the read-mode write itself is at 0x440 and is not counted.
    EXPECT_EQ(std::count_if(readMode, trace.end(),
                            [](const TraceRecord &r) { return r.offset == 0x444; }),
              64);
}

TEST_F(PellanEngine, FailedDataReadCountsAsMismatch) {
    ScopedRack rack({pellan({{"fail_read", "0x444"}})});
    const std::string path = file(rack, {0x5A, 0x00});
    EXPECT_EQ(write_image(path, 1), -3);
    // A refused data read is reported as byte 0x00 and counted as a mismatch, not as a separate
    // error.
    EXPECT_EQ(out_,
              "WriteAndCheckFWEEPROM: Verification failed at byte 0 (expected 0x5A, got 0x00)\n");
}

TEST_F(PellanEngine, UnreadableImageFailsInsteadOfPassingForEmpty) {
    ScopedRack rack({pellan()});
    // A directory opens but gives no bytes, so the write must fail with -1, not take it as an
    // empty image and succeed.
    const std::string dir = rack.dir().string(); // opens, but gives no bytes
    EXPECT_EQ(write_image(dir, 1), -1);
    // rfind at position 0 checks only the prefix; the OS error text that follows varies.
    EXPECT_EQ(out_.rfind("WriteAndCheckFWEEPROM: Error while reading " + dir + ": ", 0), 0U)
        << out_;
}

TEST_F(PellanEngine, ImageThatGivesItsBytesOnlyOnceFailsVerification) {
    ScopedRack rack({pellan()});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const auto bytes = image_bytes(300);
    // 300 bytes fit in the pipe's buffer, so the write does not block. Closing the write end gives
    // the reader end-of-file after them.
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), 300);
    close(ends[1]);
    EXPECT_EQ(write_image("/proc/self/fd/" + std::to_string(ends[0]), 1), -3);
    close(ends[0]);
    // The image is read twice: programming uses up the pipe, so verification gets 0 bytes and the
    // write returns -3.
    EXPECT_EQ(out_,
              "WriteAndCheckFWEEPROM: Verification failed: 0 bytes read back, 300 programmed\n");
    const auto device = rack.memory(kBoard);
    // The bytes were still programmed into device 1, at the start of memory.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), device.begin()));
}

TEST_F(PellanEngine, BusyBitThatNeverClearsGivesUpAtTheLimit) {
    {
        ScopedRack rack({pellan({{"epcs_busy_stuck", "1"}})});
        const std::string path = file(rack, image_bytes(100));
        open_board();
        const long descriptors = open_descriptors();
        const Nanos start = zirnsim::clock_now();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(write_image(path, 1), -2);
        // A note at one third of the 480 s erase limit, then the timeout warning.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Note: board 1: still waiting for the erase of EPCS device 1 after 160.0 s "
                  "(limit 480 s)\n"
                  "Warning: board 1: erase of EPCS device 1 timed out after 480 s\n");
        const Nanos elapsed = zirnsim::clock_now() - start;
        EXPECT_GE(elapsed, 480 * kSecond) << "the erase's limit";
        // The wait ends at most 2 ms after the limit.
        EXPECT_LE(elapsed, 480 * kSecond + 2000000);
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(operations(rack.trace()).back(), "R 440") << "no write mode after the erase";
    }
}

// A status that the driver keeps refusing ends the wait after 100 reads,
// at once, with the register named; the sector erase's requests stay as
// they are and nothing follows the refused wait.
TEST_F(PellanEngine, RefusedStatusReadsEndTheWaitAtOnce) {
    // Every status read is refused, while the data register stays readable.
    ScopedRack rack({pellan({{"fail_read", "0x440"}})});
    const std::string path = file(rack, image_bytes(100));
    open_board();
    const long descriptors = open_descriptors();
    rack.clear_trace();
    const Nanos start = zirnsim::clock_now();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(write_image(path, 1), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Board 1: the EPCS controller's status register at 0x440 cannot be read (error "
              "-1)\n");
    // Under 10 ms: refused reads end the wait without waiting for the time limit.
    EXPECT_LT(zirnsim::clock_now() - start, kSecond / 100);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(operations(rack.trace()),
              (std::vector<std::string>{"W 448=0", "W 448=3", "W 440=81", "R 440"}));
    // Three writes before the wait, then exactly 100 refused status reads.
    EXPECT_EQ(rack.trace().size(), 3U + 100U);

    rack.clear_trace();
    ::testing::internal::CaptureStderr();
    // Called on its own, the wait gives up after the same 100 reads and returns -1.
    EXPECT_EQ(WaitStatus(kBoard), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Board 1: the EPCS controller's status register at 0x440 cannot be read (error "
              "-1)\n");
    EXPECT_EQ(rack.trace().size(), 100U);
}

TEST_F(PellanEngine, WaitStatusReturnsAtOnceOnAnIdleController) {
    ScopedRack rack({pellan()});
    EXPECT_EQ(WaitStatus(kBoard), 0);
    // A controller that is not busy needs a single status read.
    EXPECT_EQ(rack.trace().size(), 1U);
}

TEST_F(PellanEngine, UnopenableImageTouchesNoRegister) {
    ScopedRack rack({pellan()});
    // The file is opened before any register access, so a missing file leaves the trace empty and
    // prints nothing, unlike the unreadable directory.
    EXPECT_EQ(write_image((rack.dir() / "missing.rbf").string(), 1), -1);
    EXPECT_TRUE(rack.trace().empty());
    EXPECT_EQ(out_, "");
}

// --- Module load and update -------------------------------------------------------

struct LoadCase {
    // Value the simulator's load_status fault gives the module's status register.
    uint8_t status;
    uint8_t slot;
    // Expected output; empty means LoadModule prints nothing.
    const char *messages; // after the start line, %d stands for the slot
    // Expected result byte from i_PELLAN_LoadModule, whose own return value stays 0.
    uint8_t loadResult;
    // In every failing case this is -(100*(slot+1) + loadResult): slot 2 with 0x40 gives -364.
    int updateResult;
};

std::string with_slot(const char *text, int slot) {
    std::string out(text);
    // Each search starts again from the front. Slot digits contain no "%d", so this ends.
    for (size_t at = out.find("%d"); at != std::string::npos; at = out.find("%d")) {
        out.replace(at, 2, std::to_string(slot));
    }
    return out;
}

class PellanLoadDecoding : public PellanEngine, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PellanLoadDecoding, StatusByteDecidesTheLoadAndUpdateResults) {
    const LoadCase &c = GetParam();
    {
        ScopedRack rack({pellan({{"load_status", std::to_string(c.status)}})});
        uint8_t result = 0;
        start_capture();
        EXPECT_EQ(i_PELLAN_LoadModule(kBoard, c.slot, &result), 0);
        stop_capture();
        EXPECT_EQ(result, c.loadResult);
        EXPECT_EQ(out_, with_slot(c.messages, c.slot));
        // Operation 1 is the start command: (slot << 2) | 1, so slot 3 writes D.
        EXPECT_EQ(operations(rack.trace())[1],
                  "W 404=" + hex(static_cast<uint32_t>(c.slot) << 2U | 1U));
    }
    // The second rack starts with _boards zeroed again, like a fresh test.
    std::fill(std::begin(_boards), std::end(_boards), 0);
    ScopedRack rack({pellan({{"load_status", std::to_string(c.status)}})});
    const std::string path = file(rack, image_bytes(300));
    start_capture();
    const int updated = i_PELLAN_updateModule(kBoard, kBoard, c.slot, path.c_str());
    stop_capture();
    EXPECT_EQ(updated, c.updateResult);
    // The update's output starts with an empty line and its start line, followed by the load's
    // messages.
    std::string expected = "\ni_PELLAN_updateModule: Starting module " + std::to_string(c.slot) +
                           " update with file " + path + "\n" + with_slot(c.messages, c.slot);
    if (c.updateResult == 0) {
        expected += "i_PELLAN_updateModule: Module " + std::to_string(c.slot) +
                    " update completed successfully\n";
    }
    EXPECT_EQ(out_, expected);
}

INSTANTIATE_TEST_SUITE_P(
    StatusBytes, PellanLoadDecoding,
    ::testing::Values(
        LoadCase{0x01, 0, "", 1, 0}, LoadCase{0x01, 3, "", 1, 0},
        LoadCase{0x02, 1,
                 "wait_status_timeout: Module %d status changed to 0x2\n"
                 "i_PELLAN_LoadModule: Module %d load error (bit 1 set)\n",
                 2, -202},
        LoadCase{0x03, 0,
                 "wait_status_timeout: Module %d status changed to 0x3\n"
                 "i_PELLAN_LoadModule: Module %d load error (bit 1 set)\n",
                 2, -102},
        LoadCase{0x22, 0,
                 "wait_status_timeout: Module %d status changed to 0x22\n"
                 "i_PELLAN_LoadModule: Module %d load error (bit 1 set)\n",
                 2, -102},
        LoadCase{0x04, 0,
                 "wait_status_timeout: Module %d status changed to 0x4\n"
                 "i_PELLAN_LoadModule: Module %d unexpected status: 0x4\n",
                 4, -104},
        LoadCase{
            0x20, 1,
            "wait_status_timeout: Module %d status changed to 0x20\n"
            "i_PELLAN_LoadModule: Module %d status 0x20 (firmware bug - treating as success)\n",
            1, 0},
        LoadCase{0x21, 2, "wait_status_timeout: Module %d status changed to 0x21\n", 1, 0},
        LoadCase{0x40, 2,
                 "wait_status_timeout: Module %d status changed to 0x40\n"
                 "i_PELLAN_LoadModule: Module %d unexpected status: 0x40\n",
                 0x40, -364},
        LoadCase{0x80, 0,
                 "wait_status_timeout: Module %d status changed to 0x80\n"
                 "i_PELLAN_LoadModule: Module %d unexpected status: 0x80\n",
                 0x80, -228}),
    [](const auto &info) {
        // Test names such as Status22Slot0.
        return "Status" + hex(info.param.status) + "Slot" + std::to_string(info.param.slot);
    });

TEST_F(PellanEngine, BusyEngineBeforeTheStartWritesNoStartCommand) {
    ScopedRack rack({pellan({{"load_busy_before", "1"}})});
    uint8_t result = 0;
    start_capture();
    EXPECT_EQ(i_PELLAN_LoadModule(kBoard, 0, &result), 0);
    stop_capture();
    // Result 4, as for the unexpected status 0x4; the update below therefore gives -(100*1 + 4).
    EXPECT_EQ(result, 4);
    EXPECT_EQ(out_, "i_PELLAN_LoadModule: Module 0 is busy, cannot load\n");
    // Only the busy check is read; no start command is written.
    EXPECT_EQ(operations(rack.trace()), std::vector<std::string>{"R 404"});

    const std::string path = file(rack, image_bytes(10));
    start_capture();
    EXPECT_EQ(i_PELLAN_updateModule(kBoard, kBoard, 0, path.c_str()), -104);
    stop_capture();
}

TEST_F(PellanEngine, SlotIndexFourIsRefusedWithoutRegisterAccess) {
    ScopedRack rack({pellan()});
    uint8_t result = 0;
    start_capture();
    EXPECT_EQ(i_PELLAN_LoadModule(kBoard, 4, &result), 0);
    stop_capture();
    EXPECT_EQ(result, 6);
    // Slots 0 to 3 are accepted; 4 gets result 6 before any register access.
    EXPECT_EQ(out_, "i_PELLAN_LoadModule: Invalid module index 4 (max 3)\n");
    EXPECT_TRUE(rack.trace().empty());
}

TEST_F(PellanEngine, LoadThatNeverEndsTimesOutAfterSixtySeconds) {
    struct Case {
        const char *name;
        Faults faults;
    };
    for (const Case &c : std::vector<Case>{{"busy stuck", {{"load_busy_stuck", "1"}}},
                                           {"no status", {{"load_status", "0"}}},
                                           {"unreadable", {{"fail_read", "0x404,0x408"}}}}) {
        std::fill(std::begin(_boards), std::end(_boards), 0);
        ScopedRack rack({pellan(c.faults)});
        const std::string path = file(rack, image_bytes(10));
        start_capture();
        const Nanos start = zirnsim::clock_now();
        EXPECT_EQ(i_PELLAN_updateModule(kBoard, kBoard, 3, path.c_str()), -405) << c.name;
        stop_capture();
        const std::string prefix = "wait_status_timeout: Timeout exceeded for module 3 (elapsed=";
        const auto at = out_.find(prefix);
        ASSERT_NE(at, std::string::npos) << out_;
        // Parses the elapsed microseconds that follow the prefix.
        const long elapsed = std::strtol(out_.c_str() + at + prefix.size(), nullptr, 10);
        // The elapsed time is between 60 s and 60 s plus 1 ms.
        EXPECT_GE(elapsed, 60000000L) << c.name;
        EXPECT_LT(elapsed, 60001000L) << c.name;
        EXPECT_NE(out_.find(" us)\ni_PELLAN_LoadModule: Timeout waiting for module 3 status\n"),
                  std::string::npos)
            << out_;
        // No status was ever seen, so no "status changed" line is printed.
        EXPECT_EQ(out_.find("status changed"), std::string::npos) << c.name;
        EXPECT_GE(zirnsim::clock_now() - start, 60 * kSecond);
    }
}

TEST_F(PellanEngine, FailedImageWriteIsReturnedUnchangedAndNoLoadStarts) {
    // Corrupts readback inside device 2's region, the region slot 1's image is written to.
    ScopedRack rack({pellan({{"readback_offset", std::to_string(kDevice + 10)}})});
    const std::string path = file(rack, image_bytes(100));
    start_capture();
    EXPECT_EQ(i_PELLAN_updateModule(kBoard, kBoard, 1, path.c_str()), -3);
    stop_capture();
    // A failed write starts no load: the module register 0x404 is never touched.
    EXPECT_EQ(std::count_if(rack.trace().begin(), rack.trace().end(),
                            [](const TraceRecord &r) { return r.offset == 0x404; }),
              0);
    // A failed write's result comes back unchanged, here -1 for a missing file.
    EXPECT_EQ(i_PELLAN_updateModule(kBoard, kBoard, 1, "/nonexistent/image.rbf"), -1);
}

TEST_F(PellanEngine, SuccessfulUpdateLoadsTheSlotsModule) {
    ScopedRack rack({pellan()});
    // An image of the size kImageSize[4] carrying the id that slot 2 reports afterwards.
    const std::string path = file(rack, image_bytes(zirnsim::kImageSize[4], 0x49433130));
    start_capture();
    EXPECT_EQ(i_PELLAN_updateModule(kBoard, 77, 2, path.c_str()), 0);
    stop_capture();
    EXPECT_EQ(out_, "\ni_PELLAN_updateModule: Starting module 2 update with file " + path +
                        "\ni_PELLAN_updateModule: Module 2 update completed successfully\n");
    // After the update, slot 2 reports the id of the image just written.
    EXPECT_EQ(rack.module_ids(kBoard)[2], 0x49433130U);
    rack.clear_trace();
    EXPECT_EQ(i_PELLAN_reloadFromEPCS(kBoard), 0);
    // A reload after the update is still the single command 0x21.
    EXPECT_EQ(operations(rack.trace()), std::vector<std::string>{"W 440=21"});
}

} // namespace
