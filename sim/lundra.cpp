// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The LUNDRA board: a flash controller in BAR 0 over a 16-Mbit parallel NOR
// flash that holds the images of the four function modules, and the module
// control that reloads the modules' FPGAs from that flash.
//
// The controller exists in two register layouts; a board has the one that
// goes with its master version (below 20: layout A, else layout B):
//
//   register          layout A   layout B   read                  write
//   master version    0x400      0x400      version digits        -
//   flash control     0x404      0x420      bit 0: flash ready    command code
//   flash address     0x408      0x424      the address latch     byte address of the word
//   flash data        0x40C      0x428      the fetched word      word to program
//   module control    0x414      0x404      bit 0: modules ready  2: reload the modules
//   erase, first      0x401      -          -                     1, then 4
//   erase, second     0x405      -          -                     1
//
// Layout A programs a word when the data register is written and fetches one
// with command 8; it erases the chip with 1 to 0x401, 1 to 0x405, 4 to 0x401.
// Layout B programs with command 4, fetches with command 2 and erases with
// 0x800 then 1. Every access is 32 bits wide in BAR 0; anything else, and
// any other offset, is a bus error.
//
// Flash words are little-endian in memory: byte 0 of a word (bits 7..0) at
// the word's address. The controller addresses whole words: the two low
// address bits are ignored, and addresses beyond the flash wrap around (the
// upper address lines are not connected). Programming can only clear bits,
// as on any NOR flash; the erase sets every byte to 0xFF.
//
// Layout B stores the words as the host gives them. The host bit-mirrors
// every byte for that layout (the FPGAs take the configuration data
// least significant bit first there), so a flash dump of a layout B board
// holds mirrored bytes, and the reload mirrors them back to recognise the
// images.
//
// While an erase, a word program, a word fetch or a reload runs, its ready
// bit reads 0; commands that arrive then are lost, as on the real
// controller, so a host that does not wait loses words. The ids of the
// modules are taken from the images (slot k at k * 158224) as the reload
// starts.
//
// Options (the keys and their ranges: the LUNDRA rows of kSettingRows):
//   master=V              the master version register (default 0x3231, "2.1")
//   timing=typical|max    the flash's and the FPGAs' typical times (default) or
//                         the longest a healthy board takes (sim/parts.h)
//   timing_factor=N       those times N times over
//   erase_us=N            the chip erase in microseconds, whatever the timing
//   wear=R, wear_growth=G every erase R times over, R growing by G with each
//                         erase started (sim/parts.h, Erase time and wear)
// Faults:
//   flash_ready_stuck=1   the flash ready bit reads 0 for ever
//   module_ready_stuck=1  the modules ready bit reads 0 for ever
//   readback_address=A    fetching the word at byte address A delivers it
//   readback_xor=X          xor X (default 0x00000001)
//   fail_read=OFF,...     (the driver's) register reads of OFF fail
#include "board.h"
#include "known_settings.h"
#include "parts.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

