// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The LUNDRA and PELLAN engines.
//
// LUNDRA: the board keeps its four module images back to back in a flash
// behind a controller of 32-bit registers in BAR 0. The controller comes in
// two register layouts; the board's master version tells which one it has.
//
// PELLAN: one EPCS serial configuration device per module slot, reached
// through a small EPCS controller in BAR 0, and a load-module engine that
// configures a slot's FPGA from its device.
#include "image_files.h"
#include "update_figures.h"
#include "zirn.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// LUNDRA flash controller
// ---------------------------------------------------------------------------

// Boards from master version 2.0 on have the second register layout (B).
constexpr int32_t LUNDRA_LAYOUT_B_FIRST_VERSION = 20;

// Registers of one layout, BAR 0, all accessed 32 bits wide.
struct LundraLayout {
    uint32_t flashControl;  // read: bit 0 = flash ready; write: a command code
    uint32_t flashAddress;  // byte address of the word for the next program or read
    uint32_t flashData;     // the word to program, or the word last fetched
    uint32_t moduleControl; // read: bit 0 = modules ready; write: LUNDRA_CMD_RELOAD_MODULES
};
constexpr LundraLayout LUNDRA_LAYOUT_A = {0x404, 0x408, 0x40C, 0x414};
constexpr LundraLayout LUNDRA_LAYOUT_B = {0x420, 0x424, 0x428, 0x404};

// Layout A erases through two registers at odd offsets, which the board
// decodes as registers of their own although each access is 4 bytes wide:
// unlock 0x401, unlock 0x405, then start at 0x401.
constexpr uint32_t LUNDRA_A_ERASE_FIRST = 0x401;
constexpr uint32_t LUNDRA_A_ERASE_SECOND = 0x405;
constexpr uint32_t LUNDRA_A_ERASE_UNLOCK = 1;
constexpr uint32_t LUNDRA_A_ERASE_START = 4;
// Layout A's only command: fetch a word. It programs a word on the write of
// the data register, with no command.
constexpr uint32_t LUNDRA_A_CMD_READ = 8;

// Layout B command codes, written to the flash control register.
constexpr uint32_t LUNDRA_B_CMD_ERASE_ARM = 0x800;
constexpr uint32_t LUNDRA_B_CMD_ERASE_START = 1;
constexpr uint32_t LUNDRA_B_CMD_READ = 2;
constexpr uint32_t LUNDRA_B_CMD_PROGRAM = 4;

constexpr uint32_t LUNDRA_CMD_RELOAD_MODULES = 2;
constexpr uint32_t LUNDRA_READY_BIT = 0x1; // flash ready, modules ready

// ---------------------------------------------------------------------------
// Time limits: every wait of these engines that the board's protocol leaves
// unbounded. `healthyMaxUs` is the longest that a healthy board takes for
// what the wait waits for: the largest datasheet maximum of the parts such a
// board may carry. `limitUs` is at least three times that, so that no board
// within its datasheets ever fails an update, and never shorter than the
// limits of earlier releases. A wait that passes `healthyMaxUs` with
// `notice` set says so once on standard error (the board is slower than any
// healthy one, and the user is told why nothing moves); the short waits for
// one word or byte say nothing, since a notice per word would bury the
// output of a degraded board. `kind` is the kind of wait the update's
// figures count it as; `judged` whether they count its share of its limit
// too (not for a wait of what an earlier run left behind).
// ---------------------------------------------------------------------------

struct WaitBound {
    int64_t healthyMaxUs;
    int64_t limitUs;
    bool notice;
    WaitKind kind;
    bool judged = true;
};

constexpr int64_t MICROS_PER_MILLISECOND = 1000;
constexpr int64_t MICROS_PER_SECOND = 1000 * MICROS_PER_MILLISECOND;

// LUNDRA chip erase. The flash is a 16-Mbit x16 parallel NOR part of the
// 29LV160 class (Am29LV160D, MX29LV160, EN29LV160 and kin): 35 sectors,
// sector erase 15 s maximum (0.7 s typical), chip erase 25 s typical with
// no maximum given; the embedded erase first programs every word to 0,
// which the chip programming maximum (36 s, word mode) bounds. At the end
// of life and at temperature: 35 x 15 s + 36 s = 561 s. Limit: 1800 s,
// 3.2 times that (earlier releases: 120 s).
constexpr WaitBound LUNDRA_ERASE_WAIT = {561 * MICROS_PER_SECOND, 1800 * MICROS_PER_SECOND, true,
                                         WaitKind::Erase};
// LUNDRA word program or fetch: two x16 program operations of 360 us at
// most each (29LV160 class, word mode), 720 us. Limit: 100 ms, as in
// earlier releases, some 140 times that.
constexpr WaitBound LUNDRA_WORD_WAIT = {720, 100 * MICROS_PER_MILLISECOND, false,
                                        WaitKind::Program};
// LUNDRA module reload: the board configures its four FPGAs one after the
// other, passive serial, some 1.3 Mbit each at a configuration clock of
// 5 MHz at the slowest: 4 x 260 ms = 1.04 s. Limit: 10 s, as in earlier
// releases, 9.6 times that. Both waits of the reload, before the reload
// command and after it, have it.
constexpr WaitBound LUNDRA_RELOAD_WAIT = {1040 * MICROS_PER_MILLISECOND, 10 * MICROS_PER_SECOND,
                                          true, WaitKind::Reload};

// PELLAN EPCS erase before programming. The board's controller erases what
// the image needs on one command, sector by sector or the whole device,
// which the host cannot tell. EPCS serial configuration devices (datasheet
// maxima): sector erase 3 s on EPCS1/4/16/64; bulk erase 6 s (EPCS1), 10 s
// (EPCS4), 40 s (EPCS16), 160 s (EPCS64). The slowest a healthy board may
// take is the bulk erase of an EPCS64, 160 s. Limit: 480 s, three times
// that (earlier releases: 30 s).
constexpr WaitBound PELLAN_EPCS_ERASE_WAIT = {160 * MICROS_PER_SECOND, 480 * MICROS_PER_SECOND,
                                              true, WaitKind::Erase};
// PELLAN EPCS wait after a programmed byte or during the read-back: a page
// program takes 5 ms at most (EPCS1 to EPCS64). Limit: 30 s, as in earlier
// releases.
constexpr WaitBound PELLAN_EPCS_BYTE_WAIT = {5 * MICROS_PER_MILLISECOND, 30 * MICROS_PER_SECOND,
                                             false, WaitKind::Program};

