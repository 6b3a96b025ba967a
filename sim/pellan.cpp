// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The PELLAN board in KORVEL compatibility mode: an EPCS controller in BAR 0
// over four EPCS4 serial configuration devices (one per module slot; device
// n, n = 1 to 4, serves slot n - 1 and lies at (n - 1) * 512 KiB of the
// board's memory), and a load-module engine that configures a slot's FPGA
// from its device.
//
//   offset  register                  read                          write
//   0x400   master version            version digits                -
//   0x404   load-module control       bit 0: engine busy            (slot << 2) | 1: load slot
//   0x408   load-module status        slot i's byte in bits 8i+7..8i  - (ignored)
//   0x440   EPCS command/status       bit 0: busy                   a command
//   0x444   EPCS data                 read/capacity mode: a value   write mode: a byte
//   0x448   EPCS select               - (bus error)                 0 none, 2n + 1 device n
//
// Commands: 0x01 leave the mode, 0x03 erase the selected device, 0x05 write
// mode, 0x09 read mode, 0x11 capacity mode, 0x21 reload every module from
// its device, 0x81 erase for programming. Entering write or read mode
// starts at the first byte of the selected device; each data access moves
// on by one byte (wrapping at the device's end, as the EPCS address counter
// does). Capacity mode reads the device's size in bytes.
//
// Programming goes through the EPCS's 256-byte pages: the controller
// gathers the bytes of a page and programs it when the page's last byte
// arrives, or when the host leaves write mode; the busy bit shows the page
// program. The host sends no sector address, so 0x81 erases every sector
// that a module image (158224 bytes) can occupy, sectors 0 to 2 of the
// selected device, one sector after the other. Erase and program only work
// on an idle controller and programming can only clear bits: a host that
// does not wait for the busy bit loses data, and verification shows it.
// Reads in read mode are served at once, also while a page program that
// leaving write mode started is still running: the controller holds the
// read until the device answers.
//
// The load-module engine clears the slot's status byte when a load starts,
// takes the slot's module id from the image at the start of its device, is
// busy for the load's time, then sets the status byte (0x01: loaded). 0x21
// takes every slot's id from its device at once; nothing waits for it.
//
// Options (the keys and their ranges: the PELLAN rows of kSettingRows):
//   master=V               the master version register (default 0x3231, "2.1")
//   timing=typical|max     the EPCS devices' and the FPGAs' typical times
//                          (default) or the longest a healthy board takes
//                          (sim/parts.h)
//   timing_factor=N        those times N times over
//   erase_us=N             0x81's erase in microseconds, whatever the timing;
//                          0x03 takes 8/3 of it (all eight sectors)
//   wear=R, wear_growth=G  every erase R times over, R growing by G with each
//                          erase started (sim/parts.h, Erase time and wear)
// Faults:
//   epcs_busy_stuck=1      the EPCS busy bit reads 1 for ever
//   readback_offset=O      reading the byte at offset O of the board's memory
//   readback_xor=X           (device n's byte j is at (n - 1) * 512 KiB + j)
//                            delivers it xor X (default 0x01)
//   load_busy_before=1     the load engine is busy with something else: busy
//                          bit 1, start commands ignored
//   load_busy_stuck=1      a started load never ends: busy for ever
//   load_status=S          the status byte that a finished load reports
//   load_status_slot=N       ... for slot N only (without it: every slot); a
//                            status with bit 1 set leaves the slot's id 0
//   fail_read=OFF,...      (the driver's) register reads of OFF fail
#include "board.h"
#include "known_settings.h"
#include "parts.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

