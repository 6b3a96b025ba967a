// Updates that stop after the memory holds the new images and before the
// FPGAs were reloaded: the memory then compares identical while the boards
// still run the earlier modules. The record that the update leaves in the
// state folder makes a verification and a display say so until an update
// finishes; a folder that cannot be written never stops an update.
#include "e2e/json_document.h"
#include "reliability/support.h"

#include <pwd.h>
#include <regex>
#include <sys/stat.h>

namespace {

using e2e::Json;
using reliability::BoardKind;
using reliability::Engine;
using reliability::UpdateWorkspace;
using zirnsim::Request;

constexpr int kKilled = 128 + 9; // the harness's exit code for SIGKILL
constexpr int kImageRefused = 3;
constexpr int kUpdateFailed = 4;
constexpr int kVerifyDiffers = 6;
constexpr const char *kRecordName = "board-0.unfinished-update.json";

// The requests that carry the reload (the last write of a run) and the
// read-back, by engine.
Request write_kind(const BoardKind &kind) {
    return kind.engine == Engine::Korvel ? Request::RawWrite : Request::Write;
}
Request read_kind(const BoardKind &kind) {
    return kind.engine == Engine::Korvel ? Request::RawRead : Request::Read;
}

// Where a healthy update sends its reload: the last write request of its
// trace; and its last read-back read, slot 3's last (on LUNDRA and PELLAN a
// read of the data register: status reads follow it).
struct ReloadPoint {
    uint64_t position = 0;     // of the reload among all requests, from 1
    uint64_t readsBefore = 0;  // requests of the read-back's kind before its last read-back read
    uint64_t writesBefore = 0; // requests of the reload's kind before it
};

bool is_read_back(const BoardKind &kind, const zirnsim::TraceRecord &record) {
    return record.request == read_kind(kind) &&
           (kind.engine == Engine::Korvel || record.offset == kind.dataRegister);
}

ReloadPoint find_reload(const BoardKind &kind, const std::filesystem::path &trace) {
    ReloadPoint point;
    std::FILE *in = std::fopen(trace.c_str(), "r");
    if (in == nullptr) {
        ADD_FAILURE() << "no trace " << trace;
        return point;
    }
    uint64_t position = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t lastReadBack = 0; // the reads before the latest read-back read
    std::array<char, zirnsim::kTraceLineMax + 2> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), in) != nullptr) {
        std::string_view text(line.data());
        if (text.empty() || text[0] == '#') {
            continue;
        }
        if (text.back() == '\n') {
            text.remove_suffix(1);
        }
        const std::optional<zirnsim::TraceRecord> record = zirnsim::parse_trace_line(text);
        if (!record) {
            continue;
        }
        ++position;
        if (record->request == write_kind(kind)) {
            point = {position, lastReadBack, writes++};
        } else if (record->request == read_kind(kind)) {
            if (is_read_back(kind, *record)) {
                lastReadBack = reads;
            }
            ++reads;
        }
    }
    std::fclose(in);
    return point;
}

// Once per kind; shared between the cases (each a process of its own under
// ctest) through the folder of the healthy runs.
ReloadPoint reload_point(const BoardKind &kind) {
    const char *folder = std::getenv("ZIRN_HEALTHY_RUNS");
    const std::filesystem::path file =
        folder != nullptr ? std::filesystem::path(folder) / (std::string(kind.name) + ".reload")
                          : std::filesystem::path();
    ReloadPoint point;
    if (!file.empty()) {
        std::ifstream in(file);
        if (in >> point.position >> point.readsBefore >> point.writesBefore) {
            return point;
        }
    }
    UpdateWorkspace healthy(kind);
    healthy.make_board();
    const e2e::RunResult r = healthy.update();
    EXPECT_EQ(r.exitCode, 0) << r;
    point = find_reload(kind, healthy.workspace.trace_file());
    if (!file.empty() && r.exitCode == 0) {
        std::filesystem::create_directories(file.parent_path());
        const std::filesystem::path partial = file.string() + "." + std::to_string(::getpid());
        std::ofstream(partial) << point.position << ' ' << point.readsBefore << ' '
                               << point.writesBefore << '\n';
        std::filesystem::rename(partial, file);
    }
    return point;
}

