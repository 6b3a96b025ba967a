// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// KORVEL module programming, verification and FPGA reload against the board
// model: where an image goes, what a failure prints and returns, how far the
// running offset moves, and the reload's accesses and waits on the virtual
// clock.
#include "korvel_test_support.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using namespace korvel_test;
using ::testing::ElementsAreArray;

// Fixture helpers over the rack model from KorvelEngineTest: they write sample image files into
// the rack's folder, read files back, compare board flash with expected bytes, and pull the
// programmed addresses out of the access trace.
class KorvelModuleTest : public KorvelEngineTest {
  protected:
    // An image file in the rack's folder: a sample image of `size` bytes.
    std::string image(const std::string &name, size_t size, const char *module = "TL12") {
        std::vector<uint8_t> bytes(size);
        // The module text is turned into an id for fill_image, so tests can make images that
        // differ per module, as the reload test does with four ids.
        zirnsim::fill_image(bytes, zirnsim::module_id_from_text(module));
        const auto path = rack().dir() / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // The caller gets the full path, which is passed straight to i_KORVEL_updateModule as a C
        // string.
        return path.string();
    }
    static std::vector<uint8_t> contents(const std::string &path) {
        // If the file cannot be opened, the stream reads nothing and the result is an empty
        // vector.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool flash_holds(uint32_t at, const std::vector<uint8_t> &bytes) {
        const auto memory = rack().memory(kBoard);
        // std::equal does no bounds check on the memory side, so at plus bytes.size() must stay
        // inside the board memory; an empty vector always matches.
        return std::equal(bytes.begin(), bytes.end(), memory.begin() + at);
    }
    // The flash addresses of the program cycles (the fourth word of each
    // byte program), in order.
    std::vector<uint32_t> programmed_addresses() {
        std::vector<uint32_t> out;
        const auto &t = rack().trace();
        // The loop stops one record early so that t[i + 1] always exists.
        for (size_t i = 0; i + 1 < t.size(); ++i) {
            // The command word 0xA0005555 written at offset 0 marks the program cycle; the next
            // record holds the data word, whose low 24 bits are the address, for example
            // 0x12000005 gives address 5.
            if (t[i].request == Request::RawWrite && t[i].offset == 0 && t[i].value == 0xA0005555) {
                out.push_back(t[i + 1].value & 0xFFFFFF);
            }
        }
        return out;
    }
};

// --- Module update ---------------------------------------------------------------

TEST_F(KorvelModuleTest, Slot2Of10K10GoesRightAfterTheFirstTwoImages) {
    // On the 10K10 each image is 14751 bytes, so slot 2 starts at 2 * 14751 = 29502 and ends one
    // before 29502 + 14751 = 44253.
    start({}, {}, BOARD_TYPE_KORVEL_10K10);
    b_ProgressSelection = 2;
    const std::string path = image("m2.rbf", 14751, "SI11");
    int32_t offset = 29502;
    // The 99 sentinel makes the check fail if the lambda never assigns the result.
    int result = 99;
    const std::string out = stdout_of([&] {
        result = i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K10, 2, path.c_str(), &offset);
    });
    EXPECT_EQ(result, 0);
    // Each progress line starts with a newline and none ends with one, so the two lines join
    // without a trailing newline.
    EXPECT_EQ(out, "\nUpdating module 2...\nVerifying module 2...");
    EXPECT_EQ(offset, 44253);
    // The valid size of the buffer follows the new end of the written data, 44253, while the flash
    // start address stays at 0.
    EXPECT_EQ(ul_ReadFilleBufferSize, 44253U);
    EXPECT_EQ(ul_FlashStartAddress, 0U);
    EXPECT_TRUE(flash_holds(29502, contents(path)));
    // The bytes just before and just after the image keep the erased value 0xFF, so nothing is
    // written outside the slot.
    EXPECT_EQ(rack().memory(kBoard)[29501], 0xFF);
    EXPECT_EQ(rack().memory(kBoard)[44253], 0xFF);
    const auto addresses = programmed_addresses();
    ASSERT_EQ(addresses.size(), 14751U);
    EXPECT_EQ(addresses.front(), 29502U);
    EXPECT_EQ(addresses.back(), 44252U);
    // The read buffer matches the write buffer over exactly the image's range, which shows that
    // the read-back filled the same indices that were written.
    EXPECT_TRUE(std::equal(pb_WriteFlashBuffer + 29502, pb_WriteFlashBuffer + 44253,
                           pb_ReadFlashBuffer + 29502));
}

