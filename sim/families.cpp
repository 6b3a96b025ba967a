// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The board families: what their rows do not say alone.
#include "families.h"
#include "board.h"
#include "known_settings.h"

namespace zirnsim {

uint32_t master_register(const Settings &settings) {
    return static_cast<uint32_t>(
        settings.number(known_setting(kMasteredBoards, SettingKind::Option, "master"))
            .value_or(kDefaultMasterRegister));
}

bool stores_mirrored(const BoardFamily &family, const Settings &settings) {
    return family.mirrored_from_version != 0 &&
           master_version(master_register(settings)) >= family.mirrored_from_version;
}

std::unique_ptr<BoardModel> make_board(const BoardContext &ctx) {
    switch (family_of(ctx.type).model) {
    case ModelKind::Korvel:
        return make_korvel(ctx);
    case ModelKind::Lundra:
        return make_lundra(ctx);
    case ModelKind::Pellan:
        return make_pellan(ctx);
    case ModelKind::Plain:
        break;
    }
    return make_plain_board(ctx);
}

} // namespace zirnsim
