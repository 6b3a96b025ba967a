// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// KORVEL engine: the configuration flash of KORVEL boards, reached through
// three registers of the board's local bus window (BAR 1).
//
// The flash is a byte-wide part with the JEDEC command set. Every bus cycle,
// address write and status read is one raw driver request; the engine waits
// for the flash's embedded operations by data polling (DQ7, with DQ5 as the
// part's exceeded-time-limit flag). On top of the command layer sit the image
// programming with retries, the read-back into a host mirror, the comparison
// and the reload of the board's FPGAs.
#include "image_files.h"
#include "update_figures.h"
#include "zirn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Local bus registers (BAR 1)
// ---------------------------------------------------------------------------

// Write: one flash write cycle, (data << 24) | address. Read: the FPGA
// configuration status. Also takes the reload command.
constexpr uint32_t KORVEL_REG_FLASH_CYCLE = 0x0;
// Write: flash address that the next read of KORVEL_REG_FLASH_DATA presents.
constexpr uint32_t KORVEL_REG_READ_ADDRESS = 0x4;
// 8-bit read: the flash byte at the read address, or the flash's status byte
// while an erase or program operation runs.
constexpr uint32_t KORVEL_REG_FLASH_DATA = 0x3;

// ---------------------------------------------------------------------------
// Flash cycle words
// ---------------------------------------------------------------------------

constexpr unsigned KORVEL_CYCLE_DATA_SHIFT = 24;

// One write cycle on the flash: the data byte drives bits 31..24, the flash
// address bits 23..0. The address is not masked: the engine's addresses stay
// below the 800,000-byte mirror, so bits 23..20 are always 0.
constexpr uint32_t korvel_cycle(uint8_t data, uint32_t address) {
    return (static_cast<uint32_t>(data) << KORVEL_CYCLE_DATA_SHIFT) | address;
}

constexpr uint32_t KORVEL_UNLOCK1_ADDRESS = 0x5555;
constexpr uint32_t KORVEL_UNLOCK2_ADDRESS = 0x2AAA;
constexpr uint32_t KORVEL_COMMAND_ADDRESS = 0x5555;

constexpr uint8_t KORVEL_UNLOCK1_DATA = 0xAA;
constexpr uint8_t KORVEL_UNLOCK2_DATA = 0x55;
constexpr uint8_t KORVEL_CMD_IDENTIFY = 0x90;
constexpr uint8_t KORVEL_CMD_RESET = 0xF0;
constexpr uint8_t KORVEL_CMD_ERASE_SETUP = 0x80;
constexpr uint8_t KORVEL_CMD_CHIP_ERASE = 0x10;
constexpr uint8_t KORVEL_CMD_SECTOR_ERASE = 0x30;
constexpr uint8_t KORVEL_CMD_PROGRAM = 0xA0;

constexpr uint32_t KORVEL_CYCLE_UNLOCK1 = korvel_cycle(KORVEL_UNLOCK1_DATA, KORVEL_UNLOCK1_ADDRESS);
constexpr uint32_t KORVEL_CYCLE_UNLOCK2 = korvel_cycle(KORVEL_UNLOCK2_DATA, KORVEL_UNLOCK2_ADDRESS);
constexpr uint32_t KORVEL_CYCLE_IDENTIFY =
    korvel_cycle(KORVEL_CMD_IDENTIFY, KORVEL_COMMAND_ADDRESS);
constexpr uint32_t KORVEL_CYCLE_RESET = korvel_cycle(KORVEL_CMD_RESET, KORVEL_COMMAND_ADDRESS);
constexpr uint32_t KORVEL_CYCLE_ERASE_SETUP =
    korvel_cycle(KORVEL_CMD_ERASE_SETUP, KORVEL_COMMAND_ADDRESS);
constexpr uint32_t KORVEL_CYCLE_CHIP_ERASE =
    korvel_cycle(KORVEL_CMD_CHIP_ERASE, KORVEL_COMMAND_ADDRESS);
constexpr uint32_t KORVEL_CYCLE_PROGRAM = korvel_cycle(KORVEL_CMD_PROGRAM, KORVEL_COMMAND_ADDRESS);

constexpr uint32_t korvel_sector_erase_cycle(uint32_t sectorAddress) {
    return korvel_cycle(KORVEL_CMD_SECTOR_ERASE, sectorAddress);
}