// LUNDRA: before its erase command, the wait for an erase that an earlier
// run started and a power cut or a kill cut off. It has the erase's limit,
// but it is not this update's erase: the figures keep it among the
// slowest waits, not as a share of this update's allowance.
constexpr WaitBound LUNDRA_LEFTOVER_ERASE_WAIT = {
    LUNDRA_ERASE_WAIT.healthyMaxUs, LUNDRA_ERASE_WAIT.limitUs, true, WaitKind::Erase, false};

static_assert(LUNDRA_ERASE_WAIT.limitUs >= 300 * MICROS_PER_SECOND);
static_assert(LUNDRA_ERASE_WAIT.limitUs >= 3 * LUNDRA_ERASE_WAIT.healthyMaxUs &&
                  LUNDRA_WORD_WAIT.limitUs >= 3 * LUNDRA_WORD_WAIT.healthyMaxUs &&
                  LUNDRA_RELOAD_WAIT.limitUs >= 3 * LUNDRA_RELOAD_WAIT.healthyMaxUs &&
                  PELLAN_EPCS_ERASE_WAIT.limitUs >= 3 * PELLAN_EPCS_ERASE_WAIT.healthyMaxUs &&
                  PELLAN_EPCS_BYTE_WAIT.limitUs >= 3 * PELLAN_EPCS_BYTE_WAIT.healthyMaxUs,
              "every limit is at least three times the longest a healthy board takes");

constexpr size_t LUNDRA_WORD_BYTES = 4;

// A status read that the driver refuses is not an answer: a board may lose
// one now and then and the wait sits it out, but a status register that the
// driver refuses this many times in a row cannot be read at all (a board
// gone from the bus, a driver that lost its mapping), and waiting out the
// time limit for it would only hold the operator, up to half an hour for a
// LUNDRA erase. Back to back, that many reads take well under a millisecond
// on any board.
constexpr int MAX_REFUSED_STATUS_READS = 100;

// ---------------------------------------------------------------------------
// PELLAN EPCS controller and load-module engine
// ---------------------------------------------------------------------------

constexpr uint32_t PELLAN_LOAD_CONTROL = 0x404; // write: start a load; read: bit 0 busy
constexpr uint32_t PELLAN_LOAD_STATUS = 0x408;  // one status byte per slot, slot 0 lowest
constexpr uint32_t PELLAN_EPCS_COMMAND = 0x440; // write: a command; read: bit 0 busy
constexpr uint32_t PELLAN_EPCS_DATA = 0x444;    // next byte of the device (write/read mode)
constexpr uint32_t PELLAN_EPCS_SELECT = 0x448;  // 0 = none, 2n + 1 = device n

constexpr uint32_t PELLAN_EPCS_LEAVE_MODE = 0x01;
constexpr uint32_t PELLAN_EPCS_ERASE = 0x03;
constexpr uint32_t PELLAN_EPCS_WRITE_MODE = 0x05;
constexpr uint32_t PELLAN_EPCS_READ_MODE = 0x09;
constexpr uint32_t PELLAN_EPCS_CAPACITY_MODE = 0x11;
constexpr uint32_t PELLAN_EPCS_RELOAD = 0x21;
constexpr uint32_t PELLAN_EPCS_ERASE_SECTOR = 0x81;
constexpr uint8_t PELLAN_EPCS_SELECT_NONE = 0x00;

constexpr uint32_t PELLAN_BUSY_BIT = 0x1;
constexpr uint32_t PELLAN_LOAD_START = 0x1;
constexpr unsigned PELLAN_LOAD_SLOT_SHIFT = 2;
constexpr uint8_t PELLAN_MAX_SLOT = 3;

// The image streams through a block of this size; verification waits for
// the controller after every 64th byte read back.
constexpr size_t PELLAN_BLOCK_SIZE = 4096;
constexpr uint64_t PELLAN_VERIFY_WAIT_MASK = 0x3F;

// Load-module status bytes and load results.
constexpr int64_t PELLAN_LOAD_LIMIT_S = 60;
constexpr useconds_t PELLAN_LOAD_POLL_US = 100;
constexpr uint8_t PELLAN_STATUS_NONE = 0x00;
constexpr uint8_t PELLAN_STATUS_LOADED = 0x01;
constexpr uint8_t PELLAN_STATUS_ERROR = 0x02;
constexpr uint8_t PELLAN_STATUS_FIRMWARE_BUG = 0x20; // reported instead of 0x01 by some firmware

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

// What one read of a status bit found.
enum class StatusPoll : uint8_t { Ready, Busy, Refused };

// How a wait ended: the device showed ready, the time limit passed, or the
// driver refused MAX_REFUSED_STATUS_READS status reads in a row.
enum class WaitEnd : uint8_t { Ready, TimedOut, Unreadable };

// How a wait ended and how long it took: 0 when the first poll ended it.
struct Waited {
    WaitEnd end;
    int64_t us;
};

// Polls `readStatus` back to back until it answers ready, the bound's limit
// has passed on the monotonic clock, or the driver has refused the status
// MAX_REFUSED_STATUS_READS times in a row (a busy answer in between starts
// the count anew). The clock is read before each poll, so a poll always
// follows the moment the limit passed: a process that was put to sleep past
// its limit still sees a device that became ready meanwhile. Once a wait
// with a notice has passed the healthy maximum, `notice` gets the time
// waited so far, once; it only reads the clock, so a healthy board sees the
// same requests as without it. The update's figures note every wait under
// the bound's kind.
template <typename ReadStatus, typename Notice>
Waited poll_until(const WaitBound &bound, ReadStatus readStatus, Notice notice) {
    int refusedInARow = 0;
    // true when this poll ends the wait, with `end` set.
    const auto pollEnds = [&](WaitEnd &end) {
        switch (readStatus()) {
        case StatusPoll::Ready:
            end = WaitEnd::Ready;
            return true;
        case StatusPoll::Busy:
            refusedInARow = 0;
            return false;
        case StatusPoll::Refused:
            break;
        }
        end = WaitEnd::Unreadable;
        return ++refusedInARow >= MAX_REFUSED_STATUS_READS;
    };
    const auto note = [&](WaitEnd how, int64_t waited) {
        if (bound.judged) {
            note_wait(bound.kind, waited, bound.limitUs,
                      how == WaitEnd::TimedOut ? WaitEnding::RanOut : WaitEnding::InTime);
        } else {
            note_slowest_wait(bound.kind, waited, bound.limitUs);
        }
    };
    WaitEnd end = WaitEnd::Ready;
    if (pollEnds(end)) {
        note(end, 0);
        return {end, 0}; // the usual case costs no clock reading
    }
    const int64_t start = monotonic_us();
    const auto ended = [&](WaitEnd how) {
        const int64_t waited = monotonic_us() - start;
        note(how, waited);
        return Waited{how, waited};
    };
    bool noticed = !bound.notice;
    for (;;) {
        const int64_t elapsed = monotonic_us() - start;
        if (pollEnds(end)) {
            return ended(end);
        }
        if (elapsed >= bound.limitUs) {
            return ended(WaitEnd::TimedOut);
        }
        if (!noticed && elapsed > bound.healthyMaxUs) {
            noticed = true;
            notice(elapsed);
        }
    }
}

