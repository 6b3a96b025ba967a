// Placeholder: the pellan model is being written.
#include "board.h"

namespace zirnsim {
std::unique_ptr<BoardModel> make_pellan(const BoardContext &ctx) { return make_plain_board(ctx); }
} // namespace zirnsim
