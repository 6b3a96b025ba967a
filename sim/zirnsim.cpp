// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: the board simulator's command line.
//
//   zirnsim rack DIR --board N=KIND ... [--modules N=ID,ID,ID,ID] [--option N:KEY=VALUE]
//                    [--fault N:KEY=VALUE] [--logger captured|blocked|system]
//   zirnsim show DIR
//   zirnsim run [--trace FILE] [--realtime] DIR -- COMMAND [ARGS...]
//   zirnsim image --type T --module ID -o FILE [--size BYTES]
//   zirnsim fault DIR INDEX KEY=VALUE... [--clear KEY]...
//   zirnsim dump DIR INDEX FILE
//
// Errors are one line on standard error, "zirnsim: ...", and exit code 1;
// `run` ends with 2 when the rack cannot be used, and otherwise becomes the
// command, whose exit code is then the run's.
#include "audit.h"
#include "board.h"
#include "known_settings.h"
#include "rack.h"
#include "trace.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zirnsim;

namespace {

// The exit code of a subcommand whose exception main catches, and of a command line CLI11 refuses.
constexpr int kExitError = 1;
// Only run_command answers this: for a rack that does not load, a preload library it cannot find,
// or a state folder or trace file it cannot set up.
constexpr int kExitBadRack = 2;
// Answered only when execvp itself returns.
constexpr int kExitCannotRun = 127; // as a shell answers for a command it cannot start

constexpr const char *kLibraryName = "libzirnsim.so";
// With the executable in a bin folder, this is the lib/zirnsim folder beside that bin folder.
constexpr const char *kInstalledLibraryDir = "../lib/zirnsim"; // from the executable's folder

constexpr std::string_view kTypePrefix = "type-";

// What a new board runs when --modules does not say: an incremental
// counter, TTL I/O, an SSI counter and pulse width modulation.
constexpr std::array<std::string_view, 4> kDefaultModules = {"SC10", "TL12", "SI11", "PW10"};

// Errors are thrown rather than printed here, so main (or run_command's own catch) adds the
// "zirnsim: " prefix and chooses the exit code.
[[noreturn]] void fail(const std::string &message) {
    throw std::runtime_error(message);
}

// parse_number answers a signed value, so a negative one is refused here instead of being turned
// into a large unsigned one.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    const auto value = parse_number(text);
    if (!value || *value < 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(*value);
}

void write_bytes(const std::string &file, std::span<const uint8_t> bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so an error that only shows when the stream writes its last bytes is
    // reported too.
    if (!out) {
        fail("cannot write " + file);
    }
}

uint8_t parse_index(std::string_view text) {
    const auto index = parse_unsigned(text);
    if (!index || *index >= kRackMaxBoards) {
        fail("board index '" + std::string(text) + "' is not a number from 0 to 15");
    }
    return static_cast<uint8_t>(*index);
}

// "korvel-10k10, korvel-10k20, dorvak, lundra, pellan or type-NUMBER"
std::string kind_choices() {
    std::string text;
    for (const auto &family : kBoardFamilies) {
        text += std::string(family.kind) + ", ";
    }
    // Drops the ", " after the last family, so the text reads "A, B or type-NUMBER".
    text.resize(text.size() - 2);
    return text + " or " + std::string(kTypePrefix) + "NUMBER";
}

// Family names are tried first, then "type-" and a number up to UINT32_MAX: "type-7" gives 7,
// while "type-" alone or "type-x" fails.
uint32_t parse_kind(std::string_view kind) {
    for (const auto &family : kBoardFamilies) {
        if (kind == family.kind) {
            return family.type;
        }
    }
    if (kind.starts_with(kTypePrefix)) {
        const auto type = parse_unsigned(kind.substr(kTypePrefix.size()));
        if (type && *type <= UINT32_MAX) {
            return static_cast<uint32_t>(*type);
        }
    }
    fail("unknown board kind '" + std::string(kind) + "' (" + kind_choices() + ")");
}

// The inverse of parse_kind: a type whose family has no kind name is shown as "type-N".
std::string kind_name(uint32_t type) {
    const BoardFamily &family = family_of(type);
    return family.kind.empty() ? std::string(kTypePrefix) + std::to_string(type)
                               : std::string(family.kind);
}

// "N=REST" or "N:REST" -> board index and REST.
std::pair<uint8_t, std::string> split_board(const std::string &text, char separator,
                                            const char *what) {
    // Splits at the first separator, so "3:wear=5" with ':' gives board 3 and "wear=5"; the rest
    // may hold the separator again.
    const size_t at = text.find(separator);
    if (at == std::string::npos) {
        fail(std::string("expected ") + what + ", got '" + text + "'");
    }
    return {parse_index(text.substr(0, at)), text.substr(at + 1)};
}

std::pair<std::string, std::string> split_setting(const std::string &text) {
    const size_t at = text.find('=');
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c"; an empty key is
    // refused, an empty value allowed.
    if (at == std::string::npos || at == 0) {
        fail("expected KEY=VALUE, got '" + text + "'");
    }
    return {text.substr(0, at), text.substr(at + 1)};
}

std::string id_text(uint32_t id) {
    const std::string text = module_id_text(id);
    // Four printable characters without blanks are shown as they are; any other id as eight
    // upper-case hexadecimal digits, e.g. "0x0000002A" for 42.
    const bool printable = text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
                               return c > 0x20 && c < 0x7F;
                           });
    if (printable) {
        return text;
    }
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "0x%08X", id);
    return hex.data();
}

