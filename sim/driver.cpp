// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The board driver: request decoding, generic faults, costs and the trace.
//
// Idle-poll acceleration: a tool that waits for a status bit reads the same
// register back to back. Each request costs parts::kRequestCost of virtual
// time, so a bit that never changes keeps a 60 to 120 s wait busy for about
// a hundred million requests. When the same read (same board, kind, BAR,
// width and offset) repeats with nothing else between, the first
// parts::kIdlePollStep repeats cost kRequestCost each, and the cost then
// doubles after every further kIdlePollStep repeats, up to
// parts::kIdlePollMaxCost. A healthy poll of a few milliseconds is thus
// modelled to within microseconds, and a stuck one reaches a two-minute limit
// in about 10^5 requests. Any other request ends the run of repeats.
#include "driver.h"

#include "known_settings.h"
#include "parts.h"
#include "rack.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace zirnsim {

namespace {

constexpr unsigned kMaxCostDoublings = 20; // far beyond kIdlePollMaxCost / kRequestCost
constexpr int64_t kNanosPerSecond = 1000000000;

// --- Chaos scripts ------------------------------------------------------------
// Fed bytes: the record layout of ChaosSource::from_bytes.
constexpr size_t kChaosRecordBytes = 8;
constexpr unsigned kChaosActionMask = 0x3;
constexpr unsigned kChaosGapShiftShift = 4;
constexpr unsigned kChaosMaxRepeatExponent = 24;
// The generator: bits 31..0 of a draw are the value; bits 35..32 all zero
// make a failing read (one in sixteen); bits 39..36 choose the class of the
// run's length, the bits above it the length within the class:
//   classes 0..9    one read
//   classes 10..12  1 to kShortRunMax reads
//   classes 13..14  1 to kLongRunMax reads
//   class 15        2^10 to 2^22 reads: a value stuck past any time limit
constexpr unsigned kDrawFailShift = 32;
constexpr uint64_t kDrawFailMask = 0xF;
constexpr unsigned kDrawRunClassShift = 36;
constexpr uint64_t kDrawRunClassMask = 0xF;
constexpr unsigned kDrawRunLengthShift = 40;
constexpr uint64_t kFirstShortRunClass = 10;
constexpr uint64_t kFirstLongRunClass = 13;
constexpr uint64_t kStuckRunClass = 15;
constexpr uint64_t kShortRunMax = 16;
constexpr uint64_t kLongRunMax = 1024;
constexpr unsigned kStuckRunMinExponent = 10;
constexpr unsigned kStuckRunExponents = 13;

// The bytes a test feeds, for every board; none while nothing is fed.
constinit std::unique_ptr<ChaosSource> g_fed_chaos;

// Register access record as the driver sees it: four 32-bit words in host
// order, the value of a read coming back in word 1.
struct Record {
    uint32_t bar;
    uint32_t width;
    uint32_t offset;
    uint32_t value;
};
static_assert(sizeof(Record) == kDriverWriteRecordBytes);

bool is_read(Request r) {
    return r == Request::Read || r == Request::RawRead;
}

// A fault of the driver, which every board takes, through its row.
consteval const SettingRow &fault(std::string_view key) {
    return known_setting(kEveryBoard, SettingKind::Fault, key);
}

uint32_t parse_word(const SettingRow &row, std::string_view text) {
    return static_cast<uint32_t>(setting_number(row, text));
}

// "OFFSET:MASK:VALUE"
StuckBits parse_stuck_bits(std::string_view text) {
    constexpr const SettingRow &row = fault("stuck_bits");
    const size_t first = text.find(':');
    const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) {
        throw std::invalid_argument(setting_prefix(row.kind, row.key) + "'" + std::string(text) +
                                    "' is not OFFSET:MASK:VALUE");
    }
    return {parse_word(row, text.substr(0, first)),
            parse_word(row, text.substr(first + 1, second - first - 1)),
            parse_word(row, text.substr(second + 1))};
}

std::optional<uint64_t> optional_count(const Settings &settings, const SettingRow &row) {
    const auto count = settings.number(row);
    return count ? std::optional<uint64_t>(static_cast<uint64_t>(*count)) : std::nullopt;
}

// splitmix64: one word of state, good statistics, and the same numbers on
// every machine.
uint64_t splitmix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

