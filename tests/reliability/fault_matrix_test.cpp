// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The fault matrix: every board kind the tool serves, under every fault the
// simulator can inject, end to end (the real tool under the simulator).
//
// Each row states the exit code and the last line of output that the run
// must end with, and checks the tool's three promises: the run ends within
// the bound that the tool's time limits declare (a healthy run of the same
// board plus the engine's failure budget, support.h), no single wait lasts
// longer than the engine's longest limit, and an exit code of 0 comes only
// with all four images in the board's memory.
//
// With ZIRN_FAULT_MATRIX_DOC naming a file, the binary writes the measured
// matrix there as Markdown (`make fault-matrix` writes reports/fault-matrix.md).
#include "reliability/support.h"
#include "zirn.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using reliability::BoardKind;
using reliability::Engine;
using reliability::healthy_run;
using reliability::Map;
using reliability::Nanos;
using reliability::TraceSummary;
using reliability::UpdateWorkspace;
using zirnsim::Request;

struct Expect {
    int exitCode = 0;
    std::string lastLine;
    std::optional<std::string> lastErr = {}; // checked when given ("" for none)
};

// What a fault's settings may depend on: the board kind, and the healthy
// run of that kind (how many requests of each kind it makes).
using FaultSettings = std::function<Map(const BoardKind &, const TraceSummary &healthy)>;

struct FaultCase {
    std::string name;  // in test names
    std::string title; // in the document
    std::vector<Engine> engines;
    FaultSettings settings;
    Expect expected;                      // on every board kind...
    std::map<std::string, Expect> byKind; // ... but these (board kind or engine name)
    Map options = {};                     // board options on top of the kind's (timing)
};