namespace zirnsim {

namespace {

constexpr uint32_t kBar = 0;
constexpr uint32_t kWidth = 4;

constexpr uint32_t kMasterVersion = 0x400;
constexpr uint32_t kLoadControl = 0x404;
constexpr uint32_t kLoadStatus = 0x408;
constexpr uint32_t kEpcsCommand = 0x440;
constexpr uint32_t kEpcsData = 0x444;
constexpr uint32_t kEpcsSelect = 0x448;

constexpr const BoardFamily &kFamily = kBoardFamilies[4];
constexpr uint32_t kBusyBit = 0x1;
constexpr uint32_t kLoadStart = 0x1;
constexpr uint32_t kLoadSlotShift = 2;
constexpr uint32_t kLoadSlotMask = 0x3;

constexpr uint32_t kCommandLeaveMode = 0x01;
constexpr uint32_t kCommandEraseDevice = 0x03;
constexpr uint32_t kCommandWriteMode = 0x05;
constexpr uint32_t kCommandReadMode = 0x09;
constexpr uint32_t kCommandCapacityMode = 0x11;
constexpr uint32_t kCommandReloadAll = 0x21;
constexpr uint32_t kCommandEraseSector = 0x81;

constexpr size_t kDevices = 4;
constexpr uint8_t kStatusLoaded = 0x01;
constexpr uint8_t kStatusLoadError = 0x02;
constexpr uint8_t kDefaultReadbackXor = 0x01;

// The sectors that 0x81 erases: enough for a whole module image.
constexpr size_t kEraseRegion = (kFamily.image_size + parts::kEpcsSectorSize - 1) /
                                parts::kEpcsSectorSize * parts::kEpcsSectorSize;
static_assert(kEraseRegion <= kPellanDeviceSize);
constexpr size_t kEraseRegionSectors = kEraseRegion / parts::kEpcsSectorSize;
constexpr size_t kDeviceSectors = kPellanDeviceSize / parts::kEpcsSectorSize;

// What the faults can name: a byte of the board's memory, a module slot.
static_assert(kPellanOffsets.max + 1 == static_cast<int64_t>(kPellanMemorySize));
static_assert(kSlotIndexes.max + 1 == static_cast<int64_t>(kDevices));

// A fault of a PELLAN board, through its row.
consteval const SettingRow &fault(std::string_view key) {
    return known_setting(kPellanBoards, SettingKind::Fault, key);
}

class PellanBoard final : public BoardModel {
  public:
    explicit PellanBoard(const BoardContext &ctx)
        : memory_(ctx.memory), module_ids_(ctx.module_ids),
          master_(master_register(settings_of(ctx))), timing_(parts::timing_of(settings_of(ctx))),
          wear_(parts::wear_of(settings_of(ctx), ctx.wear_added)) {
        set_erase_times(settings_of(ctx));
        if (memory_.size() != kPellanMemorySize) {
            throw std::invalid_argument("PELLAN memory must hold four EPCS4 devices");
        }
        page_.fill(0xFF);
        const Settings &s = settings_of(ctx);
        epcs_busy_stuck_ = s.flag(fault("epcs_busy_stuck"));
        const auto readback_xor = s.number(fault("readback_xor"));
        if (const auto offset = s.number(fault("readback_offset"))) {
            readback_offset_ = static_cast<size_t>(*offset);
            readback_xor_ = static_cast<uint8_t>(readback_xor.value_or(kDefaultReadbackXor));
        }
        load_busy_before_ = s.flag(fault("load_busy_before"));
        load_busy_stuck_ = s.flag(fault("load_busy_stuck"));
        const auto status_slot = s.number(fault("load_status_slot"));
        if (const auto status = s.number(fault("load_status"))) {
            load_status_ = static_cast<uint8_t>(*status);
            if (status_slot) {
                load_status_slot_ = static_cast<size_t>(*status_slot);
            }
        }
    }

    bool read(uint32_t bar, uint32_t width, uint32_t offset, uint32_t &value) override {
        if (bar != kBar || width != kWidth) {
            return false;
        }
        switch (offset) {
        case kMasterVersion:
            value = master_;
            return true;
        case kLoadControl:
            finish_load();
            value = load_busy() ? kBusyBit : 0;
            return true;
        case kLoadStatus:
            finish_load();
            value = load_status_bytes_;
            return true;
        case kEpcsCommand:
            value = (epcs_busy_stuck_ || !epcs_idle()) ? kBusyBit : 0;
            return true;
        case kEpcsData:
            value = read_data();
            return true;
        default:
            return false;
        }
    }

