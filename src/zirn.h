// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Shared declarations of setzirn: the board driver contract, board access,
// the board reports and the three programming engines.
//
// Kept verbatim on purpose: the function names of the board family's
// established API (i_KORVEL_..., i_LUNDRA_..., i_PELLAN_..., INP, INPDW,
// OUTPDW, WriteAndCheckFWEEPROM, WaitStatus, mirrorUInt32) and its globals
// with their odd spellings (ul_ReadFilleBufferSize, i_KORVEL_ProgrammFlash),
// the result codes' values, the help text and every message the tool
// prints, down to "Too much -f option", "PELLANasKORVEL", "b_TestWriteCpt"
// and the missing line ends of some failure lines. Scripts in the plants
// match on these texts and codes, and other tools of the board family call
// the functions by these names: tidying one up breaks them.
#ifndef SETZIRN_ZIRN_H
#define SETZIRN_ZIRN_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------
// Board driver contract. One character device per board, /dev/korvel_N, and
// six ioctl requests of type 'A'. The numbers are sent exactly as the driver
// defines them; all carry 8 in the size field whatever the argument's length.
// ---------------------------------------------------------------------------

inline constexpr unsigned long IOCTL_GET_MODULES_ID = 0x8008411DUL; // read, nr 29
inline constexpr unsigned long IOCTL_GET_BOARD_TYPE = 0x4008413EUL; // write, nr 62
inline constexpr unsigned long IOCTL_READ = 0xC008413DUL;           // read/write, nr 61
inline constexpr unsigned long IOCTL_WRITE = 0xC008413CUL;          // read/write, nr 60
inline constexpr unsigned long IOCTL_RAW_READ = 0x4008413DUL;       // write, nr 61
inline constexpr unsigned long IOCTL_RAW_WRITE = 0x4008413CUL;      // write, nr 60

inline constexpr const char *ZIRN_DEVICE_NODE_FORMAT = "/dev/korvel_%u";
inline constexpr unsigned ZIRN_MAX_BOARDS = 16;
inline constexpr unsigned ZIRN_MODULE_SLOTS = 4;

// The image paths of an update, one per module slot: one path and its
// terminating zero byte each.
inline constexpr size_t IMAGE_PATH_SIZE = 256;
using ImagePaths = std::array<std::array<char, IMAGE_PATH_SIZE>, ZIRN_MODULE_SLOTS>;

// Argument record of the register requests. On a completed read the driver
// puts the value into `bar`; IOCTL_RAW_READ hands over the first three words
// only.
struct RegisterAccess {
    uint32_t bar;
    uint32_t width;
    uint32_t offset;
    uint32_t value;
};
static_assert(sizeof(RegisterAccess) == 16, "the driver expects four packed 32-bit words");

inline constexpr uint32_t ZIRN_BAR_REGISTERS = 0; // LUNDRA and PELLAN registers
inline constexpr uint32_t ZIRN_BAR_LOCAL_BUS = 1; // KORVEL local bus
inline constexpr uint32_t ZIRN_WIDTH_BYTE = 1;
inline constexpr uint32_t ZIRN_WIDTH_DWORD = 4;

// Board types as the driver reports them.
inline constexpr uint32_t BOARD_TYPE_KORVEL_10K10 = 0;
inline constexpr uint32_t BOARD_TYPE_KORVEL_10K20 = 1;
inline constexpr uint32_t BOARD_TYPE_DORVAK = 2;
inline constexpr uint32_t BOARD_TYPE_LUNDRA = 3;
inline constexpr uint32_t BOARD_TYPE_PELLAN = 4;
inline constexpr unsigned ZIRN_BOARD_TYPE_COUNT = 5;

// The names of each board type: as the reports print it, and as one word
// for the audit records.
struct BoardTypeName {
    std::string_view printed;
    std::string_view audit;
};
inline constexpr std::array<BoardTypeName, ZIRN_BOARD_TYPE_COUNT> BOARD_TYPE_NAMES = {{
    {"KORVEL 10K10", "KORVEL-10K10"},
    {"KORVEL 10K20", "KORVEL-10K20"},
    {"DORVAK", "DORVAK"},
    {"LUNDRA", "LUNDRA"},
    {"PELLAN (KORVEL compatibility mode)", "PELLAN"},
}};

