// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Reading a board's images out (--read), end to end over the seven board
// variants: the files give back what an update wrote, whether the lengths
// come from the history, the standard size or PELLAN's erased end; a
// verification against them ends with 0 and an update of a second board
// with them gives an identical memory; the board is only read; and a run
// that does not end with 0 leaves no file.
#include "e2e/json_document.h"
#include "reliability/support.h"

#include <csignal>
#include <pwd.h>
#include <regex>
#include <sha2.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using e2e::Json;
using reliability::BoardKind;
using reliability::Engine;
using reliability::first_foreign_write;
using reliability::UpdateWorkspace;
using zirnsim::Request;
using zirnsim::TraceRecord;

const std::string kHeader = "\nReading the configuration memory into the files:\n";
const std::string kAssumed = " (length assumed: the board type's standard size; no update of "
                             "this board is recorded)";
const std::string kInferred =
    " (length inferred from the erased memory: no update of this board is recorded)";
constexpr size_t kEpcsSector = 65536;
constexpr uint32_t kPellanData = 0x444;

std::string user_name() {
    const passwd *user = getpwuid(getuid());
    return user != nullptr ? user->pw_name : "uid " + std::to_string(getuid());
}

std::filesystem::path state_file(const UpdateWorkspace &bench, const std::string &name) {
    return bench.workspace.rack_dir() / "state" / name;
}

std::filesystem::path history_file(const UpdateWorkspace &bench) {
    return state_file(bench, "board-0.history.json");
}

// When the board's newest update started, as the history and the lines
// write it.
std::string newest_update_started(const UpdateWorkspace &bench) {
    const std::vector<uint8_t> bytes = e2e::read_file(history_file(bench));
    return Json::parse(bytes.begin(), bytes.end())["updates"][0]["started"].get<std::string>();
}

// Where the read puts slot `slot`'s image.
std::string output_path(const UpdateWorkspace &bench, size_t slot) {
    return (bench.workspace.dir() / ("read" + std::to_string(slot) + ".rbf")).string();
}

std::vector<std::string> output_paths(const UpdateWorkspace &bench) {
    std::vector<std::string> paths;
    for (size_t slot = 0; slot < 4; ++slot) {
        paths.push_back(output_path(bench, slot));
    }
    return paths;
}

// --read last: the -f names before it are files to make, not to find.
std::vector<std::string> read_args(const UpdateWorkspace &bench, bool json = false) {
    std::vector<std::string> args = {"-b", "0"};
    for (const std::string &path : output_paths(bench)) {
        args.insert(args.end(), {"-f", path});
    }
    if (json) {
        args.emplace_back("--json");
    }
    args.emplace_back("--read");
    return args;
}

e2e::RunResult read_board(UpdateWorkspace &bench) {
    std::filesystem::remove(bench.workspace.trace_file());
    return bench.workspace.setzirn(read_args(bench), true);
}

std::vector<std::string> with_files(std::vector<std::string> args,
                                    const std::vector<std::string> &files) {
    for (const std::string &path : files) {
        args.insert(args.end(), {"-f", path});
    }
    return args;
}

// What an update programs of an image: a KORVEL engine its first 200,000
// bytes.
std::vector<uint8_t> programmed(const UpdateWorkspace &bench, size_t slot) {
    std::vector<uint8_t> image = e2e::read_file(bench.paths()[slot]);
    if (bench.kind().engine == Engine::Korvel) {
        image.resize(std::min(image.size(), reliability::kKorvelImageReadMax));
    }
    return image;
}

// An image up to its last byte that does not read erased.
std::vector<uint8_t> without_erased_tail(std::vector<uint8_t> image) {
    while (!image.empty() && image.back() == 0xFF) {
        image.pop_back();
    }
    return image;
}

