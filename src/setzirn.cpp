// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// setzirn: lists ZIRN boards, shows the function modules of one board, and
// writes four new module images into its configuration memory.
#include "zirn.h"

#include "audit_record.h"
#include "board_document.h"
#include "board_history.h"
#include "board_lock.h"
#include "board_metrics.h"
#include "exit_codes.h"
#include "held_signals.h"
#include "history_report.h"
#include "image_checks.h"
#include "image_files.h"
#include "image_readout.h"
#include "output.h"
#include "shutdown_inhibitor.h"
#include "unreachable_board.h"
#include "update_figures.h"
#include "update_records.h"
#include "verification.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <grp.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr uint8_t BOARD_INDEX_NOT_GIVEN = 255;
constexpr int BOARD_INDEX_MAX = 15;
constexpr int MAX_IMAGE_FILES = 4;

// The display's history of the board, and its health recomputed from it. A
// history that cannot be read is shown as none, with why.
void add_board_history_json(JsonDocument &board, uint8_t boardIndex, uint32_t boardType,
                            const RecordLookup &unfinished) {
    const BoardHistory history = read_history_by_record(boardIndex, unfinished);
    board["history"] = history_json(history);
    if (history.state == HistoryState::Damaged) {
        board["history_error"] = history.error;
    }
    board["health"] = health_json(board_health(boardType, history));
}

// Module ids: function code in bits 31..16, version characters below it.
constexpr uint32_t MODULE_ID_BYTE_MASK = 0xFF;
constexpr uint32_t MODULE_CODE_TTL = 0x544C; // "TL", the TTL I/O module

// Master version register: major digit in bits 15..8, minor in 7..0, as
// ASCII digits; smaller values are taken as plain numbers.
constexpr uint32_t MASTER_VERSION_MAJOR_SHIFT = 8;
constexpr uint32_t MASTER_VERSION_DIGIT_MASK = 0xFF;
constexpr uint32_t ASCII_ZERO = 0x30;

struct ModuleDescription {
    uint16_t code;
    const char *text;
};

constexpr std::array<ModuleDescription, 16> MODULE_DESCRIPTIONS = {{
    {0x424D, "Biss Master"},
    {0x4344, "CDA Version"},
    {0x4348, "Chronometer"},
    {0x4449, "Digital I/O"},
    {0x454E, "ENdat Sensor"},
    {0x4554, "Edge Time Measurement"},
    {0x4943, "82x54 timer counter"},
    {0x495A, "Pulse encoder"},
    {0x5054, "PTP Version"},
    {0x5057, "Pulse Width Modulation"},
    {0x5342, "Speed Box"},
    {0x5343, "Incremental counter"},
    {0x5349, "SSI counter"},
    {0x534E, "Sinus Cosinus encoder"},
    {0x544C, "TTL I/O"},
    {0x544F, "TOR Measurement"},
}};

constexpr const char *HELP_TEXT =
    "\n"
    "This program is used to load Function Modules on a KORVEL, LUNDRA or PELLAN board.\n"
    "\n"
    "Usage:\n"
    "    %s -b board_index -f module1.rbf -f module2.rbf -f module3.rbf -f module4.rbf [-d]\n"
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

// word has a zeroed neighbour, so that a driver (or a checker) that takes the
// size field at its word finds nothing of the stack's behind it.
using BoardTypeWord = std::array<uint32_t, 2>;

// What the command line asks for.
struct CommandLine {
    uint8_t boardIndex = BOARD_INDEX_NOT_GIVEN;
    bool display = false;
    bool force = false;
    bool verify = false;   // compare the board with the images; write nothing
    bool json = false;     // answer with one JSON document (list, display, verify, read)
    bool metrics = false;  // every board in the Prometheus text format
    bool noRecord = false; // --no-record: update even when the state folder cannot record it
    // --read: the board's images into four new files, which the -f options
    // name; known before the parse, for their existence is not tested.
    bool read = false;
    bool history = false; // the board's health and recorded updates, for a person
    ImagePaths imagePaths{};
    uint8_t imagePathCount = 0;
    // --sha256, in slot order: what each image must be (a count other than
    // 0 or 4 is refused before anything is read).
    ImageDigests expectedDigests{};
    unsigned expectedDigestCount = 0;
    // --source, in slot order: what the caller calls each image, for the
    // audit records only (a count other than 0 or 4 is refused too).
    ImageSources sources{};
    unsigned sourceCount = 0;
    // The first argument that a run writing a board must not guess at (a -b
    // value that is not a plain index, an unknown option, an option without
    // its value), as the refusal names it; empty when there is none. A list
    // or a display reads the command line as it always has; a verification,
    // which would compare the wrong board or images, as an update does.
    std::string unsafeArgument;
    bool unsafeOption =
        false; // an option was not understood: the refusal says the run is not started
};

// What the update run works on, handed over once the board is selected.
struct UpdateRun {
    uint8_t boardIndex;
    uint32_t boardType;
    int32_t masterVersion;
    const ImagePaths &imagePaths;
    bool force;
    int32_t *flashOffset;
    std::optional<ModuleIds> modulesBefore; // as the display read them; none when it failed
    const std::optional<ImageDigests> &expectedDigests; // --sha256; none when not given
    const std::optional<ImageSources> &sources;         // --source; none when not given
    bool recordRequired; // without --no-record: no update without its record
};

// The help text is the whole output, --json or not: no document follows it.
void print_help(const char *programName) {
    discard_json_document();
    std::printf(HELP_TEXT, programName);
}

// --help: the -h text, which scripts and the board family's documentation
// rely on word for word, then what it leaves out: the long options, and
// how far -F goes.
constexpr const char *LONG_OPTIONS_HELP_TEXT =
    "\n"
    "Long options:\n"
    "    --verify\n"
    "        Compare the board's configuration memory with the four images instead of "
    "writing them; nothing is written. Not with -d.\n"
    "    --json\n"
    "        Print one JSON document on standard output, for the list, the display, "
    "--verify and --read.\n"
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
    "        Read the board's four images into four new files, named by the four -f options "
    "in slot order; nothing is written to the board. Only with -b, the four -f and --json.\n"
    "    --history\n"
    "        With -b: print the board's flash health and its recorded updates, newest "
    "first. Not with -d, -f or --verify.\n"
    "    --version\n"
    "        Print setzirn and its version.\n"
    "    --help\n"
    "        Print this text.\n"
    "\n"
    "-F only lets an image of unexpected size through; it lets nothing else through "
    "(an unreadable image, a digest mismatch, a failed slot).\n";

