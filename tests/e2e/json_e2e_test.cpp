// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The --json documents of the real binary: every run's standard output is
// parsed as one JSON document and checked against the schema that scripts
// read, then against what the board holds.
#include "board_variants.h"
#include "e2e/harness.h"
#include "e2e/json_document.h"

#include <grp.h>
#include <sys/stat.h>

namespace {

using e2e::board;
using e2e::Json;
using e2e::json_run;
using e2e::parse_document;
using e2e::RunResult;
using e2e::Workspace;
using variants::BoardVariant;

// --- What the documents say ------------------------------------------------------

const std::array<const char *, 4> DEFAULT_MODULES = {"SC10", "TL12", "SI11", "PW10"};

Json slot_json(unsigned slot, uint32_t id, Json function, const char *name, Json version) {
    return {{"slot", slot},
            {"module_id", id},
            {"function", std::move(function)},
            {"function_name", name},
            {"version", std::move(version)}};
}

// A slot that holds a module of the table, "TL12" for TTL I/O 1.2.
Json known_slot(unsigned slot, const std::string &id, const char *name) {
    return slot_json(slot, zirnsim::module_id_from_text(id), id.substr(0, 2), name,
                     id.substr(2, 1) + "." + id.substr(3, 1));
}

Json default_slots() {
    return {known_slot(0, DEFAULT_MODULES[0], "Incremental counter"),
            known_slot(1, DEFAULT_MODULES[1], "TTL I/O"),
            known_slot(2, DEFAULT_MODULES[2], "SSI counter"),
            known_slot(3, DEFAULT_MODULES[3], "Pulse Width Modulation")};
}

Json board_json(unsigned index, uint32_t type, const char *typeName, Json slots,
                const char *masterVersion = nullptr) {
    Json board = {{"index", index}, {"type", type}, {"type_name", typeName}};
    if (masterVersion != nullptr) {
        board["master_version"] = masterVersion;
    }
    board["slots"] = std::move(slots);
    board["unfinished_update"] = nullptr;
    return board;
}

// What the display adds of a board the tool serves: its history, none yet,
// and a health that has nothing to go on.
const Json NO_HEALTH = {
    {"erase_ms", nullptr},        {"erase_median_ms", nullptr},    {"datasheet_max_ms", nullptr},
    {"ratio_to_median", nullptr}, {"ratio_to_datasheet", nullptr}, {"wear_warning", false},
    {"chip_erase_ms", nullptr},   {"erase_baseline_ms", nullptr},  {"ratio_to_baseline", nullptr},
    {"baseline_from", nullptr},   {"wait_limit_ratio", nullptr},   {"wear_rules", Json::array()},
    {"slots", Json::array()}};
Json displayed(Json board) {
    board["history"] = Json::array();
    board["health"] = NO_HEALTH;
    return board;
}

// A board of the list: served types carry their health.
Json listed(unsigned index, uint32_t type, const char *typeName) {
    Json board = {{"index", index}, {"type", type}, {"type_name", typeName}};
    board["unfinished_update"] = nullptr;
    if (type != 2 && type < 5) {
        board["health"] = NO_HEALTH;
    }
    return board;
}

const std::string NO_BOARD_3 = "No board found at index 3 or driver not loaded. Error code is -1";
const std::string NOT_SUITABLE = "This application is not suitable for boards other than the "
                                 "KORVEL, PELLANasKORVEL or LUNDRA!";
const std::string TTL_TWICE = "Bad configuration. TTL module is set more than once.";

// --- The list ---------------------------------------------------------------------

TEST(JsonListTest, ListsEveryBoardThatAnswersWithItsTypeName) {
    Workspace workspace;
    workspace.make_rack(
        {board(0, 0), board(1, 1), board(2, 2), board(3, 3), board(4, 4), board(9, 7)});
    RunResult r;
    const Json document = json_run(workspace, {"-d", "--json"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    const Json expected = {
        listed(0, 0, "KORVEL 10K10"),
        listed(1, 1, "KORVEL 10K20"),
        listed(2, 2, "DORVAK"),
        listed(3, 3, "LUNDRA"),
        listed(4, 4, "PELLAN (KORVEL compatibility mode)"),
        listed(9, 7, "Unknown"),
    };
    EXPECT_EQ(document["boards"], expected);
    EXPECT_EQ(document["unopened"], Json::array());
    EXPECT_FALSE(document.contains("error"));
}

TEST(JsonListTest, NoDriverListsNoBoard) {
    Workspace workspace;
    RunResult r;
    const Json document = json_run(workspace, {"--json", "-d"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(document, Json({{"schema", 1},
                              {"boards", Json::array()},
                              {"unopened", Json::array()},
                              {"unreachable", Json::array()}}));
}

// --- The display ------------------------------------------------------------------

// The master version each variant's board reports, as the display prints it.
const char *expected_master_version(const BoardVariant &variant) {
    if (variant.engine == variants::Engine::Korvel) {
        return nullptr;
    }
    return variant.engine == variants::Engine::Lundra && !variant.lundra_layout_b ? "1.9" : "2.1";
}

const char *type_name(uint32_t type) {
    constexpr std::array<const char *, 5> names = {"KORVEL 10K10", "KORVEL 10K20", "DORVAK",
                                                   "LUNDRA", "PELLAN (KORVEL compatibility mode)"};
    return names.at(type);
}

class JsonDisplayTest : public ::testing::TestWithParam<BoardVariant> {};

TEST_P(JsonDisplayTest, ShowsTheBoardItsSlotsAndMasterVersion) {
    const BoardVariant &variant = GetParam();
    Workspace workspace;
    zirnsim::BoardSpec spec = board(6, variant.type);
    spec.options = variants::with_variant_setting(variant);
    workspace.make_rack({spec});
    RunResult r;
    const Json document = json_run(workspace, {"--json", "-b", "6", "-d"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(document,
              Json({{"schema", 1},
                    {"board",
                     displayed(board_json(6, variant.type, type_name(variant.type), default_slots(),
                                          expected_master_version(variant)))}}));
}

INSTANTIATE_TEST_SUITE_P(Variants, JsonDisplayTest, ::testing::ValuesIn(variants::kBoardVariants),
                         [](const auto &info) { return std::string(info.param.name); });

// Ids that are not text: numbers as read, no function code or version where
// their bytes are not printable, the display's UNKNOWN text for a code
// outside the table.
TEST(JsonDisplayIdsTest, IdsThatAreNotTextStayValid) {
    Workspace workspace;
    zirnsim::BoardSpec spec = board(0, 1);
    spec.modules = {0x00000000, 0xFFFFFFFF, 0x544C0032, 0x5A5A3130};
    workspace.make_rack({spec});
    RunResult r;
    const Json document = json_run(workspace, {"-b", "0", "-d", "--json"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    const Json expected = {
        slot_json(0, 0x00000000, nullptr, "UNKNOWN 0x0000", nullptr),
        slot_json(1, 0xFFFFFFFF, nullptr, "UNKNOWN 0xFFFF", nullptr),
        slot_json(2, 0x544C0032, "TL", "TTL I/O", nullptr), // major version byte 0
        slot_json(3, 0x5A5A3130, "ZZ", "UNKNOWN 0x5A5A", nullptr),
    };
    EXPECT_EQ(document["board"]["slots"], expected);
    EXPECT_EQ(document["board"]["slots"][1]["module_id"].get<uint64_t>(), 4294967295U);
}

// Warnings of the text mode go to standard error, without colour, and the
// document is the same as without them.
TEST(JsonDisplayIdsTest, WarningsGoToStandardErrorWithoutColour) {
    Workspace workspace;
    workspace.make_rack({board(0, 1, {"TL12", "TL10", "SI11", "PW10"})});
    RunResult r;
    const Json document = json_run(workspace, {"-x", "--json", "-b", "0", "-d", "-f"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "unknown option: x\noption needs a value.\n" + TTL_TWICE + "\n") << r;
    EXPECT_FALSE(document.contains("error"));
    EXPECT_EQ(document["board"]["slots"][0], known_slot(0, "TL12", "TTL I/O"));
    EXPECT_EQ(document["board"]["slots"][1], known_slot(1, "TL10", "TTL I/O"));
}

TEST(JsonDisplayIdsTest, UnreadableIdsGiveNullSlots) {
    Workspace workspace;
    zirnsim::BoardSpec spec = board(0, 1);
    spec.faults["refuse"] = "MODULES_ID";
    workspace.make_rack({spec});
    RunResult r;
    const Json document = json_run(workspace, {"-b", "0", "-d", "--json"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "i_KORVEL_GetModulesId: error -1\n") << r;
    EXPECT_EQ(document["board"], displayed(board_json(0, 1, "KORVEL 10K20", nullptr)));
}

// --- Failures ---------------------------------------------------------------------

// "@img" in the arguments and messages stands for an image of the KORVEL
// 10K20's size, "@short" for one of 100 bytes, "@empty" for an empty one.
struct JsonFailureCase {
    const char *name;
    std::vector<zirnsim::BoardSpec> boards; // no rack folder at all when empty
    std::vector<std::string> args;
    int exitCode;
    std::string message;                       // the failure lines, without the last line end
    std::optional<Json> board;                 // the board, for one that answered
    std::optional<Json> verify = std::nullopt; // what a verification that read the board found
    std::string warnings = ""; // what goes to standard error before the failure lines
};

std::vector<std::string> verify_args(const char *first, bool force = false) {
    std::vector<std::string> args = {"--json", "--verify", "-b", "0",    "-f", first,
                                     "-f",     "@img",     "-f", "@img", "-f", "@img"};
    if (force) {
        args.emplace_back("-F");
    }
    return args;
}

std::vector<JsonFailureCase> failure_cases() {
    const std::vector<zirnsim::BoardSpec> korvel = {board(0, 1)};
    const Json korvelBoard = board_json(0, 1, "KORVEL 10K20", default_slots());
    zirnsim::BoardSpec missingNode = board(3, 1);
    missingNode.faults["missing"] = "1";
    zirnsim::BoardSpec unreadable = board(0, 1);
    unreadable.faults["refuse"] = "RAW_READ";
    return {
        {"NoDriver", {}, {"--json", "-b", "3", "-d"}, 1, NO_BOARD_3, std::nullopt},
        {"NodeMissing", {missingNode}, {"-b", "3", "-d", "--json"}, 1, NO_BOARD_3, std::nullopt},
        {"Dorvak",
         {board(2, 2)},
         {"--json", "-b", "2", "-d"},
         2,
         NOT_SUITABLE,
         board_json(2, 2, "DORVAK", default_slots())},
        {"UnknownType",
         {board(3, 7)},
         {"--json", "-b", "3", "-d"},
         2,
         NOT_SUITABLE,
         board_json(3, 7, "Unknown", default_slots())},
        {"IndexTooHigh",
         korvel,
         {"--json", "-b", "16", "-d"},
         1,
         "Given board index is too high. Maximum allowed is 16.",
         std::nullopt},
        {"IndexNegative",
         korvel,
         {"--json", "-b", "-2", "-d"},
         1,
         "Wrong board index or not given.",
         std::nullopt},
        {"MissingImage",
         korvel,
         {"--json", "-b", "0", "-d", "-f", "/nonexistent/m.rbf"},
         1,
         "Cannot access the file '/nonexistent/m.rbf'. File does not exist or insufficient rights.",
         std::nullopt},
        // The option that fails comes before --json: the run is a JSON run
        // all the same.
        {"MissingImageBeforeJson",
         korvel,
         {"-f", "/nonexistent/m.rbf", "--json", "-b", "0", "-d"},
         1,
         "Cannot access the file '/nonexistent/m.rbf'. File does not exist or insufficient rights.",
         std::nullopt},
        {"JsonWithUpdate",
         korvel,
         {"--json", "-b", "0", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         1,
         "--json answers -d and --verify only: an update reports its progress as text",
         std::nullopt},
        {"VerifyWithDisplay",
         korvel,
         {"--json", "--verify", "-d", "-b", "0"},
         1,
         "--verify compares a board with four images: it does not go with -d",
         std::nullopt},
        {"VerifySizeRefused", korvel, verify_args("@short"), 3,
         "Module 0 : RBF file @short does not have the expected size.\n"
         "@short has 100 bytes; a KORVEL 10K20 image has 28941\nAbort.",
         korvelBoard},
        {"VerifyEmptyImage", korvel, verify_args("@empty", true), 3,
         "Module 0 : image file @empty is empty\nAbort.", korvelBoard, std::nullopt,
         "Module 0 : RBF file @empty does not have the expected size.\n"
         "@empty has 0 bytes; a KORVEL 10K20 image has 28941\n"},
        {"VerifyDorvak",
         {board(0, 2)},
         verify_args("@img"),
         2,
         NOT_SUITABLE,
         board_json(0, 2, "DORVAK", default_slots())},
        {"VerifyBoardUnreadable",
         {unreadable},
         verify_args("@img"),
         4,
         "Module 0 : cannot read the board at 0x00000000 of @img: the driver refused a read "
         "request",
         korvelBoard,
         Json({{"identical", false},
               {"slots", Json::array()},
               {"read_failure", {{"slot", 0}, {"offset", 0}}},
               {"unfinished_update", nullptr}})},
    };
}

class JsonFailureTest : public ::testing::TestWithParam<JsonFailureCase> {};

// The document carries the exit code and the failure lines, which also go
// to standard error; a board that answered is in it as well.
TEST_P(JsonFailureTest, CarriesTheErrorAndTheBoardThatAnswered) {
    const JsonFailureCase &c = GetParam();
    Workspace workspace;
    if (!c.boards.empty()) {
        workspace.make_rack(c.boards);
    }
    const std::map<std::string, std::string> files = {
        {"@img", workspace.image("m.rbf", 1, "SC10")},
        {"@short", workspace.image("short.rbf", 1, "SC10", 100)},
        {"@empty", workspace.image("empty.rbf", 1, "SC10", 0)}};
    const auto with_files = [&files](std::string text) {
        for (const auto &[token, path] : files) {
            for (size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
                text.replace(at, token.size(), path);
            }
        }
        return text;
    };
    std::vector<std::string> args;
    std::transform(c.args.begin(), c.args.end(), std::back_inserter(args), with_files);
    const std::string message = with_files(c.message);
    RunResult r;
    const Json document = json_run(workspace, args, r);
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_EQ(r.err, with_files(c.warnings) + message + "\n") << r;
    EXPECT_EQ(document["error"], Json({{"exit", c.exitCode}, {"message", message}})) << r;
    if (c.board) {
        EXPECT_EQ(document["board"], *c.board) << r;
    } else {
        EXPECT_FALSE(document.contains("board")) << r;
    }
    if (c.verify) {
        EXPECT_EQ(document["verify"], *c.verify) << r;
    } else {
        EXPECT_FALSE(document.contains("verify")) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonFailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A node that refuses the open: the display's error carries both failure
// lines, the one of the board not found and the one that says why; the list
// lists the other boards and tells the refused node on standard error.
TEST(JsonOpenDeniedTest, TheErrorSaysWhyTheNodeCannotBeOpened) {
    Workspace workspace;
    zirnsim::BoardSpec denied = board(1, 3);
    denied.faults["open_denied"] = "1";
    zirnsim::BoardSpec unusable = board(2, 1);
    unusable.faults = {{"open_denied", "1"}, {"node_owner_only", "1"}};
    workspace.make_rack({board(0, 1), denied, unusable});
    e2e::give_node_an_operators_group(workspace, 1);
    e2e::give_node_an_operators_group(workspace, 2);
    RunResult r;
    const Json display = json_run(workspace, {"--json", "-b", "1", "-d"}, r);
    EXPECT_EQ(r.exitCode, 1) << r;
    const std::string message = display["error"].value("message", "");
    EXPECT_TRUE(
        message.starts_with("No board found at index 1 or driver not loaded. Error code is -1\n"
                            "Cannot open /dev/korvel_1: Permission denied (join the group "))
        << r;
    EXPECT_EQ(r.err, message + "\n") << r;
    EXPECT_FALSE(display.contains("board"));

    const Json list = json_run(workspace, {"--json", "-d"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(list["boards"], Json::array({listed(0, 1, "KORVEL 10K20")}));
    EXPECT_TRUE(
        r.err.starts_with("2 board nodes could not be opened: /dev/korvel_1 (Permission denied"))
        << r;
    // The group as the text names it, without its quotes; none for a node
    // whose group may not use it.
    struct stat node {};
    ASSERT_EQ(stat(zirnsim::board_memory_file(workspace.rack_dir(), 1).c_str(), &node), 0);
    const group *owner = getgrgid(node.st_gid);
    const std::string groupName =
        owner != nullptr ? std::string(owner->gr_name) : std::to_string(node.st_gid);
    EXPECT_EQ(list["unopened"], Json::array({{{"index", 1},
                                              {"node", "/dev/korvel_1"},
                                              {"error", "Permission denied"},
                                              {"group", groupName}},
                                             {{"index", 2},
                                              {"node", "/dev/korvel_2"},
                                              {"error", "Permission denied"},
                                              {"group", nullptr}}}));
}

// A script gets no board's data for an index that names none: only a plain
// index, or a value that asks for the list, is taken (16 and -2 keep their
// own refusals).
TEST(JsonBoardIndexTest, OnlyAPlainIndexSelectsABoard) {
    Workspace workspace;
    workspace.make_rack({board(0, 1)});
    const std::vector<const char *> refused = {"", "abc", "O", "256", "+1", " 1", "  +0x9"};
    for (const char *index : refused) {
        RunResult r;
        const Json document = json_run(workspace, {"-b", index, "-d", "--json"}, r);
        EXPECT_EQ(r.exitCode, 1) << index << r;
        EXPECT_EQ(document["error"], Json({{"exit", 1},
                                           {"message", "'" + std::string(index) +
                                                           "' is not a board index from 0 to 15"}}))
            << index;
        EXPECT_FALSE(document.contains("board")) << index;
    }
    for (const char *list : {"-1", "255"}) {
        RunResult r;
        const Json document = json_run(workspace, {"-b", list, "-d", "--json"}, r);
        EXPECT_EQ(r.exitCode, 0) << list << r;
        EXPECT_EQ(document["boards"].size(), 1U) << list << r;
    }
    // Text mode reads the index as it always has.
    const RunResult text = workspace.setzirn({"-b", "abc", "-d"});
    EXPECT_EQ(text.exitCode, 0) << text;
    EXPECT_TRUE(text.out.starts_with("Board with index 0 selected.\n")) << text;
}

// An option that was not understood turns a verification away: the notice
// of the unknown option is a warning, the refusal the error.
TEST(JsonUnsafeCommandLineTest, UnknownOptionTurnsAVerificationAway) {
    Workspace workspace;
    workspace.make_rack({board(0, 1)});
    const std::string img = workspace.image("m.rbf", 1, "TL12");
    RunResult r;
    const Json document = json_run(
        workspace,
        {"--json", "-n", "--verify", "-b", "0", "-f", img, "-f", img, "-f", img, "-f", img}, r);
    EXPECT_EQ(r.exitCode, 1) << r;
    const std::string refusal = "unknown option -n: the verification is not started";
    EXPECT_EQ(r.err, "unknown option: n\n" + refusal + "\n") << r;
    EXPECT_EQ(document["error"], Json({{"exit", 1}, {"message", refusal}})) << r;
    EXPECT_FALSE(document.contains("board")) << r;
}

// --json with an update asks the board nothing, so writes nothing.
TEST(JsonUpdateTest, IsRefusedBeforeTheBoardIsAsked) {
    Workspace workspace;
    workspace.make_rack({board(0, 1)});
    const std::string img = workspace.image("m.rbf", 1, "TL12");
    const std::vector<uint8_t> memoryBefore =
        e2e::read_file(zirnsim::board_memory_file(workspace.rack_dir(), 0));
    const RunResult r = workspace.setzirn(
        {"-b", "0", "-f", img, "-f", img, "-f", img, "-f", img, "--json"}, /*trace=*/true);
    EXPECT_EQ(r.exitCode, 1) << r;
    ASSERT_TRUE(parse_document(r).has_value());
    // No request at all (the simulator makes no trace file for none).
    EXPECT_TRUE(!std::filesystem::exists(workspace.trace_file()) || workspace.trace().empty());
    EXPECT_TRUE(e2e::read_file(zirnsim::board_memory_file(workspace.rack_dir(), 0)) ==
                memoryBefore);
}

// A path whose bytes are not UTF-8 is written with those bytes replaced:
// the document stays valid, whatever the path.
TEST(JsonUtf8Test, PathThatIsNotUtf8LeavesAValidDocument) {
    Workspace workspace;
    workspace.make_rack({board(0, 1)});
    const std::string path = workspace.dir().string() + "/m\xff\xfe.rbf";
    RunResult r;
    const Json document = json_run(workspace, {"--json", "-b", "0", "-d", "-f", path}, r);
    EXPECT_EQ(r.exitCode, 1) << r;
    const std::string replaced = workspace.dir().string() + "/m\xEF\xBF\xBD\xEF\xBF\xBD.rbf";
    EXPECT_EQ(document["error"]["message"], "Cannot access the file '" + replaced +
                                                "'. File does not exist or insufficient rights.");
    // Standard error keeps the text mode's line, with the path as it is.
    EXPECT_EQ(r.err, "Cannot access the file '" + path +
                         "'. File does not exist or insufficient rights.\n");
}

// The same for the path of a verified image, with the verification's
// answer: a board that holds nothing of it differs.
TEST(JsonUtf8Test, VerifiedImageWhosePathIsNotUtf8) {
    Workspace workspace;
    workspace.make_rack({board(0, 1)});
    const std::string path = workspace.image("m\xff.rbf", 1, "TL12");
    RunResult r;
    const Json document = json_run(
        workspace,
        {"--json", "--verify", "-b", "0", "-f", path, "-f", path, "-f", path, "-f", path}, r);
    EXPECT_EQ(r.exitCode, 6) << r;
    EXPECT_EQ(r.err, "") << r;
    ASSERT_EQ(document["verify"]["slots"].size(), 4U) << r;
    EXPECT_EQ(document["verify"]["slots"][0]["path"],
              workspace.dir().string() + "/m\xEF\xBF\xBD.rbf");
    EXPECT_EQ(document["verify"]["identical"], false);
    EXPECT_FALSE(document.contains("error")) << r;
}

} // namespace