    bool write(uint32_t bar, uint32_t width, uint32_t offset, uint32_t value) override {
        if (bar != kBar || width != kWidth) {
            return false;
        }
        switch (offset) {
        case kLoadControl:
            if ((value & kLoadStart) != 0) {
                start_load((value >> kLoadSlotShift) & kLoadSlotMask);
            }
            return true;
        case kLoadStatus:
            return true; // read-only: the write is dropped
        case kEpcsCommand:
            command(value);
            return true;
        case kEpcsData:
            write_data(static_cast<uint8_t>(value));
            return true;
        case kEpcsSelect:
            select(value);
            return true;
        default:
            return false;
        }
    }

  private:
    enum class Mode : uint8_t { None, Write, Read, Capacity };

    // erase_us is the time of the erase before programming, the sectors of
    // a module image; a bulk erase takes the device's sectors' share of it.
    void set_erase_times(const Settings &s) {
        if (const auto region = parts::erase_time_option(s)) {
            region_erase_time_ = *region;
            bulk_erase_time_ = parts::scaled(*region, static_cast<double>(kDeviceSectors) /
                                                          static_cast<double>(kEraseRegionSectors));
        } else {
            region_erase_time_ =
                kEraseRegionSectors * parts::duration(parts::Operation::EpcsSectorErase, timing_);
            bulk_erase_time_ = parts::duration(parts::Operation::EpcsBulkErase, timing_);
        }
    }

    [[nodiscard]] bool epcs_idle() const { return clock_now() >= epcs_busy_until_; }
    void start_epcs_operation(Nanos duration) { epcs_busy_until_ = clock_now() + duration; }

    [[nodiscard]] std::span<uint8_t> device(size_t n) const {
        return memory_.subspan(n * kPellanDeviceSize, kPellanDeviceSize);
    }

    void select(uint32_t value) {
        end_mode();
        selected_.reset();
        for (size_t n = 0; n < kDevices; ++n) {
            if (value == 2 * (n + 1) + 1) {
                selected_ = n;
            }
        }
    }

    void command(uint32_t code) {
        switch (code) {
        case kCommandLeaveMode:
            end_mode();
            break;
        case kCommandWriteMode:
            enter_mode(Mode::Write);
            break;
        case kCommandReadMode:
            enter_mode(Mode::Read);
            break;
        case kCommandCapacityMode:
            enter_mode(Mode::Capacity);
            break;
        case kCommandEraseDevice:
            erase(kPellanDeviceSize, bulk_erase_time_);
            break;
        case kCommandEraseSector:
            erase(kEraseRegion, region_erase_time_);
            break;
        case kCommandReloadAll:
            for (size_t n = 0; n < kDevices; ++n) {
                set_module_id(n, recognise_image(device(n)));
            }
            break;
        default:
            break; // not a command of this controller
        }
    }

    void erase(size_t length, Nanos duration) {
        if (!selected_ || !epcs_idle()) {
            return;
        }
        const auto target = device(*selected_).first(length);
        std::fill(target.begin(), target.end(), uint8_t{0xFF});
        start_epcs_operation(parts::start_worn_erase(wear_, duration));
    }

    void enter_mode(Mode mode) {
        end_mode();
        mode_ = mode;
        position_ = 0;
    }

    // Leaving write mode programs the page that is still gathered.
    void end_mode() {
        if (page_dirty_) {
            program_page();
        }
        mode_ = Mode::None;
    }

    void write_data(uint8_t byte) {
        if (mode_ != Mode::Write || !selected_) {
            return;
        }
        const size_t at = position_;
        position_ = (position_ + 1) % kPellanDeviceSize;
        if (!epcs_idle()) {
            return; // the device is busy: the byte is lost
        }
        page_base_ = at - at % parts::kEpcsPageSize;
        page_[at % parts::kEpcsPageSize] = byte;
        page_dirty_ = true;
        if (at % parts::kEpcsPageSize == parts::kEpcsPageSize - 1) {
            program_page();
        }
    }