void print_long_help(const char *programName) {
    print_help(programName);
    std::fputs(LONG_OPTIONS_HELP_TEXT, stdout);
}

// Like atoi, but the digits are summed modulo 2^32, so that an overlong
// number gives defined low-order bits instead of overflowing.
uint8_t parse_board_index(const char *text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (std::isspace(*p) != 0) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = 0;
    for (; std::isdigit(*p) != 0; ++p) {
        value = value * 10U + static_cast<uint32_t>(*p - '0');
    }
    if (negative) {
        value = 0U - value;
    }
    return static_cast<uint8_t>(value);
}

// A board index as an update takes it: decimal digits and nothing else, of
// a value from 0 to 15. Anything else (a letter O for a zero, "abc", 256,
// which atoi and the low 8 bits would all turn into board 0) names no
// board for sure.
bool is_plain_board_index(const char *text) {
    int value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        if (value > BOARD_INDEX_MAX) {
            return false;
        }
    }
    return *text != '\0';
}

// A JSON run is read by a script, which gets no board's data for an index
// that names none: text mode's atoi reading ("" or "abc" as board 0) is
// left to text mode. The values that every run refuses (16, -2) keep their
// own message, and those that ask for the list (-1, 255) still do.
int refuse_json_board_index(const char *text) {
    const auto index = static_cast<int8_t>(parse_board_index(text));
    if (!json_output() || is_plain_board_index(text) || index < 0 || index > BOARD_INDEX_MAX) {
        return -1;
    }
    print_failure(stderr, "'%s' is not a board index from 0 to %d\n", text, BOARD_INDEX_MAX);
    return EXIT_USAGE;
}

// Stores one --sha256 value; a non-zero result is the exit code that ends
// the run.
int add_expected_digest(CommandLine &commandLine, const char *text) {
    const std::optional<AuditDigest> digest = parse_sha256_hex(text);
    if (!digest) {
        print_failure(stderr, "--sha256 '%s' is not a SHA-256: 64 hexadecimal digits expected\n",
                      text);
        return EXIT_USAGE;
    }
    if (commandLine.expectedDigestCount < commandLine.expectedDigests.size()) {
        commandLine.expectedDigests[commandLine.expectedDigestCount] = *digest;
    }
    ++commandLine.expectedDigestCount;
    return EXIT_DONE;
}

// An option given in slot order names the four images or none; -1 to go
// on, or the exit code.
int check_slot_option_count(const char *option, unsigned given, size_t slots) {
    if (given == 0 || given == slots) {
        return -1;
    }
    print_failure(stderr,
                  "%s must be given %zu times, one per module slot, or not at all; %u given\n",
                  option, slots, given);
    return EXIT_USAGE;
}

// The digests pin the four images or none.
int check_expected_digest_count(const CommandLine &commandLine) {
    return check_slot_option_count("--sha256", commandLine.expectedDigestCount,
                                   commandLine.expectedDigests.size());
}

std::optional<ImageDigests> expected_digests(const CommandLine &commandLine) {
    return commandLine.expectedDigestCount == 0 ? std::nullopt
                                                : std::optional(commandLine.expectedDigests);
}

// A label longer than any image path names no file better, and four of
// them could swell a record past what the system logger takes.
constexpr size_t SOURCE_NAME_MAX = IMAGE_PATH_SIZE - 1;

// Stores one --source label; a non-zero result is the exit code that ends
// the run. The label is not checked against anything: the record quotes it
// as it quotes a path, so that no label can make a field of its own.
int add_image_source(CommandLine &commandLine, const char *name) {
    if (std::strlen(name) > SOURCE_NAME_MAX) {
        print_failure(stderr,
                      "--source of slot %u is too long. The maximum allowed is %zu "
                      "characters.\n",
                      commandLine.sourceCount, SOURCE_NAME_MAX);
        return EXIT_USAGE;
    }
    if (commandLine.sourceCount < commandLine.sources.size()) {
        commandLine.sources[commandLine.sourceCount] = name;
    }
    ++commandLine.sourceCount;
    return EXIT_DONE;
}

// The labels name the four images or none.
int check_source_count(const CommandLine &commandLine) {
    return check_slot_option_count("--source", commandLine.sourceCount, commandLine.sources.size());
}

std::optional<ImageSources> image_sources(const CommandLine &commandLine) {
    return commandLine.sourceCount == 0 ? std::nullopt : std::optional(commandLine.sources);
}

// Keeps the first thing that makes the command line unsafe for an update.
void note_unsafe_argument(CommandLine &commandLine, const std::string &refusal,
                          bool option = false) {
    if (commandLine.unsafeArgument.empty()) {
        commandLine.unsafeArgument = refusal;
        commandLine.unsafeOption = option;
    }
}

// Stores one -f path; a non-zero result is the exit code that ends the run.
int add_image_path(CommandLine &commandLine, const char *path) {
    // The files of a read are made by the run: none of them may exist yet.
    if (!commandLine.read && access(path, F_OK) != 0) {
        print_failure(stdout,
                      "Cannot access the file '%s'. File does not exist or insufficient rights.\n",
                      path);
        return EXIT_USAGE;
    }
    if (commandLine.imagePathCount >= MAX_IMAGE_FILES) {
        print_failure(stdout,
                      "Too much -f option given on the command line. The maximum allowed is %d.\n",
                      MAX_IMAGE_FILES);
        return EXIT_USAGE;
    }
    // A path cut short would name another file: refuse it whole.
    const size_t length = std::strlen(path);
    if (length >= IMAGE_PATH_SIZE) {
        print_failure(stderr, "The path '%s' is too long. The maximum allowed is %zu characters.\n",
                      path, IMAGE_PATH_SIZE - 1);
        return EXIT_USAGE;
    }
    std::memcpy(commandLine.imagePaths[commandLine.imagePathCount].data(), path, length + 1);
    ++commandLine.imagePathCount;
    return EXIT_DONE;
}