static_assert(KORVEL_CYCLE_UNLOCK1 == 0xAA005555U);
static_assert(KORVEL_CYCLE_UNLOCK2 == 0x55002AAAU);
static_assert(KORVEL_CYCLE_IDENTIFY == 0x90005555U);
static_assert(KORVEL_CYCLE_RESET == 0xF0005555U);
static_assert(KORVEL_CYCLE_ERASE_SETUP == 0x80005555U);
static_assert(KORVEL_CYCLE_CHIP_ERASE == 0x10005555U);
static_assert(KORVEL_CYCLE_PROGRAM == 0xA0005555U);

// ---------------------------------------------------------------------------
// Identification and erase
// ---------------------------------------------------------------------------

// Identification byte (read at flash address 0 in identification mode) of
// the part with small sectors, which is erased sector by sector.
constexpr uint8_t KORVEL_ID_SECTOR_ERASE_PART = 0x40;
constexpr uint32_t KORVEL_ID_ADDRESS = 0x0;

// Per-sector erase: 256 commands, the sector number in address bits 15..8.
constexpr unsigned KORVEL_SECTOR_COUNT = 256;
constexpr unsigned KORVEL_SECTOR_ADDRESS_SHIFT = 8;
constexpr unsigned KORVEL_SECTOR_ERASE_ATTEMPTS = 5;

// Eight-sector erase of the other part: one command naming the sectors at
// 0x00000 to 0x1C000.
constexpr unsigned KORVEL_MULTI_ERASE_SECTORS = 8;
constexpr uint32_t KORVEL_MULTI_ERASE_STEP = 0x4000;

// ---------------------------------------------------------------------------
// Completion polling
// ---------------------------------------------------------------------------

constexpr uint8_t KORVEL_STATUS_DQ7 = 0x80; // data polling: complement of bit 7 while busy
constexpr uint8_t KORVEL_STATUS_DQ5 = 0x20; // the part exceeded its own time limit

// Polling modes, kept in b_ProgressSelection for the byte programs.
constexpr uint8_t KORVEL_POLL_ERASE_DQ5 = 0;   // chip and eight-sector erase: DQ7 set, DQ5 examined
constexpr uint8_t KORVEL_POLL_SECTOR = 1;      // per-sector erase: DQ7 set, DQ5 not examined
constexpr uint8_t KORVEL_POLL_PROGRAM_DQ5 = 2; // byte program: DQ7 = data bit 7, DQ5 examined
constexpr uint8_t KORVEL_POLL_PROGRAM = 3;     // byte program: DQ7 = data bit 7, DQ5 not examined

// Whole-second clock steps: a poll goes on while at most 9 have passed and
// fails once 10 have, which is between 9 and 10 seconds of real time.
constexpr time_t KORVEL_POLL_CONTINUE_SECONDS = 9;
constexpr time_t KORVEL_POLL_TIMEOUT_SECONDS = 10;
constexpr int64_t KORVEL_MICROS_PER_SECOND = 1000000;
// The limit a poll runs under, as the update's figures give it.
constexpr int64_t KORVEL_POLL_LIMIT_US = KORVEL_POLL_TIMEOUT_SECONDS * KORVEL_MICROS_PER_SECOND;
// The whole-second clock of the polls is the wall clock, which an operator
// or NTP may step back: each poll also ends, timed out, once the monotonic
// clock shows this long since its start. A wall clock that runs true ends
// every poll within 10 s, so this bound only ever ends a poll that a step
// back of the wall clock stretched. Forward steps end a poll early, as the
// whole-second limit always did.
constexpr int64_t KORVEL_POLL_MONOTONIC_LIMIT_US = 11 * KORVEL_MICROS_PER_SECOND;
static_assert(KORVEL_POLL_MONOTONIC_LIMIT_US > KORVEL_POLL_LIMIT_US);
// The chip erase may complete during either of the two polls that follow
// it (the second comes after the eight-sector command, which the part
// ignores while the chip erase runs): it is allowed both polls together.
constexpr int64_t KORVEL_CHIP_ERASE_ALLOWANCE_US = 2 * KORVEL_POLL_LIMIT_US;

// ---------------------------------------------------------------------------
// Image programming and FPGA reload
// ---------------------------------------------------------------------------

constexpr unsigned KORVEL_PROGRAM_ATTEMPTS = 5;