// A status bit that reads as it is: ready or busy, never refused.
StatusPoll status_of(bool ready) {
    return ready ? StatusPoll::Ready : StatusPoll::Busy;
}

// The line that tells why a wait ended at once: the controller's status
// cannot be read, so nothing can be known of it, busy or ready.
void report_unreadable_status(int board, const char *controller, uint32_t offset, int result) {
    fprintf(stderr, "Board %d: the %s's status register at 0x%X cannot be read (error %d)\n", board,
            controller, static_cast<unsigned>(offset), result);
}

long long whole_seconds(int64_t micros) {
    return static_cast<long long>(micros / MICROS_PER_SECOND);
}

// The long-wait notice: what the tool waits for, for how long so far, and
// its limit.
void print_long_wait(int board, const char *what, int64_t elapsedUs, const WaitBound &bound) {
    constexpr int64_t microsPerTenth = MICROS_PER_SECOND / 10;
    fprintf(stderr, "Note: board %d: still waiting for %s after %lld.%lld s (limit %lld s)\n",
            board, what, whole_seconds(elapsedUs),
            static_cast<long long>(elapsedUs / microsPerTenth % 10), whole_seconds(bound.limitUs));
}

uint32_t lundra_read(uint8_t board, uint32_t offset) {
    uint32_t value = 0; // a failed read counts as 0: not ready, or the word 0
    i_KORVEL_Read(board, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, offset, &value);
    return value;
}

void lundra_write(uint8_t board, uint32_t offset, uint32_t value) {
    i_KORVEL_Write(board, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, offset, value);
}

bool lundra_uses_layout_b(int32_t masterVersion) {
    return masterVersion >= LUNDRA_LAYOUT_B_FIRST_VERSION;
}

const LundraLayout &lundra_layout(int32_t masterVersion) {
    return lundra_uses_layout_b(masterVersion) ? LUNDRA_LAYOUT_B : LUNDRA_LAYOUT_A;
}

// One read of the flash ready bit; a refused read leaves the driver's
// result in `refusal`.
StatusPoll poll_flash_ready(uint8_t board, uint32_t flashControl, int &refusal) {
    uint32_t status = 0;
    const int result =
        i_KORVEL_Read(board, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, flashControl, &status);
    if (result != 0) {
        refusal = result;
        return StatusPoll::Refused;
    }
    return status_of((status & LUNDRA_READY_BIT) != 0);
}

Waited wait_flash_ready(uint8_t board, int32_t masterVersion, const WaitBound &bound,
                        const char *what) {
    const uint32_t flashControl = lundra_layout(masterVersion).flashControl;
    int refusal = 0;
    const Waited waited = poll_until(
        bound, [&] { return poll_flash_ready(board, flashControl, refusal); },
        [&](int64_t elapsedUs) { print_long_wait(board, what, elapsedUs, bound); });
    if (waited.end == WaitEnd::Unreadable) {
        report_unreadable_status(board, "flash controller", flashControl, refusal);
    }
    return waited;
}

bool wait_word_ready(uint8_t board, int32_t masterVersion) {
    return wait_flash_ready(board, masterVersion, LUNDRA_WORD_WAIT, "the flash controller").end ==
           WaitEnd::Ready;
}

bool wait_modules_ready(uint8_t board, int32_t masterVersion, const char *what) {
    return poll_until(
               LUNDRA_RELOAD_WAIT,
               [&] { return status_of(i_LUNDRA_isModuleReady(board, masterVersion) == 1); },
               [&](int64_t elapsedUs) {
                   print_long_wait(board, what, elapsedUs, LUNDRA_RELOAD_WAIT);
               })
               .end == WaitEnd::Ready;
}

bool lundra_write_accepted(uint8_t board, uint32_t offset, uint32_t value) {
    return i_KORVEL_Write(board, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, offset, value) == 0;
}

// How one word read ended. The update counts a refused request of the
// sequence as read (its word then fails the comparison, unless it happens
// to be right); a verification counts it as a read that failed.
enum class WordRead : uint8_t { Read, RequestRefused, TimedOut, StatusUnreadable };

WordRead word_read_of(WaitEnd end) {
    return end == WaitEnd::TimedOut ? WordRead::TimedOut : WordRead::StatusUnreadable;
}

// One word read with its register sequence, unmirrored (as in the image
// file). A refused request does not stop the sequence: it runs to its end,
// and the word is then 0, or what a refused address or command left in the
// data register.
WordRead lundra_read_word(uint8_t board, int32_t masterVersion, int32_t address, uint32_t *word) {
    *word = 0;
    const LundraLayout &layout = lundra_layout(masterVersion);
    const bool layoutB = lundra_uses_layout_b(masterVersion);
    const auto waitWord = [&] {
        return wait_flash_ready(board, masterVersion, LUNDRA_WORD_WAIT, "the flash controller").end;
    };
    if (const WaitEnd end = waitWord(); end != WaitEnd::Ready) {
        return word_read_of(end);
    }
    bool accepted =
        lundra_write_accepted(board, layout.flashAddress, static_cast<uint32_t>(address));
    accepted = lundra_write_accepted(board, layout.flashControl,
                                     layoutB ? LUNDRA_B_CMD_READ : LUNDRA_A_CMD_READ) &&
               accepted;
    if (const WaitEnd end = waitWord(); end != WaitEnd::Ready) {
        return word_read_of(end);
    }
    uint32_t value = 0;
    accepted =
        i_KORVEL_Read(board, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, layout.flashData, &value) == 0 &&
        accepted;
    *word = layoutB ? mirrorUInt32(value) : value;
    return accepted ? WordRead::Read : WordRead::RequestRefused;
}

