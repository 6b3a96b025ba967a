// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: device and bus timings, one table, read by the driver and the
// models. Each figure carries its source. Only the virtual clock sees them
// (or the real one under `zirnsim run --realtime`).
#ifndef ZIRNSIM_PARTS_H
#define ZIRNSIM_PARTS_H

#include "board.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zirnsim::parts {

// --- Driver and bus -------------------------------------------------------
// One ioctl on a PCI board: a syscall plus a non-posted bus transaction,
// about a microsecond on PCI/PCIe boards of this class.
inline constexpr Nanos kRequestCost = 1000;

// Idle-poll acceleration. A tool waiting for a status bit reads the same
// register back to back; a stuck bit makes that 60 to 120 s of polling, some
// hundred million requests at kRequestCost. So when the same read (request
// kind, board, BAR, width, offset) repeats with no other request between,
// the first kIdlePollStep repeats cost kRequestCost each and the cost then
// doubles after every further kIdlePollStep repeats, up to kIdlePollMaxCost.
// A healthy poll of a few milliseconds is modelled to within a few
// microseconds; a stuck one reaches its time limit in about 10^5 requests.
inline constexpr uint64_t kIdlePollStep = 1024;
inline constexpr Nanos kIdlePollMaxCost = 1000000; // 1 ms

// --- KORVEL byte-wide JEDEC flash ------------------------------------------
// The board has been fitted with two kinds of 8-Mbit, 5 V, byte-wide flash
// with the JEDEC command set, told apart by the identification byte:
//  - 0x40: a small-sector part, 256 sectors of 4 KiB, of the class of the
//    uniform 4-KiB-sector SST39SF parts (datasheet: byte program 14 us
//    typical, 20 us maximum; sector erase 18 ms typical, 25 ms maximum; chip
//    erase 70 ms typical, 100 ms maximum).
//  - any other byte: a part with 64 sectors of 16 KiB. Datasheets of 5 V
//    parts of that class (Am29F010/Am29F040B) give byte program 7 to 9 us
//    typical and 300 us maximum, sector erase 0.5 to 1 s typical, chip
//    erase 4 to 16 s typical. Their erase maxima (8 s per sector, 64 s and
//    more for the chip) lie beyond the board's own software, whose erase
//    polls give up after 9 to 10 s and cannot be changed: those parts could
//    never be updated at their worst. So the maxima of this part are the
//    largest erase times that the board's software completes (eight sectors
//    of 1 s in one poll, a chip erase of 8 s); a part slower than that is
//    no healthy part for this board. Byte program keeps its datasheet
//    maximum.
// Sector-erase time-out: a further sector-erase cycle within this window
// after the last one adds its sector to the same operation (JEDEC parts of
// this class: 50 us, restarted by every sector-erase cycle).
inline constexpr Nanos kKorvelSectorEraseWindow = 50000; // 50 us
// A byte program that does not verify (a bit that must go from 0 to 1, or a
// weak cell) ends when the part's own pulse limit passes, with DQ5 set: the
// datasheets' maximum byte program time.
inline constexpr Nanos kKorvelProgramLimit = 300000; // 300 us
// FPGA reload: the board loads the four FPGAs in parallel from their parts
// of the flash, passive serial, at about 6 MHz: 14,751 bytes (10K10) take
// about 20 ms, 28,941 bytes (10K20) about 39 ms. The clock is the board's
// crystal, so the load time does not spread like the flash's times do.
inline constexpr uint64_t kKorvelConfigClockHz = 6000000;

// --- LUNDRA flash controller -----------------------------------------------
// The controller sits in front of a 16-Mbit x16 parallel NOR flash of the
// 29LV160 class (AMD Am29LV160D datasheet, 35 sectors: word program 11 us
// typical, 360 us maximum; sector erase 0.7 s typical, 15 s maximum; chip
// erase 25 s typical and no maximum given; chip programming, which the
// embedded erase does first, 36 s maximum in word mode). The chip erase at
// its worst is thus 35 x 15 s + 36 s = 561 s. A 32-bit host word takes two
// x16 program operations. A read command: one random-access cycle of the
// flash (70 to 90 ns access time in that class) twice, plus the controller's
// latching. Reloading the modules: the board configures its four FPGAs one
// after the other from the flash, passive serial; about 1.3 Mbit per module
// at a 10 MHz configuration clock is some 130 ms each, and twice that at the
// slowest clock the controller's divider gives (5 MHz).