// Written to the cycle register, bit 23 makes the board reload its FPGAs
// from the flash; it is no flash cycle (flash addresses stay below bit 20).
constexpr uint32_t KORVEL_RELOAD_COMMAND = 0x00800000;
// Configuration status: bits 23 and 21 both read 1 while the FPGAs load.
constexpr uint32_t KORVEL_CONF_LOADING_MASK = 0x00A00000;
constexpr useconds_t KORVEL_RELOAD_SETTLE_US = 100000; // after the reload command
constexpr useconds_t KORVEL_LOADED_SETTLE_US = 200000; // after the status showed completion
constexpr time_t KORVEL_CONF_POLL_SECONDS = 0;         // the poll ends at the next second step
// The longest the configuration poll can run: up to the next second step.
constexpr int64_t KORVEL_CONF_POLL_LIMIT_US =
    (KORVEL_CONF_POLL_SECONDS + 1) * KORVEL_MICROS_PER_SECOND;

// ---------------------------------------------------------------------------
// Engine state
// ---------------------------------------------------------------------------

uint8_t b_ProgressSelection = 0;
uint8_t b_WriteFlashBuffer[KORVEL_FLASH_BUFFER_SIZE];
uint8_t b_ReadFlashBuffer[KORVEL_FLASH_BUFFER_SIZE];
uint8_t *pb_WriteFlashBuffer = b_WriteFlashBuffer;
uint8_t *pb_ReadFlashBuffer = b_ReadFlashBuffer;
uint32_t ul_ReadFilleBufferSize = 0;
uint32_t ul_FlashStartAddress = 0;

