// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Rack folders: description, persistent memories, validation.
#include "rack.h"

#include "core_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace zirnsim {
namespace {

using test_support::read_file;
using test_support::TempDir;

// Ids used for every board. They include 0 and the all-ones value, so both ends of the 32-bit
// range must survive writing and reading.
constexpr std::array<uint32_t, 4> kIds = {0x544C3132, 0x53433130, 0, 0xFFFFFFFF};

// Writes a description by hand instead of through create_rack, so the loader can be fed text that
// create_rack would never produce. The folder is made first so the file has somewhere to go.
void write_description(const std::filesystem::path &dir, const std::string &text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / kRackDescriptionFile) << text;
}

// Loads the rack at dir and returns the runtime_error's text, or "(loaded)" when the constructor
// does not throw. Tests then search that text for an expected part.
std::string load_error(const std::filesystem::path &dir) {
    try {
        Rack rack(dir);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(loaded)";
}

// Each test gets its own fresh temporary folder. dir_ is a subfolder that is not made yet, so
// create_rack or write_description has to create it.
class RackTest : public ::testing::Test {
  protected:
    TempDir temp_;
    std::filesystem::path dir_ = temp_ / "rack";
};

// Each type in the table is paired with the size memory_size_for gives it; types 2 and 0xFFFFFFFF
// both get 4096 bytes.
TEST_F(RackTest, CreatesErasedMemoriesOfEachFamilysSize) {
    struct Case {
        uint32_t type;
        size_t size;
    };
    const Case cases[] = {{0, kKorvelFlashSize}, {1, kKorvelFlashSize},  {2, 4096},
                          {3, kLundraFlashSize}, {4, kPellanMemorySize}, {0xFFFFFFFF, 4096}};
    std::vector<BoardSpec> boards;
    // Boards are numbered 0 to 5 by their place in the table, which leaves index 6 empty for the
    // checks after the loop.
    for (size_t i = 0; i < std::size(cases); ++i) {
        boards.push_back(
            {.index = static_cast<uint8_t>(i), .type = cases[i].type, .modules = kIds});
    }
    create_rack(dir_, boards);
    Rack rack(dir_);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto index = static_cast<uint8_t>(i);
        EXPECT_EQ(memory_size_for(cases[i].type), cases[i].size);
        const auto memory = rack.context(index).memory;
        ASSERT_EQ(memory.size(), cases[i].size) << "type " << cases[i].type;
        // A newly created memory reads all 0xFF, the erased value.
        EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(*rack.context(index).module_ids, kIds);
        EXPECT_EQ(rack.context(index).type, cases[i].type);
        EXPECT_EQ(rack.context(index).index, index);
        EXPECT_NE(rack.board(index), nullptr);
        // The ids file holds the four 32-bit module ids, which makes 16 bytes.
        EXPECT_EQ(std::filesystem::file_size(board_ids_file(dir_, index)), 16U);
    }
    EXPECT_FALSE(rack.has_board(6));
    EXPECT_EQ(rack.board(6), nullptr);
    // Index 200 lies above 15, the largest index a description accepts, and board() still gives
    // null rather than throwing.
    EXPECT_EQ(rack.board(200), nullptr);
}

// Type 9 gets a 4096-byte memory, so 4095 is its last byte.
TEST_F(RackTest, MemoryAndModuleIdsPersistAcrossLoads) {
    create_rack(dir_, {{.index = 7, .type = 9, .modules = kIds}});
    {
        Rack rack(dir_);
        // The writes go through the span and the pointer that the context hands out. The second
        // load below checks that they reached the board's files.
        auto memory = rack.context(7).memory;
        memory[0] = 0x12;
        memory[4095] = 0x34;
        (*rack.context(7).module_ids)[1] = 0x50573130;
    }
    // What was written is in the files at once, without any flush.
    Rack rack(dir_);
    EXPECT_EQ(rack.context(7).memory[0], 0x12);
    EXPECT_EQ(rack.context(7).memory[4095], 0x34);
    // Byte 1 was never written and must still read as erased, so only the touched bytes changed.
    EXPECT_EQ(rack.context(7).memory[1], 0xFF);
    EXPECT_EQ((*rack.context(7).module_ids)[1], 0x50573130U);
    const std::string file = read_file(board_memory_file(dir_, 7));
    // The raw file is read as well, to check that memory byte 0 is the file's first byte, with
    // nothing stored ahead of it.
    EXPECT_EQ(static_cast<uint8_t>(file[0]), 0x12);
}

