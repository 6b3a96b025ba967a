// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The command line, board selection and board reports of the real binary.
#include "e2e/harness.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::board;
using e2e::RunResult;
using e2e::Workspace;

// Runs the setzirn binary end to end against simulated board racks and checks its standard output,
// standard error and exit code byte for byte. Most cases are rows of a CliCase table:
// CommandLineTest builds a fresh Workspace for each row, turns the row's board specs into a rack,
// swaps each "@img" for a real image file, runs the binary and compares all three results. Further
// tests cover nodes that refuse to open and the group named in the advice, the description of
// every function code, the decoding of the master version register, and the 255-character limit on
// image paths. The string constants hold the exact texts the binary prints, so any change to its
// wording must be made here too.
const std::string HELP =
    "\n"
    "This program is used to load Function Modules on a KORVEL, LUNDRA or PELLAN board.\n"
    "\n"
    "Usage:\n"
    "    setzirn -b board_index -f module1.rbf -f module2.rbf -f module3.rbf -f module4.rbf [-d]\n"
    "\n"
    "Options:\n"
    "    -b board_index\n"
    "        Is used to indicate the board index/number on which the Function Modules will be "
    "loaded\n"
    "    -f module.rbf\n"
    "        Needs to be indicated 4 times, with each file in the same order as the Function "
    "Modules. So, first -f option will be for the first Function Module.\n"
    "    -d\n"
    "        If used alone, it displays the available boards. If used with a board index, "
    "displays the current board configuration.\n"
    "    -F\n"
    "        Force operation despite of any error\n"
    "\n"
    "Examples:\n"
    "    setzirn -b 0 -d\n"
    "        Display the currently loaded Function Modules in the KORVEL/LUNDRA/PELLANasKORVEL "
    "board with the index 0\n"
    "    setzirn -d\n"
    "        Display the available boards, their indexes and their types\n"
    "    setzirn -b 0 -f function-modules/GPX.rbf -f function-modules/QX47.rbf -f "
    "function-modules/VR02.rbf -f function-modules/MK2-6.rbf\n"
    "        Will load GPX.rbf in the first module, QX47.rbf in the second module etc.\n";

// --help: the -h text, then the long options and how far -F goes.
const std::string LONG_HELP =
    HELP +
    "\n"
    "Long options:\n"
    "    --verify\n"
    "        Compare the board's configuration memory with the four images instead of writing "
    "them; nothing is written. Not with -d.\n"
    "    --json\n"
    "        Print one JSON document on standard output, for the list, the display, --verify "
    "and --read.\n"
    "    --sha256 HEX\n"
    "        Given four times, in slot order like -f: the SHA-256 that each image must have.\n"
    "    --source NAME\n"
    "        Given four times, in slot order like -f: what each image is called where it came "
    "from, recorded beside its path in the audit records (an update and --verify).\n"
    "    --metrics\n"
    "        Print the state of every board in the Prometheus text format.\n"
    "    --no-record\n"
    "        Update even when the state folder cannot keep the update's record; a "
    "verification could then not tell an update that did not finish. Updates only.\n"
    "    --read\n"
    "        Read the board's four images into four new files, named by the four -f options in "
    "slot order; nothing is written to the board. Only with -b, the four -f and --json.\n"
    "    --history\n"
    "        With -b: print the board's flash health and its recorded updates, newest first. Not "
    "with -d, -f or --verify.\n"
    "    --version\n"
    "        Print setzirn and its version.\n"
    "    --help\n"
    "        Print this text.\n"
    "\n"
    "-F only lets an image of unexpected size through; it lets nothing else through (an "
    "unreadable image, a digest mismatch, a failed slot).\n";

// The four module lines expected for a board whose module ids are not set by the test; cases that
// call board() without an id list expect exactly these lines after the selection header.
const std::string DEFAULT_MODULES = " - Module 0: SC10 (Incremental counter Version 1.0)\n"
                                    " - Module 1: TL12 (TTL I/O Version 1.2)\n"
                                    " - Module 2: SI11 (SSI counter Version 1.1)\n"
                                    " - Module 3: PW10 (Pulse Width Modulation Version 1.0)\n";

// Builds the three header lines of a board display; for example selected(2, "DORVAK") gives "Board
// with index 2 selected.\nBoard 2 is a DORVAK\nwith the following configuration:\n", and the
// module lines are appended by each case.
std::string selected(int index, const std::string &typeName) {
    return "Board with index " + std::to_string(index) + " selected.\nBoard " +
           std::to_string(index) + " is a " + typeName + "\nwith the following configuration:\n";
}