std::string user_name() {
    const passwd *user = getpwuid(getuid());
    return user != nullptr ? user->pw_name : "uid " + std::to_string(getuid());
}

std::filesystem::path record_file(const UpdateWorkspace &bench) {
    return bench.workspace.rack_dir() / "state" / kRecordName;
}

std::vector<std::string> verify_args(const UpdateWorkspace &bench, bool json) {
    std::vector<std::string> args = bench.update_args();
    args.insert(args.begin() + 2, "--verify");
    if (json) {
        args.insert(args.begin() + 3, "--json");
    }
    return args;
}

// "Board 0: the update started 2026-12-16T22:48:00Z by root did not finish:
// ...": the time is the simulator's, and not the test's to fix.
bool is_unfinished_line(const std::string &line) {
    static const std::regex form("Board 0: the update started "
                                 "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z by " +
                                 user_name() +
                                 " did not finish: the FPGAs may still run the earlier modules; "
                                 "update the board to load its images\\.");
    return std::regex_match(line, form);
}

// What the verification, its document and the display say of a board whose
// record counts.
void expect_told_unfinished(UpdateWorkspace &bench) {
    const e2e::RunResult verified = bench.workspace.setzirn(verify_args(bench, false));
    EXPECT_EQ(verified.exitCode, kVerifyDiffers) << verified;
    EXPECT_TRUE(is_unfinished_line(reliability::last_line(verified.out))) << verified;
    EXPECT_EQ(verified.err, "") << verified;
    const auto audit = bench.workspace.audit_log();
    ASSERT_FALSE(audit.empty());
    EXPECT_NE(audit.back().message.find(" result=unfinished"), std::string::npos)
        << audit.back().message;

    e2e::RunResult r;
    const Json document = e2e::json_run(bench.workspace, verify_args(bench, true), r);
    EXPECT_EQ(r.exitCode, kVerifyDiffers) << r;
    EXPECT_EQ(document["verify"]["identical"], false) << r;
    const Json &unfinished = document["verify"]["unfinished_update"];
    ASSERT_TRUE(unfinished.is_object()) << r;
    EXPECT_EQ(document["board"]["unfinished_update"], unfinished) << r;
    EXPECT_EQ(unfinished["user"], user_name()) << r;
    ASSERT_EQ(unfinished["slots"].size(), 4U) << r;
    for (size_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(unfinished["slots"][slot]["path"], bench.paths()[slot]) << r;
    }

    // The display's own lines stay as they are without the record.
    const e2e::RunResult shown = bench.display();
    const std::filesystem::path aside = record_file(bench).string() + ".aside";
    std::filesystem::rename(record_file(bench), aside);
    const e2e::RunResult plain = bench.display();
    std::filesystem::rename(aside, record_file(bench));
    EXPECT_EQ(shown.exitCode, 0) << shown;
    EXPECT_EQ(shown.out, plain.out);
    EXPECT_EQ(plain.err, "") << plain;
    EXPECT_TRUE(is_unfinished_line(reliability::last_line(shown.err))) << shown;
    EXPECT_EQ(std::count(shown.err.begin(), shown.err.end(), '\n'), 1) << shown;
}

// ---------------------------------------------------------------------------
// An update that stops after the memory holds the images
// ---------------------------------------------------------------------------

enum class Stop : uint8_t { KilledBeforeTheReload, ReadRefusedInTheLastSlot };

using KindAndStop = std::tuple<const char *, Stop>;

class StoppedBeforeTheReload : public ::testing::TestWithParam<KindAndStop> {};

