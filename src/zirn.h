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
#include <csignal>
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
// The group that owns a board's device node; nothing when the node cannot
// be examined.
std::optional<gid_t> board_node_group(uint8_t boardIndex);
int i_KORVEL_GetBoardType(uint8_t boardIndex, uint32_t *boardType);
int i_KORVEL_GetModulesId(uint8_t boardIndex, uint32_t *moduleIds);
int i_KORVEL_Read(uint8_t boardIndex, uint32_t bar, uint32_t width, uint32_t offset,
                  uint32_t *value);
int i_KORVEL_Write(uint8_t boardIndex, uint32_t bar, uint32_t width, uint32_t offset,
                   uint32_t value);

// Opens an image file for reading, as a descriptor or a stdio stream (-1 or
// nullptr with errno set). Neither the open nor the reads wait: a FIFO named
// by mistake must not hold the run, with the board already erased, until
// some writer comes. A regular file reads as usual. A path with a snapshot
// (below) opens its snapshot instead: each open a descriptor of its own,
// reading from the first byte.
int open_image_file(const char *path);
FILE *open_image_stream(const char *path);

// Image snapshots. An update reads each image file once, before the board
// is touched, into a private copy; the size check, the check of the files,
// the digest and the engines then all open that copy through the path. A
// file rewritten by a build job or swapped on a share while the board is
// being written never reaches the board unchecked.
//
// The largest image taken: the largest EPCS configuration device holds
// 16 MiB, and no board keeps more than that for one module. Anything much
// larger is not an image, and a copy of it would only fill the memory.
inline constexpr uint64_t IMAGE_SIZE_MAX = 64ULL * 1024 * 1024;

// What the one read of an image found.
enum class ImageSnapshotState : uint8_t {
    None,       // no snapshot of the path: opens go to the file itself
    Copied,     // a regular file read whole: opens read the copy
    OpenFailed, // opens fail with the same error
    StatFailed, // its status could not be read; opens meet the file as it was opened
    NotRegular, // a directory, FIFO, device...: opens meet it as it was opened, unread
    TooLarge,   // more than IMAGE_SIZE_MAX bytes (or grew past it while read)
    ReadFailed, // a read of the file failed
};

struct ImageSnapshotStatus {
    ImageSnapshotState state = ImageSnapshotState::None;
    uint64_t size = 0; // TooLarge: the file's size
    int error = 0;     // OpenFailed, StatFailed, ReadFailed: the error number
};

// Takes the snapshots of an update's images (a path named twice is read
// once), in place of any earlier ones. Prints nothing: what went wrong is
// told by the checks that open the images.
void take_image_snapshots(const ImagePaths &imagePaths);
// Drops every snapshot; opens go to the files again.
void release_image_snapshots();
ImageSnapshotStatus image_snapshot_status(const char *path);

// The snapshots of one update, released when it ends, however it ends.
struct ScopedImageSnapshots {
    explicit ScopedImageSnapshots(const ImagePaths &imagePaths) {
        take_image_snapshots(imagePaths);
    }
    ~ScopedImageSnapshots() { release_image_snapshots(); }
    ScopedImageSnapshots(const ScopedImageSnapshots &) = delete;
    ScopedImageSnapshots &operator=(const ScopedImageSnapshots &) = delete;
};

// Takes the board for one update: an exclusive advisory lock on its cached
// descriptor, held until the process ends. BOARD_LOCK_BUSY when another
// process holds it; BOARD_LOCK_UNAVAILABLE, errno set, when the lock
// itself fails for another reason: the update may go on without it.
inline constexpr int BOARD_LOCK_TAKEN = 0;
inline constexpr int BOARD_LOCK_BUSY = 1;
inline constexpr int BOARD_LOCK_UNAVAILABLE = 2;
int lock_board_for_update(uint8_t boardIndex);

// Sleeps the whole time even when a signal arrives meanwhile: the hardware
// needs the time whatever else happens.
void sleep_microseconds(useconds_t microseconds);

// Shutdown and sleep inhibitor. Asks logind, over the system bus, for a
// block inhibitor lock that keeps the machine from shutting down, rebooting
// or sleeping while the board's configuration memory is being rewritten.
// Returns the descriptor that holds the lock (closing it releases the lock),
// or -1 when there is none: no system bus, no logind, a refusal or no answer
// within a short, bounded wait, or no libsystemd (loaded here, at the first
// call, and only here). The update goes on either way.
int take_shutdown_inhibitor(uint8_t boardIndex);

// Module image size check.
extern const uint32_t uiDefaultRbfFileSize[ZIRN_BOARD_TYPE_COUNT];
int i_KORVEL_CheckRBFFileSize(int32_t boardType, const char *path);

