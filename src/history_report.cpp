// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The history report of one board.
#include "history_report.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <optional>
#include <string_view>

#include "board_document.h"
#include "output.h"
#include "wear_rules.h"
#include "zirn.h"

namespace {

constexpr double MILLIS_PER_SECOND = 1000.0;
constexpr double PERCENT = 100.0;

// Eight block heights, lowest first; and the plain characters for a
// terminal that cannot show them.
constexpr std::array<std::string_view, 8> BLOCK_LEVELS = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
// Nine plain characters against eight blocks: erase_sparkline takes the size of whichever array is
// chosen, so the plain line has one step more.
constexpr std::array<std::string_view, 9> PLAIN_LEVELS = {".", ":", "-", "=", "+",
                                                          "*", "#", "%", "@"};

// Whether the user's locale writes UTF-8. Only the character set is asked
// for, and the process goes back to the C locale at once: numbers print
// with a dot whatever the locale.
bool locale_is_utf8() {
    // When the user's locale cannot be set, it is not switched to, and the line falls back to
    // plain characters.
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        return false;
    }
    // The codeset must be spelled exactly "UTF-8"; any other spelling counts as not UTF-8 and
    // gives plain characters.
    const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

// The erase the rules judge in an entry; PELLAN: its slowest slot.
std::optional<double> judged_erase_ms(const HistoryEntry &entry) {
    // This stays empty when the rules judge no erase in the entry. The first erase is compared
    // with 0, so it becomes the value.
    std::optional<double> longest;
    for (const JudgedErase &erase : judged_erases(entry)) {
        longest = std::max(longest.value_or(0), static_cast<double>(erase.ms));
    }
    return longest;
}

// The whole erase an entry took: KORVEL and LUNDRA their one erase, PELLAN
// the slowest slot's.
std::optional<int64_t> whole_erase_ms(const HistoryEntry &entry) {
    // The entry's own erase wins; the slots are looked at only when it has none.
    if (entry.eraseMs) {
        return entry.eraseMs;
    }
    std::optional<int64_t> longest;
    for (const HistorySlot &slot : entry.slots) {
        if (slot.eraseMs) {
            longest = std::max(longest.value_or(0), *slot.eraseMs);
        }
    }
    return longest;
}

std::string format(const char *pattern, double value) {
    std::array<char, 64> text{};
    // The text is cut at 63 characters; `pattern` must take exactly one double.
    std::snprintf(text.data(), text.size(), pattern, value);
    return text.data();
}

std::string seconds(std::optional<int64_t> ms, const char *pattern) {
    // The milliseconds are shown as seconds: 1530 ms with "%.1f" gives "1.5". A missing figure is
    // "-".
    return ms ? format(pattern, static_cast<double>(*ms) / MILLIS_PER_SECOND) : "-";
}

std::string started_text(int64_t started) {
    const auto time = static_cast<time_t>(started);
    tm utc{};
    std::array<char, 32> text{};
    // The time is read as seconds in UTC. When it cannot be converted, or does not fit the 32
    // characters, the raw number is printed instead.
    if (gmtime_r(&time, &utc) == nullptr ||
        std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &utc) == 0) {
        return std::to_string(started);
    }
    return text.data();
}

std::string rules_text(uint8_t rules) {
    const std::string text = wear_rules_text(rules);
    // An entry without wear rules shows "-", so its table column is never blank.
    return text.empty() ? "-" : text;
}

// The board's type: as the board answers, else as its newest entry says;
// none for a board that neither answers nor has a history.
std::optional<uint32_t> board_type_of(uint8_t boardIndex, const BoardHistory &history) {
    std::array<uint32_t, 2> type{};
    // The board's own answer, when the request returns 0, wins over the history. The history is
    // newest first, so front() is the latest entry.
    if (i_KORVEL_GetBoardType(boardIndex, type.data()) == 0) {
        return type[0];
    }
    if (!history.entries.empty()) {
        return history.entries.front().boardType;
    }
    return std::nullopt;
}

void print_health(const BoardHealth &health, const std::optional<uint32_t> &type) {
    const auto line = [](const char *label, const std::string &value) {
        std::printf("%-20s%s\n", label, value.c_str());
    };
    if (health.baselineMs) {
        line("Baseline erase:", format("%.1f s", *health.baselineMs / MILLIS_PER_SECOND) +
                                    (health.baselineFromHistory
                                         ? " (its oldest successful updates in the history)"
                                         : " (the median of its first three successful updates)"));
    } else {
        line("Baseline erase:", "none yet (its first three successful updates set it)");
    }
    if (health.judgedEraseMs) {
        std::string last = format("%.1f s", *health.judgedEraseMs / MILLIS_PER_SECOND);
        if (health.chipEraseMs) {
            last += " (the chip erase)";
        }
        // The ratio is given only for a positive baseline, so it never divides by zero. For
        // example, 4200 ms against 3000 ms reads "4.2 s, 1.40 times the baseline".
        if (health.baselineMs && *health.baselineMs > 0) {
            last += format(", %.2f times the baseline", *health.judgedEraseMs / *health.baselineMs);
        }
        line("Last erase:", last);
    } else {
        line("Last erase:", "none recorded");
    }
    const std::optional<double> datasheet =
        type ? datasheet_rule_max_ms(*type) : std::optional<double>();
    line("Datasheet maximum:", datasheet ? format("%.1f s", *datasheet / MILLIS_PER_SECOND)
                                         : "none (judged by the other rules)");
    // A ratio of 0.83 prints as "83 % of its time limit".
    line("Closest wait:", health.waitLimitRatio ? format("%.0f %% of its time limit",
                                                         *health.waitLimitRatio * PERCENT)
                                                : "none recorded");
    line("Last wear rules:", health.wearRules == 0 ? "none" : wear_rules_text(health.wearRules));
}

