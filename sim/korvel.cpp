// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// KORVEL board model: the board's local bus window (BAR 1) in front of a
// byte-wide JEDEC flash of 1 MiB, and the four FPGAs that load from it.
//
// Registers (BAR 1; every other access is a bus error: the request fails, so
// a tool that strays from these shows up in the trace with result -1):
//   offset 0, 32-bit write  one flash write cycle, (data << 24) | address.
//                           Bit 23 set is no flash cycle but the reload
//                           command: the FPGAs load from the flash. Address
//                           bits 23..20 are not wired (20 address lines).
//   offset 0, 32-bit read   configuration status: bits 23 and 21 read 1
//                           while the FPGAs load, 0 once they are loaded.
//   offset 4, 32-bit write  read address register.
//   offset 3, 8-bit read    the flash's data bus at the current address.
//
// The current address: a flash write cycle drives the flash's address bus
// as well, and the board leaves it there until the read address register is
// written again. So a read of offset 3 right after a program cycle presents
// that byte's address, which is what makes data polling at the programmed
// address work through this board without a read address write.
//
// The flash: JEDEC command state machine (unlock 0xAA@0x5555, 0x55@0x2AAA;
// commands at 0x5555; the command cycles decode address bits 14..0):
// identification mode (0x90), reset (0xF0 at any address, also alone), byte
// program (0xA0), chip erase (0x80, unlock, 0x10) and sector erase (0x80,
// unlock, 0x30 at the sector's address; each further 0x30 cycle within the
// sector-erase window adds a sector, any other cycle in the window aborts).
// NOR semantics: erase sets bytes to 0xFF, programming can only clear bits;
// a program that needs a 1 where the cell holds a 0 never verifies and ends
// with DQ5 after the part's own limit. While an operation runs, the data bus
// shows the status byte at any address: DQ7 the complement of the programmed
// bit 7 (0 during an erase), DQ6 toggling with every read, DQ5 once the
// limit passed, DQ3 once an erase has begun. Writes are ignored while an
// operation runs. Commands are taken in identification mode too; a finished
// operation leaves the part in read mode.
//
// After DQ5 the part shows its failed status until the next write cycle,
// which it then takes as the start of a new command. (Some parts of this
// class want a reset first; the board's software retries a failed byte with
// a new program sequence and no reset, which only works with parts that
// behave as modelled here.)
//
// Sector layout, chosen so that both of the tool's erase variants erase every
// byte an update can write (four images of up to 200,000 bytes, 800,000 in
// all, from address 0):
//   - identification byte 0x40 (small-sector part): 256 sectors of 4 KiB; a
//     sector-erase cycle names its sector in address bits 15..8. The tool's
//     256 commands at 0x0000..0xFF00 thus erase the whole 1 MiB.
//   - any other identification byte: 64 sectors of 16 KiB, named by address
//     bits 19..14; the tool's eight-sector command at 0x00000..0x1C000 erases
//     the first 128 KiB, the chip erase before it erases all.
// Durations: sim/parts.h, KORVEL section.
//
// Options (what the board is; numbers decimal or 0x-hex; the keys and their
// ranges are the KORVEL rows of kSettingRows, known_settings.h):
//   flash_id=B          identification byte at address 0 (default 0x01);
//                       0x40 makes the small-sector part
//   device_code=B       identification byte at address 1 (default 0x00)
//   timing=typical|max  the part's typical times (default) or the longest a
//                       healthy part takes (sim/parts.h, kOperationTimes)
//   timing_factor=N     those times N times over: slower than any healthy part
//   program_ns=N        byte program time instead of the part's typical one
//   sector_erase_ns=N   time per sector of a sector erase
//   chip_erase_ns=N     chip erase time
//   erase_us=N          the erase of the whole flash in microseconds: a chip
//                       erase takes it, a sector erase its sectors' share
//                       (not with the two above)
//   wear=R, wear_growth=G  every erase R times over, R growing by G with
//                       each erase started (sim/parts.h, Erase time and wear)
//                       (a slow or fast part; tests place a completion at a
//                       chosen point of the virtual clock with these)
// Faults (how it misbehaves):
//   stuck=1                  no operation ever completes: DQ7 never shows
//                            completion and DQ5 never rises
//   dq5_address=A            the program of the byte at address A fails with
//                            DQ5 after the part's limit, leaving the byte as
//   dq5_attempts=K           it was, for its first K programs (default: all)
//   readback_address=A       a read of address A set through the read address
//   readback_xor=X           register returns the byte XOR X (default 0x01)
//   confdone_stuck=1         configuration status bits 23 and 21 stuck at 1
//                            (the FPGAs themselves load)
//   fail_status_reads=1      8-bit reads of offset 3 fail (the driver's
//                            generic fail_read=3 does the same)
//   wide_data=V              8-bit reads of offset 3 answer the byte OR V: a
//                            board that drives the upper data lines (0x100)
//   status_script=V[,V...]   the first reads of offset 3 whose address comes
//                            from a flash write cycle (data polling reads)
//                            answer these values, in order, instead of the
//                            data bus; then the bus as modelled. V*N stands
//                            for N times V (0x00*20000: a poll that sees no
//                            completion for a while)
//
// Time: the model sees the clock only when it is accessed, so an operation
// takes effect in the flash memory at the first access after its end.
#include "board.h"
#include "known_settings.h"
#include "parts.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zirnsim {