// std::map iterates its keys in sorted order, so the text does not depend on the order the
// settings were given in; "-" stands for none.
std::string settings_text(const std::map<std::string, std::string> &settings) {
    if (settings.empty()) {
        return "-";
    }
    std::string text;
    for (const auto &[key, value] : settings) {
        text += (text.empty() ? "" : " ") + key + "=" + value;
    }
    return text;
}

// --- rack -------------------------------------------------------------------

struct RackArguments {
    std::string dir;
    std::vector<std::string> boards, modules, options, faults;
    std::string logger = std::string(logger_mode_name(LoggerMode::Captured));
};

// Answers the first spec with that index; `option` names the command-line option in the error when
// no --board declares the board.
BoardSpec &board_of(std::vector<BoardSpec> &boards, uint8_t index, const std::string &option) {
    for (auto &board : boards) {
        if (board.index == index) {
            return board;
        }
    }
    fail(option + " names board " + std::to_string(index) + ", which no --board declares");
}

int make_rack(const RackArguments &a) {
    std::vector<BoardSpec> boards;
    // Boards are collected first, so that --modules, --option and --fault find their board in
    // whatever order they were given.
    for (const auto &text : a.boards) {
        const auto [index, kind] = split_board(text, '=', "--board N=KIND");
        BoardSpec spec;
        spec.index = index;
        spec.type = parse_kind(kind);
        // Every slot starts with its default module, so --modules is needed only to change them.
        for (size_t slot = 0; slot < spec.modules.size(); ++slot) {
            spec.modules[slot] = module_id_from_text(kDefaultModules[slot]);
        }
        boards.push_back(spec);
    }
    for (const auto &text : a.modules) {
        const auto [index, list] = split_board(text, '=', "--modules N=ID,ID,ID,ID");
        BoardSpec &board = board_of(boards, index, "--modules");
        std::vector<std::string> ids;
        // Splits on commas and keeps empty pieces: "A,B,,D" gives four ids, one of them empty,
        // while "A,B,C" gives three and is refused. With no comma left, npos minus start exceeds
        // what remains, so substr takes the rest of the list.
        for (size_t start = 0;;) {
            const size_t comma = list.find(',', start);
            ids.push_back(list.substr(start, comma - start));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        if (ids.size() != board.modules.size()) {
            fail("--modules " + text + ": four module ids expected");
        }
        for (size_t slot = 0; slot < ids.size(); ++slot) {
            board.modules[slot] = parse_module_id(ids[slot]);
        }
    }
    for (const auto &text : a.options) {
        const auto [index, setting] = split_board(text, ':', "--option N:KEY=VALUE");
        const auto [key, value] = split_setting(setting);
        // A key repeated for the same board keeps the value given last.
        board_of(boards, index, "--option").options[key] = value;
    }
    for (const auto &text : a.faults) {
        const auto [index, setting] = split_board(text, ':', "--fault N:KEY=VALUE");
        const auto [key, value] = split_setting(setting);
        board_of(boards, index, "--fault").faults[key] = value;
    }
    // Every setting is checked before anything is written: a refused rack
    // leaves the folder as it was.
    for (const auto &spec : boards) {
        // Every board is checked before create_rack runs, so one refused setting stops the whole
        // rack.
        check_board_settings(a.dir, spec);
    }
    create_rack(a.dir, boards, parse_logger_mode(a.logger));
    return 0;
}

// --- show -------------------------------------------------------------------

// Where slot k's image lies in a board's memory, and whether the board
// keeps its bytes bit-mirrored; nullopt for boards without module images.
struct SlotLayout {
    size_t stride = 0;
    bool mirrored = false;
};

// A family with slot_stride 0 has no module images; whether bytes are mirrored comes from
// stores_mirrored, given the family and the board's settings.
std::optional<SlotLayout> slot_layout(const BoardContext &context) {
    const BoardFamily &family = family_of(context.type);
    if (family.slot_stride == 0) {
        return std::nullopt;
    }
    return SlotLayout{family.slot_stride, stores_mirrored(family, settings_of(context))};
}

std::string memory_text(const BoardContext &context) {
    const auto layout = slot_layout(context);
    if (!layout) {
        return "-";
    }
    std::string text;
    for (size_t slot = 0; slot < 4; ++slot) {
        // Slot k starts at k times the stride: with a stride of 0x10000, slot 2 starts at 0x20000.
        const size_t start = slot * layout->stride;
        std::array<uint8_t, kImageHeaderSize> header{};
        // A slot whose header would run past the memory is left as a zero-filled header.
        if (start + header.size() <= context.memory.size()) {
            std::copy_n(context.memory.begin() + static_cast<std::ptrdiff_t>(start), header.size(),
                        header.begin());
        }
        if (layout->mirrored) {
            // On a mirrored board each header byte is passed through mirror_byte before
            // recognise_image looks at it.
            std::transform(header.begin(), header.end(), header.begin(), mirror_byte);
        }
        // An id of 0 is shown as "-".
        const uint32_t id = recognise_image(header);
        text += (slot == 0 ? "" : " ") + std::string("slot ") + std::to_string(slot) + "=" +
                (id == 0 ? std::string("-") : id_text(id));
    }
    return text;
}

// The last records that programs on the rack wrote to the system log; a
// rack without any shows nothing more.
void show_audit_log(const fs::path &dir) {
    const std::vector<std::string> lines = read_audit_log(dir);
    if (lines.empty()) {
        return;
    }
    // With 30 records and a limit of 10, the heading reads "30 records, the last 10" and records
    // 20 to 29 follow.
    const size_t shown = std::min(lines.size(), kAuditRecordsShown);
    std::cout << "audit log: " << lines.size() << (lines.size() == 1 ? " record" : " records");
    if (shown < lines.size()) {
        std::cout << ", the last " << shown;
    }
    std::cout << "\n";
    for (size_t i = lines.size() - shown; i < lines.size(); ++i) {
        std::cout << "  " << lines[i] << "\n";
    }
}

int show_rack(const std::string &dir) {
    // Loading the rack can throw; main reports that with exit code 1.
    Rack rack(dir);
    const auto specs = rack.specs();
    std::cout << "rack " << fs::absolute(dir).string() << ": " << specs.size()
              << (specs.size() == 1 ? " board\n" : " boards\n");
    for (const auto &spec : specs) {
        const BoardContext &context = rack.context(spec.index);
        std::cout << "board " << unsigned{spec.index} << ": " << kind_name(spec.type) << " (type "
                  << spec.type << ")\n";
        std::cout << "  modules: ";
        for (size_t slot = 0; slot < 4; ++slot) {
            // The ids come from the loaded context, which is what the board reports now, not from
            // the description.
            std::cout << (slot == 0 ? "" : " ") << id_text((*context.module_ids)[slot]);
        }
        std::cout << "\n  options: " << settings_text(spec.options)
                  << "\n  faults:  " << settings_text(spec.faults)
                  << "\n  images:  " << memory_text(context) << "\n";
    }
    show_audit_log(dir);
    return 0;
}

// --- run --------------------------------------------------------------------

fs::path library_path() {
    std::array<char, PATH_MAX> buffer{};
    // readlink does not end its text with a NUL and answers -1 on failure, so the text is built
    // from the length it answers; one byte of the buffer is left over.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        fail(std::string("cannot find my own executable: ") + std::strerror(errno));
    }
    const fs::path folder =
        fs::path(std::string(buffer.data(), static_cast<size_t>(length))).parent_path();
    // The executable's own folder is tried first, then the installed layout; weakly_canonical
    // resolves the "..".
    for (const fs::path &candidate :
         {folder / kLibraryName, folder / kInstalledLibraryDir / kLibraryName}) {
        if (fs::exists(candidate)) {
            return fs::weakly_canonical(candidate);
        }
    }
    fail(std::string("cannot find ") + kLibraryName + " beside " + folder.string() + " or in " +
         (folder / kInstalledLibraryDir).string());
}