// The two KORVEL sizes, the boards whose flash the KORVEL engine writes. The
// engine's functions take the type as an int, as the update run hands it.
constexpr bool is_korvel(int boardType) {
    return boardType == static_cast<int>(BOARD_TYPE_KORVEL_10K10) ||
           boardType == static_cast<int>(BOARD_TYPE_KORVEL_10K20);
}

// The board types the tool writes: both KORVEL sizes, LUNDRA and PELLAN.
constexpr bool is_served_board_type(uint32_t boardType) {
    return is_korvel(static_cast<int>(boardType)) || boardType == BOARD_TYPE_LUNDRA ||
           boardType == BOARD_TYPE_PELLAN;
}

// A byte of a module id that reads as a character: an erased slot (0xFF) or
// a zeroed one does not.
constexpr bool is_printable_ascii(char c) {
    constexpr char FIRST_PRINTABLE = 0x20;
    constexpr char DELETE = 0x7F;
    return c >= FIRST_PRINTABLE && c < DELETE;
}

// Master version register of LUNDRA and PELLAN boards (BAR 0).
inline constexpr uint32_t LUNDRA_MASTER_VERSION_OFFSET = 0x400;

// Image files are opened, read and closed within one operation; these close
// them on every path out of it.
struct ScopedDescriptor {
    int fd;
    explicit ScopedDescriptor(int descriptor) : fd(descriptor) {}
    ~ScopedDescriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    ScopedDescriptor(const ScopedDescriptor &) = delete;
    ScopedDescriptor &operator=(const ScopedDescriptor &) = delete;
};

struct StreamCloser {
    void operator()(FILE *stream) const { std::fclose(stream); }
};
using ScopedStream = std::unique_ptr<FILE, StreamCloser>;

// ---------------------------------------------------------------------------
// Board access (common_zirn)
// ---------------------------------------------------------------------------

// Open descriptor per board index: 0 never opened, -1 last open failed.
extern int _boards[ZIRN_MAX_BOARDS]; // NOLINT(bugprone-reserved-identifier)
// Why the last open of a board's node failed (its errno); 0 when the node is
// open or was never tried.
extern int _boardOpenErrors[ZIRN_MAX_BOARDS]; // NOLINT(bugprone-reserved-identifier)

int i_KORVEL_GetBoardFileDescriptor(uint8_t boardIndex);

// The device node of a board, "/dev/korvel_N".
std::string board_node_path(uint8_t boardIndex);
// The group that owns a board's device node, when its mode lets that group
// read and write the node; nothing when it does not, or when the node
// cannot be examined.
std::optional<gid_t> board_node_group(uint8_t boardIndex);
int i_KORVEL_GetBoardType(uint8_t boardIndex, uint32_t *boardType);
int i_KORVEL_GetModulesId(uint8_t boardIndex, uint32_t *moduleIds);
int i_KORVEL_Read(uint8_t boardIndex, uint32_t bar, uint32_t width, uint32_t offset,
                  uint32_t *value);
int i_KORVEL_Write(uint8_t boardIndex, uint32_t bar, uint32_t width, uint32_t offset,
                   uint32_t value);

// Sleeps the whole time even when a signal arrives meanwhile: the hardware
// needs the time whatever else happens.
void sleep_microseconds(useconds_t microseconds);

// Module image size check.
extern const uint32_t uiDefaultRbfFileSize[ZIRN_BOARD_TYPE_COUNT];
int i_KORVEL_CheckRBFFileSize(int32_t boardType, const char *path);

// The module ids of a board's four slots, as the driver reports them.
using ModuleIds = std::array<uint32_t, ZIRN_MODULE_SLOTS>;

