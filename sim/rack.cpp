// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Rack folders: the description, the boards' memory files and their models.
#include "rack.h"
#include "known_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zirnsim {

namespace fs = std::filesystem;
using nlohmann::json;
// Written with its keys in a reader's order: format first, then each board's
// index and type.
using nlohmann::ordered_json;

namespace {

// Byte count of the four module ids as they lie in memory, which is exactly what each ".ids" file
// holds; Mapping refuses a file of any other size.
constexpr size_t kModuleIdsBytes = sizeof(std::array<uint32_t, 4>);
// Each ".wear" file holds one double, the wear added so far; a new board's file holds 0.
constexpr size_t kWearBytes = sizeof(double);
constexpr mode_t kWearFileMode = 0666; // as the rack's other files, less the umask
constexpr const char *kStateFolderName = "state";
constexpr uint8_t kErasedByte = 0xFF;

// Every error of this file leaves through here as std::runtime_error, with the file and board
// named at the front of the message.
[[noreturn]] void fail(const std::string &message) {
    throw std::runtime_error(message);
}

// The position counts entries in the "boards" list, not board indexes, so an entry with a missing
// or bad index can still be named.
std::string board_prefix(const fs::path &file, size_t position) {
    return file.string() + ": board " + std::to_string(position) + ": ";
}

// Negative results are refused, so "-1" gives nullopt just as unreadable text does.
std::optional<uint64_t> number_text(std::string_view text) {
    const auto number = parse_number(text);
    if (!number || *number < 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(*number);
}

// A number of the description: a JSON number, or a text in decimal or with
// "0x" in hexadecimal.
std::optional<uint64_t> json_number(const json &value) {
    // A JSON number with a fraction, such as 3.0, is neither unsigned nor integer nor text, so it
    // gives nullopt.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    return number_text(value.get_ref<const std::string &>());
}

// Text goes through parse_module_id, so "0x10" has four characters and is taken as four
// characters, not as sixteen; its invalid_argument is caught so that text and number failures end
// in the same message.
uint32_t module_id_from_json(const json &value, const std::string &where) {
    try {
        if (value.is_string()) {
            return parse_module_id(value.get_ref<const std::string &>());
        }
        const auto number = json_number(value);
        if (number && *number <= std::numeric_limits<uint32_t>::max()) {
            return static_cast<uint32_t>(*number);
        }
    } catch (const std::invalid_argument &) {
    }
    fail(where + "module id " + value.dump() + " is neither four characters nor a 32-bit number");
}

// The inverse of module_id_from_json: a printable four-character id is written as text, any other
// as ten-character hex, which parse_module_id then reads back as a number because it is not four
// characters long.
ordered_json module_id_to_json(uint32_t id) {
    const std::string text = module_id_text(id);
    const bool printable = text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
                               return c >= 0x20 && c <= 0x7E;
                           });
    if (printable) {
        return text;
    }
    // "0x", eight digits and the terminator take 11 of the 16 bytes.
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "0x%08X", id);
    return std::string(hex.data());
}

// An absent key arrives as null and gives an empty map. Values are kept as text: true becomes "1",
// false "0", 5 becomes "5"; fractions, lists and nested objects fail.
std::map<std::string, std::string> settings_from_json(const json &object,
                                                      const std::string &where) {
    std::map<std::string, std::string> map;
    if (object.is_null()) {
        return map;
    }
    if (!object.is_object()) {
        fail(where + "expected an object of settings");
    }
    for (const auto &[key, value] : object.items()) {
        if (value.is_string()) {
            map[key] = value.get<std::string>();
        } else if (value.is_number_integer() || value.is_boolean()) {
            map[key] = value.is_boolean() ? (value.get<bool>() ? "1" : "0") : value.dump();
        } else {
            fail(where + "setting '" + key + "': expected a text or a number");
        }
    }
    return map;
}

// Checks only range and uniqueness, not order; reading, writing and rack creation all run it
// before they act.
void validate(const std::vector<BoardSpec> &boards, const fs::path &file) {
    std::array<bool, kRackMaxBoards> seen{};
    for (const auto &board : boards) {
        if (board.index >= kRackMaxBoards) {
            fail(file.string() + ": board index " + std::to_string(board.index) +
                 " is outside 0..15");
        }
        if (seen[board.index]) {
            fail(file.string() + ": board index " + std::to_string(board.index) + " appears twice");
        }
        seen[board.index] = true;
    }
}

