// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: a rack, the boards of one rack folder.
//
// A rack folder holds the description `rack.json` and, per board N,
// `board-N.mem` (its configuration memory, memory_size_for(type) bytes) and
// `board-N.ids` (the four module ids its FPGAs run now, 16 bytes in host
// order) and `board-N.wear` (what the board's erases added to its wear, a
// double in host order: parts::Wear). These files are mapped MAP_SHARED:
// what a model writes is in the file at once, so a board keeps its state
// from run to run, and a run that is killed leaves exactly what it wrote.
//
// `state/` is where the tool run on the rack keeps its records of the
// boards: the simulator names it in ZIRN_STATE_DIR (rack_state_folder), so
// that a run on the rack never touches the machine's records. The tool
// makes the folder when it first needs it; making the rack anew removes it,
// with the boards' memory.
//
// rack.json (format 1):
//   { "format": 1,
//     "logger": "blocked",
//     "boards": [ { "index": 0, "type": 1,
//                   "modules": ["SC10", "TL12", "0x00000000", 4294967295],
//                   "options": { "flash_id": "0x40" },
//                   "faults": { "refuse": "WRITE" } } ] }
// A module id is a 4-character text (its bytes, most significant first) or a
// number, in JSON or as a decimal or 0x-hexadecimal text. `modules`,
// `options` and `faults` may be left out. Option and fault values are texts
// (JSON numbers are taken as their decimal text). `logger` says what the
// system logger of the rack does with the records that programs send to
// /dev/log (LoggerMode); left out, and not written, for "captured".
#ifndef ZIRNSIM_RACK_H
#define ZIRNSIM_RACK_H

#include "board.h"
#include "driver.h"

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zirnsim {

inline constexpr unsigned kRackMaxBoards = 16;
inline constexpr int kRackFormat = 1;
inline constexpr const char *kRackDescriptionFile = "rack.json";

struct BoardSpec {
    uint8_t index = 0;
    uint32_t type = 0;
    std::array<uint32_t, 4> modules{};
    std::map<std::string, std::string> options{};
    std::map<std::string, std::string> faults{};
};

// The system logger of a rack, as programs on it meet /dev/log:
//   captured  every record goes to the rack's audit.log (audit.h), never to
//             the machine's log;
//   blocked   a logger that has stopped reading: a send answers EAGAIN and a
//             wait for the socket to take one ends only by its time-out
//             (charged to the virtual clock), so every record is lost;
//   system    the machine's own /dev/log, untouched.
enum class LoggerMode : uint8_t { Captured, Blocked, System };
inline constexpr std::array<std::string_view, 3> kLoggerModeNames = {"captured", "blocked",
                                                                     "system"};
// Throws std::invalid_argument for a name that is none of the above.
LoggerMode parse_logger_mode(std::string_view name);
std::string_view logger_mode_name(LoggerMode mode);

// A module id as a user writes it: four characters ("TL12", most significant
// byte first), or a decimal or 0x-hexadecimal number. Throws
// std::invalid_argument.
uint32_t parse_module_id(std::string_view text);

std::filesystem::path board_memory_file(const std::filesystem::path &dir, uint8_t index);
std::filesystem::path board_ids_file(const std::filesystem::path &dir, uint8_t index);
std::filesystem::path board_wear_file(const std::filesystem::path &dir, uint8_t index);

// The variable in which the tool finds its state folder.
inline constexpr const char *kStateFolderVariable = "ZIRN_STATE_DIR";
// DIR/state, made absolute.
std::filesystem::path rack_state_folder(const std::filesystem::path &dir);
// Names the rack's state folder in ZIRN_STATE_DIR unless that is set (and
// not empty) already; false when the environment cannot take it.
bool name_rack_state_folder(const std::filesystem::path &dir);

// The description alone. Both throw std::runtime_error with a message that
// names the file and what is wrong in it (index out of 0..15, an index twice,
// a type or module id that is not a 32-bit number, a module text that is not
// four characters, an unsupported format).
std::vector<BoardSpec> read_rack_description(const std::filesystem::path &dir);
LoggerMode read_rack_logger(const std::filesystem::path &dir);
void write_rack_description(const std::filesystem::path &dir, const std::vector<BoardSpec> &boards,
                            LoggerMode logger);

// "DIR/rack.json: board N: ", where every message about a board's settings
// begins.
std::string settings_prefix(const std::filesystem::path &dir, uint8_t index);

// Checks the options and faults of a board as loading the rack would: every
// key one that a board of its type takes, every value one that its model or
// the driver takes. Touches no file. Throws std::runtime_error
// "DIR/rack.json: board N: ...".
void check_board_settings(const std::filesystem::path &dir, const BoardSpec &spec);

// Forgets what the erases of board `index` added to its wear (board-N.wear
// back to 0), written in place: a process that has the file mapped sees the
// new value at its next erase. Throws std::runtime_error.
void reset_board_wear(const std::filesystem::path &dir, uint8_t index);

// Makes (or remakes) a rack folder: the description, and for every board an
// erased memory (all 0xFF), its module ids and an unworn flash. Files of
// boards that are not in the new description go, and so does the state
// folder of the boards before. Throws std::runtime_error.
void create_rack(const std::filesystem::path &dir, const std::vector<BoardSpec> &boards,
                 LoggerMode logger = LoggerMode::Captured);

// A loaded rack: owns the mappings and the board models. Throws
// std::runtime_error when the folder or its description is missing or
// malformed, or a board's files do not have their size. A board whose files
// are missing (a board added to rack.json by hand) gets them, erased.
class Rack {
  public:
    explicit Rack(std::filesystem::path dir);
    ~Rack();
    Rack(const Rack &) = delete;
    Rack &operator=(const Rack &) = delete;

    [[nodiscard]] const std::filesystem::path &dir() const { return dir_; }
    [[nodiscard]] LoggerMode logger() const { return logger_; }
    [[nodiscard]] bool has_board(uint8_t index) const;
    // nullptr when the rack has no board at this index
    BoardModel *board(uint8_t index);
    // The accessors below expect a board at this index (has_board).
    BoardContext &context(uint8_t index);
    [[nodiscard]] const BoardSpec &spec(uint8_t index) const;
    DriverBoard &driver_board(uint8_t index);
    DriverPoll &driver_poll() { return poll_; }
    // The description of every board, by ascending index.
    [[nodiscard]] std::vector<BoardSpec> specs() const;

    // Replaces a board's options and faults, in rack.json too, and builds its
    // model anew (a running operation of the board is forgotten). Throws
    // std::runtime_error, leaving everything as it was, when a value is
    // malformed.
    void set_settings(uint8_t index, const std::map<std::string, std::string> &options,
                      const std::map<std::string, std::string> &faults);

  private:
    struct Slot;
    std::filesystem::path dir_;
    LoggerMode logger_ = LoggerMode::Captured;
    std::array<std::unique_ptr<Slot>, kRackMaxBoards> slots_;
    DriverPoll poll_;
};

} // namespace zirnsim

#endif // ZIRNSIM_RACK_H
