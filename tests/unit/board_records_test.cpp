// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The per-board records of the state folder: the unfinished-update record,
// the history and its wear verdicts, and the metrics made from them.
#include "board_history.h"
#include "history_entries.h"
#include "metrics.h"
#include "state_folder.h"
#include "unfinished_update.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// With board 3, every file in the state folder is named "board-3.…".
constexpr uint8_t BOARD = 3;

// A state folder of the test's own, named in the environment as an
// operator's ZIRN_STATE_DIR would.
class StateFolder : public ::testing::Test {
  protected:
    // Each test gets a fresh folder from mkdtemp and points STATE_DIR_VARIABLE at it. The code
    // under test finds the folder only through that variable.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zirn-state-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // An optional, so that a variable that was unset is unset again afterwards rather than set
        // to an empty value.
        previous = std::getenv(STATE_DIR_VARIABLE) != nullptr
                       ? std::optional<std::string>(std::getenv(STATE_DIR_VARIABLE))
                       : std::nullopt;
        setenv(STATE_DIR_VARIABLE, dir.c_str(), 1);
    }
    // The variable is restored before the folder goes, because some tests repoint it at a nested
    // path.
    void TearDown() override {
        if (previous) {
            setenv(STATE_DIR_VARIABLE, previous->c_str(), 1);
        } else {
            unsetenv(STATE_DIR_VARIABLE);
        }
        fs::remove_all(dir);
    }
    // Writes straight into the folder, past the record writers, so tests can plant damaged or odd
    // files.
    void plant(const std::string &name, const std::string &content) const {
        std::ofstream(dir / name) << content;
    }

    fs::path dir;
    std::optional<std::string> previous;
};

// Slot n gets the path "/images/m<n>.rbf", 158224 bytes and a digest of 64 copies of the letter
// 'a'+n; slot 2 therefore has 64 'c'.
UnfinishedUpdate sample_update(uint32_t boardType) {
    std::array<RecordedImage, ZIRN_MODULE_SLOTS> slots;
    for (size_t slot = 0; slot < slots.size(); ++slot) {
        slots[slot] = {"/images/m" + std::to_string(slot) + ".rbf", 158224,
                       std::string(64, static_cast<char>('a' + slot))};
    }
    return describe_this_update(boardType, "operator", 1000, 1000, slots);
}

TEST_F(StateFolder, RecordRoundTripsAndIsGroupReadable) {
    const UnfinishedUpdate written = sample_update(BOARD_TYPE_LUNDRA);
    // write_unfinished_update returns 0 on success.
    ASSERT_EQ(write_unfinished_update(BOARD, written), 0);

    struct stat status {};
    ASSERT_EQ(stat((dir / "board-3.unfinished-update.json").c_str(), &status), 0);
    // Mode 0664: the group can read the record as well as the owner.
    EXPECT_EQ(status.st_mode & 0777, 0664U);
    // No temporary file may be left next to the record after a successful write.
    EXPECT_FALSE(fs::exists(dir / "board-3.unfinished-update.json.tmp"));

    const RecordLookup found = find_unfinished_update(BOARD, BOARD_TYPE_LUNDRA);
    ASSERT_EQ(found.state, RecordState::Recorded);
    EXPECT_TRUE(found.counts());
    EXPECT_EQ(found.record.user, "operator");
    // The writer stores its own pid, which is why update_in_progress sees this test process as the
    // live writer.
    EXPECT_EQ(found.record.pid, static_cast<int64_t>(getpid()));
    EXPECT_EQ(found.record.slots[2].path, "/images/m2.rbf");
    EXPECT_EQ(found.record.slots[2].sha256, std::string(64, 'c'));
    // The writing process is this one, alive on this boot.
    EXPECT_TRUE(update_in_progress(found.record));

    const auto json = unfinished_update_json(found);
    EXPECT_EQ(json["user"], "operator");
    EXPECT_EQ(json["slots"][1]["bytes"], 158224);
    // The start time is rendered as a string ending in 'Z'.
    EXPECT_EQ(json["started"].get<std::string>().back(), 'Z');

    ASSERT_EQ(remove_unfinished_update(BOARD), 0);
    EXPECT_EQ(find_unfinished_update(BOARD, BOARD_TYPE_LUNDRA).state, RecordState::None);
    // Removing twice is not an error: an absent record counts as removed.
    EXPECT_EQ(remove_unfinished_update(BOARD), 0) << "a record that is gone is no error";
}

