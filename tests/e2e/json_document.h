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
    if (r.out.empty() || r.out.back() != '\n') {
        ADD_FAILURE() << "standard output is not one document and its line end\n" << r;
        return std::nullopt;
    }
    try {
        return Json::parse(r.out);
    } catch (const Json::exception &e) {
        ADD_FAILURE() << "standard output is not one JSON document: " << e.what() << "\n" << r;
        return std::nullopt;
    }
}

namespace json_schema {

inline bool is_count(const Json &value) {
    return value.is_number_unsigned();
}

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
    EXPECT_TRUE(is_count(board["index"]) && board["index"].get<unsigned>() < 16) << where;
    EXPECT_TRUE(is_count(board["type"])) << where;
    EXPECT_TRUE(board["type_name"].is_string()) << where;
}

// Null, or a string of `length` characters, all printable ASCII.
inline void expect_printable_or_null(const Json &value, size_t length, const std::string &where) {
    if (value.is_null()) {
        return;
    }
    ASSERT_TRUE(value.is_string()) << where << ": " << value;
    const auto text = value.get<std::string>();
    EXPECT_EQ(text.size(), length) << where << ": " << value;
    for (const char c : text) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << where << ": " << value;
    }
}

inline void expect_slot(const Json &slot, unsigned number, const std::string &where) {
    expect_members(slot, {"slot", "module_id", "function", "function_name", "version"}, {}, where);
    EXPECT_EQ(slot["slot"], number) << where;
    EXPECT_TRUE(is_count(slot["module_id"]) && slot["module_id"].get<uint64_t>() <= 0xFFFFFFFFU)
        << where;
    expect_printable_or_null(slot["function"], 2, where + " function");
    EXPECT_TRUE(slot["function_name"].is_string()) << where;
    expect_printable_or_null(slot["version"], 3, where + " version");
    if (slot["version"].is_string()) {
        EXPECT_EQ(slot["version"].get<std::string>()[1], '.') << where;
    }
}

inline void expect_board(const Json &board) {
    expect_members(board, {"index", "type", "type_name", "slots"}, {"master_version"}, "board");
    expect_identity(board, "board");
    if (board.contains("master_version")) {
        const Json &version = board["master_version"];
        ASSERT_TRUE(version.is_string()) << board;
        const auto text = version.get<std::string>();
        const size_t dot = text.find('.');
        EXPECT_TRUE(dot != std::string::npos && dot > 0 && dot + 2 == text.size()) << board;
    }
    if (board["slots"].is_null()) {
        return; // the module ids could not be read
    }
    ASSERT_TRUE(board["slots"].is_array()) << board;
    ASSERT_EQ(board["slots"].size(), 4U) << board;
    for (unsigned slot = 0; slot < 4; ++slot) {
        expect_slot(board["slots"][slot], slot, "slot " + std::to_string(slot));
    }
}

inline void expect_sha256_or_null(const Json &value, const std::string &where) {
    if (value.is_null()) {
        return;
    }
    ASSERT_TRUE(value.is_string()) << where << ": " << value;
    const auto text = value.get<std::string>();
    EXPECT_EQ(text.size(), 64U) << where << ": " << value;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos)
        << where << ": " << value;
}

// A compared slot: a difference is told with its offset, both bytes and the
// count; an identical slot has none of them.
inline void expect_compared_slot(const Json &slot, unsigned number) {
    const std::string where = "verified slot " + std::to_string(number);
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
    if (slot["identical"].get<bool>()) {
        EXPECT_TRUE(slot["first_difference"].is_null()) << where;
        EXPECT_TRUE(slot["expected"].is_null() && slot["found"].is_null()) << where;
        EXPECT_EQ(slot["differing_bytes"], 0) << where;
    } else {
        EXPECT_TRUE(is_count(slot["first_difference"])) << where;
        EXPECT_TRUE(is_count(slot["expected"]) && slot["expected"].get<unsigned>() <= 0xFF)
            << where;
        EXPECT_TRUE(is_count(slot["found"]) && slot["found"].get<unsigned>() <= 0xFF) << where;
        EXPECT_NE(slot["differing_bytes"], 0) << where;
    }
    if (slot.contains("compared_bytes")) {
        EXPECT_TRUE(is_count(slot["compared_bytes"]) && slot["compared_bytes"] < slot["bytes"])
            << where;
    }
}