std::string sha256_of(const std::vector<uint8_t> &bytes) {
    SHA2_CTX context;
    SHA256Init(&context);
    SHA256Update(&context, bytes.data(), bytes.size());
    std::array<uint8_t, 32> digest{};
    SHA256Final(digest.data(), &context);
    std::string text;
    for (const uint8_t byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string slot_line(const std::string &path, size_t slot, const std::vector<uint8_t> &bytes,
                      const std::string &note) {
    return "Module " + std::to_string(slot) + " : " + path + ", " + std::to_string(bytes.size()) +
           " bytes, SHA-256 " + sha256_of(bytes) + note + "\n";
}

// What follows the header: the slots' lines.
std::string slot_lines(const e2e::RunResult &r) {
    const size_t at = r.out.find(kHeader);
    return at == std::string::npos ? "(no header)" : r.out.substr(at + kHeader.size());
}

// The lines of a read whose files hold `images`, each with `note`.
std::string expected_lines(const UpdateWorkspace &bench,
                           const std::vector<std::vector<uint8_t>> &images,
                           const std::string &note) {
    std::string lines;
    for (size_t slot = 0; slot < 4; ++slot) {
        lines += slot_line(output_path(bench, slot), slot, images[slot], note);
    }
    return lines;
}

std::string written_note(const UpdateWorkspace &bench) {
    return " (written on " + newest_update_started(bench) + " by " + user_name() + ")";
}

void expect_files_hold(const UpdateWorkspace &bench,
                       const std::vector<std::vector<uint8_t>> &images) {
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::string path = output_path(bench, slot);
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
        EXPECT_EQ(status.st_mode & 07777, 0644U) << path;
        EXPECT_TRUE(e2e::read_file(path) == images[slot]) << path << " holds another image";
    }
}

void expect_no_file(const UpdateWorkspace &bench) {
    for (size_t slot = 0; slot < 4; ++slot) {
        struct stat status {};
        EXPECT_NE(lstat(output_path(bench, slot).c_str(), &status), 0)
            << output_path(bench, slot) << " was left";
    }
}

std::vector<zirnsim::AuditLine> read_records(const UpdateWorkspace &bench) {
    std::vector<zirnsim::AuditLine> records;
    for (const auto &line : bench.workspace.audit_log()) {
        if (line.message.starts_with("event=read ")) {
            records.push_back(line);
        }
    }
    return records;
}

void expect_one_record(const UpdateWorkspace &bench,
                       const std::vector<std::vector<uint8_t>> &images) {
    const auto records = read_records(bench);
    ASSERT_EQ(records.size(), 1U);
    const std::string &message = records[0].message;
    EXPECT_EQ(records[0].priority, "info");
    EXPECT_NE(message.find(std::string(" version=") + build_paths::kVersion + " slot0_path="),
              std::string::npos)
        << message;
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::string key = " slot" + std::to_string(slot) + "_";
        EXPECT_NE(message.find(key + "path=" + output_path(bench, slot) + key +
                               "bytes=" + std::to_string(images[slot].size()) + key +
                               "sha256=" + sha256_of(images[slot])),
                  std::string::npos)
            << message;
    }
    EXPECT_TRUE(message.ends_with(" exit=0")) << message;
}

std::vector<std::vector<uint8_t>> programmed_images(const UpdateWorkspace &bench) {
    std::vector<std::vector<uint8_t>> images;
    for (size_t slot = 0; slot < 4; ++slot) {
        images.push_back(programmed(bench, slot));
    }
    return images;
}

std::vector<uint8_t> memory_of(const UpdateWorkspace &bench) {
    return e2e::read_file(zirnsim::board_memory_file(bench.workspace.rack_dir(), 0));
}

// A second board of the same kind, updated with the files read: its memory
// is the first board's, byte for byte.
void expect_clone_identical(const UpdateWorkspace &bench, bool force) {
    UpdateWorkspace clone(bench.kind());
    clone.make_board();
    std::vector<std::string> args = {"-b", "0"};
    if (force) {
        args.emplace_back("-F");
    }
    const e2e::RunResult r = clone.workspace.setzirn(with_files(args, output_paths(bench)));
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_TRUE(memory_of(clone) == memory_of(bench)) << "the clone's memory differs";
    EXPECT_EQ(clone.module_ids(), bench.module_ids());
}

// A verification against the files read: every slot identical.
void expect_verified(UpdateWorkspace &bench, bool force) {
    std::vector<std::string> args = {"-b", "0", "--verify"};
    if (force) {
        args.emplace_back("-F");
    }
    const e2e::RunResult r = bench.workspace.setzirn(with_files(args, output_paths(bench)));
    EXPECT_EQ(r.exitCode, 0) << r;
}