TEST_F(StateFolder, RecordOfAnotherBoardTypeIsStale) {
    // The record is written for a KORVEL_10K20 board but looked up for a LUNDRA.
    ASSERT_EQ(write_unfinished_update(BOARD, sample_update(BOARD_TYPE_KORVEL_10K20)), 0);
    const RecordLookup found = find_unfinished_update(BOARD, BOARD_TYPE_LUNDRA);
    // A record of another board type is Stale and does not count. Its JSON is null, as if there
    // were none.
    EXPECT_EQ(found.state, RecordState::Stale);
    EXPECT_FALSE(found.counts());
    EXPECT_TRUE(unfinished_update_json(found).is_null());
}

// Whatever stands under the record's name and cannot be read counts as an
// unfinished update, and is never waited on.
TEST_F(StateFolder, UnreadableRecordsCountAndNeverBlock) {
    // Each case plants something under the record's name that cannot be parsed as a record. These
    // are a damaged JSON, a fifo, a symlink, text of 70 KiB, and a folder. Each must come back as
    // Unreadable with an error naming the case. The fifo case only finishes if the lookup does not
    // block on it.
    const fs::path record = dir / "board-3.unfinished-update.json";
    const struct {
        const char *what;
        std::function<void()> plant;
        const char *error;
    } cases[] = {
        {"damaged", [&] { plant("board-3.unfinished-update.json", "{\"started"); }, "damaged"},
        {"fifo", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0644), 0); }, "not a regular file"},
        {"link", [&] { fs::create_symlink("/etc/hostname", record); }, "symbolic link"},
        {"huge", [&] { plant("board-3.unfinished-update.json", std::string(70 * 1024, ' ')); },
         "larger than"},
        {"folder", [&] { fs::create_directory(record); }, "not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all clears whatever the previous case left, whether a file, fifo, link or folder,
        // so mkfifo and create_directory can succeed.
        fs::remove_all(record);
        c.plant();
        const RecordLookup found = find_unfinished_update(BOARD, BOARD_TYPE_LUNDRA);
        EXPECT_EQ(found.state, RecordState::Unreadable);
        EXPECT_TRUE(found.counts());
        EXPECT_NE(found.error.find(c.error), std::string::npos) << found.error;
        // The JSON reports the same error text that the lookup gave.
        EXPECT_EQ(unfinished_update_json(found)["error"], found.error);
    }
}

TEST_F(StateFolder, MissingFolderIsMadeAndAnUnwritableOneReported) {
    const fs::path nested = dir / "boards";
    // The folder named by the variable does not exist yet, and writing creates it.
    setenv(STATE_DIR_VARIABLE, nested.c_str(), 1);
    ASSERT_EQ(write_unfinished_update(BOARD, sample_update(BOARD_TYPE_LUNDRA)), 0);
    EXPECT_TRUE(fs::is_directory(nested));

    // "below" would have to live inside the regular file "file", so the folder cannot be made and
    // the write returns nonzero.
    setenv(STATE_DIR_VARIABLE, (dir / "file" / "below").c_str(), 1);
    plant("file", "not a folder");
    EXPECT_NE(write_unfinished_update(BOARD, sample_update(BOARD_TYPE_LUNDRA)), 0);
}

// A PELLAN record names the slots the board loaded; the notice says which
// modules already run their new images, by how many.
TEST_F(StateFolder, LoadedSlotsRoundTripAndNameTheRunningModules) {
    // Every notice starts with start and ends with one consequence followed by action. Only the
    // consequence depends on how many slots were loaded: from 1 to 3 it names the loaded range,
    // and at 4 it says the final reload was missing.
    const std::string start = "Board 3: the update started ";
    const std::string action = "update the board to load its images.\n";
    const struct {
        size_t loaded;
        std::string consequence;
    } cases[] = {
        {0, "the FPGAs may still run the earlier modules; "},
        {1, "module 0 already runs its new image, module 1 and after may still run their "
            "earlier ones; "},
        {2, "modules 0 to 1 already run their new images, module 2 and after may still run "
            "their earlier ones; "},
        {3, "modules 0 to 2 already run their new images, module 3 and after may still run "
            "their earlier ones; "},
        {4, "modules 0 to 3 already run their new images; the board's final reload was not "
            "sent; "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.loaded);
        UnfinishedUpdate written = sample_update(BOARD_TYPE_PELLAN);
        // Slots 0 to loaded-1 are marked as loaded, so loaded 2 gives {0, 1}.
        for (size_t slot = 0; slot < c.loaded; ++slot) {
            written.loadedSlots.push_back(static_cast<uint8_t>(slot));
        }
        ASSERT_EQ(write_unfinished_update(BOARD, written), 0);
        const RecordLookup found = find_unfinished_update(BOARD, BOARD_TYPE_PELLAN);
        ASSERT_EQ(found.state, RecordState::Recorded);
        EXPECT_EQ(found.record.loadedSlots, written.loadedSlots);
        EXPECT_EQ(unfinished_update_json(found)["loaded_slots"].size(), c.loaded);
        // The record was written by this live process, so it reads as in progress.
        EXPECT_EQ(unfinished_update_json(found)["in_progress"], true);
        const std::string notice = unfinished_update_notice(BOARD, found);
        EXPECT_EQ(notice.substr(notice.find(" did not finish: ")),
                  " did not finish: " + c.consequence + action);
        EXPECT_EQ(notice.rfind(start, 0), 0U);
    }
}

