// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Updates that stop after the memory holds the new images and before the
// FPGAs were reloaded: the memory then compares identical while the boards
// still run the earlier modules. The record that the update leaves in the
// state folder makes a verification and a display say so until an update
// finishes; an update does not start without it (unless --no-record), and
// the board's history holds an update from its start.
#include "e2e/json_document.h"
#include "reliability/support.h"

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
constexpr int kStateUnwritable = 7;
constexpr const char *kRecordName = "board-0.unfinished-update.json";
constexpr const char *kHistoryName = "board-0.history.json";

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

// What the notice says the board runs, by the PELLAN slots already loaded
// (none on KORVEL and LUNDRA).
std::string loaded_consequence(size_t loaded) {
    switch (loaded) {
    case 0:
        return "the FPGAs may still run the earlier modules; ";
    case 1:
        return "module 0 already runs its new image, module 1 and after may still run their "
               "earlier ones; ";
    case 4:
        return "modules 0 to 3 already run their new images; the board's final reload was not "
               "sent; ";
    default:
        return "modules 0 to " + std::to_string(loaded - 1) +
               " already run their new images, module " + std::to_string(loaded) +
               " and after may still run their earlier ones; ";
    }
}

std::string regex_escaped(const std::string &text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// "Board 0: the update started 2026-12-16T22:48:00Z by root did not finish:
// ...": the time is the simulator's, and not the test's to fix.
bool is_unfinished_line(const std::string &line, size_t loaded = 0) {
    const std::regex form("Board 0: the update started "
                          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z by " +
                          regex_escaped(user_name()) +
                          " did not finish: " + regex_escaped(loaded_consequence(loaded)) +
                          "update the board to load its images\\.");
    return std::regex_match(line, form);
}

std::filesystem::path history_file(const UpdateWorkspace &bench) {
    return bench.workspace.rack_dir() / "state" / kHistoryName;
}

// The board's history as the file holds it, newest entry first.
Json history_updates(const UpdateWorkspace &bench) {
    const std::vector<uint8_t> bytes = e2e::read_file(history_file(bench));
    const Json history = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (history.is_discarded() || !history.contains("updates")) {
        ADD_FAILURE() << "no history in " << history_file(bench);
        return Json::array();
    }
    return history["updates"];
}

// The sample of `family` for board 0 in --metrics, empty when there is none.
std::string metric(UpdateWorkspace &bench, const std::string &family) {
    const e2e::RunResult r = bench.workspace.setzirn({"--metrics"});
    EXPECT_EQ(r.exitCode, 0) << r;
    const std::string prefix = family + "{board=\"0\"} ";
    const size_t at = r.out.find("\n" + prefix);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + 1 + prefix.size();
    return r.out.substr(start, r.out.find('\n', start) - start);
}

// What the verification, its document and the display say of a board whose
// record counts.
void expect_told_unfinished(UpdateWorkspace &bench, size_t loaded = 0) {
    const e2e::RunResult verified = bench.workspace.setzirn(verify_args(bench, false));
    EXPECT_EQ(verified.exitCode, kVerifyDiffers) << verified;
    EXPECT_TRUE(is_unfinished_line(reliability::last_line(verified.out), loaded)) << verified;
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
    EXPECT_EQ(unfinished["in_progress"], false) << r;
    EXPECT_EQ(unfinished["loaded_slots"].size(), loaded) << r;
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
    EXPECT_TRUE(is_unfinished_line(reliability::last_line(shown.err), loaded)) << shown;
    EXPECT_EQ(std::count(shown.err.begin(), shown.err.end(), '\n'), 1) << shown;
}

// A killed update is the newest entry of the history, and the metrics' last
// update: unfinished, with its start.
void expect_history_unfinished(UpdateWorkspace &bench) {
    const Json updates = history_updates(bench);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates[0]["result"], "unfinished") << updates[0];
    EXPECT_EQ(updates[0]["exit"], -1) << updates[0];
    EXPECT_EQ(metric(bench, "zirn_board_last_update_success"), "0");
    EXPECT_EQ(metric(bench, "zirn_board_last_update_timestamp_seconds"),
              std::to_string(updates[0]["started_epoch"].get<int64_t>()));
    e2e::RunResult r;
    const Json document = e2e::json_run(bench.workspace, {"-b", "0", "-d", "--json"}, r);
    EXPECT_EQ(document["board"]["history"][0]["result"], "unfinished") << r;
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

    // A PELLAN board loaded each slot it wrote: all four when killed
    // before the reload, the first three when slot 3 failed.
    const bool pellan = kind.engine == Engine::Pellan;
    const size_t loaded = !pellan ? 0 : stop == Stop::KilledBeforeTheReload ? 4 : 3;
    expect_told_unfinished(bench, loaded);
    if (stop == Stop::KilledBeforeTheReload) {
        expect_history_unfinished(bench);
    } else {
        EXPECT_EQ(history_updates(bench)[0]["result"], "failed");
    }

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

// The driver refuses the reload request itself: it never reached the board.
// The update fails (4) with its own line, the report is made as ever, and
// the record stays for the verification to tell.
class ReloadRefused : public ::testing::TestWithParam<const char *> {};

TEST_P(ReloadRefused, UpdateFailsAndTheRecordStays) {
    const BoardKind &kind = reliability::board_kind(GetParam());
    const ReloadPoint reload = reload_point(kind);
    UpdateWorkspace bench(kind);
    bench.make_board({{"refuse", zirnsim::request_name(write_kind(kind))},
                      {"refuse_after", std::to_string(reload.writesBefore)}});
    const e2e::RunResult updated = bench.update(false);
    EXPECT_EQ(updated.exitCode, kUpdateFailed) << updated;
    const bool pellan = kind.engine == Engine::Pellan;
    EXPECT_EQ(reliability::last_line(updated.err),
              pellan ? "Board 0: the driver refused the reload request: each module was loaded "
                       "and runs its new image, but the board's final reload was not sent; "
                       "update the board again."
                     : "Board 0: the driver refused the reload request: the FPGAs still run the "
                       "earlier modules, while the configuration memory holds the new images; "
                       "update the board again.")
        << updated;
    EXPECT_NE(updated.out.find("\nReloading modules... done.\n\nNew configuration:\n"),
              std::string::npos)
        << updated;
    EXPECT_TRUE(std::filesystem::exists(record_file(bench)));
    const Json updates = history_updates(bench);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates[0]["result"], "failed");
    EXPECT_EQ(updates[0]["exit"], kUpdateFailed);
    const auto audit = bench.workspace.audit_log();
    ASSERT_FALSE(audit.empty());
    const std::string &end = audit.back().message;
    EXPECT_EQ(end.rfind("event=end ", 0), 0U) << end;
    EXPECT_NE(end.find(" exit=4 reason=reload_refused "), std::string::npos) << end;
    EXPECT_EQ(end.find("failed_slot"), std::string::npos) << end;
    EXPECT_EQ(audit.back().priority, "err") << end;

    bench.set_faults({});
    const e2e::RunResult verified = bench.workspace.setzirn(verify_args(bench, false));
    EXPECT_EQ(verified.exitCode, kVerifyDiffers) << verified;
    EXPECT_TRUE(is_unfinished_line(reliability::last_line(verified.out), pellan ? 4 : 0))
        << verified;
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
// Killed at any point: the history and the notice
// ---------------------------------------------------------------------------

// A PELLAN update killed in slot K's update: the K slots before it were
// loaded and run their new images, which the notice names. PELLAN slots
// take equal shares of an update's requests.
class PellanKilledInASlot : public ::testing::TestWithParam<size_t> {};

TEST_P(PellanKilledInASlot, NoticeNamesTheLoadedModules) {
    const size_t slot = GetParam();
    const BoardKind &kind = reliability::board_kind("pellan");
    const ReloadPoint reload = reload_point(kind);
    UpdateWorkspace bench(kind);
    const auto killAfter = reload.position * (2 * slot + 1) / 8;
    bench.make_board({{"kill_after", std::to_string(killAfter)}});
    const e2e::RunResult killed = bench.update(false);
    ASSERT_EQ(killed.exitCode, kKilled) << killed;
    ASSERT_NE(killed.out.find("Starting module " + std::to_string(slot) + " update"),
              std::string::npos)
        << killed;
    ASSERT_EQ(killed.out.find("Starting module " + std::to_string(slot + 1) + " update"),
              std::string::npos)
        << killed;
    bench.set_faults({});

    const e2e::RunResult shown = bench.display();
    EXPECT_TRUE(is_unfinished_line(reliability::last_line(shown.err), slot)) << shown;
    const e2e::RunResult verified = bench.workspace.setzirn(verify_args(bench, false));
    EXPECT_TRUE(is_unfinished_line(reliability::last_line(verified.out), slot)) << verified;
    e2e::RunResult r;
    const Json document = e2e::json_run(bench.workspace, {"-b", "0", "-d", "--json"}, r);
    Json loaded = Json::array();
    for (size_t k = 0; k < slot; ++k) {
        loaded.push_back(k);
    }
    EXPECT_EQ(document["board"]["unfinished_update"]["loaded_slots"], loaded) << r;
    expect_history_unfinished(bench);
}

INSTANTIATE_TEST_SUITE_P(Slots, PellanKilledInASlot, ::testing::Values(0, 1, 2, 3),
                         [](const auto &info) { return "slot" + std::to_string(info.param); });

// Killed at its last request (the new report), after the driver took the
// reload and the record was removed: the entry reads as reloaded, a
// success.
class KilledAfterTheReload : public ::testing::TestWithParam<const char *> {};

TEST_P(KilledAfterTheReload, HistorySaysReloaded) {
    const BoardKind &kind = reliability::board_kind(GetParam());
    const uint64_t requests = reliability::healthy_run(kind).requests;
    UpdateWorkspace bench(kind);
    bench.make_board({{"kill_after", std::to_string(requests - 1)}});
    const e2e::RunResult killed = bench.update(false);
    ASSERT_EQ(killed.exitCode, kKilled) << killed;
    ASSERT_FALSE(std::filesystem::exists(record_file(bench)));
    bench.set_faults({});
    EXPECT_EQ(history_updates(bench)[0]["result"], "unfinished");
    e2e::RunResult r;
    const Json document = e2e::json_run(bench.workspace, {"-b", "0", "-d", "--json"}, r);
    EXPECT_EQ(document["board"]["history"][0]["result"], "reloaded") << r;
    EXPECT_TRUE(document["board"]["unfinished_update"].is_null()) << r;
    EXPECT_EQ(metric(bench, "zirn_board_last_update_success"), "1");

    // The next update settles it in the file.
    ASSERT_EQ(bench.update(false).exitCode, 0);
    const Json updates = history_updates(bench);
    ASSERT_EQ(updates.size(), 2U);
    EXPECT_EQ(updates[0]["result"], "ok");
    EXPECT_EQ(updates[1]["result"], "reloaded");
}

INSTANTIATE_TEST_SUITE_P(Boards, KilledAfterTheReload, kKinds,
                         [](const auto &info) { return std::string(info.param); });

// An update that holds the board now is in progress, not unfinished: the
// JSON says so, its history entry too, and the metrics leave it out of the
// last update.
TEST(UpdateInProgress, IsToldApartFromAnUnfinishedOne) {
    reliability::no_core_files();
    const BoardKind &kind = reliability::board_kind("korvel_10k10_chip");
    UpdateWorkspace bench(kind);
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    bench.set_faults({{"signal_after", "3000"}, {"signal", "STOP"}});
    const pid_t holder = bench.workspace.start_setzirn(bench.update_args(), "holder");
    ASSERT_GT(holder, 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));

    e2e::RunResult r;
    const Json shown = e2e::json_run(bench.workspace, {"-b", "0", "-d", "--json"}, r);
    EXPECT_EQ(shown["board"]["unfinished_update"]["in_progress"], true) << r;
    EXPECT_EQ(shown["board"]["history"][0]["result"], "in_progress") << r;
    EXPECT_EQ(shown["board"]["history"][1]["result"], "ok") << r;
    const Json listed = e2e::json_run(bench.workspace, {"-d", "--json"}, r);
    EXPECT_EQ(listed["boards"][0]["unfinished_update"]["in_progress"], true) << r;
    EXPECT_EQ(metric(bench, "zirn_board_last_update_success"), "1");
    EXPECT_EQ(metric(bench, "zirn_board_last_update_timestamp_seconds"),
              std::to_string(history_updates(bench)[1]["started_epoch"].get<int64_t>()));

    ASSERT_EQ(kill(holder, SIGCONT), 0);
    EXPECT_EQ(e2e::wait_exit_code(holder), 0);
    EXPECT_EQ(history_updates(bench)[0]["result"], "ok");
}