// ---------------------------------------------------------------------------
// Board reports (setzirn)
// ---------------------------------------------------------------------------

// Longest description: "Pulse Width Modulation Version x.y" and its zero byte.
inline constexpr unsigned MODULE_DESCRIPTION_SIZE = 35;

// Module ids: function code in bits 31..16, version characters below it.
inline constexpr unsigned MODULE_ID_CODE_SHIFT = 16;
inline constexpr unsigned MODULE_ID_MAJOR_SHIFT = 8;
// The master version as the reports show it: major and minor digit.
inline constexpr int MASTER_VERSION_DIGIT_BASE = 10;

void print_board_type(uint8_t boardIndex, uint32_t boardType);
int get_module_description_string(uint32_t moduleId, char *text);
void print_function_modules(uint8_t boardIndex);
// The same report; answers the ids it showed, none when the module id
// request failed.
std::optional<ModuleIds> report_function_modules(uint8_t boardIndex);
int i_LUNDRA_getMasterVersion(uint8_t boardIndex);
int uses_lundra_flash_logic(int boardType);

// The name of a board type as the reports print it ("Unknown" outside the
// table), and the description of a function code without its version
// (nullptr for a code outside the table).
std::string_view board_type_name(uint32_t boardType);
const char *module_function_name(uint16_t code);

// What the engines' read paths answer, for the verification.
inline constexpr int ZIRN_READ_OK = 0;
inline constexpr int ZIRN_READ_REFUSED = -1;   // the driver refused a request of the read
inline constexpr int ZIRN_READ_TIMED_OUT = -2; // the memory's controller never showed ready

// ---------------------------------------------------------------------------
// KORVEL engine (functions_korvel)
// ---------------------------------------------------------------------------

inline constexpr uint32_t KORVEL_FLASH_BUFFER_SIZE = 800000; // 0xC3500
// Bytes read from one image file: a longer image is programmed up to there.
inline constexpr size_t KORVEL_IMAGE_READ_MAX = 200000;

// Results of the KORVEL functions. 0 is success everywhere; the negative
// codes mean what the function's own list says, so one number stands for
// different failures in different functions.
inline constexpr int KORVEL_NO_BOARD = -1; // the board's descriptor is not open
// Erase, byte program and completion poll: the flash never showed completion
// within the time limit, or reported its own time-out (DQ5).
inline constexpr int KORVEL_POLL_FAILED = -2;
// i_KORVEL_updateModule
inline constexpr int KORVEL_UPDATE_OPEN_FAILED = -1;
inline constexpr int KORVEL_UPDATE_PROGRAM_FAILED = -2;
inline constexpr int KORVEL_UPDATE_PREPARE_FAILED = -3;
inline constexpr int KORVEL_UPDATE_READ_FAILED = -4;
inline constexpr int KORVEL_UPDATE_VERIFY_FAILED = -5;
// i_KORVEL_ProgrammFlash and i_KORVEL_ReadFlash
inline constexpr int KORVEL_RANGE_EMPTY = -2;         // start not below end
inline constexpr int KORVEL_RANGE_PAST_BUFFER = -3;   // end beyond the image read
inline constexpr int KORVEL_PROGRAM_BYTE_FAILED = -4; // a byte failed five attempts
// i_KORVEL_CompareReadWriteFlash
inline constexpr int KORVEL_COMPARE_RANGE_EMPTY = -1;
inline constexpr int KORVEL_COMPARE_PAST_BUFFER = -2;
inline constexpr int KORVEL_COMPARE_MISMATCH = -3;
// i_KORVEL_TestIfFlexLoadOk: the configuration status never left "loading".
inline constexpr int KORVEL_FPGA_LOAD_FAILED = -3;

extern uint8_t b_ProgressSelection;
extern uint8_t b_WriteFlashBuffer[KORVEL_FLASH_BUFFER_SIZE];
extern uint8_t b_ReadFlashBuffer[KORVEL_FLASH_BUFFER_SIZE];
extern uint8_t *pb_WriteFlashBuffer;
extern uint8_t *pb_ReadFlashBuffer;
extern uint32_t ul_ReadFilleBufferSize;
extern uint32_t ul_FlashStartAddress;

