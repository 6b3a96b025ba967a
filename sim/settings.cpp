// Board settings (options and faults of the rack description): one parser
// for numbers, lists and the timing options.
#include "settings.h"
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

const std::string *find(const std::map<std::string, std::string> &map, std::string_view key) {
    const auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &it->second;
}

std::optional<int64_t> number_in(const std::map<std::string, std::string> &map, SettingKind kind,
                                 std::string_view key, Range range) {
    const std::string *text = find(map, key);
    if (text == nullptr) {
        return std::nullopt;
    }
    return setting_number(kind, key, *text, range);
}

} // namespace

std::string setting_prefix(SettingKind kind, std::string_view key) {
    return std::string(kind == SettingKind::Option ? "option '" : "fault '") + std::string(key) +
           "': ";
}

// Anything but a number in a setting is a mistake in the rack description,
// which the user wants to hear about rather than have a silent default take
// its place; so is a number that the register or field it fills cannot hold.
int64_t setting_number(SettingKind kind, std::string_view key, std::string_view text, Range range) {
    const auto value = parse_number(text);
    if (!value) {
        throw std::invalid_argument(setting_prefix(kind, key) + "'" + std::string(text) +
                                    "' is not a number");
    }
    if (*value < range.min || *value > range.max) {
        throw std::invalid_argument(setting_prefix(kind, key) + "must be a whole number from " +
                                    std::to_string(range.min) + " to " + std::to_string(range.max) +
                                    ", not '" + std::string(text) + "'");
    }
    return *value;
}

// Every comma separates two items, so "1,,2" and "1," hold an empty item,
// which no setting takes.
std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    if (text.empty()) {
        return items;
    }
    while (true) {
        const size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        items.push_back(item);
        if (comma == std::string_view::npos) {
            return items;
        }
        text.remove_prefix(comma + 1);
    }
}

std::optional<std::string_view> Settings::option_text(std::string_view key) const {
    const std::string *text = find(options, key);
    return text == nullptr ? std::nullopt : std::optional<std::string_view>(*text);
}

std::optional<std::string_view> Settings::fault_text(std::string_view key) const {
    const std::string *text = find(faults, key);
    return text == nullptr ? std::nullopt : std::optional<std::string_view>(*text);
}

std::optional<int64_t> Settings::option_number(std::string_view key, Range range) const {
    return number_in(options, SettingKind::Option, key, range);
}

std::optional<int64_t> Settings::fault_number(std::string_view key, Range range) const {
    return number_in(faults, SettingKind::Fault, key, range);
}

bool Settings::fault_flag(std::string_view key) const {
    return fault_number(key, kFlag).value_or(0) != 0;
}

const Settings &no_settings() {
    static const Settings settings;
    return settings;
}

namespace parts {

namespace {

// Large enough for any slow board one may want to try, small enough that
// no operation time overflows: the longest maximum, 561 s, times this stays
// far below 2^64 ns.
constexpr Range kTimingFactors{1, 1000000};

constexpr std::array<std::pair<std::string_view, OperationKind>, 3> kKindNames = {{
    {"erase", OperationKind::Erase},
    {"program", OperationKind::Program},
    {"load", OperationKind::Load},
}};

// "erase,load": the kinds of operation that the factor slows.
std::array<bool, 3> slowed_kinds(std::string_view text) {
    std::array<bool, 3> slowed{};
    for (const std::string_view name : split_list(text)) {
        const auto it = std::find_if(kKindNames.begin(), kKindNames.end(),
                                     [name](const auto &entry) { return entry.first == name; });
        if (it == kKindNames.end()) {
            throw std::invalid_argument(setting_prefix(SettingKind::Option, "timing_factor_on") +
                                        "'" + std::string(name) +
                                        "' is none of erase, program, load");
        }
        slowed[static_cast<size_t>(it->second)] = true;
    }
    return slowed;
}

} // namespace

Timing timing_of(const Settings &settings) {
    Timing timing;
    if (const auto column = settings.option_text("timing")) {
        if (*column == "max") {
            timing.max = true;
        } else if (*column != "typical") {
            throw std::invalid_argument(setting_prefix(SettingKind::Option, "timing") + "'" +
                                        std::string(*column) + "' is neither 'typical' nor 'max'");
        }
    }
    timing.factor =
        static_cast<uint64_t>(settings.option_number("timing_factor", kTimingFactors).value_or(1));
    if (const auto kinds = settings.option_text("timing_factor_on")) {
        timing.slowed = slowed_kinds(*kinds);
    }
    return timing;
}

uint64_t factor_on(OperationKind kind, const Timing &timing) {
    return timing.slowed[static_cast<size_t>(kind)] ? timing.factor : 1;
}

Nanos duration(Operation operation, const Timing &timing) {
    const OperationTime &row = operation_time(operation);
    return (timing.max ? row.max : row.typical) * factor_on(row.kind, timing);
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

} // namespace zirnsim