uint64_t count_requests(const std::vector<TraceRecord> &trace, Request kind,
                        std::optional<uint32_t> offset = std::nullopt) {
    return static_cast<uint64_t>(
        std::count_if(trace.begin(), trace.end(), [&](const TraceRecord &r) {
            return r.request == kind && (!offset || r.offset == *offset);
        }));
}

// --- Lengths from the history ---------------------------------------------------------

class ReadBoard : public ::testing::TestWithParam<variants::BoardVariant> {
  protected:
    const BoardKind &kind() const { return reliability::board_kind(GetParam().name); }
};

// Right after an update: the four files hold what it programmed, each line
// names the update, the board is only read, and with no more requests than
// a verification of the images makes. The files then verify, and clone the
// board.
TEST_P(ReadBoard, GivesBackWhatTheLastUpdateWrote) {
    UpdateWorkspace bench(kind());
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    const std::vector<uint8_t> memory = memory_of(bench);
    const e2e::RunResult r = read_board(bench);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    const auto images = programmed_images(bench);
    EXPECT_EQ(slot_lines(r), expected_lines(bench, images, written_note(bench))) << r;
    expect_files_hold(bench, images);
    const auto trace = bench.workspace.trace();
    EXPECT_EQ(first_foreign_write(kind(), trace), std::nullopt);
    EXPECT_TRUE(memory_of(bench) == memory) << "the read changed the memory";
    expect_one_record(bench, images);

    std::filesystem::remove(bench.workspace.trace_file());
    std::vector<std::string> verify = bench.update_args();
    verify.insert(verify.begin() + 2, "--verify");
    ASSERT_EQ(bench.workspace.setzirn(verify, true).exitCode, 0);
    EXPECT_LE(trace.size(), bench.workspace.trace().size())
        << "the read made more requests than a verification";

    expect_verified(bench, false);
    expect_clone_identical(bench, bench.kind().force);
}

INSTANTIATE_TEST_SUITE_P(Variants, ReadBoard, ::testing::ValuesIn(variants::kBoardVariants),
                         [](const auto &info) { return std::string(info.param.name); });

struct SizeCase {
    const char *name;
    const char *kind;
    size_t imageSize;
};

class ReadForcedSizes : public ::testing::TestWithParam<SizeCase> {};

// Images of other sizes, written with -F: the history's lengths give them
// back (a KORVEL image longer than 200,000 bytes as the 200,000 that the
// update programmed), and they verify and clone with -F.
TEST_P(ReadForcedSizes, TakesTheLengthsTheUpdateProgrammed) {
    const SizeCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind), c.imageSize, true);
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    const e2e::RunResult r = read_board(bench);
    EXPECT_EQ(r.exitCode, 0) << r;
    const auto images = programmed_images(bench);
    EXPECT_EQ(slot_lines(r), expected_lines(bench, images, written_note(bench))) << r;
    expect_files_hold(bench, images);
    expect_verified(bench, true);
    expect_clone_identical(bench, true);
}

INSTANTIATE_TEST_SUITE_P(Images, ReadForcedSizes,
                         ::testing::Values(SizeCase{"KorvelLongerThanProgrammed",
                                                    "korvel_10k10_chip", 250000},
                                           SizeCase{"KorvelShort", "korvel_10k20_sector", 10000},
                                           SizeCase{"LundraNotWholeWords", "lundra_b", 158226},
                                           SizeCase{"LundraShort", "lundra_a", 1001},
                                           SizeCase{"PellanLargerThanASector", "pellan", 70001}),
                         [](const auto &info) { return std::string(info.param.name); });