// "index" and "type" are required; "modules", "options" and "faults" may be left out, and the
// modules then keep BoardSpec's own defaults.
BoardSpec board_from_json(const json &entry, const fs::path &file, size_t position) {
    const std::string where = board_prefix(file, position);
    if (!entry.is_object()) {
        fail(where + "expected an object");
    }
    BoardSpec spec;
    const auto index = entry.contains("index") ? json_number(entry["index"]) : std::nullopt;
    if (!index || *index >= kRackMaxBoards) {
        fail(where + "\"index\" must be a number from 0 to 15");
    }
    spec.index = static_cast<uint8_t>(*index);
    const auto type = entry.contains("type") ? json_number(entry["type"]) : std::nullopt;
    if (!type || *type > std::numeric_limits<uint32_t>::max()) {
        fail(where + "\"type\" must be a 32-bit number");
    }
    spec.type = static_cast<uint32_t>(*type);
    if (entry.contains("modules")) {
        const auto &modules = entry["modules"];
        // The list must have exactly as many entries as spec.modules, so a short list fails rather
        // than leaving slots unset.
        if (!modules.is_array() || modules.size() != spec.modules.size()) {
            fail(where + "\"modules\" must be a list of four module ids");
        }
        for (size_t slot = 0; slot < spec.modules.size(); ++slot) {
            spec.modules[slot] = module_id_from_json(modules[slot], where);
        }
    }
    spec.options = settings_from_json(entry.value("options", json()), where + "options: ");
    spec.faults = settings_from_json(entry.value("faults", json()), where + "faults: ");
    return spec;
}

// Options and faults are written as text maps, which settings_from_json reads back unchanged.
ordered_json board_to_json(const BoardSpec &spec) {
    ordered_json modules = ordered_json::array();
    for (const uint32_t id : spec.modules) {
        modules.push_back(module_id_to_json(id));
    }
    return ordered_json{{"index", spec.index},
                        {"type", spec.type},
                        {"modules", modules},
                        {"options", spec.options},
                        {"faults", spec.faults}};
}

// The stream is checked after close, so a failure while flushing also counts as a failed write.
void write_file(const fs::path &file, const void *data, size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        fail("cannot write " + file.string());
    }
}

void write_unworn_flash(const fs::path &dir, uint8_t index) {
    constexpr double kNothingAdded = 0;
    write_file(board_wear_file(dir, index), &kNothingAdded, kWearBytes);
}

// Writes fresh files over any old ones: memory filled with the erased byte at the type's size, the
// ids as raw bytes in host order, and zero wear.
void write_board_files(const fs::path &dir, const BoardSpec &spec) {
    const std::vector<uint8_t> erased(memory_size_for(spec.type), kErasedByte);
    write_file(board_memory_file(dir, spec.index), erased.data(), erased.size());
    write_file(board_ids_file(dir, spec.index), spec.modules.data(), kModuleIdsBytes);
    write_unworn_flash(dir, spec.index);
}

// A file mapped MAP_SHARED for reading and writing, unmapped on destruction.
class Mapping {
  public:
    // The file must already exist at exactly `size` bytes; a missing, short or long file throws,
    // and nothing is mapped.
    Mapping(const fs::path &file, size_t size) : size_(size) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            fail("cannot open " + file.string() + ": " + std::strerror(errno));
        }
        struct stat st {};
        const bool sized = ::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == size;
        void *address =
            sized ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        // errno is saved before close, which may change it, so the mmap failure is reported with
        // its own cause.
        const int error = errno;
        ::close(fd);
        if (!sized) {
            fail(file.string() + ": " + std::to_string(st.st_size) + " bytes, expected " +
                 std::to_string(size));
        }
        if (address == MAP_FAILED) {
            fail("cannot map " + file.string() + ": " + std::strerror(error));
        }
        data_ = static_cast<uint8_t *>(address);
    }
    // data_ is never null here, since the constructor throws rather than finish without a mapping.
    ~Mapping() { ::munmap(data_, size_); }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;

    // Writes through this span reach the file itself and every other process that has it mapped.
    [[nodiscard]] std::span<uint8_t> bytes() const { return {data_, size_}; }

  private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace

// Members are destroyed in reverse order, so driver and model go before the mappings and settings
// that the context points into.
struct Rack::Slot {
    BoardSpec spec;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Mapping> memory;
    std::unique_ptr<Mapping> ids;
    std::unique_ptr<Mapping> wear;
    BoardContext context;
    std::unique_ptr<BoardModel> model;
    DriverBoard driver;
};

