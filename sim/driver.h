// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: the board driver. It decodes the six requests of the driver's
// contract exactly as the kernel driver does, applies the generic faults of
// the rack description, charges each request's time to the clock and traces
// it; the board model behind it carries out the register accesses.
#ifndef ZIRNSIM_DRIVER_H
#define ZIRNSIM_DRIVER_H

#include "board.h"
#include "trace.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zirnsim {

class Rack;

// Request numbers of the board family's driver: type 'A', size field 8
// whatever the argument's length. Numbers 60 and 61 exist in two encodings
// that differ only in their direction bits; both are taken alike.
inline constexpr unsigned long kDriverGetModulesId = 0x8008411DUL; // nr 29, read
inline constexpr unsigned long kDriverGetBoardType = 0x4008413EUL; // nr 62, write
inline constexpr unsigned long kDriverRead = 0xC008413DUL;         // nr 61, read/write
inline constexpr unsigned long kDriverWrite = 0xC008413CUL;        // nr 60, read/write
inline constexpr unsigned long kDriverRawRead = 0x4008413DUL;      // nr 61, write
inline constexpr unsigned long kDriverRawWrite = 0x4008413CUL;     // nr 60, write

// What each request moves through its argument.
inline constexpr size_t kDriverModuleIdsBytes = 16;   // four ids, slot 0 first
inline constexpr size_t kDriverBoardTypeBytes = 4;    // one 32-bit word
inline constexpr size_t kDriverReadRecordBytes = 12;  // bar, width, offset
inline constexpr size_t kDriverWriteRecordBytes = 16; // bar, width, offset, value
inline constexpr size_t kDriverReadResultBytes = 4;   // the value, into word 1

// Which request a number is; Request::Unknown for every other number.
Request classify_request(unsigned long number);

// Generic faults of a board, from its `faults` map (the keys and their
// ranges: the rows of kSettingRows that every board takes):
//   missing=1                the device node does not exist
//   open_denied=1            the device node exists, but opening it fails with
//                            EACCES: a user outside the node's group
//   node_owner_only=1        the device node's mode is 0600, not 0660
//   refuse=KIND[,KIND...]    requests of these kinds (trace names MODULES_ID,
//                            BOARD_TYPE, READ, WRITE, RAW_READ, RAW_WRITE) fail
//                            with EIO, their record untouched
//   refuse_after=N           ... but only after N of them succeeded in this process
//   positive_result=N        requests are carried out and answer N (> 0)
//   fail_read=OFF[,OFF...]   register reads of these offsets fail with EIO
//   stuck_bits=OFF:MASK:VALUE[,...]
//                            register reads of OFF answer the bits of MASK as
//                            they are in VALUE, whatever the board drives: a
//                            status line stuck at 0 or at 1
//   chaos_seed=N             every register read answers what a generator
//                            seeded with N chooses (ChaosSource::seeded): a
//                            board gone mad, to prove that every wait ends
//   kill_after=N             the process is killed (SIGKILL) as it makes its
//                            request N + 1 to this board: an update cut off
//                            at a chosen point, as by a power cut or a kill
//   signal_after=N           the process gets the signal `signal` as it makes
//                            its request N + 1 to this board, once; the
//                            request is then made as usual (or, for STOP,
//                            when the process is continued)
//   wall_step=S              the wall clock steps by S seconds (back when
//                            negative), the monotonic clock not, as the
//   wall_step_after=N        process makes its request N + 1 to this board
//                            (default 0), once: a clock set by hand or by NTP
//   signal=NAME              INT, TERM, HUP, QUIT, PIPE, STOP or TSTP
//                            (default TERM): an operator's Ctrl-C, a closed
//                            terminal, a service manager, a reader gone
//                            away, a process held still while a test looks
//                            at it, or Ctrl-Z (which the kernel drops in an
//                            orphaned process group)
//
// Register reads pass through these in order: the board, fail_read,
// stuck_bits, chaos.
struct StuckBits {
    uint32_t offset = 0;
    uint32_t mask = 0;
    uint32_t value = 0;
};

struct DriverFaults {
    bool missing = false;
    bool open_denied = false;
    bool node_owner_only = false;
    std::array<bool, kRequestKinds> refuse{};
    uint64_t refuse_after = 0;
    int positive_result = 0; // 0: the driver answers 0 as it should
    std::vector<uint32_t> fail_read;
    std::vector<StuckBits> stuck_bits;
    std::optional<uint64_t> chaos_seed;
    std::optional<uint64_t> kill_after;
    std::optional<uint64_t> signal_after;
    int signal = SIGTERM;
    std::optional<int64_t> wall_step; // seconds
    uint64_t wall_step_after = 0;
};
// Throws std::invalid_argument on a malformed value or an unknown kind.
DriverFaults parse_driver_faults(const Settings &settings);

