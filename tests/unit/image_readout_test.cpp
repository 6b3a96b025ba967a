// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The read of a board into files, in-process: the history's programmed
// lengths, the plan of the slots' places and lengths, the search for a
// PELLAN device's erased end and its capacity, the reading that a sink
// ends, and the new files that appear only whole and never over a name.
#include "board_history.h"
#include "image_readout.h"
#include "new_image_files.h"
#include "state_folder.h"
#include "testing.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zirnsim::Request;
using zirnsim::testing::BoardSpec;
using zirnsim::testing::ScopedRack;

constexpr uint8_t kBoard = 1;

// A folder of the test's own, removed with it.
class ReadoutFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zirn-readout-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    [[nodiscard]] std::string path(const std::string &name) const { return (dir / name).string(); }
    fs::path dir;
};

HistoryEntry entry_of(uint32_t boardType, bool ok, std::array<uint64_t, 4> bytes) {
    HistoryEntry entry;
    entry.started = 1780000000;
    entry.user = "operator";
    entry.ok = ok;
    entry.exitCode = ok ? 0 : 4;
    entry.boardType = boardType;
    for (size_t slot = 0; slot < 4; ++slot) {
        entry.slots[slot].path = "/images/m" + std::to_string(slot) + ".rbf";
        entry.slots[slot].bytes = bytes[slot];
        entry.slots[slot].sha256 = std::string(64, static_cast<char>('a' + slot));
    }
    return entry;
}

BoardHistory history_of(std::vector<HistoryEntry> entries) {
    BoardHistory history;
    history.state = HistoryState::Read;
    history.entries = std::move(entries);
    return history;
}

// --- The history's programmed part ----------------------------------------------------

TEST_F(ReadoutFiles, HistoryKeepsWhatEachSlotProgrammed) {
    setenv(STATE_DIR_VARIABLE, dir.c_str(), 1);
    HistoryEntry entry = entry_of(BOARD_TYPE_KORVEL_10K10, true, {250000, 14751, 14751, 14751});
    entry.slots[0].programmedBytes = 200000;
    entry.slots[0].programmedSha256 = std::string(64, 'f');
    ASSERT_EQ(record_update_in_history(kBoard, BoardHistory{}, entry), "");
    const BoardHistory read = read_board_history(kBoard);
    unsetenv(STATE_DIR_VARIABLE);
    ASSERT_EQ(read.state, HistoryState::Read);
    ASSERT_EQ(read.entries.size(), 1U);
    EXPECT_EQ(read.entries[0].slots[0].programmedBytes, 200000U);
    EXPECT_EQ(read.entries[0].slots[0].programmedSha256, std::string(64, 'f'));
    EXPECT_EQ(read.entries[0].slots[1].programmedBytes, std::nullopt);
    EXPECT_EQ(read.entries[0].slots[1].programmedSha256, "");
}

// A history written before the programmed part was recorded is read as it
// was, without it.
TEST_F(ReadoutFiles, AnOlderHistoryWithoutTheProgrammedPartIsRead) {
    setenv(STATE_DIR_VARIABLE, dir.c_str(), 1);
    const std::string slot =
        R"({"path": "/m.rbf", "bytes": 14751, "sha256": null, "erase_ms": null,)"
        R"( "program_ms": null, "verify_ms": null, "load_ms": null})";
    std::ofstream(dir / "board-1.history.json")
        << R"({"format": 1, "board": 1, "updates": [{"started": "x", "started_epoch": 5,)"
        << R"( "uid": 0, "user": null, "result": "ok", "exit": 0, "board_type": 0, "slots": [)"
        << slot << "," << slot << "," << slot << "," << slot
        << R"(], "erase_ms": 1, "leftover_erase_ms": null, "reload_ms": 1, "retries": 0,)"
        << R"( "slowest_wait_ms": null, "slowest_wait_limit_ms": null, "wear_warning": false}]})";
    const BoardHistory read = read_board_history(kBoard);
    unsetenv(STATE_DIR_VARIABLE);
    ASSERT_EQ(read.state, HistoryState::Read) << read.error;
    EXPECT_EQ(read.entries[0].slots[3].programmedBytes, std::nullopt);
}

// --- The plan ------------------------------------------------------------------------

TEST(ReadPlan, WithoutAHistoryKorvelAndLundraTakeTheStandardSize) {
    for (const uint32_t type :
         {BOARD_TYPE_KORVEL_10K10, BOARD_TYPE_KORVEL_10K20, BOARD_TYPE_LUNDRA}) {
        const BoardReadPlan plan = plan_board_read(type, BoardHistory{});
        EXPECT_FALSE(plan.refused);
        for (size_t slot = 0; slot < 4; ++slot) {
            EXPECT_EQ(plan.slots[slot].from, ReadLength::Standard) << type;
            EXPECT_EQ(plan.slots[slot].bytes, uiDefaultRbfFileSize[type]) << type;
            EXPECT_EQ(plan.slots[slot].address, slot * uiDefaultRbfFileSize[type]) << type;
        }
    }
}

