// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Verification (--verify), end to end over the seven board variants: a board
// compared with four images is only read, never written; a byte that differs
// is named with its slot, offset and both values; a board that cannot be
// read fails with 4, never "identical"; the board's lock and the held
// signals keep a verification and an update of one board apart.
#include "reliability/support.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>

namespace {

using reliability::BoardKind;
using reliability::Engine;
using reliability::first_foreign_write;
using reliability::UpdateWorkspace;
using zirnsim::Request;
using zirnsim::TraceRecord;

const std::string kHeader = "\nComparing the configuration memory with the images:\n";

std::string describe(const std::optional<TraceRecord> &r) {
    return r ? zirnsim::format_trace_line(*r) : "none";
}

// The board's memory and module ids, to be found as they were.
struct BoardState {
    std::vector<uint8_t> memory;
    std::vector<uint8_t> ids;
    bool operator==(const BoardState &) const = default;
};

BoardState board_state(const UpdateWorkspace &bench) {
    const auto &rack = bench.workspace.rack_dir();
    return {e2e::read_file(zirnsim::board_memory_file(rack, 0)),
            e2e::read_file(zirnsim::board_ids_file(rack, 0))};
}

// The bytes of slot `slot`'s image that an update stores (a KORVEL image:
// its first 200,000), where the update stores them. LUNDRA layout B keeps
// each byte bit-mirrored.
void store_images(const UpdateWorkspace &bench) {
    const auto file = zirnsim::board_memory_file(bench.workspace.rack_dir(), 0);
    std::vector<uint8_t> memory = e2e::read_file(file);
    size_t next = 0;
    for (size_t slot = 0; slot < 4; ++slot) {
        std::vector<uint8_t> image = e2e::read_file(bench.paths()[slot]);
        if (bench.kind().engine == Engine::Korvel) {
            image.resize(std::min(image.size(), reliability::kKorvelImageReadMax));
        }
        const size_t start =
            bench.kind().engine == Engine::Pellan ? slot * zirnsim::kPellanDeviceSize : next;
        next = start +
               (bench.kind().engine == Engine::Lundra ? (image.size() + 3) / 4 * 4 : image.size());
        for (size_t i = 0; i < image.size(); ++i) {
            memory.at(start + i) =
                bench.kind().lundraLayoutB ? zirnsim::mirror_byte(image[i]) : image[i];
        }
    }
    e2e::write_file(file, memory);
}

// Flips every bit of the memory's byte at `offset` of slot `slot`'s image:
// what is read there is the image's byte XOR 0xFF, in either LUNDRA layout.
void spoil_byte(const UpdateWorkspace &bench, size_t slot, size_t offset) {
    const auto file = zirnsim::board_memory_file(bench.workspace.rack_dir(), 0);
    std::vector<uint8_t> memory = e2e::read_file(file);
    memory.at(bench.slot_start(slot) + offset) ^= 0xFF;
    e2e::write_file(file, memory);
}

std::vector<std::string> verify_args(const UpdateWorkspace &bench) {
    std::vector<std::string> args = bench.update_args();
    args.insert(args.begin() + 2, "--verify");
    return args;
}

e2e::RunResult verify(UpdateWorkspace &bench, bool trace = true) {
    std::filesystem::remove(bench.workspace.trace_file());
    return bench.workspace.setzirn(verify_args(bench), trace);
}

// What follows the header: the slots' lines.
std::string slot_lines(const e2e::RunResult &r) {
    const size_t at = r.out.find(kHeader);
    return at == std::string::npos ? "(no header)" : r.out.substr(at + kHeader.size());
}

std::string identical_line(const UpdateWorkspace &bench, size_t slot,
                           const std::string &suffix = "") {
    return "Module " + std::to_string(slot) + " : " + bench.paths()[slot] + " identical" + suffix +
           "\n";
}

std::string identical_lines(const UpdateWorkspace &bench) {
    std::string lines;
    for (size_t slot = 0; slot < 4; ++slot) {
        lines += identical_line(bench, slot);
    }
    return lines;
}

std::string hex_byte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// The verify records of the rack's log.
std::vector<zirnsim::AuditLine> verify_records(const UpdateWorkspace &bench) {
    std::vector<zirnsim::AuditLine> records;
    for (const auto &line : bench.workspace.audit_log()) {
        if (line.message.starts_with("event=verify ")) {
            records.push_back(line);
        }
    }
    return records;
}

void expect_one_record(const UpdateWorkspace &bench, const std::string &result, int exitCode) {
    const auto records = verify_records(bench);
    ASSERT_EQ(records.size(), 1U);
    const std::string &message = records[0].message;
    EXPECT_EQ(records[0].priority, "info");
    EXPECT_NE(message.find(std::string(" version=") + build_paths::kVersion + " slot0_path="),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(" result=" + result + " exit=" + std::to_string(exitCode)),
              std::string::npos)
        << message;
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::string key = " slot" + std::to_string(slot) + "_";
        EXPECT_NE(message.find(key + "path=" + bench.paths()[slot] + " "), std::string::npos)
            << message;
        EXPECT_NE(message.find(key + "sha256="), std::string::npos) << message;
    }
}