namespace {

// ---------------------------------------------------------------------------
// Raw register access on an open descriptor. 0 when the driver carried the
// request out (any result of 0 or more), 1 when it refused it; a refused read
// leaves the destination as it was.
// ---------------------------------------------------------------------------

// A raw read hands the driver bar, width and offset; the value comes back in
// the first word. The record passed is a whole RegisterAccess all the same:
// a driver that copies back four words then writes into the record and
// never past it into the stack.
int INP(int descriptor, uint32_t bar, uint32_t offset, uint8_t *value) {
    RegisterAccess record{bar, ZIRN_WIDTH_BYTE, offset, 0};
    if (ioctl(descriptor, IOCTL_RAW_READ, &record) < 0) {
        return 1;
    }
    *value = static_cast<uint8_t>(record.bar & 0xFFU);
    return 0;
}

int INPDW(int descriptor, uint32_t bar, uint32_t offset, uint32_t *value) {
    RegisterAccess record{bar, ZIRN_WIDTH_DWORD, offset, 0};
    if (ioctl(descriptor, IOCTL_RAW_READ, &record) < 0) {
        return 1;
    }
    *value = record.bar;
    return 0;
}

int OUTPDW(int descriptor, uint32_t bar, uint32_t offset, uint32_t value) {
    RegisterAccess record{bar, ZIRN_WIDTH_DWORD, offset, value};
    return ioctl(descriptor, IOCTL_RAW_WRITE, &record) < 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Bus cycles. The flash command layer never looks at the result of a write:
// a lost cycle shows as a poll that fails.
// ---------------------------------------------------------------------------

void write_cycle(int descriptor, uint32_t word) {
    OUTPDW(descriptor, ZIRN_BAR_LOCAL_BUS, KORVEL_REG_FLASH_CYCLE, word);
}

void write_unlock(int descriptor) {
    write_cycle(descriptor, KORVEL_CYCLE_UNLOCK1);
    write_cycle(descriptor, KORVEL_CYCLE_UNLOCK2);
}

void set_read_address(int descriptor, uint32_t address) {
    OUTPDW(descriptor, ZIRN_BAR_LOCAL_BUS, KORVEL_REG_READ_ADDRESS, address);
}

uint8_t read_identification(int descriptor) {
    write_unlock(descriptor);
    write_cycle(descriptor, KORVEL_CYCLE_IDENTIFY);
    set_read_address(descriptor, KORVEL_ID_ADDRESS);
    uint8_t identification = 0; // a failed read leaves 0: the chip-erase variant
    INP(descriptor, ZIRN_BAR_LOCAL_BUS, KORVEL_REG_FLASH_DATA, &identification);
    return identification;
}

void write_erase_prefix(int descriptor) {
    write_unlock(descriptor);
    write_cycle(descriptor, KORVEL_CYCLE_ERASE_SETUP);
    write_unlock(descriptor);
}

// How a completion poll ended.
enum class PollEnd : uint8_t {
    Complete, // DQ7 showed completion
    TimedOut, // the poll's time limit passed first
    Dq5,      // the part reported its own time-out (DQ5) and did not complete
};

// One poll and when it ran, on the monotonic clock.
struct Polled {
    PollEnd end;
    int64_t startUs;
    int64_t endUs;
    [[nodiscard]] int64_t us() const { return endUs - startUs; }
};

WaitEnding ending_of(PollEnd end) {
    return end == PollEnd::TimedOut ? WaitEnding::RanOut : WaitEnding::InTime;
}

// One status byte for the poll. A refused read counts as a byte that shows
// no completion and no DQ5, so that the time limit stays in force instead of
// a stale or undefined value deciding the poll.
uint8_t read_status(int descriptor, uint8_t expectedDq7) {
    auto status = static_cast<uint8_t>(expectedDq7 ^ KORVEL_STATUS_DQ7);
    INP(descriptor, ZIRN_BAR_LOCAL_BUS, KORVEL_REG_FLASH_DATA, &status); // refused: stays as set
    return status;
}

bool shows_dq7(uint8_t status, uint8_t expectedDq7) {
    return (status & KORVEL_STATUS_DQ7) == expectedDq7;
}

// Whether a poll that began at `startUs` on the monotonic clock has run
// into KORVEL_POLL_MONOTONIC_LIMIT_US.
bool past_monotonic_limit(int64_t startUs) {
    return monotonic_us() - startUs >= KORVEL_POLL_MONOTONIC_LIMIT_US;
}

// Modes 1 and 3: the clock is read after every status byte, so a completion
// seen in the pass that reaches the tenth second still counts as a time-out.
PollEnd poll_without_dq5(int descriptor, uint8_t expectedDq7, int64_t startUs) {
    const time_t start = time(nullptr);
    for (;;) {
        const uint8_t status = read_status(descriptor, expectedDq7);
        const time_t elapsed = time(nullptr) - start;
        if (shows_dq7(status, expectedDq7) || elapsed > KORVEL_POLL_CONTINUE_SECONDS) {
            return elapsed >= KORVEL_POLL_TIMEOUT_SECONDS ? PollEnd::TimedOut : PollEnd::Complete;
        }
        if (past_monotonic_limit(startUs)) {
            return PollEnd::TimedOut;
        }
    }
}

// Modes 0 and 2: the tests of a pass use the clock reading of the previous
// pass; DQ5 ends the poll at once, its verdict taken from one more reading.
PollEnd poll_with_dq5(int descriptor, uint8_t expectedDq7, int64_t startUs) {
    const time_t start = time(nullptr);
    time_t end = start;
    PollEnd result = PollEnd::Complete;
    for (;;) {
        const uint8_t status = read_status(descriptor, expectedDq7);
        if (shows_dq7(status, expectedDq7)) {
            break;
        }
        if ((status & KORVEL_STATUS_DQ5) != 0) {
            if (!shows_dq7(read_status(descriptor, expectedDq7), expectedDq7)) {
                result = PollEnd::Dq5;
            }
            break;
        }
        end = time(nullptr);
        if (end - start > KORVEL_POLL_CONTINUE_SECONDS) {
            break;
        }
        if (past_monotonic_limit(startUs)) {
            return PollEnd::TimedOut;
        }
    }
    return end - start >= KORVEL_POLL_TIMEOUT_SECONDS ? PollEnd::TimedOut : result;
}

PollEnd poll_in_mode(int descriptor, uint8_t mode, uint8_t dataDq7, int64_t startUs) {
    switch (mode) {
    case KORVEL_POLL_ERASE_DQ5:
        return poll_with_dq5(descriptor, KORVEL_STATUS_DQ7, startUs);
    case KORVEL_POLL_SECTOR:
        return poll_without_dq5(descriptor, KORVEL_STATUS_DQ7, startUs);
    case KORVEL_POLL_PROGRAM_DQ5:
        return poll_with_dq5(descriptor, dataDq7, startUs);
    default:
        return poll_without_dq5(descriptor, dataDq7, startUs);
    }
}

// A poll in a mode of 0 to 3, measured.
Polled poll_flash(int descriptor, uint8_t mode, uint8_t dataDq7) {
    const int64_t start = monotonic_us();
    const PollEnd end = poll_in_mode(descriptor, mode, dataDq7, start);
    return {end, start, monotonic_us()};
}

WaitKind wait_kind_of(uint8_t mode) {
    return mode == KORVEL_POLL_ERASE_DQ5 || mode == KORVEL_POLL_SECTOR ? WaitKind::Erase
                                                                       : WaitKind::Program;
}

// A poll that is a wait of its own, noted as such.
PollEnd poll_one_wait(int descriptor, uint8_t mode, uint8_t dataDq7) {
    const Polled polled = poll_flash(descriptor, mode, dataDq7);
    note_wait(wait_kind_of(mode), polled.us(), KORVEL_POLL_LIMIT_US, ending_of(polled.end));
    return polled.end;
}

// A poll of the chip-erase variant: the slowest of its kind as any poll,
// its share counted with the erase's (note_chip_erase_waits).
Polled poll_erase_apart(int descriptor) {
    const Polled polled = poll_flash(descriptor, KORVEL_POLL_ERASE_DQ5, 0);
    note_slowest_wait(WaitKind::Erase, polled.us(), KORVEL_POLL_LIMIT_US);
    return polled;
}

// Sector by sector, each with its own command and poll, retried up to five
// times; the first sector that never completes ends the erase, with how its
// fifth poll ended.
PollEnd erase_sector_by_sector(int descriptor) {
    const StepClock erase(&updateFigures.eraseUs);
    b_ProgressSelection = KORVEL_POLL_PROGRAM;
    for (uint32_t sector = 0; sector < KORVEL_SECTOR_COUNT; ++sector) {
        PollEnd polled = PollEnd::TimedOut;
        unsigned attempts = 0;
        while (attempts < KORVEL_SECTOR_ERASE_ATTEMPTS && polled != PollEnd::Complete) {
            ++attempts;
            write_erase_prefix(descriptor);
            write_cycle(descriptor,
                        korvel_sector_erase_cycle(sector << KORVEL_SECTOR_ADDRESS_SHIFT));
            polled = poll_one_wait(descriptor, KORVEL_POLL_SECTOR, 0);
        }
        note_retries(attempts - 1);
        if (polled != PollEnd::Complete) {
            return polled;
        }
    }
    return PollEnd::Complete;
}

// The chip erase ends in the first poll that did not run out: it completed
// there, or the part gave up on it (DQ5). After a first poll that ran out,
// the part still erased the chip when the eight-sector command came and
// ignored it, so the second poll sees the chip erase end. (Should the chip
// erase end in the few microseconds between the first poll's last read and
// that command, the part takes the command, and the figure includes the
// eight sectors: the host cannot tell the two apart.) Its allowance is both
// polls; the eight-sector erase, when it ran on its own, has its poll's.
void note_chip_erase_waits(int64_t commandUs, const Polled &chip, const Polled &sectors) {
    const bool chipEndedFirst = chip.end != PollEnd::TimedOut;
    const Polled &chipSeen = chipEndedFirst ? chip : sectors;
    updateFigures.chipEraseUs = chipSeen.endUs - commandUs;
    note_wait_share(WaitKind::Erase, *updateFigures.chipEraseUs, KORVEL_CHIP_ERASE_ALLOWANCE_US,
                    ending_of(chipSeen.end));
    if (chipEndedFirst) {
        note_wait_share(WaitKind::Erase, sectors.us(), KORVEL_POLL_LIMIT_US,
                        ending_of(sectors.end));
    }
}

// The line that tells why the erase did not complete, as the poll that
// decided it ended. The update goes on (its first byte program then fails
// in its turn); the user learns why at once.
void report_failed_erase(uint8_t boardIndex, PollEnd end) {
    if (end == PollEnd::Dq5) {
        fprintf(stderr,
                "Warning: board %d: flash erase failed (the flash reported its own time-out, "
                "DQ5)\n",
                boardIndex);
    } else {
        fprintf(stderr, "Warning: board %d: flash erase timed out after %lld s\n", boardIndex,
                static_cast<long long>(KORVEL_POLL_TIMEOUT_SECONDS));
    }
}

// Chip erase, then the first eight sectors once more in one command. Only
// the second poll decides; nothing is retried. The erase is measured from
// its first command, after the reset that leaves identification mode.
PollEnd erase_chip_and_eight_sectors(int descriptor) {
    b_ProgressSelection = KORVEL_POLL_PROGRAM_DQ5;
    write_unlock(descriptor);
    write_cycle(descriptor, KORVEL_CYCLE_RESET);

    const StepClock erase(&updateFigures.eraseUs);
    write_erase_prefix(descriptor);
    write_cycle(descriptor, KORVEL_CYCLE_CHIP_ERASE);
    const int64_t chipCommandUs = monotonic_us();
    const Polled chip = poll_erase_apart(descriptor);

    write_erase_prefix(descriptor);
    for (uint32_t sector = 0; sector < KORVEL_MULTI_ERASE_SECTORS; ++sector) {
        write_cycle(descriptor, korvel_sector_erase_cycle(sector * KORVEL_MULTI_ERASE_STEP));
    }
    const Polled sectors = poll_erase_apart(descriptor);
    note_chip_erase_waits(chipCommandUs, chip, sectors);
    return sectors.end;
}

// ---------------------------------------------------------------------------
// Image file
// ---------------------------------------------------------------------------

// Reads the image into the write mirror at `offset`, at most 200,000 bytes
// and never past the mirror's end: an offset above 600,000 reads only what
// fits, and an offset outside the mirror reads nothing. A read error counts
// as 0 bytes. False when the file cannot be opened (the message is out).
bool read_image(const char *path, int32_t offset, uint32_t *bytesRead) {
    const ScopedStream file(open_image_stream(path));
    if (!file) {
        fprintf(stderr, "Error while opening %s: %s\n", path, strerror(errno));
        return false;
    }
    size_t room = 0;
    if (offset >= 0 && static_cast<uint32_t>(offset) < KORVEL_FLASH_BUFFER_SIZE) {
        room = KORVEL_FLASH_BUFFER_SIZE - static_cast<uint32_t>(offset);
    }
    const size_t wanted = room < KORVEL_IMAGE_READ_MAX ? room : KORVEL_IMAGE_READ_MAX;
    size_t n = 0;
    if (wanted > 0) {
        n = fread(b_WriteFlashBuffer + offset, 1, wanted, file.get());
        if (ferror(file.get()) != 0) {
            n = 0;
        }
    }
    *bytesRead = static_cast<uint32_t>(n);
    return true;
}

// The valid end of the mirrors: the end of the last image read, and never
// beyond the mirrors themselves, whatever the variable was set to.
uint32_t valid_buffer_end() {
    return ul_ReadFilleBufferSize < KORVEL_FLASH_BUFFER_SIZE ? ul_ReadFilleBufferSize
                                                             : KORVEL_FLASH_BUFFER_SIZE;
}

} // namespace

// ---------------------------------------------------------------------------
// Flash command layer
// ---------------------------------------------------------------------------

int i_KORVEL_clearFlash(uint8_t boardIndex, int boardType) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    if (!is_korvel(boardType)) {
        return 0;
    }
    // The per-sector variant follows the probe straight away, without a
    // reset: its part takes commands in identification mode.
    const PollEnd erased = read_identification(descriptor) == KORVEL_ID_SECTOR_ERASE_PART
                               ? erase_sector_by_sector(descriptor)
                               : erase_chip_and_eight_sectors(descriptor);
    if (erased == PollEnd::Complete) {
        return 0;
    }
    updateFigures.eraseIncomplete = true;
    report_failed_erase(boardIndex, erased);
    return KORVEL_POLL_FAILED;
}

