// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The documents of --json as scripts read them: one JSON document on
// standard output, parsed by nlohmann-json, and its schema (version 1),
// checked member by member: the contract that scripts and the Ansible
// modules rely on.
#ifndef SETZIRN_TESTS_E2E_JSON_DOCUMENT_H
#define SETZIRN_TESTS_E2E_JSON_DOCUMENT_H

#include "e2e/harness.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace e2e {

using Json = nlohmann::json;

// The one document of a run's standard output, or a test failure: no
// output, text around the document, or a second document.
inline std::optional<Json> parse_document(const RunResult &r) {
    // A run that printed nothing, or whose output does not end in a line end, fails here before
    // parsing. The full result is streamed with the failure so that the exit code and standard
    // error show why.
    if (r.out.empty() || r.out.back() != '\n') {
        ADD_FAILURE() << "standard output is not one document and its line end\n" << r;
        return std::nullopt;
    }
    try {
        // The whole of standard output is parsed as one value, so anything after the first
        // document other than whitespace makes the parse throw. That includes a second document or
        // trailing text, which land in the handler below.
        return Json::parse(r.out);
    } catch (const Json::exception &e) {
        ADD_FAILURE() << "standard output is not one JSON document: " << e.what() << "\n" << r;
        return std::nullopt;
    }
}

namespace json_schema {

// nlohmann-json stores a non-negative integer literal as unsigned, so 7 counts while -1 (signed)
// and 7.0 (floating point) do not.
inline bool is_count(const Json &value) {
    return value.is_number_unsigned();
}

// Every required name must be present, and every present name must be in one of the two sets; a
// member in neither fails as unknown. A value that is not an object stops this check at once,
// since ASSERT returns from the function.
inline void expect_members(const Json &object, const std::set<std::string> &required,
                           const std::set<std::string> &optional, const std::string &where) {
    ASSERT_TRUE(object.is_object()) << where << ": " << object;
    for (const std::string &name : required) {
        EXPECT_TRUE(object.contains(name)) << where << " lacks " << name << ": " << object;
    }
    for (const auto &[name, value] : object.items()) {
        EXPECT_TRUE(required.contains(name) || optional.contains(name))
            << where << " has an unknown member " << name << ": " << object;
    }
}

inline void expect_identity(const Json &board, const std::string &where) {
    // The index must be a count from 0 to 15; 16 or -1 fails.
    EXPECT_TRUE(is_count(board["index"]) && board["index"].get<unsigned>() < 16) << where;
    EXPECT_TRUE(is_count(board["type"])) << where;
    EXPECT_TRUE(board["type_name"].is_string()) << where;
}

// Null, or a string of `length` characters, all printable ASCII.
inline void expect_printable_or_null(const Json &value, size_t length, const std::string &where) {
    // Null passes with no other check. Otherwise the string must have exactly `length` characters.
    if (value.is_null()) {
        return;
    }
    ASSERT_TRUE(value.is_string()) << where << ": " << value;
    const auto text = value.get<std::string>();
    EXPECT_EQ(text.size(), length) << where << ": " << value;
    for (const char c : text) {
        // Printable means 0x20 through 0x7E. Where char is signed, a byte of 0x80 or above reads
        // as negative and fails the lower bound too.
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << where << ": " << value;
    }
}

inline void expect_slot(const Json &slot, unsigned number, const std::string &where) {
    // A slot has exactly these five members and no optional ones.
    expect_members(slot, {"slot", "module_id", "function", "function_name", "version"}, {}, where);
    // The slot's own number must match its position in the board's array.
    EXPECT_EQ(slot["slot"], number) << where;
    // The module id must fit in 32 bits, so 0x100000000 fails.
    EXPECT_TRUE(is_count(slot["module_id"]) && slot["module_id"].get<uint64_t>() <= 0xFFFFFFFFU)
        << where;
    expect_printable_or_null(slot["function"], 2, where + " function");
    EXPECT_TRUE(slot["function_name"].is_string()) << where;
    // A version is three characters with a dot in the middle, for instance "1.2".
    expect_printable_or_null(slot["version"], 3, where + " version");
    if (slot["version"].is_string()) {
        EXPECT_EQ(slot["version"].get<std::string>()[1], '.') << where;
    }
}

inline void expect_sha256_or_null(const Json &value, const std::string &where) {
    // A digest is exactly 64 lowercase hexadecimal characters. An uppercase digit fails the
    // character check, and 63 characters fail the length check.
    if (value.is_null()) {
        return;
    }
    ASSERT_TRUE(value.is_string()) << where << ": " << value;
    const auto text = value.get<std::string>();
    EXPECT_EQ(text.size(), 64U) << where << ": " << value;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos)
        << where << ": " << value;
}