// Names the board by its index, unlike board_prefix, for errors found after the description has
// been read.
std::string settings_prefix(const fs::path &dir, uint8_t index) {
    return (dir / kRackDescriptionFile).string() + ": board " + std::to_string(index) + ": ";
}

// Exactly four characters are always taken literally, so "1234" is an id of four characters, not
// the number 1234; anything else must be a non-negative number no larger than 32 bits.
uint32_t parse_module_id(std::string_view text) {
    if (text.size() == 4) {
        return module_id_from_text(text);
    }
    const auto number = number_text(text);
    if (!number || *number > std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("module id '" + std::string(text) +
                                    "' is neither four characters nor a 32-bit number");
    }
    return static_cast<uint32_t>(*number);
}

// Board files are named by index, such as "board-3.mem", "board-3.ids" and "board-3.wear", all in
// the rack folder.
fs::path board_memory_file(const fs::path &dir, uint8_t index) {
    return dir / ("board-" + std::to_string(index) + ".mem");
}

fs::path board_ids_file(const fs::path &dir, uint8_t index) {
    return dir / ("board-" + std::to_string(index) + ".ids");
}

fs::path board_wear_file(const fs::path &dir, uint8_t index) {
    return dir / ("board-" + std::to_string(index) + ".wear");
}

// Made absolute so the path still holds after a change of working folder; if that fails, the path
// is built from `dir` as given.
fs::path rack_state_folder(const fs::path &dir) {
    std::error_code error;
    const fs::path absolute = fs::absolute(dir, error);
    return (error ? dir : absolute) / kStateFolderName;
}

// A non-empty value already set wins and is left alone; false comes back only when setenv fails.
// Processes started after this inherit the variable.
bool name_rack_state_folder(const fs::path &dir) {
    const char *named = std::getenv(kStateFolderVariable);
    if (named != nullptr && *named != '\0') {
        return true;
    }
    return ::setenv(kStateFolderVariable, rack_state_folder(dir).c_str(), 1) == 0;
}

// A name's position in kLoggerModeNames is the enum value, so the list must keep the enum's order.
LoggerMode parse_logger_mode(std::string_view name) {
    for (size_t mode = 0; mode < kLoggerModeNames.size(); ++mode) {
        if (kLoggerModeNames[mode] == name) {
            return static_cast<LoggerMode>(mode);
        }
    }
    throw std::invalid_argument("logger '" + std::string(name) +
                                "' is not one of captured, blocked, system");
}

// at() throws std::out_of_range for a value past the end of the names.
std::string_view logger_mode_name(LoggerMode mode) {
    return kLoggerModeNames.at(static_cast<size_t>(mode));
}

namespace {

// The description as read, its format checked.
json read_description_json(const fs::path &dir) {
    // The folder is checked first so that a missing folder gets its own message instead of a
    // failed read.
    const fs::path file = dir / kRackDescriptionFile;
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
        fail("rack folder " + dir.string() + " does not exist");
    }
    std::ifstream in(file);
    if (!in) {
        fail("cannot read " + file.string() + ": " + std::strerror(errno));
    }
    // Parsing with exceptions turned off yields a discarded value on bad input, which is then
    // reported with the file name.
    json description = json::parse(in, nullptr, false);
    if (description.is_discarded()) {
        fail(file.string() + ": not valid JSON");
    }
    if (!description.is_object()) {
        fail(file.string() + ": expected an object with \"format\" and \"boards\"");
    }
    const auto format =
        description.contains("format") ? json_number(description["format"]) : std::nullopt;
    if (!format || *format != kRackFormat) {
        fail(file.string() +
             ": unsupported format (expected \"format\": " + std::to_string(kRackFormat) + ")");
    }
    return description;
}

} // namespace

// A missing "logger" means Captured, which write_rack_description leaves out for that reason; the
// description is read and parsed again by each call here.
LoggerMode read_rack_logger(const fs::path &dir) {
    const json description = read_description_json(dir);
    if (!description.contains("logger")) {
        return LoggerMode::Captured;
    }
    const fs::path file = dir / kRackDescriptionFile;
    const json &logger = description["logger"];
    if (!logger.is_string()) {
        fail(file.string() + ": \"logger\" must be one of captured, blocked, system");
    }
    try {
        return parse_logger_mode(logger.get_ref<const std::string &>());
    } catch (const std::invalid_argument &e) {
        fail(file.string() + ": " + e.what());
    }
}

