// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The audit records that updates leave in the system log, read back from the
// rack folder's audit.log, where the simulator keeps them.
#include "e2e/harness.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <regex>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

namespace {

using e2e::board;
using e2e::RunResult;
using e2e::Workspace;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The key=value fields of a record, in order; a quoted value keeps its
// quotes and escapes.
Fields fields_of(const std::string &message) {
    Fields fields;
    size_t at = 0;
    while (at < message.size()) {
        const size_t equals = message.find('=', at);
        if (equals == std::string::npos) {
            ADD_FAILURE() << "no key=value at " << at << " in: " << message;
            break;
        }
        size_t end = equals + 1;
        if (end < message.size() && message[end] == '"') {
            for (++end; end < message.size() && message[end] != '"'; ++end) {
                end += message[end] == '\\' ? 1 : 0;
            }
            ++end;
        } else {
            end = std::min(message.find(' ', equals), message.size());
        }
        fields.emplace_back(message.substr(at, equals - at),
                            message.substr(equals + 1, end - equals - 1));
        at = end + 1;
    }
    return fields;
}

std::string value_of(const Fields &fields, const std::string &key) {
    for (const auto &[k, v] : fields) {
        if (k == key) {
            return v;
        }
    }
    return "(no " + key + ")";
}

// The figures that an update's end record carries after its other fields:
// what each step took, in milliseconds, and the retries.
bool is_figure(const std::string &key) {
    static const std::regex figure(
        "erase_ms|chip_erase_ms|slot[0-3]_(erase|program|verify)_ms|reload_ms|retries|"
        "slowest_wait_ms|wear_warning|wear_rule");
    return std::regex_match(key, figure);
}

// The record's fields before its figures; the figures, each a number, go
// to `figures` by name.
Fields without_figures(Fields fields, std::vector<std::string> &figures) {
    const auto first = std::find_if(fields.begin(), fields.end(),
                                    [](const auto &field) { return is_figure(field.first); });
    for (auto field = first; field != fields.end(); ++field) {
        EXPECT_TRUE(is_figure(field->first)) << field->first << " after the figures";
        EXPECT_FALSE(field->second.empty()) << field->first;
        if (field->first == "wear_rule") {
            EXPECT_TRUE(std::regex_match(field->second,
                                         std::regex("(baseline|limit|datasheet|trend)(,(limit|"
                                                    "datasheet|trend))*")))
                << field->first << "=" << field->second;
        } else {
            EXPECT_EQ(field->second.find_first_not_of("0123456789"), std::string::npos)
                << field->first << "=" << field->second;
        }
        figures.push_back(field->first);
    }
    fields.erase(first, fields.end());
    return fields;
}

bool has(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The digest as coreutils computes it, apart from the tool's library.
std::string sha256_of(const std::string &path) {
    const RunResult r = e2e::run_process("/usr/bin/sha256sum", "sha256sum", {path}, {});
    EXPECT_EQ(r.exitCode, 0) << r;
    return r.out.substr(0, r.out.find(' '));
}

std::string user_name() {
    const passwd *entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "-";
}

// The login user id that the tool inherits from this process, "-" for none.
std::string login_uid() {
    std::ifstream in("/proc/self/loginuid");
    std::string text;
    if (!(in >> text) || text == "4294967295") {
        return "-";
    }
    return text;
}

// Who, for every record: the real user of the run and who logged in.
Fields who(const std::string &event, uint8_t boardIndex, const std::string &type) {
    return {
        {"event", event},      {"board", std::to_string(boardIndex)}, {"type", type},
        {"user", user_name()}, {"uid", std::to_string(getuid())},     {"loginuid", login_uid()},
    };
}

Fields concat(Fields head, const Fields &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

const std::array<const char *, 4> NEW_MODULES = {"DI10", "TL13", "SI12", "PW11"};
const std::string OLD_IDS = "SC10,TL12,SI11,PW10";
const std::string NEW_IDS = "DI10,TL13,SI12,PW11";

struct AuditedBoard {
    const char *name;
    uint32_t type;
    const char *typeName;
};

class AuditedUpdate : public ::testing::TestWithParam<AuditedBoard> {
  protected:
    void make(uint32_t type, const std::map<std::string, std::string> &faults = {}) {
        zirnsim::BoardSpec spec = board(0, type);
        spec.faults = faults;
        bench.make_rack({spec});
        for (size_t slot = 0; slot < 4; ++slot) {
            paths.push_back(
                bench.image("m" + std::to_string(slot) + ".rbf", type, NEW_MODULES[slot]));
        }
    }
    std::vector<std::string> update_args(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> args = {"-b", "0"};
        for (const auto &p : paths) {
            args.insert(args.end(), {"-f", p});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Fields start_fields(const std::string &type) const {
        Fields fields = concat(who("start", 0, type),
                               {{"version", build_paths::kVersion}, {"before", OLD_IDS}});
        for (size_t slot = 0; slot < 4; ++slot) {
            const std::string key = "slot" + std::to_string(slot) + "_";
            fields.emplace_back(key + "path", paths[slot]);
            fields.emplace_back(key + "bytes",
                                std::to_string(std::filesystem::file_size(paths[slot])));
            fields.emplace_back(key + "sha256", sha256_of(paths[slot]));
        }
        return fields;
    }

    Workspace bench;
    std::vector<std::string> paths;
};

TEST_P(AuditedUpdate, LeavesAStartAndAnEndRecord) {
    make(GetParam().type);
    const RunResult r = bench.setzirn(update_args());
    ASSERT_EQ(r.exitCode, 0) << r;
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 2U);
    for (const auto &record : log) {
        EXPECT_EQ(record.facility, "user");
        EXPECT_EQ(record.priority, "notice");
        EXPECT_EQ(record.ident, "setzirn");
    }
    // One run: the pid ties the end to its start.
    EXPECT_TRUE(log[0].pid.has_value());
    EXPECT_EQ(log[0].pid, log[1].pid);
    EXPECT_EQ(fields_of(log[0].message), start_fields(GetParam().typeName));
    std::vector<std::string> figures;
    EXPECT_EQ(without_figures(fields_of(log[1].message), figures),
              concat(who("end", 0, GetParam().typeName), {{"exit", "0"}, {"after", NEW_IDS}}));
    EXPECT_TRUE(has(figures, "reload_ms") && has(figures, "retries")) << log[1].message;
    EXPECT_FALSE(has(figures, "wear_warning")) << log[1].message;
}

INSTANTIATE_TEST_SUITE_P(Engines, AuditedUpdate,
                         ::testing::Values(AuditedBoard{"korvel_10k10", 0, "KORVEL-10K10"},
                                           AuditedBoard{"korvel_10k20", 1, "KORVEL-10K20"},
                                           AuditedBoard{"lundra", 3, "LUNDRA"},
                                           AuditedBoard{"pellan", 4, "PELLAN"}),
                         [](const ::testing::TestParamInfo<AuditedBoard> &info) {
                             return std::string(info.param.name);
                         });

class AuditedKorvelUpdate : public AuditedUpdate {};

TEST_F(AuditedKorvelUpdate, FailedSlotEndsWithAnErrorRecord) {
    // The first byte of slot 1 never programs.
    make(0, {{"dq5_address", "14751"}, {"dq5_attempts", "5"}});
    const RunResult r = bench.setzirn(update_args());
    ASSERT_EQ(r.exitCode, 4) << r;
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].priority, "notice");
    EXPECT_EQ(fields_of(log[0].message), start_fields("KORVEL-10K10"));
    EXPECT_EQ(log[1].priority, "err");
    std::vector<std::string> figures;
    EXPECT_EQ(without_figures(fields_of(log[1].message), figures),
              concat(who("end", 0, "KORVEL-10K10"), {{"exit", "4"}, {"failed_slot", "1"}}));
    EXPECT_TRUE(has(figures, "retries")) << log[1].message;
    EXPECT_FALSE(has(figures, "reload_ms")) << "no reload: " << log[1].message;
}

// A space and '=' are escaped too: a file name cannot plant a field.
TEST_F(AuditedKorvelUpdate, PathsThatAreNotPlainWordsAreQuoted) {
    make(0);
    paths[1] = bench.image("line 2.rbf", 0, NEW_MODULES[1]);
    paths[2] = bench.image("say \"m2\".rbf", 0, NEW_MODULES[2]);
    paths[3] = bench.image("x slot3_sha256=00000000 a=b.rbf", 0, NEW_MODULES[3]);
    ASSERT_EQ(bench.setzirn(update_args()).exitCode, 0);
    const auto log = bench.audit_log();
    ASSERT_FALSE(log.empty());
    const Fields start = fields_of(log[0].message);
    const std::string dir = bench.dir().string();
    EXPECT_EQ(value_of(start, "slot0_path"), paths[0]);
    EXPECT_EQ(value_of(start, "slot1_path"), "\"" + dir + "/line\\0402.rbf\"");
    EXPECT_EQ(value_of(start, "slot2_path"), "\"" + dir + "/say\\040\\\"m2\\\".rbf\"");
    EXPECT_EQ(value_of(start, "slot3_path"),
              "\"" + dir + "/x\\040slot3_sha256\\07500000000\\040a\\075b.rbf\"");
    // Every " key=" of the record is a field of its own.
    EXPECT_EQ(start.size(), start_fields("KORVEL-10K10").size()) << log[0].message;
    size_t digests = 0;
    for (size_t at = 0; (at = log[0].message.find(" slot3_sha256=", at)) != std::string::npos;
         ++at) {
        ++digests;
    }
    EXPECT_EQ(digests, 1U) << log[0].message;
    EXPECT_EQ(value_of(start, "slot3_sha256"), sha256_of(paths[3]));
}

// --source labels stand beside the paths, never in their place, in the
// start and the verify record: quoted as a path is, so that a label cannot
// plant a field (a space and '=' escaped), end the record (a line feed) or
// break its quoting.
TEST_F(AuditedKorvelUpdate, SourcesStandBesideThePathsAndPlantNoField) {
    make(0);
    const std::vector<std::string> sources = {
        "inventory/DI10.rbf", "x slot1_path=/etc/passwd slot1_sha256=00", "q\"\nevent=end", ""};
    const std::vector<std::string> quoted = {
        "inventory/DI10.rbf", "\"x\\040slot1_path\\075/etc/passwd\\040slot1_sha256\\07500\"",
        "\"q\\\"\\nevent\\075end\"", "\"\""};
    std::vector<std::string> extra;
    for (const std::string &source : sources) {
        extra.insert(extra.end(), {"--source", source});
    }
    // The label goes after its slot's path; every other field as without it.
    const auto with_sources = [&](Fields fields) {
        for (size_t slot = 4; slot-- > 0;) {
            const std::string key = "slot" + std::to_string(slot) + "_";
            const auto path = std::find_if(fields.begin(), fields.end(),
                                           [&](const auto &f) { return f.first == key + "path"; });
            EXPECT_NE(path, fields.end()) << key;
            fields.insert(path + 1, {key + "source", quoted[slot]});
        }
        return fields;
    };
    const RunResult r = bench.setzirn(update_args(extra));
    ASSERT_EQ(r.exitCode, 0) << r;
    std::vector<std::string> verifyExtra = {"--verify"};
    verifyExtra.insert(verifyExtra.end(), extra.begin(), extra.end());
    const RunResult verified = bench.setzirn(update_args(verifyExtra));
    ASSERT_EQ(verified.exitCode, 0) << verified;
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 3U);
    EXPECT_EQ(fields_of(log[0].message), with_sources(start_fields("KORVEL-10K10")));
    Fields verify = concat(who("verify", 0, "KORVEL-10K10"), {{"version", build_paths::kVersion}});
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::string key = "slot" + std::to_string(slot) + "_";
        verify.emplace_back(key + "path", paths[slot]);
        verify.emplace_back(key + "bytes", std::to_string(std::filesystem::file_size(paths[slot])));
        verify.emplace_back(key + "sha256", sha256_of(paths[slot]));
    }
    verify = concat(with_sources(verify), {{"result", "identical"}, {"exit", "0"}});
    EXPECT_EQ(fields_of(log[2].message), verify);
    for (const auto &record : {log[0], log[2]}) {
        EXPECT_EQ(record.message.find('\n'), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(" slot1_path=/etc"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(" event=end"), std::string::npos) << record.message;
    }
}

// A refusal that names an image names its label beside it.
TEST_F(AuditedKorvelUpdate, RefusedImageKeepsItsSource) {
    make(0);
    paths[2] = bench.image("short.rbf", 0, NEW_MODULES[2], 14750);
    ASSERT_EQ(bench
                  .setzirn(update_args({"--source", "a", "--source", "b", "--source",
                                        "build 7/SI12.rbf", "--source", "d"}))
                  .exitCode,
              3);
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(fields_of(log[0].message), concat(who("refused", 0, "KORVEL-10K10"),
                                                {{"exit", "3"},
                                                 {"reason", "image_size"},
                                                 {"slot2_path", paths[2]},
                                                 {"slot2_source", "\"build\\0407/SI12.rbf\""}}));
}

// --source belongs to an update and a verification: anywhere else, or
// given another number of times than 0 or 4, the run is refused before
// any board is asked, and nothing is recorded.
TEST_F(AuditedKorvelUpdate, MisplacedSourcesAreUsageErrors) {
    make(0);
    const std::string tooLong(256, 'n');
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const std::string withDisplay = "--source names the images of an update or a verification: "
                                    "it does not go with -d\n";
    const std::vector<Case> cases = {
        {"Display", {"-b", "0", "-d", "--source", "a"}, "", withDisplay},
        {"List", {"-d", "--source", "a"}, "", withDisplay},
        {"ListJson",
         {"-d", "--json", "--source", "a"},
         nlohmann::ordered_json(
             {{"schema", 1},
              {"error", {{"exit", 1}, {"message", withDisplay.substr(0, withDisplay.size() - 1)}}}})
                 .dump(2) +
             "\n",
         withDisplay},
        {"Metrics",
         {"--metrics", "--source", "a"},
         "",
         "--metrics tells of every board: it goes with no other option\n"},
        {"One", update_args({"--source", "a"}), "",
         "--source must be given 4 times, one per module slot, or not at all; 1 given\n"},
        {"Five",
         update_args(
             {"--source", "a", "--source", "b", "--source", "c", "--source", "d", "--source", "e"}),
         "", "--source must be given 4 times, one per module slot, or not at all; 5 given\n"},
        {"VerifyThree",
         update_args({"--verify", "--source", "a", "--source", "b", "--source", "c"}), "",
         "--source must be given 4 times, one per module slot, or not at all; 3 given\n"},
        {"TooLong", update_args({"--source", "a", "--source", tooLong}), "",
         "--source of slot 1 is too long. The maximum allowed is 255 characters.\n"},
        {"NoValue", update_args({"--source"}), "option needs a value.\n",
         "option --source needs a value: the update is not started\n"},
    };
    for (const Case &c : cases) {
        const RunResult r = bench.setzirn(c.args, true);
        EXPECT_EQ(r.exitCode, 1) << c.name << r;
        EXPECT_EQ(r.out, c.out) << c.name << r;
        EXPECT_EQ(r.err, c.err) << c.name << r;
    }
    EXPECT_TRUE(bench.audit_log().empty());
    EXPECT_TRUE(!std::filesystem::exists(bench.trace_file()) || bench.trace().empty());
}

// The KORVEL engine programs the first 200,000 bytes of an image: the
// record says so beside the whole file's size and digest.
TEST_F(AuditedKorvelUpdate, LongImageNamesThePartProgrammed) {
    make(0);
    constexpr size_t kLongImage = 250000;
    constexpr size_t kProgrammed = 200000;
    for (size_t slot = 0; slot < 4; ++slot) {
        paths[slot] =
            bench.image("long" + std::to_string(slot) + ".rbf", 0, NEW_MODULES[slot], kLongImage);
    }
    const RunResult r = bench.setzirn(update_args({"-F"}));
    ASSERT_EQ(r.exitCode, 0) << r;
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 2U);
    Fields expected = concat(who("start", 0, "KORVEL-10K10"),
                             {{"version", build_paths::kVersion}, {"before", OLD_IDS}});
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::string key = "slot" + std::to_string(slot) + "_";
        std::vector<uint8_t> head = e2e::read_file(paths[slot]);
        head.resize(kProgrammed);
        const std::filesystem::path headFile = bench.dir() / ("head" + std::to_string(slot));
        e2e::write_file(headFile, head);
        expected.emplace_back(key + "path", paths[slot]);
        expected.emplace_back(key + "bytes", std::to_string(kLongImage));
        expected.emplace_back(key + "sha256", sha256_of(paths[slot]));
        expected.emplace_back(key + "programmed_bytes", std::to_string(kProgrammed));
        expected.emplace_back(key + "programmed_sha256", sha256_of(headFile));
    }
    EXPECT_EQ(fields_of(log[0].message), expected);
}