// '-': arguments that are not options come back as 1 and are skipped,
// whatever the environment asks of getopt; ':': getopt stays silent and
// tells a missing value (':') from an unknown letter ('?').
constexpr const char *OPTION_STRING = "-:b:df:hF";
constexpr int NON_OPTION_ARGUMENT = 1;

// The long options. Each has a value of its own above every option letter,
// so that a long option and a letter never meet in one switch case.
constexpr int LONG_OPTION_VERIFY = 0x100;
constexpr int LONG_OPTION_JSON = 0x101;
constexpr int LONG_OPTION_HELP = 0x102;
constexpr int LONG_OPTION_VERSION = 0x103;
constexpr int LONG_OPTION_SHA256 = 0x104;
constexpr int LONG_OPTION_METRICS = 0x105;
constexpr int LONG_OPTION_SOURCE = 0x106;
constexpr int LONG_OPTION_NO_RECORD = 0x107;
constexpr int LONG_OPTION_READ = 0x110;
constexpr int LONG_OPTION_HISTORY = 0x111;

constexpr std::array<option, 11> LONG_OPTIONS = {{
    {"verify", no_argument, nullptr, LONG_OPTION_VERIFY},
    {"json", no_argument, nullptr, LONG_OPTION_JSON},
    {"help", no_argument, nullptr, LONG_OPTION_HELP},
    {"version", no_argument, nullptr, LONG_OPTION_VERSION},
    {"sha256", required_argument, nullptr, LONG_OPTION_SHA256},
    {"metrics", no_argument, nullptr, LONG_OPTION_METRICS},
    {"source", required_argument, nullptr, LONG_OPTION_SOURCE},
    {"no-record", no_argument, nullptr, LONG_OPTION_NO_RECORD},
    {"read", no_argument, nullptr, LONG_OPTION_READ},
    {"history", no_argument, nullptr, LONG_OPTION_HISTORY},
    {nullptr, 0, nullptr, 0},
}};

// The options that print their text and end the parse at once.
constexpr bool ends_the_parse(int option) {
    return option == 'h' || option == LONG_OPTION_HELP || option == LONG_OPTION_VERSION;
}

// Whether the command line holds the long option `wanted`, read before the
// options take effect; like the parse itself, it looks no further than -h,
// --help or --version.
bool long_option_given(int argc, char **argv, int wanted) {
    opterr = 0;
    bool given = false;
    int option = 0;
    while ((option = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS.data(), nullptr)) != -1 &&
           !ends_the_parse(option)) {
        given = given || option == wanted;
    }
    optind = 0; // the parse starts anew
    return given;
}

// Whether the command line asks for JSON: a failure of an option before
// --json already ends a JSON run.
bool json_requested(int argc, char **argv) {
    return long_option_given(argc, argv, LONG_OPTION_JSON);
}

// Its text is the whole output, --json or not: no document follows it.
void print_version() {
    discard_json_document();
    std::printf("setzirn %s\n", SETZIRN_VERSION);
}

// A letter outside the set, or a long option that is not one of ours (or a
// long option given a value it does not take: "--verify=x"): reported as
// written, and parsing goes on.
void report_unknown_option(CommandLine &commandLine, int letter, const char *argument) {
    if (letter != 0 && letter < LONG_OPTION_VERIFY) {
        print_diagnostic(LineKind::Warning, stdout, PLAIN_LINE, "unknown option: %c\n", letter);
        note_unsafe_argument(commandLine,
                             std::string("unknown option -") + static_cast<char>(letter), true);
    } else {
        print_diagnostic(LineKind::Warning, stdout, PLAIN_LINE, "unknown option: %s\n", argument);
        note_unsafe_argument(commandLine, std::string("unknown option ") + argument, true);
    }
}

// An option as the refusals name it: "--sha256", "-f".
std::string option_name(int option) {
    if (option == LONG_OPTION_SHA256) {
        return "--sha256";
    }
    if (option == LONG_OPTION_SOURCE) {
        return "--source";
    }
    return std::string("-") + static_cast<char>(option);
}

// Parses the options; returns -1 to go on, or the exit code that ends the run.
int parse_command_line(int argc, char **argv, CommandLine &commandLine) {
    opterr = 0;
    int option = 0;
    while ((option = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS.data(), nullptr)) != -1) {
        switch (option) {
        case 'b':
            if (const int exitCode = refuse_json_board_index(optarg); exitCode >= 0) {
                return exitCode;
            }
            commandLine.boardIndex = parse_board_index(optarg);
            if (!is_plain_board_index(optarg)) {
                note_unsafe_argument(commandLine, "'" + std::string(optarg) +
                                                      "' is not a board index from 0 to " +
                                                      std::to_string(BOARD_INDEX_MAX));
            }
            break;
        case 'd':
            commandLine.display = true;
            break;
        case 'F':
            commandLine.force = true;
            break;
        case 'f':
            if (const int exitCode = add_image_path(commandLine, optarg); exitCode != EXIT_DONE) {
                return exitCode;
            }
            break;
        case 'h':
            print_help(argv[0]);
            return EXIT_DONE;
        case LONG_OPTION_HELP:
            print_long_help(argv[0]);
            return EXIT_DONE;
        case LONG_OPTION_VERSION:
            print_version();
            return EXIT_DONE;
        case LONG_OPTION_VERIFY:
            commandLine.verify = true;
            break;
        case LONG_OPTION_JSON:
            commandLine.json = true;
            break;
        case LONG_OPTION_SHA256:
            if (const int exitCode = add_expected_digest(commandLine, optarg);
                exitCode != EXIT_DONE) {
                return exitCode;
            }
            break;
        case LONG_OPTION_METRICS:
            commandLine.metrics = true;
            break;
        case LONG_OPTION_SOURCE:
            if (const int exitCode = add_image_source(commandLine, optarg); exitCode != EXIT_DONE) {
                return exitCode;
            }
            break;
        case LONG_OPTION_NO_RECORD:
            commandLine.noRecord = true;
            break;
        case LONG_OPTION_READ:
            commandLine.read = true;
            break;
        case LONG_OPTION_HISTORY:
            commandLine.history = true;
            break;
        case ':':
            print_diagnostic(LineKind::Warning, stdout, PLAIN_LINE, "option needs a value.\n");
            note_unsafe_argument(commandLine, "option " + option_name(optopt) + " needs a value",
                                 true);
            break;
        case NON_OPTION_ARGUMENT:
            break;
        default:
            // A long option leaves its argument behind optind; a letter may
            // stand inside a group ("-dx"), where optopt is all there is.
            report_unknown_option(commandLine, optopt, argv[optind - 1]);
            break;
        }
    }
    return -1;
}