namespace {

// --- Local bus window ------------------------------------------------------
constexpr uint32_t kKorvelBar = 1;
constexpr uint32_t kRegCycle = 0;       // flash cycle / reload (write), configuration status (read)
constexpr uint32_t kRegData = 3;        // flash data bus (8-bit read)
constexpr uint32_t kRegReadAddress = 4; // read address register (write)
constexpr uint32_t kReloadCommand = 0x00800000; // bit 23 of a cycle word
constexpr uint32_t kConfLoading = 0x00A00000;   // bits 23 and 21 of the status
constexpr unsigned kCycleDataShift = 24;
constexpr uint32_t kFlashAddressMask = static_cast<uint32_t>(kKorvelFlashSize - 1);

// --- JEDEC commands ----------------------------------------------------------
constexpr uint32_t kCommandAddressMask = 0x7FFF; // command cycles decode A14..A0
constexpr uint32_t kUnlock1Address = 0x5555;
constexpr uint32_t kUnlock2Address = 0x2AAA;
constexpr uint32_t kCommandAddress = 0x5555;
constexpr uint8_t kUnlock1Data = 0xAA;
constexpr uint8_t kUnlock2Data = 0x55;
constexpr uint8_t kCmdIdentify = 0x90;
constexpr uint8_t kCmdReset = 0xF0;
constexpr uint8_t kCmdProgram = 0xA0;
constexpr uint8_t kCmdEraseSetup = 0x80;
constexpr uint8_t kCmdChipErase = 0x10;
constexpr uint8_t kCmdSectorErase = 0x30;

// --- Status byte -------------------------------------------------------------
constexpr uint8_t kDq7 = 0x80; // data polling
constexpr uint8_t kDq6 = 0x40; // toggle bit
constexpr uint8_t kDq5 = 0x20; // exceeded time limit
constexpr uint8_t kDq3 = 0x08; // sector-erase timer: the erase has begun

// --- Identification ------------------------------------------------------------
constexpr uint8_t kSmallSectorPartId = 0x40;
constexpr int64_t kDefaultFlashId = 0x01;
constexpr int64_t kDefaultDeviceCode = 0x00;
constexpr uint8_t kNoSectorProtected = 0x00;
constexpr int64_t kDefaultReadbackXor = 0x01;

constexpr Nanos kNever = std::numeric_limits<Nanos>::max();
constexpr size_t kMaxSectors = 256;

// How a part divides its memory into sectors.
struct SectorLayout {
    unsigned sector_shift;   // log2 of the sector size
    unsigned sector_bits;    // address bits of a sector-erase cycle that name the sector...
    unsigned sector_bits_at; // ...and where they start
};
constexpr SectorLayout kSmallSectors = {12, 8, 8};
constexpr SectorLayout kLargeSectors = {14, 6, 14};
static_assert((size_t{1} << (kSmallSectors.sector_shift + kSmallSectors.sector_bits)) ==
              kKorvelFlashSize);
static_assert((size_t{1} << (kLargeSectors.sector_shift + kLargeSectors.sector_bits)) ==
              kKorvelFlashSize);

// How the part divides its memory and how long it takes.
struct Part {
    SectorLayout sectors;
    Nanos program;
    Nanos sector_erase;
    Nanos chip_erase;
};

// The part that the identification byte names, with its times at the
// board's timing.
Part part_for(uint8_t flash_id, const parts::Timing &timing) {
    using parts::Operation;
    if (flash_id == kSmallSectorPartId) {
        return {kSmallSectors, parts::duration(Operation::KorvelSmallProgram, timing),
                parts::duration(Operation::KorvelSmallSectorErase, timing),
                parts::duration(Operation::KorvelSmallChipErase, timing)};
    }
    return {kLargeSectors, parts::duration(Operation::KorvelLargeProgram, timing),
            parts::duration(Operation::KorvelLargeSectorErase, timing),
            parts::duration(Operation::KorvelLargeChipErase, timing)};
}

// Where the command sequence stands.
enum class Step : uint8_t {
    Ready,
    Unlocked1,
    Unlocked2,
    ProgramData,
    EraseSetup,
    EraseUnlocked1,
    EraseUnlocked2,
};

// The embedded operation that runs, or its failure.
enum class Operation : uint8_t { None, Program, EraseWindow, SectorErase, ChipErase, Failed };

// The settings of a KORVEL board, each through its row.
consteval const SettingRow &option(std::string_view key) {
    return known_setting(kKorvelBoards, SettingKind::Option, key);
}
consteval const SettingRow &fault(std::string_view key) {
    return known_setting(kKorvelBoards, SettingKind::Fault, key);
}

constexpr int64_t kMaxRepeat = int64_t{1} << 20;

// "V,V*N,...": values in order, V*N standing for N times V.
std::vector<uint32_t> parse_word_list(const SettingRow &row, std::string_view text) {
    std::vector<uint32_t> words;
    for (const std::string_view item : split_list(text)) {
        const size_t star = item.find('*');
        const auto value = static_cast<uint32_t>(setting_number(row, item.substr(0, star)));
        const int64_t count =
            star == std::string_view::npos
                ? 1
                : setting_number(row.kind, row.key, item.substr(star + 1), {0, kMaxRepeat});
        words.insert(words.end(), static_cast<size_t>(count), value);
    }
    return words;
}

class KorvelBoard final : public BoardModel {
  public:
    explicit KorvelBoard(const BoardContext &ctx);