// ---------------------------------------------------------------------------
// Audit records. Every update attempt leaves its trace in the system log
// (ident "setzirn", facility user): a `start` record once the images are
// checked and the board is taken, an `end` record with the outcome, or a
// `refused` record when the update stops before the board is touched. Each
// record is one line of key=value fields; a value that is not a plain word
// (a path with a space, a quote, a non-ASCII byte...) is quoted and escaped
// as a C string literal, space and '=' included (as octal escapes), so that
// every " key=" of a record starts a field of its own.
// ---------------------------------------------------------------------------

enum class AuditEvent : uint8_t { Start, End, Refused, Verify };

using ModuleIds = std::array<uint32_t, ZIRN_MODULE_SLOTS>;
inline constexpr size_t AUDIT_SHA256_SIZE = 32;

// No slot: an end without a failed slot, a refusal that is not about an image.
inline constexpr int AUDIT_NO_SLOT = -1;

using AuditDigest = std::array<uint8_t, AUDIT_SHA256_SIZE>;

// One image as the start record tells it: where it was read from, how many
// bytes were read and their digest (absent when the file could not be read
// through). Of an image longer than what its engine programs (the KORVEL
// engine takes the first KORVEL_IMAGE_READ_MAX bytes), also the length and
// digest of the part programmed.
struct AuditImage {
    std::string path;
    uint64_t bytes = 0;
    std::optional<AuditDigest> sha256;
    std::optional<uint64_t> programmedBytes{};
    std::optional<AuditDigest> programmedSha256{};
};
using AuditImages = std::array<AuditImage, ZIRN_MODULE_SLOTS>;

// What one record says. Fields that do not belong to the event are not
// written; an id list that could not be read is written as "-".
struct AuditRecord {
    AuditEvent event = AuditEvent::Start;
    uint8_t boardIndex = 0;
    uint32_t boardType = 0;
    std::string user; // empty: the uid has no name
    uint32_t uid = 0;
    std::optional<uint32_t> loginUid; // none: no login session
    std::string_view version;         // start, verify: the tool's own
    std::optional<ModuleIds> before;  // start
    AuditImages images{};             // start, verify
    int exitCode = 0;                 // end, refused, verify
    std::string_view result;          // verify
    int failedSlot = AUDIT_NO_SLOT;   // end: the slot that failed
    std::optional<ModuleIds> after;   // end without a failed slot
    std::string_view signal;          // end, verify: the held signal that ends it
    std::string_view reason;          // refused
    int refusedSlot = AUDIT_NO_SLOT;  // refused: the image refused
    std::string refusedPath;
};

// Results of a verification.
inline constexpr std::string_view AUDIT_RESULT_IDENTICAL = "identical";
inline constexpr std::string_view AUDIT_RESULT_DIFFERS = "differs";
inline constexpr std::string_view AUDIT_RESULT_FAILED = "failed";

// Reasons of a refused update.
inline constexpr std::string_view AUDIT_REASON_IMAGE_SIZE = "image_size";
inline constexpr std::string_view AUDIT_REASON_IMAGE_UNUSABLE = "image_unusable";
inline constexpr std::string_view AUDIT_REASON_BOARD_BUSY = "board_busy";

// The record's line, without a line end.
std::string format_audit_record(const AuditRecord &record);
// A value as the records write it: bare when it is a plain word, else a
// quoted C string.
std::string audit_quote(std::string_view value);

// Reads an image through once and digests it, and of an image longer than
// `programmedBytes` also those first bytes. Only a regular file is read (a
// FIFO would lose to this read the bytes the engine needs); anything else,
// or a read error, leaves the digest out.
AuditImage audit_digest_image(const char *path,
                              std::optional<uint64_t> programmedBytes = std::nullopt);
// The four images of an update, as the board type's engine programs them.
// Reads up to four whole images: done before the termination signals are
// held.
AuditImages audit_digest_images(uint32_t boardType, const ImagePaths &imagePaths);

// Looks up who runs the update (the name of the real user id, the login
// user id) for the records that follow. A name-service lookup may take long
// (a directory server that does not answer): it is done once, before the
// update holds its signals; a record made before it looks the caller up
// itself.
void audit_identify_caller();

// The records of an update. None of them prints, fails or stops the run:
// with no system logger listening, or one that does not take the record
// within a short, bounded wait, the record is dropped. `modulesBefore` and
// `modulesAfter` are the ids as the reports read them, none when that read
// failed; `endingSignal` names the held signal that ends the process after
// the update ("HUP"), empty when none does.
void audit_update_start(uint8_t boardIndex, uint32_t boardType,
                        const std::optional<ModuleIds> &modulesBefore, const AuditImages &images);
void audit_update_end(uint8_t boardIndex, uint32_t boardType, int exitCode, int failedSlot,
                      const std::optional<ModuleIds> &modulesAfter, std::string_view endingSignal);
void audit_update_refused(uint8_t boardIndex, uint32_t boardType, int exitCode,
                          std::string_view reason, int slot, const char *path);