// --read makes four files of what the board holds: a display, a
// comparison, a size let through or a digest pinned have no part in it.
// -1 when it is not combined with one of them, or the exit code.
int check_read_mode(const CommandLine &commandLine) {
    if (!commandLine.read) {
        return -1;
    }
    const char *other = commandLine.display                   ? "-d"
                        : commandLine.verify                  ? "--verify"
                        : commandLine.force                   ? "-F"
                        : commandLine.expectedDigestCount > 0 ? "--sha256"
                        : commandLine.sourceCount > 0         ? "--source"
                        : commandLine.noRecord                ? "--no-record"
                                                              : nullptr;
    if (other == nullptr) {
        return -1;
    }
    print_failure(stderr, "--read reads a board into four new files: it does not go with %s\n",
                  other);
    return EXIT_USAGE;
}

// Combinations that ask for two things at once; -1 when there is none, or
// the exit code. Nothing has been printed on standard output yet: a script
// that asked for JSON gets its document with the error alone.
int check_modes(const CommandLine &commandLine) {
    // The runs that only read keep no record to do without.
    if (commandLine.noRecord && (commandLine.display || commandLine.verify || commandLine.metrics ||
                                 commandLine.json || commandLine.history)) {
        print_failure(stderr, "--no-record goes with an update only: not with -d, --verify, "
                              "--history, --metrics or --json\n");
        return EXIT_USAGE;
    }
    if (commandLine.metrics &&
        (commandLine.display || commandLine.verify || commandLine.read || commandLine.json ||
         commandLine.history || commandLine.imagePathCount > 0 ||
         commandLine.expectedDigestCount > 0 || commandLine.sourceCount > 0 ||
         commandLine.boardIndex != BOARD_INDEX_NOT_GIVEN)) {
        print_failure(stderr, "--metrics tells of every board: it goes with no other option\n");
        return EXIT_USAGE;
    }
    // Each of --history, --verify, --metrics and -d is a mode of its own.
    if (commandLine.history &&
        (commandLine.display || commandLine.verify || commandLine.read ||
         commandLine.imagePathCount > 0 || commandLine.expectedDigestCount > 0 ||
         commandLine.sourceCount > 0)) {
        print_failure(stderr, "--history shows the updates a board has had: it does not go "
                              "with -d, -f, --read, --sha256, --source or --verify\n");
        return EXIT_USAGE;
    }
    if (commandLine.verify && commandLine.display) {
        print_failure(stderr,
                      "--verify compares a board with four images: it does not go with -d\n");
        return EXIT_USAGE;
    }
    if (commandLine.sourceCount > 0 && commandLine.display) {
        print_failure(stderr, "--source names the images of an update or a verification: it "
                              "does not go with -d\n");
        return EXIT_USAGE;
    }
    if (const int exitCode = check_read_mode(commandLine); exitCode >= 0) {
        return exitCode;
    }
    if (commandLine.json && !commandLine.display && !commandLine.verify && !commandLine.read &&
        !commandLine.history) {
        print_failure(stderr, "--json answers -d and --verify only: an update reports its "
                              "progress as text\n");
        return EXIT_USAGE;
    }
    return -1;
}

// A run that writes a board takes nothing on a guess: a typo in the
// command line must not erase the wrong board, or the right one for an
// option that was not understood. Returns -1 to go on, or the exit code.
int refuse_unsafe_command_line(const CommandLine &commandLine) {
    if (commandLine.unsafeArgument.empty()) {
        return -1;
    }
    if (commandLine.unsafeOption) {
        print_failure(stderr, "%s: the %s is not started\n", commandLine.unsafeArgument.c_str(),
                      commandLine.verify ? "verification"
                      : commandLine.read ? "read"
                                         : "update");
    } else {
        print_failure(stderr, "%s\n", commandLine.unsafeArgument.c_str());
    }
    return EXIT_USAGE;
}

// --- Board nodes that cannot be opened -----------------------------------------
//
// A node that does not exist means no board at that index, or no driver: the
// reports already say so. A node that exists but cannot be opened (most
// often a user outside the node's group) looks the same to them, and is
// told apart on standard error.

bool open_failure_to_tell(uint8_t boardIndex) {
    const int error = _boardOpenErrors[boardIndex];
    return error != 0 && error != ENOENT;
}

// A group's name, or its number when it has no name.
std::string group_name(gid_t gid) {
    if (const group *entry = getgrgid(gid); entry != nullptr && entry->gr_name != nullptr) {
        return entry->gr_name;
    }
    return std::to_string(gid);
}

// A group as the messages name it: 'zirn', or its number when it has no name.
std::string group_text(gid_t gid) {
    if (const group *entry = getgrgid(gid); entry != nullptr && entry->gr_name != nullptr) {
        return "'" + std::string(entry->gr_name) + "'";
    }
    return std::to_string(gid);
}

// The group to join when the node refused the user: one that the node's
// mode lets read and write it, and not root's, which no operator is told to
// join. Nothing for any other failure, or when the node cannot be examined.
std::optional<gid_t> group_to_join(uint8_t boardIndex) {
    constexpr gid_t ROOT_GROUP = 0;
    if (_boardOpenErrors[boardIndex] != EACCES) {
        return std::nullopt;
    }
    const std::optional<gid_t> gid = board_node_group(boardIndex);
    return gid && *gid != ROOT_GROUP ? gid : std::nullopt;
}

void report_open_failure(uint8_t boardIndex) {
    if (!open_failure_to_tell(boardIndex)) {
        return;
    }
    const std::string node = board_node_path(boardIndex);
    const std::string reason = std::strerror(_boardOpenErrors[boardIndex]);
    if (const std::optional<gid_t> group = group_to_join(boardIndex)) {
        print_failure(stderr, "Cannot open %s: %s (join the group %s to use the board)\n",
                      node.c_str(), reason.c_str(), group_text(*group).c_str());
    } else {
        print_failure(stderr, "Cannot open %s: %s\n", node.c_str(), reason.c_str());
    }
}