// Refusals: one error record, and no start.
TEST_F(AuditedKorvelUpdate, WrongSizeIsRefused) {
    make(0);
    paths[2] = bench.image("short.rbf", 0, NEW_MODULES[2], 14750);
    ASSERT_EQ(bench.setzirn(update_args()).exitCode, 3);
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].priority, "err");
    EXPECT_EQ(fields_of(log[0].message),
              concat(who("refused", 0, "KORVEL-10K10"),
                     {{"exit", "3"}, {"reason", "image_size"}, {"slot2_path", paths[2]}}));
}

TEST_F(AuditedKorvelUpdate, UnusableImageIsRefused) {
    // -F lets the directory past the size check, not past the file check.
    make(0);
    paths[1] = bench.dir().string();
    ASSERT_EQ(bench.setzirn(update_args({"-F"})).exitCode, 3);
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].priority, "err");
    EXPECT_EQ(fields_of(log[0].message),
              concat(who("refused", 0, "KORVEL-10K10"),
                     {{"exit", "3"}, {"reason", "image_unusable"}, {"slot1_path", paths[1]}}));
}

TEST_F(AuditedKorvelUpdate, EmptyImageIsRefused) {
    make(0);
    paths[2] = bench.image("empty.rbf", 0, NEW_MODULES[2], 0);
    ASSERT_EQ(bench.setzirn(update_args({"-F"})).exitCode, 3);
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(fields_of(log[0].message),
              concat(who("refused", 0, "KORVEL-10K10"),
                     {{"exit", "3"}, {"reason", "image_unusable"}, {"slot2_path", paths[2]}}));
}

