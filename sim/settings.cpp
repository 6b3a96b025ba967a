// Board settings (options and faults of the rack description), the family
// of each board type and the model that serves it.
#include "board.h"
#include "parts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zirnsim {

namespace {

// Anything but a number in a setting is a mistake in the rack description,
// which the user wants to hear about rather than have a silent default take
// its place.
int64_t setting_number(std::string_view key, const std::string &text) {
    const auto value = parse_number(text);
    if (!value) {
        throw std::invalid_argument("setting '" + std::string(key) + "': '" + text +
                                    "' is not a number");
    }
    return *value;
}

int64_t lookup(const std::map<std::string, std::string> &map, std::string_view key,
               int64_t fallback) {
    const auto it = map.find(std::string(key));
    return it == map.end() ? fallback : setting_number(key, it->second);
}

} // namespace

namespace parts {

namespace {

// Large enough for any slow board one may want to try, small enough that
// no operation time overflows: the longest maximum, 561 s, times this stays
// far below 2^64 ns.
constexpr int64_t kMaxTimingFactor = 1000000;

constexpr std::array<std::pair<std::string_view, OperationKind>, 3> kKindNames = {{
    {"erase", OperationKind::Erase},
    {"program", OperationKind::Program},
    {"load", OperationKind::Load},
}};

// "erase,load": the kinds of operation that the factor slows.
std::array<bool, 3> slowed_kinds(std::string_view text) {
    std::array<bool, 3> slowed{};
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        const auto it = std::find_if(kKindNames.begin(), kKindNames.end(),
                                     [name](const auto &entry) { return entry.first == name; });
        if (it == kKindNames.end()) {
            throw std::invalid_argument("option 'timing_factor_on': '" + std::string(name) +
                                        "' is none of erase, program, load");
        }
        slowed[static_cast<size_t>(it->second)] = true;
        if (comma == std::string_view::npos) {
            return slowed;
        }
        text.remove_prefix(comma + 1);
    }
}

} // namespace

Timing timing_of(const Settings *settings) {
    Timing timing;
    if (settings == nullptr) {
        return timing;
    }
    if (const auto it = settings->options.find("timing"); it != settings->options.end()) {
        if (it->second == "max") {
            timing.max = true;
        } else if (it->second != "typical") {
            throw std::invalid_argument("option 'timing': '" + it->second +
                                        "' is neither 'typical' nor 'max'");
        }
    }
    if (settings->has_option("timing_factor")) {
        const int64_t factor = settings->option("timing_factor", 1);
        if (factor < 1 || factor > kMaxTimingFactor) {
            throw std::invalid_argument(
                "option 'timing_factor': must be a whole number from 1 to " +
                std::to_string(kMaxTimingFactor));
        }
        timing.factor = static_cast<uint64_t>(factor);
    }
    if (const auto it = settings->options.find("timing_factor_on"); it != settings->options.end()) {
        timing.slowed = slowed_kinds(it->second);
    }
    return timing;
}

Nanos duration(Operation operation, const Timing &timing) {
    const OperationTime &row = operation_time(operation);
    const bool slowed = timing.slowed[static_cast<size_t>(row.kind)];
    return (timing.max ? row.max : row.typical) * (slowed ? timing.factor : 1);
}

} // namespace parts

std::optional<int64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool Settings::has_option(std::string_view key) const {
    return options.find(std::string(key)) != options.end();
}

bool Settings::has_fault(std::string_view key) const {
    return faults.find(std::string(key)) != faults.end();
}

int64_t Settings::option(std::string_view key, int64_t fallback) const {
    return lookup(options, key, fallback);
}

int64_t Settings::fault(std::string_view key, int64_t fallback) const {
    return lookup(faults, key, fallback);
}

size_t memory_size_for(uint32_t board_type) {
    switch (board_type) {
    case 0:
    case 1:
        return kKorvelFlashSize;
    case 3:
        return kLundraFlashSize;
    case 4:
        return kPellanMemorySize;
    default:
        // Boards the tool does not serve still get a page of memory, so that
        // every board of a rack has the same files.
        return 4096;
    }
}

std::unique_ptr<BoardModel> make_board(const BoardContext &ctx) {
    switch (ctx.type) {
    case 0:
    case 1:
        return make_korvel(ctx);
    case 3:
        return make_lundra(ctx);
    case 4:
        return make_pellan(ctx);
    default:
        return make_plain_board(ctx);
    }
}

} // namespace zirnsim