// A record of the earlier version has no loaded slots: none were loaded.
TEST_F(StateFolder, RecordWithoutLoadedSlotsNamesNone) {
    // A hand-written record with no loaded_slots field, and with a writer other than this test
    // process.
    plant("board-3.unfinished-update.json",
          R"({"started_epoch": 1, "uid": 0, "login_uid": null, "user": "root", "pid": 1,
              "pid_start_ticks": null, "boot_id": "", "version": "1.1.0", "board_type": 4,
              "slots": [{"path": "a", "bytes": 1, "sha256": ""}, {"path": "b", "bytes": 1,
              "sha256": ""}, {"path": "c", "bytes": 1, "sha256": ""}, {"path": "d",
              "bytes": 1, "sha256": ""}]})");
    const RecordLookup found = find_unfinished_update(BOARD, BOARD_TYPE_PELLAN);
    ASSERT_EQ(found.state, RecordState::Recorded);
    EXPECT_TRUE(found.record.loadedSlots.empty());
    // Unlike the records written by this process above, this one is not reported as in progress.
    EXPECT_EQ(unfinished_update_json(found)["in_progress"], false);
}

// Bytes that are not UTF-8 (a Latin-1 path, a user name) are replaced; the
// files stay JSON and read back.
TEST_F(StateFolder, OddBytesAreReplacedInEveryFile) {
    UnfinishedUpdate written = sample_update(BOARD_TYPE_LUNDRA);
    // 0xF6 and 0xE4 are single bytes that are not valid UTF-8. Both the record and the history
    // replace each one with U+FFFD.
    written.user = "j\xF6rg";
    written.slots[0].path = "/images/Ger\xE4te/m0.rbf";
    ASSERT_EQ(write_unfinished_update(BOARD, written), 0);
    const RecordLookup found = find_unfinished_update(BOARD, BOARD_TYPE_LUNDRA);
    ASSERT_EQ(found.state, RecordState::Recorded);
    EXPECT_EQ(found.record.user, "j\uFFFDrg");
    EXPECT_EQ(found.record.slots[0].path, "/images/Ger\uFFFDte/m0.rbf");

    HistoryEntry entry;
    entry.user = written.user;
    entry.slots[0].path = written.slots[0].path;
    entry.result = HistoryResult::Unfinished;
    entry.exitCode = HISTORY_EXIT_UNFINISHED;
    // An empty string means the history was written.
    ASSERT_EQ(record_update_in_history(BOARD, BoardHistory{}, entry, true), "");
    const BoardHistory history = read_board_history(BOARD);
    ASSERT_EQ(history.state, HistoryState::Read);
    EXPECT_EQ(history.entries[0].user, "j\uFFFDrg");
    EXPECT_EQ(history.entries[0].result, HistoryResult::Unfinished);
    // HISTORY_EXIT_UNFINISHED reads back as exit code -1.
    EXPECT_EQ(history.entries[0].exitCode, -1);
}

