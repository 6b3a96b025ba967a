// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// A board of a type the tool does not serve (DORVAK and unknown types): it
// answers the board type and module id requests like any board, but has no
// register the tool could use. Every register read fails, every write is
// taken and forgotten.
#include "board.h"

namespace zirnsim {

namespace {

class PlainBoard final : public BoardModel {
  public:
    bool read(uint32_t /*bar*/, uint32_t /*width*/, uint32_t /*offset*/,
              uint32_t & /*value*/) override {
        return false;
    }
    bool write(uint32_t /*bar*/, uint32_t /*width*/, uint32_t /*offset*/,
               uint32_t /*value*/) override {
        return true;
    }
};

} // namespace

std::unique_ptr<BoardModel> make_plain_board(const BoardContext & /*ctx*/) {
    return std::make_unique<PlainBoard>();
}

} // namespace zirnsim