// The record of a verification that read the board to its end or to a
// read that failed: the version and the images as the start record of an
// update of them gives them, its result and the exit code, and the held
// signal that then ends the process, if one came after the reading.
void audit_verification(uint8_t boardIndex, uint32_t boardType, const AuditImages &images,
                        std::string_view result, int exitCode, std::string_view endingSignal);

// ---------------------------------------------------------------------------
// Verification (verify_zirn): a board's configuration memory compared, slot
// by slot, with the four images that an update would have written, at the
// places where it would have written them. Nothing reaches the board but
// the requests of the engines' read paths.
// ---------------------------------------------------------------------------

// What the engines' read paths answer.
inline constexpr int ZIRN_READ_OK = 0;
inline constexpr int ZIRN_READ_REFUSED = -1;   // the driver refused a request of the read
inline constexpr int ZIRN_READ_TIMED_OUT = -2; // the memory's controller never showed ready

// One slot's image and what its region of the memory holds.
struct SlotVerification {
    std::string path; // as given on the command line
    uint64_t bytes = 0;
    std::optional<AuditDigest> sha256; // as the audit record gives it
    // Where the region begins: a byte address of the board's memory (KORVEL,
    // LUNDRA), or of the slot's own EPCS device (PELLAN).
    uint64_t address = 0;
    uint64_t comparedBytes = 0;              // the bytes an update programs of the image
    bool cut = false;                        // fewer than the image's bytes (KORVEL, above 200,000)
    bool identical = false;                  // every compared byte is the image's
    std::optional<uint64_t> firstDifference; // offset within the image
    uint8_t expected = 0;                    // the image's byte there
    uint8_t found = 0;                       // the memory's byte there
    uint64_t differingBytes = 0;
};

// The outcome of a verification. A read that failed names its slot and the
// offset within the slot's image where it failed; the slots after it were
// not read.
inline constexpr int VERIFY_NO_SLOT = -1;
struct BoardVerification {
    std::array<SlotVerification, ZIRN_MODULE_SLOTS> slots{};
    int slotsCompared = 0; // the slots read and compared to their end
    int exitCode = 0;
    int failedSlot = VERIFY_NO_SLOT;
    uint64_t failedOffset = 0;
    int readResult = ZIRN_READ_OK; // why it failed: ZIRN_READ_REFUSED or ZIRN_READ_TIMED_OUT
    int signal = 0;                // the held signal that stopped the reading
};

// What the engines need to read a board.
struct VerifiedBoard {
    uint8_t boardIndex;
    uint32_t boardType;
    int32_t masterVersion; // LUNDRA: the register layout
};

// Reads an image whole (its snapshot, during a run), for the comparison;
// false (errno set) when it cannot be read through.
bool load_verification_image(const char *path, std::vector<uint8_t> &image, SlotVerification &slot);

// Places the four images where an update of the same files puts them, and
// how much of each it programs.
void place_verified_slots(uint32_t boardType,
                          std::array<SlotVerification, ZIRN_MODULE_SLOTS> &slots);

// Shows how far one slot's reading has got: bytes done of the total.
using VerifyProgress = void (*)(uint8_t slot, uint64_t done, uint64_t total);

// Reads one slot's region and compares it with the image. Between two
// blocks the reading stops when `stop` is set (a held termination signal);
// the controller is then left as the read found it. ZIRN_READ_OK when the
// slot was compared to its end, VERIFY_STOPPED, or the failed read's
// result with the offset in `failedOffset`.
inline constexpr int VERIFY_STOPPED = -100;
int verify_slot(const VerifiedBoard &board, uint8_t slot, const std::vector<uint8_t> &image,
                SlotVerification &result, const volatile sig_atomic_t &stop,
                VerifyProgress progress, uint64_t *failedOffset);

// ---------------------------------------------------------------------------
// Board reports (setzirn)
// ---------------------------------------------------------------------------

// Longest description: "Pulse Width Modulation Version x.y" and its zero byte.
inline constexpr unsigned MODULE_DESCRIPTION_SIZE = 35;

void print_board_type(uint8_t boardIndex, uint32_t boardType);
int get_module_description_string(uint32_t moduleId, char *text);
void print_function_modules(uint8_t boardIndex);
// The same report; answers the ids it showed, none when the module id
// request failed.
std::optional<ModuleIds> report_function_modules(uint8_t boardIndex);
int i_LUNDRA_getMasterVersion(uint8_t boardIndex);
int uses_lundra_flash_logic(int boardType);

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

int get_load_module_busy_bit(int board, uint8_t *busy);
int get_load_module_status(int board, uint8_t slot, uint8_t *status);
int wait_status_timeout(int board, int64_t seconds, uint8_t slot, uint8_t *status);
int i_PELLAN_LoadModule(int board, uint8_t slot, uint8_t *loadResult);
int i_PELLAN_updateModule(int board, int32_t boardAgain, uint8_t slot, const char *path);

#endif // SETZIRN_ZIRN_H