void set_environment(const char *name, const std::string &value) {
    // Overwrites any value the variable had before.
    if (::setenv(name, value.c_str(), 1) != 0) {
        fail(std::string("cannot set ") + name + ": " + std::strerror(errno));
    }
}

struct RunArguments {
    std::string dir;
    std::string trace;
    bool realtime = false;
    std::vector<std::string> command;
};

int run_command(const RunArguments &a) {
    fs::path library;
    fs::path dir;
    try {
        dir = fs::absolute(a.dir);
        // Loading the rack checks it before anything in the environment changes; any failure in
        // this block answers kExitBadRack instead of main's 1.
        const Rack check(dir);
        library = library_path();
    } catch (const std::exception &e) {
        std::cerr << "zirnsim: " << e.what() << "\n";
        return kExitBadRack;
    }
    std::string preload = library.string();
    // An LD_PRELOAD from outside is kept, with the simulator library added after it.
    if (const char *before = std::getenv("LD_PRELOAD"); before != nullptr && *before != '\0') {
        // Kept in front: a sanitizer runtime must stay the first library.
        preload = std::string(before) + ":" + preload;
    }
    set_environment("ZIRNSIM_RACK", dir.string());
    set_environment("LD_PRELOAD", preload);
    if (!name_rack_state_folder(dir)) {
        std::cerr << "zirnsim: cannot set " << kStateFolderVariable << ": " << std::strerror(errno)
                  << "\n";
        return kExitBadRack;
    }
    ::unsetenv("ZIRNSIM_TRACE");
    ::unsetenv("ZIRNSIM_REALTIME");
    // Any inherited ZIRNSIM_TRACE or ZIRNSIM_REALTIME was removed above, so the command sees only
    // what this run asks for.
    if (!a.trace.empty()) {
        // A fresh trace with its header; each process of the command appends.
        const fs::path trace = fs::absolute(a.trace);
        // Opening with truncation replaces a trace from an earlier run. Because the header is
        // written here, the command's processes find a non-empty file and add records only.
        std::ofstream out(trace, std::ios::trunc);
        out << kTraceHeader << "\n";
        out.close();
        if (!out) {
            std::cerr << "zirnsim: cannot write trace file " << trace.string() << "\n";
            return kExitBadRack;
        }
        set_environment("ZIRNSIM_TRACE", trace.string());
    }
    if (a.realtime) {
        set_environment("ZIRNSIM_REALTIME", "1");
    }
    // execvp wants char pointers; they point into a.command, which lives until exec replaces the
    // process.
    std::vector<char *> argv;
    for (const auto &argument : a.command) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // Output still buffered would be lost when execvp replaces the process image.
    std::cout.flush();
    ::execvp(argv[0], argv.data());
    // Reached only when execvp failed; errno holds its reason.
    std::cerr << "zirnsim: cannot run " << a.command[0] << ": " << std::strerror(errno) << "\n";
    return kExitCannotRun;
}