// "/dev/korvel_0 (Permission denied, group 'zirn')", for the list.
std::string open_failure_text(uint8_t boardIndex) {
    std::string text =
        board_node_path(boardIndex) + " (" + std::strerror(_boardOpenErrors[boardIndex]);
    if (const std::optional<gid_t> group = group_to_join(boardIndex)) {
        text += ", group " + group_text(*group);
    }
    return text + ")";
}

// The same for the list's document: {"index", "node", "error", "group"}.
JsonDocument open_failure_json(uint8_t boardIndex) {
    const std::optional<gid_t> group = group_to_join(boardIndex);
    return {{"index", boardIndex},
            {"node", board_node_path(boardIndex)},
            {"error", std::strerror(_boardOpenErrors[boardIndex])},
            {"group", group ? JsonDocument(group_name(*group)) : JsonDocument(nullptr)}};
}

// A board of the list: its identity, its unfinished update and, for the
// types the tool serves, its health.
JsonDocument listed_board_json(uint8_t index, uint32_t type) {
    JsonDocument board = board_identity_json(index, type);
    if (!is_served_board_type(type)) {
        board["unfinished_update"] = nullptr;
        return board;
    }
    const RecordLookup unfinished = find_unfinished_update(index, type);
    board["unfinished_update"] = unfinished_update_json(unfinished);
    board["health"] = health_json(board_health(type, read_history_by_record(index, unfinished)));
    return board;
}

void list_boards() {
    JsonDocument boards = JsonDocument::array();
    JsonDocument unopened = JsonDocument::array();
    JsonDocument unreachable = JsonDocument::array();
    std::string failures;
    unsigned failed = 0;
    for (unsigned index = 0; index < ZIRN_MAX_BOARDS; ++index) {
        const auto board = static_cast<uint8_t>(index);
        BoardTypeWord boardType{};
        const int result = i_KORVEL_GetBoardType(board, boardType.data());
        const int requestError = errno;
        if (result == 0) {
            print_board_type(board, boardType[0]);
            if (json_output()) {
                boards.push_back(listed_board_json(board, boardType[0]));
            }
            continue;
        }
        if (open_failure_to_tell(board)) {
            failures += (failed++ == 0 ? "" : ", ") + open_failure_text(board);
            unopened.push_back(open_failure_json(board));
        }
        // Only the document tells of them: the text list stays as it was.
        if (json_output()) {
            if (const auto known = find_unreachable_board(board, result, requestError)) {
                unreachable.push_back(unreachable_board_json(*known));
            }
        }
    }
    if (failed > 0) {
        std::fprintf(stderr, "%u board node%s could not be opened: %s\n", failed,
                     failed == 1 ? "" : "s", failures.c_str());
    }
    if (json_output()) {
        json_document()["boards"] = std::move(boards);
        json_document()["unopened"] = std::move(unopened);
        json_document()["unreachable"] = std::move(unreachable);
    }
}

// Returns -1 when the index selects a board, or the exit code.
int check_board_index(uint8_t boardIndex) {
    const auto signedIndex = static_cast<int8_t>(boardIndex);
    if (signedIndex < 0) {
        print_failure(stdout, "Wrong board index or not given.\n");
        return EXIT_USAGE;
    }
    if (signedIndex > BOARD_INDEX_MAX) {
        print_failure(stdout, "Given board index is too high. Maximum allowed is 16.\n");
        return EXIT_USAGE;
    }
    return -1;
}

// --- Update run ------------------------------------------------------------

// Records the refusal of an image that a check refused; false then: the run
// stops before anything on the board changes.
bool accept_checked_images(const UpdateRun &run, int refusedSlot, std::string_view reason) {
    if (refusedSlot == IMAGES_ACCEPTED) {
        return true;
    }
    const auto slot = static_cast<size_t>(refusedSlot);
    audit_update_refused(run.boardIndex, run.boardType, EXIT_IMAGE_SIZE, reason, refusedSlot,
                         run.imagePaths[slot].data(),
                         run.sources ? std::optional((*run.sources)[slot]) : std::nullopt);
    return false;
}

bool accept_image_sizes(const UpdateRun &run) {
    return accept_checked_images(run, check_image_sizes(run.boardType, run.imagePaths, run.force),
                                 AUDIT_REASON_IMAGE_SIZE);
}

bool accept_image_files(const UpdateRun &run) {
    return accept_checked_images(run, check_image_files(run.imagePaths),
                                 AUDIT_REASON_IMAGE_UNUSABLE);
}

bool accept_image_digests(const UpdateRun &run) {
    return accept_checked_images(run, check_image_digests(run.imagePaths, run.expectedDigests),
                                 AUDIT_REASON_IMAGE_DIGEST);
}

// The result is not looked at: a failed erase shows in the slot updates.
void erase_configuration_memory(const UpdateRun &run) {
    if (run.boardType == BOARD_TYPE_LUNDRA) {
        i_LUNDRA_clearFlash(run.boardIndex, run.masterVersion);
    } else {
        // PELLAN boards have one EPCS device per slot, erased by the slot
        // update itself; the KORVEL erase leaves any other type untouched.
        i_KORVEL_clearFlash(run.boardIndex, static_cast<int>(run.boardType));
    }
}

int update_slot(const UpdateRun &run, uint8_t slot) {
    const char *path = run.imagePaths[slot].data();
    if (run.boardType == BOARD_TYPE_LUNDRA) {
        return i_LUNDRA_updateModule(run.boardIndex, run.masterVersion, slot, path,
                                     run.flashOffset);
    }
    if (run.boardType == BOARD_TYPE_PELLAN) {
        return i_PELLAN_updateModule(run.boardIndex, run.boardIndex, slot, path);
    }
    return i_KORVEL_updateModule(run.boardIndex, static_cast<int>(run.boardType), slot, path,
                                 run.flashOffset);
}

void report_slot_failure(const UpdateRun &run, uint8_t slot, int result) {
    if (run.boardType == BOARD_TYPE_PELLAN) {
        std::printf("Update failed on module %d, error %d\n", slot, result);
    } else {
        std::printf("\nupdateModule() failed with error %d", result);
    }
}

