// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Fuzz target: the board reports over any 32-bit values. The input's first
// four bytes are a module id for the module description; its first 16
// bytes the four module ids that a board reports, then a board type, and
// the rest the answers of the board's register reads (the master version).
// The description must fit its 35-byte buffer with its zero byte, say what
// its table says, and leave the bytes after the buffer alone; the master
// version must decode into its range.
#include "fuzz/fuzz_support.h"
#include "zirn.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr size_t kCanaryBytes = 16;
constexpr uint32_t kCodeShift = 16;
// The largest master version: both digit bytes 0xFF, less 0x30 each.
constexpr int kMaxMasterVersion = (0xFF - 0x30) * 10 + (0xFF - 0x30);
constexpr uint8_t kBoard = 0;

uint32_t word(const uint8_t *bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void check_description(uint32_t id) {
    std::array<char, MODULE_DESCRIPTION_SIZE + kCanaryBytes> text{};
    text.fill(static_cast<char>(kCanary));
    const int known = get_module_description_string(id, text.data());
    fuzz::require(known == 0 || known == 1, "a description result of 0 or 1");
    fuzz::require(std::memchr(text.data(), 0, MODULE_DESCRIPTION_SIZE) != nullptr,
                  "a description that ends within its buffer");
    for (size_t i = MODULE_DESCRIPTION_SIZE; i < text.size(); ++i) {
        fuzz::require(static_cast<uint8_t>(text[i]) == kCanary, "nothing written past the buffer");
    }
    const std::string description(text.data());
    if (known == 1) {
        char expected[MODULE_DESCRIPTION_SIZE];
        std::snprintf(expected, sizeof expected, "UNKNOWN 0x%04X", id >> kCodeShift);
        fuzz::require(description == expected, "the UNKNOWN text of a code outside the table");
    } else {
        fuzz::require(description.find(" Version") != std::string::npos,
                      "a version suffix after a known description");
    }
    fuzz::require(get_module_description_string(id, nullptr) == -1, "-1 without a buffer");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < sizeof(uint32_t)) {
        return 0;
    }
    const fuzz::CpuBudget budget;
    check_description(word(data));
    if (size < 5 * sizeof(uint32_t)) {
        return 0;
    }
    // A board whose module ids and register answers the input chooses. A
    // rack of its own for each input: while one is active the clocks are
    // virtual, and libFuzzer must read the real one between inputs.
    zirnsim::testing::ScopedRack rack({fuzz::board_spec(kBoard, BOARD_TYPE_LUNDRA)});
    auto &ids = rack.module_ids(kBoard);
    for (size_t slot = 0; slot < ids.size(); ++slot) {
        ids[slot] = word(data + slot * sizeof(uint32_t));
    }
    print_board_type(kBoard, word(data + 4 * sizeof(uint32_t)));
    print_function_modules(kBoard);
    const uint32_t type = word(data + 4 * sizeof(uint32_t));
    fuzz::require((uses_lundra_flash_logic(static_cast<int>(type)) != 0) ==
                      (type == BOARD_TYPE_LUNDRA || type == BOARD_TYPE_PELLAN),
                  "LUNDRA flash logic for types 3 and 4 only");

    zirnsim::testing::feed_chaos({data + 5 * sizeof(uint32_t), size - 5 * sizeof(uint32_t)});
    const int master = i_LUNDRA_getMasterVersion(kBoard);
    fuzz::require(master >= 0 && master <= kMaxMasterVersion, "a master version in its range");
    std::fflush(stdout);
    return 0;
}