std::vector<BoardSpec> read_rack_description(const fs::path &dir) {
    const fs::path file = dir / kRackDescriptionFile;
    const json description = read_description_json(dir);
    // A missing "boards" gives an empty rack; whatever order the file lists boards in, the result
    // is sorted by index.
    const json boards = description.value("boards", json::array());
    if (!boards.is_array()) {
        fail(file.string() + ": \"boards\" must be a list");
    }
    std::vector<BoardSpec> specs;
    for (size_t position = 0; position < boards.size(); ++position) {
        specs.push_back(board_from_json(boards[position], file, position));
    }
    validate(specs, file);
    std::sort(specs.begin(), specs.end(),
              [](const BoardSpec &a, const BoardSpec &b) { return a.index < b.index; });
    return specs;
}

void write_rack_description(const fs::path &dir, const std::vector<BoardSpec> &boards,
                            LoggerMode logger) {
    const fs::path file = dir / kRackDescriptionFile;
    validate(boards, file);
    ordered_json list = ordered_json::array();
    for (const auto &spec : boards) {
        list.push_back(board_to_json(spec));
    }
    // ordered_json keeps insertion order, so the file reads "format", then "logger" when present,
    // then "boards".
    ordered_json description{{"format", kRackFormat}};
    if (logger != LoggerMode::Captured) {
        description["logger"] = logger_mode_name(logger);
    }
    description["boards"] = list;
    const std::string text = description.dump(2) + "\n";
    // Written aside and renamed, so that a reader never sees half a file.
    const fs::path temporary = dir / (std::string(kRackDescriptionFile) + ".new");
    write_file(temporary, text.data(), text.size());
    std::error_code error;
    fs::rename(temporary, file, error);
    if (error) {
        fail("cannot write " + file.string() + ": " + error.message());
    }
}

// The models and the driver are what read the values, so the check builds
// them, over memory of its own.
void check_board_settings(const fs::path &dir, const BoardSpec &spec) {
    // Nothing of the rack is touched: memory is a local erased buffer, the ids a copy, and the
    // context has no wear, so the built model is only a test and is dropped.
    const Settings settings{spec.options, spec.faults};
    std::vector<uint8_t> memory(memory_size_for(spec.type), kErasedByte);
    std::array<uint32_t, 4> module_ids = spec.modules;
    const BoardContext context{.index = spec.index,
                               .type = spec.type,
                               .memory = memory,
                               .module_ids = &module_ids,
                               .settings = &settings};
    try {
        check_setting_keys(family_of(spec.type).model, settings);
        parse_driver_faults(settings);
        make_board(context);
    } catch (const std::exception &e) {
        // Any failure of key checks, driver faults or model building becomes one error naming the
        // board by index.
        fail(settings_prefix(dir, spec.index) + e.what());
    }
}

void reset_board_wear(const fs::path &dir, uint8_t index) {
    constexpr double kNothingAdded = 0;
    const fs::path file = board_wear_file(dir, index);
    // Not truncated first: a run that has the file mapped would meet a file
    // shorter than its mapping.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kWearFileMode);
    // pwrite puts the zero at offset 0 in place; a longer file keeps its later bytes, and a
    // missing file is created with kWearFileMode less the umask.
    const bool written =
        fd >= 0 && ::pwrite(fd, &kNothingAdded, kWearBytes, 0) == static_cast<ssize_t>(kWearBytes);
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!written) {
        fail("cannot write " + file.string() + ": " + std::strerror(error));
    }
}

// Validation comes before anything on disk changes, so bad boards leave an existing rack
// untouched.
void create_rack(const fs::path &dir, const std::vector<BoardSpec> &boards, LoggerMode logger) {
    validate(boards, dir / kRackDescriptionFile);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        fail("cannot create rack folder " + dir.string() + ": " + error.message());
    }
    // Files of every possible index are removed, not just the new boards', so a board dropped from
    // the rack leaves nothing behind; errors are ignored, as a missing file is the usual case.
    for (uint8_t index = 0; index < kRackMaxBoards; ++index) {
        fs::remove(board_memory_file(dir, index), error);
        fs::remove(board_ids_file(dir, index), error);
        fs::remove(board_wear_file(dir, index), error);
    }
    // The records of the boards before would tell of updates that these
    // boards never had.
    fs::remove_all(dir / kStateFolderName, error);
    for (const auto &spec : boards) {
        write_board_files(dir, spec);
    }
    // The description is written last, after every board's files exist.
    write_rack_description(dir, boards, logger);
}

