// zirnsim: the board driver. It decodes the six requests of the driver's
// contract exactly as the kernel driver does, applies the generic faults of
// the rack description, charges each request's time to the clock and traces
// it; the board model behind it carries out the register accesses.
#ifndef ZIRNSIM_DRIVER_H
#define ZIRNSIM_DRIVER_H

#include "board.h"
#include "trace.h"

#include <array>
#include <cstdint>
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

// Generic faults of a board, from its `faults` map:
//   missing=1                the device node does not exist
//   refuse=KIND[,KIND...]    requests of these kinds (trace names MODULES_ID,
//                            BOARD_TYPE, READ, WRITE, RAW_READ, RAW_WRITE) fail
//                            with EIO, their record untouched
//   refuse_after=N           ... but only after N of them succeeded in this process
//   positive_result=N        requests are carried out and answer N (> 0)
//   fail_read=OFF[,OFF...]   register reads of these offsets fail with EIO
struct DriverFaults {
    bool missing = false;
    std::array<bool, kRequestKinds> refuse{};
    uint64_t refuse_after = 0;
    int positive_result = 0; // 0: the driver answers 0 as it should
    std::vector<uint32_t> fail_read;
};
// Throws std::invalid_argument on a malformed value or an unknown kind.
DriverFaults parse_driver_faults(const Settings &settings);

// What the driver keeps per board while a process runs.
struct DriverBoard {
    DriverFaults faults;
    std::array<uint64_t, kRequestKinds> completed{}; // successful requests per kind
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

} // namespace zirnsim

#endif // ZIRNSIM_DRIVER_H
