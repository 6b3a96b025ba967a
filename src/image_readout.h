// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Reading a board's images out into new files (--read): each slot's image
// read where an update puts it, through the engines' read paths that a
// verification uses, for a backup before an update, a roll-back or a copy of
// a known-good board. The board receives only a verification's requests.
#ifndef SETZIRN_IMAGE_READOUT_H
#define SETZIRN_IMAGE_READOUT_H

#include "board_history.h"
#include "image_files.h"
#include "verification.h"
#include "zirn.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Where a slot's length comes from, in this order: the board's history (what
// its newest update programmed), the board type's standard image size
// (KORVEL, LUNDRA), the erased end of the slot's EPCS device (PELLAN).
enum class ReadLength : uint8_t { History, Standard, ErasedEnd };

// The name of each in the JSON member: "history", "standard", "erased_end".
std::string_view read_length_name(ReadLength from);

// The EPCS erase unit: an erased end is a whole sector of it, at a multiple
// of its size, that reads 0xFF. The device is read to its capacity, or, when
// the engine cannot learn that, up to the largest image any run takes.
inline constexpr uint64_t EPCS_SECTOR_SIZE = uint64_t{64} * 1024;
inline constexpr uint64_t ERASED_END_LIMIT = IMAGE_SIZE_MAX;
inline constexpr uint8_t ERASED_BYTE = 0xFF;

struct SlotReadPlan {
    ReadLength from = ReadLength::Standard;
    uint64_t address = 0;       // KORVEL, LUNDRA: where the image begins in the memory
    uint64_t bytes = 0;         // the length; ErasedEnd: the bound, until the device tells its own
    std::string recordedSha256; // History: what the update programmed; empty: not known
};

struct BoardReadPlan {
    // The board's newest update of its type did not succeed: the memory
    // holds neither its images nor the ones before.
    bool refused = false;
    std::optional<HistoryEntry> entry; // the newest entry of the board's type, if any
    std::array<SlotReadPlan, ZIRN_MODULE_SLOTS> slots{};
};

// The lengths and places of the four slots, from the board's history as
// read: an entry of another board type (the board was replaced) counts as
// none, and so does a damaged history.
BoardReadPlan plan_board_read(uint32_t boardType, const BoardHistory &history);

// The search for a device's erased end, one block after the other from the
// device's first byte on. `length`: the bytes up to the last one so far that
// is not erased; `found`: a whole aligned sector read erased, the end.
struct ErasedEndSearch {
    uint64_t length = 0;
    bool sectorErased = true; // every byte of the current sector so far
    bool found = false;
};
// Takes the block at `offset` (blocks never straddle a sector's end);
// false once the block ended a sector that read erased.
bool search_erased_end(ErasedEndSearch &search, uint64_t offset, const uint8_t *bytes,
                       size_t count);

// The read of a selected board into the four files that `outputPaths` name,
// each created new: the checks of the names, the board's lock, the
// unfinished-update record and the history, the reading with its lines or
// its JSON member, the read record. Answers the tool's exit code.
int run_read(const VerifiedBoard &board, const ImagePaths &outputPaths);

#endif // SETZIRN_IMAGE_READOUT_H