int i_KORVEL_Write1ByteToFlash(int descriptor, int boardType, uint32_t address, uint8_t data) {
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    if (!is_korvel(boardType)) {
        return 0;
    }
    write_unlock(descriptor);
    write_cycle(descriptor, KORVEL_CYCLE_PROGRAM);
    write_cycle(descriptor, korvel_cycle(data, address));
    return i_KORVEL_PollingFlash(descriptor, boardType, b_ProgressSelection, data) != 0
               ? KORVEL_POLL_FAILED
               : 0;
}

int i_KORVEL_PrepareToReadFlash(int descriptor, int boardType) {
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    if (!is_korvel(boardType)) {
        return 0;
    }
    write_unlock(descriptor);
    write_cycle(descriptor, KORVEL_CYCLE_RESET);
    return 0;
}

int i_KORVEL_PollingFlash(int descriptor, int boardType, uint8_t mode, int data) {
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    if (!is_korvel(boardType) || mode > KORVEL_POLL_PROGRAM) {
        return 0;
    }
    const auto dataDq7 = static_cast<uint8_t>(static_cast<unsigned>(data) & KORVEL_STATUS_DQ7);
    return poll_one_wait(descriptor, mode, dataDq7) == PollEnd::Complete ? 0 : KORVEL_POLL_FAILED;
}