TEST(ReadPlan, WithoutAHistoryPellanReadsToTheErasedEnd) {
    const BoardReadPlan plan = plan_board_read(BOARD_TYPE_PELLAN, BoardHistory{});
    for (const SlotReadPlan &slot : plan.slots) {
        EXPECT_EQ(slot.from, ReadLength::ErasedEnd);
        EXPECT_EQ(slot.bytes, ERASED_END_LIMIT);
        EXPECT_EQ(slot.address, 0U);
    }
}

// The programmed lengths, placed as the update placed them: KORVEL back to
// back, LUNDRA in whole words.
TEST(ReadPlan, TheNewestSuccessfulUpdateGivesLengthsAndDigests) {
    HistoryEntry korvel = entry_of(BOARD_TYPE_KORVEL_10K10, true, {250000, 10, 14751, 3});
    korvel.slots[0].programmedBytes = 200000;
    korvel.slots[0].programmedSha256 = std::string(64, 'e');
    const BoardReadPlan plan = plan_board_read(
        BOARD_TYPE_KORVEL_10K10,
        history_of({korvel, entry_of(BOARD_TYPE_KORVEL_10K10, true, {1, 1, 1, 1})}));
    ASSERT_TRUE(plan.entry);
    EXPECT_EQ(plan.entry->started, korvel.started);
    EXPECT_EQ(plan.slots[0].from, ReadLength::History);
    EXPECT_EQ(plan.slots[0].bytes, 200000U);
    EXPECT_EQ(plan.slots[0].recordedSha256, std::string(64, 'e'));
    EXPECT_EQ(plan.slots[1].address, 200000U);
    EXPECT_EQ(plan.slots[1].recordedSha256, std::string(64, 'b'));
    EXPECT_EQ(plan.slots[2].address, 200010U);
    EXPECT_EQ(plan.slots[3].address, 214761U);
    EXPECT_EQ(plan.slots[3].bytes, 3U);

    const BoardReadPlan lundra = plan_board_read(
        BOARD_TYPE_LUNDRA, history_of({entry_of(BOARD_TYPE_LUNDRA, true, {158226, 1001, 5, 4})}));
    EXPECT_EQ(lundra.slots[0].bytes, 158226U);
    EXPECT_EQ(lundra.slots[1].address, 158228U);
    EXPECT_EQ(lundra.slots[2].address, 159232U);
    EXPECT_EQ(lundra.slots[3].address, 159240U);
}

// An entry of the time before the programmed part was recorded: a KORVEL
// image longer than what the engine programs gives those bytes, with no
// digest to compare them with.
TEST(ReadPlan, AnOlderEntryGivesWhatTheEngineProgrammed) {
    const BoardReadPlan plan = plan_board_read(
        BOARD_TYPE_KORVEL_10K20,
        history_of({entry_of(BOARD_TYPE_KORVEL_10K20, true, {250000, 28941, 28941, 28941})}));
    EXPECT_EQ(plan.slots[0].bytes, KORVEL_IMAGE_READ_MAX);
    EXPECT_EQ(plan.slots[0].recordedSha256, "");
    EXPECT_EQ(plan.slots[1].bytes, 28941U);
    EXPECT_EQ(plan.slots[1].recordedSha256, std::string(64, 'b'));
}

TEST(ReadPlan, AFailedNewestUpdateRefusesTheRead) {
    const BoardReadPlan plan = plan_board_read(
        BOARD_TYPE_PELLAN, history_of({entry_of(BOARD_TYPE_PELLAN, false, {1, 1, 1, 1}),
                                       entry_of(BOARD_TYPE_PELLAN, true, {1, 1, 1, 1})}));
    EXPECT_TRUE(plan.refused);
    ASSERT_TRUE(plan.entry);
    EXPECT_FALSE(plan.entry->ok);
}

// The board was replaced: what the history tells was written to another.
TEST(ReadPlan, AnEntryOfAnotherBoardTypeCountsAsNone) {
    const BoardReadPlan plan = plan_board_read(
        BOARD_TYPE_LUNDRA, history_of({entry_of(BOARD_TYPE_PELLAN, false, {1, 1, 1, 1})}));
    EXPECT_FALSE(plan.refused);
    EXPECT_FALSE(plan.entry);
    EXPECT_EQ(plan.slots[0].from, ReadLength::Standard);
    BoardHistory damaged;
    damaged.state = HistoryState::Damaged;
    EXPECT_EQ(plan_board_read(BOARD_TYPE_PELLAN, damaged).slots[2].from, ReadLength::ErasedEnd);
}