// --- PELLAN EPCS devices and load-module engine ----------------------------
// One EPCS4 (4 Mbit, eight 64-KiB sectors, 256-byte pages) per slot. Altera
// serial configuration devices datasheet: write bytes (page program) 1.5 ms
// typical, 5 ms maximum; sector erase 2 s typical, 3 s maximum; bulk erase
// of an EPCS4 5 s typical, 10 s maximum. Loading one module's FPGA from its
// EPCS: active serial, about 1.3 Mbit of configuration data at a 20 MHz
// clock plus the FPGA's initialisation, 70 ms; the FPGA's own configuration
// oscillator may run as slow as half its nominal rate: 140 ms.
inline constexpr size_t kEpcsPageSize = 256;
inline constexpr size_t kEpcsSectorSize = 64U << 10;

// --- Operation times -------------------------------------------------------
// Every timed operation of the board models, with its typical duration and
// the longest a healthy part may take (sources above). A board's option
// `timing=typical|max` chooses the column; `timing_factor=N` multiplies it,
// for a board slower than any healthy part, and `timing_factor_on=KIND,...`
// (erase, program, load; default all) names the kinds it slows.
enum class Operation : uint8_t {
    KorvelSmallProgram,
    KorvelSmallSectorErase,
    KorvelSmallChipErase,
    KorvelLargeProgram,
    KorvelLargeSectorErase,
    KorvelLargeChipErase,
    LundraWordProgram,
    LundraWordRead,
    LundraChipErase,
    LundraModuleReload,
    EpcsPageProgram,
    EpcsSectorErase,
    EpcsBulkErase,
    PellanModuleLoad,
};

// What an operation does, for `timing_factor_on`: slowing one kind alone
// lets each of the tool's waits be pushed past its limit on its own.
enum class OperationKind : uint8_t { Erase, Program, Load };

struct OperationTime {
    Operation operation;
    OperationKind kind;
    Nanos typical;
    Nanos max;
};

inline constexpr Nanos kUs = 1000;
inline constexpr Nanos kMs = 1000 * kUs;
inline constexpr Nanos kS = 1000 * kMs;

inline constexpr std::array<OperationTime, 14> kOperationTimes = {{
    // KORVEL, identification byte 0x40: SST39SF-class datasheet.
    {Operation::KorvelSmallProgram, OperationKind::Program, 14 * kUs, 20 * kUs},
    {Operation::KorvelSmallSectorErase, OperationKind::Erase, 18 * kMs, 25 * kMs},
    {Operation::KorvelSmallChipErase, OperationKind::Erase, 70 * kMs, 100 * kMs},
    // KORVEL, other identification bytes: Am29F010/Am29F040B-class program
    // figures; the erase maxima are what the board's software completes.
    {Operation::KorvelLargeProgram, OperationKind::Program, 9 * kUs, 300 * kUs},
    {Operation::KorvelLargeSectorErase, OperationKind::Erase, 500 * kMs, 1 * kS},
    {Operation::KorvelLargeChipErase, OperationKind::Erase, 4 * kS, 8 * kS},
    // LUNDRA: Am29LV160D datasheet (two x16 programs per word; 35 x 15 s +
    // 36 s chip erase), FPGAs at 10 MHz, or 5 MHz at the slowest.
    {Operation::LundraWordProgram, OperationKind::Program, 22 * kUs, 720 * kUs},
    {Operation::LundraWordRead, OperationKind::Program, 200, 200},
    {Operation::LundraChipErase, OperationKind::Erase, 25 * kS, 561 * kS},
    {Operation::LundraModuleReload, OperationKind::Load, 520 * kMs, 1040 * kMs},
    // PELLAN: EPCS4 in the serial configuration devices datasheet; module
    // load at 20 MHz active serial, or at half that.
    {Operation::EpcsPageProgram, OperationKind::Program, 1500 * kUs, 5 * kMs},
    {Operation::EpcsSectorErase, OperationKind::Erase, 2 * kS, 3 * kS},
    {Operation::EpcsBulkErase, OperationKind::Erase, 5 * kS, 10 * kS},
    {Operation::PellanModuleLoad, OperationKind::Load, 70 * kMs, 140 * kMs},
}};