TEST_F(KorvelModuleTest, ProgramsThenResetsThenReadsBackEachByte) {
    auto &r = start();
    b_ProgressSelection = 2;
    const std::string path = rack().dir() / "three.rbf";
    // Three known bytes are written raw instead of with image(), so each data word in the expected
    // trace can be spelled out.
    std::ofstream(path, std::ios::binary) << "\x12\x34\x56";
    int32_t offset = 5;
    stdout_of([&] {
        EXPECT_EQ(i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 0, path.c_str(), &offset),
                  0);
    });
    std::vector<std::string> expected;
    // Each data word puts the byte in the top 8 bits and the flash address in the low 24, for
    // example 0x34 at offset 6 gives 0x34000006.
    for (const uint32_t word : {0x12000005U, 0x34000006U, 0x56000007U}) {
        append(expected, words({0xAA005555, 0x55002AAA, 0xA0005555, word}));
        expected.emplace_back("R3+");
    }
    // Between programming and read-back comes one reset sequence, whose third word is 0xF0005555
    // instead of the program command.
    append(expected, words({0xAA005555, 0x55002AAA, 0xF0005555}));
    // The read-back writes each address, then takes one read, in the same order the bytes were
    // programmed.
    for (const char *address : {"W4=5", "W4=6", "W4=7"}) {
        expected.emplace_back(address);
        expected.emplace_back("R3");
    }
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray(expected));
    // The offset moves by the three bytes read, from 5 to 8.
    EXPECT_EQ(offset, 8);
}

TEST_F(KorvelModuleTest, AFileAbove200000BytesIsCutThere) {
    start();
    b_ProgressSelection = 2;
    const std::string path = image("big.rbf", 250000);
    int32_t offset = 0;
    stdout_of([&] {
        EXPECT_EQ(i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 0, path.c_str(), &offset),
                  0);
    });
    // A 250000-byte file moves the offset by only 200000, and the flash byte at 200000 stays
    // erased.
    EXPECT_EQ(offset, 200000);
    const auto bytes = contents(path);
    EXPECT_TRUE(flash_holds(0, {bytes.begin(), bytes.begin() + 200000}));
    EXPECT_EQ(rack().memory(kBoard)[200000], 0xFF);
    EXPECT_EQ(contents(path).size(), 250000U) << "the file is only read";
}

TEST_F(KorvelModuleTest, AnEmptyFileIsVerifiedAsNothingAndFails) {
    auto &r = start();
    // A zero-byte image still goes through image(), so the file exists and the failure comes from
    // the empty read, not from opening it.
    const std::string path = image("empty.rbf", 0);
    int32_t offset = 14751;
    int result = 99;
    const std::string out = stdout_of([&] {
        result = i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 1, path.c_str(), &offset);
    });
    // With no bytes, programming is skipped: the output has no "Updating" line, the verify step
    // returns -4, and the only accesses are the reset sequence.
    EXPECT_EQ(result, -4);
    EXPECT_EQ(out, "\nVerifying module 1...");
    // The offset is left unchanged when the update fails this way.
    EXPECT_EQ(offset, 14751);
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray(words({0xAA005555, 0x55002AAA, 0xF0005555})));
}