// The result is not looked at: the new configuration report tells the rest.
void reload_modules(const UpdateRun &run) {
    if (run.boardType == BOARD_TYPE_LUNDRA) {
        i_LUNDRA_reloadModules(run.boardIndex, run.masterVersion);
    } else if (run.boardType == BOARD_TYPE_PELLAN) {
        i_PELLAN_reloadFromEPCS(run.boardIndex);
    } else {
        i_KORVEL_reloadModules(run.boardIndex, static_cast<int>(run.boardType));
    }
}
// How the writing of the board ended, for the end record.
struct WriteOutcome {
    int exitCode;
    int failedSlot;
    std::optional<ModuleIds> modulesAfter;
    std::string_view reason; // why an update without a failed slot failed
};

// After a failed slot, what the board now holds and runs, and what to do:
// the FPGAs of KORVEL and LUNDRA boards still run the earlier modules from
// an erased memory; a PELLAN board loads each slot as it goes. An erase that
// did not complete (its wait ran out of time) may have stopped anywhere:
// the memory (PELLAN: the failed slot's EPCS device) is then only said to be
// partly erased.
void print_failed_update_state(const UpdateRun &run, int failedSlot) {
    std::fflush(stdout);
    if (run.boardType == BOARD_TYPE_PELLAN) {
        std::string loaded;
        if (failedSlot == 1) {
            loaded = "module 0 already runs its new image; ";
        } else if (failedSlot > 1) {
            loaded = "modules 0 to " + std::to_string(failedSlot - 1) +
                     " already run their new images; ";
        }
        std::string partlyErased;
        if (updateFigures.eraseIncomplete) {
            partlyErased =
                ", module " + std::to_string(failedSlot) + "'s EPCS device may be partly erased";
        }
        std::fprintf(stderr,
                     "Board %d: %smodule %d failed%s and the modules after it keep their earlier "
                     "images; update the board again.\n",
                     run.boardIndex, loaded.c_str(), failedSlot, partlyErased.c_str());
        return;
    }
    // The erase's clock starts with its first command: without it, nothing
    // was written.
    if (!updateFigures.eraseUs) {
        std::fprintf(stderr,
                     "Board %d: the configuration memory was not erased and the FPGAs were not "
                     "reloaded: the board runs its earlier modules as before; update the board "
                     "again.\n",
                     run.boardIndex);
        return;
    }
    if (updateFigures.eraseIncomplete) {
        std::fprintf(stderr,
                     "Board %d: the configuration memory may be partly erased and the FPGAs "
                     "were not reloaded: they run the earlier modules until the board restarts; "
                     "update the board again before it does.\n",
                     run.boardIndex);
        return;
    }
    std::fprintf(stderr,
                 "Board %d: the configuration memory is erased from module %d on and the FPGAs "
                 "were not reloaded: they run the earlier modules until the board restarts; "
                 "update the board again before it does.\n",
                 run.boardIndex, failedSlot);
}

// The reload, timed; once the driver took it, the board's memory and its
// FPGAs agree again.
void reload_board(const UpdateRun &run, const UpdateRecords &records) {
    const int64_t start = monotonic_us();
    reload_modules(run);
    updateFigures.reloadUs = monotonic_us() - start;
    if (updateFigures.reloadTaken) {
        record_update_reloaded(records);
    }
}

// A reload that the driver refused never reached the board: the update did
// not finish, whatever the new report shows.
void print_reload_refused(const UpdateRun &run) {
    std::fflush(stdout);
    if (run.boardType == BOARD_TYPE_PELLAN) {
        std::fprintf(stderr,
                     "Board %d: the driver refused the reload request: each module was loaded "
                     "and runs its new image, but the board's final reload was not sent; update "
                     "the board again.\n",
                     run.boardIndex);
        return;
    }
    std::fprintf(stderr,
                 "Board %d: the driver refused the reload request: the FPGAs still run the "
                 "earlier modules, while the configuration memory holds the new images; update "
                 "the board again.\n",
                 run.boardIndex);
}

// Erase, slots and reload: from here on the board's memory changes. The
// record stands on disk before this starts (unless --no-record let the
// update go on without it).
WriteOutcome write_board(const UpdateRun &run, const AuditImages &images, UpdateRecords &records) {
    audit_update_start(run.boardIndex, run.boardType, run.modulesBefore, images);
    std::printf("\nErasing flash... ");
    std::fflush(stdout);
    erase_configuration_memory(run);
    std::printf("done.");

    for (uint8_t slot = 0; slot < MAX_IMAGE_FILES; ++slot) {
        const int result = update_slot(run, slot);
        if (result != 0) {
            report_slot_failure(run, slot, result);
            print_failed_update_state(run, slot);
            return {EXIT_UPDATE_FAILED, slot, std::nullopt, {}};
        }
        // A PELLAN board has loaded the slot it confirmed: it runs its new
        // image from now on, killed or not.
        if (run.boardType == BOARD_TYPE_PELLAN) {
            record_slot_loaded(records, slot);
        }
    }

    std::printf("\nReloading modules... ");
    std::fflush(stdout);
    reload_board(run, records);
    std::printf("done.\n\n");
    std::printf("New configuration:\n");
    const std::optional<ModuleIds> modulesAfter = report_function_modules(run.boardIndex);
    if (!updateFigures.reloadTaken) {
        print_reload_refused(run);
        return {EXIT_UPDATE_FAILED, AUDIT_NO_SLOT, modulesAfter, AUDIT_REASON_RELOAD_REFUSED};
    }
    return {EXIT_DONE, AUDIT_NO_SLOT, modulesAfter, {}};
}

// Two updates of one board would interleave their bus cycles. Returns false
// when another update holds the board.
bool take_board(const UpdateRun &run) {
    const int lock = lock_board_for_update(run.boardIndex);
    if (lock == BOARD_LOCK_BUSY) {
        std::fprintf(stderr, "Board %d is being updated by another process\n", run.boardIndex);
        audit_update_refused(run.boardIndex, run.boardType, EXIT_BOARD_BUSY,
                             AUDIT_REASON_BOARD_BUSY, AUDIT_NO_SLOT, nullptr);
        return false;
    }
    if (lock == BOARD_LOCK_UNAVAILABLE) {
        std::fprintf(stderr,
                     "Board %d cannot be locked against other updates: %s; updating without "
                     "the lock\n",
                     run.boardIndex, std::strerror(errno));
    }
    return true;
}