TEST_P(StoppedBeforeTheReload, VerificationTellsUntilAnUpdateFinishes) {
    const auto &[name, stop] = GetParam();
    const BoardKind &kind = reliability::board_kind(name);
    const ReloadPoint reload = reload_point(kind);
    ASSERT_GT(reload.readsBefore, 1U);
    UpdateWorkspace bench(kind);
    if (stop == Stop::KilledBeforeTheReload) {
        bench.make_board({{"kill_after", std::to_string(reload.position - 1)}});
    } else {
        bench.make_board({{"refuse", zirnsim::request_name(read_kind(kind))},
                          {"refuse_after", std::to_string(reload.readsBefore)}});
    }
    const e2e::RunResult stopped = bench.update(false);
    EXPECT_EQ(stopped.exitCode, stop == Stop::KilledBeforeTheReload ? kKilled : kUpdateFailed)
        << stopped;
    ASSERT_TRUE(bench.memory_holds_images());
    ASSERT_TRUE(std::filesystem::exists(record_file(bench)));
    bench.set_faults({});

    expect_told_unfinished(bench);

    const e2e::RunResult updated = bench.update(false);
    EXPECT_EQ(updated.exitCode, 0) << updated;
    EXPECT_EQ(updated.err, "") << updated;
    EXPECT_FALSE(std::filesystem::exists(record_file(bench)));
    const e2e::RunResult verified = bench.workspace.setzirn(verify_args(bench, false));
    EXPECT_EQ(verified.exitCode, 0) << verified;
}

// Under AddressSanitizer a LUNDRA update (five million requests) takes
// twice as long as without: the sanitizer build keeps to the short kinds.
#ifdef ZIRN_SANITIZED_BUILD
const auto kKinds = ::testing::Values("korvel_10k10_chip", "pellan");
#else
const auto kKinds = ::testing::Values("korvel_10k10_chip", "lundra_b", "pellan");
#endif

INSTANTIATE_TEST_SUITE_P(Boards, StoppedBeforeTheReload,
                         ::testing::Combine(kKinds,
                                            ::testing::Values(Stop::KilledBeforeTheReload,
                                                              Stop::ReadRefusedInTheLastSlot)),
                         [](const ::testing::TestParamInfo<KindAndStop> &info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Stop::KilledBeforeTheReload
                                         ? "__killed_before_the_reload"
                                         : "__read_refused_in_the_last_slot");
                         });

// The driver refuses the reload request itself: the earlier modules still
// run. The run ends as it always has; the record stays.
class ReloadRefused : public ::testing::TestWithParam<const char *> {};

TEST_P(ReloadRefused, RecordStays) {
    const BoardKind &kind = reliability::board_kind(GetParam());
    const ReloadPoint reload = reload_point(kind);
    UpdateWorkspace bench(kind);
    bench.make_board({{"refuse", zirnsim::request_name(write_kind(kind))},
                      {"refuse_after", std::to_string(reload.writesBefore)}});
    const e2e::RunResult updated = bench.update(false);
    EXPECT_EQ(updated.exitCode, 0) << updated;
    EXPECT_TRUE(std::filesystem::exists(record_file(bench)));
    bench.set_faults({});
    const e2e::RunResult verified = bench.workspace.setzirn(verify_args(bench, false));
    EXPECT_EQ(verified.exitCode, kVerifyDiffers) << verified;
    EXPECT_TRUE(is_unfinished_line(reliability::last_line(verified.out))) << verified;
}

INSTANTIATE_TEST_SUITE_P(Boards, ReloadRefused, kKinds,
                         [](const auto &info) { return std::string(info.param); });

// A run refused before the board is touched leaves an earlier record alone.
TEST(UnfinishedUpdateRecord, RefusedUpdateLeavesTheRecord) {
    const BoardKind &kind = reliability::board_kind("korvel_10k10_chip");
    const ReloadPoint reload = reload_point(kind);
    UpdateWorkspace bench(kind);
    bench.make_board({{"kill_after", std::to_string(reload.position - 1)}});
    ASSERT_EQ(bench.update(false).exitCode, kKilled);
    bench.set_faults({});
    const std::vector<uint8_t> record = e2e::read_file(record_file(bench));
    ASSERT_FALSE(record.empty());

    std::vector<std::string> args = bench.update_args();
    args.back() = bench.workspace.image("long.rbf", kind.type, "PW11", kind.imageSize + 1);
    const e2e::RunResult refused = bench.workspace.setzirn(args);
    EXPECT_EQ(refused.exitCode, kImageRefused) << refused;
    EXPECT_EQ(e2e::read_file(record_file(bench)), record);
}