TEST(ReadPlan, LengthNamesAreTheDocumentsOwn) {
    EXPECT_EQ(read_length_name(ReadLength::History), "history");
    EXPECT_EQ(read_length_name(ReadLength::Standard), "standard");
    EXPECT_EQ(read_length_name(ReadLength::ErasedEnd), "erased_end");
}

// --- The erased end -------------------------------------------------------------------

// Feeds `device` in blocks of 4096, as the reading does; the bytes read
// and what the search found.
std::pair<uint64_t, ErasedEndSearch> search(const std::vector<uint8_t> &device) {
    ErasedEndSearch found;
    uint64_t read = 0;
    while (read < device.size()) {
        const size_t count = std::min<size_t>(4096, device.size() - read);
        const bool more = search_erased_end(found, read, device.data() + read, count);
        read += count;
        if (!more) {
            break;
        }
    }
    return {read, found};
}

TEST(ErasedEnd, EndsAtTheFirstWholeErasedSectorAfterTheImage) {
    std::vector<uint8_t> device(8 * EPCS_SECTOR_SIZE, 0xFF);
    std::fill_n(device.begin(), 70001, 0x5A);
    device[70000] = 0xFF; // an erased last byte of the image is not told apart
    const auto [read, found] = search(device);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.length, 70000U);
    EXPECT_EQ(read, 3 * EPCS_SECTOR_SIZE); // the image's two sectors and one erased
}

// An erased stretch that is not a whole aligned sector does not end it.
TEST(ErasedEnd, ErasedBytesAcrossASectorBoundaryDoNotEndIt) {
    std::vector<uint8_t> device(8 * EPCS_SECTOR_SIZE, 0xFF);
    std::fill_n(device.begin(), 1000, 0x00);
    device[2 * EPCS_SECTOR_SIZE - 1] = 0x00; // sector 1's last byte
    device[2 * EPCS_SECTOR_SIZE] = 0x00;     // sector 2's first
    const auto [read, found] = search(device);
    EXPECT_EQ(found.length, 2 * EPCS_SECTOR_SIZE + 1);
    EXPECT_EQ(read, 4 * EPCS_SECTOR_SIZE);
}

TEST(ErasedEnd, ADeviceWithoutAnErasedSectorIsReadToItsEnd) {
    std::vector<uint8_t> device(2 * EPCS_SECTOR_SIZE, 0x11);
    device.back() = 0xFF;
    const auto [read, found] = search(device);
    EXPECT_FALSE(found.found);
    EXPECT_EQ(read, device.size());
    EXPECT_EQ(found.length, device.size() - 1);
}

TEST(ErasedEnd, AnErasedDeviceEndsAfterItsFirstSector) {
    const std::vector<uint8_t> device(4 * EPCS_SECTOR_SIZE, 0xFF);
    const auto [read, found] = search(device);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.length, 0U);
    EXPECT_EQ(read, EPCS_SECTOR_SIZE);
}

// --- Through the engines, on the simulated boards --------------------------------------

class BoardRead : public ::testing::Test {
  protected:
    void SetUp() override { std::fill(std::begin(_boards), std::end(_boards), 0); }
};

// The capacity mode: the device selected, the mode entered, the value read,
// the mode left and nothing selected; the model's EPCS4 holds 512 KiB.
TEST_F(BoardRead, PellanTellsTheCapacityOfEachDevice) {
    BoardSpec spec;
    spec.index = kBoard;
    spec.type = BOARD_TYPE_PELLAN;
    ScopedRack rack({spec});
    uint32_t capacity = 0;
    ASSERT_EQ(i_PELLAN_getEPCSCapacity(kBoard, 3, &capacity), ZIRN_READ_OK);
    EXPECT_EQ(capacity, 512U * 1024);
    std::vector<std::string> requests;
    for (const auto &r : rack.trace()) {
        requests.push_back((r.request == Request::Read ? "R " : "W ") + std::to_string(r.offset) +
                           (r.request == Request::Read ? "" : "=" + std::to_string(r.value)));
    }
    const std::vector<std::string> expected = {"W 1096=0", "W 1096=7", "W 1088=17",
                                               "R 1092",   "W 1088=1", "W 1096=0"};
    EXPECT_EQ(requests, expected);
}