// A verification stopped before it holds the board, while an update begins
// and is killed before its reload: the record it reads under the lock tells
// it, and the memory's images are not taken for the board's.
TEST(VerificationUnderTheLock, ReadsTheRecordOnceItHoldsTheBoard) {
    reliability::no_core_files();
    const BoardKind &kind = reliability::board_kind("korvel_10k10_chip");
    const ReloadPoint reload = reload_point(kind);
    UpdateWorkspace bench(kind);
    bench.make_board({{"kill_after", std::to_string(reload.position - 1)}});
    ASSERT_EQ(bench.update(false).exitCode, kKilled);
    const std::filesystem::path aside = record_file(bench).string() + ".aside";
    std::filesystem::rename(record_file(bench), aside);

    // The verification's second request (the module ids of its report)
    // comes before the lock.
    bench.set_faults({{"signal_after", "1"}, {"signal", "STOP"}});
    const pid_t verification = bench.workspace.start_setzirn(verify_args(bench, false), "verify");
    ASSERT_GT(verification, 0);
    int status = 0;
    ASSERT_EQ(waitpid(verification, &status, WUNTRACED), verification);
    ASSERT_TRUE(WIFSTOPPED(status));
    // Meanwhile the update writes its record and is killed before its
    // reload: the record stands again.
    std::filesystem::rename(aside, record_file(bench));
    ASSERT_EQ(kill(verification, SIGCONT), 0);
    EXPECT_EQ(e2e::wait_exit_code(verification), kVerifyDiffers);
    const std::vector<uint8_t> out = e2e::read_file(bench.workspace.dir() / "verify.out");
    EXPECT_TRUE(is_unfinished_line(reliability::last_line(std::string(out.begin(), out.end()))))
        << std::string(out.begin(), out.end());
}