// The update's word read: false when the controller never showed ready, or
// its status cannot be read.
bool lundra_fetch_word(uint8_t board, int32_t masterVersion, int32_t address, uint32_t *word) {
    const WordRead read = lundra_read_word(board, masterVersion, address, word);
    return read == WordRead::Read || read == WordRead::RequestRefused;
}

// The image word: its bytes in file order, little-end first. A short read
// refills only the bytes it reaches and leaves the others as they were, so
// both passes build the same last word of an image whose size is not a
// multiple of 4. It starts as zero bytes.
struct ImageWord {
    std::array<uint8_t, LUNDRA_WORD_BYTES> bytes{};

    // Reads the next word: the number of bytes read, 0 at the end of the
    // file, negative on a read error.
    ssize_t read_next(int fd) { return read(fd, bytes.data(), bytes.size()); }

    [[nodiscard]] uint32_t value() const {
        return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
};

// Percentage of an image covered by `bytesDone`. In 64 bits, so that no
// file size overflows it; for every image below 21 MB it gives the figures
// of 32-bit arithmetic. A file whose size reads as 0 but still delivers
// bytes (a special file) shows 100.
int progress_percent(uint64_t bytesDone, off_t fileSize) {
    if (fileSize <= 0) {
        return 100;
    }
    const auto percent = static_cast<int64_t>(bytesDone * 100 / static_cast<uint64_t>(fileSize));
    return percent > INT_MAX ? INT_MAX : static_cast<int>(percent);
}

int lundra_read_error(const char *path) {
    fprintf(stderr, "Error while reading %s: %s\n", path, strerror(errno));
    return LUNDRA_OPEN_FAILED;
}

void print_flush(const char *format, int slot, int percent) {
    printf(format, slot, percent);
    fflush(stdout);
}

// A read error must not pass for the end of the image, or a part of an
// image would be reported written and verified.
int pellan_read_error(const char *path) {
    printf("WriteAndCheckFWEEPROM: Error while reading %s: %s\n", path, strerror(errno));
    return PELLAN_WRITE_OPEN_FAILED;
}

int pellan_write(int board, uint32_t offset, uint32_t value) {
    return i_KORVEL_Write(static_cast<uint8_t>(board), ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, offset,
                          value);
}

int pellan_read(int board, uint32_t offset, uint32_t *value) {
    return i_KORVEL_Read(static_cast<uint8_t>(board), ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, offset,
                         value);
}

} // namespace

// ===========================================================================
// LUNDRA
// ===========================================================================

// Network byte order and then all 32 bits reversed: on a little-endian host
// every byte keeps its place with its bits mirrored, which is what layout B
// boards expect of their data.
uint32_t mirrorUInt32(uint32_t value) {
    uint32_t in = htonl(value);
    uint32_t out = 0;
    for (int bit = 0; bit < 32; ++bit) {
        out = (out << 1) | (in & 1U);
        in >>= 1;
    }
    return out;
}

int i_LUNDRA_isFlashReady(uint8_t boardIndex, int32_t masterVersion) {
    const uint32_t status = lundra_read(boardIndex, lundra_layout(masterVersion).flashControl);
    return (status & LUNDRA_READY_BIT) != 0 ? 1 : 0;
}

int i_LUNDRA_isModuleReady(uint8_t boardIndex, int32_t masterVersion) {
    const uint32_t status = lundra_read(boardIndex, lundra_layout(masterVersion).moduleControl);
    return (status & LUNDRA_READY_BIT) != 0 ? 1 : 0;
}

// Erases the whole flash. A controller that never shows ready, or whose
// status cannot be read, stops the sequence with a line on standard error
// and answers LUNDRA_TIMED_OUT; the caller ignores it, and the first word
// program then fails in its turn and fails the slot, so the board is not
// reported updated. Nothing is written after a wait that failed.
int i_LUNDRA_clearFlash(uint8_t boardIndex, int32_t masterVersion) {
    const bool layoutB = lundra_uses_layout_b(masterVersion);
    const LundraLayout &layout = lundra_layout(masterVersion);
    struct Step {
        uint32_t offset;
        uint32_t value;
    };
    const std::array<Step, 3> stepsA = {{{LUNDRA_A_ERASE_FIRST, LUNDRA_A_ERASE_UNLOCK},
                                         {LUNDRA_A_ERASE_SECOND, LUNDRA_A_ERASE_UNLOCK},
                                         {LUNDRA_A_ERASE_FIRST, LUNDRA_A_ERASE_START}}};
    const std::array<Step, 2> stepsB = {{{layout.flashControl, LUNDRA_B_CMD_ERASE_ARM},
                                         {layout.flashControl, LUNDRA_B_CMD_ERASE_START}}};
    const size_t stepCount = layoutB ? stepsB.size() : stepsA.size();
    // Before the first write the controller may still be busy with an erase
    // that an earlier run started and a power cut or a kill cut off, which
    // runs to its end whatever the host does: that wait has the erase's
    // limit too, but it is not this erase that the user waits for.
    const auto eraseWait = [&](bool eraseSent) {
        const Waited waited = wait_flash_ready(
            boardIndex, masterVersion, eraseSent ? LUNDRA_ERASE_WAIT : LUNDRA_LEFTOVER_ERASE_WAIT,
            eraseSent ? "the flash erase" : "the flash controller to be ready");
        const WaitEnd end = waited.end;
        if (end == WaitEnd::TimedOut && eraseSent) {
            fprintf(stderr, "Warning: board %d: flash erase timed out after %lld s\n", boardIndex,
                    whole_seconds(LUNDRA_ERASE_WAIT.limitUs));
        } else if (end == WaitEnd::TimedOut) {
            fprintf(stderr,
                    "Warning: board %d: flash controller still busy after %lld s; the erase was "
                    "not started\n",
                    boardIndex, whole_seconds(LUNDRA_ERASE_WAIT.limitUs));
        }
        return waited;
    };
    // That earlier erase is counted apart, and only when there was one.
    const Waited leftover = eraseWait(false);
    if (leftover.us > 0) {
        updateFigures.leftoverEraseUs = leftover.us;
    }
    if (leftover.end != WaitEnd::Ready) {
        return LUNDRA_TIMED_OUT;
    }
    const StepClock erase(&updateFigures.eraseUs);
    for (size_t i = 0; i < stepCount; ++i) {
        const Step &step = layoutB ? stepsB[i] : stepsA[i];
        lundra_write(boardIndex, step.offset, step.value);
        const WaitEnd end = eraseWait(true).end;
        if (end != WaitEnd::Ready) {
            // An erase that outlasted its limit may have stopped anywhere. A
            // status that cannot be read tells nothing of the erase, and
            // its own line says so.
            updateFigures.eraseIncomplete = end == WaitEnd::TimedOut;
            return LUNDRA_TIMED_OUT;
        }
    }
    return LUNDRA_OK;
}