int i_KORVEL_clearFlash(uint8_t boardIndex, int boardType);
int i_KORVEL_Write1ByteToFlash(int descriptor, int boardType, uint32_t address, uint8_t data);
int i_KORVEL_PrepareToReadFlash(int descriptor, int boardType);
int i_KORVEL_PollingFlash(int descriptor, int boardType, uint8_t mode, int data);

int i_KORVEL_updateModule(uint8_t boardIndex, int boardType, uint8_t slot, const char *path,
                          int32_t *flashOffset);
int i_KORVEL_ProgrammFlash(int descriptor, int boardType, uint32_t start, uint32_t end,
                           uint32_t *errorAddress);
int i_KORVEL_ReadFlash(int descriptor, int boardType, uint32_t start, uint32_t end);
int i_KORVEL_CompareReadWriteFlash(uint32_t start, uint32_t end, uint32_t *errorIndex);
int i_KORVEL_reloadModules(uint8_t boardIndex, int boardType);
// Reads `count` flash bytes from `address` on, in read mode (see
// i_KORVEL_PrepareToReadFlash), into `bytes`. ZIRN_READ_OK, or
// ZIRN_READ_REFUSED with the index of the byte in `failedAt`; a byte whose
// read was refused is never taken for the flash's.
int i_KORVEL_ReadFlashBytes(int descriptor, uint32_t address, uint8_t *bytes, uint32_t count,
                            uint32_t *failedAt);
int i_KORVEL_ReloadFlashToFlex(int descriptor, int boardType);
int i_KORVEL_TestIfFlexLoadOk(int descriptor, int boardType);
int i_KORVEL_PollingConfDoneBit(int descriptor);

// ---------------------------------------------------------------------------
// LUNDRA engine (functions_lundra)
// ---------------------------------------------------------------------------

// Results of i_LUNDRA_updateModule.
inline constexpr int LUNDRA_OK = 0;
inline constexpr int LUNDRA_OPEN_FAILED = -1; // also when the image cannot be read
inline constexpr int LUNDRA_VERIFY_FAILED = -2;
inline constexpr int LUNDRA_TIMED_OUT = -3; // the flash controller never showed ready

uint32_t mirrorUInt32(uint32_t value);
int i_LUNDRA_isFlashReady(uint8_t boardIndex, int32_t masterVersion);
int i_LUNDRA_isModuleReady(uint8_t boardIndex, int32_t masterVersion);
int i_LUNDRA_clearFlash(uint8_t boardIndex, int32_t masterVersion);
int i_LUNDRA_writeFlash(uint8_t boardIndex, int32_t masterVersion, int32_t address, uint32_t data);
uint32_t i_LUNDRA_readFlash(uint8_t boardIndex, int32_t masterVersion, int32_t address);
int i_LUNDRA_reloadModules(uint8_t boardIndex, int32_t masterVersion);
int i_LUNDRA_updateModule(uint8_t boardIndex, int32_t masterVersion, uint8_t slot, const char *path,
                          int32_t *flashOffset);
// Reads `count` bytes of the flash from `address` on (a word boundary),
// word by word through the controller's read cycle, into `bytes` in file
// order: of a last word that the count cuts, only the bytes it needs.
// ZIRN_READ_OK, ZIRN_READ_REFUSED or ZIRN_READ_TIMED_OUT, with the index of
// the failing word's first byte in `failedAt`.
int i_LUNDRA_readFlashBytes(uint8_t boardIndex, int32_t masterVersion, uint32_t address,
                            uint8_t *bytes, size_t count, size_t *failedAt);

// ---------------------------------------------------------------------------
// PELLAN engine (functions_lundra). The board argument is the board index.
// ---------------------------------------------------------------------------