// The newest entry, when it never got its result, is read by the record:
// in progress, unfinished or reloaded; only that one, and only then.
TEST(HistoryByRecord, NewestUnfinishedEntryIsReadByTheRecord) {
    // Three cases and their outcomes. A standing record with a live writer gives InProgress. A
    // standing record without a live writer gives Unfinished. No record gives Reloaded, which
    // counts as a success. Entry 0 is the newest; entry 1, also unfinished, must never change.
    const struct {
        bool recordStands;
        bool processAlive;
        HistoryResult read;
        const char *word;
        bool success;
    } cases[] = {
        {true, true, HistoryResult::InProgress, "in_progress", false},
        {true, false, HistoryResult::Unfinished, "unfinished", false},
        {false, false, HistoryResult::Reloaded, "reloaded", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        BoardHistory history;
        history.state = HistoryState::Read;
        history.entries.resize(3);
        history.entries[0].result = HistoryResult::Unfinished;
        history.entries[0].exitCode = HISTORY_EXIT_UNFINISHED;
        history.entries[1].result = HistoryResult::Unfinished;
        history.entries[2].ok = true;
        history.entries[2].result = HistoryResult::Ok;
        read_newest_entry_by_record(history, c.recordStands, c.processAlive);
        EXPECT_EQ(history.entries[0].result, c.read);
        EXPECT_EQ(history_entry_json(history.entries[0])["result"], c.word);
        EXPECT_EQ(history_entry_json(history.entries[0])["exit"], -1);
        EXPECT_EQ(history.entries[1].result, HistoryResult::Unfinished);
        EXPECT_EQ(history_entry_succeeded(history.entries[0]), c.success);
        // An update in progress is not yet the last one.
        EXPECT_EQ(newest_ended_entry(history),
                  c.processAlive ? &history.entries[1] : &history.entries[0]);
    }
}

HistoryEntry lundra_update(int64_t eraseMs, bool ok = true) {
    return history_entries::erase_update(BOARD_TYPE_LUNDRA, eraseMs, ok);
}

using history_entries::pellan_update;

// The usual erase is 5400 ms: the middle of 5000, 5400 and 5800, and also their mean. A warning
// needs more than twice that. So 10801 warns and 10800 does not. At least three successful earlier
// updates are needed. The last case keeps only two after its failed one is dropped, so even 5000
// against 100 gives no warning.
TEST(WearVerdict, BoardIsJudgedAgainstItsOwnSuccessfulUpdates) {
    const std::vector<HistoryEntry> steady = {lundra_update(5400), lundra_update(5000),
                                              lundra_update(5800)};
    const struct {
        const char *what;
        std::vector<HistoryEntry> earlier;
        int64_t eraseMs;
        bool warning;
    } cases[] = {
        {"four times the usual", steady, 21600, true},
        {"just over twice", steady, 10801, true},
        {"exactly twice", steady, 10800, false},
        {"jitter", steady, 5900, false},
        {"two earlier are too few", {lundra_update(100), lundra_update(100)}, 5000, false},
        {"failed updates do not count",
         {lundra_update(100), lundra_update(100), lundra_update(50000, false)},
         5000,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judge_wear(lundra_update(c.eraseMs), c.earlier).warning, c.warning);
    }
    const WearVerdict verdict = judge_wear(lundra_update(21600), steady);
    EXPECT_DOUBLE_EQ(verdict.usualMs, 5400);
    // The datasheet maximum depends only on the board type.
    EXPECT_DOUBLE_EQ(verdict.datasheetMaxMs, 561000);
}

TEST(WearVerdict, PellanSlotsAreJudgedAgainstErasesOfTheSameSize) {
    // Slot 2's usual erase among images of 1000 bytes is 2000 ms, from 2000, 2000 and 1900. 8000
    // is more than twice that, so the verdict names slot 2. The 500000-byte entry is never
    // compared with them.
    const std::vector<HistoryEntry> earlier = {pellan_update({2000, 2000, 2000, 2000}, 1000),
                                               pellan_update({2100, 2000, 2000, 2000}, 1000),
                                               pellan_update({1900, 2000, 2000, 2000}, 1000),
                                               pellan_update({9000, 9000, 9000, 9000}, 500000)};
    const WearVerdict slow = judge_wear(pellan_update({2000, 2000, 8000, 2000}, 1000), earlier);
    EXPECT_TRUE(slow.warning);
    EXPECT_EQ(slow.slot, 2);
    // A larger image's erase is no sign of wear: nothing of its size yet.
    EXPECT_FALSE(judge_wear(pellan_update({9000, 9000, 9000, 9000}, 60000), earlier).warning);
}

TEST_F(StateFolder, HistoryKeepsTheNewest64AndSetsADamagedOneAside) {
    BoardHistory history = read_board_history(BOARD);
    EXPECT_EQ(history.state, HistoryState::Missing);
    // 70 updates with erase 1000 to 1069. Only the 64 newest are kept, newest first: 1069 at the
    // front, 1006 at the back (70 - 64 = 6).
    for (int64_t n = 0; n < 70; ++n) {
        ASSERT_EQ(record_update_in_history(BOARD, history, lundra_update(1000 + n)), "");
        // The history is re-read after each write so that the next write extends the current file.
        history = read_board_history(BOARD);
    }
    ASSERT_EQ(history.state, HistoryState::Read);
    ASSERT_EQ(history.entries.size(), HISTORY_ENTRIES_MAX);
    EXPECT_EQ(history.entries.front().eraseMs, 1069);
    EXPECT_EQ(history.entries.back().eraseMs, 1006);

    plant("board-3.history.json", "{\"format\": 1, \"updates\": [{]}");
    history = read_board_history(BOARD);
    EXPECT_EQ(history.state, HistoryState::Damaged);
    // Reading alone leaves the damaged file in place.
    EXPECT_FALSE(fs::exists(dir / "board-3.history.json.damaged")) << "readers never write";
    // Writing over a Damaged history moves the old file aside as ".damaged" and starts a new
    // history holding only this entry.
    ASSERT_EQ(record_update_in_history(BOARD, history, lundra_update(2000)), "");
    EXPECT_TRUE(fs::exists(dir / "board-3.history.json.damaged"));
    history = read_board_history(BOARD);
    ASSERT_EQ(history.state, HistoryState::Read);
    EXPECT_EQ(history.entries.size(), 1U);
}

TEST_F(StateFolder, PlantedFifoIsADamagedHistory) {
    // A fifo in place of the history is reported as Damaged, not read.
    ASSERT_EQ(mkfifo((dir / "board-3.history.json").c_str(), 0644), 0);
    const BoardHistory history = read_board_history(BOARD);
    EXPECT_EQ(history.state, HistoryState::Damaged);
    EXPECT_NE(history.error.find("not a regular file"), std::string::npos);
}

// Entries are newest first. erase_ms is the newest, 12000. The median is taken over the earlier
// 5000, 6000 and 4000, which gives 5000. So the ratio is 12000 / 5000 = 2.4. wear_warning is the
// newest entry's stored flag.
TEST(BoardHealth, RecomputedFromTheHistory) {
    BoardHistory history;
    history.state = HistoryState::Read;
    history.entries = {lundra_update(12000), lundra_update(5000), lundra_update(6000),
                       lundra_update(4000)};
    history.entries.front().wearWarning = true;
    const auto json = health_json(board_health(BOARD_TYPE_LUNDRA, history));
    EXPECT_EQ(json["erase_ms"], 12000.0);
    EXPECT_EQ(json["erase_median_ms"], 5000.0);
    EXPECT_EQ(json["datasheet_max_ms"], 561000.0);
    EXPECT_DOUBLE_EQ(json["ratio_to_median"].get<double>(), 2.4);
    EXPECT_EQ(json["wear_warning"], true);

    // Neither an unfinished entry nor a failed one is a reference for the
    // wear judgement; an update in progress is left out of the health.
    HistoryEntry unfinished = lundra_update(20000, false);
    unfinished.result = HistoryResult::Unfinished;
    history.entries.insert(history.entries.begin() + 1, unfinished);
    history.entries.insert(history.entries.begin() + 1, lundra_update(30000, false));
    EXPECT_EQ(health_json(board_health(BOARD_TYPE_LUNDRA, history))["erase_median_ms"], 5000.0);
    HistoryEntry running;
    running.boardType = BOARD_TYPE_LUNDRA;
    running.result = HistoryResult::InProgress;
    // An entry in progress at the front is skipped, so erase_ms still reports 12000.
    history.entries.insert(history.entries.begin(), running);
    EXPECT_EQ(health_json(board_health(BOARD_TYPE_LUNDRA, history))["erase_ms"], 12000.0);

    // With an empty history every figure is null and no warning is raised.
    const auto none = health_json(board_health(BOARD_TYPE_LUNDRA, BoardHistory{}));
    EXPECT_TRUE(none["erase_ms"].is_null());
    EXPECT_TRUE(none["ratio_to_datasheet"].is_null());
    EXPECT_EQ(none["wear_warning"], false);
}

TEST(Metrics, LabelValuesAreEscaped) {
    // A quote and a backslash each get a backslash, and a newline becomes the two characters "\n".
    EXPECT_EQ(metrics_label_value(R"(a"b\c)"), R"(a\"b\\c)");
    EXPECT_EQ(metrics_label_value("line\nfeed"), "line\\nfeed");
}

TEST(Metrics, DamagedHistoryLeavesOutOnlyTheHistorysFamilies) {
    MetricsSnapshot snapshot;
    snapshot.version = "1.1.0";
    snapshot.unopened = 1;
    MetricsBoard board;
    board.index = 3;
    board.node = "/dev/korvel_3";
    board.type = BOARD_TYPE_LUNDRA;
    board.typeName = "LUNDRA";
    board.served = true;
    board.masterVersion = "2.1";
    // Slot 1 shows that ids are printed in lower-case hex. Slot 2's function of two quotes shows
    // escaping inside a label.
    board.slots = std::array<MetricsSlot, ZIRN_MODULE_SLOTS>{
        MetricsSlot{0x53433132, "SC", "Incremental counter", "1.2"},
        MetricsSlot{0xFFFFFFFF, "", "", ""}, MetricsSlot{0x22223132, "\"\"", "UNKNOWN 0x2222", ""},
        MetricsSlot{0, "", "", ""}};
    // An unreadable record still counts as an unfinished update (1), but not as one in progress
    // (0).
    board.unfinished.state = RecordState::Unreadable;
    board.history.state = HistoryState::Damaged;
    snapshot.boards.push_back(board);

    const std::string text = format_metrics(snapshot);
    for (const char *line : {
             "zirn_build_info{version=\"1.1.0\"} 1\n",
             "zirn_boards_unopened 1\n",
             "zirn_board_info{board=\"3\",node=\"/dev/korvel_3\",type=\"LUNDRA\","
             "master_version=\"2.1\"} 1\n",
             "zirn_board_slot_module_info{board=\"3\",slot=\"0\",module_id=\"0x53433132\","
             "function=\"SC\",function_name=\"Incremental counter\",version=\"1.2\"} 1\n",
             "zirn_board_slot_module_info{board=\"3\",slot=\"1\",module_id=\"0xffffffff\","
             "function=\"\",function_name=\"\",version=\"\"} 1\n",
             "function=\"\\\"\\\"\"",
             "zirn_board_modules_readable{board=\"3\"} 1\n",
             "zirn_board_unfinished_update{board=\"3\"} 1\n",
             "zirn_board_update_in_progress{board=\"3\"} 0\n",
             "# TYPE zirn_board_updates_recorded gauge\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    // The TYPE line of updates_recorded is printed, but a damaged history gives no sample for it
    // and none for wear_warning.
    EXPECT_EQ(text.find("zirn_board_updates_recorded{"), std::string::npos);
    EXPECT_EQ(text.find("zirn_board_wear_warning{"), std::string::npos);
}

// A board that did not answer keeps its record's families and no info:
// its type is unknown.
TEST(Metrics, UnreachableBoardHasNoInfoAndReachableZero) {
    MetricsSnapshot snapshot;
    snapshot.version = "1.1.0";
    MetricsBoard gone;
    gone.index = 5;
    // The board did not answer, so its type is unknown: no zirn_board_info is printed, even though
    // type is set.
    gone.reachable = false;
    gone.node = "/dev/korvel_5";
    gone.type = BOARD_TYPE_LUNDRA;
    gone.served = true;
    gone.unfinished.state = RecordState::Recorded;
    // The start is printed as whole seconds since the epoch.
    gone.unfinished.record.started = 1797461280;
    snapshot.boards.push_back(gone);
    MetricsBoard answered;
    answered.index = 6;
    answered.node = "/dev/korvel_6";
    answered.typeName = "DORVAK";
    // typeName alone supplies the info line's type; masterVersion is left empty, and the expected
    // line below has no master_version label.
    snapshot.boards.push_back(answered);

    const std::string text = format_metrics(snapshot);
    for (const char *line : {
             "zirn_board_reachable{board=\"5\"} 0\n",
             "zirn_board_reachable{board=\"6\"} 1\n",
             "zirn_board_info{board=\"6\",node=\"/dev/korvel_6\",type=\"DORVAK\"} 1\n",
             "zirn_board_unfinished_update{board=\"5\"} 1\n",
             "zirn_board_update_started_timestamp_seconds{board=\"5\"} 1797461280\n",
             "zirn_board_modules_readable{board=\"5\"} 0\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    EXPECT_EQ(text.find("zirn_board_info{board=\"5\""), std::string::npos) << text;
    // Board 6 has no unfinished record, so it gets no start timestamp.
    EXPECT_EQ(text.find("zirn_board_update_started_timestamp_seconds{board=\"6\""),
              std::string::npos)
        << text;
}

} // namespace
