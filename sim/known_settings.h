// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: every option and fault a board takes, one row each.
//
// A row names the setting, the boards that take it, the values it allows
// and what it does, in one line. The models and the driver read each
// setting through its row (Settings::number(row) and its kin, with the row
// looked up at compile time, so a key that no row names does not build);
// loading a rack refuses a key that no row gives the board's kind; and
// `zirnsim rack --help`, `zirnsim fault --help` and zirnsim(1) list the rows.
// A new knob is one row here and the code that reads it.
#ifndef ZIRNSIM_KNOWN_SETTINGS_H
#define ZIRNSIM_KNOWN_SETTINGS_H

#include "families.h"
#include "settings.h"

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zirnsim {

// Which models take a setting: one bit per ModelKind.
using BoardSet = uint8_t;
constexpr BoardSet board_bit(ModelKind model) {
    return static_cast<BoardSet>(1U << static_cast<unsigned>(model));
}
inline constexpr BoardSet kKorvelBoards = board_bit(ModelKind::Korvel);
inline constexpr BoardSet kLundraBoards = board_bit(ModelKind::Lundra);
inline constexpr BoardSet kPellanBoards = board_bit(ModelKind::Pellan);
// The boards with a master version register.
inline constexpr BoardSet kMasteredBoards = kLundraBoards | kPellanBoards;
// The boards whose operations take the times of their parts.
inline constexpr BoardSet kTimedBoards = kKorvelBoards | kLundraBoards | kPellanBoards;
// Every board: the faults that the driver applies.
inline constexpr BoardSet kEveryBoard = kTimedBoards | board_bit(ModelKind::Plain);

enum class ValueForm : uint8_t {
    Number,     // one number in the range
    NumberList, // comma-separated numbers, each in the range
    Word,       // one of the words
    WordList,   // comma-separated words, each one of the words
    Pattern,    // a text of the shape given, whose numbers lie in the range
    Real,       // one number, with an optional decimal fraction, in the range
};

struct SettingValue {
    ValueForm form;
    Range range;
    // Word, WordList: the words, separated by '|'; Pattern: its shape.
    std::string_view text;
};
constexpr SettingValue number(Range range) {
    return {ValueForm::Number, range, {}};
}
constexpr SettingValue numbers(Range range) {
    return {ValueForm::NumberList, range, {}};
}
constexpr SettingValue word(std::string_view list) {
    return {ValueForm::Word, {}, list};
}
constexpr SettingValue words(std::string_view list) {
    return {ValueForm::WordList, {}, list};
}
constexpr SettingValue real(Range range) {
    return {ValueForm::Real, range, {}};
}
constexpr SettingValue pattern(std::string_view shape, Range range) {
    return {ValueForm::Pattern, range, shape};
}

// How a setting can change on a rack that exists: by `zirnsim rack`, which
// makes the rack anew (memory erased, the tool's records gone), or also by
// `zirnsim fault`, which changes the board in place and keeps both: what a
// board becomes over its life, such as its flash's wear.
enum class Change : uint8_t { Anew, InPlace };

struct SettingRow {
    SettingKind kind;
    BoardSet boards;
    std::string_view key;
    SettingValue value;
    std::string_view help;        // one line, lower case, no full stop
    Change change = Change::Anew; // options only: faults always change in place
};

// Ranges that more than one row or reader needs.
inline constexpr Range kNanos = kCount;
inline constexpr Range kTimingFactors{1, 1000000}; // no operation time overflows (sim/parts.h)
inline constexpr Range kPellanOffsets{0, static_cast<int64_t>(kPellanMemorySize) - 1};
inline constexpr Range kSlotIndexes{0, 3};
inline constexpr Range kWearFactors{1, 1000000};
inline constexpr Range kWearGrowths{0, 1000000};
inline constexpr int64_t kTenYearsOfSeconds = 10LL * 365 * 24 * 60 * 60;
inline constexpr Range kWallSteps{-kTenYearsOfSeconds, kTenYearsOfSeconds};

// Options first, then faults; within each, the rows of a set of boards
// together, in the order the manual lists them.
inline constexpr auto kSettingRows = [] {
    using enum SettingKind;
    return std::to_array<SettingRow>({
        {Option, kKorvelBoards, "flash_id", number(kByte),
         "the flash's identification byte (default 0x01); 0x40 makes a part of 256 sectors of 4 "
         "KiB, "
         "any other value one of 64 sectors of 16 KiB"},
        {Option, kKorvelBoards, "device_code", number(kByte),
         "the flash's second identification byte (default 0x00)"},
        {Option, kKorvelBoards, "program_ns", number(kNanos),
         "the time of a byte program, in nanoseconds, in place of the part's"},
        {Option, kKorvelBoards, "sector_erase_ns", number(kNanos),
         "the time of one sector's erase, in nanoseconds, in place of the part's"},
        {Option, kKorvelBoards, "chip_erase_ns", number(kNanos),
         "the time of a chip erase, in nanoseconds, in place of the part's"},
        {Option, kMasteredBoards, "master", number(kWord),
         "the master version register (default 0x3231, version 2.1): the major digit in bits "
         "15..8, "
         "the minor one in bits 7..0, as ASCII digits; a LUNDRA board below 2.0 has the old "
         "register "
         "layout"},
        {Option, kTimedBoards, "timing", word("typical|max"),
         "how long operations take: the typical times of the board's parts (default), or the "
         "longest that a healthy board may take, the datasheet maxima"},
        {Option, kTimedBoards, "timing_factor", number(kTimingFactors),
         "those times this many times over: a board slower than any healthy one"},
        {Option, kTimedBoards, "timing_factor_on", words("erase|program|load"),
         "the kinds of operation that timing_factor slows (default all): program is a byte, word "
         "or "
         "page program and a LUNDRA word read, load the loading of the FPGAs"},
        {Option, kTimedBoards, "erase_us", number(kCount),
         "the time of the board's erase, in microseconds, in place of the part's at any timing "
         "and timing_factor: KORVEL the erase of the whole flash, a sector erase taking its share "
         "(the tool's erase of a part of 64 sectors, a chip erase and then eight sectors, takes "
         "9/8 of it), LUNDRA the chip erase, PELLAN a device's erase before programming (the "
         "three sectors of a module image; a bulk erase takes 8/3 of it)"},
        {Option, kTimedBoards, "wear", real(kWearFactors),
         "the flash's wear: every erase takes this many times the time that the part, timing, "
         "timing_factor, erase_us or the KORVEL erase options give it (default 1); set by "
         "zirnsim fault, it replaces what the erases added",
         Change::InPlace},
        {Option, kTimedBoards, "wear_growth", real(kWearGrowths),
         "what each erase that the board starts adds to its wear, for the erases after it "
         "(default 0): an update makes one on a LUNDRA board, four on a PELLAN board, two on a "
         "KORVEL board (256 with flash_id=0x40); the rack keeps what they added, from run to run, "
         "in board-N.wear, until the rack is made anew",
         Change::InPlace},

        {Fault, kEveryBoard, "missing", number(kFlag),
         "the device node does not exist: opening it fails"},
        {Fault, kEveryBoard, "open_denied", number(kFlag),
         "the device node exists, but opening it fails with permission denied"},
        {Fault, kEveryBoard, "node_owner_only", number(kFlag),
         "the device node's mode is 0600: its group may neither read nor write it"},
        {Fault, kEveryBoard, "refuse", words("MODULES_ID|BOARD_TYPE|READ|WRITE|RAW_READ|RAW_WRITE"),
         "requests of these kinds, as the trace names them, fail with EIO"},
        {Fault, kEveryBoard, "refuse_after", number(kCount),
         "with refuse: only after this many requests of a refused kind succeeded in the process"},
        {Fault, kEveryBoard, "positive_result", number({1, std::numeric_limits<int32_t>::max()}),
         "requests are carried out but answer this number instead of 0"},
        {Fault, kEveryBoard, "fail_read", numbers(kWord), "register reads of these offsets fail"},
        {Fault, kEveryBoard, "stuck_bits", pattern("OFFSET:MASK:VALUE[,...]", kWord),
         "register reads of OFFSET answer the bits of MASK as they are in VALUE: a status line "
         "stuck "
         "at 0 or at 1"},
        {Fault, kEveryBoard, "chaos_seed", number(kCount),
         "every register read answers what a generator seeded with this number draws: a board gone "
         "mad"},
        {Fault, kEveryBoard, "kill_after", number(kCount),
         "after this many requests to the board, the process is killed (SIGKILL) as it makes the "
         "next: an update cut off as by a power cut"},
        {Fault, kEveryBoard, "signal_after", number(kCount),
         "after this many requests to the board, the process gets the signal that signal names as "
         "it makes the next, once"},
        {Fault, kEveryBoard, "wall_step", number(kWallSteps),
         "the wall clock (time, gettimeofday, CLOCK_REALTIME) steps by this many seconds, back "
         "when negative, while the monotonic clock runs on: an operator or NTP setting the "
         "time; on the virtual clock only"},
        {Fault, kEveryBoard, "wall_step_after", number(kCount),
         "with wall_step: the step comes after this many requests to the board, as it makes the "
         "next, once (default 0: before the first)"},
        {Fault, kEveryBoard, "signal", word("INT|TERM|HUP|QUIT|PIPE|STOP|TSTP"),
         "the signal of signal_after (default TERM): a Ctrl-C, a service manager, a closed "
         "terminal, "
         "a reader gone away, a process held still until SIGCONT, a Ctrl-Z"},

        {Fault, kKorvelBoards, "stuck", number(kFlag),
         "no flash operation ever completes: DQ7 never shows completion and DQ5 never rises"},
        {Fault, kKorvelBoards, "dq5_address", number(kWord),
         "programming the byte at this address fails with the part's time-out status (DQ5)"},
        {Fault, kKorvelBoards, "dq5_attempts", number({-1, kCount.max}),
         "with dq5_address: only its first this many programs fail (default, and -1: all of them)"},
        {Fault, kKorvelBoards, "readback_address", number(kWord),
         "reading the byte at this address delivers it XOR readback_xor"},
        {Fault, kKorvelBoards, "readback_xor", number(kByte),
         "what readback_address changes in its byte (default 0x01)"},
        {Fault, kKorvelBoards, "confdone_stuck", number(kFlag),
         "the configuration status never reports the FPGAs loaded"},
        {Fault, kKorvelBoards, "fail_status_reads", number(kFlag),
         "reads of the flash data register fail"},
        {Fault, kKorvelBoards, "wide_data", number(kWord),
         "reads of the flash data register deliver the byte OR this value: a board that drives the "
         "upper data lines (0x100)"},
        {Fault, kKorvelBoards, "status_script", pattern("V[*N][,...]", kWord),
         "the first data polling reads answer these values, in order; V*N is N times V"},

        {Fault, kLundraBoards, "flash_ready_stuck", number(kFlag),
         "the flash ready bit never sets"},
        {Fault, kLundraBoards, "module_ready_stuck", number(kFlag),
         "the modules ready bit never sets"},
        {Fault, kLundraBoards, "readback_address", number(kWord),
         "fetching the word at this byte address delivers it XOR readback_xor"},
        {Fault, kLundraBoards, "readback_xor", number(kWord),
         "what readback_address changes in its word (default 0x00000001)"},

        {Fault, kPellanBoards, "epcs_busy_stuck", number(kFlag),
         "the configuration devices stay busy"},
        {Fault, kPellanBoards, "readback_offset", number(kPellanOffsets),
         "reading the byte at this offset of the board's memory (device n's byte j at (n - 1) * "
         "512 "
         "KiB + j) delivers it XOR readback_xor"},
        {Fault, kPellanBoards, "readback_xor", number(kByte),
         "what readback_offset changes in its byte (default 0x01)"},
        {Fault, kPellanBoards, "load_busy_before", number(kFlag),
         "the module load engine is busy with something else and ignores the start of a load"},
        {Fault, kPellanBoards, "load_busy_stuck", number(kFlag),
         "a started module load never ends"},
        {Fault, kPellanBoards, "load_status", number(kByte),
         "the status byte that a finished load reports (bit 1 set: the slot's module id reads 0)"},
        {Fault, kPellanBoards, "load_status_slot", number(kSlotIndexes),
         "with load_status: for this slot only (default every slot)"},
    });
}();

// A key names one row per kind of setting and board, so that a reader
// always finds its range.
static_assert(
    [] {
        for (size_t i = 0; i < kSettingRows.size(); ++i) {
            for (size_t j = i + 1; j < kSettingRows.size(); ++j) {
                const SettingRow &a = kSettingRows[i];
                const SettingRow &b = kSettingRows[j];
                if (a.kind == b.kind && a.key == b.key && (a.boards & b.boards) != 0) {
                    return false;
                }
            }
        }
        return true;
    }(),
    "one row per key, kind of setting and board");

// The row of `key` that every board of `boards` takes; used where a reader
// names its setting, so that a key without its row is a compile error.
consteval const SettingRow &known_setting(BoardSet boards, SettingKind kind, std::string_view key) {
    for (const SettingRow &row : kSettingRows) {
        if (row.kind == kind && row.key == key && (row.boards & boards) == boards) {
            return row;
        }
    }
    throw std::logic_error("no row for this setting"); // ends the compilation
}

// The option that `zirnsim fault` changes in place on a board of this
// model, named `key`; nullptr when there is none (a fault, or a key that no
// row of an in-place option names).
const SettingRow *in_place_option(ModelKind model, std::string_view key);

// Throws std::invalid_argument when a board of this model takes no setting
// of this kind named `key`: "unknown fault 'stuk'; known: chaos_seed, ...".
void check_setting_key(ModelKind model, SettingKind kind, std::string_view key);
// Every key of both maps (values are the readers' to check).
void check_setting_keys(ModelKind model, const Settings &settings);

// The rows as `zirnsim rack --help` and `zirnsim fault --help` end: plain
// text, grouped by the boards that take them.
std::string settings_help();
// The rows of one kind as scdoc source, for zirnsim(1).
std::string settings_manual(SettingKind kind);

} // namespace zirnsim

#endif // ZIRNSIM_KNOWN_SETTINGS_H
