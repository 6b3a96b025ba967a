// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The wear rules: how an update's erase and waits are judged, so that a
// flash that wears out is seen while the board still updates, with updates
// to spare. Four rules, each named in the warning it gives:
//   baseline   the erase took more than twice the board's baseline erase
//              (the median of its first three successful updates);
//   limit      a wait needed more than 3/4 of the time the tool allows it,
//              or ran out;
//   datasheet  the erase took longer than the part's datasheet maximum
//              (LUNDRA, PELLAN; KORVEL's figure is derived, not a datasheet's);
//   trend      the least-squares line through the last five successful
//              updates' erases reaches the time limit or twice the baseline
//              two updates ahead.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_history.h"
#include "update_figures.h"

enum WearRule : uint8_t {
    WEAR_RULE_BASELINE = 1U << 0U,
    WEAR_RULE_LIMIT = 1U << 1U,
    WEAR_RULE_DATASHEET = 1U << 2U,
    WEAR_RULE_TREND = 1U << 3U,
};

struct WearRuleName {
    WearRule rule;
    std::string_view name;
};
inline constexpr std::array<WearRuleName, 4> WEAR_RULE_NAMES = {{
    {WEAR_RULE_BASELINE, "baseline"},
    {WEAR_RULE_LIMIT, "limit"},
    {WEAR_RULE_DATASHEET, "datasheet"},
    {WEAR_RULE_TREND, "trend"},
}};

// An erase more than this many times the baseline is worn.
inline constexpr double WEAR_BASELINE_RATIO = 2.0;
// The successful updates whose median erase is the baseline.
inline constexpr size_t WEAR_BASELINE_UPDATES = 3;
// A wait that needed more than this share of its limit is close to failing.
inline constexpr double WEAR_LIMIT_SHARE = 0.75;
// The trend: a line through this many successful updates, projected this
// many updates ahead.
inline constexpr size_t WEAR_TREND_UPDATES = 5;
inline constexpr double WEAR_TREND_AHEAD = 2.0;
// PELLAN's EPCS sectors, by which slot images are told apart.
inline constexpr uint64_t EPCS_SECTOR_BYTES = uint64_t{64} * 1024;

std::vector<std::string> wear_rule_names(uint8_t rules);
// Throws std::out_of_range for a name that is no rule.
uint8_t wear_rules_from_names(const std::vector<std::string> &names);
// "baseline,trend": the audit record's value.
std::string wear_rules_text(uint8_t rules);

// The wait of an update that came closest to its limit, of any kind: one
// that ran out before any that did not, then the largest share.
struct JudgedWait {
    WaitKind kind = WaitKind::Erase;
    int64_t us = 0;
    int64_t limitUs = 0;
    bool ranOut = false;
    bool seen = false;
};

// The current update's closest wait (update_figures.h).
JudgedWait closest_judged_wait();

// One erase the rules judge, as an update measured it.
struct JudgedErase {
    EraseFigure figure = EraseFigure::Erase;
    unsigned slot = 0;
    uint64_t sectors = 0;
    int64_t ms = 0;
};

// The erases of an entry that the rules judge: KORVEL's chip erase where
// the entry has it, else the board's erase; PELLAN each slot's.
std::vector<JudgedErase> judged_erases(const HistoryEntry &entry);

// The baseline as it stands with `entries` (newest first): the figures that
// `kept` holds for this board type stay as they are, and each figure it
// lacks is set from the oldest three successful entries that have it, in
// the newest run of entries of this board type. A change of board type
// starts it afresh.
EraseBaseline settle_baseline(const std::optional<EraseBaseline> &kept, uint32_t boardType,
                              const std::vector<HistoryEntry> &entries);
const BaselineErase *baseline_of(const EraseBaseline &baseline, const JudgedErase &erase);

// The part's datasheet maximum that the datasheet rule holds an erase to,
// in milliseconds; none for KORVEL.
std::optional<double> datasheet_rule_max_ms(uint32_t boardType);
// The time the tool allows an erase of this figure, in milliseconds.
double erase_allowance_ms(uint32_t boardType, EraseFigure figure);

// The trend's projection for `erase`'s figure over the current entry (when
// it succeeded) and `earlier` (newest first); none with fewer than five
// successful updates.
std::optional<double> projected_erase_ms(const HistoryEntry &entry,
                                         const std::vector<HistoryEntry> &earlier,
                                         const JudgedErase &erase);

// What the rules found on one update, with each rule's figures.
struct WearJudgement {
    uint8_t rules = 0;
    JudgedErase baselineErase;
    int64_t baselineMs = 0;
    JudgedWait wait;
    JudgedErase datasheetErase;
    double datasheetMaxMs = 0;
    JudgedErase trendErase;
    double projectedMs = 0;
};

// Judges an update (successful or failed) against the board's baseline
// (as it stood before it), the waits it made and its earlier entries.
WearJudgement judge_wear_rules(const HistoryEntry &entry, const std::vector<HistoryEntry> &earlier,
                               const EraseBaseline &baseline, const JudgedWait &closest);

// The one warning line of an update that a rule judged worn.
std::string wear_warning_line(uint8_t boardIndex, const WearJudgement &judgement);

// The share of its limit that the closest wait needed, 1 for one that ran
// out; none without a wait.
std::optional<double> wait_limit_ratio(const JudgedWait &closest);

// The health's members of the wear rules, from the history's last update.
void add_wear_health(BoardHealth &health, uint32_t boardType, const BoardHistory &history);