ChaosRecord generated_record(uint64_t &state) {
    const uint64_t draw = splitmix64(state);
    ChaosRecord record;
    record.value = static_cast<uint32_t>(draw);
    record.action =
        ((draw >> kDrawFailShift) & kDrawFailMask) == 0 ? ChaosAction::Fail : ChaosAction::Replace;
    const uint64_t run_class = (draw >> kDrawRunClassShift) & kDrawRunClassMask;
    const uint64_t length = draw >> kDrawRunLengthShift;
    if (run_class < kFirstShortRunClass) {
        record.repeat = 1;
    } else if (run_class < kFirstLongRunClass) {
        record.repeat = 1 + length % kShortRunMax;
    } else if (run_class < kStuckRunClass) {
        record.repeat = 1 + length % kLongRunMax;
    } else {
        record.repeat = uint64_t{1} << (kStuckRunMinExponent + length % kStuckRunExponents);
    }
    return record;
}

uint64_t little_endian(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (size_t i = bytes.size(); i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return value;
}

ChaosRecord decoded_record(std::span<const uint8_t, kChaosRecordBytes> bytes) {
    ChaosRecord record;
    record.action = static_cast<ChaosAction>(bytes[0] & kChaosActionMask);
    record.gap = little_endian(bytes.subspan<1, 2>()) << (bytes[0] >> kChaosGapShiftShift);
    record.value = static_cast<uint32_t>(little_endian(bytes.subspan<3, 4>()));
    record.repeat = uint64_t{1} << std::min<unsigned>(bytes[7], kChaosMaxRepeatExponent);
    return record;
}

// Advances the clock by the request's cost and keeps track of idle polls.
void charge(DriverPoll &poll, const TraceRecord &r) {
    const bool repeat = is_read(r.request) && poll.valid && poll.board == r.board &&
                        poll.request == r.request && poll.bar == r.bar && poll.width == r.width &&
                        poll.offset == r.offset;
    if (repeat) {
        ++poll.repeats;
    } else {
        poll = DriverPoll{is_read(r.request), r.board, r.request, r.bar, r.width, r.offset, 0};
    }
    clock_advance(idle_poll_cost(poll.repeats));
}

bool refused(const DriverBoard &board, Request kind) {
    const auto k = static_cast<size_t>(kind);
    return board.faults.refuse[k] && board.completed[k] >= board.faults.refuse_after;
}

bool read_fails(const DriverFaults &faults, uint32_t offset) {
    return std::find(faults.fail_read.begin(), faults.fail_read.end(), offset) !=
           faults.fail_read.end();
}

void apply_stuck_bits(const DriverFaults &faults, uint32_t offset, uint32_t &value) {
    for (const StuckBits &stuck : faults.stuck_bits) {
        if (stuck.offset == offset) {
            value = (value & ~stuck.mask) | (stuck.value & stuck.mask);
        }
    }
}

// The chaos script that the board's reads follow, if any: the fed bytes
// before the board's own generator.
ChaosSource *chaos_of(DriverBoard &board) {
    if (g_fed_chaos) {
        return g_fed_chaos.get();
    }
    if (!board.faults.chaos_seed) {
        return nullptr;
    }
    if (!board.chaos) {
        board.chaos = ChaosSource::seeded(*board.faults.chaos_seed);
    }
    return &*board.chaos;
}

// The end that kill_after asks for: the trace so far is written, the rest
// of the process goes as it would under a real kill (unflushed output is
// lost, the board keeps what it was given).
[[noreturn]] void kill_process() {
    trace_flush();
    std::raise(SIGKILL);
    std::abort(); // not reached: SIGKILL cannot be caught
}

// The signal that signal_after sends, raised in the process itself so that
// it arrives between two requests, exactly where the rack says. The trace
// so far is written first: the signal may end the process.
void send_signal(int signal) {
    trace_flush();
    std::raise(signal);
}

// Takes the words of a register request's record that the driver reads:
// three for a read (both encodings hand over no more), four for a write.
void decode_record(TraceRecord &r, const void *argument) {
    Record record{};
    std::memcpy(&record, argument,
                is_read(r.request) ? kDriverReadRecordBytes : kDriverWriteRecordBytes);
    r.bar = record.bar;
    r.width = record.width;
    r.offset = record.offset;
    r.value = is_read(r.request) ? 0 : record.value;
}

// Carries out one decoded request; answers true when the driver completed it.
// Outputs are written only on success.
bool carry_out(BoardModel &model, const BoardContext &context, DriverBoard &board, TraceRecord &r,
               void *argument) {
    switch (r.request) {
    case Request::GetModulesId:
        std::memcpy(argument, context.module_ids->data(), kDriverModuleIdsBytes);
        return true;
    case Request::GetBoardType:
        r.value = context.type;
        std::memcpy(argument, &r.value, kDriverBoardTypeBytes);
        return true;
    case Request::Read:
    case Request::RawRead: {
        uint32_t value = 0;
        bool ok =
            !read_fails(board.faults, r.offset) && model.read(r.bar, r.width, r.offset, value);
        if (ok) {
            apply_stuck_bits(board.faults, r.offset, value);
        }
        if (ChaosSource *chaos = chaos_of(board); chaos != nullptr) {
            ok = chaos->apply(ok, value);
        }
        if (!ok) {
            return false;
        }
        // The value goes into word 1; word 4 is neither read nor written.
        r.value = value;
        std::memcpy(argument, &value, kDriverReadResultBytes);
        return true;
    }
    case Request::Write:
    case Request::RawWrite:
        return model.write(r.bar, r.width, r.offset, r.value);
    case Request::Unknown:
        break;
    }
    return false;
}

} // namespace