// ---------------------------------------------------------------------------
// Module programming, verification and reload
// ---------------------------------------------------------------------------

int i_KORVEL_updateModule(uint8_t boardIndex, int boardType, uint8_t slot, const char *path,
                          int32_t *flashOffset) {
    const int32_t offset = *flashOffset;
    uint32_t n = 0;
    if (!read_image(path, offset, &n)) {
        return KORVEL_UPDATE_OPEN_FAILED;
    }
    const auto start = static_cast<uint32_t>(offset);
    const uint32_t end = start + n;

    if (n > 0) {
        const StepClock programming(slot_figure(slot, &SlotFigures::programUs));
        ul_ReadFilleBufferSize = end;
        printf("\nUpdating module %d...", slot);
        // Failures before the first byte (results -1 to -3) name the range's
        // start: there is no failing byte, and the start is where it stopped.
        uint32_t errorAddress = start;
        const int programmed = i_KORVEL_ProgrammFlash(i_KORVEL_GetBoardFileDescriptor(boardIndex),
                                                      boardType, start, end, &errorAddress);
        if (programmed != 0) {
            printf("\ni_KORVEL_ProgrammFlash() failed with error %d at address %ld (module %d)\n",
                   programmed, static_cast<long>(errorAddress), slot);
            return KORVEL_UPDATE_PROGRAM_FAILED;
        }
    }

    printf("\nVerifying module %d...", slot);
    const StepClock verifying(slot_figure(slot, &SlotFigures::verifyUs));
    int result = 0;
    uint32_t errorIndex = 0;
    if (i_KORVEL_PrepareToReadFlash(i_KORVEL_GetBoardFileDescriptor(boardIndex), boardType) != 0) {
        result = KORVEL_UPDATE_PREPARE_FAILED;
    } else {
        ul_FlashStartAddress = 0;
        if (i_KORVEL_ReadFlash(i_KORVEL_GetBoardFileDescriptor(boardIndex), boardType, start,
                               end) != 0) {
            result = KORVEL_UPDATE_READ_FAILED;
        } else if (i_KORVEL_CompareReadWriteFlash(start, end, &errorIndex) != 0) {
            result = KORVEL_UPDATE_VERIFY_FAILED;
        }
    }
    *flashOffset = static_cast<int32_t>(end);
    return result;
}

