// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Board access: the device node of each board, its cached descriptor, the
// register requests by board index, and the check of module image sizes.
#include "zirn.h"

#include "image_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Descriptors stay open for the life of the process: every request of a run
// reuses the one open of its board's node.
int _boards[ZIRN_MAX_BOARDS] = {}; // NOLINT(bugprone-reserved-identifier)
// Kept beside them, so that "no board" can be told apart from a node that
// the user may not open.
int _boardOpenErrors[ZIRN_MAX_BOARDS] = {}; // NOLINT(bugprone-reserved-identifier)

// Expected image size of a function module, by board type.
const uint32_t uiDefaultRbfFileSize[ZIRN_BOARD_TYPE_COUNT] = {
    14751,  // KORVEL 10K10
    28941,  // KORVEL 10K20
    0,      // DORVAK
    158224, // LUNDRA
    158224, // PELLAN in KORVEL compatibility mode
};

namespace {

// "/dev/korvel_15" and its zero byte, with room to spare.
constexpr size_t DEVICE_PATH_SIZE = 32;

int open_board_node(uint8_t boardIndex) {
    return open(board_node_path(boardIndex).c_str(), O_RDWR);
}

} // namespace

std::string board_node_path(uint8_t boardIndex) {
    char path[DEVICE_PATH_SIZE];
    std::snprintf(path, sizeof path, ZIRN_DEVICE_NODE_FORMAT, static_cast<unsigned>(boardIndex));
    return path;
}

std::optional<gid_t> board_node_group(uint8_t boardIndex) {
    struct stat status {};
    constexpr mode_t GROUP_READ_WRITE = S_IRGRP | S_IWGRP;
    if (stat(board_node_path(boardIndex).c_str(), &status) != 0 ||
        (status.st_mode & GROUP_READ_WRITE) != GROUP_READ_WRITE) {
        return std::nullopt;
    }
    return status.st_gid;
}

int i_KORVEL_GetBoardFileDescriptor(uint8_t boardIndex) {
    if (boardIndex >= ZIRN_MAX_BOARDS) {
        return -1;
    }
    if (_boards[boardIndex] >= 1) {
        return _boards[boardIndex];
    }
    _boards[boardIndex] = open_board_node(boardIndex);
    _boardOpenErrors[boardIndex] = _boards[boardIndex] < 0 ? errno : 0;
    return _boards[boardIndex];
}

int i_KORVEL_GetBoardType(uint8_t boardIndex, uint32_t *boardType) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    return ioctl(descriptor, IOCTL_GET_BOARD_TYPE, boardType);
}

int i_KORVEL_GetModulesId(uint8_t boardIndex, uint32_t *moduleIds) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    uint32_t ids[ZIRN_MODULE_SLOTS] = {};
    const int result = ioctl(descriptor, IOCTL_GET_MODULES_ID, ids);
    if (result == 0) {
        std::memcpy(moduleIds, ids, sizeof ids);
    }
    return result;
}

int i_KORVEL_Read(uint8_t boardIndex, uint32_t bar, uint32_t width, uint32_t offset,
                  uint32_t *value) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    // The driver answers in the first word; the fourth is not part of a read.
    RegisterAccess access = {bar, width, offset, 0};
    const int result = ioctl(descriptor, IOCTL_READ, &access);
    if (result == 0) {
        *value = access.bar;
    }
    return result;
}

int i_KORVEL_Write(uint8_t boardIndex, uint32_t bar, uint32_t width, uint32_t offset,
                   uint32_t value) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    RegisterAccess access = {bar, width, offset, value};
    return ioctl(descriptor, IOCTL_WRITE, &access);
}

void sleep_microseconds(useconds_t microseconds) {
    constexpr useconds_t microsPerSecond = 1000000;
    constexpr long nanosPerMicro = 1000;
    timespec remaining{static_cast<time_t>(microseconds / microsPerSecond),
                       static_cast<long>(microseconds % microsPerSecond) * nanosPerMicro};
    // Each interrupted call hands back what is left, so the loop ends.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int i_KORVEL_CheckRBFFileSize(int32_t boardType, const char *path) {
    const auto type = static_cast<uint32_t>(boardType);
    if (type >= ZIRN_BOARD_TYPE_COUNT) {
        return -1;
    }
    // Only the size is looked at.
    const ScopedDescriptor file(open_image_file(path));
    if (file.fd < 0) {
        std::fprintf(stderr, "Error while opening %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        std::fprintf(stderr, "Error while getting file size for %s: %s\n", path,
                     std::strerror(errno));
        return -1;
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    return size == static_cast<uint64_t>(uiDefaultRbfFileSize[type]) ? 0 : 1;
}

// The board type as the reports and the size warning name it.
std::string_view board_type_name(uint32_t boardType) {
    return boardType < BOARD_TYPE_NAMES.size() ? BOARD_TYPE_NAMES[boardType].printed : "Unknown";
}
