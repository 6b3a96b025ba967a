// The --json documents of the real binary: every run's standard output is
// parsed as one JSON document and checked against the schema that scripts
// read, then against what the board holds.
#include "board_variants.h"
#include "e2e/harness.h"

#include <nlohmann/json.hpp>

#include <set>

namespace {

using e2e::board;
using e2e::RunResult;
using e2e::Workspace;
using Json = nlohmann::json;
using variants::BoardVariant;

// --- The schema --------------------------------------------------------------------

// The one document of a run's standard output, or a test failure: no
// output, text around the document, or a second document.
std::optional<Json> parse_document(const RunResult &r) {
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

bool is_count(const Json &value) {
    return value.is_number_unsigned();
}

void expect_members(const Json &object, const std::set<std::string> &required,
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

void expect_identity_schema(const Json &board, const std::string &where) {
    EXPECT_TRUE(is_count(board["index"]) && board["index"].get<unsigned>() < 16) << where;
    EXPECT_TRUE(is_count(board["type"])) << where;
    EXPECT_TRUE(board["type_name"].is_string()) << where;
}

// Null, or a string of `length` characters, all printable ASCII.
void expect_printable_or_null(const Json &value, size_t length, const std::string &where) {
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

void expect_slot_schema(const Json &slot, unsigned number, const std::string &where) {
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

void expect_board_schema(const Json &board) {
    expect_members(board, {"index", "type", "type_name", "slots"}, {"master_version"}, "board");
    expect_identity_schema(board, "board");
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
        expect_slot_schema(board["slots"][slot], slot, "slot " + std::to_string(slot));
    }
}

// Every document: the schema version, and each member it has in its form.
void expect_document_schema(const Json &document) {
    expect_members(document, {"schema"}, {"boards", "board", "verify", "error"}, "document");
    EXPECT_EQ(document["schema"], 1);
    if (document.contains("boards")) {
        ASSERT_TRUE(document["boards"].is_array()) << document;
        for (const Json &listed : document["boards"]) {
            expect_members(listed, {"index", "type", "type_name"}, {}, "listed board");
            expect_identity_schema(listed, "listed board");
        }
    }
    if (document.contains("board")) {
        expect_board_schema(document["board"]);
    }
    if (document.contains("error")) {
        const Json &error = document["error"];
        expect_members(error, {"exit", "message"}, {}, "error");
        EXPECT_TRUE(is_count(error["exit"]) && error["exit"] != 0) << error;
        EXPECT_TRUE(error["message"].is_string() && !error["message"].empty()) << error;
    }
}

// Runs setzirn and answers its document, checked against the schema.
Json json_run(const Workspace &workspace, const std::vector<std::string> &args, RunResult &r) {
    r = workspace.setzirn(args);
    const std::optional<Json> document = parse_document(r);
    if (!document) {
        return Json::object();
    }
    expect_document_schema(*document);
    return *document;
}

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
        {{"index", 0}, {"type", 0}, {"type_name", "KORVEL 10K10"}},
        {{"index", 1}, {"type", 1}, {"type_name", "KORVEL 10K20"}},
        {{"index", 2}, {"type", 2}, {"type_name", "DORVAK"}},
        {{"index", 3}, {"type", 3}, {"type_name", "LUNDRA"}},
        {{"index", 4}, {"type", 4}, {"type_name", "PELLAN (KORVEL compatibility mode)"}},
        {{"index", 9}, {"type", 7}, {"type_name", "Unknown"}},
    };
    EXPECT_EQ(document["boards"], expected);
    EXPECT_FALSE(document.contains("error"));
}

TEST(JsonListTest, NoDriverListsNoBoard) {
    Workspace workspace;
    RunResult r;
    const Json document = json_run(workspace, {"--json", "-d"}, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(document, Json({{"schema", 1}, {"boards", Json::array()}}));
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
                    {"board", board_json(6, variant.type, type_name(variant.type), default_slots(),
                                         expected_master_version(variant))}}));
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
    EXPECT_EQ(document["board"], board_json(0, 1, "KORVEL 10K20", nullptr));
}

// --- Failures ---------------------------------------------------------------------

struct JsonFailureCase {
    const char *name;
    std::vector<zirnsim::BoardSpec> boards; // no rack folder at all when empty
    std::vector<std::string> args;
    int exitCode;
    std::string message;       // the failure lines, without the last line end
    std::optional<Json> board; // the board, for one that answered
};

std::vector<JsonFailureCase> failure_cases() {
    const std::vector<zirnsim::BoardSpec> korvel = {board(0, 1)};
    zirnsim::BoardSpec missingNode = board(3, 1);
    missingNode.faults["missing"] = "1";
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
    const std::string img = workspace.image("m.rbf", 1, "SC10");
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("@img"), img);
    RunResult r;
    const Json document = json_run(workspace, args, r);
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_EQ(r.err, c.message + "\n") << r;
    EXPECT_EQ(document["error"], Json({{"exit", c.exitCode}, {"message", c.message}})) << r;
    if (c.board) {
        EXPECT_EQ(document["board"], *c.board) << r;
    } else {
        EXPECT_FALSE(document.contains("board")) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonFailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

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

} // namespace