TEST_F(KorvelModuleTest, AFileThatCannotBeOpenedGivesMinus1) {
    auto &r = start();
    const std::string path = (rack().dir() / "missing.rbf").string();
    int32_t offset = 100;
    int result = 99;
    std::string out;
    // stdout is captured inside the stderr capture so that the two streams can be checked
    // separately.
    const std::string err = stderr_of([&] {
        out = stdout_of([&] {
            result =
                i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 3, path.c_str(), &offset);
        });
    });
    EXPECT_EQ(result, -1);
    // The message names the path and the strerror text of errno, here ENOENT for a missing file.
    EXPECT_EQ(err, "Error while opening " + path + ": " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(offset, 100);
    // An open failure returns before any board access and leaves the offset unchanged.
    EXPECT_TRUE(r.trace().empty());
}

TEST_F(KorvelModuleTest, AByteFailingFiveTimesStopsTheImage) {
    // The board model option makes programming fail at address 1234.
    auto &r = start({}, {{"dq5_address", "1234"}});
    b_ProgressSelection = 2;
    const std::string path = image("m0.rbf", 28941);
    int32_t offset = 0;
    int result = 99;
    const std::string out = stdout_of([&] {
        result = i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 0, path.c_str(), &offset);
    });
    EXPECT_EQ(result, -2);
    EXPECT_EQ(out, "\nUpdating module 0...error = b_TestWriteCpt == 5"
                   "\ni_KORVEL_ProgrammFlash() failed with error -4 at address 1234 (module 0)\n");
    EXPECT_EQ(offset, 0);
    const auto addresses = programmed_addresses();
    // Each address 0 to 1233 is programmed once, then 1234 is tried five times, giving 1234 + 5
    // records, and nothing after it is touched.
    ASSERT_EQ(addresses.size(), 1234U + 5U) << "five attempts, nothing after";
    EXPECT_TRUE(
        std::all_of(addresses.end() - 5, addresses.end(), [](uint32_t a) { return a == 1234; }));
    const auto bytes = contents(path);
    EXPECT_TRUE(flash_holds(0, {bytes.begin(), bytes.begin() + 1234}));
    // The byte after the failing one is still erased, since programming stopped at 1234.
    EXPECT_EQ(r.memory(kBoard)[1235], 0xFF);
}

TEST_F(KorvelModuleTest, AByteThatSucceedsOnItsFifthAttemptIsFine) {
    // With dq5_attempts set to 4, the first four attempts at 1234 fail and the fifth succeeds, so
    // the retry limit of five is just enough.
    start({}, {{"dq5_address", "1234"}, {"dq5_attempts", "4"}});
    b_ProgressSelection = 2;
    const std::string path = image("m0.rbf", 2000);
    int32_t offset = 0;
    stdout_of([&] {
        EXPECT_EQ(i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 0, path.c_str(), &offset),
                  0);
    });
    const auto addresses = programmed_addresses();
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), 1234U), 5);
    EXPECT_EQ(offset, 2000);
}

TEST_F(KorvelModuleTest, AReadBackThatDiffersInOneByteGivesMinus5) {
    // The model corrupts the read-back of byte 100 only, so the compare fails although the flash
    // itself is right.
    start({}, {{"readback_address", "100"}});
    b_ProgressSelection = 2;
    const std::string path = image("m0.rbf", 14751);
    int32_t offset = 0;
    int result = 99;
    const std::string out = stdout_of([&] {
        result = i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K10, 0, path.c_str(), &offset);
    });
    EXPECT_EQ(result, -5);
    EXPECT_EQ(out, "\nUpdating module 0...\nVerifying module 0...");
    // On a compare failure the offset has still moved past the image, from 0 to 14751.
    EXPECT_EQ(offset, 14751);
    EXPECT_TRUE(flash_holds(0, contents(path))) << "the flash itself is right";
}

TEST_F(KorvelModuleTest, NoBoardFailsTheProgrammingAtTheRangesStart) {
    // With no board, programming fails with -1 before any byte, and the reported address is the
    // range start, which is the incoming offset of 14751.
    start({}, {{"missing", "1"}});
    const std::string path = image("m1.rbf", 100);
    int32_t offset = 14751;
    int result = 99;
    const std::string out = stdout_of([&] {
        result = i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 1, path.c_str(), &offset);
    });
    EXPECT_EQ(result, -2);
    EXPECT_EQ(out, "\nUpdating module 1..."
                   "\ni_KORVEL_ProgrammFlash() failed with error -1 at address 14751 (module 1)\n");
    EXPECT_EQ(offset, 14751);
}

