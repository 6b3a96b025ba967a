// Verification (--verify), end to end over the seven board variants: a board
// compared with four images is only read, never written; a byte that differs
// is named with its slot, offset and both values; a board that cannot be
// read fails with 4, never "identical"; the board's lock and the held
// signals keep a verification and an update of one board apart.
#include "reliability/support.h"

#include <csignal>
#include <sys/wait.h>

namespace {

using reliability::BoardKind;
using reliability::Engine;
using reliability::UpdateWorkspace;
using zirnsim::Request;
using zirnsim::TraceRecord;

const std::string kHeader = "\nComparing the configuration memory with the images:\n";

// The requests that put a memory into read mode and select what is read:
// the only writes a verification may make.
constexpr uint32_t kKorvelCycleRegister = 0x0;
constexpr uint32_t kKorvelReadAddressRegister = 0x4;
constexpr std::array<uint32_t, 3> kKorvelReadModeCycles = {0xAA005555, 0x55002AAA, 0xF0005555};
constexpr uint32_t kLundraAddressA = 0x408;
constexpr uint32_t kLundraControlA = 0x404;
constexpr uint32_t kLundraReadA = 8;
constexpr uint32_t kLundraAddressB = 0x424;
constexpr uint32_t kLundraControlB = 0x420;
constexpr uint32_t kLundraReadB = 2;
constexpr uint32_t kPellanCommand = 0x440;
constexpr uint32_t kPellanSelect = 0x448;
constexpr uint32_t kPellanReadMode = 0x09;
constexpr uint32_t kPellanLeaveMode = 0x01;
constexpr std::array<uint32_t, 5> kPellanSelectValues = {0x00, 0x03, 0x05, 0x07, 0x09};

bool is_read_request(const BoardKind &kind, const TraceRecord &r) {
    const auto one_of = [&](auto values) {
        return std::find(values.begin(), values.end(), r.value) != values.end();
    };
    switch (kind.engine) {
    case Engine::Korvel:
        return r.request == Request::RawWrite &&
               (r.offset == kKorvelReadAddressRegister ||
                (r.offset == kKorvelCycleRegister && one_of(kKorvelReadModeCycles)));
    case Engine::Lundra:
        if (r.request != Request::Write) {
            return false;
        }
        return kind.lundraLayoutB ? r.offset == kLundraAddressB ||
                                        (r.offset == kLundraControlB && r.value == kLundraReadB)
                                  : r.offset == kLundraAddressA ||
                                        (r.offset == kLundraControlA && r.value == kLundraReadA);
    case Engine::Pellan:
        return r.request == Request::Write &&
               ((r.offset == kPellanSelect && one_of(kPellanSelectValues)) ||
                (r.offset == kPellanCommand &&
                 (r.value == kPellanReadMode || r.value == kPellanLeaveMode)));
    }
    return false;
}

// The first request that writes something other than a read-mode or
// selection request (an erase, a program, a load, a reload), if any.
std::optional<TraceRecord> first_foreign_write(const BoardKind &kind,
                                               const std::vector<TraceRecord> &trace) {
    for (const TraceRecord &r : trace) {
        const bool writes = r.request == Request::Write || r.request == Request::RawWrite;
        if (writes && !is_read_request(kind, r)) {
            return r;
        }
    }
    return std::nullopt;
}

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
};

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
    EXPECT_EQ(r.err, "Module " + std::to_string(c.slot) + " : cannot read the board at " + c.where +
                         " of " + bench.paths()[c.slot] + ": " + c.why + "\n")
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
        {"LundraBStatusNeverReady", "lundra_b", {{"fail_read", "0x420"}}, 0, "0x00000000", kBusy},
        {"PellanDataRegister", "pellan", {{"fail_read", "0x444"}}, 0, "0x00000000", kRefused},
        {"PellanStatusNeverIdle", "pellan", {{"fail_read", "0x440"}}, 0, "0x0000003F", kBusy},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, VerifyReadFailure, ::testing::ValuesIn(read_failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
