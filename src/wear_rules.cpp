// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The wear rules, the board's baseline and the erase trend.
#include "wear_rules.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace {

// Each history figure is held in microseconds, while the rules and the warning text work in
// milliseconds and seconds.
constexpr double MICROS_PER_MILLI = 1000.0;
constexpr double MILLIS_PER_SECOND = 1000.0;

// Converts microseconds to milliseconds as a double, so fractions survive: 2,500,000 µs gives
// 2500.0 ms.
double millis(int64_t micros) {
    return static_cast<double>(micros) / MICROS_PER_MILLI;
}

// Rounds up to whole EPCS sectors: one byte more than a sector takes two sectors, and zero bytes
// take none.
uint64_t epcs_sectors(uint64_t bytes) {
    return (bytes + EPCS_SECTOR_BYTES - 1) / EPCS_SECTOR_BYTES;
}

// Two erases count as the same figure when their kinds match. Per-slot erases must also match in
// slot and sector count, so a slot whose image grows into more sectors starts a new figure with
// its own baseline and trend.
bool same_figure(const JudgedErase &erase, EraseFigure figure, unsigned slot, uint64_t sectors) {
    return erase.figure == figure &&
           (figure != EraseFigure::Slot || (erase.slot == slot && erase.sectors == sectors));
}

// The erase of `figure` in an entry, if it has one.
std::optional<int64_t> erase_of(const HistoryEntry &entry, const JudgedErase &like) {
    // Takes the first erase that `judged_erases` yields for this figure; an entry that measured it
    // differently, say by chip erase instead of per slot, has none.
    for (const JudgedErase &erase : judged_erases(entry)) {
        if (same_figure(erase, like.figure, like.slot, like.sectors)) {
            return erase.ms;
        }
    }
    return std::nullopt;
}

// The entries that belong to the board as it is now: the newest run of
// one board type, newest first.
std::vector<const HistoryEntry *> current_run(const std::vector<HistoryEntry> &entries,
                                              uint32_t boardType) {
    // Entries are taken newest first, and the run ends at the first entry of another board type.
    // If the newest entry is of another type, the run is empty, and older entries of this type
    // behind the break are not counted.
    std::vector<const HistoryEntry *> run;
    for (const HistoryEntry &entry : entries) {
        if (entry.boardType != boardType) {
            break;
        }
        run.push_back(&entry);
    }
    return run;
}

// Least squares through the points (0, y0) ... (n-1, yn-1), oldest first,
// evaluated `ahead` steps past the last.
double project_line(const std::vector<double> &oldestFirst, double ahead) {
    // With x as the position 0..n-1, the line passes through the means. Example: 10, 12, 14 gives
    // meanX 1, meanY 12, sxy 4, sxx 2, slope 2; two steps ahead lands at x 4, which gives 12 + 2·3
    // = 18.
    const auto n = static_cast<double>(oldestFirst.size());
    const double meanX = (n - 1) / 2;
    double meanY = 0;
    for (const double y : oldestFirst) {
        meanY += y;
    }
    meanY /= n;
    double sxy = 0;
    double sxx = 0;
    for (size_t i = 0; i < oldestFirst.size(); ++i) {
        const double dx = static_cast<double>(i) - meanX;
        sxy += dx * (oldestFirst[i] - meanY);
        sxx += dx * dx;
    }
    // A single point has sxx 0, so the guard keeps the slope flat instead of dividing by zero.
    const double slope = sxx > 0 ? sxy / sxx : 0;
    return meanY + slope * (n - 1 - meanX + ahead);
}

// One decimal of seconds: 2500 ms gives "2.5 s".
std::string seconds_text(double ms) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f s", ms / MILLIS_PER_SECOND);
    return text.data();
}

// A limit as it was set: whole seconds where it is some.
std::string limit_text(double ms) {
    const double seconds = ms / MILLIS_PER_SECOND;
    std::array<char, 32> text{};
    if (seconds >= 1 && seconds == static_cast<double>(static_cast<int64_t>(seconds))) {
        std::snprintf(text.data(), text.size(), "%lld s", static_cast<long long>(seconds));
    } else {
        std::snprintf(text.data(), text.size(), "%.1f s", seconds);
    }
    return text.data();
}