class VerifyBoard : public ::testing::TestWithParam<variants::BoardVariant> {
  protected:
    const BoardKind &kind() const { return reliability::board_kind(GetParam().name); }
};

// Right after an update: every slot identical, and the board only read.
TEST_P(VerifyBoard, AfterAnUpdateEverySlotIsIdenticalAndNothingIsWritten) {
    UpdateWorkspace bench(kind());
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    const BoardState before = board_state(bench);
    const e2e::RunResult r = verify(bench);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(slot_lines(r), identical_lines(bench)) << r;
    EXPECT_EQ(describe(first_foreign_write(kind(), bench.workspace.trace())), "none");
    EXPECT_TRUE(board_state(bench) == before) << "the memory or the module ids changed";
    expect_one_record(bench, "identical", 0);
}

// One byte of slot 1 spoilt: that slot is named with the offset and both
// bytes, the three others are identical.
TEST_P(VerifyBoard, OneChangedByteIsNamedWithItsOffsetAndBothValues) {
    constexpr size_t kOffset = 1234;
    UpdateWorkspace bench(kind());
    bench.make_board();
    store_images(bench);
    spoil_byte(bench, 1, kOffset);
    const unsigned expected = e2e::read_file(bench.paths()[1]).at(kOffset);
    const e2e::RunResult r = verify(bench);
    EXPECT_EQ(r.exitCode, 6) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(slot_lines(r), identical_line(bench, 0) + "Module 1 : " + bench.paths()[1] +
                                 " differs at 0x000004D2: expected " + hex_byte(expected) +
                                 ", read " + hex_byte(expected ^ 0xFF) + " (1 byte differs)\n" +
                                 identical_line(bench, 2) + identical_line(bench, 3))
        << r;
    EXPECT_EQ(describe(first_foreign_write(kind(), bench.workspace.trace())), "none");
    expect_one_record(bench, "differs", 6);
}