// Results of WriteAndCheckFWEEPROM, which i_PELLAN_updateModule passes on
// when the write fails.
inline constexpr int PELLAN_WRITE_OK = 1;
inline constexpr int PELLAN_WRITE_OPEN_FAILED = -1; // also when it cannot be read
inline constexpr int PELLAN_WRITE_BUSY = -2;
inline constexpr int PELLAN_WRITE_MISMATCH = -3;

// Load results of i_PELLAN_LoadModule; any other value is the status byte
// that the board reported.
inline constexpr uint8_t PELLAN_LOAD_OK = 1;
inline constexpr uint8_t PELLAN_LOAD_ERROR = 2;
inline constexpr uint8_t PELLAN_LOAD_BUSY = 4;
inline constexpr uint8_t PELLAN_LOAD_TIMEOUT = 5;
inline constexpr uint8_t PELLAN_LOAD_BAD_SLOT = 6;

// i_PELLAN_updateModule's result when a slot's image was written but did
// not load: the slot number plus one in the hundreds, the load result below
// (slot 1, load timeout: -205; slot 2, a status byte 0x02: -302).
inline constexpr int PELLAN_LOAD_FAILURE_SLOT_FACTOR = 100;
constexpr int pellan_load_failure(uint8_t slot, uint8_t loadResult) {
    return -(PELLAN_LOAD_FAILURE_SLOT_FACTOR * (slot + 1) + loadResult);
}
static_assert(pellan_load_failure(1, PELLAN_LOAD_TIMEOUT) == -205);

int i_PELLAN_enableEPCSAccess(int board, uint8_t select);
int i_PELLAN_eraseEPCS(int board);
int i_PELLAN_eraseEPCSSector(int board);
int i_PELLAN_enableEPCSWrite(int board, uint8_t enable);
int i_PELLAN_enableEPCSRead(int board, uint8_t enable);
int i_PELLAN_enableEPCSReadCapacity(int board, uint8_t enable);
int i_PELLAN_reloadFromEPCS(int board);
int i_PELLAN_writeEPCSByte(int board, uint8_t data);
int i_PELLAN_readEPCSByte(int board, uint8_t *data);
int i_PELLAN_getEPCSStatus(int board, uint8_t *busy);
int i_PELLAN_EPCSReadCapacity(int board, uint32_t *capacity);
int WaitStatus(int board);
int WriteAndCheckFWEEPROM(int board, const char *path, uint8_t device);
// Reading an EPCS device back: select it and enter read mode (the device
// then delivers its bytes from the first on), read the next bytes, and
// leave read mode and the device. `position` is the device offset of the
// first byte read, for the controller waits that the read-back makes after
// every 64th byte. The read answers ZIRN_READ_OK, ZIRN_READ_REFUSED or
// ZIRN_READ_TIMED_OUT with the index of the failing byte in `failedAt`;
// the end, when the read went through, first waits for the controller
// (ZIRN_READ_TIMED_OUT when it stays busy).
void i_PELLAN_beginEPCSRead(int board, uint8_t device);
int i_PELLAN_readEPCSBytes(int board, uint64_t position, uint8_t *bytes, size_t count,
                           size_t *failedAt);
int i_PELLAN_endEPCSRead(int board, bool complete);
// The capacity of EPCS device `device` as its controller's capacity mode
// tells it (in bytes): the device selected, the mode entered, the value
// read, the mode left and no device selected. ZIRN_READ_OK with the value
// in `capacity`, or ZIRN_READ_REFUSED with `capacity` untouched.
int i_PELLAN_getEPCSCapacity(int board, uint8_t device, uint32_t *capacity);

int get_load_module_busy_bit(int board, uint8_t *busy);
int get_load_module_status(int board, uint8_t slot, uint8_t *status);
int wait_status_timeout(int board, int64_t seconds, uint8_t slot, uint8_t *status);
int i_PELLAN_LoadModule(int board, uint8_t slot, uint8_t *loadResult);
int i_PELLAN_updateModule(int board, int32_t boardAgain, uint8_t slot, const char *path);

#endif // SETZIRN_ZIRN_H