// Programs one word (as in the image file); LUNDRA_TIMED_OUT when the
// controller never showed ready.
int i_LUNDRA_writeFlash(uint8_t boardIndex, int32_t masterVersion, int32_t address, uint32_t data) {
    const LundraLayout &layout = lundra_layout(masterVersion);
    const bool layoutB = lundra_uses_layout_b(masterVersion);
    if (!wait_word_ready(boardIndex, masterVersion)) {
        return LUNDRA_TIMED_OUT;
    }
    lundra_write(boardIndex, layout.flashAddress, static_cast<uint32_t>(address));
    if (layoutB) {
        lundra_write(boardIndex, layout.flashData, mirrorUInt32(data));
        lundra_write(boardIndex, layout.flashControl, LUNDRA_B_CMD_PROGRAM);
    } else {
        lundra_write(boardIndex, layout.flashData, data);
    }
    return wait_word_ready(boardIndex, masterVersion) ? LUNDRA_OK : LUNDRA_TIMED_OUT;
}

// The word at `address`, comparable with the image file's word; 0 when the
// controller never showed ready or the data register cannot be read.
uint32_t i_LUNDRA_readFlash(uint8_t boardIndex, int32_t masterVersion, int32_t address) {
    uint32_t word = 0;
    lundra_fetch_word(boardIndex, masterVersion, address, &word);
    return word;
}

// Makes the board load its modules from the flash. The command is written
// even when the modules did not show ready before it: a reload is also how a
// board gets out of a module configuration that hangs. Each wait that runs
// out gets a warning on standard error.
int i_LUNDRA_reloadModules(uint8_t boardIndex, int32_t masterVersion) {
    const LundraLayout &layout = lundra_layout(masterVersion);
    if (!wait_modules_ready(boardIndex, masterVersion,
                            "the modules to be ready for the reload command")) {
        fprintf(stderr,
                "Warning: board %d: modules still not ready after %lld s; writing the reload "
                "command anyway\n",
                boardIndex, whole_seconds(LUNDRA_RELOAD_WAIT.limitUs));
    }
    updateFigures.reloadTaken =
        lundra_write_accepted(boardIndex, layout.moduleControl, LUNDRA_CMD_RELOAD_MODULES);
    if (!wait_modules_ready(boardIndex, masterVersion, "the modules to finish the reload")) {
        fprintf(stderr, "Warning: board %d: modules not ready %lld s after the reload command\n",
                boardIndex, whole_seconds(LUNDRA_RELOAD_WAIT.limitUs));
        return LUNDRA_TIMED_OUT;
    }
    return LUNDRA_OK;
}

int i_LUNDRA_updateModule(uint8_t boardIndex, int32_t masterVersion, uint8_t slot, const char *path,
                          int32_t *flashOffset) {
    // Addresses run in unsigned arithmetic: an oversized image wraps around
    // instead of overflowing.
    const auto start = static_cast<uint32_t>(*flashOffset);
    const ScopedDescriptor image(open_image_file(path));
    if (image.fd < 0) {
        fprintf(stderr, "Error while opening %s: %s\n", path, strerror(errno));
        return LUNDRA_OPEN_FAILED;
    }
    // The image is read twice through this descriptor: one that cannot seek
    // (a pipe) could not be verified, so it is refused before the board is
    // touched.
    const off_t fileSize = lseek(image.fd, 0, SEEK_END);
    if (fileSize < 0 || lseek(image.fd, 0, SEEK_SET) < 0) {
        return lundra_read_error(path);
    }

    ImageWord word;
    ssize_t got = 0;
    uint64_t bytesWritten = 0;
    {
        const StepClock programming(slot_figure(slot, &SlotFigures::programUs));
        while ((got = word.read_next(image.fd)) > 0) {
            const auto address = static_cast<int32_t>(start + static_cast<uint32_t>(bytesWritten));
            if (i_LUNDRA_writeFlash(boardIndex, masterVersion, address, word.value()) !=
                LUNDRA_OK) {
                printf("\rUpdating module %d... failed: flash controller not ready!\n", slot);
                return LUNDRA_TIMED_OUT;
            }
            bytesWritten += LUNDRA_WORD_BYTES;
            print_flush("\rUpdating module %d... %3d%%", slot,
                        progress_percent(bytesWritten, fileSize));
        }
    }
    // A read error must not pass for the end of the image: the image would
    // be reported written and verified while only a part of it was.
    if (got < 0) {
        return lundra_read_error(path);
    }
    printf("\n");

    if (lseek(image.fd, 0, SEEK_SET) < 0) {
        return lundra_read_error(path);
    }
    const StepClock verifying(slot_figure(slot, &SlotFigures::verifyUs));
    uint64_t bytesVerified = 0;
    while ((got = word.read_next(image.fd)) > 0) {
        const auto address = static_cast<int32_t>(start + static_cast<uint32_t>(bytesVerified));
        uint32_t flashWord = 0;
        if (!lundra_fetch_word(boardIndex, masterVersion, address, &flashWord)) {
            printf("\rVerifying module %d... failed: flash controller not ready!\n", slot);
            return LUNDRA_TIMED_OUT;
        }
        if (flashWord != word.value()) {
            printf("\rVerifying module %d... failed!\n", slot);
            return LUNDRA_VERIFY_FAILED;
        }
        bytesVerified += LUNDRA_WORD_BYTES;
        print_flush("\rVerifying module %d... %3d%%", slot,
                    progress_percent(bytesVerified, fileSize));
    }
    if (got < 0) {
        return lundra_read_error(path);
    }
    // A file that changed between the passes has not been verified whole.
    if (bytesVerified != bytesWritten) {
        printf("\rVerifying module %d... failed!\n", slot);
        return LUNDRA_VERIFY_FAILED;
    }
    printf("\n");

    *flashOffset = static_cast<int32_t>(start + static_cast<uint32_t>(bytesVerified));
    return LUNDRA_OK;
}

