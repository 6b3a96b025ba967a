// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The known settings: the check of a board's keys, and the rows as the help
// text and the manual page list them.
#include "known_settings.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace zirnsim {

namespace {

constexpr size_t kHelpWidth = 80;
// Help lines stay within 80 characters, key lines begin two spaces in and their help text six, so
// each key stands out above its description.
constexpr std::string_view kHelpKeyIndent = "  ";
constexpr std::string_view kHelpTextIndent = "      ";

std::string_view kind_word(SettingKind kind) {
    return kind == SettingKind::Option ? "option" : "fault";
}

// A row applies to a model when its kind matches and its board set has that model's bit; an option
// row never matches a fault check, even with the same key.
bool takes(const SettingRow &row, ModelKind model, SettingKind kind) {
    return row.kind == kind && (row.boards & board_bit(model)) != 0;
}

// "chaos_seed, confdone_stuck, ...": what a board of this model takes, in
// alphabetical order, which is where a reader looks for a misspelt key.
std::string known_keys(ModelKind model, SettingKind kind) {
    // Keys are gathered in table order and sorted only afterwards; a model that takes no key of
    // this kind gets the word "none" in place of an empty list.
    std::vector<std::string_view> keys;
    for (const SettingRow &row : kSettingRows) {
        if (takes(row, model, kind)) {
            keys.push_back(row.key);
        }
    }
    if (keys.empty()) {
        return "none";
    }
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (const std::string_view key : keys) {
        // The separator goes only between keys, since `text` is empty until the first key is
        // added.
        text += (text.empty() ? "" : ", ") + std::string(key);
    }
    return text;
}

// "KORVEL, LUNDRA and PELLAN boards", "Every board".
std::string boards_title(BoardSet boards) {
    // A row for every board gets its own title rather than a list of model names.
    if (boards == kEveryBoard) {
        return "Every board";
    }
    constexpr std::array<std::pair<ModelKind, std::string_view>, 3> kNames = {{
        {ModelKind::Korvel, "KORVEL"},
        {ModelKind::Lundra, "LUNDRA"},
        {ModelKind::Pellan, "PELLAN"},
    }};
    std::vector<std::string_view> names;
    for (const auto &[model, name] : kNames) {
        if ((boards & board_bit(model)) != 0) {
            names.push_back(name);
        }
    }
    std::string title;
    // The first name takes no separator, the last " and ", the rest ", ": three models give
    // "KORVEL, LUNDRA and PELLAN", two give "KORVEL and PELLAN".
    for (size_t i = 0; i < names.size(); ++i) {
        title += std::string(i == 0                  ? ""
                             : i + 1 == names.size() ? " and "
                                                     : ", ") +
                 std::string(names[i]);
    }
    return title + " boards";
}

// "0..255", "0|1", "0.." for a range without an upper end.
std::string range_text(Range range) {
    // A range equal to kFlag is shown as a choice, "0|1", not as "0..1".
    if (range.min == kFlag.min && range.max == kFlag.max) {
        return "0|1";
    }
    // A maximum equal to kCount's is treated as having no upper end, so a range starting at 1
    // reads "1..".
    return std::to_string(range.min) + ".." +
           (range.max == kCount.max ? std::string() : std::to_string(range.max));
}

// "1.0..1000000.0": a range of numbers that may have a fraction.
std::string real_range_text(Range range) {
    // The bounds are whole numbers with ".0" added, so a range of 1 to 1000000 reads
    // "1.0..1000000.0".
    return std::to_string(range.min) + ".0.." + std::to_string(range.max) + ".0";
}

constexpr std::string_view kListTail = "[,...]";

// The value as KEY=VALUE shows it.
std::string value_text(const SettingValue &value) {
    // Pattern, and any form not listed here, falls through to the row's own text after the switch.
    switch (value.form) {
    case ValueForm::Number:
        return range_text(value.range);
    case ValueForm::NumberList:
        return range_text(value.range) + std::string(kListTail);
    case ValueForm::Word:
        return std::string(value.text);
    case ValueForm::WordList:
        return std::string(value.text) + std::string(kListTail);
    case ValueForm::Real:
        return real_range_text(value.range);
    case ValueForm::Pattern:
        break;
    }
    return std::string(value.text);
}

// `text` broken into lines of at most kHelpWidth, each after `indent`.
std::string wrapped(std::string_view text, std::string_view indent) {
    std::string out;
    std::string line(indent);
    while (!text.empty()) {
        // With no blank left, find gives npos, so the word is the whole rest and the whole rest is
        // consumed, which ends the loop.
        const size_t blank = text.find(' ');
        const std::string_view word = text.substr(0, blank);
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
        // A break happens only when the line already holds a word, so a word longer than the width
        // still gets a line of its own. With a six-space indent, a 78-character line and a
        // 3-letter word give 78 + 1 + 3 = 82 > 80, so the word starts a new line.
        if (line.size() > indent.size() && line.size() + 1 + word.size() > kHelpWidth) {
            out += line + "\n";
            line = indent;
        }
        line += (line.size() > indent.size() ? " " : "") + std::string(word);
    }
    // The last line is always written with a newline; empty text gives the indent alone on one
    // line.
    return out + line + "\n";
}

// scdoc takes '*' anywhere, and '_' at the start of a word, as the start of
// bold or underlined text.
std::string scdoc_escaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An underscore inside a word such as chaos_seed follows a letter and is left alone; one
        // at the start of the text or after a blank is escaped.
        const bool word_start =
            i == 0 || std::isalnum(static_cast<unsigned char>(text[i - 1])) == 0;
        // A backslash is escaped as well, so a literal one in the help is not read as an escape.
        if (c == '*' || c == '\\' || (c == '_' && word_start)) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The value in scdoc: words bold, numbers and shapes underlined.
std::string value_scdoc(const SettingValue &value) {
    const bool listed = value.form == ValueForm::NumberList || value.form == ValueForm::WordList;
    std::string text;
    if (value.form == ValueForm::Word || value.form == ValueForm::WordList) {
        std::string_view rest = value.text;
        while (!rest.empty()) {
            const size_t bar = rest.find('|');
            // Each alternative between '|' marks is bolded on its own: "INT|TERM" becomes
            // "*INT*|*TERM*".
            text += (text.empty() ? "*" : "|*") + std::string(rest.substr(0, bar)) + "*";
            rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        }
    } else if (value.form == ValueForm::Pattern) {
        text = "_" + scdoc_escaped(value.text) + "_";
    } else if (value.form == ValueForm::Real) {
        text = "_" + real_range_text(value.range) + "_";
    } else {
        text = "_" + range_text(value.range) + "_";
    }
    // The list tail is added after the markup, so it is printed plain.
    return listed ? text + std::string(kListTail) : text;
}

// "The device node does not exist: opening it fails."
std::string sentence(std::string_view help) {
    // Escaping comes before capitalising, and the full stop is always added: empty help yields
    // ".".
    std::string text = scdoc_escaped(help);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    return text + ".";
}

// The rows of one kind, a group per set of boards, in the table's order.
template <typename Heading, typename Row>
std::string grouped(SettingKind kind, Heading heading, Row row_text) {
    std::string text;
    bool first = true;
    BoardSet group = 0;
    for (const SettingRow &row : kSettingRows) {
        if (row.kind != kind) {
            continue;
        }
        // A heading is written for the first row of the kind and again whenever the board set
        // changes, so rows for one set that are not adjacent in the table get two headings with
        // the same title.
        if (first || row.boards != group) {
            text += heading(row.boards, first);
            group = row.boards;
            first = false;
        }
        text += row_text(row);
    }
    return text;
}

} // namespace

