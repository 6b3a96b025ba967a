// zirnsim: device and bus timings, one table, read by the driver and the
// models. Each figure carries its source. Only the virtual clock sees them
// (or the real one under `zirnsim run --realtime`).
#ifndef ZIRNSIM_PARTS_H
#define ZIRNSIM_PARTS_H

#include "board.h"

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
//  - 0x40: a small-sector part, 256 sectors of 4 KiB. Figures from the
//    datasheets of uniform 4-KiB-sector 8-Mbit parts of that class: byte
//    program 14 us typical (20 us maximum), sector erase 18 ms typical
//    (25 ms maximum), chip erase 70 ms typical (100 ms maximum).
//  - any other byte: a part with 64 sectors of 16 KiB. Datasheets of 5 V
//    parts of that class give byte program 7 to 9 us typical (300 us
//    maximum), sector erase 0.5 to 1 s and chip erase 4 to 16 s typical; the
//    model takes the shorter erase figures, with which the board's own
//    software (whose polls give up after 9 to 10 s) was evidently written.
inline constexpr Nanos kKorvelSmallProgramTime = 14000;               // 14 us
inline constexpr Nanos kKorvelSmallSectorEraseTime = 18000000;        // 18 ms
inline constexpr Nanos kKorvelSmallChipEraseTime = 70000000;          // 70 ms
inline constexpr Nanos kKorvelLargeProgramTime = 9000;                // 9 us
inline constexpr Nanos kKorvelLargeSectorEraseTime = 500000000;       // 0.5 s
inline constexpr Nanos kKorvelLargeChipEraseTime = 4ULL * 1000000000; // 4 s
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
// about 20 ms, 28,941 bytes (10K20) about 39 ms.
inline constexpr uint64_t kKorvelConfigClockHz = 6000000;

// --- LUNDRA flash controller -----------------------------------------------
// The controller sits in front of a 16-Mbit x16 parallel NOR flash of the
// 29LV160 class (AMD Am29LV160D datasheet: word program 11 us typical,
// 360 us maximum; sector erase 0.7 s typical, 15 s maximum; chip erase 25 s
// typical). A 32-bit host word takes two x16 program operations.
inline constexpr Nanos kLundraWordProgram = 2 * 11000;        // 22 us
inline constexpr Nanos kLundraChipErase = 25ULL * 1000000000; // 25 s
// A read command: one random-access cycle of the flash (70 to 90 ns access
// time in that class) twice, plus the controller's latching.
inline constexpr Nanos kLundraWordRead = 200;
// Reloading the modules: the board configures its four FPGAs one after the
// other from the flash, passive serial; about 1.3 Mbit per module at a 10 MHz
// configuration clock is some 130 ms each.
inline constexpr Nanos kLundraModuleReload = 4 * 130000000ULL; // 520 ms

// --- PELLAN EPCS devices and load-module engine ----------------------------
// One EPCS4 (4 Mbit, eight 64-KiB sectors, 256-byte pages) per slot. Altera
// serial configuration devices datasheet: write bytes (page program) 1.5 ms
// typical, 5 ms maximum; sector erase 2 s typical, 3 s maximum; bulk erase
// of an EPCS4 5 s typical, 10 s maximum.
inline constexpr size_t kEpcsPageSize = 256;
inline constexpr size_t kEpcsSectorSize = 64U << 10;
inline constexpr Nanos kEpcsPageProgram = 1500000;           // 1.5 ms
inline constexpr Nanos kEpcsSectorErase = 2ULL * 1000000000; // 2 s
inline constexpr Nanos kEpcsBulkErase = 5ULL * 1000000000;   // 5 s
// Loading one module's FPGA from its EPCS: active serial at a 20 MHz clock,
// about 1.3 Mbit of configuration data, plus the FPGA's initialisation.
inline constexpr Nanos kPellanModuleLoad = 70000000; // 70 ms

} // namespace zirnsim::parts

#endif // ZIRNSIM_PARTS_H