int run_update(const UpdateRun &run) {
    // Before anything that may leave a record, and before the signals are
    // held: the user's name may come from a slow directory service.
    audit_identify_caller();
    // From here on the images are what this read finds: a file changed
    // later, even swapped for a FIFO, is neither checked nor written.
    const ScopedImageSnapshots snapshots(run.imagePaths);
    if (!accept_image_sizes(run)) {
        return EXIT_IMAGE_SIZE;
    }
    if (!accept_image_files(run)) {
        return EXIT_IMAGE_SIZE;
    }
    if (!accept_image_digests(run)) {
        return EXIT_IMAGE_SIZE;
    }
    if (!take_board(run)) {
        return EXIT_BOARD_BUSY;
    }
    // Up to four whole images are read for their digests: while the signals
    // can still end the run.
    AuditImages images = audit_digest_images(run.boardType, run.imagePaths);
    add_audit_sources(images, run.sources);
    // The history is read while a planted FIFO could still be interrupted;
    // the read never waits on one anyway.
    UpdateRecords records = prepare_update_records(run.boardIndex, run.boardType, images);
    hold_termination_signals(run.boardIndex);
    // Nor may a shutdown or a suspend: logind holds them off until this
    // descriptor closes, once the report is out (or with the process, when
    // a held signal ends it).
    const ScopedDescriptor shutdownInhibitor(take_shutdown_inhibitor(run.boardIndex));
    reset_update_figures();
    // An update that a verification could not tell from a finished one,
    // were it killed, does not start: the record comes first, before the
    // audit's start record, so that a refusal leaves a refusal alone.
    if (!record_update_begun(records, run.recordRequired)) {
        audit_update_refused(run.boardIndex, run.boardType, EXIT_STATE_UNWRITABLE,
                             AUDIT_REASON_STATE_UNWRITABLE, AUDIT_NO_SLOT, nullptr);
        stop_holding_signals();
        release_held_signals();
        return EXIT_STATE_UNWRITABLE;
    }
    const WriteOutcome outcome = write_board(run, images, records);
    const AuditFigures figures = conclude_update_records(records, outcome.exitCode);
    const std::string_view endingSignal = stop_holding_signals();
    audit_update_end(run.boardIndex, run.boardType, outcome.exitCode, outcome.failedSlot,
                     outcome.modulesAfter, endingSignal, figures, outcome.reason);
    release_held_signals();
    return outcome.exitCode;
}

// Selection, report and, unless only a display was asked for, the update.
int select_board(const CommandLine &commandLine, int32_t *flashOffset) {
    const uint8_t boardIndex = commandLine.boardIndex;
    print_report("Board with index %d selected.\n", boardIndex);
    BoardTypeWord boardTypeWord{};
    const int result = i_KORVEL_GetBoardType(boardIndex, boardTypeWord.data());
    const uint32_t boardType = boardTypeWord[0];
    if (result != 0) {
        print_failure(stderr, "No board found at index %d or driver not loaded. Error code is %d\n",
                      boardIndex, result);
        report_open_failure(boardIndex);
        return EXIT_USAGE;
    }
    print_board_type(boardIndex, boardType);
    print_report("with the following configuration:\n");
    const std::optional<ModuleIds> modulesBefore = report_function_modules(boardIndex);

    int32_t masterVersion = 0;
    const bool hasMasterVersion = uses_lundra_flash_logic(static_cast<int>(boardType)) != 0;
    if (hasMasterVersion) {
        masterVersion = i_LUNDRA_getMasterVersion(boardIndex);
        print_report("Master version: %d.%d\n\n", masterVersion / MASTER_VERSION_DIGIT_BASE,
                     masterVersion % MASTER_VERSION_DIGIT_BASE);
    }
    const bool served = is_served_board_type(boardType);
    // A verification reads the record only once it holds the board: an
    // update that starts in between would leave one it never saw.
    const RecordLookup unfinished = served && !commandLine.verify
                                        ? find_unfinished_update(boardIndex, boardType)
                                        : RecordLookup{};
    if (json_output()) {
        JsonDocument board =
            board_json({boardIndex, boardType, modulesBefore,
                        hasMasterVersion ? std::optional<int32_t>(masterVersion) : std::nullopt});
        board["unfinished_update"] = unfinished_update_json(unfinished);
        if (served && commandLine.display) {
            add_board_history_json(board, boardIndex, boardType, unfinished);
        }
        json_document()["board"] = std::move(board);
    }
    if (!served) {
        print_failure(stderr, "This application is not suitable for boards other than the KORVEL, "
                              "PELLANasKORVEL or LUNDRA!\n");
        return EXIT_BOARD_NOT_SERVED;
    }
    // An update writes its own record over a stale one without a word; a
    // verification and a read tell of it once they have read it under the
    // board's lock.
    if (unfinished.state == RecordState::Stale && (commandLine.display || commandLine.read)) {
        print_diagnostic(LineKind::Warning, stderr, PLAIN_LINE, "%s",
                         stale_update_notice(boardIndex, unfinished, boardType).c_str());
    }
    if (commandLine.display) {
        // An update that holds the board now has not finished yet, and has
        // not failed to either.
        if (unfinished.counts() &&
            !(unfinished.state == RecordState::Recorded && update_in_progress(unfinished.record))) {
            print_diagnostic(LineKind::Warning, stderr, PLAIN_LINE, "%s",
                             unfinished_update_notice(boardIndex, unfinished).c_str());
        }
        return EXIT_DONE;
    }
    const std::optional<ImageDigests> expectedDigests = expected_digests(commandLine);
    const std::optional<ImageSources> sources = image_sources(commandLine);
    if (commandLine.verify) {
        return run_verify({boardIndex, boardType, masterVersion}, commandLine.imagePaths,
                          commandLine.force, expectedDigests, sources);
    }
    if (commandLine.read) {
        return run_read({boardIndex, boardType, masterVersion}, commandLine.imagePaths);
    }
    const UpdateRun run{boardIndex,        boardType,
                        masterVersion,     commandLine.imagePaths,
                        commandLine.force, flashOffset,
                        modulesBefore,     expectedDigests,
                        sources,           !commandLine.noRecord};
    return run_update(run);
}

uint8_t decode_master_version_digit(uint32_t digit) {
    return static_cast<uint8_t>(digit >= ASCII_ZERO ? digit - ASCII_ZERO : digit);
}

} // namespace