TEST_F(KorvelModuleTest, TheFileReadStaysInsideTheBuffer) {
    struct Case {
        int32_t offset;
        size_t file;
        int result;
        int32_t after;
    };
    // The read is clipped to an 800000-byte buffer, and the offset after the call is where the
    // clipped data ends.
    const std::vector<Case> cases = {
        {600000, 200000, 0, 800000}, // just fits
        {700000, 200000, 0, 800000}, // only the first 100,000 bytes fit
        {799999, 10, 0, 800000},     // one byte fits
        {800000, 10, -4, 800000},    // nothing fits: an empty read
        {-5, 10, -4, -5},            // no buffer index at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        // Each case starts a fresh rack, so the buffers and flash contents do not carry over from
        // the case before.
        start({{"program_ns", "1"}});
        b_ProgressSelection = 2;
        const std::string path = image("m.rbf", c.file);
        int32_t offset = c.offset;
        stdout_of([&] {
            EXPECT_EQ(
                i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 3, path.c_str(), &offset),
                c.result);
        });
        EXPECT_EQ(offset, c.after);
        if (c.result == 0) {
            const auto bytes = contents(path);
            // The number of bytes that fit is after minus offset, for example 800000 - 700000 =
            // 100000 bytes compared.
            const auto fit = static_cast<size_t>(c.after - c.offset);
            EXPECT_TRUE(flash_holds(static_cast<uint32_t>(c.offset),
                                    {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(fit)}));
        }
    }
}

// --- Range operations ------------------------------------------------------------

TEST_F(KorvelModuleTest, RangeOperationsRefuseInTheirOrder) {
    start();
    // The valid end of the buffered data is set to 1000 and is the limit for the range checks
    // below.
    ul_ReadFilleBufferSize = 1000;
    const int fd = descriptor();
    struct Case {
        int descriptor;
        int type;
        uint32_t start;
        uint32_t end;
        int program;
        int read;
        const char *message;
    };
    // The checks run in order: a descriptor of 0 or -1 gives -1 even when the range is also bad,
    // then start >= end gives -2, then an end past the valid data gives -3, and a board type other
    // than the ones handled returns 0 without access.
    const std::vector<Case> cases = {
        {0, 1, 10, 10, -1, -1, ""}, // descriptor first
        {-1, 4, 10, 2000, -1, -1, ""},
        {fd, 1, 10, 10, -2, -2, ""}, // start == end
        {fd, 1, 11, 10, -2, -2, ""},
        {fd, 4, 10, 1001, -3, -3, "End address error"}, // end past the valid data
        {fd, 4, 0, 800001, -3, -3, "End address error"},
        {fd, 4, 10, 1000, 0, 0, ""}, // other board type: nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.descriptor << " " << c.start << ".." << c.end);
        uint32_t errorAddress = 77;
        int program = 99;
        EXPECT_EQ(stdout_of([&] {
                      program = i_KORVEL_ProgrammFlash(c.descriptor, c.type, c.start, c.end,
                                                       &errorAddress);
                  }),
                  c.message);
        EXPECT_EQ(program, c.program);
        // No refusal writes the error address, so it keeps its 77 sentinel.
        EXPECT_EQ(errorAddress, 77U);
        int read = 99;
        EXPECT_EQ(
            stdout_of([&] { read = i_KORVEL_ReadFlash(c.descriptor, c.type, c.start, c.end); }),
            "");
        EXPECT_EQ(read, c.read);
    }
    // None of the refused or skipped calls reached the board.
    EXPECT_TRUE(rack().trace().empty());
}