TEST_F(AuditedKorvelUpdate, BusyBoardIsRefused) {
    make(0);
    // Another update holds the board: the lock is on the board's node, which
    // the simulator backs with the board's memory file.
    const int other = open(zirnsim::board_memory_file(bench.rack_dir(), 0).c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    const RunResult r = bench.setzirn(update_args());
    close(other);
    ASSERT_EQ(r.exitCode, 5) << r;
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].priority, "err");
    EXPECT_EQ(fields_of(log[0].message),
              concat(who("refused", 0, "KORVEL-10K10"), {{"exit", "5"}, {"reason", "board_busy"}}));
}

TEST_F(AuditedKorvelUpdate, RunsThatUpdateNothingWriteNothing) {
    make(0);
    bench.make_rack({board(0, 0), board(2, 2)});
    const std::vector<std::vector<std::string>> runs = {
        {"-d"},
        {"-b", "0", "-d"},
        {"-b", "0", "-d", "-f", paths[0], "-f", paths[1], "-f", paths[2], "-f", paths[3]},
        {"-b", "0", "-f", paths[0]},
        {"-b", "2", "-f", paths[0], "-f", paths[1], "-f", paths[2], "-f", paths[3]},
        {"-b", "5", "-f", paths[0], "-f", paths[1], "-f", paths[2], "-f", paths[3]},
        {"-b", "O", "-f", paths[0], "-f", paths[1], "-f", paths[2], "-f", paths[3]},
        {"-h"},
    };
    for (const auto &args : runs) {
        std::string command = "setzirn";
        for (const auto &arg : args) {
            command += " " + arg;
        }
        SCOPED_TRACE(command);
        bench.setzirn(args);
        EXPECT_FALSE(std::filesystem::exists(zirnsim::audit_log_file(bench.rack_dir())));
    }
}