ChaosSource ChaosSource::seeded(uint64_t seed) {
    ChaosSource source;
    source.generated_ = true;
    source.state_ = seed;
    return source;
}

ChaosSource ChaosSource::from_bytes(std::span<const uint8_t> bytes) {
    ChaosSource source;
    source.bytes_.assign(bytes.begin(), bytes.end());
    return source;
}

bool ChaosSource::next_record() {
    if (generated_) {
        record_ = generated_record(state_);
    } else if (bytes_.size() - position_ >= kChaosRecordBytes) {
        record_ = decoded_record(std::span<const uint8_t, kChaosRecordBytes>(
            bytes_.data() + position_, kChaosRecordBytes));
        position_ += kChaosRecordBytes;
    } else {
        has_record_ = false;
        return false;
    }
    has_record_ = true;
    return true;
}

bool ChaosSource::apply(bool ok, uint32_t &value) {
    while (!has_record_ || (record_.gap == 0 && record_.repeat == 0)) {
        if (!next_record()) {
            return ok; // the script is over: the board answers
        }
    }
    if (record_.gap > 0) {
        --record_.gap;
        return ok;
    }
    --record_.repeat;
    switch (record_.action) {
    case ChaosAction::Replace:
        value = record_.value;
        return true;
    case ChaosAction::Xor:
        value ^= record_.value;
        return ok;
    case ChaosAction::Or:
        value |= record_.value;
        return ok;
    case ChaosAction::Fail:
        return false;
    }
    return ok;
}

void driver_feed_chaos(std::span<const uint8_t> bytes) {
    g_fed_chaos =
        bytes.empty() ? nullptr : std::make_unique<ChaosSource>(ChaosSource::from_bytes(bytes));
}

Request classify_request(unsigned long number) {
    switch (number) {
    case kDriverGetModulesId:
        return Request::GetModulesId;
    case kDriverGetBoardType:
        return Request::GetBoardType;
    case kDriverRead:
        return Request::Read;
    case kDriverWrite:
        return Request::Write;
    case kDriverRawRead:
        return Request::RawRead;
    case kDriverRawWrite:
        return Request::RawWrite;
    default:
        return Request::Unknown;
    }
}

namespace {

struct SignalName {
    std::string_view name;
    int number;
};

constexpr std::array<SignalName, 7> kSignalNames = {{
    {"INT", SIGINT},
    {"TERM", SIGTERM},
    {"HUP", SIGHUP},
    {"QUIT", SIGQUIT},
    {"PIPE", SIGPIPE},
    {"STOP", SIGSTOP},
    {"TSTP", SIGTSTP},
}};
// The words that the fault's row allows are these names, in this order.
static_assert(
    [] {
        std::string_view rest = fault("signal").value.text;
        for (const auto &[name, number] : kSignalNames) {
            if (!rest.starts_with(name) ||
                (rest.size() > name.size() && rest[name.size()] != '|')) {
                return false;
            }
            rest.remove_prefix(std::min(rest.size(), name.size() + 1));
        }
        return rest.empty();
    }(),
    "kSignalNames and the row of the fault 'signal' name the same signals");

int signal_number(std::string_view name) {
    const auto *it = std::find_if(kSignalNames.begin(), kSignalNames.end(),
                                  [name](const SignalName &signal) { return signal.name == name; });
    return it->number; // the row allows no other name
}

} // namespace