inline void expect_verify(const Json &verify) {
    expect_members(verify, {"identical", "slots"}, {"read_failure"}, "verify");
    ASSERT_TRUE(verify["identical"].is_boolean()) << verify;
    ASSERT_TRUE(verify["slots"].is_array() && verify["slots"].size() <= 4) << verify;
    bool allIdentical = verify["slots"].size() == 4;
    for (unsigned slot = 0; slot < verify["slots"].size(); ++slot) {
        expect_compared_slot(verify["slots"][slot], slot);
        allIdentical = allIdentical && verify["slots"][slot]["identical"] == true;
    }
    EXPECT_EQ(verify["identical"], allIdentical) << verify;
    if (verify.contains("read_failure")) {
        const Json &failure = verify["read_failure"];
        expect_members(failure, {"slot", "offset"}, {}, "read_failure");
        EXPECT_EQ(failure["slot"], verify["slots"].size()) << verify;
        EXPECT_TRUE(is_count(failure["offset"])) << verify;
    }
}

// A device node that exists but could not be opened, as the list tells it.
inline void expect_unopened_node(const Json &node) {
    expect_members(node, {"index", "node", "error", "group"}, {}, "unopened node");
    ASSERT_TRUE(is_count(node["index"]) && node["index"].get<unsigned>() < 16) << node;
    EXPECT_EQ(node["node"], "/dev/korvel_" + std::to_string(node["index"].get<unsigned>())) << node;
    EXPECT_TRUE(node["error"].is_string() && !node["error"].empty()) << node;
    EXPECT_TRUE(node["group"].is_null() ||
                (node["group"].is_string() && !node["group"].empty() &&
                 node["group"].get<std::string>().find('\'') == std::string::npos))
        << node;
}

} // namespace json_schema

// Every document: the schema version, and each member it has in its form.
inline void expect_document_schema(const Json &document) {
    using namespace json_schema;
    expect_members(document, {"schema"}, {"boards", "unopened", "board", "verify", "error"},
                   "document");
    EXPECT_EQ(document["schema"], 1);
    EXPECT_EQ(document.contains("boards"), document.contains("unopened")) << document;
    if (document.contains("boards")) {
        ASSERT_TRUE(document["boards"].is_array()) << document;
        for (const Json &listed : document["boards"]) {
            expect_members(listed, {"index", "type", "type_name"}, {}, "listed board");
            expect_identity(listed, "listed board");
        }
    }
    if (document.contains("unopened")) {
        ASSERT_TRUE(document["unopened"].is_array()) << document;
        for (const Json &node : document["unopened"]) {
            expect_unopened_node(node);
        }
    }
    if (document.contains("board")) {
        expect_board(document["board"]);
    }
    if (document.contains("verify")) {
        EXPECT_TRUE(document.contains("board")) << document;
        expect_verify(document["verify"]);
    }
    if (document.contains("error")) {
        const Json &error = document["error"];
        expect_members(error, {"exit", "message"}, {}, "error");
        EXPECT_TRUE(is_count(error["exit"]) && error["exit"] != 0 && error["exit"] != 6) << error;
        EXPECT_TRUE(error["message"].is_string() && !error["message"].empty()) << error;
    }
}

// Runs setzirn with `args` and answers its document, checked against the
// schema (an empty object when there is none).
inline Json json_run(const Workspace &workspace, const std::vector<std::string> &args,
                     RunResult &r) {
    r = workspace.setzirn(args);
    const std::optional<Json> document = parse_document(r);
    if (!document) {
        return Json::object();
    }
    expect_document_schema(*document);
    return *document;
}

} // namespace e2e

#endif // SETZIRN_TESTS_E2E_JSON_DOCUMENT_H