int i_LUNDRA_readFlashBytes(uint8_t boardIndex, int32_t masterVersion, uint32_t address,
                            uint8_t *bytes, size_t count, size_t *failedAt) {
    for (size_t index = 0; index < count; index += LUNDRA_WORD_BYTES) {
        uint32_t word = 0;
        const WordRead read =
            lundra_read_word(boardIndex, masterVersion,
                             static_cast<int32_t>(address + static_cast<uint32_t>(index)), &word);
        if (read != WordRead::Read) {
            *failedAt = index;
            return read == WordRead::TimedOut ? ZIRN_READ_TIMED_OUT : ZIRN_READ_REFUSED;
        }
        for (size_t byte = 0; byte < LUNDRA_WORD_BYTES && index + byte < count; ++byte) {
            bytes[index + byte] = static_cast<uint8_t>(word >> (8 * byte));
        }
    }
    return ZIRN_READ_OK;
}

// ===========================================================================
// PELLAN: EPCS controller
// ===========================================================================

int i_PELLAN_enableEPCSAccess(int board, uint8_t select) {
    return pellan_write(board, PELLAN_EPCS_SELECT, select);
}

int i_PELLAN_eraseEPCS(int board) {
    return pellan_write(board, PELLAN_EPCS_COMMAND, PELLAN_EPCS_ERASE);
}

int i_PELLAN_eraseEPCSSector(int board) {
    return pellan_write(board, PELLAN_EPCS_COMMAND, PELLAN_EPCS_ERASE_SECTOR);
}

int i_PELLAN_enableEPCSWrite(int board, uint8_t enable) {
    return pellan_write(board, PELLAN_EPCS_COMMAND,
                        enable != 0 ? PELLAN_EPCS_WRITE_MODE : PELLAN_EPCS_LEAVE_MODE);
}

int i_PELLAN_enableEPCSRead(int board, uint8_t enable) {
    return pellan_write(board, PELLAN_EPCS_COMMAND,
                        enable != 0 ? PELLAN_EPCS_READ_MODE : PELLAN_EPCS_LEAVE_MODE);
}

int i_PELLAN_enableEPCSReadCapacity(int board, uint8_t enable) {
    return pellan_write(board, PELLAN_EPCS_COMMAND,
                        enable != 0 ? PELLAN_EPCS_CAPACITY_MODE : PELLAN_EPCS_LEAVE_MODE);
}

int i_PELLAN_reloadFromEPCS(int board) {
    const int result = pellan_write(board, PELLAN_EPCS_COMMAND, PELLAN_EPCS_RELOAD);
    updateFigures.reloadTaken = result == 0;
    return result;
}

int i_PELLAN_writeEPCSByte(int board, uint8_t data) {
    return pellan_write(board, PELLAN_EPCS_DATA, data);
}

int i_PELLAN_readEPCSByte(int board, uint8_t *data) {
    uint32_t value = 0;
    const int result = pellan_read(board, PELLAN_EPCS_DATA, &value);
    if (result == 0) {
        *data = static_cast<uint8_t>(value & 0xFFU);
    }
    return result;
}

int i_PELLAN_getEPCSStatus(int board, uint8_t *busy) {
    uint32_t value = 0;
    const int result = pellan_read(board, PELLAN_EPCS_COMMAND, &value);
    if (result == 0) {
        *busy = static_cast<uint8_t>(value & PELLAN_BUSY_BIT);
    }
    return result;
}

int i_PELLAN_EPCSReadCapacity(int board, uint32_t *capacity) {
    return pellan_read(board, PELLAN_EPCS_DATA, capacity);
}

namespace {

// One read of the EPCS busy bit; a refused read leaves the driver's result
// in `refusal`.
StatusPoll poll_epcs_idle(int board, int &refusal) {
    uint8_t busy = 1;
    const int result = i_PELLAN_getEPCSStatus(board, &busy);
    if (result != 0) {
        refusal = result;
        return StatusPoll::Refused;
    }
    return status_of(busy == 0);
}

// Ready once the EPCS controller is not busy; TimedOut when it stayed busy
// for the bound's limit; Unreadable, at once and with a line on standard
// error, when the driver keeps refusing its status.
template <typename Notice>
WaitEnd wait_epcs_idle(int board, const WaitBound &bound, Notice notice) {
    int refusal = 0;
    const WaitEnd end = poll_until(
                            bound, [&] { return poll_epcs_idle(board, refusal); }, notice)
                            .end;
    if (end == WaitEnd::Unreadable) {
        report_unreadable_status(board, "EPCS controller", PELLAN_EPCS_COMMAND, refusal);
    }
    return end;
}

// The module slot whose image EPCS device `device` holds: device 1 holds
// slot 0's. Device 0 gives no slot (a number past the slots).
unsigned pellan_slot_of(uint8_t device) {
    return device > 0 ? static_cast<unsigned>(device - 1) : ZIRN_MODULE_SLOTS;
}

// The wait for the erase that precedes programming, with its notice and,
// when it runs out, its warning; a device that stayed busy may be partly
// erased.
bool wait_epcs_erased(int board, uint8_t device) {
    std::array<char, 48> what{};
    snprintf(what.data(), what.size(), "the erase of EPCS device %d", device);
    const WaitEnd end = wait_epcs_idle(board, PELLAN_EPCS_ERASE_WAIT, [&](int64_t elapsedUs) {
        print_long_wait(board, what.data(), elapsedUs, PELLAN_EPCS_ERASE_WAIT);
    });
    if (end != WaitEnd::TimedOut) {
        return end == WaitEnd::Ready;
    }
    updateFigures.eraseIncomplete = true;
    fprintf(stderr, "Warning: board %d: erase of EPCS device %d timed out after %lld s\n", board,
            device, whole_seconds(PELLAN_EPCS_ERASE_WAIT.limitUs));
    return false;
}

} // namespace