// What a chaos board does to one register read.
enum class ChaosAction : uint8_t {
    Replace, // the read answers the record's value
    Xor,     // ... the board's value xor the record's
    Or,      // ... the board's value or the record's: lines stuck at 1
    Fail,    // the read fails (EIO)
};

// One step of a chaos script: after `gap` reads that the board answers
// itself, `repeat` reads in a row get `action` with `value` (a long repeat
// is a status stuck for a while, or for good).
struct ChaosRecord {
    uint64_t gap = 0;
    ChaosAction action = ChaosAction::Replace;
    uint32_t value = 0;
    uint64_t repeat = 1;
};

// The register reads of a chaos board: a script of records, drawn from a
// seeded generator (endless) or decoded from bytes that a test feeds, such
// as a fuzzer's input (it ends with the bytes; later reads are the board's).
//
// Bytes: 8 per record, a shorter rest is ignored.
//   byte 0     bits 1..0: the action (0 Replace, 1 Xor, 2 Or, 3 Fail);
//              bits 7..4: gap shift S
//   bytes 1-2  gap G, little-endian: the gap is G << S reads
//   bytes 3-6  the value, little-endian
//   byte 7     repeat exponent E: the record holds for 1 << min(E, 24) reads
// The generator: no gaps, so every read is the generator's; a fresh value
// for most reads, runs of the same value from a few reads up to four
// million (a bit stuck for longer than any time limit of the tool), and one
// read in sixteen failing.
class ChaosSource {
  public:
    static ChaosSource seeded(uint64_t seed);
    static ChaosSource from_bytes(std::span<const uint8_t> bytes);

    // Applies the script to one read: `value` holds the board's answer
    // (`ok` false when the board failed the read) and receives the answer
    // that goes to the tool. False when the read fails.
    bool apply(bool ok, uint32_t &value);

  private:
    bool next_record();

    bool generated_ = false;
    uint64_t state_ = 0;         // generator state
    std::vector<uint8_t> bytes_; // fed bytes
    size_t position_ = 0;        // next record's first byte
    ChaosRecord record_;
    bool has_record_ = false;
};

// What the driver keeps per board while a process runs.
struct DriverBoard {
    DriverFaults faults;
    std::array<uint64_t, kRequestKinds> completed{}; // successful requests per kind
    uint64_t requests = 0;                           // every request, for kill_after
    std::optional<ChaosSource> chaos{};              // from chaos_seed, made at the first read
};

// What the driver keeps per rack: the read that the last request made, to
// recognise an idle poll (see driver.cpp).
struct DriverPoll {
    bool valid = false;
    uint8_t board = 0;
    Request request = Request::Unknown;
    uint32_t bar = 0;
    uint32_t width = 0;
    uint32_t offset = 0;
    uint64_t repeats = 0;
};

// Everything one request works on: the board's model and context, what the
// driver keeps for the board, and what it keeps for the rack.
struct DriverTarget {
    uint8_t index;
    BoardModel &model;
    const BoardContext &context;
    DriverBoard &board;
    DriverPoll &poll;
};

// One ioctl on a board's device node: answers 0 when carried out (or the
// positive_result fault), else -1 with errno set: EFAULT for a null
// argument, ENOTTY for a number that is not a request of the driver, EIO
// when the board or a fault refuses. Outputs are written only on success.
int driver_request(const DriverTarget &target, unsigned long number, void *argument);

// The same on board `index` of a rack; ENODEV when the rack has no such board.
int driver_ioctl(Rack &rack, uint8_t index, unsigned long number, void *argument);

// The cost of one request: parts::kRequestCost, or more for the repeats of
// an idle poll. Exposed for tests.
Nanos idle_poll_cost(uint64_t repeats);

// Feeds bytes as the chaos script (ChaosSource::from_bytes) of the register
// reads of every board, from the next read on, in place of any chaos_seed;
// once the bytes are used up the boards answer for themselves. An empty
// span ends the feed. The testing API's feed_chaos: a fuzzer's way in.
void driver_feed_chaos(std::span<const uint8_t> bytes);

} // namespace zirnsim

#endif // ZIRNSIM_DRIVER_H