// The error line for an index with no reachable board; the -1 error code is what the cases expect
// for both an absent rack and a missing node.
const std::string NO_BOARD_3 = "No board found at index 3 or driver not loaded. Error code is -1\n";
const std::string NOT_SUITABLE = "This application is not suitable for boards other than the "
                                 "KORVEL, PELLANasKORVEL or LUNDRA!\n";
// Printed on standard output, not standard error, both for indexes outside the accepted range and
// when an operation needs an index and none was given.
const std::string WRONG_INDEX = "Wrong board index or not given.\n";
const std::string TOO_HIGH = "Given board index is too high. Maximum allowed is 16.\n";
// The refusal texts below go to standard error in the cases that use them; the JSON cases also
// print the same text inside the document.
const std::string VERIFY_DISPLAY =
    "--verify compares a board with four images: it does not go with -d\n";
const std::string JSON_UPDATE =
    "--json answers -d and --verify only: an update reports its progress as text\n";
const std::string FOUR_F = "-f option must be given 4 times ; one per ZIRN Functional Module.\n";

// The document of a --json run that failed before any board was asked: the
// schema and the error, its message the failure line without its line end.
std::string json_error_document(int exitCode, const std::string &line) {
    // ordered_json keeps the keys in insertion order, so "schema" is printed before "error"; the
    // message drops the last character of the line, which the callers always pass with its
    // trailing newline.
    const nlohmann::ordered_json document = {
        {"schema", 1},
        {"error", {{"exit", exitCode}, {"message", line.substr(0, line.size() - 1)}}}};
    // Two-space indentation plus one final newline, the exact layout the binary's document is
    // compared against.
    return document.dump(2) + "\n";
}

// Takes the spec by value and returns the changed copy, so a call can wrap board(...) directly
// inside a rack list; with_option and with_fault below follow the same pattern.
zirnsim::BoardSpec with_ids(zirnsim::BoardSpec spec, std::array<uint32_t, 4> ids) {
    spec.modules = ids;
    return spec;
}

// Sets one key in the spec's options map; an earlier value for the same key is overwritten.
zirnsim::BoardSpec with_option(zirnsim::BoardSpec spec, const std::string &key,
                               const std::string &value) {
    spec.options[key] = value;
    return spec;
}

// Sets one fault key that the simulator acts on, such as "missing", "refuse" or "open_denied"; the
// value is stored as text.
zirnsim::BoardSpec with_fault(zirnsim::BoardSpec spec, const std::string &key,
                              const std::string &value) {
    spec.faults[key] = value;
    return spec;
}

// One command-line case: the rack to build, the arguments, and the exact standard output, standard
// error and exit code expected.
struct CliCase {
    // Also used as the test's name suffix, so each name must be a unique identifier that
    // GoogleTest accepts.
    const char *name;
    std::vector<zirnsim::BoardSpec> boards; // no rack folder at all when empty
    std::vector<std::string> args;          // "@img" stands for an existing image file
    std::string out;
    std::string err;
    int exitCode;
};

// A rack with one board at index 0; the cases pair type code 1 with the "10K20" type name in the
// display header.
std::vector<zirnsim::BoardSpec> korvel_rack() {
    return {board(0, 1)};
}