DriverFaults parse_driver_faults(const Settings &settings) {
    DriverFaults faults;
    faults.missing = settings.flag(fault("missing"));
    faults.open_denied = settings.flag(fault("open_denied"));
    faults.node_owner_only = settings.flag(fault("node_owner_only"));
    for (const std::string_view name : settings.words(fault("refuse"))) {
        // The row's words are the trace's names of the requests.
        faults.refuse[static_cast<size_t>(*request_from_name(name))] = true;
    }
    faults.refuse_after = optional_count(settings, fault("refuse_after")).value_or(0);
    // 0, the driver's own answer, is what leaving the fault out gives.
    faults.positive_result =
        static_cast<int>(settings.number(fault("positive_result")).value_or(0));
    for (const int64_t offset : settings.numbers(fault("fail_read"))) {
        faults.fail_read.push_back(static_cast<uint32_t>(offset));
    }
    if (const auto items = settings.text(fault("stuck_bits"))) {
        for (const auto item : split_list(*items)) {
            faults.stuck_bits.push_back(parse_stuck_bits(item));
        }
    }
    faults.chaos_seed = optional_count(settings, fault("chaos_seed"));
    faults.kill_after = optional_count(settings, fault("kill_after"));
    faults.signal_after = optional_count(settings, fault("signal_after"));
    if (const auto name = settings.word(fault("signal"))) {
        faults.signal = signal_number(*name);
    }
    faults.wall_step = settings.number(fault("wall_step"));
    faults.wall_step_after = optional_count(settings, fault("wall_step_after")).value_or(0);
    return faults;
}

Nanos idle_poll_cost(uint64_t repeats) {
    if (repeats == 0) {
        return parts::kRequestCost;
    }
    const uint64_t doublings =
        std::min<uint64_t>((repeats - 1) / parts::kIdlePollStep, kMaxCostDoublings);
    return std::min(parts::kRequestCost << doublings, parts::kIdlePollMaxCost);
}

int driver_request(const DriverTarget &target, unsigned long number, void *argument) {
    if (target.board.faults.kill_after &&
        target.board.requests >= *target.board.faults.kill_after) {
        kill_process();
    }
    if (target.board.faults.signal_after &&
        target.board.requests == *target.board.faults.signal_after) {
        send_signal(target.board.faults.signal);
    }
    if (target.board.faults.wall_step &&
        target.board.requests == target.board.faults.wall_step_after) {
        clock_step_wall(*target.board.faults.wall_step * kNanosPerSecond);
    }
    ++target.board.requests;
    TraceRecord r;
    r.time = clock_now();
    r.board = target.index;
    r.request = classify_request(number);

    int error = 0;
    if (r.request == Request::Unknown) {
        r.value = static_cast<uint32_t>(number);
        error = ENOTTY;
    } else if (argument == nullptr) {
        error = EFAULT;
    } else {
        if (r.request != Request::GetModulesId && r.request != Request::GetBoardType) {
            decode_record(r, argument);
        }
        if (refused(target.board, r.request) ||
            !carry_out(target.model, target.context, target.board, r, argument)) {
            error = EIO;
        }
    }
    if (error == 0) {
        ++target.board.completed[static_cast<size_t>(r.request)];
        r.result = target.board.faults.positive_result;
    } else {
        r.result = -1;
    }
    charge(target.poll, r);
    if (trace_enabled()) {
        trace_record(r);
    }
    if (error != 0) {
        errno = error;
    }
    return r.result;
}

int driver_ioctl(Rack &rack, uint8_t index, unsigned long number, void *argument) {
    BoardModel *model = rack.board(index);
    if (model == nullptr) {
        errno = ENODEV;
        return -1;
    }
    return driver_request(
        {index, *model, rack.context(index), rack.driver_board(index), rack.driver_poll()}, number,
        argument);
}

} // namespace zirnsim
