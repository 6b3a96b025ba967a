// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Board settings (options and faults of the rack description): one parser
// for numbers, words and lists, and the timing options.
#include "settings.h"
#include "known_settings.h"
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

// Builds a std::string from the key because the map's comparator takes strings, not views. The
// pointer it returns stays valid only while the map is not changed.
const std::string *find(const std::map<std::string, std::string> &map, std::string_view key) {
    const auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &it->second;
}

// Any kind other than Option reads the faults map.
const std::map<std::string, std::string> &map_of(const Settings &settings, SettingKind kind) {
    return kind == SettingKind::Option ? settings.options : settings.faults;
}

// The row's words, which its text separates with '|'.
std::vector<std::string_view> words_of(const SettingRow &row) {
    // Splits the row's text on '|'. "erase|program|load" gives erase, program, load. An empty text
    // gives no words. "a||b" keeps an empty middle word, and a trailing bar adds no word, because
    // the loop stops once nothing is left.
    std::vector<std::string_view> list;
    std::string_view rest = row.value.text;
    while (!rest.empty()) {
        const size_t bar = rest.find('|');
        list.push_back(rest.substr(0, bar));
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return list;
}

// Returns the caller's text rather than the row's word, so the result points into the settings
// map. For "wipe" against "erase|program|load" the message ends "'wipe' is not one of erase,
// program, load".
std::string_view one_of_words(const SettingRow &row, std::string_view text) {
    const auto list = words_of(row);
    if (std::find(list.begin(), list.end(), text) != list.end()) {
        return text;
    }
    std::string choices;
    for (const std::string_view item : list) {
        choices += (choices.empty() ? "" : ", ") + std::string(item);
    }
    throw std::invalid_argument(setting_prefix(row.kind, row.key) + "'" + std::string(text) +
                                "' is not one of " + choices);
}

} // namespace

// For example "option 'timing': ", which every setting error message starts with.
std::string setting_prefix(SettingKind kind, std::string_view key) {
    return std::string(kind == SettingKind::Option ? "option '" : "fault '") + std::string(key) +
           "': ";
}