// 0 once the controller is not busy; -1 when it stayed busy for the limit
// of a byte's wait, or its status cannot be read.
int WaitStatus(int board) {
    return wait_epcs_idle(board, PELLAN_EPCS_BYTE_WAIT, [](int64_t) {}) == WaitEnd::Ready ? 0 : -1;
}

int WriteAndCheckFWEEPROM(int board, const char *path, uint8_t device) {
    ScopedStream image(open_image_stream(path));
    if (!image) {
        return PELLAN_WRITE_OPEN_FAILED;
    }
    i_PELLAN_enableEPCSAccess(board, PELLAN_EPCS_SELECT_NONE);
    i_PELLAN_enableEPCSAccess(board, static_cast<uint8_t>(2 * device + 1));
    const unsigned slot = pellan_slot_of(device);
    {
        const StepClock erase(slot_figure(slot, &SlotFigures::eraseUs));
        i_PELLAN_eraseEPCSSector(board);
        if (!wait_epcs_erased(board, device)) {
            return PELLAN_WRITE_BUSY;
        }
    }

    std::array<uint8_t, PELLAN_BLOCK_SIZE> block{};
    size_t length = 0;
    uint64_t bytesProgrammed = 0;
    {
        const StepClock programming(slot_figure(slot, &SlotFigures::programUs));
        i_PELLAN_enableEPCSWrite(board, 1);
        do {
            length = fread(block.data(), 1, block.size(), image.get());
            if (ferror(image.get()) != 0) {
                return pellan_read_error(path);
            }
            bytesProgrammed += length;
            for (uint64_t i = 0; i < length; ++i) {
                i_PELLAN_writeEPCSByte(board, block[i]);
                if (WaitStatus(board) != 0) {
                    return PELLAN_WRITE_BUSY;
                }
            }
        } while (length == block.size());
        image.reset();
        i_PELLAN_enableEPCSWrite(board, 0);
    }

    const StepClock verifying(slot_figure(slot, &SlotFigures::verifyUs));
    i_PELLAN_enableEPCSRead(board, 1);

    ScopedStream again(open_image_stream(path));
    if (!again) {
        return PELLAN_WRITE_OPEN_FAILED;
    }
    uint64_t bytesVerified = 0;
    do {
        length = fread(block.data(), 1, block.size(), again.get());
        if (ferror(again.get()) != 0) {
            return pellan_read_error(path);
        }
        bytesVerified += length;
        for (uint64_t i = 0; i < length; ++i) {
            // A byte that cannot be read back counts as a mismatch; it shows
            // as 0x00, the value before the read.
            uint8_t got = 0;
            if (i_PELLAN_readEPCSByte(board, &got) != 0 || got != block[i]) {
                printf("WriteAndCheckFWEEPROM: Verification failed at byte %lu (expected 0x%02X, "
                       "got 0x%02X)\n",
                       static_cast<unsigned long>(i), block[i], got);
                return PELLAN_WRITE_MISMATCH;
            }
            if ((i & PELLAN_VERIFY_WAIT_MASK) == PELLAN_VERIFY_WAIT_MASK &&
                WaitStatus(board) != 0) {
                return PELLAN_WRITE_BUSY;
            }
        }
    } while (length == block.size());
    // A file that changed between the passes (or a pipe, which gives its
    // bytes only once) has not been verified whole.
    if (bytesVerified != bytesProgrammed) {
        printf("WriteAndCheckFWEEPROM: Verification failed: %lu bytes read back, %lu "
               "programmed\n",
               static_cast<unsigned long>(bytesVerified),
               static_cast<unsigned long>(bytesProgrammed));
        return PELLAN_WRITE_MISMATCH;
    }
    if (WaitStatus(board) != 0) {
        return PELLAN_WRITE_BUSY;
    }
    again.reset();

    i_PELLAN_enableEPCSRead(board, 0);
    i_PELLAN_enableEPCSAccess(board, PELLAN_EPCS_SELECT_NONE);
    return PELLAN_WRITE_OK;
}

namespace {

// The read-back's wait for the controller, as a read answers it: a status
// the driver keeps refusing is a refused read, not a busy controller.
int pellan_wait_read(int board) {
    switch (wait_epcs_idle(board, PELLAN_EPCS_BYTE_WAIT, [](int64_t) {})) {
    case WaitEnd::Ready:
        return ZIRN_READ_OK;
    case WaitEnd::TimedOut:
        return ZIRN_READ_TIMED_OUT;
    case WaitEnd::Unreadable:
        break;
    }
    return ZIRN_READ_REFUSED;
}

} // namespace

void i_PELLAN_beginEPCSRead(int board, uint8_t device) {
    i_PELLAN_enableEPCSAccess(board, PELLAN_EPCS_SELECT_NONE);
    i_PELLAN_enableEPCSAccess(board, static_cast<uint8_t>(2 * device + 1));
    i_PELLAN_enableEPCSRead(board, 1);
}

int i_PELLAN_readEPCSBytes(int board, uint64_t position, uint8_t *bytes, size_t count,
                           size_t *failedAt) {
    for (size_t index = 0; index < count; ++index) {
        if (i_PELLAN_readEPCSByte(board, &bytes[index]) != 0) {
            *failedAt = index;
            return ZIRN_READ_REFUSED;
        }
        // The same rhythm as the update's read-back: after every 64th byte
        // of the device, the controller is given time to catch up.
        if (((position + index) & PELLAN_VERIFY_WAIT_MASK) == PELLAN_VERIFY_WAIT_MASK) {
            if (const int waited = pellan_wait_read(board); waited != ZIRN_READ_OK) {
                *failedAt = index;
                return waited;
            }
        }
    }
    return ZIRN_READ_OK;
}

int i_PELLAN_getEPCSCapacity(int board, uint8_t device, uint32_t *capacity) {
    i_PELLAN_enableEPCSAccess(board, PELLAN_EPCS_SELECT_NONE);
    i_PELLAN_enableEPCSAccess(board, static_cast<uint8_t>(2 * device + 1));
    i_PELLAN_enableEPCSReadCapacity(board, 1);
    const int result = i_PELLAN_EPCSReadCapacity(board, capacity);
    i_PELLAN_enableEPCSReadCapacity(board, 0);
    i_PELLAN_enableEPCSAccess(board, PELLAN_EPCS_SELECT_NONE);
    return result == 0 ? ZIRN_READ_OK : ZIRN_READ_REFUSED;
}