// Under sudo the user is root; the login user id still names who logged
// in. The kernel lets a process without one (a test runner, a service) be
// given one once, as a login does.
TEST_F(AuditedKorvelUpdate, RecordsNameTheLoginUser) {
    constexpr int kCannotSetLoginUid = 99;
    make(0);
    std::vector<std::string> args = {
        "-c", "echo 4242 > /proc/self/loginuid 2>/dev/null || exit 99; exec \"$0\" \"$@\"",
        build_paths::kSetzirn};
    const std::vector<std::string> update = update_args();
    args.insert(args.end(), update.begin(), update.end());
    const RunResult r = e2e::run_process("/bin/sh", "sh", args, bench.setzirn_environment(false));
    if (r.exitCode == kCannotSetLoginUid) {
        GTEST_SKIP() << "this process cannot be given a login user id (it has one, or no "
                        "CAP_AUDIT_CONTROL)";
    }
    ASSERT_EQ(r.exitCode, 0) << r;
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 2U);
    for (const auto &record : log) {
        EXPECT_EQ(value_of(fields_of(record.message), "loginuid"), "4242") << record.message;
    }
}

TEST_F(AuditedKorvelUpdate, ZirnsimShowPrintsTheLastRecords) {
    make(0);
    const std::string shortImage = bench.image("short.rbf", 0, NEW_MODULES[0], 1);
    for (size_t slot = 0; slot < 4; ++slot) {
        std::vector<std::string> args = update_args();
        args[3 + 2 * slot] = shortImage;
        ASSERT_EQ(bench.setzirn(args).exitCode, 3);
    }
    ASSERT_EQ(bench.setzirn(update_args()).exitCode, 0);
    const std::vector<std::string> lines = zirnsim::read_audit_log(bench.rack_dir());
    ASSERT_EQ(lines.size(), 6U);
    const RunResult shown =
        e2e::run_process(build_paths::kZirnsim, "zirnsim", {"show", bench.rack_dir().string()}, {});
    ASSERT_EQ(shown.exitCode, 0) << shown;
    const std::string first = "audit log: 6 records\n  " + lines[0] + "\n";
    EXPECT_NE(shown.out.find(first), std::string::npos) << shown.out;

    // Past the limit, the last ones.
    ASSERT_EQ(bench.setzirn(update_args()).exitCode, 0);
    const std::vector<std::string> more = zirnsim::read_audit_log(bench.rack_dir());
    std::string tail = "audit log: 8 records, the last 6\n";
    for (size_t i = 2; i < more.size(); ++i) {
        tail += "  " + more[i] + "\n";
    }
    const RunResult again =
        e2e::run_process(build_paths::kZirnsim, "zirnsim", {"show", bench.rack_dir().string()}, {});
    EXPECT_TRUE(again.out.ends_with(tail)) << again.out;
}