// Only an option that the model takes and that changes in place matches; a known option that needs
// a new rack still gives null.
const SettingRow *in_place_option(ModelKind model, std::string_view key) {
    const auto *row =
        std::find_if(kSettingRows.begin(), kSettingRows.end(), [&](const SettingRow &r) {
            return takes(r, model, SettingKind::Option) && r.key == key &&
                   r.change == Change::InPlace;
        });
    return row != kSettingRows.end() ? row : nullptr;
}

void check_setting_key(ModelKind model, SettingKind kind, std::string_view key) {
    const bool known =
        std::any_of(kSettingRows.begin(), kSettingRows.end(), [&](const SettingRow &row) {
            return takes(row, model, kind) && row.key == key;
        });
    // The message names the kind and lists every key the model takes, sorted, for example "unknown
    // fault 'x'; known: ...".
    if (!known) {
        throw std::invalid_argument("unknown " + std::string(kind_word(kind)) + " '" +
                                    std::string(key) + "'; known: " + known_keys(model, kind));
    }
}

void check_setting_keys(ModelKind model, const Settings &settings) {
    // Options are checked before faults, and the first unknown key throws, so later keys go
    // unchecked.
    for (const auto &[key, value] : settings.options) {
        check_setting_key(model, SettingKind::Option, key);
    }
    for (const auto &[key, value] : settings.faults) {
        check_setting_key(model, SettingKind::Fault, key);
    }
}