constexpr const OperationTime &operation_time(Operation operation) {
    return kOperationTimes[static_cast<size_t>(operation)];
}
static_assert(
    [] {
        for (size_t i = 0; i < kOperationTimes.size(); ++i) {
            if (static_cast<size_t>(kOperationTimes[i].operation) != i ||
                kOperationTimes[i].max < kOperationTimes[i].typical) {
                return false;
            }
        }
        return true;
    }(),
    "one row per operation, in the order of Operation, max not below typical");

// The typical times by name, as the model tests and the benchmarks compare
// with them.
inline constexpr Nanos kKorvelSmallProgramTime =
    operation_time(Operation::KorvelSmallProgram).typical;
inline constexpr Nanos kKorvelSmallSectorEraseTime =
    operation_time(Operation::KorvelSmallSectorErase).typical;
inline constexpr Nanos kKorvelSmallChipEraseTime =
    operation_time(Operation::KorvelSmallChipErase).typical;
inline constexpr Nanos kKorvelLargeProgramTime =
    operation_time(Operation::KorvelLargeProgram).typical;
inline constexpr Nanos kKorvelLargeSectorEraseTime =
    operation_time(Operation::KorvelLargeSectorErase).typical;
inline constexpr Nanos kKorvelLargeChipEraseTime =
    operation_time(Operation::KorvelLargeChipErase).typical;
inline constexpr Nanos kLundraWordProgram = operation_time(Operation::LundraWordProgram).typical;
inline constexpr Nanos kLundraWordRead = operation_time(Operation::LundraWordRead).typical;
inline constexpr Nanos kLundraChipErase = operation_time(Operation::LundraChipErase).typical;
inline constexpr Nanos kLundraModuleReload = operation_time(Operation::LundraModuleReload).typical;
inline constexpr Nanos kEpcsPageProgram = operation_time(Operation::EpcsPageProgram).typical;
inline constexpr Nanos kEpcsSectorErase = operation_time(Operation::EpcsSectorErase).typical;
inline constexpr Nanos kEpcsBulkErase = operation_time(Operation::EpcsBulkErase).typical;
inline constexpr Nanos kPellanModuleLoad = operation_time(Operation::PellanModuleLoad).typical;

// A board's timing, from its options: which column of kOperationTimes, and
// the factor on it. Bad values throw std::invalid_argument with a message
// that names the option.
struct Timing {
    bool max = false;
    uint64_t factor = 1;
    std::array<bool, 3> slowed = {true, true, true}; // by OperationKind
};
Timing timing_of(const Settings &settings);
// The factor on an operation of `kind`: timing_factor where
// timing_factor_on names the kind, else 1.
uint64_t factor_on(OperationKind kind, const Timing &timing);
Nanos duration(Operation operation, const Timing &timing);

// --- Erase time and wear ----------------------------------------------------
// A flash's erase time grows as its cells wear (one vendor's table: a
// typical erase of 30 ms when new, 110 ms after 20,000 cycles), while its
// program time barely moves. A board's options model it: `erase_us=N` gives
// the erase its own time, in place of the part's; `wear=R` makes every
// erase take R times its time; `wear_growth=G` adds G to R with every erase
// that the board starts, for the erases after it. What the erases added is
// kept in the rack (BoardContext::wear_added), so that it outlives the run.

// The longest an operation may be made to take: some 31 years, so that the
// end of any operation stays far inside the 64-bit clock.
inline constexpr Nanos kLongestOperation = 1000000000ULL * kS;

struct Wear {
    double factor = 1;
    double growth = 0;
    double *added = nullptr; // the rack's record of what erases added; nullptr: own_added
    double own_added = 0;
};
// A board's wear from its options, over the rack's record `added` (nullptr
// for a board outside a rack).
Wear wear_of(const Settings &settings, double *added);
// `time` times `factor`, at most kLongestOperation.
Nanos scaled(Nanos time, double factor);
// The option erase_us as a time, or nullopt when the board does not have it.
std::optional<Nanos> erase_time_option(const Settings &settings);
// The time of an erase that starts now and would take `time` on an unworn
// part; the wear then grows for the erases after it.
Nanos start_worn_erase(Wear &wear, Nanos time);

} // namespace zirnsim::parts

#endif // ZIRNSIM_PARTS_H