// --- The machine's system logger -------------------------------------------------

// A datagram socket bound at a path, which the test reads only when it
// wants to: a system logger that may stop reading.
class LoggerSocket {
  public:
    explicit LoggerSocket(const std::filesystem::path &path)
        : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        address_.sun_family = AF_UNIX;
        std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
        bound_ = fd_ >= 0 && path.string().size() < sizeof address_.sun_path &&
                 bind(fd_, reinterpret_cast<const sockaddr *>(&address_), sizeof address_) == 0;
    }
    ~LoggerSocket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    LoggerSocket(const LoggerSocket &) = delete;
    LoggerSocket &operator=(const LoggerSocket &) = delete;

    [[nodiscard]] bool bound() const { return bound_; }

    // Every datagram waiting, oldest first.
    std::vector<std::string> take_all() const {
        std::vector<std::string> datagrams;
        std::array<char, 65536> buffer{};
        for (ssize_t n = 0; (n = recv(fd_, buffer.data(), buffer.size(), 0)) >= 0;) {
            datagrams.emplace_back(buffer.data(), static_cast<size_t>(n));
        }
        return datagrams;
    }

    // Sends datagrams to it until its queue is full, as a logger's queue is
    // once it stops reading; how many it took.
    [[nodiscard]] size_t fill() const {
        const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        size_t sent = 0;
        if (sender >= 0 &&
            connect(sender, reinterpret_cast<const sockaddr *>(&address_), sizeof address_) == 0) {
            while (send(sender, kFiller, std::strlen(kFiller), 0) >= 0) {
                ++sent;
            }
        }
        if (sender >= 0) {
            close(sender);
        }
        return sent;
    }

    static constexpr const char *kFiller = "<13>Jan  1 00:00:00 other[1]: not read";

  private:
    int fd_;
    sockaddr_un address_{};
    bool bound_ = false;
};

