// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The exposition's families and their lines.
#include "metrics.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <functional>

#include "wear_rules.h"

namespace {

constexpr double MILLIS_PER_SECOND = 1000.0;

struct Label {
    std::string_view name;
    std::string value;
};

// std::to_chars with no format writes the shortest text that reads back as the same double, so 1
// is written "1" and 2.5 "2.5"; 32 characters hold the longest such text.
std::string number_text(double value) {
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

// One exposition line: the name, the labels in braces when there are any, a space and the value.
// Board 2 with value 1 gives `zirn_board_reachable{board="2"} 1`; with no labels there are no
// braces, as in `zirn_boards_unopened 0`.
std::string sample(std::string_view name, const std::vector<Label> &labels, double value) {
    std::string line(name);
    if (!labels.empty()) {
        line += "{";
        for (size_t i = 0; i < labels.size(); ++i) {
            // The first label goes without a comma. Each value passes through metrics_label_value,
            // so a quote or backslash in a node or module name cannot end the quoted value early.
            line += (i == 0 ? "" : ",") + std::string(labels[i].name) + "=\"" +
                    metrics_label_value(labels[i].value) + "\"";
        }
        line += "}";
    }
    return line + " " + number_text(value) + "\n";
}

// The HELP and TYPE lines that come before a family's samples; every family here is declared a
// gauge.
std::string header(std::string_view name, std::string_view help) {
    return "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " +
           std::string(name) + " gauge\n";
}

// Eight zero-padded lowercase hex digits after 0x, so 0x2a gives "0x0000002a". The buffer is sized
// by a literal of that shape, which leaves room for the ten characters and the terminating NUL.
std::string hex_id(uint32_t id) {
    std::array<char, sizeof "0x12345678"> text{};
    std::snprintf(text.data(), text.size(), "0x%08x", id);
    return text.data();
}

// A board-wide sample carries the board's index as its only label.
std::vector<Label> board_label(const MetricsBoard &board) {
    return {{"board", std::to_string(board.index)}};
}

using BoardValue = std::function<std::optional<double>(const MetricsBoard &)>;

// One family with a sample per board that has a value for it; a family
// without any sample is still declared, so that dashboards find its name.
std::string board_family(const MetricsSnapshot &snapshot, std::string_view name,
                         std::string_view help, const BoardValue &value) {
    std::string text = header(name, help);
    for (const MetricsBoard &board : snapshot.boards) {
        // A board whose function answers nullopt gets no line, but a value of 0 still gets one.
        if (const std::optional<double> v = value(board)) {
            text += sample(name, board_label(board), *v);
        }
    }
    return text;
}

// An info gauge whose value is always 1 and whose facts are its labels. Boards that did not answer
// are left out, and the master_version label appears only where the board gives one, so some lines
// carry three labels and others four.
std::string board_info(const MetricsSnapshot &snapshot) {
    constexpr std::string_view name = "zirn_board_info";
    std::string text = header(name, "A board the driver answers for: its node, type and master "
                                    "version (LUNDRA and PELLAN).");
    for (const MetricsBoard &board : snapshot.boards) {
        if (!board.reachable) {
            continue;
        }
        std::vector<Label> labels = {
            {"board", std::to_string(board.index)}, {"node", board.node}, {"type", board.typeName}};
        if (board.masterVersion) {
            labels.push_back({"master_version", *board.masterVersion});
        }
        text += sample(name, labels, 1);
    }
    return text;
}

std::string slot_modules(const MetricsSnapshot &snapshot) {
    constexpr std::string_view name = "zirn_board_slot_module_info";
    std::string text =
        header(name, "The function module a slot reports: its id, function code, name and "
                     "version; empty for an erased or unprintable id.");
    // A board whose module ids could not be read gives no lines here. Any other board gives one
    // line for each of its ZIRN_MODULE_SLOTS slots, even when the module's strings are empty.
    for (const MetricsBoard &board : snapshot.boards) {
        if (!board.slots) {
            continue;
        }
        for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
            const MetricsSlot &module = (*board.slots)[slot];
            text += sample(name,
                           {{"board", std::to_string(board.index)},
                            {"slot", std::to_string(slot)},
                            {"module_id", hex_id(module.moduleId)},
                            {"function", module.function},
                            {"function_name", module.functionName},
                            {"version", module.version}},
                           1);
        }
    }
    return text;
}

// This always holds a value, so a family built on flag gets a line, 0 or 1, for every board its
// lambda does not turn away.
std::optional<double> flag(bool value) {
    return value ? 1.0 : 0.0;
}

// An absent figure stays absent rather than becoming 0; 1500 ms gives 1.5.
std::optional<double> seconds(const std::optional<double> &millis) {
    if (!millis) {
        return std::nullopt;
    }
    return *millis / MILLIS_PER_SECOND;
}

// The history's figures exist only for a board whose history could be read;
// an update in progress is not the last one until it ends.
const HistoryEntry *last_update(const MetricsBoard &board) {
    // A board that is not served, or whose history is in any state other than Read, has no last
    // update. Every family gated on this function then drops that board.
    if (!board.served || board.history.state != HistoryState::Read) {
        return nullptr;
    }
    return newest_ended_entry(board.history);
}

// Unlike last_update, this lets every history state other than Damaged through. The wear warning
// and the entry count are therefore shown for more boards than the erase figures are.
bool history_readable(const MetricsBoard &board) {
    return board.served && board.history.state != HistoryState::Damaged;
}

std::string update_families(const MetricsSnapshot &snapshot) {
    std::string text = board_family(
        snapshot, "zirn_board_update_in_progress",
        "1 while an update of the board runs: the process of its record is alive on this boot.",
        [](const MetricsBoard &b) -> std::optional<double> {
            // One counting record is split between the two families by inProgress. With a live
            // process it gives in_progress 1 and unfinished 0, with a dead one the reverse, and
            // with no counting record both are 0.
            return b.served ? flag(b.unfinished.counts() && b.inProgress) : std::nullopt;
        });
    text += board_family(
        snapshot, "zirn_board_unfinished_update",
        "1 when an update began to change the board and did not reach its reload: the FPGAs may "
        "still run the earlier modules. An unreadable record counts.",
        [](const MetricsBoard &b) -> std::optional<double> {
            return b.served ? flag(b.unfinished.counts() && !b.inProgress) : std::nullopt;
        });
    text += board_family(
        snapshot, "zirn_board_update_started_timestamp_seconds",
        "When the update whose record stands started, in seconds since the epoch: while it runs, "
        "and after it stopped before its reload.",
        [](const MetricsBoard &b) -> std::optional<double> {
            // Only a Recorded state carries a start time. A record that counts but could not be
            // read shows unfinished 1 with no start timestamp.
            if (!b.served || b.unfinished.state != RecordState::Recorded) {
                return std::nullopt;
            }
            return static_cast<double>(b.unfinished.record.started);
        });
    text += board_family(snapshot, "zirn_board_last_update_timestamp_seconds",
                         "When the last recorded update started, in seconds since the epoch.",
                         [](const MetricsBoard &b) -> std::optional<double> {
                             const HistoryEntry *last = last_update(b);
                             return last ? std::optional<double>(static_cast<double>(last->started))
                                         : std::nullopt;
                         });
    text += board_family(snapshot, "zirn_board_last_update_success",
                         "1 when the last recorded update succeeded, 0 when it failed or did "
                         "not finish.",
                         [](const MetricsBoard &b) -> std::optional<double> {
                             const HistoryEntry *last = last_update(b);
                             return last ? flag(history_entry_succeeded(*last)) : std::nullopt;
                         });
    return text;
}

std::string health_families(const MetricsSnapshot &snapshot) {
    std::string text = board_family(
        snapshot, "zirn_board_erase_seconds",
        "How long the last recorded update's flash erase took (PELLAN: its slowest slot).",
        [](const MetricsBoard &b) {
            // All three erase figures are gated on a last update, so a board without one gets no
            // sample even when its health holds a figure.
            return last_update(b) ? seconds(b.health.eraseMs) : std::nullopt;
        });
    text += board_family(
        snapshot, "zirn_board_erase_median_seconds",
        "The board's usual erase: the median of its earlier successful updates (three at least).",
        [](const MetricsBoard &b) {
            return last_update(b) ? seconds(b.health.eraseMedianMs) : std::nullopt;
        });
    text +=
        board_family(snapshot, "zirn_board_erase_datasheet_max_seconds",
                     "The longest erase that the flash parts' datasheets allow a healthy "
                     "board (PELLAN: one configuration device).",
                     [](const MetricsBoard &b) {
                         return last_update(b) ? seconds(b.health.datasheetMaxMs) : std::nullopt;
                     });
    text += board_family(snapshot, "zirn_board_wear_warning",
                         "1 when the last update gave the wear warning (any of the wear rules): "
                         "the flash may be wearing out.",
                         [](const MetricsBoard &b) -> std::optional<double> {
                             return history_readable(b) ? flag(b.health.wearWarning) : std::nullopt;
                         });
    text += board_family(snapshot, "zirn_board_updates_recorded",
                         "How many updates the board's history holds (the newest 64 at most).",
                         [](const MetricsBoard &b) -> std::optional<double> {
                             if (!history_readable(b)) {
                                 return std::nullopt;
                             }
                             // This counts the entries as they were read, which is 0 for a
                             // readable history that holds none.
                             return static_cast<double>(b.history.entries.size());
                         });
    return text;
}

// The baseline erase of each board (PELLAN: one sample per slot that has
// one, under a `slot` label), as the health gives it.
std::string baseline_family(const MetricsSnapshot &snapshot) {
    constexpr std::string_view name = "zirn_board_erase_baseline_seconds";
    std::string text = header(name, "The board's baseline erase: the median of its first three "
                                    "successful updates (PELLAN: per slot).");
    for (const MetricsBoard &board : snapshot.boards) {
        if (last_update(board) == nullptr) {
            continue;
        }
        // A non-empty per-slot list wins: only its slots that have a baseline give lines, and the
        // board-wide baseline is then never used. A list whose slots have no baselines gives this
        // board no line at all.
        if (!board.health.slots.empty()) {
            for (const SlotHealth &slot : board.health.slots) {
                if (slot.baselineMs) {
                    text += sample(name,
                                   {{"board", std::to_string(board.index)},
                                    {"slot", std::to_string(slot.slot)}},
                                   *slot.baselineMs / MILLIS_PER_SECOND);
                }
            }
        } else if (board.health.baselineMs) {
            text += sample(name, board_label(board), *board.health.baselineMs / MILLIS_PER_SECOND);
        }
    }
    return text;
}

// One sample per rule for every board with a last update: 1 when the rule
// fired on it.
std::string wear_rule_family(const MetricsSnapshot &snapshot) {
    constexpr std::string_view name = "zirn_board_wear_rule";
    std::string text = header(name, "1 when the wear rule fired on the last update (baseline, "
                                    "limit, datasheet, trend), else 0.");
    for (const MetricsBoard &board : snapshot.boards) {
        const HistoryEntry *last = last_update(board);
        if (last == nullptr) {
            continue;
        }
        // There is one line per entry of WEAR_RULE_NAMES, whose value is the rule's bit tested in
        // the wearRules mask. A mask with one rule's bit set gives 1 for that rule and 0 for each
        // of the others.
        for (const WearRuleName &rule : WEAR_RULE_NAMES) {
            text += sample(
                name, {{"board", std::to_string(board.index)}, {"rule", std::string(rule.name)}},
                (last->wearRules & rule.rule) != 0 ? 1 : 0);
        }
    }
    return text;
}

std::string wear_families(const MetricsSnapshot &snapshot) {
    std::string text = baseline_family(snapshot);
    text += board_family(snapshot, "zirn_board_wait_limit_ratio",
                         "The largest share of its time limit that a wait of the last update "
                         "needed; the limit rule fires above 0.75.",
                         [](const MetricsBoard &b) -> std::optional<double> {
                             const HistoryEntry *last = last_update(b);
                             // The ratio is optional on the entry; an update that did not record
                             // one gives this board no sample.
                             return last != nullptr ? last->waitLimitRatio : std::nullopt;
                         });
    text += wear_rule_family(snapshot);
    return text;
}

} // namespace