TEST_F(RackTest, DescriptionRoundTrips) {
    // Boards are given out of order, index 3 first, so the read-back can show that the description
    // comes back sorted by index.
    const std::vector<BoardSpec> boards = {
        {.index = 3,
         .type = 3,
         .modules = kIds,
         .options = {{"master", "0x3139"}},
         .faults = {{"refuse", "READ"}}},
        {.index = 0, .type = 1, .modules = {0x20202020, 1, 2, 3}},
    };
    create_rack(dir_, boards);
    const auto read = read_rack_description(dir_);
    ASSERT_EQ(read.size(), 2U);
    EXPECT_EQ(read[0].index, 0); // by ascending index
    EXPECT_EQ(read[0].modules, boards[1].modules);
    EXPECT_EQ(read[1].type, 3U);
    EXPECT_EQ(read[1].modules, kIds);
    EXPECT_EQ(read[1].options, boards[0].options);
    EXPECT_EQ(read[1].faults, boards[0].faults);
    const std::string text = read_file(dir_ / kRackDescriptionFile);
    // Module ids are written as quoted text: a printable id as its four characters, and 0xFFFFFFFF
    // as hex.
    EXPECT_NE(text.find("\"TL12\""), std::string::npos);
    EXPECT_NE(text.find("\"0xFFFFFFFF\""), std::string::npos);
    // The format field must be written before the boards list.
    EXPECT_LT(text.find("\"format\": 1"), text.find("\"boards\""));
    // The captured logger is the default and not written.
    EXPECT_EQ(text.find("logger"), std::string::npos);
    EXPECT_EQ(read_rack_logger(dir_), LoggerMode::Captured);
}

TEST_F(RackTest, LoggerRoundTripsAndSurvivesNewSettings) {
    // For each mode, the logger is written by create_rack and then read back both from the file
    // and from the loaded rack.
    for (const LoggerMode mode : {LoggerMode::Captured, LoggerMode::Blocked, LoggerMode::System}) {
        SCOPED_TRACE(std::string(logger_mode_name(mode)));
        create_rack(dir_, {{.index = 1, .type = 9}}, mode);
        EXPECT_EQ(read_rack_logger(dir_), mode);
        Rack rack(dir_);
        EXPECT_EQ(rack.logger(), mode);
        // set_settings rewrites the description, so the logger must be carried over rather than
        // reset to the captured default.
        rack.set_settings(1, {}, {{"missing", "1"}});
        EXPECT_EQ(read_rack_logger(dir_), mode);
        EXPECT_EQ(parse_logger_mode(logger_mode_name(mode)), mode);
    }
    const std::string text = read_file(dir_ / kRackDescriptionFile);
    // After the loop the file holds the last mode, system, and it is written before the boards
    // list.
    EXPECT_LT(text.find("\"logger\": \"system\""), text.find("\"boards\""));
    EXPECT_THROW(parse_logger_mode("deaf"), std::invalid_argument);
}

// Module ids may be four-character text, hex text, a plain JSON number, or four digits. Four
// digits count as characters, not as a decimal number, so "1234" gives 0x31323334.
TEST_F(RackTest, ReadsModuleIdsInEveryForm) {
    write_description(dir_, R"({"format": 1, "boards": [
        {"index": 4, "type": 0, "modules": ["TL12", "0x00000000", 4294967295, "1234"],
         "options": {"flash_id": 64}, "faults": {"stuck": true}}]})");
    Rack rack(dir_);
    EXPECT_EQ(*rack.context(4).module_ids,
              (std::array<uint32_t, 4>{0x544C3132, 0, 0xFFFFFFFF, 0x31323334}));
    // Option and fault values that are JSON numbers or booleans are kept as text: 64 becomes "64"
    // and true becomes "1".
    EXPECT_EQ(rack.spec(4).options.at("flash_id"), "64");
    EXPECT_EQ(rack.spec(4).faults.at("stuck"), "1");
    // Files missing beside a description get made, erased.
    EXPECT_EQ(rack.context(4).memory[100], 0xFF);
}