// ---------------------------------------------------------------------------
// The state folder
// ---------------------------------------------------------------------------

// A folder that cannot be made or written: the update goes on, and says
// once that a verification will not know if it does not finish.
TEST(StateFolder, UnwritableFolderNeverStopsAnUpdate) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    e2e::write_file(bench.workspace.dir() / "file", {});
    const std::string folder = (bench.workspace.dir() / "file" / "boards").string();
    bench.workspace.environment = {"ZIRN_STATE_DIR=" + folder};
    const e2e::RunResult updated = bench.update(false);
    EXPECT_EQ(updated.exitCode, 0) << updated;
    EXPECT_EQ(updated.err, "Board 0: cannot record this update in " + folder +
                               ": Not a directory; if it does not finish, a verification will "
                               "not know\n")
        << updated;
}

TEST(StateFolder, MissingFolderIsMade) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    const std::filesystem::path folder = bench.workspace.dir() / "var" / "boards";
    std::filesystem::create_directory(folder.parent_path());
    bench.workspace.environment = {"ZIRN_STATE_DIR=" + folder.string()};
    const e2e::RunResult updated = bench.update(false);
    EXPECT_EQ(updated.exitCode, 0) << updated;
    EXPECT_EQ(updated.err, "") << updated;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::exists(folder / "board-0.history.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / kRecordName));
}

// A record that stands there and cannot be read is never taken as none.
struct UnreadableRecord {
    const char *name;
    const char *why;
};
class RecordUnreadable : public ::testing::TestWithParam<UnreadableRecord> {};

TEST_P(RecordUnreadable, CountsAsUnfinished) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    const std::filesystem::path record = record_file(bench);
    if (std::string_view(GetParam().name) == "fifo") {
        ASSERT_EQ(mkfifo(record.c_str(), 0644), 0);
    } else {
        std::ofstream(record) << "{\"started\": ";
    }
    const e2e::RunResult verified = bench.workspace.setzirn(verify_args(bench, false));
    EXPECT_EQ(verified.exitCode, kVerifyDiffers) << verified;
    EXPECT_EQ(reliability::last_line(verified.out),
              "Board 0: an update may not have finished: its record " + record.string() +
                  " cannot be read (" + GetParam().why +
                  "); the FPGAs may still run the earlier modules; update the board to load its "
                  "images.")
        << verified;
    e2e::RunResult r;
    const Json document = e2e::json_run(bench.workspace, verify_args(bench, true), r);
    EXPECT_EQ(r.exitCode, kVerifyDiffers) << r;
    EXPECT_EQ(document["verify"]["unfinished_update"]["error"], GetParam().why) << r;
}

INSTANTIATE_TEST_SUITE_P(Records, RecordUnreadable,
                         ::testing::Values(UnreadableRecord{"damaged", "it is damaged"},
                                           UnreadableRecord{"fifo", "it is not a regular file"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A rehearsal on a rack: with no ZIRN_STATE_DIR of its own, the tool keeps
// its records in the rack's state/, never in the machine's folder.
TEST(StateFolder, RehearsalKeepsItsRecordsInTheRack) {
    ASSERT_EQ(std::getenv("ZIRN_STATE_DIR"), nullptr) << "the test must run without it";
    const std::filesystem::path machine = "/var/lib/zirn/boards/board-0.history.json";
    const auto before = e2e::snapshot_file(machine);
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    EXPECT_TRUE(
        std::filesystem::exists(bench.workspace.rack_dir() / "state" / "board-0.history.json"));
    const auto after = e2e::snapshot_file(machine);
    ASSERT_EQ(after.has_value(), before.has_value());
    if (before) {
        EXPECT_TRUE(e2e::same_time(after->modified, before->modified));
    }
    std::set<std::string> made;
    for (const auto &entry : std::filesystem::directory_iterator(bench.workspace.dir())) {
        made.insert(entry.path().filename().string());
    }
    EXPECT_EQ(made, (std::set<std::string>{"rack", "m0.rbf", "m1.rbf", "m2.rbf", "m3.rbf"}));
}

} // namespace