// Anything but a number in a setting is a mistake in the rack description,
// which the user wants to hear about rather than have a silent default take
// its place; so is a number that the register or field it fills cannot hold.
int64_t setting_number(SettingKind kind, std::string_view key, std::string_view text, Range range) {
    // Parsing and the range check fail with two different messages. Both ends of the range are
    // allowed, so with kByte "255" passes and "256" is refused.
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
    // An empty text is no items, not one empty item. That way an empty list setting reads as an
    // empty vector rather than failing as "'' is not a number".
    if (text.empty()) {
        return items;
    }
    while (true) {
        const size_t comma = text.find(',');
        // Only spaces are trimmed, not tabs. "1, 2 ,3" gives "1", "2", "3".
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

// Takes the kind, key and range from the row, so every accessor's message names the same setting.
int64_t setting_number(const SettingRow &row, std::string_view text) {
    return setting_number(row.kind, row.key, text, row.value.range);
}

// The view points into the string stored in the map and lives as long as this Settings is
// unchanged.
std::optional<std::string_view> Settings::text(const SettingRow &row) const {
    const std::string *text = find(map_of(*this, row.kind), row.key);
    return text == nullptr ? std::nullopt : std::optional<std::string_view>(*text);
}

std::optional<int64_t> Settings::number(const SettingRow &row) const {
    const auto written = text(row);
    // An absent setting is nullopt. A present but malformed one throws rather than falling back to
    // a default.
    return written ? std::optional<int64_t>(setting_number(row, *written)) : std::nullopt;
}

bool Settings::flag(const SettingRow &row) const {
    // Absent or 0 reads as false. Which other numbers are accepted is decided by the row's range.
    return number(row).value_or(0) != 0;
}

std::vector<int64_t> Settings::numbers(const SettingRow &row) const {
    std::vector<int64_t> values;
    // An absent setting and an empty text both give an empty vector. Each item is checked on its
    // own, so one bad item refuses the whole setting.
    if (const auto written = text(row)) {
        for (const std::string_view item : split_list(*written)) {
            values.push_back(setting_number(row, item));
        }
    }
    return values;
}

std::optional<std::string_view> Settings::word(const SettingRow &row) const {
    const auto written = text(row);
    return written ? std::optional<std::string_view>(one_of_words(row, *written)) : std::nullopt;
}

std::vector<std::string_view> Settings::words(const SettingRow &row) const {
    std::vector<std::string_view> list;
    // Each word is checked against the row's words, and the views point into the settings map.
    if (const auto written = text(row)) {
        for (const std::string_view item : split_list(*written)) {
            list.push_back(one_of_words(row, item));
        }
    }
    return list;
}

// "1", "2.5": digits with an optional fraction; no sign, exponent, "inf" or
// "nan", which no setting of a time or a factor means.
std::optional<double> Settings::real(const SettingRow &row) const {
    const auto written = text(row);
    if (!written) {
        return std::nullopt;
    }
    // The character check refuses the minus sign, which std::from_chars with fixed format would
    // accept, and also refuses spaces and exponents. "1.2.3" passes this check but fails because
    // parsing stops before the end.
    const bool plain =
        !written->empty() && std::all_of(written->begin(), written->end(),
                                         [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    double value = 0;
    const auto [end, error] = std::from_chars(written->data(), written->data() + written->size(),
                                              value, std::chars_format::fixed);
    if (!plain || error != std::errc() || end != written->data() + written->size()) {
        throw std::invalid_argument(setting_prefix(row.kind, row.key) + "'" +
                                    std::string(*written) + "' is not a number");
    }
    // The range is compared as doubles, so "2.5" passes a range of 0 to 4.
    if (value < static_cast<double>(row.value.range.min) ||
        value > static_cast<double>(row.value.range.max)) {
        throw std::invalid_argument(setting_prefix(row.kind, row.key) + "must be a number from " +
                                    std::to_string(row.value.range.min) + " to " +
                                    std::to_string(row.value.range.max) + ", not '" +
                                    std::string(*written) + "'");
    }
    return value;
}

const Settings &no_settings() {
    // Built once on first use, with both maps empty, so every accessor reads each setting as
    // absent.
    static const Settings settings;
    return settings;
}

namespace parts {

namespace {

constexpr const SettingRow &kTimingRow = known_setting(kTimedBoards, SettingKind::Option, "timing");
constexpr const SettingRow &kFactorRow =
    known_setting(kTimedBoards, SettingKind::Option, "timing_factor");
constexpr const SettingRow &kFactorOnRow =
    known_setting(kTimedBoards, SettingKind::Option, "timing_factor_on");
constexpr const SettingRow &kEraseTimeRow =
    known_setting(kTimedBoards, SettingKind::Option, "erase_us");
constexpr const SettingRow &kWearRow = known_setting(kTimedBoards, SettingKind::Option, "wear");
constexpr const SettingRow &kWearGrowthRow =
    known_setting(kTimedBoards, SettingKind::Option, "wear_growth");

// The words of timing_factor_on, in the order of OperationKind.
constexpr std::array<std::string_view, 3> kKindNames = {"erase", "program", "load"};
// These checks keep kKindNames matched to both the row's words and OperationKind's order.
// timing_of depends on this when it turns a word's position into an index into slowed.
static_assert(kFactorOnRow.value.text == "erase|program|load");
static_assert(static_cast<size_t>(OperationKind::Erase) == 0 &&
              static_cast<size_t>(OperationKind::Program) == 1 &&
              static_cast<size_t>(OperationKind::Load) == 2);

} // namespace

// Typical times are used unless "timing" is "max"; an absent word compares unequal to "max". The
// factor defaults to 1. When timing_factor_on is written, slowed is cleared and only the named
// kinds are set, so an empty text slows nothing. When it is absent, the Timing's default slowed
// stays.
Timing timing_of(const Settings &settings) {
    Timing timing;
    timing.max = settings.word(kTimingRow) == "max";
    timing.factor = static_cast<uint64_t>(settings.number(kFactorRow).value_or(1));
    if (settings.text(kFactorOnRow)) {
        timing.slowed = {};
        for (const std::string_view name : settings.words(kFactorOnRow)) {
            // Never reaches the end, because words() has already refused any name outside the
            // row's words.
            const auto kind = std::find(kKindNames.begin(), kKindNames.end(), name);
            timing.slowed[static_cast<size_t>(kind - kKindNames.begin())] = true;
        }
    }
    return timing;
}

Wear wear_of(const Settings &settings, double *added) {
    Wear wear;
    wear.factor = settings.real(kWearRow).value_or(1);
    wear.growth = settings.real(kWearGrowthRow).value_or(0);
    // A null added makes start_worn_erase count the wear in the Wear's own field.
    wear.added = added;
    return wear;
}

Nanos scaled(Nanos time, double factor) {
    // Computed as a double so a large time does not overflow, then clamped to kLongestOperation
    // and truncated toward zero. For example, 1000 ns with factor 2.5 gives 2500 ns.
    const double product = static_cast<double>(time) * factor;
    return product >= static_cast<double>(kLongestOperation) ? kLongestOperation
                                                             : static_cast<Nanos>(product);
}

std::optional<Nanos> erase_time_option(const Settings &settings) {
    const auto micros = settings.number(kEraseTimeRow);
    if (!micros) {
        return std::nullopt;
    }
    // Converts the microseconds through scaled, so a huge erase_us clamps to kLongestOperation
    // rather than overflowing.
    return scaled(static_cast<Nanos>(*micros), static_cast<double>(kUs));
}

Nanos start_worn_erase(Wear &wear, Nanos time) {
    // The accumulated wear lives in external storage when added is set, so it outlasts this Wear;
    // otherwise it lives in own_added.
    double &added = wear.added != nullptr ? *wear.added : wear.own_added;
    // Scales first and grows afterwards, so erase n runs at factor + (n-1)*growth. With factor 1
    // and growth 0.5, the erases take 1x, 1.5x, then 2x the time.
    const Nanos worn = scaled(time, wear.factor + added);
    added += wear.growth;
    return worn;
}

uint64_t factor_on(OperationKind kind, const Timing &timing) {
    return timing.slowed[static_cast<size_t>(kind)] ? timing.factor : 1;
}

Nanos duration(Operation operation, const Timing &timing) {
    const OperationTime &row = operation_time(operation);
    // Picks the maximum or typical time from the operation's row, then multiplies only slowed
    // kinds. A typical 100 with factor 3 on a slowed kind gives 300.
    return (timing.max ? row.max : row.typical) * factor_on(row.kind, timing);
}

} // namespace parts

std::optional<int64_t> parse_number(std::string_view text) {
    int base = 10;
    // The prefix counts only when something follows it, so "0x" alone stays base 10 and fails at
    // 'x'. "0X1F" gives 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Refuses an empty text, any trailing characters, and values beyond int64_t; from_chars
    // reports the last as out of range.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace zirnsim