// --- Board reports -------------------------------------------------------------

// The description of a function code, nullptr for a code outside the table.
const char *module_function_name(uint16_t code) {
    for (const ModuleDescription &module : MODULE_DESCRIPTIONS) {
        if (module.code == code) {
            return module.text;
        }
    }
    return nullptr;
}

void print_board_type(uint8_t boardIndex, uint32_t boardType) {
    print_report("Board %d is a ", boardIndex);
    const std::string_view name = board_type_name(boardType);
    print_report("%.*s\n", static_cast<int>(name.size()), name.data());
}

int get_module_description_string(uint32_t moduleId, char *text) {
    if (text == nullptr) {
        return -1;
    }
    const auto code = static_cast<uint16_t>(moduleId >> MODULE_ID_CODE_SHIFT);
    if (const char *function = module_function_name(code); function != nullptr) {
        // A zero version byte ends the text where it stands.
        std::snprintf(text, MODULE_DESCRIPTION_SIZE, "%s Version %c.%c", function,
                      static_cast<char>((moduleId >> MODULE_ID_MAJOR_SHIFT) & MODULE_ID_BYTE_MASK),
                      static_cast<char>(moduleId & MODULE_ID_BYTE_MASK));
        return 0;
    }
    std::snprintf(text, MODULE_DESCRIPTION_SIZE, "UNKNOWN 0x%04X", static_cast<unsigned>(code));
    return 1;
}

void print_function_modules(uint8_t boardIndex) {
    report_function_modules(boardIndex);
}

std::optional<ModuleIds> report_function_modules(uint8_t boardIndex) {
    ModuleIds moduleIds{};
    const int result = i_KORVEL_GetModulesId(boardIndex, moduleIds.data());
    if (result != 0) {
        std::fprintf(stderr, "i_KORVEL_GetModulesId: error %d\n", result);
        return std::nullopt;
    }
    int ttlModules = 0;
    for (unsigned slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        const uint32_t id = moduleIds[slot];
        // The identifier is the id's four bytes, most significant first.
        const std::array<char, 4> identifier = {static_cast<char>(id >> 24),
                                                static_cast<char>(id >> 16),
                                                static_cast<char>(id >> 8), static_cast<char>(id)};
        char description[MODULE_DESCRIPTION_SIZE] = {};
        get_module_description_string(id, description);
        print_report(" - Module %u: %.4s (%s)\n", slot, identifier.data(), description);
        if ((id >> MODULE_ID_CODE_SHIFT) == MODULE_CODE_TTL) {
            ++ttlModules;
        }
    }
    if (ttlModules > 1) {
        print_diagnostic(LineKind::Warning, stdout, RED_LINE_AFTER_AN_EMPTY_ONE,
                         "Bad configuration. TTL module is set more than once.\n");
    }
    return moduleIds;
}

int i_LUNDRA_getMasterVersion(uint8_t boardIndex) {
    uint32_t value = 0;
    if (i_KORVEL_Read(boardIndex, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD,
                      LUNDRA_MASTER_VERSION_OFFSET, &value) != 0) {
        return 0;
    }
    const uint8_t major = decode_master_version_digit((value >> MASTER_VERSION_MAJOR_SHIFT) &
                                                      MASTER_VERSION_DIGIT_MASK);
    const uint8_t minor = decode_master_version_digit(value & MASTER_VERSION_DIGIT_MASK);
    return major * MASTER_VERSION_DIGIT_BASE + minor;
}

int uses_lundra_flash_logic(int boardType) {
    return boardType == static_cast<int>(BOARD_TYPE_LUNDRA) ||
                   boardType == static_cast<int>(BOARD_TYPE_PELLAN)
               ? 1
               : 0;
}

namespace {

// Everything after the start: parse, then list, display or update.
int run_command_line(int argc, char **argv) {
    // Where the next slot's image begins in the configuration memory.
    int32_t flashOffset = 0;
    CommandLine commandLine;
    commandLine.read = long_option_given(argc, argv, LONG_OPTION_READ);
    if (const int exitCode = parse_command_line(argc, argv, commandLine); exitCode >= 0) {
        return exitCode;
    }
    if (const int exitCode = check_modes(commandLine); exitCode >= 0) {
        return exitCode;
    }
    if (const int exitCode = check_expected_digest_count(commandLine); exitCode >= 0) {
        return exitCode;
    }
    if (const int exitCode = check_source_count(commandLine); exitCode >= 0) {
        return exitCode;
    }
    if (commandLine.metrics) {
        return print_board_metrics() ? EXIT_DONE : EXIT_USAGE;
    }
    if (commandLine.boardIndex == BOARD_INDEX_NOT_GIVEN && commandLine.display) {
        list_boards();
        return EXIT_DONE;
    }
    if (const int exitCode = check_board_index(commandLine.boardIndex); exitCode >= 0) {
        return exitCode;
    }
    if (commandLine.history) {
        print_board_history(commandLine.boardIndex);
        return EXIT_DONE;
    }
    if (!commandLine.display && commandLine.imagePathCount != MAX_IMAGE_FILES) {
        print_failure(stdout,
                      "-f option must be given %d times ; one per ZIRN Functional Module.\n",
                      MAX_IMAGE_FILES);
        return EXIT_USAGE;
    }
    if (!commandLine.display) {
        if (const int exitCode = refuse_unsafe_command_line(commandLine); exitCode >= 0) {
            return exitCode;
        }
    }
    return select_board(commandLine, &flashOffset);
}

} // namespace

namespace {

// An exception that still reaches here came before the board was touched:
// the writers of the records, which run while it is, never throw. One line,
// and the run ends as a usage error does, rather than an abort.
int end_on_exception(const char *what) {
    std::fflush(stdout);
    std::fprintf(stderr, "setzirn: %s; nothing was written\n", what);
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv) {
    try {
        reset_output();
        if (argc < 2) {
            print_help(argc > 0 ? argv[0] : "setzirn");
            return EXIT_USAGE;
        }
        if (json_requested(argc, argv)) {
            start_json_output();
        }
        const int exitCode = run_command_line(argc, argv);
        if (json_output()) {
            write_json_document(exitCode);
        }
        return exitCode;
    } catch (const std::exception &error) {
        return end_on_exception(error.what());
    } catch (...) {
        return end_on_exception("unexpected failure");
    }
}
