// Verification: each slot's region of a board's configuration memory, read
// back through the engine's own read path and compared with the image that
// an update of the same four files would have written there.
//
// The regions follow the update's layout. KORVEL: back to back from address
// 0, each image taking the bytes that the engine programs of it (at most
// 200,000). LUNDRA: back to back from address 0, each image taking whole
// 32-bit words. PELLAN: each image at the start of its slot's EPCS device.
#include "zirn.h"

#include <algorithm>
#include <cerrno>

namespace {

// One block of reading between two looks at the stop flag and the progress.
// A multiple of the LUNDRA word and of the PELLAN 64-byte wait period, so
// that the blocks keep the engines' own rhythm.
constexpr size_t VERIFY_BLOCK_SIZE = 4096;
constexpr uint64_t LUNDRA_WORD_SIZE = 4;
static_assert(VERIFY_BLOCK_SIZE % LUNDRA_WORD_SIZE == 0 && VERIFY_BLOCK_SIZE % 64 == 0);

constexpr uint64_t round_up_to_word(uint64_t bytes) {
    return (bytes + LUNDRA_WORD_SIZE - 1) / LUNDRA_WORD_SIZE * LUNDRA_WORD_SIZE;
}

// The slot's region, opened for reading: KORVEL returns the flash to read
// mode, PELLAN selects the slot's device and enters read mode.
void begin_slot_read(const VerifiedBoard &board, uint8_t slot) {
    if (board.boardType == BOARD_TYPE_PELLAN) {
        i_PELLAN_beginEPCSRead(board.boardIndex, static_cast<uint8_t>(slot + 1));
    } else if (is_korvel(static_cast<int>(board.boardType))) {
        i_KORVEL_PrepareToReadFlash(i_KORVEL_GetBoardFileDescriptor(board.boardIndex),
                                    static_cast<int>(board.boardType));
    }
}

// PELLAN leaves read mode and the device, whatever ended the reading; the
// other engines end every read with their controller at rest.
int end_slot_read(const VerifiedBoard &board, bool complete) {
    if (board.boardType == BOARD_TYPE_PELLAN) {
        return i_PELLAN_endEPCSRead(board.boardIndex, complete);
    }
    return ZIRN_READ_OK;
}

// `count` bytes of the region, `offset` bytes into it.
int read_block(const VerifiedBoard &board, const SlotVerification &slot, uint64_t offset,
               uint8_t *bytes, size_t count, size_t *failedAt) {
    if (board.boardType == BOARD_TYPE_PELLAN) {
        return i_PELLAN_readEPCSBytes(board.boardIndex, offset, bytes, count, failedAt);
    }
    const auto address = static_cast<uint32_t>(slot.address + offset);
    if (board.boardType == BOARD_TYPE_LUNDRA) {
        return i_LUNDRA_readFlashBytes(board.boardIndex, board.masterVersion, address, bytes, count,
                                       failedAt);
    }
    uint32_t failedIndex = 0;
    const int result =
        i_KORVEL_ReadFlashBytes(i_KORVEL_GetBoardFileDescriptor(board.boardIndex), address, bytes,
                                static_cast<uint32_t>(count), &failedIndex);
    *failedAt = failedIndex;
    return result;
}

void compare_block(SlotVerification &slot, const std::vector<uint8_t> &image, uint64_t offset,
                   const uint8_t *found, size_t count) {
    for (size_t index = 0; index < count; ++index) {
        const uint8_t expected = image[offset + index];
        if (found[index] == expected) {
            continue;
        }
        if (!slot.firstDifference) {
            slot.firstDifference = offset + index;
            slot.expected = expected;
            slot.found = found[index];
        }
        ++slot.differingBytes;
    }
}

} // namespace

bool load_verification_image(const char *path, std::vector<uint8_t> &image,
                             SlotVerification &slot) {
    slot.path = path;
    const ScopedDescriptor file(open_image_file(path));
    if (file.fd < 0) {
        return false;
    }
    image.clear();
    std::array<uint8_t, VERIFY_BLOCK_SIZE> block{};
    for (;;) {
        const ssize_t count = read(file.fd, block.data(), block.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            break;
        }
        image.insert(image.end(), block.begin(), block.begin() + count);
    }
    slot.bytes = image.size();
    return true;
}

void place_verified_slots(uint32_t boardType,
                          std::array<SlotVerification, ZIRN_MODULE_SLOTS> &slots) {
    uint64_t address = 0;
    for (SlotVerification &slot : slots) {
        slot.comparedBytes = slot.bytes;
        if (boardType == BOARD_TYPE_PELLAN) {
            slot.address = 0;
            continue;
        }
        slot.address = address;
        if (boardType == BOARD_TYPE_LUNDRA) {
            address += round_up_to_word(slot.bytes);
            continue;
        }
        slot.comparedBytes = std::min<uint64_t>(slot.bytes, KORVEL_IMAGE_READ_MAX);
        slot.cut = slot.comparedBytes < slot.bytes;
        address += slot.comparedBytes;
    }
}

int verify_slot(const VerifiedBoard &board, uint8_t slot, const std::vector<uint8_t> &image,
                SlotVerification &result, const volatile sig_atomic_t &stop,
                VerifyProgress progress, uint64_t *failedOffset) {
    // Identical only once every byte was read and compared.
    result.identical = false;
    result.firstDifference.reset();
    result.differingBytes = 0;
    if (stop != 0) {
        return VERIFY_STOPPED;
    }
    begin_slot_read(board, slot);
    std::array<uint8_t, VERIFY_BLOCK_SIZE> block{};
    uint64_t done = 0;
    while (done < result.comparedBytes) {
        if (stop != 0) {
            end_slot_read(board, false);
            return VERIFY_STOPPED;
        }
        const auto count =
            static_cast<size_t>(std::min<uint64_t>(block.size(), result.comparedBytes - done));
        size_t failedAt = 0;
        const int read = read_block(board, result, done, block.data(), count, &failedAt);
        if (read != ZIRN_READ_OK) {
            end_slot_read(board, false);
            *failedOffset = done + failedAt;
            return read;
        }
        compare_block(result, image, done, block.data(), count);
        done += count;
        if (progress != nullptr) {
            progress(slot, done, result.comparedBytes);
        }
    }
    if (const int ended = end_slot_read(board, true); ended != ZIRN_READ_OK) {
        *failedOffset = done;
        return ended;
    }
    result.identical = !result.firstDifference;
    return ZIRN_READ_OK;
}