std::string metrics_label_value(std::string_view value) {
    std::string escaped;
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Each family is written whole, header first, in a fixed order, so the lines of two families never
// interleave. Build info and the unopened count come first, and the unopened count carries no
// labels.
std::string format_metrics(const MetricsSnapshot &snapshot) {
    std::string text = header("zirn_build_info", "The setzirn that wrote these metrics.");
    text += sample("zirn_build_info", {{"version", snapshot.version}}, 1);
    text += header("zirn_boards_unopened",
                   "Board nodes that exist but could not be opened (most often: permissions).");
    text += sample("zirn_boards_unopened", {}, snapshot.unopened);
    text += board_info(snapshot);
    // This gives a sample for every board in the snapshot, 0 or 1, including boards known only
    // from the state folder.
    text += board_family(snapshot, "zirn_board_reachable",
                         "1 when the board answered the type request; 0 for a board index that "
                         "has a record or a history in the state folder and did not answer.",
                         [](const MetricsBoard &b) { return flag(b.reachable); });
    text += slot_modules(snapshot);
    // This is 1 exactly when the snapshot holds the board's slot list, which is also the case in
    // which zirn_board_slot_module_info has lines for the board.
    text += board_family(snapshot, "zirn_board_modules_readable",
                         "1 when the board answered the module id request.",
                         [](const MetricsBoard &b) { return flag(b.slots.has_value()); });
    text += update_families(snapshot);
    text += health_families(snapshot);
    text += wear_families(snapshot);
    return text;
}
