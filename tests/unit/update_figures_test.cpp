// What the engines measure of an update, in-process against the board
// models on the virtual clock: the erase from its first command (and a
// LUNDRA erase left behind by a killed run, apart), each slot's steps, the
// extra attempts the flash needed, and the longest wait of each kind with
// its limit.
#include "testing.h"
#include "update_figures.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zirnsim::testing::BoardSpec;
using zirnsim::testing::ScopedRack;
using Options = std::map<std::string, std::string>;

constexpr int64_t kMilliUs = 1000;
constexpr int64_t kSecondUs = 1000 * kMilliUs;
// The engines' limits, as their datasheet tables give them.
constexpr int64_t kLundraEraseLimitUs = 1800 * kSecondUs;
constexpr int64_t kLundraWordLimitUs = 100 * kMilliUs;
constexpr int64_t kLundraReloadLimitUs = 10 * kSecondUs;
constexpr int64_t kKorvelPollLimitUs = 10 * kSecondUs;
constexpr int64_t kKorvelConfPollLimitUs = 1 * kSecondUs;
constexpr int64_t kPellanEraseLimitUs = 480 * kSecondUs;
constexpr int64_t kPellanByteLimitUs = 30 * kSecondUs;
constexpr int64_t kPellanLoadLimitUs = 60 * kSecondUs;
// What an erase adds to its own time in the figure: the register requests
// around it and the polls that end it.
constexpr int64_t kEraseSlackUs = 100 * kMilliUs;

constexpr uint8_t kBoard = 2;
constexpr int32_t kLayoutB = 21; // a master version with the second register layout
constexpr uint32_t kLundraControlB = 0x420;
constexpr uint32_t kLundraEraseArm = 0x800;
constexpr uint32_t kLundraEraseStart = 1;

BoardSpec board(uint32_t type, Options options = {}, Options faults = {}) {
    BoardSpec spec;
    spec.index = kBoard;
    spec.type = type;
    spec.modules = {0x53433130, 0x544C3132, 0x53493131, 0x50573130};
    spec.options = std::move(options);
    spec.faults = std::move(faults);
    return spec;
}

BoardSpec lundra(Options options = {}) {
    options["master"] = "0x3231"; // version 21: layout B
    return board(BOARD_TYPE_LUNDRA, std::move(options));
}

const SlowestWait &slowest(WaitKind kind) {
    return updateFigures.slowest[static_cast<size_t>(kind)];
}

class EngineFigures : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_descriptors();
        reset_update_figures();
    }
    void TearDown() override {
        for (const int fd : _boards) {
            if (fd > 0) {
                close(fd);
            }
        }
        forget_descriptors();
    }

    // A sample image of `size` bytes in the rack's folder.
    static std::string image(ScopedRack &rack, size_t size) {
        std::vector<uint8_t> bytes(size);
        zirnsim::fill_image(bytes, 0x544C3132);
        const auto path = rack.dir() / ("image-" + std::to_string(size) + ".rbf");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // Runs `body` with its output held back: the engines print progress.
    template <typename Body> static void quietly(Body body) {
        fflush(stdout);
        fflush(stderr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        body();
        fflush(stdout);
        fflush(stderr);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
    }

  private:
    static void forget_descriptors() { std::fill(std::begin(_boards), std::end(_boards), 0); }
};

// --- The erase ------------------------------------------------------------------

TEST_F(EngineFigures, LundraEraseIsMeasuredFromItsCommandWithItsWait) {
    ScopedRack rack({lundra({{"erase_us", "5000000"}})});
    EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, kLayoutB), 0);

    ASSERT_TRUE(updateFigures.eraseUs.has_value());
    EXPECT_GE(*updateFigures.eraseUs, 5 * kSecondUs);
    EXPECT_LE(*updateFigures.eraseUs, 5 * kSecondUs + kEraseSlackUs);
    EXPECT_FALSE(updateFigures.leftoverEraseUs.has_value()) << "the controller was ready";

    const SlowestWait &erase = slowest(WaitKind::Erase);
    EXPECT_TRUE(erase.seen);
    EXPECT_EQ(erase.limitUs, kLundraEraseLimitUs);
    EXPECT_GE(erase.us, 5 * kSecondUs);
    EXPECT_LE(erase.us, *updateFigures.eraseUs);
    const auto longest = slowest_wait();
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->limitUs, kLundraEraseLimitUs);
    EXPECT_EQ(updateFigures.retries, 0);
}