// Null, or the record of an update that did not finish (or is still under
// way: in_progress): who started it, when, the images it was writing and,
// on PELLAN, the slots already loaded; a record that cannot be read has
// nulls and says why.
inline void expect_unfinished_update(const Json &unfinished, const std::string &where) {
    // Null means there is no unfinished update, and nothing else is checked.
    if (unfinished.is_null()) {
        return;
    }
    // The eight members are required even in a record that could not be read; only their values
    // turn null.
    expect_members(
        unfinished,
        {"started", "uid", "user", "pid", "version", "slots", "loaded_slots", "in_progress"},
        {"error"}, where);
    EXPECT_TRUE(unfinished["in_progress"].is_boolean()) << where << ": " << unfinished;
    // An unreadable record must null out started, slots and loaded_slots and must carry its reason
    // as a string. The remaining checks are skipped for it.
    if (unfinished.contains("error")) {
        EXPECT_TRUE(unfinished["error"].is_string()) << where << ": " << unfinished;
        EXPECT_TRUE(unfinished["started"].is_null() && unfinished["slots"].is_null() &&
                    unfinished["loaded_slots"].is_null())
            << where << ": " << unfinished;
        return;
    }
    // At most four slots can have been loaded.
    ASSERT_TRUE(unfinished["loaded_slots"].is_array() && unfinished["loaded_slots"].size() <= 4)
        << where << ": " << unfinished;
    for (size_t k = 0; k < unfinished["loaded_slots"].size(); ++k) {
        // Loaded slots must run 0, 1, 2 in order with no gap, so [0, 2] fails at its second entry.
        EXPECT_EQ(unfinished["loaded_slots"][k], k) << where << ": " << unfinished;
    }
    ASSERT_TRUE(unfinished["started"].is_string()) << where << ": " << unfinished;
    // The start time must end in 'Z', the mark of a UTC timestamp.
    EXPECT_EQ(unfinished["started"].get<std::string>().back(), 'Z') << where;
    EXPECT_TRUE(is_count(unfinished["uid"]) && is_count(unfinished["pid"])) << where;
    // The user may be null where no name belongs to the uid.
    EXPECT_TRUE(unfinished["user"].is_string() || unfinished["user"].is_null()) << where;
    EXPECT_TRUE(unfinished["version"].is_string()) << where;
    // An update record always names the images for all four slots. Each slot's digest may be null,
    // but its path and byte count may not.
    ASSERT_TRUE(unfinished["slots"].is_array() && unfinished["slots"].size() == 4) << where;
    for (const Json &slot : unfinished["slots"]) {
        expect_members(slot, {"path", "bytes", "sha256"}, {}, where + " slot");
        EXPECT_TRUE(slot["path"].is_string() && is_count(slot["bytes"])) << where;
        expect_sha256_or_null(slot["sha256"], where + " slot");
    }
}

// Null, or a number of milliseconds (or a ratio): never negative.
inline void expect_figure(const Json &value, const std::string &where) {
    // Integers and floating-point numbers both count here; 0 passes and -0.5 fails.
    EXPECT_TRUE(value.is_null() || (value.is_number() && value.get<double>() >= 0))
        << where << ": " << value;
}

// The wear rules an entry or the health names, each once.
inline void expect_wear_rules(const Json &rules, const std::string &where) {
    // Only these four names are allowed, and an empty array passes. Duplicates are not checked
    // here.
    ASSERT_TRUE(rules.is_array()) << where << ": " << rules;
    for (const Json &rule : rules) {
        EXPECT_TRUE(rule == "baseline" || rule == "limit" || rule == "datasheet" || rule == "trend")
            << where << ": " << rules;
    }
}

inline void expect_baseline_from(const Json &from, const std::string &where) {
    // Where a baseline came from: null when there is none, or one of these two sources.
    EXPECT_TRUE(from.is_null() || from == "history" || from == "first_updates")
        << where << ": " << from;
}

