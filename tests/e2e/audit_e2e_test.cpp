// The audit records that updates leave in the system log, read back from the
// rack folder's audit.log, where the simulator keeps them.
#include "e2e/harness.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>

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

// Who, for every record: the real user of the run.
Fields who(const std::string &event, uint8_t boardIndex, const std::string &type) {
    return {{"event", event},
            {"board", std::to_string(boardIndex)},
            {"type", type},
            {"user", user_name()},
            {"uid", std::to_string(getuid())}};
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
        Fields fields = concat(who("start", 0, type), {{"before", OLD_IDS}});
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
    EXPECT_EQ(fields_of(log[1].message),
              concat(who("end", 0, GetParam().typeName), {{"exit", "0"}, {"after", NEW_IDS}}));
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
    EXPECT_EQ(fields_of(log[1].message),
              concat(who("end", 0, "KORVEL-10K10"), {{"exit", "4"}, {"failed_slot", "1"}}));
}

TEST_F(AuditedKorvelUpdate, PathsThatAreNotPlainWordsAreQuoted) {
    make(0);
    paths[1] = bench.image("line 2.rbf", 0, NEW_MODULES[1]);
    paths[2] = bench.image("say \"m2\".rbf", 0, NEW_MODULES[2]);
    ASSERT_EQ(bench.setzirn(update_args()).exitCode, 0);
    const auto log = bench.audit_log();
    ASSERT_FALSE(log.empty());
    const Fields start = fields_of(log[0].message);
    EXPECT_EQ(value_of(start, "slot0_path"), paths[0]);
    EXPECT_EQ(value_of(start, "slot1_path"), "\"" + paths[1] + "\"");
    EXPECT_EQ(value_of(start, "slot2_path"),
              "\"" + (bench.dir() / "say \\\"m2\\\".rbf").string() + "\"");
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
    Fields expected = concat(who("start", 0, "KORVEL-10K10"), {{"before", OLD_IDS}});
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

} // namespace