// Images in a folder whose name is Latin-1 ("Geräte", the 0xE4 byte alone):
// the update runs, and the record and the history hold the path with the
// odd byte replaced, as JSON.
TEST(OddBytes, Latin1FolderNameUpdatesTheBoard) {
    const BoardKind &kind = reliability::board_kind("korvel_10k10_chip");
    const ReloadPoint reload = reload_point(kind);
    UpdateWorkspace bench(kind);
    bench.make_board({{"kill_after", std::to_string(reload.position - 1)}});
    const std::filesystem::path folder = bench.workspace.dir() / "Ger\xE4te";
    std::filesystem::create_directory(folder);
    std::vector<std::string> args = {"-b", "0"};
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::filesystem::path image = folder / ("m" + std::to_string(slot) + ".rbf");
        std::filesystem::copy_file(bench.paths()[slot], image);
        args.insert(args.end(), {"-f", image.string()});
    }
    const std::string replaced = bench.workspace.dir().string() + "/Ger\uFFFDte/m0.rbf";
    const auto parsed = [](const std::filesystem::path &file) {
        const std::vector<uint8_t> bytes = e2e::read_file(file);
        return Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    };

    ASSERT_EQ(bench.workspace.setzirn(args).exitCode, kKilled);
    const Json record = parsed(record_file(bench));
    ASSERT_FALSE(record.is_discarded());
    EXPECT_EQ(record["slots"][0]["path"], replaced);

    bench.set_faults({});
    const e2e::RunResult updated = bench.workspace.setzirn(args);
    EXPECT_EQ(updated.exitCode, 0) << updated;
    EXPECT_EQ(updated.err, "") << updated;
    EXPECT_TRUE(bench.memory_holds_images());
    const Json history = parsed(history_file(bench));
    ASSERT_FALSE(history.is_discarded());
    EXPECT_EQ(history["updates"][0]["result"], "ok");
    EXPECT_EQ(history["updates"][0]["slots"][0]["path"], replaced);
    EXPECT_EQ(history["updates"][1]["result"], "unfinished");

    e2e::RunResult r;
    const Json shown = e2e::json_run(bench.workspace, {"-b", "0", "-d", "--json"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(shown["board"]["history"][0]["slots"][0]["path"], replaced) << r;
}

// ---------------------------------------------------------------------------
// The state folder
// ---------------------------------------------------------------------------

// Folders that cannot take the record, each as the update finds it: under a
// file, under a folder that is missing, a record's name taken by a folder,
// and a folder that cannot be written (without write access for a user the
// permissions hold; immutable for root, whom they do not).
struct UnwritableFolder {
    const char *name;
    const char *error;
};

// The immutable flag of a folder, set for a test and cleared after it, so
// that the workspace can be removed.
class ImmutableFolder {
  public:
    explicit ImmutableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        set(true);
    }
    ~ImmutableFolder() {
        if (set_) {
            set(false);
        }
    }
    ImmutableFolder(const ImmutableFolder &) = delete;
    ImmutableFolder &operator=(const ImmutableFolder &) = delete;
    [[nodiscard]] bool is_set() const { return set_; }

  private:
    void set(bool on) {
        const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            set_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on;
        }
        close(fd);
    }
    std::filesystem::path folder_;
    bool set_ = false;
};