// A memory that no longer holds what the history recorded is read as it
// is, and its line says that it is not the recorded image.
TEST(ReadRecorded, AnImageThatChangedSinceIsToldApart) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k20_chip"));
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    std::vector<uint8_t> memory = memory_of(bench);
    memory.at(bench.slot_start(2) + 100) ^= 0xFF;
    e2e::write_file(zirnsim::board_memory_file(bench.workspace.rack_dir(), 0), memory);
    e2e::RunResult r;
    const Json document = e2e::json_run(bench.workspace, read_args(bench, true), r);
    EXPECT_EQ(r.exitCode, 0) << r;
    const Json &slots = document["read"]["slots"];
    ASSERT_EQ(slots.size(), 4U) << r;
    for (size_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(slots[slot]["path"], output_path(bench, slot)) << r;
        EXPECT_EQ(slots[slot]["length_from"], "history") << r;
        EXPECT_EQ(slots[slot]["recorded"], slot != 2) << r;
        EXPECT_EQ(slots[slot]["sha256"], sha256_of(e2e::read_file(output_path(bench, slot))));
    }
    for (const std::string &path : output_paths(bench)) {
        std::filesystem::remove(path);
    }
    const e2e::RunResult text = bench.workspace.setzirn(read_args(bench));
    EXPECT_EQ(text.exitCode, 0) << text;
    std::vector<uint8_t> changed = programmed(bench, 2);
    changed.at(100) ^= 0xFF;
    const std::string lines = slot_lines(text);
    EXPECT_NE(
        lines.find(slot_line(output_path(bench, 2), 2, changed,
                             " (not the image recorded on " + newest_update_started(bench) + ")")),
        std::string::npos)
        << text;
}

// --- Without a history ----------------------------------------------------------------

class ReadStandardSize : public ::testing::TestWithParam<variants::BoardVariant> {};

// KORVEL and LUNDRA boards with no update recorded: each slot is read over
// the board type's standard image size, and its line says so.
TEST_P(ReadStandardSize, AssumesTheBoardTypesImageSize) {
    const BoardKind &kind = reliability::board_kind(GetParam().name);
    UpdateWorkspace bench(kind);
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    std::filesystem::remove(history_file(bench));
    const e2e::RunResult r = read_board(bench);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    const auto images = programmed_images(bench);
    EXPECT_EQ(slot_lines(r), expected_lines(bench, images, kAssumed)) << r;
    expect_files_hold(bench, images);
    expect_verified(bench, false);
}

std::vector<variants::BoardVariant> standard_size_variants() {
    std::vector<variants::BoardVariant> kinds;
    for (const auto &variant : variants::kBoardVariants) {
        if (variant.engine != Engine::Pellan) {
            kinds.push_back(variant);
        }
    }
    return kinds;
}

INSTANTIATE_TEST_SUITE_P(Variants, ReadStandardSize, ::testing::ValuesIn(standard_size_variants()),
                         [](const auto &info) { return std::string(info.param.name); });

class ReadErasedEnd : public ::testing::TestWithParam<size_t> {};

// A PELLAN board with no update recorded: each device is read to the first
// whole sector that reads erased, one sector past the image, and the file
// ends at the last byte before it that is not erased. Writing the files
// back gives the same memory.
TEST_P(ReadErasedEnd, ReadsEachDeviceToItsErasedEnd) {
    const size_t size = GetParam();
    UpdateWorkspace bench(reliability::board_kind("pellan"), size, false);
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    std::filesystem::remove(history_file(bench));
    const e2e::RunResult r = read_board(bench);
    EXPECT_EQ(r.exitCode, 0) << r;
    std::vector<std::vector<uint8_t>> images;
    uint64_t sectorsRead = 0;
    for (size_t slot = 0; slot < 4; ++slot) {
        images.push_back(without_erased_tail(programmed(bench, slot)));
        sectorsRead += (images.back().size() + kEpcsSector - 1) / kEpcsSector + 1;
    }
    EXPECT_EQ(slot_lines(r), expected_lines(bench, images, kInferred)) << r;
    expect_files_hold(bench, images);
    const auto trace = bench.workspace.trace();
    EXPECT_EQ(first_foreign_write(bench.kind(), trace, true), std::nullopt);
    // The data reads: each image's sectors and one erased sector, and the
    // four capacities.
    EXPECT_EQ(count_requests(trace, Request::Read, kPellanData), sectorsRead * kEpcsSector + 4);
    expect_verified(bench, false);
    expect_clone_identical(bench, false);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadErasedEnd, ::testing::Values(4096, 70001, 131072),
                         [](const auto &info) { return std::to_string(info.param); });