FaultSettings constant(const Map &faults) {
    return [faults](const BoardKind &, const TraceSummary &) { return faults; };
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string stuck(uint32_t offset, uint32_t mask, uint32_t value) {
    return hex(offset) + ":" + hex(mask) + ":" + hex(value);
}

// Refusal of `kind` requests after half as many as a healthy run makes.
FaultSettings refuse_after_half(Request request) {
    return [request](const BoardKind &, const TraceSummary &healthy) {
        const uint64_t half = healthy.perKind[static_cast<size_t>(request)] / 2;
        return Map{{"refuse", zirnsim::request_name(request)},
                   {"refuse_after", std::to_string(std::max<uint64_t>(half, 1))}};
    };
}

// An address 100 bytes into slot 1's image.
size_t slot_one_address(const BoardKind &kind) {
    return (kind.engine == Engine::Pellan ? zirnsim::kPellanDeviceSize
                                          : (kind.imageSize + 3) / 4 * 4) +
           100;
}

const std::vector<Engine> kAll = {Engine::Korvel, Engine::Lundra, Engine::Pellan};
const std::vector<Engine> kKorvel = {Engine::Korvel};
const std::vector<Engine> kLundra = {Engine::Lundra};
const std::vector<Engine> kPellan = {Engine::Pellan};
const std::vector<Engine> kRegisterBoards = {Engine::Lundra, Engine::Pellan};

// How runs end.
const Expect kSuccess = {0, " - Module 3: PW11 (Pulse Width Modulation Version 1.1)"};
const Expect kNoBoard = {1, "Board with index 0 selected."};
const Expect kNoReport = {0, "New configuration:"}; // the module ids cannot be read
Expect slot_failed(int result) {
    return {4, "updateModule() failed with error " + std::to_string(result)};
}
Expect pellan_failed(int slot, int result) {
    return {4, "Update failed on module " + std::to_string(slot) + ", error " +
                   std::to_string(result)};
}

// A wait whose status reads the driver keeps refusing ends at once, and
// standard error names the register.
Expect status_unreadable(Expect expected, const std::string &controller, uint32_t offset) {
    expected.lastErr = "Board 0: the " + controller + "'s status register at " + hex(offset) +
                       " cannot be read (error -1)";
    return expected;
}
Expect flash_status_unreadable(uint32_t offset) {
    return status_unreadable(slot_failed(LUNDRA_TIMED_OUT), "flash controller", offset);
}
Expect epcs_status_unreadable() {
    return status_unreadable(pellan_failed(0, PELLAN_WRITE_BUSY), "EPCS controller", 0x440);
}

std::string lower_text(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string lower_name(Request request) {
    return lower_text(zirnsim::request_name(request));
}

// Faults of the driver, for every board. Expectations by engine name
// ("KORVEL", ...) or board kind name where they differ.
std::vector<FaultCase> driver_cases() {
    std::vector<FaultCase> cases = {
        {"healthy", "none", kAll, constant({}), kSuccess, {}},
        {"node_missing", "device node missing", kAll, constant({{"missing", "1"}}), kNoBoard, {}},
        {"node_open_denied",
         "device node refuses the open (permission denied)",
         kAll,
         constant({{"open_denied", "1"}}),
         kNoBoard,
         {}},
        {"positive_result",
         "driver answers 1 to every request",
         kAll,
         constant({{"positive_result", "1"}}),
         kNoBoard,
         {}},
        // The waits run on the monotonic clock, or end by it: a step of the
        // wall clock stretches none.
        {"wall_clock_back",
         "the wall clock steps back an hour during the erase",
         kAll,
         constant({{"wall_step", "-3600"}, {"wall_step_after", "1000"}}),
         kSuccess,
         {}},
        {"wall_clock_forward",
         "the wall clock steps forward an hour during the erase",
         kAll,
         constant({{"wall_step", "3600"}, {"wall_step_after", "1000"}}),
         kSuccess,
         {}},
    };
    // Every request kind that the board's engine makes, refused from the
    // start. (A KORVEL engine makes raw register requests only, the others
    // plain ones only.)
    const auto refuse = [&](Request request, const std::vector<Engine> &engines, Expect expected,
                            std::map<std::string, Expect> byKind) {
        cases.push_back({"refuse_" + lower_name(request),
                         std::string("driver refuses every ") + zirnsim::request_name(request),
                         engines, constant({{"refuse", zirnsim::request_name(request)}}),
                         std::move(expected), std::move(byKind)});
        // The analyzer loses the std::function that the row keeps and calls it a leak.
    }; // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
    refuse(Request::GetModulesId, kAll, kNoReport, {});
    refuse(Request::GetBoardType, kAll, kNoBoard, {});
    refuse(Request::RawRead, kKorvel, slot_failed(KORVEL_UPDATE_PROGRAM_FAILED), {});
    refuse(Request::RawWrite, kKorvel, slot_failed(KORVEL_UPDATE_PROGRAM_FAILED), {});
    // The master version cannot be read either: version 0, layout A.
    refuse(Request::Read, kRegisterBoards, flash_status_unreadable(0x404),
           {{"PELLAN", epcs_status_unreadable()}});
    refuse(Request::Write, kRegisterBoards, slot_failed(LUNDRA_VERIFY_FAILED),
           {{"PELLAN", pellan_failed(0, PELLAN_WRITE_MISMATCH)}});
    const auto refuseHalfway = [&](Request request, const std::vector<Engine> &engines,
                                   Expect expected, std::map<std::string, Expect> byKind) {
        cases.push_back({"refuse_" + lower_name(request) + "_halfway",
                         std::string("driver refuses ") + zirnsim::request_name(request) +
                             " after half as many as a healthy run makes",
                         engines, refuse_after_half(request), std::move(expected),
                         std::move(byKind)});
    };
    // The second module report of a run fails.
    refuseHalfway(Request::GetModulesId, kAll, kNoReport, {});
    // Programming (sector erase: the polls of its long erase count) or the
    // read-back of the first image.
    refuseHalfway(Request::RawRead, kKorvel, slot_failed(KORVEL_UPDATE_VERIFY_FAILED),
                  {{"korvel_10k10_sector", slot_failed(KORVEL_UPDATE_PROGRAM_FAILED)},
                   {"korvel_10k20_sector", slot_failed(KORVEL_UPDATE_PROGRAM_FAILED)}});
    refuseHalfway(Request::RawWrite, kKorvel, slot_failed(KORVEL_UPDATE_VERIFY_FAILED), {});
    refuseHalfway(Request::Read, kRegisterBoards, slot_failed(LUNDRA_VERIFY_FAILED),
                  {{"PELLAN", pellan_failed(1, pellan_load_failure(1, PELLAN_LOAD_TIMEOUT))}});
    refuseHalfway(Request::Write, kRegisterBoards, slot_failed(LUNDRA_VERIFY_FAILED),
                  {{"PELLAN", pellan_failed(2, PELLAN_WRITE_MISMATCH)}});
    return cases;
}

// Addresses of a byte 100 bytes into slot 1's image.
FaultSettings at_slot_one(const std::string &key, const Map &more = {}) {
    return [key, more](const BoardKind &kind, const TraceSummary &) {
        Map faults = more;
        faults[key] = std::to_string(slot_one_address(kind));
        return faults;
    };
}

// A KORVEL erase that gave up says so when it ends; the first slot then
// fails.
Expect korvel_erase_timed_out() {
    Expect expected = slot_failed(KORVEL_UPDATE_PROGRAM_FAILED);
    expected.lastErr = "Warning: board 0: flash erase timed out after 10 s";
    return expected;
}

std::vector<FaultCase> korvel_cases() {
    return {
        {"dq7_stuck_at_0",
         "status DQ7 stuck at 0",
         kKorvel,
         constant({{"stuck_bits", stuck(3, 0x80, 0)}}),
         slot_failed(KORVEL_UPDATE_PROGRAM_FAILED),
         {}},
        {"dq7_stuck_at_1",
         "status DQ7 stuck at 1",
         kKorvel,
         constant({{"stuck_bits", stuck(3, 0x80, 0x80)}}),
         slot_failed(KORVEL_UPDATE_PROGRAM_FAILED),
         {}},
        // The flash data register is the status register: bit 5 of the
        // data is lost too, which the read-back finds.
        {"dq5_stuck_at_0",
         "status DQ5 stuck at 0",
         kKorvel,
         constant({{"stuck_bits", stuck(3, 0x20, 0)}}),
         slot_failed(KORVEL_UPDATE_VERIFY_FAILED),
         {}},
        {"dq5_stuck_at_1",
         "status DQ5 stuck at 1",
         kKorvel,
         constant({{"stuck_bits", stuck(3, 0x20, 0x20)}}),
         slot_failed(KORVEL_UPDATE_PROGRAM_FAILED),
         {}},
        {"flash_never_completes",
         "no flash operation ever completes",
         kKorvel,
         constant({{"stuck", "1"}}),
         korvel_erase_timed_out(),
         {}},
        {"flash_never_completes_wall_clock_back",
         "no flash operation ever completes, and the wall clock steps back an hour in the "
         "first erase poll",
         kKorvel,
         constant({{"stuck", "1"}, {"wall_step", "-3600"}, {"wall_step_after", "1000"}}),
         korvel_erase_timed_out(),
         {}},
        {"data_reads_fail",
         "reads of the flash status/data register fail",
         kKorvel,
         constant({{"fail_read", "3"}}),
         slot_failed(KORVEL_UPDATE_PROGRAM_FAILED),
         {}},
        {"dq5_four_times",
         "DQ5 on the first 4 programs of a byte of slot 1",
         kKorvel,
         at_slot_one("dq5_address", {{"dq5_attempts", "4"}}),
         kSuccess,
         {}},
        {"dq5_always",
         "DQ5 on every program of a byte of slot 1",
         kKorvel,
         at_slot_one("dq5_address"),
         slot_failed(KORVEL_UPDATE_PROGRAM_FAILED),
         {}},
        {"byte_reads_back_wrong",
         "a byte of slot 1 reads back wrong",
         kKorvel,
         at_slot_one("readback_address"),
         slot_failed(KORVEL_UPDATE_VERIFY_FAILED),
         {}},
        {"upper_data_lines",
         "the board drives data lines above bit 7",
         kKorvel,
         constant({{"wide_data", "0x100"}}),
         kSuccess,
         {}},
        // The reload's result is not looked at: the run reports the new
        // configuration whatever the status poll found.
        {"conf_status_stuck_loading",
         "configuration status stuck at loading",
         kKorvel,
         constant({{"confdone_stuck", "1"}}),
         kSuccess,
         {}},
        {"conf_bit23_stuck_at_1",
         "configuration status bit 23 stuck at 1",
         kKorvel,
         constant({{"stuck_bits", stuck(0, 0x800000, 0x800000)}}),
         kSuccess,
         {}},
        {"conf_bit21_stuck_at_1",
         "configuration status bit 21 stuck at 1",
         kKorvel,
         constant({{"stuck_bits", stuck(0, 0x200000, 0x200000)}}),
         kSuccess,
         {}},
        {"conf_status_stuck_at_0",
         "configuration status bits 23 and 21 stuck at 0",
         kKorvel,
         constant({{"stuck_bits", stuck(0, 0xA00000, 0)}}),
         kSuccess,
         {}},
        {"conf_status_reads_fail",
         "reads of the configuration status fail",
         kKorvel,
         constant({{"fail_read", "0"}}),
         kSuccess,
         {}},
    };
}

FaultSettings on_register(const std::string &key, uint32_t BoardKind::*reg,
                          const std::function<std::string(uint32_t)> &value) {
    return [key, reg, value](const BoardKind &kind, const TraceSummary &) {
        return Map{{key, value(kind.*reg)}};
    };
}

std::string bit0_at_1(uint32_t offset) {
    return stuck(offset, 1, 1);
}

std::vector<FaultCase> lundra_cases() {
    return {
        // A busy controller keeps the erase's limit, before the erase too.
        {"flash_ready_stuck_at_0",
         "flash ready bit stuck at 0",
         kLundra,
         constant({{"flash_ready_stuck", "1"}}),
         {4, slot_failed(LUNDRA_TIMED_OUT).lastLine,
          "Warning: board 0: flash controller still busy after 1800 s; the erase was not "
          "started"},
         {}},
        // Commands that reach a busy controller are lost.
        {"flash_ready_stuck_at_1",
         "flash ready bit stuck at 1",
         kLundra,
         on_register("stuck_bits", &BoardKind::statusRegister, bit0_at_1),
         slot_failed(LUNDRA_VERIFY_FAILED),
         {}},
        // A LUNDRA board warns on standard error; the run's result stands.
        {"modules_ready_stuck_at_0",
         "modules ready bit stuck at 0",
         kLundra,
         constant({{"module_ready_stuck", "1"}}),
         kSuccess,
         {}},
        {"modules_ready_stuck_at_1",
         "modules ready bit stuck at 1",
         kLundra,
         on_register("stuck_bits", &BoardKind::reloadRegister, bit0_at_1),
         kSuccess,
         {}},
        // Version 0.0 selects layout A, which a layout B board does not have.
        {"master_version_read_fails",
         "reads of the master version fail",
         kRegisterBoards,
         constant({{"fail_read", "0x400"}}),
         kSuccess,
         {{"lundra_b", slot_failed(LUNDRA_VERIFY_FAILED)}}},
        {"flash_status_reads_fail",
         "reads of the flash control register fail",
         kLundra,
         on_register("fail_read", &BoardKind::statusRegister, hex),
         flash_status_unreadable(0x404),
         {{"lundra_b", flash_status_unreadable(0x420)}}},
        {"data_reads_fail",
         "reads of the flash data register fail",
         kLundra,
         on_register("fail_read", &BoardKind::dataRegister, hex),
         slot_failed(LUNDRA_VERIFY_FAILED),
         {}},
        {"modules_status_reads_fail",
         "reads of the module control register fail",
         kLundra,
         on_register("fail_read", &BoardKind::reloadRegister, hex),
         kSuccess,
         {}},
        {"word_reads_back_wrong",
         "a word of slot 1 reads back wrong",
         kLundra,
         at_slot_one("readback_address"),
         slot_failed(LUNDRA_VERIFY_FAILED),
         {}},
    };
}

std::vector<FaultCase> pellan_cases() {
    std::vector<FaultCase> cases = {
        {"epcs_busy_stuck_at_1",
         "EPCS busy bit stuck at 1",
         kPellan,
         constant({{"epcs_busy_stuck", "1"}}),
         pellan_failed(0, PELLAN_WRITE_BUSY),
         {}},
        // Bytes sent to a busy device are lost.
        {"epcs_busy_stuck_at_0",
         "EPCS busy bit stuck at 0",
         kPellan,
         constant({{"stuck_bits", stuck(0x440, 1, 0)}}),
         pellan_failed(0, PELLAN_WRITE_MISMATCH),
         {}},
        {"epcs_status_reads_fail",
         "reads of the EPCS command/status register fail",
         kPellan,
         constant({{"fail_read", "0x440"}}),
         epcs_status_unreadable(),
         {}},
        {"data_reads_fail",
         "reads of the EPCS data register fail",
         kPellan,
         constant({{"fail_read", "0x444"}}),
         pellan_failed(0, PELLAN_WRITE_MISMATCH),
         {}},
        {"byte_reads_back_wrong",
         "a byte of slot 1 reads back wrong",
         kPellan,
         at_slot_one("readback_offset"),
         pellan_failed(1, PELLAN_WRITE_MISMATCH),
         {}},
        {"load_busy_before_start",
         "load engine busy before the start",
         kPellan,
         constant({{"load_busy_before", "1"}}),
         pellan_failed(0, pellan_load_failure(0, PELLAN_LOAD_BUSY)),
         {}},
        {"load_never_ends",
         "a started load never ends (busy stuck at 1)",
         kPellan,
         constant({{"load_busy_stuck", "1"}}),
         pellan_failed(0, pellan_load_failure(0, PELLAN_LOAD_TIMEOUT)),
         {}},
        // The status byte, cleared when the load starts, still decides.
        {"load_busy_stuck_at_0",
         "load engine busy bit stuck at 0",
         kPellan,
         constant({{"stuck_bits", stuck(0x404, 1, 0)}}),
         kSuccess,
         {}},
        {"load_control_reads_fail",
         "reads of the load control register fail",
         kPellan,
         constant({{"fail_read", "0x404"}}),
         kSuccess,
         {}},
        {"load_status_reads_fail",
         "reads of the load status register fail",
         kPellan,
         constant({{"fail_read", "0x408"}}),
         pellan_failed(0, pellan_load_failure(0, PELLAN_LOAD_TIMEOUT)),
         {}},
        {"load_status_slot2_02",
         "load status 0x02 (error) for slot 2 only",
         kPellan,
         constant({{"load_status", "0x02"}, {"load_status_slot", "2"}}),
         pellan_failed(2, pellan_load_failure(2, PELLAN_LOAD_ERROR)),
         {}},
    };
    // Status bytes as the tool decodes them: bit 1 an error, bit 0 loaded,
    // 0x20 a firmware's "loaded", any other byte the load's result.
    const std::map<uint32_t, Expect> statusBytes = {
        {0x00, pellan_failed(0, pellan_load_failure(0, PELLAN_LOAD_TIMEOUT))},
        {0x02, pellan_failed(0, pellan_load_failure(0, PELLAN_LOAD_ERROR))},
        {0x03, pellan_failed(0, pellan_load_failure(0, PELLAN_LOAD_ERROR))},
        {0x04, pellan_failed(0, pellan_load_failure(0, PELLAN_LOAD_BUSY))},
        {0x20, kSuccess},
        {0x21, kSuccess},
        {0x40, pellan_failed(0, pellan_load_failure(0, 0x40))},
        {0x80, pellan_failed(0, pellan_load_failure(0, 0x80))},
    };
    for (const auto &[status, expected] : statusBytes) {
        char name[32];
        char value[8];
        std::snprintf(name, sizeof name, "load_status_%02x", status);
        std::snprintf(value, sizeof value, "0x%02X", status);
        cases.push_back({name,
                         std::string("load status byte ") + value + " for every slot",
                         kPellan,
                         constant({{"load_status", value}}),
                         expected,
                         {}});
    }
    return cases;
}

// A signal in the middle of the images, half way through a healthy run's
// requests. An operator's Ctrl-C, a closed terminal, a service manager and
// a quit key are held until the report is printed; then the process ends by
// the signal (the harness's exit code 128 + the signal). A SIGPIPE is
// ignored.
FaultSettings signal_halfway(const std::string &signal) {
    return [signal](const BoardKind &, const TraceSummary &healthy) {
        return Map{{"signal", signal}, {"signal_after", std::to_string(healthy.requests / 2)}};
    };
}

std::vector<FaultCase> signal_cases() {
    std::vector<FaultCase> cases;
    cases.reserve(reliability::kHeldSignals.size());
    for (const auto &[name, number] : reliability::kHeldSignals) {
        cases.push_back({"sig" + lower_text(name) + "_halfway",
                         "SIG" + std::string(name) + " half way through the update",
                         kAll,
                         signal_halfway(name),
                         Expect{128 + number, kSuccess.lastLine,
                                "The update of board 0 is in progress and will finish first."},
                         {}});
    }
    cases.push_back({"sigpipe_halfway",
                     "SIGPIPE half way through the update",
                     kAll,
                     signal_halfway("PIPE"),
                     Expect{0, kSuccess.lastLine, ""},
                     {}});
    return cases;
}

// Boards slower than any healthy one (zirnsim's timing options): each of the
// tool's own waits pushed past its limit by a factor on the longest time a
// healthy part takes. The run ends within its bound, says on standard error
// what timed out where the tool has a warning for it, and ends as it did
// before the limits were raised.
std::vector<FaultCase> timing_cases() {
    const auto slower = [](const std::string &factor, const std::string &kinds) {
        Map options = {{"timing", "max"}, {"timing_factor", factor}};
        if (!kinds.empty()) {
            options["timing_factor_on"] = kinds;
        }
        return options;
    };
    return {
        {"erase_beyond_limit",
         "every operation 4 times its maximum: the flash erase outlasts its limit",
         kLundra,
         constant({}),
         {4, slot_failed(LUNDRA_TIMED_OUT).lastLine,
          "Warning: board 0: flash erase timed out after 1800 s"},
         {},
         slower("4", "")},
        {"word_program_beyond_limit",
         "word program 150 times its maximum",
         kLundra,
         constant({}),
         {4, slot_failed(LUNDRA_TIMED_OUT).lastLine, ""},
         {},
         slower("150", "program")},
        {"reload_beyond_limit",
         "module reload 20 times its typical time",
         kLundra,
         constant({}),
         {0, kSuccess.lastLine,
          "Warning: board 0: modules not ready 10 s after the reload command"},
         {},
         Map{{"timing_factor", "20"}, {"timing_factor_on", "load"}}},
        {"erase_beyond_limit",
         "every operation 60 times its maximum: the EPCS erase outlasts its limit",
         kPellan,
         constant({}),
         {4, pellan_failed(0, PELLAN_WRITE_BUSY).lastLine,
          "Warning: board 0: erase of EPCS device 1 timed out after 480 s"},
         {},
         slower("60", "")},
        {"page_program_beyond_limit",
         "EPCS page program 6001 times its maximum",
         kPellan,
         constant({}),
         {4, pellan_failed(0, PELLAN_WRITE_BUSY).lastLine, ""},
         {},
         slower("6001", "program")},
        {"load_beyond_limit",
         "module load 430 times its maximum",
         kPellan,
         constant({}),
         {4, pellan_failed(0, pellan_load_failure(0, PELLAN_LOAD_TIMEOUT)).lastLine, ""},
         {},
         slower("430", "load")},
    };
}

std::vector<FaultCase> fault_cases() {
    std::vector<FaultCase> cases = driver_cases();
    for (auto &&group :
         {korvel_cases(), lundra_cases(), pellan_cases(), timing_cases(), signal_cases()}) {
        cases.insert(cases.end(), group.begin(), group.end());
    }
    return cases;
}

const std::vector<FaultCase> &all_fault_cases() {
    static const std::vector<FaultCase> cases = fault_cases();
    return cases;
}

struct Row {
    const BoardKind *kind;
    const FaultCase *fault;
};

// Under AddressSanitizer a LUNDRA update (five million requests) takes
// twice as long as without, for each of some seventy rows: the sanitizer
// build keeps to the kinds whose updates are short, which take every other
// engine through its faults.
bool listed_in_this_build(const BoardKind &kind) {
#ifdef ZIRN_SANITIZED_BUILD
    return kind.name == std::string_view("korvel_10k10_chip") || kind.engine == Engine::Pellan;
#else
    (void)kind;
    return true;
#endif
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const auto &kind : reliability::board_kinds()) {
        if (!listed_in_this_build(kind)) {
            continue;
        }
        for (const auto &fault : all_fault_cases()) {
            if (std::find(fault.engines.begin(), fault.engines.end(), kind.engine) !=
                fault.engines.end()) {
                out.push_back({&kind, &fault});
            }
        }
    }
    return out;
}

// What a row measured, for the document.
struct Measured {
    const BoardKind *kind;
    const FaultCase *fault;
    std::string settings;
    int exitCode;
    std::string lastOut;
    std::string lastErr;
    Nanos end;
    Nanos longestWait;
    Nanos bound;
    bool passed;
};

std::vector<Measured> &measured() {
    static std::vector<Measured> all;
    return all;
}

// Options first (marked as such), then faults.
std::string settings_text(const Map &faults, const Map &options) {
    std::string text;
    for (const auto &[key, value] : options) {
        text.append(text.empty() ? "" : ", ")
            .append("option ")
            .append(key)
            .append("=")
            .append(value);
    }
    for (const auto &[key, value] : faults) {
        text.append(text.empty() ? "" : ", ").append(key).append("=").append(value);
    }
    return text.empty() ? "-" : text;
}

const Expect &expectation(const FaultCase &fault, const BoardKind &kind) {
    for (const std::string &key :
         {std::string(kind.name), std::string(reliability::engine_name(kind.engine))}) {
        if (const auto it = fault.byKind.find(key); it != fault.byKind.end()) {
            return it->second;
        }
    }
    return fault.expected;
}

// gtest names a row by this (not by its bytes) in test lists.
void PrintTo(const Row &row, std::ostream *os) {
    *os << row.fault->title << " on " << row.kind->title;
}

// The wear warning, when a rule judged the board worn (a wait that ran out,
// most often), is the last line of an update, failed or not: it goes before
// the rest is checked.
std::string without_wear_warning(const std::string &err) {
    static const std::regex warning("Warning: board 0: .*: its flash may be wearing out; plan to "
                                    "replace the board\\.");
    const std::string last = reliability::last_line(err);
    if (!std::regex_match(last, warning)) {
        return err;
    }
    return err.substr(0, err.rfind(last));
}

// A failed update closes its standard error with the board's state and the
// next step, as true for the board's kind: that line is checked here, and
// the table's last line is the one before it.
std::string without_closing_line(const BoardKind &kind, const e2e::RunResult &run) {
    e2e::RunResult r = run;
    r.err = without_wear_warning(run.err);
    if (r.exitCode != 4) {
        return r.err;
    }
    const std::string closing = reliability::last_line(r.err);
    if (kind.engine == Engine::Pellan) {
        EXPECT_TRUE(closing.ends_with(" and the modules after it keep their earlier images; "
                                      "update the board again."))
            << r;
    } else {
        EXPECT_TRUE(
            closing.starts_with("Board 0: the configuration memory is erased from module ") ||
            closing.starts_with("Board 0: the configuration memory may be partly erased ") ||
            closing.starts_with("Board 0: the configuration memory was not erased "))
            << r;
    }
    const size_t end = r.err.rfind(closing);
    return end == std::string::npos ? r.err : r.err.substr(0, end);
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EndsAsTheTableSays) {
    const BoardKind &kind = *GetParam().kind;
    const FaultCase &fault = *GetParam().fault;
    const TraceSummary &healthy = healthy_run(kind);
    const Map faults = fault.settings(kind, healthy);

    UpdateWorkspace bench(kind);
    bench.make_board(faults, fault.options);
    const e2e::RunResult r = bench.update();
    const TraceSummary run = bench.trace_summary();
    const Nanos bound = healthy.end + reliability::failure_budget(kind.engine);

    const Expect &expected = expectation(fault, kind);
    EXPECT_EQ(r.exitCode, expected.exitCode) << r;
    EXPECT_EQ(reliability::last_line(r.out), expected.lastLine) << r;
    const std::string err = without_closing_line(kind, r);
    if (expected.lastErr) {
        EXPECT_EQ(reliability::last_line(err), *expected.lastErr) << r;
    }
    EXPECT_LE(run.end, bound) << "the run ended after its bound";
    EXPECT_LE(run.longestWait, reliability::wait_limit(kind.engine))
        << "a wait outlasted the engine's longest time limit";
    if (r.exitCode == 0) {
        EXPECT_TRUE(bench.memory_holds_images()) << "success reported for a board not programmed";
    }
    measured().push_back({&kind, &fault, settings_text(faults, fault.options), r.exitCode,
                          reliability::last_line(r.out), reliability::last_line(r.err), run.end,
                          run.longestWait, bound, !HasFailure()});
}

INSTANTIATE_TEST_SUITE_P(Boards, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.kind->name) + "__" +
                                    info.param.fault->name;
                         });