// A private mount namespace for this process (and the programs it starts),
// in which /dev/log is a given socket: bind-mounted over the machine's
// /dev/log or, on a machine without one, over a placeholder in a /dev of
// its own, a tmpfs that holds the machine's devices bind-mounted one by
// one. Undone at the end; the namespace stays this process's own.
class PrivateDevLog {
  public:
    PrivateDevLog() = default;
    ~PrivateDevLog() {
        if (ownDev_) {
            umount2(kDev, MNT_DETACH);
        } else if (mounted_) {
            umount2(kDevLog, MNT_DETACH);
        }
    }
    PrivateDevLog(const PrivateDevLog &) = delete;
    PrivateDevLog &operator=(const PrivateDevLog &) = delete;

    // Why the machine does not allow it; empty when /dev/log is the socket.
    std::string set_up(const std::filesystem::path &socket) {
        if (geteuid() != 0) {
            return "a private mount namespace needs root";
        }
        if (unshare(CLONE_NEWNS) != 0) {
            return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making the mounts private: ") + std::strerror(errno);
        }
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(kDevLog, error))) {
            if (std::string reason = mount_own_dev(); !reason.empty()) {
                return reason;
            }
        }
        if (mount(socket.c_str(), kDevLog, nullptr, MS_BIND, nullptr) != 0) {
            return std::string("bind-mounting the socket over /dev/log: ") + std::strerror(errno);
        }
        mounted_ = true;
        return {};
    }

  private:
    static constexpr const char *kDev = "/dev";
    static constexpr const char *kDevLog = "/dev/log";

    // The machine's /dev, still reached through a descriptor once a tmpfs
    // covers it, lends each of its entries to the new one.
    std::string mount_own_dev() {
        const int machineDev = open(kDev, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (machineDev < 0) {
            return std::string("opening /dev: ") + std::strerror(errno);
        }
        const std::filesystem::path machine = "/proc/self/fd/" + std::to_string(machineDev);
        std::string reason;
        if (mount("tmpfs", kDev, "tmpfs", 0, "mode=755") != 0) {
            reason = std::string("a tmpfs over /dev: ") + std::strerror(errno);
        } else {
            ownDev_ = true;
            std::error_code error;
            for (const auto &entry : std::filesystem::directory_iterator(machine, error)) {
                lend(entry, std::filesystem::path(kDev) / entry.path().filename());
            }
            std::ofstream placeholder(kDevLog);
        }
        close(machineDev);
        return reason;
    }

    static void lend(const std::filesystem::directory_entry &entry,
                     const std::filesystem::path &target) {
        std::error_code error;
        if (entry.is_symlink(error)) {
            std::filesystem::create_symlink(std::filesystem::read_symlink(entry.path(), error),
                                            target, error);
            return;
        }
        if (entry.is_directory(error)) {
            std::filesystem::create_directory(target, error);
        } else {
            std::ofstream placeholder(target);
        }
        mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }

    bool ownDev_ = false;
    bool mounted_ = false;
};