TEST_F(RackTest, RejectsMalformedDescriptions) {
    struct Case {
        const char *what;
        const char *json;
        const char *message; // a part of the error
    };
    // The cases require an index from 0 to 15, used only once. The type must be a number that fits
    // 32 bits, and modules must hold exactly four valid ids. An option that is a list is refused,
    // fault values are parsed, and the logger must be a known name.
    const Case cases[] = {
        {"not JSON", "{\"format\": 1, \"boards\": [", "not valid JSON"},
        {"no format", R"({"boards": []})", "format"},
        {"later format", R"({"format": 2, "boards": []})", "format"},
        {"boards not a list", R"({"format": 1, "boards": {}})", "list"},
        {"index 16", R"({"format": 1, "boards": [{"index": 16, "type": 0}]})", "index"},
        {"negative index", R"({"format": 1, "boards": [{"index": -1, "type": 0}]})", "index"},
        {"index twice",
         R"({"format": 1, "boards": [{"index": 1, "type": 0}, {"index": 1, "type": 3}]})", "twice"},
        {"no type", R"({"format": 1, "boards": [{"index": 1}]})", "type"},
        {"type above 32 bits", R"({"format": 1, "boards": [{"index": 1, "type": 4294967296}]})",
         "type"},
        {"type text", R"({"format": 1, "boards": [{"index": 1, "type": "korvel"}]})", "type"},
        {"three modules",
         R"({"format": 1, "boards": [{"index": 1, "type": 0, "modules": [1, 2, 3]}]})", "four"},
        {"module text of 3",
         R"({"format": 1, "boards": [{"index": 1, "type": 0, "modules": ["TL1", 0, 0, 0]}]})",
         "TL1"},
        {"module id above 32 bits",
         R"({"format": 1, "boards": [{"index": 1, "type": 0, "modules": ["0x100000000", 0, 0, 0]}]})",
         "module id"},
        {"option not text",
         R"({"format": 1, "boards": [{"index": 1, "type": 0, "options": {"a": [1]}}]})",
         "setting 'a'"},
        {"fault malformed",
         R"({"format": 1, "boards": [{"index": 1, "type": 9, "faults": {"refuse": "ALL"}}]})",
         "refuse"},
        {"logger unknown", R"({"format": 1, "logger": "deaf", "boards": []})", "deaf"},
        {"logger not text", R"({"format": 1, "logger": 1, "boards": []})", "logger"},
        {"fault not a number",
         R"({"format": 1, "boards": [{"index": 1, "type": 9, "faults": {"missing": "x"}}]})",
         "missing"},
    };
    for (const auto &c : cases) {
        write_description(dir_, c.json);
        const std::string error = load_error(dir_);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        // Every message must name the file, rack.json, as well as the problem found in it.
        EXPECT_NE(error.find("rack.json"), std::string::npos) << c.what << ": " << error;
    }
}

// Three load errors are told apart: a missing folder, a folder with no description, and a memory
// file whose length differs from the type's size. That size is 1048576 bytes for type 0.
TEST_F(RackTest, RejectsMissingFolderAndFilesOfTheWrongSize) {
    EXPECT_NE(load_error(temp_ / "nowhere").find("does not exist"), std::string::npos);
    std::filesystem::create_directories(dir_);
    EXPECT_NE(load_error(dir_).find("cannot read"), std::string::npos);
    create_rack(dir_, {{.index = 1, .type = 0}});
    std::filesystem::resize_file(board_memory_file(dir_, 1), 1000);
    EXPECT_NE(load_error(dir_).find("expected 1048576"), std::string::npos);
}