    bool read(uint32_t bar, uint32_t width, uint32_t offset, uint32_t &value) override;
    bool write(uint32_t bar, uint32_t width, uint32_t offset, uint32_t value) override;

  private:
    void flash_cycle(uint8_t data, uint32_t address, Nanos now);
    void decode_command(uint8_t data, uint32_t address, Nanos now);
    void start_program(uint32_t address, uint8_t data, Nanos now);
    void start_sector_erase(uint32_t address, Nanos now);
    void add_sector(uint32_t address);
    void settle(Nanos now);
    void finish_operation();
    [[nodiscard]] bool busy() const;
    uint32_t data_bus();
    uint8_t status_byte();
    [[nodiscard]] uint8_t identification_byte(uint32_t address) const;
    void reload(Nanos now);

    BoardContext ctx_;
    parts::Timing timing_;
    parts::Wear wear_;
    Part part_;
    uint8_t flash_id_;
    uint8_t device_code_;

    // Faults.
    bool stuck_;
    bool dq5_fault_;
    uint32_t dq5_address_;
    uint64_t dq5_attempts_left_;
    bool readback_fault_;
    uint32_t readback_address_;
    uint8_t readback_xor_;
    bool confdone_stuck_;
    bool fail_status_reads_;
    uint32_t wide_data_;
    std::vector<uint32_t> status_script_;
    size_t status_script_next_ = 0;

    // The flash.
    bool identify_mode_ = false;
    Step step_ = Step::Ready;
    Operation operation_ = Operation::None;
    Nanos operation_end_ = 0;
    Nanos window_end_ = 0;
    uint32_t program_address_ = 0;
    uint8_t program_data_ = 0;
    bool program_fails_ = false;   // ends with DQ5 instead of completing
    bool program_partial_ = false; // a failed program still cleared the bits it could
    std::bitset<kMaxSectors> erase_sectors_;
    uint8_t toggle_ = 0;