// A datagram in the form the C library's syslog() sends for ident setzirn,
// facility user, priority notice and LOG_PID: its pid and message.
struct SyslogDatagram {
    std::string pid;
    std::string message;
};
std::optional<SyslogDatagram> parse_syslog_datagram(const std::string &datagram) {
    static const std::regex form(
        R"(<13>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} setzirn\[([0-9]+)\]: (.*))");
    std::smatch match;
    if (!std::regex_match(datagram, match, form)) {
        return std::nullopt;
    }
    return SyslogDatagram{match[1], match[2]};
}

// The rack's logger is the machine's: the records go to /dev/log, here a
// socket of the test's in a mount namespace of its own. They have the form
// that the C library's syslog() gives them, and a logger that has stopped
// reading costs the update nothing but the records: same output, same exit
// code, each record dropped after its bounded wait.
TEST(SystemLogger, TakesRecordsInSyslogFormAndAStuckOneLosesOnlyThem) {
    Workspace bench;
    const LoggerSocket logger(bench.dir() / "log.socket");
    ASSERT_TRUE(logger.bound());
    PrivateDevLog devLog;
    if (const std::string reason = devLog.set_up(bench.dir() / "log.socket"); !reason.empty()) {
        GTEST_SKIP() << "no /dev/log of the test's own: " << reason;
    }
    // The C library's own record, for the form.
    openlog("setzirn", LOG_PID, LOG_USER);
    syslog(LOG_NOTICE, "%s", "probe");
    closelog();
    const std::vector<std::string> probe = logger.take_all();
    ASSERT_EQ(probe.size(), 1U);
    const auto probeRecord = parse_syslog_datagram(probe[0]);
    ASSERT_TRUE(probeRecord.has_value()) << probe[0];
    EXPECT_EQ(probeRecord->pid, std::to_string(getpid()));
    EXPECT_EQ(probeRecord->message, "probe");

    std::vector<std::string> args = {"-b", "0"};
    for (size_t slot = 0; slot < 4; ++slot) {
        args.insert(args.end(),
                    {"-f", bench.image("m" + std::to_string(slot) + ".rbf", 0, NEW_MODULES[slot])});
    }
    const auto make_rack = [&bench] {
        bench.make_rack({board(0, 0)});
        zirnsim::write_rack_description(bench.rack_dir(),
                                        zirnsim::read_rack_description(bench.rack_dir()),
                                        zirnsim::LoggerMode::System);
    };
    make_rack();
    const RunResult reading = bench.setzirn(args);
    ASSERT_EQ(reading.exitCode, 0) << reading;
    const std::vector<std::string> records = logger.take_all();
    ASSERT_EQ(records.size(), 2U);
    const auto start = parse_syslog_datagram(records[0]);
    const auto end = parse_syslog_datagram(records[1]);
    ASSERT_TRUE(start.has_value()) << records[0];
    ASSERT_TRUE(end.has_value()) << records[1];
    EXPECT_EQ(start->pid, end->pid);
    EXPECT_TRUE(start->message.starts_with("event=start board=0 type=KORVEL-10K10 "))
        << start->message;
    EXPECT_TRUE(end->message.starts_with("event=end board=0 type=KORVEL-10K10 ")) << end->message;
    EXPECT_FALSE(std::filesystem::exists(zirnsim::audit_log_file(bench.rack_dir())));

    const size_t queued = logger.fill();
    ASSERT_GT(queued, 0U);
    make_rack();
    const RunResult stuck = bench.setzirn(args);
    EXPECT_EQ(stuck.exitCode, 0) << stuck;
    EXPECT_EQ(stuck.out, reading.out);
    EXPECT_EQ(stuck.err, "");
    const std::vector<std::string> left = logger.take_all();
    EXPECT_EQ(left, std::vector<std::string>(queued, LoggerSocket::kFiller));
}

} // namespace
