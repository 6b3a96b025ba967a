// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: the settings of one board, typed and checked.
//
// A board's settings are options (what the board is: identification byte,
// master version register, ...) and faults (how it misbehaves), plain text
// maps in the rack description. Every model and the driver read them through
// the accessors below, once, as they are built, each setting through its row
// of kSettingRows (known_settings.h): a value that is no number, lies
// outside what the register or field it fills can hold, or is none of the
// row's words, is refused with one message naming the setting, never
// truncated or wrapped.
//
// Numbers are decimal, with an optional minus sign, or hexadecimal after
// "0x"; real numbers are decimal, with an optional fraction after a point
// ("1.25"). Lists are comma-separated items.
#ifndef ZIRNSIM_SETTINGS_H
#define ZIRNSIM_SETTINGS_H

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirnsim {

// The values a numeric setting may take, both ends included.
struct Range {
    int64_t min;
    int64_t max;
};
inline constexpr Range kFlag{0, 1};
inline constexpr Range kByte{0, std::numeric_limits<uint8_t>::max()};
inline constexpr Range kWord{0, std::numeric_limits<uint32_t>::max()};
inline constexpr Range kCount{0, std::numeric_limits<int64_t>::max()};

struct SettingRow;

struct Settings {
    std::map<std::string, std::string> options;
    std::map<std::string, std::string> faults;

    // Each reads the setting of a row of kSettingRows (known_settings.h),
    // nullopt (or empty, or false) when it is absent, and throws
    // std::invalid_argument naming the setting when its value is not one
    // that the row allows.
    // The text as written.
    [[nodiscard]] std::optional<std::string_view> text(const SettingRow &row) const;
    // ValueForm::Number: a number in the row's range.
    [[nodiscard]] std::optional<int64_t> number(const SettingRow &row) const;
    // A number in 0..1 that is 1.
    [[nodiscard]] bool flag(const SettingRow &row) const;
    // ValueForm::NumberList: every number, each in the row's range.
    [[nodiscard]] std::vector<int64_t> numbers(const SettingRow &row) const;
    // ValueForm::Word: one of the row's words.
    [[nodiscard]] std::optional<std::string_view> word(const SettingRow &row) const;
    // ValueForm::WordList: every word, each one of the row's.
    [[nodiscard]] std::vector<std::string_view> words(const SettingRow &row) const;
    // ValueForm::Real: a number with an optional decimal fraction, in the
    // row's range.
    [[nodiscard]] std::optional<double> real(const SettingRow &row) const;
};

// The settings of a board built without any (unit tests build models so).
const Settings &no_settings();

// Which map a setting comes from, as its messages name it.
enum class SettingKind : uint8_t { Option, Fault };

// "option 'KEY': " or "fault 'KEY': ", the start of every message about a
// setting.
std::string setting_prefix(SettingKind kind, std::string_view key);

// One item of a setting as a number in `range`; throws std::invalid_argument
// naming the setting.
int64_t setting_number(SettingKind kind, std::string_view key, std::string_view text, Range range);
// ... in the range of its row.
int64_t setting_number(const SettingRow &row, std::string_view text);

// A comma-separated list, each item without its surrounding spaces.
std::vector<std::string_view> split_list(std::string_view text);

// A number as rack descriptions and the command line write it: decimal, with
// an optional minus sign, or hexadecimal after "0x". nullopt for any other
// text, and for one beyond 64 bits.
std::optional<int64_t> parse_number(std::string_view text);

} // namespace zirnsim

#endif // ZIRNSIM_SETTINGS_H
