// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Sample module images: a recognisable header and a body that no two modules
// share, so that a byte written to the wrong place or not at all shows.
#include "board.h"

#include <algorithm>

namespace zirnsim {

namespace {

constexpr size_t kIdOffset = kImageMagic.size(); // the id follows the magic
constexpr size_t kIdBytes = 4;
static_assert(kIdOffset + kIdBytes == kImageHeaderSize);

// Seeds the body's generator; any odd constant mixes the id's bits, and the
// xor keeps the state away from zero, where xorshift would stay for ever.
constexpr uint64_t kBodySeedMix = 0x9E3779B97F4A7C15ULL;

uint64_t xorshift64(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

} // namespace

uint32_t module_id_from_text(std::string_view four_chars) {
    uint32_t id = 0;
    for (size_t i = 0; i < kIdBytes; ++i) {
        const auto byte = i < four_chars.size() ? static_cast<uint8_t>(four_chars[i]) : 0U;
        id = (id << 8) | byte;
    }
    return id;
}

std::string module_id_text(uint32_t id) {
    // As the tool prints an id: the bytes from the most significant one,
    // up to the first zero byte.
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<char>((id >> shift) & 0xFFU);
        if (byte == '\0') {
            break;
        }
        text.push_back(byte);
    }
    return text;
}

void fill_image(std::span<uint8_t> out, uint32_t module_id) {
    std::array<uint8_t, kImageHeaderSize> header{};
    std::copy(kImageMagic.begin(), kImageMagic.end(), header.begin());
    for (size_t i = 0; i < kIdBytes; ++i) {
        header[kIdOffset + i] = static_cast<uint8_t>(module_id >> (24 - 8 * i));
    }
    const size_t head = std::min(out.size(), header.size());
    std::copy_n(header.begin(), head, out.begin());

    uint64_t state = (static_cast<uint64_t>(module_id) << 32 | module_id) ^ kBodySeedMix;
    for (size_t i = head; i < out.size(); i += 8) {
        const uint64_t word = xorshift64(state);
        for (size_t k = 0; k < 8 && i + k < out.size(); ++k) {
            out[i + k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }
}

uint32_t recognise_image(std::span<const uint8_t> slot_memory) {
    if (slot_memory.size() < kImageHeaderSize ||
        !std::equal(kImageMagic.begin(), kImageMagic.end(), slot_memory.begin())) {
        return 0;
    }
    uint32_t id = 0;
    for (size_t i = 0; i < kIdBytes; ++i) {
        id = (id << 8) | slot_memory[kIdOffset + i];
    }
    return id;
}

} // namespace zirnsim