// Any figure other than a chip erase or a slot erase is named as the flash erase.
std::string erase_name(const JudgedErase &erase) {
    switch (erase.figure) {
    case EraseFigure::ChipErase:
        return "the chip erase";
    case EraseFigure::Slot:
        return "the erase of module " + std::to_string(erase.slot) + "'s configuration device";
    case EraseFigure::Erase:
        break;
    }
    return "the flash erase";
}

// Any kind not matched above, including Erase, is named as the erase.
const char *wait_name(WaitKind kind) {
    switch (kind) {
    case WaitKind::Program:
        return "a write to the flash";
    case WaitKind::Load:
        return "a module's load";
    case WaitKind::Reload:
        return "the reload";
    case WaitKind::Erase:
        break;
    }
    return "the erase";
}

std::string ratio_text(double ratio) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f", ratio);
    return text.data();
}

} // namespace

// Names come in the order of `WEAR_RULE_NAMES`, and bits that have no entry there are left out.
std::vector<std::string> wear_rule_names(uint8_t rules) {
    std::vector<std::string> names;
    for (const WearRuleName &rule : WEAR_RULE_NAMES) {
        if ((rules & rule.rule) != 0) {
            names.emplace_back(rule.name);
        }
    }
    return names;
}

// An empty list gives 0, and a repeated name sets its bit once. Any name not in the table throws
// `std::out_of_range`, so nothing is half-parsed.
uint8_t wear_rules_from_names(const std::vector<std::string> &names) {
    uint8_t rules = 0;
    for (const std::string &name : names) {
        const auto *found =
            std::find_if(WEAR_RULE_NAMES.begin(), WEAR_RULE_NAMES.end(),
                         [&](const WearRuleName &rule) { return rule.name == name; });
        if (found == WEAR_RULE_NAMES.end()) {
            throw std::out_of_range("wear rule");
        }
        rules = static_cast<uint8_t>(rules | found->rule);
    }
    return rules;
}