// Makes the case's state folder in the workspace; its path.
std::string unwritable_folder(UpdateWorkspace &bench, std::string_view name) {
    const std::filesystem::path dir = bench.workspace.dir();
    if (name == "under_a_file") {
        e2e::write_file(dir / "file", {});
        return (dir / "file" / "boards").string();
    }
    if (name == "parent_missing") {
        return (dir / "missing" / "boards").string();
    }
    const std::filesystem::path folder = dir / "boards";
    std::filesystem::create_directory(folder);
    if (name == "record_name_taken") {
        std::filesystem::create_directory(folder / kRecordName);
    } else if (geteuid() != 0) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_exec);
    }
    return folder.string();
}

class StateFolderUnwritable : public ::testing::TestWithParam<UnwritableFolder> {};

// The update touches nothing: one line, exit 7, one refusal in the audit
// log; --no-record lets it go on as before, with the older line.
TEST_P(StateFolderUnwritable, UpdateStopsBeforeTheBoardUnlessNoRecord) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    const std::string folder = unwritable_folder(bench, GetParam().name);
    const bool asRoot = std::string_view(GetParam().name) == "read_only" && geteuid() == 0;
    const ImmutableFolder immutable(asRoot ? folder : "");
    if (asRoot && !immutable.is_set()) {
        GTEST_SKIP() << "root writes a folder whatever its mode, and this file system keeps no "
                        "immutable flag";
    }
    const std::string error = asRoot ? "Operation not permitted" : GetParam().error;
    bench.workspace.environment = {"ZIRN_STATE_DIR=" + folder};
    const std::vector<uint8_t> memory =
        e2e::read_file(zirnsim::board_memory_file(bench.workspace.rack_dir(), 0));

    const e2e::RunResult refused = bench.update();
    EXPECT_EQ(refused.exitCode, kStateUnwritable) << refused;
    EXPECT_EQ(refused.err, "Board 0: cannot record this update in " + folder + ": " + error +
                               "; nothing was written. Mend the folder, or give --no-record to "
                               "update without a record (a verification could then not tell an "
                               "update that did not finish).\n")
        << refused;
    EXPECT_EQ(refused.out.find("Erasing flash"), std::string::npos) << refused;
    EXPECT_FALSE(reliability::writes_to_board(bench.workspace.trace()));
    EXPECT_EQ(e2e::read_file(zirnsim::board_memory_file(bench.workspace.rack_dir(), 0)), memory);
    const auto audit = bench.workspace.audit_log();
    ASSERT_EQ(audit.size(), 1U);
    EXPECT_EQ(audit[0].message.rfind("event=refused ", 0), 0U) << audit[0].message;
    EXPECT_NE(audit[0].message.find(" exit=7 reason=state_unwritable"), std::string::npos)
        << audit[0].message;

    std::vector<std::string> args = bench.update_args();
    args.insert(args.begin(), "--no-record");
    const e2e::RunResult updated = bench.workspace.setzirn(args);
    EXPECT_EQ(updated.exitCode, 0) << updated;
    // (A record's name taken by a folder cannot be removed either: one line
    // more after the reload.)
    EXPECT_EQ(updated.err.rfind("Board 0: cannot record this update in " + folder + ": " + error +
                                    "; if it does not finish, a verification will not know\n",
                                0),
              0U)
        << updated;
    EXPECT_TRUE(bench.memory_holds_images());
}