// --- The document -------------------------------------------------------------

std::string cell(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '|') {
            out += "\\|";
        } else if (c == '\33') {
            out += "\\e";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out.empty() ? "" : "`" + out + "`";
}

void write_document(const std::string &file) {
    std::ostringstream doc;
    const auto &rows = measured();
    doc << "# Fault matrix\n\n"
           "What `setzirn` does when a board misbehaves: every board kind it serves, under every "
           "fault that the board simulator (`zirnsim`) can inject, updated end to end with four "
           "images: on each board kind the healthy run first, then one fault at a time. Generated "
           "by `make fault-matrix` from "
           "`tests/reliability/fault_matrix_test.cpp`; the same test checks every row in "
           "`make check`.\n\n"
           "Columns: the board's settings (options, marked `option`: the timing of the rows of "
           "boards slower than any healthy one, see `zirnsim rack`; and faults: `zirnsim fault` "
           "keys, see `zirnsim(1)`), the "
           "exit code, the last line of standard output and of standard error as a terminal "
           "leaves them (`\\e` stands for the escape character), the virtual time at which the run "
           "ended (the last driver request, from "
           "the start of the run), the longest wait (the longest run of register reads with no "
           "other request between), and the bound that the run must keep.\n\n"
           "The bound is the healthy run's time on the same board plus the engine's failure "
           "budget, derived from the tool's named time limits (every engine stops at the first "
           "wait that fails for good):\n\n"
           "| Engine | Longest stretch of waiting | Failure budget |\n|---|---|---|\n"
           "| KORVEL | poll: 10 whole-second clock steps, under 11 s | 5 failed erase polls + 5 "
           "failed polls of one byte, 11 s each, + reload 1.3 s = "
        << reliability::seconds_text(reliability::failure_budget(Engine::Korvel))
        << " s |\n| LUNDRA | erase wait 1800 s | erase 1800 s + word program 0.1 s + word fetch "
           "0.1 s + two reload waits of 10 s = "
        << reliability::seconds_text(reliability::failure_budget(Engine::Lundra))
        << " s |\n| PELLAN | EPCS erase wait 480 s | EPCS erase wait 480 s + module load 60 s = "
        << reliability::seconds_text(reliability::failure_budget(Engine::Pellan))
        << " s |\n\n(Each figure includes a few milliseconds for the status read that notices "
           "the limit.) KORVEL and LUNDRA images have their expected sizes; PELLAN images, "
           "which the tool does not size-check and which lie in a device each, have 4096 bytes, "
           "which keeps a run to some ten thousand requests instead of millions; the faults "
           "act alike on any size.\n\n";
    size_t passed = 0;
    Nanos latest = 0;
    for (const auto &m : rows) {
        passed += m.passed ? 1 : 0;
        latest = std::max(latest, m.end);
    }
    doc << "Rows: " << rows.size() << ", ended as the table states: " << passed
        << ". Latest end of a run: " << reliability::seconds_text(latest) << " s.\n";
    const BoardKind *current = nullptr;
    for (const auto &m : rows) {
        if (m.kind != current) {
            current = m.kind;
            doc << "\n## " << current->title << "\n\n"
                << "| Fault | Settings | Exit | Last line of output | Last line on stderr | "
                   "Ended at (s) | Longest wait (s) | Bound (s) |\n"
                   "|---|---|---|---|---|---:|---:|---:|\n";
        }
        doc << "| " << m.fault->title << (m.passed ? "" : " **(FAILED)**") << " | "
            << cell(m.settings == "-" ? "" : m.settings) << " | " << m.exitCode << " | "
            << cell(m.lastOut) << " | " << cell(m.lastErr) << " | "
            << reliability::seconds_text(m.end) << " | " << reliability::seconds_text(m.longestWait)
            << " | " << reliability::seconds_text(m.bound) << " |\n";
    }
    std::ofstream out(file, std::ios::trunc);
    out << doc.str();
}

class MatrixDocument : public ::testing::Environment {
  public:
    void SetUp() override { reliability::no_core_files(); }
    void TearDown() override {
        const char *file = std::getenv("ZIRN_FAULT_MATRIX_DOC");
        if (file != nullptr && *file != '\0') {
            write_document(file);
        }
    }
};

[[maybe_unused]] const auto *const kDocument =
    ::testing::AddGlobalTestEnvironment(new MatrixDocument);

} // namespace