int i_PELLAN_endEPCSRead(int board, bool complete) {
    const int result = complete ? pellan_wait_read(board) : ZIRN_READ_OK;
    // Whatever happened, the controller is left as an update leaves it.
    i_PELLAN_enableEPCSRead(board, 0);
    i_PELLAN_enableEPCSAccess(board, PELLAN_EPCS_SELECT_NONE);
    return result;
}

// ===========================================================================
// PELLAN: module load and update
// ===========================================================================

int get_load_module_busy_bit(int board, uint8_t *busy) {
    uint32_t value = 0;
    const int result = pellan_read(board, PELLAN_LOAD_CONTROL, &value);
    *busy = static_cast<uint8_t>(value & PELLAN_BUSY_BIT);
    return result == 0 ? 0 : -1;
}

int get_load_module_status(int board, uint8_t slot, uint8_t *status) {
    if (slot > PELLAN_MAX_SLOT) {
        *status = PELLAN_STATUS_NONE; // the register has no byte for it
        return -1;
    }
    uint32_t value = 0;
    const int result = pellan_read(board, PELLAN_LOAD_STATUS, &value);
    *status = static_cast<uint8_t>((value >> (8U * slot)) & 0xFFU);
    return result == 0 ? 0 : -1;
}

int wait_status_timeout(int board, int64_t seconds, uint8_t slot, uint8_t *status) {
    *status = PELLAN_STATUS_NONE;
    constexpr int64_t microsPerSecond = 1000000;
    const int64_t limit =
        seconds > INT64_MAX / microsPerSecond ? INT64_MAX : seconds * microsPerSecond;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        uint8_t busy = 0;
        get_load_module_busy_bit(board, &busy);
        if (busy == 0) {
            get_load_module_status(board, slot, status);
            if (*status != PELLAN_STATUS_NONE && *status != PELLAN_STATUS_LOADED) {
                printf("wait_status_timeout: Module %d status changed to 0x%x\n", slot, *status);
            }
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t elapsed =
            (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * microsPerSecond +
            (static_cast<int64_t>(now.tv_nsec) - start.tv_nsec) / 1000;
        if (elapsed >= limit) {
            note_wait(WaitKind::Load, elapsed, limit, WaitEnding::RanOut);
            printf("wait_status_timeout: Timeout exceeded for module %d (elapsed=%ld us)\n", slot,
                   static_cast<long>(elapsed));
            return -1;
        }
        sleep_microseconds(PELLAN_LOAD_POLL_US);
        if (*status != PELLAN_STATUS_NONE) {
            note_wait(WaitKind::Load, elapsed, limit);
            return 0;
        }
    }
}

int i_PELLAN_LoadModule(int board, uint8_t slot, uint8_t *loadResult) {
    if (slot > PELLAN_MAX_SLOT) {
        printf("i_PELLAN_LoadModule: Invalid module index %d (max 3)\n", slot);
        *loadResult = PELLAN_LOAD_BAD_SLOT;
        return 0;
    }
    uint8_t busy = 0;
    get_load_module_busy_bit(board, &busy);
    if (busy != 0) {
        printf("i_PELLAN_LoadModule: Module %d is busy, cannot load\n", slot);
        *loadResult = PELLAN_LOAD_BUSY;
        return 0;
    }
    const StepClock loading(slot_figure(slot, &SlotFigures::loadUs));
    pellan_write(board, PELLAN_LOAD_CONTROL,
                 (static_cast<uint32_t>(slot) << PELLAN_LOAD_SLOT_SHIFT) | PELLAN_LOAD_START);

    uint8_t status = PELLAN_STATUS_NONE;
    if (wait_status_timeout(board, PELLAN_LOAD_LIMIT_S, slot, &status) != 0) {
        printf("i_PELLAN_LoadModule: Timeout waiting for module %d status\n", slot);
        *loadResult = PELLAN_LOAD_TIMEOUT;
        return 0;
    }
    if ((status & PELLAN_STATUS_ERROR) != 0) {
        printf("i_PELLAN_LoadModule: Module %d load error (bit 1 set)\n", slot);
        *loadResult = PELLAN_LOAD_ERROR;
    } else if ((status & PELLAN_STATUS_LOADED) != 0) {
        *loadResult = PELLAN_LOAD_OK;
    } else if (status == PELLAN_STATUS_FIRMWARE_BUG) {
        printf("i_PELLAN_LoadModule: Module %d status 0x20 (firmware bug - treating as success)\n",
               slot);
        *loadResult = PELLAN_LOAD_OK;
    } else {
        printf("i_PELLAN_LoadModule: Module %d unexpected status: 0x%x\n", slot, status);
        *loadResult = status;
    }
    return 0;
}

// The second parameter stands where the other engines take the board type
// or master version; the PELLAN engine has no use for it.
int i_PELLAN_updateModule(int board, int32_t /*boardAgain*/, uint8_t slot, const char *path) {
    printf("\n");
    printf("i_PELLAN_updateModule: Starting module %d update with file %s\n", slot, path);
    // The image write shows no progress and takes a while: show the user
    // what runs.
    fflush(stdout);
    const int written = WriteAndCheckFWEEPROM(board, path, static_cast<uint8_t>(slot + 1));
    if (written != PELLAN_WRITE_OK) {
        return written;
    }
    uint8_t loadResult = 0;
    i_PELLAN_LoadModule(board, slot, &loadResult);
    if (loadResult != PELLAN_LOAD_OK) {
        return pellan_load_failure(slot, loadResult);
    }
    printf("i_PELLAN_updateModule: Module %d update completed successfully\n", slot);
    return 0;
}

int64_t lundra_erase_healthy_max_us() {
    return LUNDRA_ERASE_WAIT.healthyMaxUs;
}

int64_t pellan_erase_healthy_max_us() {
    return PELLAN_EPCS_ERASE_WAIT.healthyMaxUs;
}

int64_t lundra_erase_limit_us() {
    return LUNDRA_ERASE_WAIT.limitUs;
}

int64_t pellan_erase_limit_us() {
    return PELLAN_EPCS_ERASE_WAIT.limitUs;
}