// logger_ is read from dir_, which needs dir_ declared before logger_, since members are
// initialized in declaration order.
Rack::Rack(fs::path dir) : dir_(std::move(dir)), logger_(read_rack_logger(dir_)) {
    for (auto &spec : read_rack_description(dir_)) {
        const uint8_t index = spec.index;
        // Fresh files are written only when both are missing; if just one is gone, the Mapping
        // below fails to open it rather than silently wiping the other.
        if (!fs::exists(board_memory_file(dir_, index)) &&
            !fs::exists(board_ids_file(dir_, index))) {
            write_board_files(dir_, spec);
        }
        if (!fs::exists(board_wear_file(dir_, index))) {
            write_unworn_flash(dir_, index); // a rack made before the wear was kept
        }
        auto slot = std::make_unique<Slot>();
        slot->spec = std::move(spec);
        // A size mismatch throws, for example when the description's type was changed to one with
        // a different memory size.
        slot->memory = std::make_unique<Mapping>(board_memory_file(dir_, index),
                                                 memory_size_for(slot->spec.type));
        slot->ids = std::make_unique<Mapping>(board_ids_file(dir_, index), kModuleIdsBytes);
        slot->wear = std::make_unique<Mapping>(board_wear_file(dir_, index), kWearBytes);
        slot->context.index = index;
        slot->context.type = slot->spec.type;
        slot->context.memory = slot->memory->bytes();
        // The context now reads and writes the ids and the wear straight in the mapped files.
        slot->context.module_ids =
            std::launder(reinterpret_cast<std::array<uint32_t, 4> *>(slot->ids->bytes().data()));
        slot->context.wear_added =
            std::launder(reinterpret_cast<double *>(slot->wear->bytes().data()));
        // The slot must be stored first, because set_settings finds it through slots_. The options
        // and faults are the ones just read, so nothing changes and the description is not
        // rewritten.
        slots_[index] = std::move(slot);
        set_settings(index, slots_[index]->spec.options, slots_[index]->spec.faults);
    }
}

Rack::~Rack() = default;

bool Rack::has_board(uint8_t index) const {
    return index < kRackMaxBoards && slots_[index];
}

// Returns nullptr for an out-of-range index or an empty slot; the accessors below expect
// has_board(index) to be true.
BoardModel *Rack::board(uint8_t index) {
    return has_board(index) ? slots_[index]->model.get() : nullptr;
}

BoardContext &Rack::context(uint8_t index) {
    return slots_.at(index)->context;
}

const BoardSpec &Rack::spec(uint8_t index) const {
    return slots_.at(index)->spec;
}

DriverBoard &Rack::driver_board(uint8_t index) {
    return slots_.at(index)->driver;
}

// slots_ is indexed by board index, so the list comes out in index order.
std::vector<BoardSpec> Rack::specs() const {
    std::vector<BoardSpec> all;
    for (const auto &slot : slots_) {
        if (slot) {
            all.push_back(slot->spec);
        }
    }
    return all;
}

void Rack::set_settings(uint8_t index, const std::map<std::string, std::string> &options,
                        const std::map<std::string, std::string> &faults) {
    // Expects a board at `index`.
    Slot &slot = *slots_.at(index);
    // Everything new is built beside the old, so that a malformed value
    // leaves the board as it was.
    auto settings = std::make_unique<Settings>(Settings{options, faults});
    BoardContext context = slot.context;
    context.settings = settings.get();
    DriverFaults driver_faults;
    std::unique_ptr<BoardModel> model;
    try {
        check_setting_keys(family_of(slot.spec.type).model, *settings);
        driver_faults = parse_driver_faults(*settings);
        model = make_board(context);
    } catch (const std::exception &e) {
        fail(settings_prefix(dir_, index) + e.what());
    }
    // Compared before the spec is overwritten below, so only a real change of settings rewrites
    // the description.
    const bool changed = slot.spec.options != options || slot.spec.faults != faults;
    slot.model = std::move(model); // the old model goes before the settings it looked at
    slot.settings = std::move(settings);
    // The copied context points at the new settings; the mappings it shares with the old one are
    // unchanged.
    slot.context = context;
    slot.spec.options = options;
    slot.spec.faults = faults;
    // A new DriverBoard starts from the newly parsed faults, with its second member
    // value-initialized.
    slot.driver = DriverBoard{std::move(driver_faults), {}};
    if (changed) {
        write_rack_description(dir_, specs(), logger_);
    }
}

} // namespace zirnsim
