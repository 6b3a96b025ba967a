// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Fuzz target: each engine's full update against a board that answers what
// the input says. The input chooses the board (byte 0), the image size
// (byte 1) and, for KORVEL and LUNDRA, where the first image starts (bytes
// 2 to 5, used when byte 1 is odd; any 32-bit value, which the engines must
// survive); the rest is a chaos script (zirnsim::testing::feed_chaos): runs
// of register reads, each after a gap of reads the board answers itself,
// replaced, xored, or-ed or failed.
//
// The update runs as the tool's update run does: erase, the four slots up
// to the first failure, the reload. Whatever the board answers, no stretch
// of waiting may outlast the engine's longest time limit, and the run must
// end (libFuzzer's time-out catches one that does not).
#include "fuzz/fuzz_support.h"
#include "reliability/bounds.h"
#include "zirn.h"

#include <cstring>

namespace {

constexpr uint8_t kBoard = 0;
constexpr size_t kHeaderBytes = 6;
constexpr size_t kImageSizeStep = 16;

struct Kind {
    uint32_t type;
    fuzz::Map options;
    reliability::Engine engine;
};

// The board variants, the KORVEL ones with parts fast enough for a fuzzer.
const std::array<Kind, variants::kBoardVariants.size()> &kinds() {
    static const auto all = [] {
        std::array<Kind, variants::kBoardVariants.size()> out{};
        for (size_t i = 0; i < out.size(); ++i) {
            const auto &v = variants::kBoardVariants[i];
            out[i] = {v.type,
                      variants::with_variant_setting(v, v.engine == reliability::Engine::Korvel
                                                            ? fuzz::fast_korvel()
                                                            : fuzz::Map{}),
                      v.engine};
        }
        return out;
    }();
    return all;
}

int update_slot(const Kind &kind, int32_t master, uint8_t slot, const char *path,
                int32_t *flashOffset) {
    switch (kind.engine) {
    case reliability::Engine::Korvel:
        return i_KORVEL_updateModule(kBoard, static_cast<int>(kind.type), slot, path, flashOffset);
    case reliability::Engine::Lundra:
        return i_LUNDRA_updateModule(kBoard, master, slot, path, flashOffset);
    case reliability::Engine::Pellan:
        return i_PELLAN_updateModule(kBoard, kBoard, slot, path);
    }
    return -1;
}

// The tool's update run, phase by phase, on board 0.
void run_update(const Kind &kind, const std::array<std::string, 4> &paths, int32_t flashOffset) {
    const int32_t master = uses_lundra_flash_logic(static_cast<int>(kind.type)) != 0
                               ? i_LUNDRA_getMasterVersion(kBoard)
                               : 0;
    if (kind.engine == reliability::Engine::Lundra) {
        i_LUNDRA_clearFlash(kBoard, master);
    } else {
        i_KORVEL_clearFlash(kBoard, static_cast<int>(kind.type));
    }
    for (uint8_t slot = 0; slot < 4; ++slot) {
        if (update_slot(kind, master, slot, paths[slot].c_str(), &flashOffset) != 0) {
            return;
        }
    }
    switch (kind.engine) {
    case reliability::Engine::Korvel:
        i_KORVEL_reloadModules(kBoard, static_cast<int>(kind.type));
        break;
    case reliability::Engine::Lundra:
        i_LUNDRA_reloadModules(kBoard, master);
        break;
    case reliability::Engine::Pellan:
        i_PELLAN_reloadFromEPCS(kBoard);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHeaderBytes) {
        return 0;
    }
    const fuzz::CpuBudget budget;
    const Kind &kind = kinds()[data[0] % kinds().size()];
    const size_t imageSize = 1 + static_cast<size_t>(data[1] >> 1) * kImageSizeStep;
    int32_t flashOffset = 0;
    if ((data[1] & 1) != 0) {
        std::memcpy(&flashOffset, data + 2, sizeof flashOffset);
    }

    zirnsim::testing::ScopedRack rack({fuzz::board_spec(kBoard, kind.type, kind.options)});
    std::array<std::string, 4> paths;
    for (size_t slot = 0; slot < paths.size(); ++slot) {
        paths[slot] = fuzz::write_image(rack.dir(), "m" + std::to_string(slot) + ".rbf", imageSize,
                                        fuzz::kNewModules[slot]);
    }
    zirnsim::testing::feed_chaos({data + kHeaderBytes, size - kHeaderBytes});
    run_update(kind, paths, flashOffset);
    std::fflush(stdout);

    fuzz::require(reliability::longest_wait(rack.trace()) <= reliability::wait_limit(kind.engine),
                  "no wait longer than the engine's longest time limit");
    return 0;
}