namespace zirnsim {

namespace {

constexpr uint32_t kBar = 0;
constexpr uint32_t kWidth = 4;
constexpr uint32_t kReadyBit = 0x1;

constexpr uint32_t kMasterVersion = 0x400;
constexpr const BoardFamily &kFamily = kBoardFamilies[3];

struct Layout {
    uint32_t flash_control;
    uint32_t flash_address;
    uint32_t flash_data;
    uint32_t module_control;
};
constexpr Layout kLayoutA{0x404, 0x408, 0x40C, 0x414};
constexpr Layout kLayoutB{0x420, 0x424, 0x428, 0x404};

// Layout A: the erase registers and what the host writes to them.
constexpr uint32_t kEraseFirstA = 0x401;
constexpr uint32_t kEraseSecondA = 0x405;
constexpr uint32_t kEraseUnlockA = 1; // to 0x401, then to 0x405
constexpr uint32_t kEraseStartA = 4;  // to 0x401 after both unlocks
constexpr uint32_t kCommandReadA = 8;

// Layout B: commands to the flash control register.
constexpr uint32_t kCommandEraseArmB = 0x800;
constexpr uint32_t kCommandEraseStartB = 1;
constexpr uint32_t kCommandReadB = 2;
constexpr uint32_t kCommandProgramB = 4;

constexpr uint32_t kCommandReload = 2;
constexpr uint32_t kDefaultReadbackXor = 0x00000001;

constexpr size_t kSlotImageSize = kFamily.slot_stride; // slot k's image at k * 158224

// A fault of a LUNDRA board, through its row.
consteval const SettingRow &fault(std::string_view key) {
    return known_setting(kLundraBoards, SettingKind::Fault, key);
}

class LundraBoard final : public BoardModel {
  public:
    explicit LundraBoard(const BoardContext &ctx)
        : memory_(ctx.memory), module_ids_(ctx.module_ids),
          master_(master_register(settings_of(ctx))),
          // Layout B goes with the mirrored images: both came with version 2.0.
          layout_b_(stores_mirrored(kFamily, settings_of(ctx))),
          layout_(layout_b_ ? kLayoutB : kLayoutA), timing_(parts::timing_of(settings_of(ctx))),
          erase_time_(parts::erase_time_option(settings_of(ctx))
                          .value_or(parts::duration(parts::Operation::LundraChipErase, timing_))),
          wear_(parts::wear_of(settings_of(ctx), ctx.wear_added)) {
        if (memory_.empty() || memory_.size() % 4 != 0) {
            throw std::invalid_argument("LUNDRA flash must be a whole number of 32-bit words");
        }
        const Settings &s = settings_of(ctx);
        flash_ready_stuck_ = s.flag(fault("flash_ready_stuck"));
        module_ready_stuck_ = s.flag(fault("module_ready_stuck"));
        const auto readback_xor = s.number(fault("readback_xor"));
        if (const auto address = s.number(fault("readback_address"))) {
            readback_address_ = word_address(static_cast<uint32_t>(*address));
            readback_xor_ = static_cast<uint32_t>(readback_xor.value_or(kDefaultReadbackXor));
        }
        if (layout_b_) {
            unmirrored_.resize(kSlotImageSize);
        }
    }

    bool read(uint32_t bar, uint32_t width, uint32_t offset, uint32_t &value) override {
        if (bar != kBar || width != kWidth) {
            return false;
        }
        if (offset == kMasterVersion) {
            value = master_;
        } else if (offset == layout_.flash_control) {
            value = flash_ready() ? kReadyBit : 0;
        } else if (offset == layout_.flash_address) {
            value = address_;
        } else if (offset == layout_.flash_data) {
            value = data_;
        } else if (offset == layout_.module_control) {
            value = modules_ready() ? kReadyBit : 0;
        } else {
            return false;
        }
        return true;
    }

    bool write(uint32_t bar, uint32_t width, uint32_t offset, uint32_t value) override {
        if (bar != kBar || width != kWidth) {
            return false;
        }
        if (offset == layout_.flash_address) {
            address_ = value;
        } else if (offset == layout_.flash_data) {
            data_ = value;
            if (!layout_b_) {
                program(); // layout A programs on the data write itself
            }
        } else if (offset == layout_.flash_control) {
            flash_command(value);
        } else if (offset == layout_.module_control) {
            if (value == kCommandReload) {
                reload();
            }
        } else if (!layout_b_ && (offset == kEraseFirstA || offset == kEraseSecondA)) {
            erase_register_a(offset, value);
        } else {
            return false;
        }
        return true;
    }

  private:
    // Where the chip-erase unlock sequence stands.
    enum class EraseStep : uint8_t { Idle, FirstUnlocked, SecondUnlocked };

    // What the state machines do, and what their status bits show: a stuck
    // bit lies about a controller that works.
    [[nodiscard]] bool flash_idle() const { return clock_now() >= flash_busy_until_; }
    [[nodiscard]] bool modules_idle() const { return clock_now() >= modules_busy_until_; }
    [[nodiscard]] bool flash_ready() const { return !flash_ready_stuck_ && flash_idle(); }
    [[nodiscard]] bool modules_ready() const { return !module_ready_stuck_ && modules_idle(); }

    // The memory is a whole number of words (2 MiB on a real board).
    [[nodiscard]] size_t word_address(uint32_t address) const {
        return (static_cast<size_t>(address) % memory_.size()) & ~size_t{3};
    }