inline void expect_health(const Json &health, const std::string &where) {
    // Health has all thirteen members and none optional. Figures may be null, but the members
    // themselves must be present.
    expect_members(health,
                   {"erase_ms", "erase_median_ms", "datasheet_max_ms", "ratio_to_median",
                    "ratio_to_datasheet", "wear_warning", "chip_erase_ms", "erase_baseline_ms",
                    "ratio_to_baseline", "baseline_from", "wait_limit_ratio", "wear_rules",
                    "slots"},
                   {}, where);
    for (const char *figure : {"erase_ms", "erase_median_ms", "datasheet_max_ms", "ratio_to_median",
                               "ratio_to_datasheet", "chip_erase_ms", "erase_baseline_ms",
                               "ratio_to_baseline", "wait_limit_ratio"}) {
        expect_figure(health[figure], where + " " + figure);
    }
    EXPECT_TRUE(health["wear_warning"].is_boolean()) << where;
    expect_baseline_from(health["baseline_from"], where + " baseline_from");
    expect_wear_rules(health["wear_rules"], where + " wear_rules");
    // Health reports per-slot figures for at most four slots. Each slot's figures are null or
    // non-negative, like the board's own.
    ASSERT_TRUE(health["slots"].is_array() && health["slots"].size() <= 4) << where;
    for (const Json &slot : health["slots"]) {
        expect_members(slot,
                       {"slot", "sectors", "erase_ms", "erase_baseline_ms", "ratio_to_baseline",
                        "baseline_from"},
                       {}, where + " slot");
        EXPECT_TRUE(is_count(slot["slot"]) && is_count(slot["sectors"])) << where;
        for (const char *figure : {"erase_ms", "erase_baseline_ms", "ratio_to_baseline"}) {
            expect_figure(slot[figure], where + " slot " + figure);
        }
        expect_baseline_from(slot["baseline_from"], where + " slot baseline_from");
    }
}

inline void expect_history_entry(const Json &entry, const std::string &where) {
    // The last three members are optional, but the next check ties wear_rules and wait_limit_ratio
    // together.
    expect_members(entry,
                   {"started", "started_epoch", "uid", "user", "result", "exit", "board_type",
                    "slots", "erase_ms", "leftover_erase_ms", "reload_ms", "retries",
                    "slowest_wait_ms", "slowest_wait_limit_ms", "wear_warning"},
                   {"chip_erase_ms", "wait_limit_ratio", "wear_rules"}, where);
    // An entry that has wear rules also has the wait limit ratio, and one without has neither.
    EXPECT_EQ(entry.contains("wear_rules"), entry.contains("wait_limit_ratio")) << where;
    if (entry.contains("wear_rules")) {
        expect_wear_rules(entry["wear_rules"], where + " wear_rules");
        // The warning flag must agree with the rules: true exactly when at least one rule fired.
        // So rules ["limit"] with wear_warning false fails.
        EXPECT_EQ(entry["wear_warning"], !entry["wear_rules"].empty()) << where;
        // chip_erase_ms is checked only with the wear rules. Without them it is still allowed as a
        // member, but its value goes unchecked.
        expect_figure(entry["chip_erase_ms"], where + " chip_erase_ms");
        expect_figure(entry["wait_limit_ratio"], where + " wait_limit_ratio");
    }
    EXPECT_TRUE(entry["started"].is_string() && is_count(entry["started_epoch"])) << where;
    // An update enters itself as unfinished (exit -1) and replaces that
    // with its result; one that never did is read by the board's record.
    const bool ended = entry["result"] == "ok" || entry["result"] == "failed";
    EXPECT_TRUE(ended || entry["result"] == "unfinished" || entry["result"] == "in_progress" ||
                entry["result"] == "reloaded")
        << where;
    // Only "ok" and "failed" carry a real exit code; every other result keeps -1.
    EXPECT_EQ(ended, entry["exit"] != -1) << where;
    // "ok" pairs only with exit 0. For example, "failed" with exit 3 passes, "failed" with exit 0
    // fails, and "unfinished" with exit 2 fails the check above.
    EXPECT_EQ(entry["result"] == "ok", entry["exit"] == 0) << where;
    EXPECT_TRUE(is_count(entry["retries"])) << where;
    EXPECT_TRUE(entry["wear_warning"].is_boolean()) << where;
    for (const char *figure : {"erase_ms", "leftover_erase_ms", "reload_ms", "slowest_wait_ms",
                               "slowest_wait_limit_ms"}) {
        expect_figure(entry[figure], where + " " + figure);
    }
    // An entry always records all four slots, each with its image and timings.
    ASSERT_TRUE(entry["slots"].is_array() && entry["slots"].size() == 4) << where;
    for (const Json &slot : entry["slots"]) {
        expect_members(slot,
                       {"path", "bytes", "sha256", "erase_ms", "program_ms", "verify_ms", "load_ms",
                        "programmed_bytes", "programmed_sha256"},
                       {}, where + " slot");
        for (const char *figure : {"erase_ms", "program_ms", "verify_ms", "load_ms"}) {
            expect_figure(slot[figure], where + " slot " + figure);
        }
        // What the update programmed of the image: a read gives it back.
        EXPECT_TRUE(
            slot["programmed_bytes"].is_null() ||
            (is_count(slot["programmed_bytes"]) && slot["programmed_bytes"] <= slot["bytes"]))
            << where;
        expect_sha256_or_null(slot["programmed_sha256"], where + " slot");
    }
}