    // The board.
    uint32_t bus_address_ = 0;
    bool bus_address_from_cycle_ = false;
    Nanos load_end_ = 0;
};

KorvelBoard::KorvelBoard(const BoardContext &ctx)
    : ctx_(ctx), timing_(parts::timing_of(settings_of(ctx))),
      wear_(parts::wear_of(settings_of(ctx), ctx.wear_added)), part_{}, flash_id_(0),
      device_code_(0), stuck_(false), dq5_fault_(false), dq5_address_(0), dq5_attempts_left_(0),
      readback_fault_(false), readback_address_(0), readback_xor_(0), confdone_stuck_(false),
      fail_status_reads_(false), wide_data_(0) {
    if (ctx_.memory.size() != kKorvelFlashSize) {
        throw std::invalid_argument("korvel: the flash must be " +
                                    std::to_string(kKorvelFlashSize) + " bytes");
    }
    const Settings &s = settings_of(ctx_);
    flash_id_ = static_cast<uint8_t>(s.number(option("flash_id")).value_or(kDefaultFlashId));
    device_code_ =
        static_cast<uint8_t>(s.number(option("device_code")).value_or(kDefaultDeviceCode));
    part_ = part_for(flash_id_, timing_);
    part_.program = static_cast<Nanos>(
        s.number(option("program_ns")).value_or(static_cast<int64_t>(part_.program)));
    if (const auto whole_flash = parts::erase_time_option(s)) {
        if (s.text(option("sector_erase_ns")) || s.text(option("chip_erase_ns"))) {
            throw std::invalid_argument(
                setting_prefix(SettingKind::Option, option("erase_us").key) +
                "sets the erase times that sector_erase_ns and chip_erase_ns set; give one or the "
                "other");
        }
        part_.chip_erase = *whole_flash;
        part_.sector_erase = *whole_flash >> part_.sectors.sector_bits;
    }
    part_.sector_erase = static_cast<Nanos>(
        s.number(option("sector_erase_ns")).value_or(static_cast<int64_t>(part_.sector_erase)));
    part_.chip_erase = static_cast<Nanos>(
        s.number(option("chip_erase_ns")).value_or(static_cast<int64_t>(part_.chip_erase)));

    stuck_ = s.flag(fault("stuck"));
    const auto dq5_address = s.number(fault("dq5_address"));
    dq5_fault_ = dq5_address.has_value();
    dq5_address_ = static_cast<uint32_t>(dq5_address.value_or(0)) & kFlashAddressMask;
    // -1, as leaving it out, is every attempt.
    const int64_t attempts = s.number(fault("dq5_attempts")).value_or(-1);
    dq5_attempts_left_ =
        attempts < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(attempts);
    const auto readback_address = s.number(fault("readback_address"));
    readback_fault_ = readback_address.has_value();
    readback_address_ = static_cast<uint32_t>(readback_address.value_or(0)) & kFlashAddressMask;
    readback_xor_ =
        static_cast<uint8_t>(s.number(fault("readback_xor")).value_or(kDefaultReadbackXor));
    confdone_stuck_ = s.flag(fault("confdone_stuck"));
    fail_status_reads_ = s.flag(fault("fail_status_reads"));
    wide_data_ = static_cast<uint32_t>(s.number(fault("wide_data")).value_or(0));
    if (const auto script = s.text(fault("status_script"))) {
        status_script_ = parse_word_list(fault("status_script"), *script);
    }
}

bool KorvelBoard::read(uint32_t bar, uint32_t width, uint32_t offset, uint32_t &value) {
    if (bar != kKorvelBar) {
        return false;
    }
    const Nanos now = clock_now();
    settle(now);
    if (width == 1 && offset == kRegData) {
        if (fail_status_reads_) {
            return false;
        }
        value = data_bus() | wide_data_;
        return true;
    }
    if (width == 4 && offset == kRegCycle) {
        value = confdone_stuck_ || now < load_end_ ? kConfLoading : 0;
        return true;
    }
    return false;
}

bool KorvelBoard::write(uint32_t bar, uint32_t width, uint32_t offset, uint32_t value) {
    if (bar != kKorvelBar || width != 4) {
        return false;
    }
    const Nanos now = clock_now();
    settle(now);
    if (offset == kRegReadAddress) {
        bus_address_ = value & kFlashAddressMask;
        bus_address_from_cycle_ = false;
        return true;
    }
    if (offset == kRegCycle) {
        if ((value & kReloadCommand) != 0) {
            reload(now);
        } else {
            flash_cycle(static_cast<uint8_t>(value >> kCycleDataShift), value & kFlashAddressMask,
                        now);
        }
        return true;
    }
    return false;
}

void KorvelBoard::flash_cycle(uint8_t data, uint32_t address, Nanos now) {
    bus_address_ = address;
    bus_address_from_cycle_ = true;
    switch (operation_) {
    case Operation::Program:
    case Operation::SectorErase:
    case Operation::ChipErase:
        return; // the part ignores the bus while it works
    case Operation::EraseWindow:
        if (data == kCmdSectorErase) {
            add_sector(address);
            window_end_ = now + parts::kKorvelSectorEraseWindow;
        } else {
            // Anything but another sector in the window aborts the erase.
            operation_ = Operation::None;
            identify_mode_ = false;
            step_ = Step::Ready;
        }
        return;
    case Operation::Failed:
        operation_ = Operation::None;
        identify_mode_ = false;
        step_ = Step::Ready;
        break;
    case Operation::None:
        break;
    }
    decode_command(data, address, now);
}

void KorvelBoard::decode_command(uint8_t data, uint32_t address, Nanos now) {
    const uint32_t command_address = address & kCommandAddressMask;
    const bool unlock1 = data == kUnlock1Data && command_address == kUnlock1Address;
    const bool unlock2 = data == kUnlock2Data && command_address == kUnlock2Address;
    const bool at_command_address = command_address == kCommandAddress;

    if (step_ == Step::ProgramData) {
        step_ = Step::Ready;
        start_program(address, data, now);
        return;
    }
    if (data == kCmdReset) {
        identify_mode_ = false;
        step_ = Step::Ready;
        return;
    }
    switch (step_) {
    case Step::Ready:
        step_ = unlock1 ? Step::Unlocked1 : Step::Ready;
        return;
    case Step::Unlocked1:
        step_ = unlock2 ? Step::Unlocked2 : Step::Ready;
        return;
    case Step::Unlocked2:
        step_ = Step::Ready;
        if (!at_command_address) {
            return;
        }
        if (data == kCmdIdentify) {
            identify_mode_ = true;
        } else if (data == kCmdProgram) {
            step_ = Step::ProgramData;
        } else if (data == kCmdEraseSetup) {
            step_ = Step::EraseSetup;
        }
        return;
    case Step::EraseSetup:
        step_ = unlock1 ? Step::EraseUnlocked1 : Step::Ready;
        return;
    case Step::EraseUnlocked1:
        step_ = unlock2 ? Step::EraseUnlocked2 : Step::Ready;
        return;
    case Step::EraseUnlocked2:
        step_ = Step::Ready;
        if (data == kCmdChipErase && at_command_address) {
            operation_ = Operation::ChipErase;
            const Nanos erase = parts::start_worn_erase(wear_, part_.chip_erase);
            operation_end_ = stuck_ ? kNever : now + erase;
        } else if (data == kCmdSectorErase) {
            start_sector_erase(address, now);
        }
        return;
    case Step::ProgramData:
        return; // handled above
    }
}

void KorvelBoard::start_program(uint32_t address, uint8_t data, Nanos now) {
    const uint8_t cell = ctx_.memory[address];
    const bool needs_a_one = (cell & data) != data;
    bool weak_cell = false;
    if (dq5_fault_ && address == dq5_address_ && dq5_attempts_left_ > 0) {
        --dq5_attempts_left_;
        weak_cell = true;
    }
    operation_ = Operation::Program;
    program_address_ = address;
    program_data_ = data;
    program_fails_ = needs_a_one || weak_cell;
    program_partial_ = needs_a_one && !weak_cell;
    if (stuck_) {
        operation_end_ = kNever;
    } else {
        operation_end_ = now + (program_fails_ ? parts::kKorvelProgramLimit : part_.program);
    }
}

void KorvelBoard::start_sector_erase(uint32_t address, Nanos now) {
    erase_sectors_.reset();
    add_sector(address);
    operation_ = Operation::EraseWindow;
    window_end_ = now + parts::kKorvelSectorEraseWindow;
}

void KorvelBoard::add_sector(uint32_t address) {
    const uint32_t sector =
        (address >> part_.sectors.sector_bits_at) & ((1U << part_.sectors.sector_bits) - 1);
    erase_sectors_.set(sector);
}

// Brings the part up to `now`: the sector-erase window closes into the
// erase, and an operation whose time has passed takes effect.
void KorvelBoard::settle(Nanos now) {
    if (operation_ == Operation::EraseWindow && now >= window_end_) {
        operation_ = Operation::SectorErase;
        const Nanos erase = parts::start_worn_erase(
            wear_, static_cast<Nanos>(erase_sectors_.count()) * part_.sector_erase);
        operation_end_ = stuck_ ? kNever : window_end_ + erase;
    }
    if ((operation_ == Operation::Program || operation_ == Operation::SectorErase ||
         operation_ == Operation::ChipErase) &&
        now >= operation_end_) {
        finish_operation();
    }
}

void KorvelBoard::finish_operation() {
    const auto memory = ctx_.memory;
    const Operation done = operation_;
    operation_ = Operation::None;
    identify_mode_ = false;
    switch (done) {
    case Operation::Program:
        if (!program_fails_ || program_partial_) {
            memory[program_address_] &= program_data_;
        }
        if (program_fails_) {
            operation_ = Operation::Failed;
        }
        break;
    case Operation::SectorErase: {
        const size_t sector_size = size_t{1} << part_.sectors.sector_shift;
        for (size_t sector = 0; sector < erase_sectors_.size(); ++sector) {
            if (erase_sectors_.test(sector)) {
                std::fill_n(memory.begin() + static_cast<ptrdiff_t>(sector * sector_size),
                            sector_size, uint8_t{0xFF});
            }
        }
        break;
    }
    case Operation::ChipErase:
        std::fill(memory.begin(), memory.end(), uint8_t{0xFF});
        break;
    default:
        break;
    }
}

bool KorvelBoard::busy() const {
    return operation_ != Operation::None;
}

uint32_t KorvelBoard::data_bus() {
    if (bus_address_from_cycle_ && status_script_next_ < status_script_.size()) {
        return status_script_[status_script_next_++];
    }
    if (busy()) {
        return status_byte();
    }
    if (identify_mode_) {
        return identification_byte(bus_address_);
    }
    uint8_t byte = ctx_.memory[bus_address_];
    if (readback_fault_ && !bus_address_from_cycle_ && bus_address_ == readback_address_) {
        byte ^= readback_xor_;
    }
    return byte;
}

uint8_t KorvelBoard::status_byte() {
    toggle_ ^= kDq6;
    const auto inverted_bit7 = static_cast<uint8_t>(~program_data_ & kDq7);
    switch (operation_) {
    case Operation::Program:
        return inverted_bit7 | toggle_;
    case Operation::Failed:
        return inverted_bit7 | toggle_ | kDq5;
    case Operation::EraseWindow:
        return toggle_;
    case Operation::SectorErase:
    case Operation::ChipErase:
        return toggle_ | kDq3;
    case Operation::None:
        break;
    }
    return 0;
}

// A0 = 0: the identification byte; A0 = 1: the device code; A1 = 1: the
// sector protection status, never protected on this board.
uint8_t KorvelBoard::identification_byte(uint32_t address) const {
    switch (address & 3U) {
    case 0:
        return flash_id_;
    case 1:
        return device_code_;
    default:
        return kNoSectorProtected;
    }
}

// Slot k's FPGA loads from k × (image size of the board type); what it runs
// afterwards is the module that image carries, or nothing (id 0).
void KorvelBoard::reload(Nanos now) {
    const size_t image_size = kImageSize[ctx_.type == 0 ? 0 : 1];
    const Nanos load_time = static_cast<Nanos>(image_size) * 8ULL * 1000000000ULL /
                            parts::kKorvelConfigClockHz *
                            parts::factor_on(parts::OperationKind::Load, timing_);
    load_end_ = now + load_time;
    if (ctx_.module_ids == nullptr) {
        return;
    }
    for (size_t slot = 0; slot < ctx_.module_ids->size(); ++slot) {
        (*ctx_.module_ids)[slot] =
            recognise_image(ctx_.memory.subspan(slot * image_size, image_size));
    }
}

} // namespace

std::unique_ptr<BoardModel> make_korvel(const BoardContext &ctx) {
    return std::make_unique<KorvelBoard>(ctx);
}

} // namespace zirnsim