// A sink that ends the reading ends it after its block, with the controller
// left at rest as after a whole region.
TEST_F(BoardRead, ASinkEndsTheReadingAfterItsBlock) {
    BoardSpec spec;
    spec.index = kBoard;
    spec.type = BOARD_TYPE_PELLAN;
    ScopedRack rack({spec});
    const VerifiedBoard board{kBoard, BOARD_TYPE_PELLAN, 21};
    volatile sig_atomic_t stop = 0;
    uint64_t blocks = 0;
    uint64_t failed = 0;
    const int result = read_slot_region(
        board, 0, 0, 1024 * 1024, stop, nullptr,
        [&](uint64_t, const uint8_t *, size_t) { return ++blocks < 3; }, &failed);
    EXPECT_EQ(result, ZIRN_READ_OK);
    EXPECT_EQ(blocks, 3U);
    const auto trace = rack.trace();
    const auto data = std::count_if(trace.begin(), trace.end(), [](const auto &r) {
        return r.request == Request::Read && r.offset == 0x444;
    });
    EXPECT_EQ(data, 3 * 4096);
    ASSERT_GE(trace.size(), 2U);
    EXPECT_EQ(trace[trace.size() - 2].value, 0x01U); // read mode left
    EXPECT_EQ(trace.back().value, 0x00U);            // no device selected
}

// --- New files ------------------------------------------------------------------------

TEST_F(ReadoutFiles, ANewFileAppearsOnlyWhenLinkedAndWithItsOwnMode) {
    const mode_t before = umask(077);
    NewImageFile file;
    ASSERT_EQ(open_new_image_file(path("m0.rbf").c_str(), file), 0);
    umask(before);
    const std::vector<uint8_t> bytes = {1, 2, 3, 4};
    ASSERT_EQ(write_new_image_file(file, bytes.data(), bytes.size()), 0);
    EXPECT_FALSE(fs::exists(path("m0.rbf")));
    EXPECT_TRUE(fs::is_empty(dir));
    ASSERT_EQ(link_new_image_file(file), 0);
    struct stat status {};
    ASSERT_EQ(stat(path("m0.rbf").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, NEW_IMAGE_FILE_MODE);
    EXPECT_EQ(status.st_size, 4);
    unlink_new_image_file(file);
    EXPECT_FALSE(fs::exists(path("m0.rbf")));
}

// A relative name is made in the working folder.
TEST_F(ReadoutFiles, ARelativeNameIsMadeInTheWorkingFolder) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    NewImageFile file;
    const int opened = open_new_image_file("m1.rbf", file);
    const int linked = opened == 0 ? link_new_image_file(file) : -1;
    fs::current_path(previous);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(linked, 0);
    EXPECT_TRUE(fs::exists(dir / "m1.rbf"));
}

TEST_F(ReadoutFiles, ANameThatStandsIsNeverTaken) {
    std::ofstream(path("file.rbf")) << "x";
    fs::create_symlink(dir / "nowhere", dir / "dangling.rbf");
    fs::create_directory(dir / "sub");
    for (const char *name : {"file.rbf", "dangling.rbf", "sub", "sub/", "."}) {
        NewImageFile file;
        EXPECT_EQ(open_new_image_file(path(name).c_str(), file), EEXIST) << name;
    }
    NewImageFile missing;
    EXPECT_EQ(open_new_image_file(path("none/m.rbf").c_str(), missing), ENOENT);
    NewImageFile underFile;
    EXPECT_EQ(open_new_image_file(path("file.rbf/m.rbf").c_str(), underFile), ENOTDIR);
    NewImageFile slash;
    EXPECT_EQ(open_new_image_file(path("new/").c_str(), slash), EISDIR);
    NewImageFile empty;
    EXPECT_EQ(open_new_image_file("", empty), ENOENT);
}

// A name that appears while the image is being read is not replaced.
TEST_F(ReadoutFiles, ANameThatAppearsMeanwhileIsKept) {
    NewImageFile file;
    ASSERT_EQ(open_new_image_file(path("m2.rbf").c_str(), file), 0);
    std::ofstream(path("m2.rbf")) << "theirs";
    EXPECT_EQ(link_new_image_file(file), EEXIST);
    unlink_new_image_file(file);
    std::ifstream in(path("m2.rbf"));
    std::string content;
    in >> content;
    EXPECT_EQ(content, "theirs");
}

TEST_F(ReadoutFiles, TwoNamesOfOneFileAreTheSame) {
    fs::create_directory(dir / "sub");
    NewImageFile one;
    NewImageFile other;
    NewImageFile third;
    ASSERT_EQ(open_new_image_file(path("sub/m.rbf").c_str(), one), 0);
    ASSERT_EQ(open_new_image_file(path("sub/../sub/m.rbf").c_str(), other), 0);
    ASSERT_EQ(open_new_image_file(path("m.rbf").c_str(), third), 0);
    EXPECT_TRUE(same_new_image_name(one, other));
    EXPECT_FALSE(same_new_image_name(one, third));
}

} // namespace