inline void expect_board(const Json &board) {
    // index, type, type_name, slots and unfinished_update are always present. The master version,
    // history and health appear only in some runs.
    expect_members(board, {"index", "type", "type_name", "slots", "unfinished_update"},
                   {"master_version", "history", "history_error", "health"}, "board");
    expect_identity(board, "board");
    expect_unfinished_update(board["unfinished_update"], "board.unfinished_update");
    // History and health come together, and health is derived from the entries just checked.
    EXPECT_EQ(board.contains("history"), board.contains("health")) << board;
    if (board.contains("history")) {
        ASSERT_TRUE(board["history"].is_array()) << board;
        for (const Json &entry : board["history"]) {
            expect_history_entry(entry, "board.history[]");
        }
        expect_health(board["health"], "board.health");
    }
    if (board.contains("history_error")) {
        // A history that could not be read comes with an error string, and the history must be
        // empty.
        EXPECT_TRUE(board["history_error"].is_string() && board["history"].empty()) << board;
    }
    if (board.contains("master_version")) {
        const Json &version = board["master_version"];
        ASSERT_TRUE(version.is_string()) << board;
        const auto text = version.get<std::string>();
        const size_t dot = text.find('.');
        // The dot may not lead and must be followed by exactly one character. So "12.3" passes,
        // while "1.23" and ".3" fail.
        EXPECT_TRUE(dot != std::string::npos && dot > 0 && dot + 2 == text.size()) << board;
    }
    // When slots is null the module ids could not be read, so the slot checks are skipped.
    if (board["slots"].is_null()) {
        return; // the module ids could not be read
    }
    ASSERT_TRUE(board["slots"].is_array()) << board;
    ASSERT_EQ(board["slots"].size(), 4U) << board;
    for (unsigned slot = 0; slot < 4; ++slot) {
        // Each of the four slots must carry its own number, 0 through 3.
        expect_slot(board["slots"][slot], slot, "slot " + std::to_string(slot));
    }
}

// A compared slot: a difference is told with its offset, both bytes and the
// count; an identical slot has none of them.
inline void expect_compared_slot(const Json &slot, unsigned number) {
    const std::string where = "verified slot " + std::to_string(number);
    // compared_bytes is optional. Where present it must be less than the image size, meaning only
    // part of the image was compared.
    expect_members(slot,
                   {"slot", "path", "bytes", "sha256", "identical", "first_difference", "expected",
                    "found", "differing_bytes"},
                   {"compared_bytes"}, where);
    EXPECT_EQ(slot["slot"], number) << where;
    EXPECT_TRUE(slot["path"].is_string()) << where;
    EXPECT_TRUE(is_count(slot["bytes"])) << where;
    expect_sha256_or_null(slot["sha256"], where);
    ASSERT_TRUE(slot["identical"].is_boolean()) << where;
    EXPECT_TRUE(is_count(slot["differing_bytes"])) << where;
    // The identical flag decides which of the difference members must be null and which must be
    // filled.
    if (slot["identical"].get<bool>()) {
        EXPECT_TRUE(slot["first_difference"].is_null()) << where;
        EXPECT_TRUE(slot["expected"].is_null() && slot["found"].is_null()) << where;
        EXPECT_EQ(slot["differing_bytes"], 0) << where;
    } else {
        EXPECT_TRUE(is_count(slot["first_difference"])) << where;
        // expected and found are single byte values from 0 to 255.
        EXPECT_TRUE(is_count(slot["expected"]) && slot["expected"].get<unsigned>() <= 0xFF)
            << where;
        EXPECT_TRUE(is_count(slot["found"]) && slot["found"].get<unsigned>() <= 0xFF) << where;
        EXPECT_NE(slot["differing_bytes"], 0) << where;
    }
    if (slot.contains("compared_bytes")) {
        // The strict comparison means a full comparison never reports compared_bytes.
        EXPECT_TRUE(is_count(slot["compared_bytes"]) && slot["compared_bytes"] < slot["bytes"])
            << where;
    }
}