TEST_F(KorvelModuleTest, TheValidEndNeverPassesTheBuffers) {
    // A caller that sets the valid size beyond the buffers gets the range
    // refused rather than an access past their end.
    start();
    // The valid size is set above the 800000-byte buffers; the checks still cap the end at 800000.
    ul_ReadFilleBufferSize = 900000;
    uint32_t index = 0;
    EXPECT_EQ(stdout_of([&] {
                  EXPECT_EQ(i_KORVEL_ProgrammFlash(descriptor(), 4, 0, 800001, &index), -3);
              }),
              "End address error");
    EXPECT_EQ(i_KORVEL_ReadFlash(descriptor(), 4, 0, 800001), -3);
    EXPECT_EQ(i_KORVEL_CompareReadWriteFlash(0, 800001, &index), -2);
    pb_WriteFlashBuffer[799999] = 0x42;
    pb_ReadFlashBuffer[799999] = 0x42;
    // The last buffer byte, 799999, with end 800000, is still compared, and equal bytes give 0.
    EXPECT_EQ(i_KORVEL_CompareReadWriteFlash(799999, 800000, &index), 0);
}

TEST_F(KorvelModuleTest, ReadBackTakesTwoRequestsPerByte) {
    auto &r = start();
    r.memory(kBoard)[0x20] = 0x11;
    r.memory(kBoard)[0x21] = 0x22;
    // The valid end of 0x22 equals the range end, which is allowed because the end is exclusive.
    ul_ReadFilleBufferSize = 0x22;
    EXPECT_EQ(i_KORVEL_ReadFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 0x20, 0x22), 0);
    // Each byte takes an address write then one read, and the value lands at the same index in
    // pb_ReadFlashBuffer.
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray({"W4=20", "R3", "W4=21", "R3"}));
    EXPECT_EQ(pb_ReadFlashBuffer[0x20], 0x11);
    EXPECT_EQ(pb_ReadFlashBuffer[0x21], 0x22);
}

TEST_F(KorvelModuleTest, AFailedReadBackReadLeavesTheBufferByte) {
    start({}, {{"fail_status_reads", "1"}});
    ul_ReadFilleBufferSize = 10;
    // A preset byte shows whether a failed read writes to the buffer.
    pb_ReadFlashBuffer[5] = 0x5C;
    // A failed status read is not reported: the call still returns 0 and the byte stays 0x5C.
    EXPECT_EQ(i_KORVEL_ReadFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 5, 6), 0);
    EXPECT_EQ(pb_ReadFlashBuffer[5], 0x5C);
}

TEST_F(KorvelModuleTest, CompareFindsTheFirstDifference) {
    std::fill_n(pb_WriteFlashBuffer, 100, 0x33);
    std::fill_n(pb_ReadFlashBuffer, 100, 0x33);
    ul_ReadFilleBufferSize = 100;
    uint32_t index = 4242;
    // The return codes are -1 for an empty range, -2 for an end past the valid size of 100, and 0
    // for equal data, which leaves the index untouched.
    EXPECT_EQ(i_KORVEL_CompareReadWriteFlash(10, 10, &index), -1);
    EXPECT_EQ(i_KORVEL_CompareReadWriteFlash(10, 101, &index), -2);
    EXPECT_EQ(i_KORVEL_CompareReadWriteFlash(0, 100, &index), 0);
    EXPECT_EQ(index, 4242U);
    pb_ReadFlashBuffer[60] = 0x34;
    pb_ReadFlashBuffer[70] = 0x34;
    EXPECT_EQ(i_KORVEL_CompareReadWriteFlash(0, 100, &index), -3);
    // Only the first difference is reported, 60, although 70 differs too.
    EXPECT_EQ(index, 60U);
    // The range 61 to 70 excludes 70, so it finds no difference.
    EXPECT_EQ(i_KORVEL_CompareReadWriteFlash(61, 70, &index), 0);
}

// --- Reload ----------------------------------------------------------------------