// The cases are grouped by behaviour: help and version stop the run, unknown long options are
// reported and skipped, mode conflicts are refused, and the index rules differ by mode. Display
// tolerates odd indexes: -1 and 255 list the boards, while 256, "abc" and "  +0x9" select board 0.
// An update instead refuses anything but a plain 0 to 15. Exit code 2 marks a board of an
// unsupported type.
std::vector<CliCase> cli_cases() {
    // The full display expected for the board of korvel_rack(), reused by every case that is
    // expected to end up displaying board 0.
    const std::string board0 = selected(0, "KORVEL 10K20") + DEFAULT_MODULES;
    // An empty boards list means the test builds no rack at all, which the NoDriver and
    // VerifyNoDriver rows rely on to get error code -1.
    return {
        {"NoArgumentsPrintsHelp", korvel_rack(), {}, HELP, "", 1},
        {"HelpEndsTheRun", korvel_rack(), {"-h"}, HELP, "", 0},
        {"HelpAfterOtherOptions", korvel_rack(), {"-b", "0", "-d", "-h"}, HELP, "", 0},
        {"LongHelp", korvel_rack(), {"--help"}, LONG_HELP, "", 0},
        {"LongHelpAfterOtherOptions", korvel_rack(), {"-b", "0", "--help", "-d"}, LONG_HELP, "", 0},
        {"LongHelpWithJson", korvel_rack(), {"--json", "--help"}, LONG_HELP, "", 0},
        {"Version",
         korvel_rack(),
         {"--version"},
         std::string("setzirn ") + build_paths::kVersion + "\n",
         "",
         0},
        {"VersionEndsTheRun",
         korvel_rack(),
         {"--version", "-b", "0", "-d"},
         std::string("setzirn ") + build_paths::kVersion + "\n",
         "",
         0},
        {"UnknownLongOption",
         korvel_rack(),
         {"--dry-run", "-b", "0", "-d"},
         "unknown option: --dry-run\n" + board0,
         "",
         0},
        {"UnknownLongOptionWithValue",
         korvel_rack(),
         {"--board=0", "-b", "0", "-d"},
         "unknown option: --board=0\n" + board0,
         "",
         0},
        {"LongOptionTakesNoValue",
         korvel_rack(),
         {"--json=yes", "-b", "0", "-d"},
         "unknown option: --json=yes\n" + board0,
         "",
         0},
        {"AmbiguousLongOption",
         korvel_rack(),
         {"--ver", "-b", "0", "-d"},
         "unknown option: --ver\n" + board0,
         "",
         0},
        {"VerifyWithDisplay", korvel_rack(), {"-b", "0", "--verify", "-d"}, "", VERIFY_DISPLAY, 1},
        {"JsonWithUpdate",
         korvel_rack(),
         {"--json", "-b", "0", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         json_error_document(1, JSON_UPDATE),
         JSON_UPDATE,
         1},
        {"JsonWithoutMode",
         korvel_rack(),
         {"--json"},
         json_error_document(1, JSON_UPDATE),
         JSON_UPDATE,
         1},
        {"VerifyWithoutImages", korvel_rack(), {"-b", "0", "--verify"}, FOUR_F, "", 1},
        {"VerifyWithoutIndex",
         korvel_rack(),
         {"--verify", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         WRONG_INDEX,
         "",
         1},
        {"VerifyNoDriver",
         {},
         {"-b", "3", "--verify", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         "Board with index 3 selected.\n",
         NO_BOARD_3,
         1},
        {"VerifyDorvak",
         {board(2, 2)},
         {"-b", "2", "--verify", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         selected(2, "DORVAK") + DEFAULT_MODULES,
         NOT_SUITABLE,
         2},
        {"MissingFileBeforeHelp",
         korvel_rack(),
         {"-f", "/nonexistent/m.rbf", "-h"},
         "Cannot access the file '/nonexistent/m.rbf'. File does not exist or insufficient "
         "rights.\n",
         "",
         1},
        {"ListWithoutBoards", {}, {"-d"}, "", "", 0},
        {"ListIndexMinusOne",
         korvel_rack(),
         {"-b", "-1", "-d"},
         "Board 0 is a KORVEL 10K20\n",
         "",
         0},
        {"ListIndex255", korvel_rack(), {"-b", "255", "-d"}, "Board 0 is a KORVEL 10K20\n", "", 0},
        {"IndexMinusTwo", korvel_rack(), {"-b", "-2", "-d"}, WRONG_INDEX, "", 1},
        {"Index128", korvel_rack(), {"-b", "128", "-d"}, WRONG_INDEX, "", 1},
        {"FourImagesWithoutIndex",
         korvel_rack(),
         {"-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         WRONG_INDEX,
         "",
         1},
        {"ForceAlone", korvel_rack(), {"-F"}, WRONG_INDEX, "", 1},
        {"Index16", korvel_rack(), {"-b", "16", "-d"}, TOO_HIGH, "", 1},
        {"Index127", korvel_rack(), {"-b", "127", "-d"}, TOO_HIGH, "", 1},
        {"Index256SelectsBoard0", korvel_rack(), {"-b", "256", "-d"}, board0, "", 0},
        {"IndexAbcSelectsBoard0", korvel_rack(), {"-b", "abc", "-d"}, board0, "", 0},
        {"IndexWithBlanksAndSign", korvel_rack(), {"-b", "  +0x9", "-d"}, board0, "", 0},
        {"AttachedValueAndGroupedFlags", korvel_rack(), {"-db0", "-F"}, board0, "", 0},
        {"IndexWithoutImages", korvel_rack(), {"-b", "0"}, FOUR_F, "", 1},
        {"ThreeImages",
         korvel_rack(),
         {"-b", "0", "-f", "@img", "-f", "@img", "-f", "@img"},
         FOUR_F,
         "",
         1},
        {"DisplayIgnoresImages",
         korvel_rack(),
         {"-b", "0", "-d", "-f", "@img", "-f", "@img"},
         board0,
         "",
         0},
        {"FifthImage",
         korvel_rack(),
         {"-b", "0", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         "Too much -f option given on the command line. The maximum allowed is 4.\n",
         "",
         1},
        {"FifthImageMissing",
         korvel_rack(),
         {"-b", "0", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "/nonexistent"},
         "Cannot access the file '/nonexistent'. File does not exist or insufficient rights.\n",
         "",
         1},
        {"NoDriver", {}, {"-b", "3", "-d"}, "Board with index 3 selected.\n", NO_BOARD_3, 1},
        {"NodeMissing",
         {with_fault(board(3, 1), "missing", "1")},
         {"-b", "3", "-d"},
         "Board with index 3 selected.\n",
         NO_BOARD_3,
         1},
        {"BoardTypeAnsweredPositive",
         {with_fault(board(0, 1), "positive_result", "5")},
         {"-b", "0", "-d"},
         "Board with index 0 selected.\n",
         "No board found at index 0 or driver not loaded. Error code is 5\n",
         1},
        {"MissingValue", korvel_rack(), {"-b"}, "option needs a value.\n" + WRONG_INDEX, "", 1},
        {"MissingImageValue",
         korvel_rack(),
         {"-b", "0", "-d", "-f"},
         "option needs a value.\n" + board0,
         "",
         0},
        {"UnknownLetters",
         korvel_rack(),
         {"-x", "-b", "0", "-q", "-d"},
         "unknown option: x\nunknown option: q\n" + board0,
         "",
         0},
        {"NonOptionArgumentsSkipped",
         korvel_rack(),
         {"extra", "-b", "0", "more", "-d"},
         board0,
         "",
         0},
        {"OptionValueStartingWithDash", korvel_rack(), {"-b", "-d"}, FOUR_F, "", 1},
        // An update takes no guess: its board index is a plain number from
        // 0 to 15, every option is known and has its value. Refused before
        // the board is selected; the values that every run refuses keep
        // their message.
        {"UpdateIndexLetterO",
         korvel_rack(),
         {"-b", "O", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         "",
         "'O' is not a board index from 0 to 15\n",
         1},
        {"UpdateIndexAbc",
         korvel_rack(),
         {"-b", "abc", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         "",
         "'abc' is not a board index from 0 to 15\n",
         1},
        {"UpdateIndex256",
         korvel_rack(),
         {"-b", "256", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         "",
         "'256' is not a board index from 0 to 15\n",
         1},
        {"UpdateIndexWithBlanksAndSign",
         korvel_rack(),
         {"-b", "  +0x9", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         "",
         "'  +0x9' is not a board index from 0 to 15\n",
         1},
        {"UpdateEarlierIndexReplacedStillRefused",
         korvel_rack(),
         {"-b", "O", "-b", "0", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         "",
         "'O' is not a board index from 0 to 15\n",
         1},
        {"UpdateIndex16KeepsItsMessage",
         korvel_rack(),
         {"-b", "16", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         TOO_HIGH,
         "",
         1},
        {"UpdateIndexMinusOneKeepsItsMessage",
         korvel_rack(),
         {"-b", "-1", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         WRONG_INDEX,
         "",
         1},
        {"UpdateUnknownOption",
         korvel_rack(),
         {"-n", "-b", "0", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         "unknown option: n\n",
         "unknown option -n: the update is not started\n",
         1},
        {"UpdateFirstTypoIsNamed",
         korvel_rack(),
         {"-b", "0", "-q", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img", "-b", "x"},
         "unknown option: q\n",
         "unknown option -q: the update is not started\n",
         1},
        {"UpdateMissingValue",
         korvel_rack(),
         {"-b", "0", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img", "-f"},
         "option needs a value.\n",
         "option -f needs a value: the update is not started\n",
         1},
        {"Dorvak",
         {board(2, 2)},
         {"-b", "2", "-d"},
         selected(2, "DORVAK") + DEFAULT_MODULES,
         NOT_SUITABLE,
         2},
        {"DorvakUpdate",
         {board(2, 2)},
         {"-b", "2", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         selected(2, "DORVAK") + DEFAULT_MODULES,
         NOT_SUITABLE,
         2},
        {"UnknownType",
         {board(3, 7)},
         {"-b", "3", "-d"},
         selected(3, "Unknown") + DEFAULT_MODULES,
         NOT_SUITABLE,
         2},
        {"KorvelTenK10",
         {board(1, 0)},
         {"-b", "1", "-d"},
         selected(1, "KORVEL 10K10") + DEFAULT_MODULES,
         "",
         0},
        {"PellanShowsMasterVersion",
         {with_option(board(4, 4), "master", "0x3231")},
         {"-b", "4", "-d"},
         selected(4, "PELLAN (KORVEL compatibility mode)") + DEFAULT_MODULES +
             "Master version: 2.1\n\n",
         "",
         0},
        {"ModuleIdsUnreadable",
         {with_fault(board(0, 1), "refuse", "MODULES_ID")},
         {"-b", "0", "-d"},
         selected(0, "KORVEL 10K20"),
         "i_KORVEL_GetModulesId: error -1\n",
         0},
        {"TwoTtlModules",
         {board(0, 1, {"TL12", "TL10", "SI11", "PW10"})},
         {"-b", "0", "-d"},
         selected(0, "KORVEL 10K20") + " - Module 0: TL12 (TTL I/O Version 1.2)\n" +
             " - Module 1: TL10 (TTL I/O Version 1.0)\n" +
             " - Module 2: SI11 (SSI counter Version 1.1)\n" +
             " - Module 3: PW10 (Pulse Width Modulation Version 1.0)\n" +
             "\33[0;31m\nBad configuration. TTL module is set more than once.\n\33[0m",
         "",
         0},
        {"FourTtlModulesOneWarning",
         {board(0, 1, {"TL12", "TL12", "TL12", "TL12"})},
         {"-b", "0", "-d"},
         selected(0, "KORVEL 10K20") + " - Module 0: TL12 (TTL I/O Version 1.2)\n" +
             " - Module 1: TL12 (TTL I/O Version 1.2)\n" +
             " - Module 2: TL12 (TTL I/O Version 1.2)\n" +
             " - Module 3: TL12 (TTL I/O Version 1.2)\n" +
             "\33[0;31m\nBad configuration. TTL module is set more than once.\n\33[0m",
         "",
         0},
        {"OddModuleIds",
         {with_ids(board(0, 1), {0x00000000, 0xFFFFFFFF, 0x544C0032, 0x5A5A3130})},
         {"-b", "0", "-d"},
         selected(0, "KORVEL 10K20") + " - Module 0:  (UNKNOWN 0x0000)\n" +
             " - Module 1: \xFF\xFF\xFF\xFF (UNKNOWN 0xFFFF)\n" +
             " - Module 2: TL (TTL I/O Version )\n" + " - Module 3: ZZ10 (UNKNOWN 0x5A5A)\n",
         "",
         0},
        {"EveryKnownCode",
         {board(0, 1, {"BM10", "CD21", "CH32", "DI43"})},
         {"-b", "0", "-d"},
         selected(0, "KORVEL 10K20") + " - Module 0: BM10 (Biss Master Version 1.0)\n" +
             " - Module 1: CD21 (CDA Version Version 2.1)\n" +
             " - Module 2: CH32 (Chronometer Version 3.2)\n" +
             " - Module 3: DI43 (Digital I/O Version 4.3)\n",
         "",
         0},
    };
}

// An empty fixture; all setup happens inside the test body so every case starts from a fresh
// Workspace.
class CommandLineTest : public ::testing::TestWithParam<CliCase> {};

// Runs one CliCase and checks the three results separately; streaming r into each failure message
// shows the whole run when any field differs.
TEST_P(CommandLineTest, PrintsExactlyAndExits) {
    const CliCase &c = GetParam();
    Workspace workspace;
    // Skips make_rack when the row has no boards, so the binary runs with no rack folder instead
    // of an empty one.
    if (!c.boards.empty()) {
        workspace.make_rack(c.boards);
    }
    // The image is written even for rows that never use it, and one file serves every "@img" in
    // the row, so the four slots receive the same path.
    const std::string img = workspace.image("m.rbf", 1, "SC10");
    std::vector<std::string> args = c.args;
    // Edits a copy of the arguments, because the parameter from GetParam() is const and shared.
    for (auto &a : args) {
        if (a == "@img") {
            a = img;
        }
    }
    const RunResult r = workspace.setzirn(args);
    EXPECT_EQ(r.out, c.out) << r;
    EXPECT_EQ(r.err, c.err) << r;
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
}

// The lambda turns each row's name into the test's name, so a failure reads as
// Cases/CommandLineTest.PrintsExactlyAndExits/<name>.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, ::testing::ValuesIn(cli_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A node that exists but refuses the user: the reports keep their lines, and
// one more line on standard error names the node, the reason and the group
// to join (under the simulator, the group of the board's memory file).
struct OpenDeniedCase {
    const char *name;
    // Uses the same "@img" placeholder as CliCase, replaced below with std::replace.
    std::vector<std::string> args; // "@img" stands for an existing image file
    std::string out;
    // The lines on standard error; "@group" stands for the node's group.
    std::string err;
    int exitCode;
};

// Stats the file and returns its group as the binary prints it: the name in single quotes when the
// group database has an entry, else the bare number. For example, an unnamed gid 54321 gives 54321
// without quotes. A failed stat is reported through EXPECT but does not stop the test; the zeroed
// struct then gives gid 0.
std::string group_of(const std::filesystem::path &file) {
    struct stat status {};
    EXPECT_EQ(stat(file.c_str(), &status), 0) << file;
    const group *entry = getgrgid(status.st_gid);
    return entry != nullptr ? "'" + std::string(entry->gr_name) + "'"
                            : std::to_string(status.st_gid);
}

class OpenDeniedTest : public ::testing::TestWithParam<OpenDeniedCase> {};

// Shares the group replacement with every case and checks that the denied boards never received a
// request.
TEST_P(OpenDeniedTest, NamesTheNodeAndItsGroup) {
    const OpenDeniedCase &c = GetParam();
    Workspace workspace;
    // Board 0 opens normally, boards 1 and 2 refuse to open, and board 3 has no node; this one
    // rack serves all four cases, which select different indexes.
    workspace.make_rack({board(0, 1), with_fault(board(1, 3), "open_denied", "1"),
                         with_fault(board(2, 4), "open_denied", "1"),
                         with_fault(board(3, 1), "missing", "1")});
    // Both denied nodes are given a group so that the advice has a group to name; boards 0 and 3
    // are left as built.
    e2e::give_node_an_operators_group(workspace, 1);
    e2e::give_node_an_operators_group(workspace, 2);
    const std::string img = workspace.image("m.rbf", 3, "SC10");
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("@img"), img);
    std::string err = c.err;
    // Both "@group" placeholders take board 1's group, so the List case expects nodes 1 and 2 to
    // end up with the same group.
    const std::string group = group_of(workspace.rack_dir() / "board-1.mem");
    // Six is the length of "@group"; each pass searches again from the start until no placeholder
    // is left.
    for (size_t at = err.find("@group"); at != std::string::npos; at = err.find("@group")) {
        err.replace(at, 6, group);
    }
    // The extra true argument to setzirn is used only in this test.
    const RunResult r = workspace.setzirn(args, true);
    EXPECT_EQ(r.out, c.out) << r;
    EXPECT_EQ(r.err, err) << r;
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    // The trace lists the requests that reached the simulated boards; every request must be for
    // board 0, the only board whose node opens.
    const auto trace = workspace.trace();
    EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [](const zirnsim::TraceRecord &t) {
        return t.board != 0;
    })) << "no request reaches a board whose node did not open";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenDeniedTest,
    ::testing::Values(
        OpenDeniedCase{"List",
                       {"-d"},
                       "Board 0 is a KORVEL 10K20\n",
                       "2 board nodes could not be opened: /dev/korvel_1 (Permission denied, "
                       "group @group), /dev/korvel_2 (Permission denied, group @group)\n",
                       0},
        OpenDeniedCase{"Display",
                       {"-b", "1", "-d"},
                       "Board with index 1 selected.\n",
                       "No board found at index 1 or driver not loaded. Error code is -1\n"
                       "Cannot open /dev/korvel_1: Permission denied (join the group @group to "
                       "use the board)\n",
                       1},
        OpenDeniedCase{"Update",
                       {"-b", "2", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
                       "Board with index 2 selected.\n",
                       "No board found at index 2 or driver not loaded. Error code is -1\n"
                       "Cannot open /dev/korvel_2: Permission denied (join the group @group to "
                       "use the board)\n",
                       1},
        OpenDeniedCase{"MissingNodeAddsNothing",
                       {"-b", "3", "-d"},
                       "Board with index 3 selected.\n",
                       NO_BOARD_3,
                       1}),
    [](const auto &info) { return std::string(info.param.name); });

// A group that has no name is named by its number.
TEST(OpenDeniedGroupTest, GroupWithoutANameIsGivenByNumber) {
    // Changing a file's group to an arbitrary gid needs root, so the test is skipped for other
    // users instead of failing.
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another group";
    }
    // Steps upward from 54321 until getgrgid finds no entry, so the chosen gid has no name and the
    // binary must print it as a number.
    gid_t unnamed = 54321;
    while (getgrgid(unnamed) != nullptr) {
        ++unnamed;
    }
    Workspace workspace;
    workspace.make_rack({with_fault(board(0, 1), "open_denied", "1")});
    // A uid of -1 tells chown to keep the owner and change only the group.
    ASSERT_EQ(
        chown((workspace.rack_dir() / "board-0.mem").c_str(), static_cast<uid_t>(-1), unnamed), 0);
    // Only standard error and the exit code are checked; the standard output of a denied display
    // is covered by OpenDeniedTest.
    const RunResult r = workspace.setzirn({"-b", "0", "-d"});
    EXPECT_EQ(r.err, "No board found at index 0 or driver not loaded. Error code is -1\n"
                     "Cannot open /dev/korvel_0: Permission denied (join the group " +
                         std::to_string(unnamed) + " to use the board)\n");
    EXPECT_EQ(r.exitCode, 1);
}

// One way a node's group can be unfit for advice: an extra fault on the node and a group to assign
// to it.
struct UnadvisedGroupCase {
    const char *name;
    const char *fault; // besides open_denied
    gid_t group;       // given to the node, or kKeepGroup
};
// The same all-ones value that chown reads as "leave unchanged"; the test skips the chown call
// when it sees this value.
constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);

// No group is advised that would not let its members use the board: one
// that the node's mode gives no access, nor root's.
TEST(OpenDeniedGroupTest, NoAdviceForAGroupThatCannotUseTheNode) {
    // The first case keeps the operators group but grants it no access through the node's mode;
    // the second hands the node to group 0.
    const std::vector<UnadvisedGroupCase> cases = {
        {"GroupWithoutReadWrite", "node_owner_only", kKeepGroup},
        {"RootGroup", nullptr, 0},
    };
    for (const UnadvisedGroupCase &c : cases) {
        // The root-group case needs chown to another group, so it is skipped without root while
        // the other case still runs.
        if (c.group == 0 && geteuid() != 0) {
            continue; // only root may give a file to root's group
        }
        Workspace workspace;
        zirnsim::BoardSpec spec = with_fault(board(0, 1), "open_denied", "1");
        if (c.fault != nullptr) {
            spec.faults[c.fault] = "1";
        }
        workspace.make_rack({spec});
        // The node first gets an operators group, so that a missing advice in the output comes
        // from the group check and not from a node with no group.
        e2e::give_node_an_operators_group(workspace, 0);
        if (c.group != kKeepGroup) {
            ASSERT_EQ(chown((workspace.rack_dir() / "board-0.mem").c_str(), static_cast<uid_t>(-1),
                            c.group),
                      0);
        }
        const RunResult display = workspace.setzirn({"-b", "0", "-d"});
        // The display and list lines must end right after "Permission denied", with no group
        // named.
        EXPECT_EQ(display.err, "No board found at index 0 or driver not loaded. Error code is -1\n"
                               "Cannot open /dev/korvel_0: Permission denied\n")
            << c.name << display;
        const RunResult list = workspace.setzirn({"-d"});
        // With one failed node the list line uses the singular "board node", unlike the "2 board
        // nodes" line of OpenDeniedTest.
        EXPECT_EQ(list.err, "1 board node could not be opened: /dev/korvel_0 (Permission denied)\n")
            << c.name << list;
    }
}

// A module id and the description the display must print for it.
struct ModuleCodeCase {
    const char *id;
    const char *description;
};

// Every function code of the table prints its own description.
TEST(BoardReportTest, EveryFunctionCodeHasItsDescription) {
    // Sixteen codes, all ending in "12" so that each line expects "Version 1.2"; the list size is
    // a multiple of four, so codes[first + 3] stays in range.
    const std::vector<ModuleCodeCase> codes = {
        {"BM12", "Biss Master"},
        {"CD12", "CDA Version"},
        {"CH12", "Chronometer"},
        {"DI12", "Digital I/O"},
        {"EN12", "ENdat Sensor"},
        {"ET12", "Edge Time Measurement"},
        {"IC12", "82x54 timer counter"},
        {"IZ12", "Pulse encoder"},
        {"PT12", "PTP Version"},
        {"PW12", "Pulse Width Modulation"},
        {"SB12", "Speed Box"},
        {"SC12", "Incremental counter"},
        {"SI12", "SSI counter"},
        {"SN12", "Sinus Cosinus encoder"},
        {"TL12", "TTL I/O"},
        {"TO12", "TOR Measurement"},
    };
    // A board holds four modules, so each pass builds a new rack with the next four codes; first
    // takes the values 0, 4, 8 and 12.
    for (size_t first = 0; first < codes.size(); first += 4) {
        Workspace workspace;
        // Type code 0 is the type that the header below names as "10K10".
        workspace.make_rack({board(
            0, 0,
            {codes[first].id, codes[first + 1].id, codes[first + 2].id, codes[first + 3].id})});
        std::string expected = selected(0, "KORVEL 10K10");
        for (size_t slot = 0; slot < 4; ++slot) {
            const ModuleCodeCase &c = codes[first + slot];
            // Builds the expected line from the id and its description, for example " - Module 0:
            // BM12 (Biss Master Version 1.2)\n" in the first pass.
            expected += " - Module " + std::to_string(slot) + ": " + c.id + " (" + c.description +
                        " Version 1.2)\n";
        }
        const RunResult r = workspace.setzirn({"-b", "0", "-d"});
        EXPECT_EQ(r.out, expected) << r;
        EXPECT_EQ(r.exitCode, 0);
    }
}

// One master version register value and the version text the display must print for it.
struct MasterVersionCase {
    const char *name;
    // Null means the register read fails, and the printed text is then the fallback expected on
    // failure.
    const char *registerValue; // nullptr: the register read fails
    const char *printed;
};

class MasterVersionTest : public ::testing::TestWithParam<MasterVersionCase> {};

// The version line appears only for the types that show a master version, so each case uses a
// board of type 3 at index 5 and expects the "Master version" line plus an empty line after the
// default modules.
TEST_P(MasterVersionTest, DecodesDigitsOfTheVersionRegister) {
    const MasterVersionCase &c = GetParam();
    Workspace workspace;
    zirnsim::BoardSpec lundra = board(5, 3);
    if (c.registerValue != nullptr) {
        lundra.options["master"] = c.registerValue;
    } else {
        // Instead of a register value, the board gets a read fault; the ReadFails row then expects
        // "0.0".
        lundra.faults["fail_read"] = "0x400";
    }
    workspace.make_rack({lundra});
    const RunResult r = workspace.setzirn({"-b", "5", "-d"});
    EXPECT_EQ(r.out,
              selected(5, "LUNDRA") + DEFAULT_MODULES + "Master version: " + c.printed + "\n\n")
        << r;
    EXPECT_EQ(r.exitCode, 0);
}

// The rows pair each register value with its printed version: 0x3231 prints 2.1 and 0x0105 prints
// 1.5, and 0xFFFF3231 also prints 2.1 because only the low bits count.
INSTANTIATE_TEST_SUITE_P(Registers, MasterVersionTest,
                         ::testing::Values(MasterVersionCase{"Ascii21", "0x3231", "2.1"},
                                           MasterVersionCase{"Ascii10", "0x3130", "1.0"},
                                           MasterVersionCase{"Ascii20", "0x3230", "2.0"},
                                           MasterVersionCase{"PlainNumbers", "0x0105", "1.5"},
                                           MasterVersionCase{"UpperBitsIgnored", "0xFFFF3231",
                                                             "2.1"},
                                           MasterVersionCase{"ReadFails", nullptr, "0.0"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A path that does not fit its 256-byte slot is refused whole, before any
// board is touched; one of 255 characters fits.
TEST(ImagePathTest, PathsUpTo255CharactersFitTheirSlot) {
    // The path limit is checked in two modes. A display accepts the longest valid path and ignores
    // its images, while an update is refused over a path one character too long.
    Workspace workspace;
    workspace.make_rack(korvel_rack());
    // Pads one directory name with 'd' so that the workspace prefix, the padding and "/m.rbf" add
    // up to exactly length characters. For example, with a 40-character prefix and length 255 the
    // directory name has 209 characters. The length must exceed the prefix plus six.
    const auto path_of_length = [&](size_t length) {
        const std::string prefix = workspace.dir().string() + "/";
        const std::string tail = "/m.rbf";
        const std::filesystem::path dir =
            prefix + std::string(length - prefix.size() - tail.size(), 'd');
        std::filesystem::create_directories(dir);
        const std::string path = (dir / "m.rbf").string();
        // The file only has to exist and be readable, so its contents are zero bytes.
        e2e::write_file(path, std::vector<uint8_t>(28941, 0));
        return path;
    };
    const std::string longest = path_of_length(255);
    ASSERT_EQ(longest.size(), 255U);
    // A display with a 255-character image path prints the normal board report and exits 0.
    RunResult r = workspace.setzirn({"-b", "0", "-d", "-f", longest});
    EXPECT_EQ(r.out, selected(0, "KORVEL 10K20") + DEFAULT_MODULES) << r;
    EXPECT_EQ(r.exitCode, 0);

    const std::string tooLong = path_of_length(256);
    ASSERT_EQ(tooLong.size(), 256U);
    // All four slots get the 256-character path; the refusal comes with an empty standard output,
    // which shows that no board was selected.
    r = workspace.setzirn({"-b", "0", "-f", tooLong, "-f", tooLong, "-f", tooLong, "-f", tooLong});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "The path '" + tooLong + "' is too long. The maximum allowed is 255 characters.\n");
    EXPECT_EQ(r.exitCode, 1);
}

} // namespace