// An erased device gives an empty file.
TEST(ReadErasedEnd, AnErasedDeviceGivesAnEmptyFile) {
    UpdateWorkspace bench(reliability::board_kind("pellan"));
    bench.make_board();
    const e2e::RunResult r = read_board(bench);
    EXPECT_EQ(r.exitCode, 0) << r;
    const std::vector<std::vector<uint8_t>> empty(4);
    EXPECT_EQ(slot_lines(r), expected_lines(bench, empty, kInferred)) << r;
    expect_files_hold(bench, empty);
    // One sector of each device, and its capacity.
    EXPECT_EQ(count_requests(bench.workspace.trace(), Request::Read, kPellanData),
              4 * kEpcsSector + 4);
}

// --- Runs that leave no file ------------------------------------------------------------

// Only the display's requests reached the board.
void expect_board_not_read(const UpdateWorkspace &bench) {
    for (const TraceRecord &record : bench.workspace.trace()) {
        EXPECT_TRUE(record.request == Request::GetBoardType ||
                    record.request == Request::GetModulesId ||
                    (record.request == Request::Read && record.offset == 0x400))
            << zirnsim::format_trace_line(record);
    }
}

enum class Obstacle : uint8_t { File, DanglingLink, NoFolder, SameNameTwice };

struct ObstacleCase {
    const char *name;
    Obstacle obstacle;
    const char *error;
};

class ReadOutputRefused : public ::testing::TestWithParam<ObstacleCase> {};