// "wear and wear_growth": the options that `zirnsim fault` changes in place.
std::string in_place_keys() {
    // Keys keep table order here, unsorted, and are joined like a title: "wear and wear_growth";
    // no in-place option gives an empty string.
    std::vector<std::string_view> keys;
    for (const SettingRow &row : kSettingRows) {
        if (row.kind == SettingKind::Option && row.change == Change::InPlace) {
            keys.push_back(row.key);
        }
    }
    std::string text;
    for (size_t i = 0; i < keys.size(); ++i) {
        text += std::string(i == 0                 ? ""
                            : i + 1 == keys.size() ? " and "
                                                   : ", ") +
                std::string(keys[i]);
    }
    return text;
}

std::string settings_help() {
    // The opening paragraph is wrapped with no indent, and the in-place keys are spliced into it
    // from the table so the text follows the rows.
    std::string text = wrapped(
        "Board settings: options (rack --option N:KEY=VALUE) and faults (rack --fault "
        "N:KEY=VALUE, fault DIR N KEY=VALUE; fault also sets the options " +
            in_place_keys() +
            " of a board in place, keeping its memory and records). Numbers are decimal or "
            "0x-hexadecimal; "
            "A..B is a whole number from A to B, A.. one from A on, A.0..B.0 a number from A to B "
            "that may have a decimal fraction (1.5); [,...] stands for more, "
            "separated by commas. DORVAK boards and boards of other types take the faults "
            "of every board alone.",
        "");
    // Options are listed before faults; each group heading starts with a blank line that separates
    // it from the text above.
    for (const SettingKind kind : {SettingKind::Option, SettingKind::Fault}) {
        text += grouped(
            kind,
            [kind](BoardSet boards, bool /*first*/) {
                return "\n" + boards_title(boards) + ", " + std::string(kind_word(kind)) + "s:\n";
            },
            [](const SettingRow &row) {
                return std::string(kHelpKeyIndent) + std::string(row.key) + "=" +
                       value_text(row.value) + "\n" + wrapped(row.help, kHelpTextIndent);
            });
    }
    return text;
}

std::string settings_manual(SettingKind kind) {
    // For the manual page the key is bolded and its sentence indented by two tabs under it, with a
    // blank line between entries.
    return grouped(
        kind, [](BoardSet boards, bool /*first*/) { return boards_title(boards) + ":\n\n"; },
        [](const SettingRow &row) {
            return "\t*" + std::string(row.key) + "*=" + value_scdoc(row.value) + "\n\t\t" +
                   sentence(row.help) + "\n\n";
        });
}

} // namespace zirnsim