inline void expect_verify(const Json &verify) {
    // read_failure is optional; the other three members are required.
    expect_members(verify, {"identical", "slots", "unfinished_update"}, {"read_failure"}, "verify");
    expect_unfinished_update(verify["unfinished_update"], "verify.unfinished_update");
    ASSERT_TRUE(verify["identical"].is_boolean()) << verify;
    ASSERT_TRUE(verify["slots"].is_array() && verify["slots"].size() <= 4) << verify;
    // All four slots must be present and identical for allIdentical to hold, so three identical
    // slots still give false.
    bool allIdentical = verify["slots"].size() == 4;
    for (unsigned slot = 0; slot < verify["slots"].size(); ++slot) {
        expect_compared_slot(verify["slots"][slot], slot);
        allIdentical = allIdentical && verify["slots"][slot]["identical"] == true;
    }
    // Memory identical to its images is not yet a board that runs them.
    EXPECT_EQ(verify["identical"], allIdentical && verify["unfinished_update"].is_null()) << verify;
    if (verify.contains("read_failure")) {
        const Json &failure = verify["read_failure"];
        expect_members(failure, {"slot", "offset"}, {}, "read_failure");
        // The failed read is of the slot after the last one listed. With two compared slots, the
        // failure must name slot 2.
        EXPECT_EQ(failure["slot"], verify["slots"].size()) << verify;
        EXPECT_TRUE(is_count(failure["offset"])) << verify;
    }
}

// A read of the board into files: the four files once all are written, or
// where the reading failed.
inline void expect_read(const Json &read) {
    // read_failure is optional; slots is always present.
    expect_members(read, {"slots"}, {"read_failure"}, "read");
    ASSERT_TRUE(read["slots"].is_array()) << read;
    // A read lists no slots if it failed, and all four otherwise. Partial lists never occur.
    EXPECT_EQ(read["slots"].size(), read.contains("read_failure") ? 0U : 4U) << read;
    for (unsigned number = 0; number < read["slots"].size(); ++number) {
        const Json &slot = read["slots"][number];
        const std::string where = "read slot " + std::to_string(number);
        expect_members(slot, {"slot", "path", "bytes", "sha256", "length_from", "recorded"}, {},
                       where);
        EXPECT_EQ(slot["slot"], number) << where;
        EXPECT_TRUE(slot["path"].is_string()) << where;
        EXPECT_TRUE(is_count(slot["bytes"])) << where;
        // A read slot's digest must be a string here, never null; the call below then checks its
        // form.
        EXPECT_TRUE(slot["sha256"].is_string()) << where;
        expect_sha256_or_null(slot["sha256"], where);
        // The length read comes from the history, from the standard size, or from where the erased
        // end of the memory begins.
        EXPECT_TRUE(slot["length_from"] == "history" || slot["length_from"] == "standard" ||
                    slot["length_from"] == "erased_end")
            << where;
        // Only a length from the history has a recorded image to be.
        EXPECT_TRUE(slot["recorded"].is_null() ||
                    (slot["recorded"].is_boolean() && slot["length_from"] == "history"))
            << where;
    }
    if (read.contains("read_failure")) {
        const Json &failure = read["read_failure"];
        expect_members(failure, {"slot", "offset"}, {}, "read_failure");
        // A read failure names one of the four slots and the offset where the read broke off.
        EXPECT_TRUE(is_count(failure["slot"]) && failure["slot"] < 4) << read;
        EXPECT_TRUE(is_count(failure["offset"])) << read;
    }
}

// A device node that exists but could not be opened, as the list tells it.
inline void expect_unopened_node(const Json &node) {
    // An unopened node has exactly these four members.
    expect_members(node, {"index", "node", "error", "group"}, {}, "unopened node");
    ASSERT_TRUE(is_count(node["index"]) && node["index"].get<unsigned>() < 16) << node;
    // The node path follows from the index, for instance index 3 gives "/dev/korvel_3".
    EXPECT_EQ(node["node"], "/dev/korvel_" + std::to_string(node["index"].get<unsigned>())) << node;
    EXPECT_TRUE(node["error"].is_string() && !node["error"].empty()) << node;
    // A group, when named, is non-empty and contains no apostrophe.
    EXPECT_TRUE(node["group"].is_null() ||
                (node["group"].is_string() && !node["group"].empty() &&
                 node["group"].get<std::string>().find('\'') == std::string::npos))
        << node;
}