// create_rack refuses index 16 and a repeated index. A second call replaces the whole rack: board
// 2, absent from the new list, loses its memory file, and board 5's memory takes the size of its
// new type.
TEST_F(RackTest, CreateRejectsBadIndexesAndRemovesStaleBoards) {
    EXPECT_THROW(create_rack(dir_, {{.index = 16}}), std::runtime_error);
    EXPECT_THROW(create_rack(dir_, {{.index = 2}, {.index = 2}}), std::runtime_error);
    create_rack(dir_, {{.index = 2, .type = 0}, {.index = 5, .type = 3}});
    create_rack(dir_, {{.index = 5, .type = 9}});
    EXPECT_FALSE(std::filesystem::exists(board_memory_file(dir_, 2)));
    EXPECT_EQ(std::filesystem::file_size(board_memory_file(dir_, 5)), 4096U);
    Rack rack(dir_);
    EXPECT_FALSE(rack.has_board(2));
}

// set_settings replaces the board's options and faults as a whole and rebuilds the board model.
// The refuse fault, absent from the new map, is dropped, and the completed counter starts again at
// zero.
TEST_F(RackTest, SetSettingsRebuildsTheBoardAndSavesTheDescription) {
    create_rack(dir_, {{.index = 1, .type = 9, .faults = {{"refuse", "WRITE"}}}});
    Rack rack(dir_);
    rack.driver_board(1).completed[0] = 5;
    rack.set_settings(1, {}, {{"missing", "1"}, {"kill_after", "7"}});
    EXPECT_TRUE(rack.driver_board(1).faults.missing);
    EXPECT_FALSE(rack.driver_board(1).faults.refuse[static_cast<size_t>(Request::Write)]);
    EXPECT_EQ(rack.driver_board(1).completed[0], 0U);
    EXPECT_EQ(rack.context(1).settings->faults.at("kill_after"), "7");
    // The saved description holds exactly the new faults, ordered by key.
    const auto saved = read_rack_description(dir_);
    EXPECT_EQ(saved[0].faults,
              (std::map<std::string, std::string>{{"kill_after", "7"}, {"missing", "1"}}));

    // A malformed value, or a key that no model of the board's kind reads,
    // changes nothing, in memory or on disk.
    EXPECT_THROW(rack.set_settings(1, {}, {{"positive_result", "0"}}), std::runtime_error);
    EXPECT_THROW(rack.set_settings(1, {{"timing", "max"}}, {}), std::runtime_error);
    EXPECT_THROW(rack.set_settings(1, {}, {{"stuck", "1"}}), std::runtime_error);
    // The driver board, the spec and the file are each checked, one for every place the settings
    // are kept.
    EXPECT_TRUE(rack.driver_board(1).faults.missing);
    EXPECT_EQ(rack.spec(1).faults, saved[0].faults);
    EXPECT_EQ(read_rack_description(dir_)[0].faults, saved[0].faults);
}

// Exactly four characters are taken as text first. Anything else must be a number: hex after 0x or
// 0X, or decimal, within 32 bits.
TEST(ModuleIdParseTest, TakesFourCharactersOrANumber) {
    EXPECT_EQ(parse_module_id("TL12"), 0x544C3132U);
    EXPECT_EQ(parse_module_id("0x0000ABCD"), 0xABCDU);
    EXPECT_EQ(parse_module_id("0XFFFFFFFF"), 0xFFFFFFFFU);
    EXPECT_EQ(parse_module_id("12345"), 12345U);
    EXPECT_EQ(parse_module_id("0x12"), 0x30783132U); // four characters are a text
    // Refused: three characters, an empty text, a value one past 32 bits, a stray letter and a
    // minus sign.
    for (const char *bad : {"TL1", "", "0x100000000", "4294967296", "12a45", "-1"}) {
        EXPECT_THROW(parse_module_id(bad), std::invalid_argument) << bad;
    }
}

} // namespace
} // namespace zirnsim