// --- image, fault, dump -----------------------------------------------------

int write_image(const std::string &type_text, const std::string &module, const std::string &file,
                std::optional<uint64_t> size) {
    // A bare number such as "7" becomes "type-7" for parse_kind; anything else must be a kind name
    // or "type-N" itself.
    const uint32_t type =
        parse_unsigned(type_text) ? parse_kind("type-" + type_text) : parse_kind(type_text);
    const uint32_t id = parse_module_id(module);
    if (!size) {
        // A family image_size of 0 means the type has no default size.
        if (family_of(type).image_size == 0) {
            fail("no image size is known for board type " + std::to_string(type) + "; give --size");
        }
        size = family_of(type).image_size;
    }
    // The image is exactly *size bytes long, which fill_image fills for the module id.
    std::vector<uint8_t> image(*size);
    fill_image(image, id);
    write_bytes(file, image);
    return 0;
}

// The wear option set or cleared by `fault` stands for the flash's whole
// wear: what the erases added until then goes.
constexpr std::string_view kWearKey = "wear";
// Breaks the build if wear stops being an in-place option of the timed boards, which set_faults
// needs in order to set or clear it here.
static_assert(known_setting(kTimedBoards, SettingKind::Option, kWearKey).change == Change::InPlace);

// Works on the description alone, without loading the rack, so that it
// repairs a board whose faults a hand edit broke: only the board's new
// faults, and the options it sets in place, have to be sound. The board's
// memory and the tool's records stay: a board can wear out through its
// history.
int set_faults(const std::string &dir, const std::string &index_text,
               const std::vector<std::string> &settings, const std::vector<std::string> &clear) {
    auto specs = read_rack_description(dir);
    const uint8_t index = parse_index(index_text);
    const auto spec = std::find_if(specs.begin(), specs.end(),
                                   [index](const BoardSpec &s) { return s.index == index; });
    if (spec == specs.end()) {
        fail("the rack has no board " + std::to_string(index));
    }
    const ModelKind model = family_of(spec->type).model;
    // `changed` starts with the board's index, type, modules and current faults but no options;
    // only the in-place options set below are added to it.
    BoardSpec changed{.index = index, .type = spec->type, .modules = spec->modules};
    changed.faults = spec->faults;
    // The board's full option set, which is written back; it stays apart from changed.options.
    std::map<std::string, std::string> options = spec->options;
    bool wear_replaced = false;
    // Clearing runs before setting, so a key that is both cleared and set ends up set.
    for (const auto &key : clear) {
        // An in-place option is removed only from the options written back; clearing wear also
        // resets the board's wear afterwards.
        if (in_place_option(model, key) != nullptr) {
            options.erase(key);
            wear_replaced = wear_replaced || key == kWearKey;
            continue;
        }
        // A key that is not there is cleared all the same, unless no board
        // of the kind knows it: then it is a misspelling.
        if (changed.faults.erase(key) == 0) {
            try {
                // check_setting_key throws std::invalid_argument for a key the model does not know
                // as a fault; the message gets the rack's board prefix.
                check_setting_key(model, SettingKind::Fault, key);
            } catch (const std::invalid_argument &e) {
                fail(settings_prefix(dir, index) + e.what());
            }
        }
    }
    for (const auto &text : settings) {
        const auto [key, value] = split_setting(text);
        // Keys that are in-place options of this model go to the options and every other key to
        // the faults, where check_board_settings judges it.
        if (in_place_option(model, key) != nullptr) {
            options[key] = value;
            changed.options[key] = value;
            wear_replaced = wear_replaced || key == kWearKey;
        } else {
            changed.faults[key] = value;
        }
    }
    // Its other options are not this command's to judge; a bad one is
    // reported where the rack is loaded.
    check_board_settings(dir, changed);
    // Writes through the iterator into specs, so the whole description is written back with only
    // this board changed and the rack's logger mode kept.
    spec->faults = changed.faults;
    spec->options = options;
    write_rack_description(dir, specs, read_rack_logger(dir));
    if (wear_replaced) {
        // Runs only after the description is written, so a change that check_board_settings
        // refuses leaves the wear as it was.
        reset_board_wear(dir, index);
    }
    return 0;
}