// A board index the state folder knows of whose board did not answer, as
// the list tells it.
inline void expect_unreachable_board(const Json &board) {
    // The record still carries any unfinished update, as a null or as a checked record.
    expect_members(board, {"index", "node", "error", "unfinished_update"}, {}, "unreachable board");
    ASSERT_TRUE(is_count(board["index"]) && board["index"].get<unsigned>() < 16) << board;
    EXPECT_EQ(board["node"], "/dev/korvel_" + std::to_string(board["index"].get<unsigned>()))
        << board;
    EXPECT_TRUE(board["error"].is_string() && !board["error"].empty()) << board;
    expect_unfinished_update(board["unfinished_update"], "unreachable unfinished_update");
}

} // namespace json_schema

// Every document: the schema version, and each member it has in its form.
inline void expect_document_schema(const Json &document) {
    using namespace json_schema;
    // Only schema is required. Which of the other members appear depends on the command.
    expect_members(document, {"schema"},
                   {"boards", "unopened", "unreachable", "board", "verify", "read", "error"},
                   "document");
    EXPECT_EQ(document["schema"], 1);
    // A listing brings boards, unopened and unreachable together; any one of them without the
    // others fails.
    EXPECT_EQ(document.contains("boards"), document.contains("unopened")) << document;
    EXPECT_EQ(document.contains("boards"), document.contains("unreachable")) << document;
    if (document.contains("boards")) {
        ASSERT_TRUE(document["boards"].is_array()) << document;
        // A listed board has fewer members than a board shown on its own. Only health is optional,
        // and it is checked the same way.
        for (const Json &listed : document["boards"]) {
            expect_members(listed, {"index", "type", "type_name", "unfinished_update"}, {"health"},
                           "listed board");
            expect_identity(listed, "listed board");
            expect_unfinished_update(listed["unfinished_update"], "listed unfinished_update");
            if (listed.contains("health")) {
                expect_health(listed["health"], "listed health");
            }
        }
    }
    if (document.contains("unopened")) {
        ASSERT_TRUE(document["unopened"].is_array()) << document;
        for (const Json &node : document["unopened"]) {
            expect_unopened_node(node);
        }
    }
    if (document.contains("unreachable")) {
        ASSERT_TRUE(document["unreachable"].is_array()) << document;
        for (const Json &board : document["unreachable"]) {
            expect_unreachable_board(board);
        }
    }
    if (document.contains("board")) {
        expect_board(document["board"]);
    }
    if (document.contains("verify")) {
        // A verification or a read is always shown with its board.
        EXPECT_TRUE(document.contains("board")) << document;
        expect_verify(document["verify"]);
    }
    if (document.contains("read")) {
        EXPECT_TRUE(document.contains("board")) << document;
        expect_read(document["read"]);
    }
    if (document.contains("error")) {
        const Json &error = document["error"];
        expect_members(error, {"exit", "message"}, {}, "error");
        // A verification's 6 is an answer; a read's, a refusal.
        EXPECT_TRUE(
            is_count(error["exit"]) && error["exit"] != 0 &&
            (error["exit"] != 6 || document.contains("read") || !document.contains("verify")))
            << error;
        EXPECT_TRUE(error["message"].is_string() && !error["message"].empty()) << error;
    }
}

// Runs setzirn with `args` and answers its document, checked against the
// schema (an empty object when there is none).
inline Json json_run(const Workspace &workspace, const std::vector<std::string> &args,
                     RunResult &r) {
    // `r` is filled in before parsing, so the caller can still inspect the exit code and streams
    // when no document came. The guarded image files are also checked by this run.
    r = workspace.setzirn(args);
    const std::optional<Json> document = parse_document(r);
    if (!document) {
        // An empty object lets the caller go on indexing members without a crash. The parse
        // failure has already been reported.
        return Json::object();
    }
    // Schema failures are recorded but do not stop the run; the document is returned either way.
    expect_document_schema(*document);
    return *document;
}

} // namespace e2e

#endif // SETZIRN_TESTS_E2E_JSON_DOCUMENT_H