TEST_F(EngineFigures, LundraEraseLeftBehindByAKilledRunIsCountedApart) {
    ScopedRack rack({lundra({{"erase_us", "3000000"}})});
    // What a run killed right after its erase command leaves: an erase that
    // runs to its end whatever the next run does.
    ASSERT_EQ(i_KORVEL_Write(kBoard, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, kLundraControlB,
                             kLundraEraseArm),
              0);
    ASSERT_EQ(i_KORVEL_Write(kBoard, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, kLundraControlB,
                             kLundraEraseStart),
              0);
    quietly([] { EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, kLayoutB), 0); });

    ASSERT_TRUE(updateFigures.leftoverEraseUs.has_value());
    EXPECT_GE(*updateFigures.leftoverEraseUs, 3 * kSecondUs - kEraseSlackUs);
    EXPECT_LE(*updateFigures.leftoverEraseUs, 3 * kSecondUs + kEraseSlackUs);
    ASSERT_TRUE(updateFigures.eraseUs.has_value());
    EXPECT_GE(*updateFigures.eraseUs, 3 * kSecondUs);
    EXPECT_LE(*updateFigures.eraseUs, 3 * kSecondUs + kEraseSlackUs)
        << "this run's erase does not take the earlier one's time";
}

// --- Slots and waits --------------------------------------------------------------

TEST_F(EngineFigures, LundraSlotStepsAndWaitsOfAWholeUpdate) {
    ScopedRack rack({lundra()});
    const std::string path = image(rack, 4096);
    int32_t offset = 0;
    quietly([&] {
        i_LUNDRA_clearFlash(kBoard, kLayoutB);
        EXPECT_EQ(i_LUNDRA_updateModule(kBoard, kLayoutB, 1, path.c_str(), &offset), 0);
        EXPECT_EQ(i_LUNDRA_reloadModules(kBoard, kLayoutB), 0);
    });

    const SlotFigures &slot = updateFigures.slots[1];
    ASSERT_TRUE(slot.programUs.has_value());
    ASSERT_TRUE(slot.verifyUs.has_value());
    EXPECT_GT(*slot.programUs, 0);
    EXPECT_GT(*slot.verifyUs, 0);
    EXPECT_FALSE(slot.eraseUs.has_value());
    EXPECT_FALSE(slot.loadUs.has_value());
    EXPECT_FALSE(updateFigures.slots[0].programUs.has_value()) << "a slot not updated";

    EXPECT_EQ(slowest(WaitKind::Program).limitUs, kLundraWordLimitUs);
    EXPECT_EQ(slowest(WaitKind::Reload).limitUs, kLundraReloadLimitUs);
    EXPECT_FALSE(slowest(WaitKind::Load).seen);
    EXPECT_EQ(updateFigures.retries, 0);
}