INSTANTIATE_TEST_SUITE_P(Variants, VerifyBoard, ::testing::ValuesIn(variants::kBoardVariants),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Boards that cannot be read ---------------------------------------------------

struct ReadFailureCase {
    const char *name;
    const char *kind;
    reliability::Map faults;
    size_t slot;       // where the read fails
    const char *where; // the offset within the slot's image, as printed
    const char *why;
    const char *engineLine = ""; // what the engine says first on standard error
};

void PrintTo(const ReadFailureCase &c, std::ostream *os) {
    *os << c.name;
}

const char *const kRefused = "the driver refused a read request";
const char *const kBusy = "the memory controller stayed busy";

class VerifyReadFailure : public ::testing::TestWithParam<ReadFailureCase> {};

// Exit 4 and one line that names the slot and the offset; the slots before
// it are compared, the slot itself is never reported identical, and the
// record says "failed".
TEST_P(VerifyReadFailure, EndsWithFourNamingSlotAndOffset) {
    const ReadFailureCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    bench.make_board();
    store_images(bench);
    bench.set_faults(c.faults);
    const e2e::RunResult r = verify(bench);
    EXPECT_EQ(r.exitCode, 4) << r;
    std::string compared;
    for (size_t slot = 0; slot < c.slot; ++slot) {
        compared += identical_line(bench, slot);
    }
    EXPECT_EQ(slot_lines(r), compared) << r;
    EXPECT_EQ(r.err, std::string(c.engineLine) + "Module " + std::to_string(c.slot) +
                         " : cannot read the board at " + c.where + " of " + bench.paths()[c.slot] +
                         ": " + c.why + "\n")
        << r;
    EXPECT_EQ(describe(first_foreign_write(bench.kind(), bench.workspace.trace())), "none");
    expect_one_record(bench, "failed", 4);
}

std::vector<ReadFailureCase> read_failure_cases() {
    // KORVEL: the raw reads are refused from the 1,000th byte of slot 1 on
    // (the verification's raw reads are the data reads, one per byte): the
    // memory holds the images, and the bytes the refused reads leave behind
    // must not pass for them.
    const std::string korvelAfter = std::to_string(zirnsim::kImageSize[0] + 1000);
    return {
        {"KorvelRefusedRawRead",
         "korvel_10k10_chip",
         {{"refuse", "RAW_READ"}, {"refuse_after", korvelAfter}},
         1,
         "0x000003E8",
         kRefused},
        {"KorvelRefusedFromTheStart",
         "korvel_10k20_sector",
         {{"refuse", "RAW_READ"}},
         0,
         "0x00000000",
         kRefused},
        {"KorvelRefusedAddress",
         "korvel_10k20_chip",
         {{"refuse", "RAW_WRITE"}},
         0,
         "0x00000000",
         kRefused},
        {"LundraADataRegister", "lundra_a", {{"fail_read", "0x40C"}}, 0, "0x00000000", kRefused},
        {"LundraBDataRegister", "lundra_b", {{"fail_read", "0x428"}}, 0, "0x00000000", kRefused},
        {"LundraBStatusUnreadable",
         "lundra_b",
         {{"fail_read", "0x420"}},
         0,
         "0x00000000",
         kRefused,
         "Board 0: the flash controller's status register at 0x420 cannot be read "
         "(error -1)\n"},
        {"LundraANeverReady", "lundra_a", {{"flash_ready_stuck", "1"}}, 0, "0x00000000", kBusy},
        {"PellanDataRegister", "pellan", {{"fail_read", "0x444"}}, 0, "0x00000000", kRefused},
        {"PellanStatusUnreadable",
         "pellan",
         {{"fail_read", "0x440"}},
         0,
         "0x0000003F",
         kRefused,
         "Board 0: the EPCS controller's status register at 0x440 cannot be read (error -1)\n"},
        {"PellanNeverIdle", "pellan", {{"epcs_busy_stuck", "1"}}, 0, "0x0000003F", kBusy},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, VerifyReadFailure, ::testing::ValuesIn(read_failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Images of unexpected sizes ---------------------------------------------------

struct SizeCase {
    const char *name;
    const char *kind;
    size_t imageSize;
    std::string suffix;       // after "identical" on each slot's line
    std::string slot0Differs; // the line of slot 0 with its byte 199,999 spoilt, or ""
};

class VerifySize : public ::testing::TestWithParam<SizeCase> {};

// With -F each image is compared where an update puts it, over what an
// update programs of it; a KORVEL image longer than 200,000 bytes over its
// first 200,000, and the line says so.
TEST_P(VerifySize, ComparesWhatAnUpdateProgramsWithForce) {
    const SizeCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind), c.imageSize, true);
    bench.make_board();
    store_images(bench);
    e2e::RunResult r = verify(bench);
    EXPECT_EQ(r.exitCode, 0) << r;
    std::string lines;
    for (size_t slot = 0; slot < 4; ++slot) {
        lines += identical_line(bench, slot, c.suffix);
    }
    EXPECT_EQ(slot_lines(r), lines) << r;
    if (!c.suffix.empty()) {
        // The record names the part compared as an update's start record
        // names the part programmed.
        const auto records = verify_records(bench);
        ASSERT_EQ(records.size(), 1U);
        EXPECT_NE(
            records[0].message.find(" slot3_programmed_bytes=200000 slot3_programmed_sha256="),
            std::string::npos)
            << records[0].message;
    }
    if (c.slot0Differs.empty()) {
        return;
    }
    spoil_byte(bench, 0, 199999);
    r = verify(bench);
    EXPECT_EQ(r.exitCode, 6) << r;
    const unsigned expected = e2e::read_file(bench.paths()[0]).at(199999);
    EXPECT_EQ(slot_lines(r).substr(0, slot_lines(r).find('\n') + 1),
              "Module 0 : " + bench.paths()[0] + " differs at 0x00030D3F: expected " +
                  hex_byte(expected) + ", read " + hex_byte(expected ^ 0xFF) + " (1 byte differs)" +
                  c.slot0Differs + "\n")
        << r;
}

// Without -F an image of another size stops the run before the board is
// read: "Abort.", exit 3, no record.
TEST(VerifySize, WithoutForceAWrongSizeAborts) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"), 14750, false);
    bench.make_board();
    const e2e::RunResult r = verify(bench);
    EXPECT_EQ(r.exitCode, 3) << r;
    EXPECT_TRUE(r.out.ends_with("does not have the expected size.\n\33[0mAbort.\n")) << r;
    EXPECT_EQ(r.out.find(kHeader), std::string::npos) << r;
    EXPECT_FALSE(reliability::writes_to_board(bench.workspace.trace()));
    EXPECT_TRUE(bench.workspace.audit_log().empty());
}

// A board of a type that is not served is shown and turned away (2); no
// record, nothing read or written beyond the display's requests.
TEST(VerifySize, ABoardNotServedIsTurnedAwayWithoutARecord) {
    e2e::Workspace workspace;
    workspace.make_rack({e2e::board(0, 2)});
    const std::string image = workspace.image("m.rbf", 1, "SC10");
    const e2e::RunResult r = workspace.setzirn(
        {"-b", "0", "--verify", "-f", image, "-f", image, "-f", image, "-f", image}, true);
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_EQ(r.out.find(kHeader), std::string::npos) << r;
    for (const TraceRecord &record : workspace.trace()) {
        EXPECT_TRUE(record.request == Request::GetBoardType ||
                    record.request == Request::GetModulesId)
            << zirnsim::format_trace_line(record);
    }
    EXPECT_TRUE(workspace.audit_log().empty());
}

const std::string kCut = "; first 200000 of 250000 bytes compared";

INSTANTIATE_TEST_SUITE_P(
    Images, VerifySize,
    ::testing::Values(SizeCase{"KorvelLongerThanProgrammed", "korvel_10k10_chip", 250000, kCut,
                               kCut},
                      SizeCase{"KorvelShort", "korvel_10k20_sector", 10000, "", ""},
                      SizeCase{"LundraNotWholeWords", "lundra_b", 158226, "", ""},
                      SizeCase{"LundraShort", "lundra_a", 1001, "", ""},
                      SizeCase{"PellanAnySize", "pellan", 70001, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Images and command lines refused -----------------------------------------------

class VerifyEmptyImage : public ::testing::TestWithParam<std::tuple<const char *, bool>> {};

// An empty image is refused before the board is read, on every board type,
// with and without -F: exit 3, no record, nothing read but the display's.
TEST_P(VerifyEmptyImage, IsRefusedBeforeTheBoardIsRead) {
    const auto &[kind, force] = GetParam();
    UpdateWorkspace bench(reliability::board_kind(kind), reliability::board_kind(kind).imageSize,
                          force);
    bench.make_board();
    e2e::write_file(bench.paths()[2], {});
    bench.workspace.guard(bench.paths()[2]);
    const e2e::RunResult r = verify(bench);
    EXPECT_EQ(r.exitCode, 3) << r;
    EXPECT_TRUE(r.out.ends_with("Abort.\n")) << r;
    if (force || bench.kind().engine == Engine::Pellan) {
        EXPECT_TRUE(r.err.ends_with("Module 2 : image file " + bench.paths()[2] + " is empty\n"))
            << r;
    } else {
        // Without -F the size check, which comes first, refuses it.
        EXPECT_NE(r.out.find("Module 2 : RBF file " + bench.paths()[2] +
                             " does not have the expected size."),
                  std::string::npos)
            << r;
    }
    for (const TraceRecord &record : bench.workspace.trace()) {
        EXPECT_TRUE(record.request == Request::GetBoardType ||
                    record.request == Request::GetModulesId ||
                    (record.request == Request::Read && record.offset == 0x400))
            << zirnsim::format_trace_line(record);
    }
    EXPECT_TRUE(bench.workspace.audit_log().empty());
}

INSTANTIATE_TEST_SUITE_P(Boards, VerifyEmptyImage,
                         ::testing::Combine(::testing::Values("korvel_10k10_chip", "lundra_a",
                                                              "pellan"),
                                            ::testing::Values(true, false)),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, bool>> &info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_forced" : "_unforced");
                         });

struct VerifyTypoCase {
    const char *name;
    std::vector<std::string> args; // in front of the verification's own
    const char *out;
    const char *err;
};

void PrintTo(const VerifyTypoCase &c, std::ostream *os) {
    *os << c.name;
}

class VerifyTypo : public ::testing::TestWithParam<VerifyTypoCase> {};

// The strict reading of an update's command line holds for a verification:
// it would compare the wrong board, or the right one with a check the
// operator meant that was not understood.
TEST_P(VerifyTypo, IsRefusedBeforeTheBoardIsOpened) {
    const VerifyTypoCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind("korvel_10k20_chip"));
    bench.make_board();
    std::vector<std::string> args = c.args;
    const std::vector<std::string> own = verify_args(bench);
    args.insert(args.end(), own.begin() + 2, own.end()); // --verify and the images
    reliability::expect_refused_before_the_board(bench, args, c.out, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, VerifyTypo,
    ::testing::Values(
        VerifyTypoCase{
            "LetterOForZero", {"-b", "O"}, "", "'O' is not a board index from 0 to 15\n"},
        VerifyTypoCase{"Index256", {"-b", "256"}, "", "'256' is not a board index from 0 to 15\n"},
        VerifyTypoCase{"UnknownLetter",
                       {"-n", "-b", "0"},
                       "unknown option: n\n",
                       "unknown option -n: the verification is not started\n"},
        VerifyTypoCase{"UnknownLongOption",
                       {"--dry-run", "-b", "0"},
                       "unknown option: --dry-run\n",
                       "unknown option --dry-run: the verification is not started\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- One board, one run at a time ---------------------------------------------------

std::string text_of(const std::filesystem::path &file) {
    const std::vector<uint8_t> bytes = e2e::read_file(file);
    return {bytes.begin(), bytes.end()};
}

const char *const kBusyVerify = "Board 0 is in use by another process\n";
const char *const kBusyUpdate = "Board 0 is being updated by another process\n";

// Starts `args` on board 0, which stops itself (the simulator's SIGSTOP) at
// its 3,000th request and so holds the board as long as the test wants.
pid_t start_holder(UpdateWorkspace &bench, const std::vector<std::string> &args) {
    zirnsim::BoardSpec spec = e2e::board(0, bench.kind().type);
    spec.options = bench.kind().options;
    const std::vector<uint8_t> memory =
        e2e::read_file(zirnsim::board_memory_file(bench.workspace.rack_dir(), 0));
    bench.set_faults({{"signal_after", "3000"}, {"signal", "STOP"}});
    const pid_t holder = bench.workspace.start_setzirn(args, "holder");
    if (holder <= 0) {
        return holder;
    }
    int status = 0;
    if (waitpid(holder, &status, WUNTRACED) != holder || !WIFSTOPPED(status)) {
        ADD_FAILURE() << "the first run ended before it held the board";
        return -1;
    }
    return holder;
}

// A verification while an update runs, and an update or a second
// verification while a verification runs: each is turned away with 5
// before it writes anything; the run that holds the board completes.
TEST(VerifyConcurrency, VerificationWhileAnUpdateRunsIsTurnedAway) {
    reliability::no_core_files();
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    const pid_t holder = start_holder(bench, bench.update_args());
    ASSERT_GT(holder, 0);
    const e2e::RunResult second = verify(bench);
    EXPECT_EQ(second.exitCode, 5) << second;
    EXPECT_EQ(second.err, kBusyVerify) << second;
    EXPECT_EQ(second.out.find(kHeader), std::string::npos) << second;
    EXPECT_FALSE(reliability::writes_to_board(bench.workspace.trace()));
    ASSERT_EQ(kill(holder, SIGCONT), 0);
    EXPECT_EQ(e2e::wait_exit_code(holder), 0) << text_of(bench.workspace.dir() / "holder.out");
    EXPECT_TRUE(verify_records(bench).empty());
    EXPECT_TRUE(bench.memory_holds_images());
}

TEST(VerifyConcurrency, UpdateOrVerificationWhileAVerificationRunsIsTurnedAway) {
    reliability::no_core_files();
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    store_images(bench);
    const BoardState before = board_state(bench);
    const pid_t holder = start_holder(bench, verify_args(bench));
    ASSERT_GT(holder, 0);

    const e2e::RunResult verification = verify(bench);
    EXPECT_EQ(verification.exitCode, 5) << verification;
    EXPECT_EQ(verification.err, kBusyVerify) << verification;
    EXPECT_FALSE(reliability::writes_to_board(bench.workspace.trace()));

    std::filesystem::remove(bench.workspace.trace_file());
    const e2e::RunResult update = bench.workspace.setzirn(bench.update_args(), true);
    EXPECT_EQ(update.exitCode, 5) << update;
    EXPECT_EQ(update.err, kBusyUpdate) << update;
    EXPECT_FALSE(reliability::writes_to_board(bench.workspace.trace()));

    ASSERT_EQ(kill(holder, SIGCONT), 0);
    EXPECT_EQ(e2e::wait_exit_code(holder), 0) << text_of(bench.workspace.dir() / "holder.out")
                                              << text_of(bench.workspace.dir() / "holder.err");
    EXPECT_TRUE(board_state(bench) == before);
    expect_one_record(bench, "identical", 0);
}

// --- On a terminal ------------------------------------------------------------------

// The slot being read shows how far it has got, in place, and the line is
// wiped before the slot's own line; through a pipe none of it is printed
// (the other tests).
TEST(VerifyOnATerminal, TheReadingShowsItsProgressInPlace) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k20_chip"));
    bench.make_board();
    store_images(bench);
    const e2e::RunResult r = reliability::run_on_terminal(bench, verify_args(bench));
    EXPECT_EQ(r.exitCode, 0) << r;
    // 28,941 bytes in blocks of 4,096: 14 % after the first.
    EXPECT_NE(r.out.find("\rModule 0 : reading  14%\rModule 0 : reading  28%"), std::string::npos)
        << r;
    const std::string wiped =
        "\r" + std::string(std::strlen("Module 3 : reading 100%"), ' ') + "\r";
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::string line = "Module " + std::to_string(slot) + " : " + bench.paths()[slot] +
                                 " identical\r\n"; // the terminal ends lines with \r\n
        EXPECT_NE(r.out.find(" : reading 100%" + wiped + line), std::string::npos) << r;
    }
}

// --- Signals ------------------------------------------------------------------------

struct VerifySignalCase {
    const char *kind;
    const char *signalName;
    int signal;
};

void PrintTo(const VerifySignalCase &c, std::ostream *os) {
    *os << "SIG" << c.signalName << " on " << c.kind;
}

class SignalDuringVerification : public ::testing::TestWithParam<VerifySignalCase> {
  protected:
    void SetUp() override { reliability::no_core_files(); }
};

// The signal arrives at the board's 2,000th request, in slot 0: the reading
// stops before slot 3 and the process ends by that signal, quietly, with no
// record and the board as it was.
TEST_P(SignalDuringVerification, StopsTheReadingAndEndsByTheSignal) {
    const VerifySignalCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    bench.make_board();
    store_images(bench);
    const BoardState before = board_state(bench);
    bench.set_faults({{"signal_after", "2000"}, {"signal", c.signalName}});
    const e2e::RunResult r = verify(bench);
    EXPECT_EQ(r.exitCode, 128 + c.signal) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_NE(r.out.find(kHeader), std::string::npos) << r;
    EXPECT_EQ(slot_lines(r).find("Module 3"), std::string::npos) << r;
    // The trace ends where the signal came (the rest of it dies with the
    // process): what the reading does on a stop is the engine tests' part.
    EXPECT_EQ(describe(first_foreign_write(bench.kind(), bench.workspace.trace())), "none");
    EXPECT_TRUE(board_state(bench) == before);
    EXPECT_TRUE(verify_records(bench).empty());
}

std::vector<VerifySignalCase> verify_signal_cases() {
    std::vector<VerifySignalCase> cases;
    for (const char *kind : {"korvel_10k10_chip", "lundra_b", "pellan"}) {
        for (const auto &[name, number] : reliability::kHeldSignals) {
            cases.push_back({kind, name, number});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Engines, SignalDuringVerification,
                         ::testing::ValuesIn(verify_signal_cases()),
                         [](const ::testing::TestParamInfo<VerifySignalCase> &info) {
                             return std::string(info.param.kind) + "_" + info.param.signalName;
                         });

} // namespace