// A name that exists, even as a link to nothing, or whose folder cannot
// take a file: exit 3 before the board is read, the existing name as it
// was, and no file made.
TEST_P(ReadOutputRefused, EndsWithThreeBeforeTheBoardIsRead) {
    const ObstacleCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    std::vector<std::string> args = read_args(bench);
    std::string named = output_path(bench, 2);
    switch (c.obstacle) {
    case Obstacle::File:
        e2e::write_file(named, {1, 2, 3});
        bench.workspace.guard(named);
        break;
    case Obstacle::DanglingLink:
        std::filesystem::create_symlink(bench.workspace.dir() / "nowhere", named);
        break;
    case Obstacle::NoFolder:
        named = (bench.workspace.dir() / "missing" / "read2.rbf").string();
        args[7] = named;
        break;
    case Obstacle::SameNameTwice:
        named = output_path(bench, 1);
        args[7] = named;
        break;
    }
    std::filesystem::remove(bench.workspace.trace_file());
    const e2e::RunResult r = bench.workspace.setzirn(args, true);
    EXPECT_EQ(r.exitCode, 3) << r;
    EXPECT_EQ(r.err, "Module 2 : cannot create " + named + ": " + c.error + "\n") << r;
    EXPECT_TRUE(r.out.ends_with(" - Module 3: PW11 (Pulse Width Modulation Version 1.1)\nAbort.\n"))
        << r;
    expect_board_not_read(bench);
    for (const size_t slot : std::array<size_t, 3>{0, 1, 3}) {
        struct stat status {};
        EXPECT_NE(lstat(output_path(bench, slot).c_str(), &status), 0) << slot;
    }
    if (c.obstacle == Obstacle::DanglingLink) {
        EXPECT_TRUE(std::filesystem::is_symlink(named));
        EXPECT_FALSE(std::filesystem::exists(named));
    }
    EXPECT_TRUE(read_records(bench).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReadOutputRefused,
    ::testing::Values(ObstacleCase{"ExistingFile", Obstacle::File, "File exists"},
                      ObstacleCase{"DanglingLink", Obstacle::DanglingLink, "File exists"},
                      ObstacleCase{"NoFolder", Obstacle::NoFolder, "No such file or directory"},
                      ObstacleCase{"SameNameTwice", Obstacle::SameNameTwice, "File exists"}),
    [](const auto &info) { return std::string(info.param.name); });

// "Board 0: the update started ... did not finish: ...".
bool is_unfinished_line(const std::string &line) {
    static const std::regex form("Board 0: the update started "
                                 "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z by " +
                                 user_name() +
                                 " did not finish: the FPGAs may still run the earlier modules; "
                                 "update the board to load its images\\.\n");
    return std::regex_match(line, form);
}

// An update killed halfway leaves its record: the memory holds what no
// update finished, and the read ends with 6, the record's line and no file.
TEST(ReadRefused, AnUnfinishedUpdateGivesSixAndNoFile) {
    reliability::no_core_files();
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    bench.set_faults({{"kill_after", "20000"}});
    ASSERT_EQ(bench.update(false).exitCode, 128 + SIGKILL);
    bench.set_faults({});
    ASSERT_TRUE(std::filesystem::exists(state_file(bench, "board-0.unfinished-update.json")));
    const e2e::RunResult r = read_board(bench);
    EXPECT_EQ(r.exitCode, 6) << r;
    EXPECT_TRUE(is_unfinished_line(r.err)) << r;
    EXPECT_EQ(r.out.find(kHeader), std::string::npos) << r;
    expect_no_file(bench);
    EXPECT_TRUE(read_records(bench).empty());
}

// The newest update of the board failed: its images and the earlier ones
// are both only partly there; 6, a line that says so, no file.
TEST(ReadRefused, AFailedLastUpdateGivesSixAndNoFile) {
    UpdateWorkspace bench(reliability::board_kind("lundra_a"));
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    bench.set_faults({{"readback_address", std::to_string(bench.slot_start(1) + 8)}});
    ASSERT_EQ(bench.update(false).exitCode, 4);
    bench.set_faults({});
    std::filesystem::remove(state_file(bench, "board-0.unfinished-update.json"));
    const e2e::RunResult r = read_board(bench);
    EXPECT_EQ(r.exitCode, 6) << r;
    EXPECT_EQ(r.err, "Board 0: the last update, started " + newest_update_started(bench) + " by " +
                         user_name() +
                         ", did not succeed: the configuration memory holds neither its images "
                         "nor the earlier ones; nothing is read\n")
        << r;
    expect_no_file(bench);
    // A script learns why from the document's error.
    e2e::RunResult json;
    const Json document = e2e::json_run(bench.workspace, read_args(bench, true), json);
    EXPECT_EQ(json.exitCode, 6) << json;
    EXPECT_EQ(document["error"]["message"], r.err.substr(0, r.err.size() - 1)) << json;
    EXPECT_FALSE(document.contains("read")) << json;
    expect_no_file(bench);
}

// Killed after the driver took the reload, before its report: the record is
// gone and the history's entry still says the update had not ended. The
// memory holds that update's images, which the read takes by its lengths.
TEST(ReadAfterAKill, AnUpdateKilledAfterItsReloadIsReadByItsLengths) {
    reliability::no_core_files();
    const BoardKind &kind = reliability::board_kind("lundra_a");
    UpdateWorkspace bench(kind);
    bench.make_board();
    bench.set_faults({{"kill_after", std::to_string(reliability::healthy_run(kind).requests - 1)}});
    ASSERT_EQ(bench.update(false).exitCode, 128 + SIGKILL);
    bench.set_faults({});
    ASSERT_FALSE(std::filesystem::exists(state_file(bench, "board-0.unfinished-update.json")));
    e2e::RunResult r;
    const Json document = e2e::json_run(bench.workspace, read_args(bench, true), r);
    ASSERT_EQ(r.exitCode, 0) << r;
    for (const Json &slot : document["read"]["slots"]) {
        EXPECT_EQ(slot["length_from"], "history") << r;
        EXPECT_EQ(slot["recorded"], true) << r;
    }
}

// Another run holds the board: 5 before anything is read, no file.
TEST(ReadRefused, ABusyBoardGivesFiveAndNoFile) {
    reliability::no_core_files();
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    bench.set_faults({{"signal_after", "3000"}, {"signal", "STOP"}});
    const pid_t holder = bench.workspace.start_setzirn(bench.update_args(), "holder");
    ASSERT_GT(holder, 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));
    const e2e::RunResult r = read_board(bench);
    EXPECT_EQ(r.exitCode, 5) << r;
    EXPECT_EQ(r.err, "Board 0 is in use by another process\n") << r;
    EXPECT_FALSE(reliability::writes_to_board(bench.workspace.trace()));
    expect_no_file(bench);
    ASSERT_EQ(kill(holder, SIGCONT), 0);
    EXPECT_EQ(e2e::wait_exit_code(holder), 0);
}