    void program_page() {
        if (selected_) {
            const auto target = device(*selected_).subspan(page_base_, parts::kEpcsPageSize);
            std::transform(target.begin(), target.end(), page_.begin(), target.begin(),
                           [](uint8_t old, uint8_t in) { return static_cast<uint8_t>(old & in); });
            start_epcs_operation(parts::duration(parts::Operation::EpcsPageProgram, timing_));
        }
        page_.fill(0xFF);
        page_dirty_ = false;
    }

    uint32_t read_data() {
        if (mode_ == Mode::Capacity) {
            return static_cast<uint32_t>(kPellanDeviceSize);
        }
        if (mode_ != Mode::Read || !selected_) {
            return 0;
        }
        const size_t at = *selected_ * kPellanDeviceSize + position_;
        position_ = (position_ + 1) % kPellanDeviceSize;
        uint8_t byte = memory_[at];
        if (readback_offset_ == at) {
            byte ^= readback_xor_;
        }
        return byte;
    }

    [[nodiscard]] bool load_busy() const {
        return load_busy_before_ || (loading_ && (load_busy_stuck_ || clock_now() < load_end_));
    }

    void start_load(uint32_t slot) {
        if (load_busy()) {
            return;
        }
        loading_ = true;
        loading_slot_ = slot;
        load_end_ = clock_now() + parts::duration(parts::Operation::PellanModuleLoad, timing_);
        set_status_byte(slot, 0x00);
        const bool configured = (outcome(slot) & kStatusLoadError) == 0;
        set_module_id(slot, configured ? recognise_image(device(slot)) : 0);
    }

    [[nodiscard]] uint8_t outcome(size_t slot) const {
        if (load_status_ && (!load_status_slot_ || *load_status_slot_ == slot)) {
            return *load_status_;
        }
        return kStatusLoaded;
    }

    // The status byte shows once the load's time has passed; the host only
    // sees it through a register read, so that is where it is put in place.
    void finish_load() {
        if (!loading_ || load_busy()) {
            return;
        }
        loading_ = false;
        set_status_byte(loading_slot_, outcome(loading_slot_));
    }

    void set_status_byte(size_t slot, uint8_t status) {
        const uint32_t shift = static_cast<uint32_t>(8 * slot);
        load_status_bytes_ = (load_status_bytes_ & ~(0xFFU << shift)) | (uint32_t{status} << shift);
    }

    void set_module_id(size_t slot, uint32_t id) {
        if (module_ids_ != nullptr) {
            (*module_ids_)[slot] = id;
        }
    }

    std::span<uint8_t> memory_;
    std::array<uint32_t, 4> *module_ids_;
    uint32_t master_;
    parts::Timing timing_;
    parts::Wear wear_;
    Nanos region_erase_time_ = 0; // command 0x81, before the wear
    Nanos bulk_erase_time_ = 0;   // command 0x03, before the wear

    bool epcs_busy_stuck_ = false;
    std::optional<size_t> readback_offset_;
    uint8_t readback_xor_ = kDefaultReadbackXor;
    bool load_busy_before_ = false;
    bool load_busy_stuck_ = false;
    std::optional<uint8_t> load_status_;
    std::optional<size_t> load_status_slot_;

    // EPCS controller
    std::optional<size_t> selected_; // device index 0 to 3
    Mode mode_ = Mode::None;
    size_t position_ = 0;
    std::array<uint8_t, parts::kEpcsPageSize> page_{};
    size_t page_base_ = 0;
    bool page_dirty_ = false;
    Nanos epcs_busy_until_ = 0;

    // Load-module engine; every slot reports "loaded" from power-up.
    uint32_t load_status_bytes_ = 0x01010101;
    bool loading_ = false;
    size_t loading_slot_ = 0;
    Nanos load_end_ = 0;
};

} // namespace

std::unique_ptr<BoardModel> make_pellan(const BoardContext &ctx) {
    return std::make_unique<PellanBoard>(ctx);
}

} // namespace zirnsim
