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

#include "parts.h"
#include "rack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zirnsim {

namespace {

constexpr unsigned kMaxCostDoublings = 20; // far beyond kIdlePollMaxCost / kRequestCost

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

std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        items.push_back(item);
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return items;
}

uint32_t parse_offset(std::string_view text) {
    const auto offset = parse_number(text);
    if (!offset || *offset < 0 || *offset > UINT32_MAX) {
        throw std::invalid_argument("fail_read: '" + std::string(text) +
                                    "' is not a register offset");
    }
    return static_cast<uint32_t>(*offset);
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
bool carry_out(BoardModel &model, const BoardContext &context, const DriverFaults &faults,
               TraceRecord &r, void *argument) {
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
        if (read_fails(faults, r.offset) || !model.read(r.bar, r.width, r.offset, value)) {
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

DriverFaults parse_driver_faults(const Settings &settings) {
    DriverFaults faults;
    faults.missing = settings.fault("missing", 0) != 0;
    if (const auto it = settings.faults.find("refuse"); it != settings.faults.end()) {
        for (const auto name : split_list(it->second)) {
            const auto kind = request_from_name(name);
            if (!kind || *kind == Request::Unknown) {
                throw std::invalid_argument(
                    "refuse: '" + std::string(name) +
                    "' is not one of MODULES_ID, BOARD_TYPE, READ, WRITE, RAW_READ, RAW_WRITE");
            }
            faults.refuse[static_cast<size_t>(*kind)] = true;
        }
    }
    const int64_t after = settings.fault("refuse_after", 0);
    if (after < 0) {
        throw std::invalid_argument("refuse_after: must not be negative");
    }
    faults.refuse_after = static_cast<uint64_t>(after);
    const int64_t positive = settings.fault("positive_result", 0);
    if (settings.has_fault("positive_result") && (positive <= 0 || positive > INT32_MAX)) {
        throw std::invalid_argument("positive_result: must be a number above 0");
    }
    faults.positive_result = static_cast<int>(positive);
    if (const auto it = settings.faults.find("fail_read"); it != settings.faults.end()) {
        for (const auto offset : split_list(it->second)) {
            faults.fail_read.push_back(parse_offset(offset));
        }
    }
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
            !carry_out(target.model, target.context, target.board.faults, r, argument)) {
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