int i_KORVEL_ProgrammFlash(int descriptor, int boardType, uint32_t start, uint32_t end,
                           uint32_t *errorAddress) {
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    if (start >= end) {
        return KORVEL_RANGE_EMPTY;
    }
    if (end > valid_buffer_end()) {
        printf("End address error");
        return KORVEL_RANGE_PAST_BUFFER;
    }
    if (!is_korvel(boardType)) {
        return 0;
    }
    for (uint32_t index = start; index < end; ++index) {
        bool written = false;
        unsigned attempts = 0;
        while (attempts < KORVEL_PROGRAM_ATTEMPTS && !written) {
            ++attempts;
            written =
                i_KORVEL_Write1ByteToFlash(descriptor, boardType, ul_FlashStartAddress + index,
                                           pb_WriteFlashBuffer[index]) == 0;
        }
        note_retries(attempts - 1);
        if (!written) {
            *errorAddress = index;
            printf("error = b_TestWriteCpt == 5");
            return KORVEL_PROGRAM_BYTE_FAILED;
        }
    }
    return 0;
}

int i_KORVEL_ReadFlash(int descriptor, int boardType, uint32_t start, uint32_t end) {
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    if (start >= end) {
        return KORVEL_RANGE_EMPTY;
    }
    if (end > valid_buffer_end()) {
        return KORVEL_RANGE_PAST_BUFFER;
    }
    if (!is_korvel(boardType)) {
        return 0;
    }
    for (uint32_t index = start; index < end; ++index) {
        set_read_address(descriptor, ul_FlashStartAddress + index);
        // A refused read leaves the mirror's byte as it was; the comparison
        // then finds it, unless it happened to hold the right value.
        INP(descriptor, ZIRN_BAR_LOCAL_BUS, KORVEL_REG_FLASH_DATA, &pb_ReadFlashBuffer[index]);
    }
    return 0;
}

int i_KORVEL_ReadFlashBytes(int descriptor, uint32_t address, uint8_t *bytes, uint32_t count,
                            uint32_t *failedAt) {
    if (descriptor <= 0) {
        *failedAt = 0;
        return ZIRN_READ_REFUSED;
    }
    for (uint32_t index = 0; index < count; ++index) {
        // Both requests count: an address write that was refused leaves the
        // read on the byte before, which is not this one.
        const bool addressed =
            OUTPDW(descriptor, ZIRN_BAR_LOCAL_BUS, KORVEL_REG_READ_ADDRESS, address + index) == 0;
        if (!addressed ||
            INP(descriptor, ZIRN_BAR_LOCAL_BUS, KORVEL_REG_FLASH_DATA, &bytes[index]) != 0) {
            *failedAt = index;
            return ZIRN_READ_REFUSED;
        }
    }
    return ZIRN_READ_OK;
}