struct ReadFailureCase {
    const char *name;
    const char *kind;
    reliability::Map faults;
    size_t slot;
    const char *where;
    const char *why;
};

void PrintTo(const ReadFailureCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadFailure : public ::testing::TestWithParam<ReadFailureCase> {};

// The board cannot be read: 4, one line naming the slot and the offset, and
// not even the files of the slots read before are left.
TEST_P(ReadFailure, EndsWithFourAndNoFile) {
    const ReadFailureCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    bench.set_faults(c.faults);
    e2e::RunResult r;
    const Json document = e2e::json_run(bench.workspace, read_args(bench, true), r);
    EXPECT_EQ(r.exitCode, 4) << r;
    EXPECT_EQ(r.err, "Module " + std::to_string(c.slot) + " : cannot read the board at " + c.where +
                         " into " + output_path(bench, c.slot) + ": " + c.why + "\n")
        << r;
    EXPECT_EQ(document["read"]["read_failure"]["slot"], c.slot) << r;
    EXPECT_TRUE(document["read"]["slots"].empty()) << r;
    expect_no_file(bench);
    const auto records = read_records(bench);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_TRUE(records[0].message.ends_with(" exit=4 failed_slot=" + std::to_string(c.slot)))
        << records[0].message;
}

std::vector<ReadFailureCase> read_failure_cases() {
    const std::string korvelAfter = std::to_string(zirnsim::kImageSize[0] + 1000);
    return {
        {"KorvelRefusedRawRead",
         "korvel_10k10_chip",
         {{"refuse", "RAW_READ"}, {"refuse_after", korvelAfter}},
         1,
         "0x000003E8",
         "the driver refused a read request"},
        {"LundraNeverReady",
         "lundra_a",
         {{"flash_ready_stuck", "1"}},
         0,
         "0x00000000",
         "the memory controller stayed busy"},
        {"PellanDataRegister",
         "pellan",
         {{"fail_read", "0x444"}},
         0,
         "0x00000000",
         "the driver refused a read request"},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadFailure, ::testing::ValuesIn(read_failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A signal stops the reading: the process ends by it, and no file is left.
TEST(ReadSignal, StopsTheReadingWithoutAFile) {
    UpdateWorkspace bench(reliability::board_kind("lundra_b"));
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    bench.set_faults({{"signal_after", "2000"}, {"signal", "TERM"}});
    const e2e::RunResult r = read_board(bench);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r;
    EXPECT_EQ(r.err, "") << r;
    expect_no_file(bench);
    EXPECT_TRUE(read_records(bench).empty());
}

// --- On a terminal ----------------------------------------------------------------------

// The slot being read shows how far it has got, in place, and the line is
// wiped before the lines of the files: in per cent of a known length, in
// KiB while a PELLAN device is read to its erased end.
TEST(ReadOnATerminal, TheReadingShowsItsProgressInPlace) {
    UpdateWorkspace korvel(reliability::board_kind("korvel_10k20_chip"));
    korvel.make_board();
    ASSERT_EQ(korvel.update(false).exitCode, 0);
    e2e::RunResult r = reliability::run_on_terminal(korvel, read_args(korvel));
    EXPECT_EQ(r.exitCode, 0) << r;
    // 28,941 bytes in blocks of 4,096: 14 % after the first.
    EXPECT_NE(r.out.find("\rModule 0 : reading  14%\rModule 0 : reading  28%"), std::string::npos)
        << r;
    // Each slot's progress is wiped before the next one's, and the last
    // before the lines of the files.
    const std::string wiped =
        "\r" + std::string(std::strlen("Module 0 : reading 100%"), ' ') + "\r";
    EXPECT_NE(r.out.find("Module 0 : reading 100%" + wiped + "\rModule 1 : reading  14%"),
              std::string::npos)
        << r;
    EXPECT_NE(
        r.out.find("Module 3 : reading 100%" + wiped + "Module 0 : " + output_path(korvel, 0)),
        std::string::npos)
        << r;

    UpdateWorkspace pellan(reliability::board_kind("pellan"));
    pellan.make_board();
    r = reliability::run_on_terminal(pellan, read_args(pellan));
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_NE(r.out.find("\rModule 0 : reading 4 KiB\rModule 0 : reading 8 KiB"), std::string::npos)
        << r;
    EXPECT_NE(r.out.find("\rModule 3 : reading 64 KiB\r" +
                         std::string(std::strlen("Module 3 : reading 64 KiB"), ' ') +
                         "\rModule 0 : " + output_path(pellan, 0)),
              std::string::npos)
        << r;
}

// --- The command line -------------------------------------------------------------------

struct ReadCommandCase {
    const char *name;
    std::vector<std::string> extra;
    const char *err;
};

void PrintTo(const ReadCommandCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadCommandLine : public ::testing::TestWithParam<ReadCommandCase> {};

// --read goes with -b and the four -f alone (and --json): anything else is
// refused before the board is opened.
TEST_P(ReadCommandLine, IsRefusedBeforeTheBoard) {
    const ReadCommandCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind("korvel_10k20_chip"));
    bench.make_board();
    std::vector<std::string> args = c.extra;
    const std::vector<std::string> own = read_args(bench);
    args.insert(args.end(), own.begin(), own.end());
    std::string out;
    if (std::string(c.name).starts_with("Unknown")) {
        out = "unknown option: n\n";
    }
    reliability::expect_refused_before_the_board(bench, args, out, c.err);
    expect_no_file(bench);
}

const std::string kHex = std::string(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Options, ReadCommandLine,
    ::testing::Values(
        ReadCommandCase{"Display",
                        {"-d"},
                        "--read reads a board into four new files: it does not go with -d\n"},
        ReadCommandCase{"Verify",
                        {"--verify"},
                        "--read reads a board into four new files: it does not go with --verify\n"},
        ReadCommandCase{
            "Force", {"-F"}, "--read reads a board into four new files: it does not go with -F\n"},
        ReadCommandCase{"Digests",
                        {"--sha256", kHex, "--sha256", kHex, "--sha256", kHex, "--sha256", kHex},
                        "--read reads a board into four new files: it does not go with --sha256\n"},
        ReadCommandCase{"Sources",
                        {"--source", "a", "--source", "b", "--source", "c", "--source", "d"},
                        "--read reads a board into four new files: it does not go with --source\n"},
        ReadCommandCase{"NoRecord",
                        {"--no-record"},
                        "--read reads a board into four new files: it does not go with "
                        "--no-record\n"},
        ReadCommandCase{"History",
                        {"--history"},
                        "--history shows the updates a board has had: it does not go with -d, -f, "
                        "--read, --sha256, --source or --verify\n"},
        ReadCommandCase{"Metrics",
                        {"--metrics"},
                        "--metrics tells of every board: it goes with no other option\n"},
        ReadCommandCase{"UnknownLetter", {"-n"}, "unknown option -n: the read is not started\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// --read first: the -f after it name files to make all the same.
TEST(ReadCommandLine, ReadMayStandAnywhere) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k20_chip"));
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    std::vector<std::string> args = read_args(bench);
    args.pop_back();
    args.insert(args.begin(), "--read");
    args.insert(args.begin() + 5, "--json");
    e2e::RunResult r;
    const Json document = e2e::json_run(bench.workspace, args, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(document["read"]["slots"].size(), 4U) << r;
    expect_files_hold(bench, programmed_images(bench));
}

// Without --read the -f files must exist, as always: the first missing one
// ends the run at once.
TEST(ReadCommandLine, WithoutReadAMissingFileIsStillRefused) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k20_chip"));
    bench.make_board();
    std::vector<std::string> args = read_args(bench);
    args.pop_back(); // --read
    args.emplace_back("--verify");
    reliability::expect_refused_before_the_board(
        bench, args,
        "Cannot access the file '" + output_path(bench, 0) +
            "'. File does not exist or insufficient rights.\n",
        "");
}

} // namespace