TEST_F(KorvelModuleTest, ReloadLoadsTheFpgasAndWaits) {
    auto &r = start();
    // Slot n of the flash starts at n times the board's image size, and each slot gets an image
    // with a different module id.
    const uint32_t size = zirnsim::kImageSize[BOARD_TYPE_KORVEL_10K20];
    const std::array<const char *, 4> modules = {"PW10", "SC10", "TL12", "SI11"};
    for (uint32_t slot = 0; slot < 4; ++slot) {
        zirnsim::fill_image(r.memory(kBoard).subspan(slot * size, size),
                            zirnsim::module_id_from_text(modules[slot]));
    }
    const Nanos before = zirnsim::clock_now();
    EXPECT_EQ(i_KORVEL_reloadModules(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    const Nanos after = zirnsim::clock_now();
    // The reload is one command write of 0x800000 followed by a single status read.
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray({"W0=800000", "R0"}));
    ASSERT_EQ(r.trace().size(), 2U);
    EXPECT_EQ(r.trace()[1].time - r.trace()[0].time, zirnsim::parts::kRequestCost + 100 * kMilli)
        << "100 ms after the command";
    // A status value of 0 on the first read ends the poll at once.
    EXPECT_EQ(r.trace()[1].value, 0U);
    EXPECT_EQ(after - r.trace()[1].time, zirnsim::parts::kRequestCost + 200 * kMilli)
        << "200 ms after the status showed the load done";
    // Total time is the two requests plus the 100 ms and 200 ms waits.
    EXPECT_EQ(after - before, 2 * zirnsim::parts::kRequestCost + 300 * kMilli);
    for (uint32_t slot = 0; slot < 4; ++slot) {
        // After the reload the model reports each slot's id, showing that every FPGA was loaded
        // from its own flash image.
        EXPECT_EQ(r.module_ids(kBoard)[slot], zirnsim::module_id_from_text(modules[slot]));
    }
}

TEST_F(KorvelModuleTest, TheStatusPollWaitsForTheLoad) {
    auto &r = start();
    // The reload command is issued by hand and the trace cleared, so only the poll's reads remain.
    cycle(0x00800000);
    r.clear_trace();
    EXPECT_EQ(i_KORVEL_PollingConfDoneBit(descriptor()), 0);
    const auto &t = r.trace();
    ASSERT_GE(t.size(), 2U);
    // The first status read still shows 0xA00000 while loading, and the last shows 0.
    EXPECT_EQ(t.front().value, 0xA00000U);
    EXPECT_EQ(t.back().value, 0U);
    // The load takes 28941 bytes times 8 bits at the configuration clock; the poll lasts at least
    // that long, counting one request cost.
    const Nanos load = Nanos{28941} * 8 * kSecond / zirnsim::parts::kKorvelConfigClockHz;
    EXPECT_GE(t.back().time - t.front().time + zirnsim::parts::kRequestCost, load);
}

TEST_F(KorvelModuleTest, TheStatusPollGivesUpAtTheNextSecondStep) {
    // A load of 39 ms that begins 10 ms before a whole second outlasts the
    // poll, whose limit is that second's step.
    auto &r = start();
    // The value is a whole-second boundary about three seconds after the clock epoch.
    const Nanos second = (zirnsim::kClockEpoch / kSecond + 3) * kSecond;
    zirnsim::clock_reset(second - 10 * kMilli);
    cycle(0x00800000);
    r.clear_trace();
    EXPECT_EQ(i_KORVEL_PollingConfDoneBit(descriptor()), -2);
    // The poll gives up with -2 while the status still shows 0xA00000.
    EXPECT_EQ(r.trace().back().value, 0xA00000U);
    EXPECT_GE(zirnsim::clock_now(), second);
    EXPECT_LT(zirnsim::clock_now(), second + 2 * kMilli);
}

TEST_F(KorvelModuleTest, ConfigurationStatusStuckFailsTheReload) {
    auto &r = start({}, {{"confdone_stuck", "1"}});
    const Nanos before = zirnsim::clock_now();
    // A stuck status makes the reload return -3, and the 200 ms wait after a good load is skipped.
    EXPECT_EQ(i_KORVEL_reloadModules(kBoard, BOARD_TYPE_KORVEL_10K10), -3);
    const auto &t = r.trace();
    ASSERT_GE(t.size(), 3U);
    EXPECT_TRUE(std::all_of(t.begin() + 1, t.end(), [](const TraceRecord &x) {
        return x.request == Request::RawRead && x.width == 4 && x.value == 0xA00000U;
    }));
    // From 100 ms into the half second to the next whole second, and no
    // 200 ms sleep after.
    const Nanos next_second = (before / kSecond + 1) * kSecond;
    EXPECT_GE(zirnsim::clock_now(), next_second);
    EXPECT_LT(zirnsim::clock_now(), next_second + 2 * kMilli);
}

TEST_F(KorvelModuleTest, AWallClockSteppedBackEndsTheStatusPollAfterElevenSeconds) {
    // The reload command is request 0, the poll's first read request 1: the
    // wall clock steps back an hour as the poll reads on.
    auto &r =
        start({}, {{"confdone_stuck", "1"}, {"wall_step", "-3600"}, {"wall_step_after", "2"}});
    cycle(0x00800000);
    r.clear_trace();
    const Nanos before = zirnsim::clock_now();
    EXPECT_EQ(i_KORVEL_PollingConfDoneBit(descriptor()), -2);
    // The bound is on the virtual clock: stepping back an hour does not make the poll wait longer
    // than eleven seconds.
    EXPECT_GE(zirnsim::clock_now() - before, 11 * kSecond);
    EXPECT_LT(zirnsim::clock_now() - before, 11 * kSecond + 2 * kMilli);
}

TEST_F(KorvelModuleTest, AFailedStatusReadCountsAsLoaded) {
    auto &r = start({}, {{"fail_read", "0"}, {"confdone_stuck", "1"}});
    // A status read that fails ends the poll as if the load were done, so the reload returns 0
    // after one read even with the status stuck.
    EXPECT_EQ(i_KORVEL_reloadModules(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray({"W0=800000", "R0"}));
    EXPECT_EQ(r.trace().back().result, -1);
}

TEST_F(KorvelModuleTest, ReloadForAnotherBoardTypeOnlySleeps) {
    for (const int type : {2, 3, 4}) {
        auto &r = start();
        const Nanos before = zirnsim::clock_now();
        EXPECT_EQ(i_KORVEL_reloadModules(kBoard, type), 0);
        // For board types 2, 3 and 4 the reload only sleeps 100 ms and makes no access.
        EXPECT_EQ(zirnsim::clock_now() - before, 100 * kMilli);
        EXPECT_TRUE(r.trace().empty());
        EXPECT_EQ(i_KORVEL_TestIfFlexLoadOk(descriptor(), type), 0);
        // The load test for these types returns 0 at once without sleeping.
        EXPECT_EQ(zirnsim::clock_now() - before, 100 * kMilli);
    }
}

TEST_F(KorvelModuleTest, ReloadWithoutADescriptorGivesMinus1) {
    auto &r = start({}, {{"missing", "1"}});
    const Nanos before = zirnsim::clock_now();
    // Without a board, the reload returns -1 before any sleep or access.
    EXPECT_EQ(i_KORVEL_reloadModules(kBoard, BOARD_TYPE_KORVEL_10K20), -1);
    // Descriptors 0 and -1 are both refused by each reload step.
    for (const int fd : {0, -1}) {
        EXPECT_EQ(i_KORVEL_ReloadFlashToFlex(fd, BOARD_TYPE_KORVEL_10K20), -1);
        EXPECT_EQ(i_KORVEL_TestIfFlexLoadOk(fd, BOARD_TYPE_KORVEL_10K20), -1);
        EXPECT_EQ(i_KORVEL_PollingConfDoneBit(fd), -1);
    }
    EXPECT_EQ(zirnsim::clock_now(), before) << "no sleep";
    EXPECT_TRUE(r.trace().empty());
}

} // namespace