int i_KORVEL_CompareReadWriteFlash(uint32_t start, uint32_t end, uint32_t *errorIndex) {
    if (start >= end) {
        return KORVEL_COMPARE_RANGE_EMPTY;
    }
    if (end > valid_buffer_end()) {
        return KORVEL_COMPARE_PAST_BUFFER;
    }
    for (uint32_t index = start; index < end; ++index) {
        if (pb_ReadFlashBuffer[index] != pb_WriteFlashBuffer[index]) {
            *errorIndex = index;
            return KORVEL_COMPARE_MISMATCH;
        }
    }
    return 0;
}

int i_KORVEL_reloadModules(uint8_t boardIndex, int boardType) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    int result = i_KORVEL_ReloadFlashToFlex(descriptor, boardType);
    if (result == 0) {
        result = i_KORVEL_TestIfFlexLoadOk(descriptor, boardType);
    }
    return result;
}

int i_KORVEL_ReloadFlashToFlex(int descriptor, int boardType) {
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    if (is_korvel(boardType)) {
        updateFigures.reloadTaken = OUTPDW(descriptor, ZIRN_BAR_LOCAL_BUS, KORVEL_REG_FLASH_CYCLE,
                                           KORVEL_RELOAD_COMMAND) == 0;
    }
    sleep_microseconds(KORVEL_RELOAD_SETTLE_US);
    return 0;
}

int i_KORVEL_TestIfFlexLoadOk(int descriptor, int boardType) {
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    if (!is_korvel(boardType)) {
        return 0;
    }
    if (i_KORVEL_PollingConfDoneBit(descriptor) != 0) {
        return KORVEL_FPGA_LOAD_FAILED;
    }
    sleep_microseconds(KORVEL_LOADED_SETTLE_US);
    return 0;
}

// Waits for the configuration status to leave "loading". The limit is the
// next step of the whole-second clock: at most one second, possibly much
// less; a step back of that wall clock stretches it to the monotonic bound
// of every KORVEL poll at most. A refused read keeps the previous value (0
// in the first pass).
int i_KORVEL_PollingConfDoneBit(int descriptor) {
    if (descriptor <= 0) {
        return KORVEL_NO_BOARD;
    }
    const int64_t startUs = monotonic_us();
    const time_t start = time(nullptr);
    uint32_t status = 0;
    bool timedOut = false;
    for (;;) {
        INPDW(descriptor, ZIRN_BAR_LOCAL_BUS, KORVEL_REG_FLASH_CYCLE, &status);
        if ((status & KORVEL_CONF_LOADING_MASK) != KORVEL_CONF_LOADING_MASK) {
            break;
        }
        if (time(nullptr) - start > KORVEL_CONF_POLL_SECONDS || past_monotonic_limit(startUs)) {
            timedOut = true;
            break;
        }
    }
    note_wait(WaitKind::Reload, monotonic_us() - startUs, KORVEL_CONF_POLL_LIMIT_US,
              timedOut ? WaitEnding::RanOut : WaitEnding::InTime);
    return timedOut ? KORVEL_POLL_FAILED : 0;
}

// The longest erase a healthy KORVEL board takes, as the tool measures it
// from the first erase command. The 16-KiB-sector part: a chip erase of 8 s
// and the eight sectors again in one operation, 8 x 1 s, each the most the
// board's erase poll completes (it gives up after 9 to 10 s, so a datasheet
// maximum beyond that can never be reached on this board). The 4-KiB-sector
// part: 256 sector erases of 25 ms at most (SST39SF datasheet), 6.4 s.
constexpr int64_t KORVEL_ERASE_HEALTHY_MAX_US = 16LL * 1000 * 1000;

int64_t korvel_erase_healthy_max_us() {
    return KORVEL_ERASE_HEALTHY_MAX_US;
}

int64_t korvel_chip_erase_allowance_us() {
    return KORVEL_CHIP_ERASE_ALLOWANCE_US;
}

int64_t korvel_sector_erase_allowance_us() {
    return int64_t{KORVEL_SECTOR_COUNT} * KORVEL_POLL_LIMIT_US;
}