int dump_memory(const std::string &dir, const std::string &index_text, const std::string &file) {
    Rack rack(dir);
    const uint8_t index = parse_index(index_text);
    if (!rack.has_board(index)) {
        fail("the rack has no board " + std::to_string(index));
    }
    // The board's whole configuration memory, byte for byte.
    write_bytes(file, rack.context(index).memory);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"zirnsim: a simulated rack of ZIRN boards behind the board driver"};
    // Exactly one subcommand must be given, so the dispatch below always finds one parsed.
    app.require_subcommand(1);

    RackArguments rack_arguments;
    auto *rack = app.add_subcommand("rack", "Make (or remake) a rack folder");
    rack->add_option("DIR", rack_arguments.dir, "Rack folder")->required();
    // take_all keeps the values of every repeat, so "--board 0=A --board 1=B" declares two boards.
    rack->add_option("--board", rack_arguments.boards, "N=KIND: board N of kind " + kind_choices())
        ->required()
        ->take_all();
    rack->add_option("--modules", rack_arguments.modules,
                     "N=ID,ID,ID,ID: the module ids board N runs (default SC10,TL12,SI11,PW10)")
        ->take_all();
    rack->add_option("--option", rack_arguments.options, "N:KEY=VALUE: an option of board N")
        ->take_all();
    rack->add_option("--fault", rack_arguments.faults, "N:KEY=VALUE: a fault of board N")
        ->take_all();
    rack->add_option("--logger", rack_arguments.logger,
                     "What the rack's system logger does with records: captured (into "
                     "audit.log, the default), blocked (takes none) or system (the machine's)")
        ->check(CLI::IsMember(
            std::vector<std::string>(kLoggerModeNames.begin(), kLoggerModeNames.end())));
    rack->footer(settings_help());

    std::string show_dir;
    auto *show = app.add_subcommand("show", "Describe the boards of a rack, what their memory "
                                            "holds and the last records of its system log");
    show->add_option("DIR", show_dir, "Rack folder")->required();

    RunArguments run_arguments;
    auto *run = app.add_subcommand("run", "Run a command with the rack behind the board driver");
    run->add_option("--trace", run_arguments.trace, "Write the request trace into FILE");
    run->add_flag("--realtime", run_arguments.realtime, "Keep the real clock (sleeps sleep)");
    run->add_option("DIR", run_arguments.dir, "Rack folder")->required();
    // The command is a positional list; "--" ends zirnsim's own options, so the command's
    // arguments may start with a dash.
    run->add_option("COMMAND", run_arguments.command, "The command and its arguments, after --")
        ->required();

    std::string image_type, image_module, image_file;
    std::optional<uint64_t> image_size;
    auto *image = app.add_subcommand("image", "Write a sample module image");
    image->add_option("--type", image_type, "Board type: a number or a kind name")->required();
    image->add_option("--module", image_module, "Module id: four characters or a number")
        ->required();
    image->add_option("-o", image_file, "Output file")->required();
    // Stays empty unless given, which write_image reads as "use the type's size".
    image->add_option("--size", image_size, "Image size in bytes (default: the type's)");

    std::string fault_dir, fault_index;
    std::vector<std::string> fault_settings, fault_clear;
    auto *fault = app.add_subcommand(
        "fault", "Set or clear faults of a board, and its wear options, in place");
    fault->add_option("DIR", fault_dir, "Rack folder")->required();
    fault->add_option("INDEX", fault_index, "Board index")->required();
    fault->add_option("KEY=VALUE", fault_settings, "Faults (or wear options) to set");
    fault->add_option("--clear", fault_clear, "A fault (or wear option) to clear")->take_all();
    fault->footer(settings_help());

    std::string dump_dir, dump_index, dump_file;
    auto *dump = app.add_subcommand("dump", "Copy a board's configuration memory into a file");
    dump->add_option("DIR", dump_dir, "Rack folder")->required();
    dump->add_option("INDEX", dump_index, "Board index")->required();
    dump->add_option("FILE", dump_file, "Output file")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // app.exit prints the help and answers its exit code.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << "zirnsim: " << e.what() << "\n";
        return kExitError;
    }

    try {
        if (rack->parsed()) {
            return make_rack(rack_arguments);
        }
        if (show->parsed()) {
            return show_rack(show_dir);
        }
        if (run->parsed()) {
            return run_command(run_arguments);
        }
        if (image->parsed()) {
            return write_image(image_type, image_module, image_file, image_size);
        }
        if (fault->parsed()) {
            return set_faults(fault_dir, fault_index, fault_settings, fault_clear);
        }
        // The only subcommand left once the others are ruled out.
        return dump_memory(dump_dir, dump_index, dump_file);
    } catch (const std::exception &e) {
        // Errors thrown by any subcommand end here as one line and exit code 1, among them a
        // failed set_environment in run.
        std::cerr << "zirnsim: " << e.what() << "\n";
        return kExitError;
    }
}