TEST_F(EngineFigures, PellanMeasuresEachStepOfTheSlot) {
    ScopedRack rack({board(BOARD_TYPE_PELLAN, {{"erase_us", "2000000"}})});
    const std::string path = image(rack, 158224);
    quietly([&] { EXPECT_EQ(i_PELLAN_updateModule(kBoard, kBoard, 2, path.c_str()), 0); });

    const SlotFigures &slot = updateFigures.slots[2];
    ASSERT_TRUE(slot.eraseUs.has_value());
    EXPECT_GE(*slot.eraseUs, 2 * kSecondUs);
    EXPECT_LE(*slot.eraseUs, 2 * kSecondUs + kEraseSlackUs);
    for (const auto &step : {slot.programUs, slot.verifyUs, slot.loadUs}) {
        ASSERT_TRUE(step.has_value());
        EXPECT_GT(*step, 0);
    }
    EXPECT_FALSE(updateFigures.slots[1].eraseUs.has_value()) << "a slot not updated";
    EXPECT_FALSE(updateFigures.eraseUs.has_value()) << "no erase of the whole board";

    EXPECT_EQ(slowest(WaitKind::Erase).limitUs, kPellanEraseLimitUs);
    EXPECT_GE(slowest(WaitKind::Erase).us, 2 * kSecondUs);
    EXPECT_EQ(slowest(WaitKind::Program).limitUs, kPellanByteLimitUs);
    EXPECT_EQ(slowest(WaitKind::Load).limitUs, kPellanLoadLimitUs);
    EXPECT_EQ(updateFigures.retries, 0);
}

// --- KORVEL retries ----------------------------------------------------------------

struct KorvelCase {
    const char *name;
    Options options;
    Options faults;
    int64_t retries;
};
void PrintTo(const KorvelCase &c, std::ostream *os) {
    *os << c.name;
}

class KorvelFigures : public EngineFigures, public ::testing::WithParamInterface<KorvelCase> {};

TEST_P(KorvelFigures, CountTheExtraAttemptsAndTheWaits) {
    const KorvelCase &c = GetParam();
    ScopedRack rack({board(BOARD_TYPE_KORVEL_10K20, c.options, c.faults)});
    const std::string path = image(rack, 28941);
    int32_t offset = 0;
    quietly([&] {
        EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
        EXPECT_EQ(i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 0, path.c_str(), &offset),
                  0);
        EXPECT_EQ(i_KORVEL_reloadModules(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    });

    EXPECT_EQ(updateFigures.retries, c.retries);
    ASSERT_TRUE(updateFigures.eraseUs.has_value());
    EXPECT_GT(*updateFigures.eraseUs, 0);
    EXPECT_GE(*updateFigures.eraseUs, slowest(WaitKind::Erase).us);
    ASSERT_TRUE(updateFigures.slots[0].programUs.has_value());
    ASSERT_TRUE(updateFigures.slots[0].verifyUs.has_value());
    EXPECT_GT(*updateFigures.slots[0].programUs, 0);
    EXPECT_GT(*updateFigures.slots[0].verifyUs, 0);
    EXPECT_EQ(slowest(WaitKind::Erase).limitUs, kKorvelPollLimitUs);
    EXPECT_EQ(slowest(WaitKind::Program).limitUs, kKorvelPollLimitUs);
    EXPECT_EQ(slowest(WaitKind::Reload).limitUs, kKorvelConfPollLimitUs);
}

const std::vector<KorvelCase> kKorvelCases = {
    {"healthy", {}, {}, 0},
    {"sector_part", {{"flash_id", "0x40"}}, {}, 0},
    {"byte_twice", {}, {{"dq5_address", "0x10"}, {"dq5_attempts", "1"}}, 1},
    {"byte_three_times", {}, {{"dq5_address", "0x10"}, {"dq5_attempts", "2"}}, 2},
};

INSTANTIATE_TEST_SUITE_P(Boards, KorvelFigures, ::testing::ValuesIn(kKorvelCases),
                         [](const ::testing::TestParamInfo<KorvelCase> &info) {
                             return info.param.name;
                         });

TEST_F(EngineFigures, ResetForgetsTheLastUpdate) {
    updateFigures.eraseUs = 1;
    updateFigures.slots[3].loadUs = 2;
    note_retries(3);
    note_wait(WaitKind::Load, 4, 5);
    reset_update_figures();
    EXPECT_FALSE(updateFigures.eraseUs.has_value());
    EXPECT_FALSE(updateFigures.slots[3].loadUs.has_value());
    EXPECT_EQ(updateFigures.retries, 0);
    EXPECT_FALSE(slowest_wait().has_value());
}

} // namespace