void print_sparkline(const BoardHistory &history, const std::optional<uint32_t> &type) {
    // The scale starts at the datasheet maximum, converted from µs to ms. It then widens to the
    // slowest judged erase, so no entry passes the top. It stays 0 when there is neither a type
    // nor an erase.
    double scale = 0;
    if (type) {
        scale = static_cast<double>(erase_datasheet_max_us(*type)) / MILLIS_PER_SECOND;
    }
    for (const HistoryEntry &entry : history.entries) {
        scale = std::max(scale, judged_erase_ms(entry).value_or(0));
    }
    std::printf("%-20s%s (0 to %.1f s, oldest to newest)\n",
                "Erase trend:", erase_sparkline(history.entries, scale, locale_is_utf8()).c_str(),
                scale / MILLIS_PER_SECOND);
}

// The widths in the header and in the rows come from this one pattern. It has four slot columns,
// filled from slots[0] to slots[3].
constexpr const char *TABLE_ROW = "%-19s  %-12s  %-6s  %7s  %-11s  %-11s  %-11s  %-11s  %7s  %s\n";

void print_entries(const BoardHistory &history) {
    std::printf(TABLE_ROW, "Started (UTC)", "User", "Result", "Erase s", "Slot 0 p/v", "Slot 1 p/v",
                "Slot 2 p/v", "Slot 3 p/v", "Retries", "Rules");
    for (const HistoryEntry &entry : history.entries) {
        std::array<std::string, ZIRN_MODULE_SLOTS> slots;
        for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
            slots[slot] = seconds(entry.slots[slot].programMs, "%.2f") + "/" +
                          seconds(entry.slots[slot].verifyMs, "%.2f");
        }
        // An entry without a user name shows its numeric uid.
        const std::string user = entry.user.empty() ? std::to_string(entry.uid) : entry.user;
        std::printf(TABLE_ROW, started_text(entry.started).c_str(), user.c_str(),
                    entry.ok ? "ok" : "failed", seconds(whole_erase_ms(entry), "%.1f").c_str(),
                    slots[0].c_str(), slots[1].c_str(), slots[2].c_str(), slots[3].c_str(),
                    std::to_string(entry.retries).c_str(), rules_text(entry.wearRules).c_str());
    }
}

} // namespace

std::string erase_sparkline(const std::vector<HistoryEntry> &newestFirst, double scaleMs,
                            bool utf8) {
    const size_t levels = utf8 ? BLOCK_LEVELS.size() : PLAIN_LEVELS.size();
    std::string line;
    // The entries are walked backwards, so the newest-first list draws oldest on the left.
    for (auto entry = newestFirst.rbegin(); entry != newestFirst.rend(); ++entry) {
        const std::optional<double> ms = judged_erase_ms(*entry);
        if (!ms) {
            line += ' ';
            continue;
        }
        // The share is capped at 1. A scale of 0 gives full height.
        const double share = scaleMs > 0 ? std::min(1.0, *ms / scaleMs) : 1.0;
        // For example, with 8 levels, 3.0 s on an 8.0 s scale gives share 0.375; ceil(3.0) − 1 =
        // 2, which is "▃". A share of 0 gives −1, which is clamped to the lowest level.
        const auto level =
            static_cast<size_t>(std::clamp(std::ceil(share * static_cast<double>(levels)) - 1, 0.0,
                                           static_cast<double>(levels - 1)));
        line += utf8 ? BLOCK_LEVELS[level] : PLAIN_LEVELS[level];
    }
    return line;
}

void print_board_history(uint8_t boardIndex) {
    const BoardHistory history = read_board_history(boardIndex);
    const std::optional<uint32_t> type = board_type_of(boardIndex, history);
    // Without a type, the health is taken for type 0 over an empty history rather than over the
    // board's own entries.
    const BoardHealth health =
        type ? board_health(*type, history) : board_health(0, BoardHistory{});
    // In JSON mode nothing is printed: the board goes into the shared document. An unknown type
    // leaves "type" and "type_name" null.
    if (json_output()) {
        JsonDocument board =
            type ? board_identity_json(boardIndex, *type)
                 : JsonDocument{{"index", boardIndex}, {"type", nullptr}, {"type_name", nullptr}};
        board["history"] = history_json(history);
        // The error is added beside whatever entries could still be read.
        if (history.state == HistoryState::Damaged) {
            board["history_error"] = history.error;
        }
        board["health"] = health_json(health);
        json_document()["board"] = std::move(board);
        return;
    }
    if (history.state == HistoryState::Damaged) {
        // Standard output is flushed first, so this line on standard error follows what was
        // already printed.
        std::fflush(stdout);
        std::fprintf(stderr, "Board %d: its history cannot be read: %s\n", boardIndex,
                     history.error.c_str());
    }
    // A damaged history with no readable entries prints both the error and "no update recorded".
    if (history.entries.empty()) {
        std::printf("no update recorded\n");
        return;
    }
    // A board whose type is unknown shows "?".
    const std::string typeName = type ? std::string(board_type_name(*type)) : std::string("?");
    std::printf("Board %d (%s): %zu update%s recorded, newest first\n", boardIndex,
                typeName.c_str(), history.entries.size(), history.entries.size() == 1 ? "" : "s");
    print_health(health, type);
    print_sparkline(history, type);
    std::printf("\n");
    print_entries(history);
}