INSTANTIATE_TEST_SUITE_P(Folders, StateFolderUnwritable,
                         ::testing::Values(UnwritableFolder{"under_a_file", "Not a directory"},
                                           UnwritableFolder{"parent_missing",
                                                            "No such file or directory"},
                                           UnwritableFolder{"record_name_taken", "Is a directory"},
                                           UnwritableFolder{"read_only", "Permission denied"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Where the folder works, --no-record changes nothing.
TEST(StateFolder, NoRecordChangesNothingWhereTheFolderWorks) {
    const BoardKind &kind = reliability::board_kind("korvel_10k10_chip");
    UpdateWorkspace bench(kind);
    bench.make_board();
    std::vector<std::string> args = bench.update_args();
    args.push_back("--no-record");
    const e2e::RunResult withOption = bench.workspace.setzirn(args);
    UpdateWorkspace plain(kind);
    plain.make_board();
    const e2e::RunResult without = plain.update(false);
    EXPECT_EQ(withOption.exitCode, 0) << withOption;
    EXPECT_EQ(withOption.out, without.out);
    EXPECT_EQ(withOption.err, "") << withOption;
    EXPECT_EQ(history_updates(bench).size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(record_file(bench)));
}

// An update's option only: the runs that only read refuse it.
class NoRecordRefused : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(NoRecordRefused, WithARunThatOnlyReads) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    std::vector<std::string> args = GetParam();
    if (std::find(args.begin(), args.end(), "--verify") != args.end()) {
        const std::vector<std::string> images = bench.update_args();
        args.insert(args.end(), images.begin() + 2, images.end());
    }
    const e2e::RunResult r = bench.workspace.setzirn(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    // Refused before any board is asked.
    EXPECT_EQ(r.out.find("Board"), std::string::npos) << r;
    EXPECT_NE(r.err.find("--no-record goes with an update only: not with -d, --verify, "
                         "--history, --metrics or --json\n"),
              std::string::npos)
        << r;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NoRecordRefused,
    ::testing::Values(std::vector<std::string>{"--no-record", "-d"},
                      std::vector<std::string>{"-b", "0", "-d", "--no-record"},
                      std::vector<std::string>{"--no-record", "-b", "0", "--verify"},
                      std::vector<std::string>{"--metrics", "--no-record"},
                      std::vector<std::string>{"-b", "0", "-d", "--json", "--no-record"},
                      std::vector<std::string>{"-b", "0", "--history", "--no-record"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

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