    void start_flash_operation(Nanos duration) { flash_busy_until_ = clock_now() + duration; }

    void flash_command(uint32_t command) {
        if (!flash_idle()) {
            return; // the controller's state machine is busy: the command is lost
        }
        if (!layout_b_) {
            if (command == kCommandReadA) {
                fetch();
            }
            erase_step_ = EraseStep::Idle;
            return;
        }
        if (command == kCommandEraseStartB && erase_step_ == EraseStep::FirstUnlocked) {
            erase();
        } else if (command == kCommandReadB) {
            fetch();
        } else if (command == kCommandProgramB) {
            program();
        }
        erase_step_ = command == kCommandEraseArmB ? EraseStep::FirstUnlocked : EraseStep::Idle;
    }

    void erase_register_a(uint32_t offset, uint32_t value) {
        if (!flash_idle()) {
            return;
        }
        if (offset == kEraseFirstA && value == kEraseUnlockA) {
            erase_step_ = EraseStep::FirstUnlocked;
        } else if (offset == kEraseSecondA && value == kEraseUnlockA &&
                   erase_step_ == EraseStep::FirstUnlocked) {
            erase_step_ = EraseStep::SecondUnlocked;
        } else if (offset == kEraseFirstA && value == kEraseStartA &&
                   erase_step_ == EraseStep::SecondUnlocked) {
            erase_step_ = EraseStep::Idle;
            erase();
        } else {
            erase_step_ = EraseStep::Idle;
        }
    }

    void erase() {
        std::fill(memory_.begin(), memory_.end(), uint8_t{0xFF});
        start_flash_operation(parts::start_worn_erase(wear_, erase_time_));
    }

    void program() {
        if (!flash_idle()) {
            return;
        }
        const size_t at = word_address(address_);
        for (size_t i = 0; i < 4; ++i) {
            memory_[at + i] &= static_cast<uint8_t>(data_ >> (8 * i));
        }
        start_flash_operation(parts::duration(parts::Operation::LundraWordProgram, timing_));
    }

    void fetch() {
        const size_t at = word_address(address_);
        uint32_t word = 0;
        for (size_t i = 0; i < 4; ++i) {
            word |= static_cast<uint32_t>(memory_[at + i]) << (8 * i);
        }
        if (readback_address_ == at) {
            word ^= readback_xor_;
        }
        data_ = word;
        start_flash_operation(parts::duration(parts::Operation::LundraWordRead, timing_));
    }

    void reload() {
        if (!modules_idle()) {
            return;
        }
        for (size_t slot = 0; slot < 4; ++slot) {
            const size_t begin = std::min(slot * kSlotImageSize, memory_.size());
            const size_t length = std::min(kSlotImageSize, memory_.size() - begin);
            std::span<const uint8_t> image = memory_.subspan(begin, length);
            if (layout_b_) {
                std::transform(image.begin(), image.end(), unmirrored_.begin(), mirror_byte);
                image = std::span<const uint8_t>(unmirrored_.data(), length);
            }
            if (module_ids_ != nullptr) {
                (*module_ids_)[slot] = recognise_image(image);
            }
        }
        modules_busy_until_ =
            clock_now() + parts::duration(parts::Operation::LundraModuleReload, timing_);
    }

    std::span<uint8_t> memory_;
    std::array<uint32_t, 4> *module_ids_;
    uint32_t master_;
    bool layout_b_;
    Layout layout_;
    parts::Timing timing_;
    Nanos erase_time_; // the chip erase's, before the wear
    parts::Wear wear_;

    bool flash_ready_stuck_ = false;
    bool module_ready_stuck_ = false;
    std::optional<size_t> readback_address_;
    uint32_t readback_xor_ = kDefaultReadbackXor;

    uint32_t address_ = 0;
    uint32_t data_ = 0;
    EraseStep erase_step_ = EraseStep::Idle;
    Nanos flash_busy_until_ = 0;
    Nanos modules_busy_until_ = 0;
    std::vector<uint8_t> unmirrored_; // one slot, for recognising layout B images
};

} // namespace

std::unique_ptr<BoardModel> make_lundra(const BoardContext &ctx) {
    return std::make_unique<LundraBoard>(ctx);
}

} // namespace zirnsim