// Names are joined with commas and no spaces; with no rule set, the text is empty.
std::string wear_rules_text(uint8_t rules) {
    std::string text;
    for (const std::string &name : wear_rule_names(rules)) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

// Per-slot erase times win: once any slot measured its erase, the chip and flash erase figures are
// ignored. Otherwise a chip erase is preferred to a plain erase, so at most one whole-memory
// figure is judged. An entry without timings yields nothing.
std::vector<JudgedErase> judged_erases(const HistoryEntry &entry) {
    std::vector<JudgedErase> erases;
    for (unsigned slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        const HistorySlot &measured = entry.slots[slot];
        if (measured.eraseMs) {
            erases.push_back(
                {EraseFigure::Slot, slot, epcs_sectors(measured.bytes), *measured.eraseMs});
        }
    }
    if (!erases.empty()) {
        return erases;
    }
    if (entry.chipEraseMs) {
        erases.push_back({EraseFigure::ChipErase, 0, 0, *entry.chipEraseMs});
    } else if (entry.eraseMs) {
        erases.push_back({EraseFigure::Erase, 0, 0, *entry.eraseMs});
    }
    return erases;
}

// Returns a pointer into `baseline.erases`, which is good only while that vector is left
// unchanged.
const BaselineErase *baseline_of(const EraseBaseline &baseline, const JudgedErase &erase) {
    for (const BaselineErase &figure : baseline.erases) {
        if (same_figure(erase, figure.figure, figure.slot, figure.sectors)) {
            return &figure;
        }
    }
    return nullptr;
}

// Figures that are already kept are never changed, but only when they belong to the same board
// type. A board that changed type starts with an empty baseline.
EraseBaseline settle_baseline(const std::optional<EraseBaseline> &kept, uint32_t boardType,
                              const std::vector<HistoryEntry> &entries) {
    EraseBaseline settled;
    settled.boardType = boardType;
    if (kept && kept->boardType == boardType) {
        settled.erases = kept->erases;
    }
    std::vector<const HistoryEntry *> run = current_run(entries, boardType);
    std::reverse(run.begin(), run.end()); // oldest first
    // Each figure the baseline lacks, with the erases of the successful
    // entries that have it, oldest first.
    struct Samples {
        JudgedErase like;
        std::vector<int64_t> ms;
        bool fromHistory = false;
    };
    // A figure is settled only from the first `WEAR_BASELINE_UPDATES` successful erases of the
    // current run. Because `lacking` is filled oldest first, the baseline reflects the board's
    // earliest erases, not its recent ones.
    std::vector<Samples> lacking;
    for (const HistoryEntry *entry : run) {
        if (!entry->ok) {
            continue;
        }
        for (const JudgedErase &erase : judged_erases(*entry)) {
            if (baseline_of(settled, erase) != nullptr) {
                continue;
            }
            auto samples = std::find_if(lacking.begin(), lacking.end(), [&](const Samples &s) {
                return same_figure(erase, s.like.figure, s.like.slot, s.like.sectors);
            });
            if (samples == lacking.end()) {
                lacking.push_back({erase, {}, false});
                // The iterator is taken again from `end()` because `push_back` may have moved the
                // elements.
                samples = lacking.end() - 1;
            }
            if (samples->ms.size() < WEAR_BASELINE_UPDATES) {
                samples->ms.push_back(erase.ms);
                // A figure is marked as coming from history when any of its samples comes from an
                // entry of an earlier release.
                samples->fromHistory = samples->fromHistory || entry->earlierRelease;
            }
        }
    }
    for (Samples &samples : lacking) {
        // A figure with too few samples gets no baseline yet and is tried again on a later settle.
        if (samples.ms.size() < WEAR_BASELINE_UPDATES) {
            continue;
        }
        // The sample at index `WEAR_BASELINE_UPDATES / 2` of the sorted values is the median when
        // the count is odd: 900, 1200 and 1000 settle at 1000 ms.
        std::sort(samples.ms.begin(), samples.ms.end());
        settled.erases.push_back({samples.like.figure, samples.like.slot, samples.like.sectors,
                                  samples.ms[WEAR_BASELINE_UPDATES / 2], samples.fromHistory});
    }
    return settled;
}

// Only LUNDRA and PELLAN have a datasheet maximum here, so every other board type skips the
// datasheet rule.
std::optional<double> datasheet_rule_max_ms(uint32_t boardType) {
    if (boardType != BOARD_TYPE_LUNDRA && boardType != BOARD_TYPE_PELLAN) {
        return std::nullopt;
    }
    return millis(erase_datasheet_max_us(boardType));
}

// A slot figure uses the PELLAN erase limit and a chip erase uses the KORVEL chip allowance. A
// plain erase uses the LUNDRA limit on LUNDRA and the KORVEL sector allowance on any other type.
double erase_allowance_ms(uint32_t boardType, EraseFigure figure) {
    switch (figure) {
    case EraseFigure::ChipErase:
        return millis(korvel_chip_erase_allowance_us());
    case EraseFigure::Slot:
        return millis(pellan_erase_limit_us());
    case EraseFigure::Erase:
        break;
    }
    return boardType == BOARD_TYPE_LUNDRA ? millis(lundra_erase_limit_us())
                                          : millis(korvel_sector_erase_allowance_us());
}

// The judged entry counts first, but only when it succeeded. Earlier entries are drawn from the
// same board type's newest run; failed entries and entries lacking this figure are passed over
// without ending the search.
std::optional<double> projected_erase_ms(const HistoryEntry &entry,
                                         const std::vector<HistoryEntry> &earlier,
                                         const JudgedErase &erase) {
    std::vector<double> newestFirst;
    if (entry.ok) {
        if (const auto ms = erase_of(entry, erase)) {
            newestFirst.push_back(static_cast<double>(*ms));
        }
    }
    for (const HistoryEntry *older : current_run(earlier, entry.boardType)) {
        if (newestFirst.size() == WEAR_TREND_UPDATES) {
            break;
        }
        if (!older->ok) {
            continue;
        }
        if (const auto ms = erase_of(*older, erase)) {
            newestFirst.push_back(static_cast<double>(*ms));
        }
    }
    // Exactly `WEAR_TREND_UPDATES` points are needed, because fewer would make the line too
    // unsteady. Without them there is no projection and the trend rule stays silent.
    if (newestFirst.size() < WEAR_TREND_UPDATES) {
        return std::nullopt;
    }
    // The points are reversed so that x grows with time and the projection runs `WEAR_TREND_AHEAD`
    // updates past the newest one.
    std::reverse(newestFirst.begin(), newestFirst.end());
    return project_line(newestFirst, WEAR_TREND_AHEAD);
}

// Of the waits that ran out, the one of the first kind (the erase before
// the writes, the loads and the reload: a stuck erase leaves the writes
// after it to run out too, and the erase is what wears); else the closest.
JudgedWait closest_judged_wait() {
    JudgedWait judged;
    const std::optional<ClosestWait> closest = closest_wait();
    if (!closest) {
        return judged;
    }
    // Kinds are tried in their index order. When the closest wait ran out, the first kind that ran
    // out is picked. Otherwise the first kind whose time and allowance equal the closest wait's is
    // picked. If no kind matches, the closest wait's figures are kept and labelled as the erase.
    for (size_t kind = 0; kind < WAIT_KINDS; ++kind) {
        const ClosestWait &wait = updateFigures.closest[kind];
        const bool same = wait.us == closest->us && wait.allowanceUs == closest->allowanceUs;
        if (wait.seen && wait.ranOut == closest->ranOut && (wait.ranOut || same)) {
            judged = {static_cast<WaitKind>(kind), wait.us, wait.allowanceUs, wait.ranOut, true};
            return judged;
        }
    }
    return {WaitKind::Erase, closest->us, closest->allowanceUs, closest->ranOut, true};
}

// There is no ratio for an unseen wait or for a limit of zero or less, which would otherwise
// divide by zero.
std::optional<double> wait_limit_ratio(const JudgedWait &closest) {
    if (!closest.seen || closest.limitUs <= 0) {
        return std::nullopt;
    }
    const double share = static_cast<double>(closest.us) / static_cast<double>(closest.limitUs);
    // A wait that ran out reports at least 1.0, even if its measured time fell just short of the
    // limit.
    return closest.ranOut ? std::max(share, 1.0) : share;
}

// Each rule keeps only its worst erase. The baseline rule goes by the ratio to the baseline, the
// datasheet rule by the time taken, and the trend rule by projection over threshold. A later erase
// replaces an earlier one only when it is strictly worse.
WearJudgement judge_wear_rules(const HistoryEntry &entry, const std::vector<HistoryEntry> &earlier,
                               const EraseBaseline &baseline, const JudgedWait &closest) {
    WearJudgement judgement;
    double worstBaselineRatio = 0;
    double worstDatasheetMs = 0;
    double worstTrendShare = 0;
    const std::optional<double> datasheetMax = datasheet_rule_max_ms(entry.boardType);
    for (const JudgedErase &erase : judged_erases(entry)) {
        const auto ms = static_cast<double>(erase.ms);
        // A baseline of another board type is never compared against this entry's erases.
        const BaselineErase *base =
            baseline.boardType == entry.boardType ? baseline_of(baseline, erase) : nullptr;
        // The baseline rule fires above `WEAR_BASELINE_RATIO` times the baseline. Example: a 2500
        // ms erase on a 1000 ms baseline has a ratio of 2.5, which counts if the ratio constant is
        // below that.
        if (base != nullptr && base->eraseMs > 0 &&
            ms > WEAR_BASELINE_RATIO * static_cast<double>(base->eraseMs) &&
            ms / static_cast<double>(base->eraseMs) > worstBaselineRatio) {
            worstBaselineRatio = ms / static_cast<double>(base->eraseMs);
            judgement.rules |= WEAR_RULE_BASELINE;
            judgement.baselineErase = erase;
            judgement.baselineMs = base->eraseMs;
        }
        if (datasheetMax && ms > *datasheetMax && ms > worstDatasheetMs) {
            worstDatasheetMs = ms;
            judgement.rules |= WEAR_RULE_DATASHEET;
            judgement.datasheetErase = erase;
            judgement.datasheetMaxMs = *datasheetMax;
        }
        if (const auto projected = projected_erase_ms(entry, earlier, erase)) {
            // The trend threshold is the engine's allowance, lowered to the baseline rule's bound
            // where a baseline exists, so that a drift is caught before either limit is reached.
            double threshold = erase_allowance_ms(entry.boardType, erase.figure);
            if (base != nullptr) {
                threshold =
                    std::min(threshold, WEAR_BASELINE_RATIO * static_cast<double>(base->eraseMs));
            }
            if (threshold > 0 && *projected > threshold &&
                *projected / threshold > worstTrendShare) {
                worstTrendShare = *projected / threshold;
                judgement.rules |= WEAR_RULE_TREND;
                judgement.trendErase = erase;
                judgement.projectedMs = *projected;
            }
        }
    }
    // The limit rule fires when the closest wait ran out or used more than `WEAR_LIMIT_SHARE` of
    // its limit.
    if (const auto share = wait_limit_ratio(closest);
        share && (closest.ranOut || *share > WEAR_LIMIT_SHARE)) {
        judgement.rules |= WEAR_RULE_LIMIT;
        judgement.wait = closest;
    }
    return judgement;
}

// Clauses appear in a fixed order (baseline, limit, datasheet, trend), joined by semicolons,
// whatever order the rules fired in.
std::string wear_warning_line(uint8_t boardIndex, const WearJudgement &judgement) {
    std::vector<std::string> clauses;
    if ((judgement.rules & WEAR_RULE_BASELINE) != 0) {
        const auto erased = static_cast<double>(judgement.baselineErase.ms);
        const auto base = static_cast<double>(judgement.baselineMs);
        // `baselineMs` is positive whenever the baseline bit is set, because `judge_wear_rules`
        // sets it only then.
        clauses.push_back(erase_name(judgement.baselineErase) + " took " + seconds_text(erased) +
                          ", " + ratio_text(erased / base) + " times this board's first erases (" +
                          seconds_text(base) + ")");
    }
    if ((judgement.rules & WEAR_RULE_LIMIT) != 0) {
        const std::string wait = std::string("the wait for ") + wait_name(judgement.wait.kind);
        const std::string took = seconds_text(millis(judgement.wait.us));
        const std::string limit = limit_text(millis(judgement.wait.limitUs));
        clauses.push_back(judgement.wait.ranOut
                              ? wait + " ran out after " + took + " (its limit " + limit + ")"
                              : wait + " took " + took + " of its " + limit + " limit");
    }
    if ((judgement.rules & WEAR_RULE_DATASHEET) != 0) {
        clauses.push_back(erase_name(judgement.datasheetErase) + " took " +
                          seconds_text(static_cast<double>(judgement.datasheetErase.ms)) +
                          ", more than the part's datasheet maximum of " +
                          limit_text(judgement.datasheetMaxMs));
    }
    if ((judgement.rules & WEAR_RULE_TREND) != 0) {
        clauses.push_back("the trend of " + erase_name(judgement.trendErase) +
                          " over its last five updates points to " +
                          seconds_text(judgement.projectedMs) + " two updates from now");
    }
    std::string line = "Warning: board " + std::to_string(boardIndex) + ": ";
    for (size_t i = 0; i < clauses.size(); ++i) {
        line += (i == 0 ? "" : "; ") + clauses[i];
    }
    return line + ": its flash may be wearing out; plan to replace the board.\n";
}

void add_wear_health(BoardHealth &health, uint32_t boardType, const BoardHistory &history) {
    // Entries are newest first, so the front entry is the latest update. The baseline is settled
    // afresh from the kept one and the entries, and the result is not stored.
    if (history.state != HistoryState::Read || history.entries.empty()) {
        return;
    }
    const HistoryEntry &last = history.entries.front();
    const EraseBaseline baseline = settle_baseline(history.baseline, boardType, history.entries);
    if (last.chipEraseMs) {
        health.chipEraseMs = static_cast<double>(*last.chipEraseMs);
    }
    // The wait ratio and the rules are taken as the entry recorded them, not judged again here.
    health.waitLimitRatio = last.waitLimitRatio;
    health.wearRules = last.wearRules;
    // Starting below zero lets the first erase be chosen even when no erase has a baseline (ratio
    // 0). Among equal ratios, the earlier erase stays.
    double standsOut = -1;
    for (const JudgedErase &erase : judged_erases(last)) {
        const BaselineErase *base = baseline_of(baseline, erase);
        const auto ms = static_cast<double>(erase.ms);
        const double ratio =
            base != nullptr && base->eraseMs > 0 ? ms / static_cast<double>(base->eraseMs) : 0;
        // Every per-slot erase is listed, whether or not it stands out, with its baseline when one
        // is settled.
        if (erase.figure == EraseFigure::Slot) {
            SlotHealth slot{erase.slot, erase.sectors, ms, std::nullopt, false};
            if (base != nullptr) {
                slot.baselineMs = static_cast<double>(base->eraseMs);
                slot.baselineFromHistory = base->fromHistory;
            }
            health.slots.push_back(slot);
        }
        if (ratio > standsOut) {
            standsOut = ratio;
            health.judgedEraseMs = ms;
            health.baselineMs =
                base != nullptr ? std::optional<double>(base->eraseMs) : std::optional<double>();
            health.baselineFromHistory = base != nullptr && base->fromHistory;
        }
    }
}
