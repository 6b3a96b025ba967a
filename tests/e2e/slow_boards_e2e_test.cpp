// Boards at the slowest that their parts' datasheets allow (the simulator's
// timing=max): every board kind updates end to end, all four images are
// written and verified, and the tool has nothing to say on standard error,
// since no wait comes near its limit or even passes the longest time a
// healthy board takes.
//
// The images have 1024 bytes (with -F where the board expects another size):
// at its maximum a word or byte program is polled some hundreds of times,
// and full-size images would take minutes of real time. The erase, the
// reload and the module loads, whose waits the limits are about, take their
// full maximum whatever the image size.
#include "reliability/support.h"

namespace {

using reliability::kSecond;
using reliability::Nanos;
using reliability::UpdateWorkspace;

constexpr size_t kImageBytes = 1024;

struct SlowestCase {
    const char *kind;
    // What the slowest healthy board of the kind spends at least: its
    // erase at the maximum the simulator's parts table gives.
    Nanos atLeast;
};

void PrintTo(const SlowestCase &c, std::ostream *os) {
    *os << c.kind;
}

class SlowestHealthyBoard : public ::testing::TestWithParam<SlowestCase> {};

TEST_P(SlowestHealthyBoard, UpdatesWithoutAWord) {
    UpdateWorkspace bench(reliability::board_kind(GetParam().kind), kImageBytes, true);
    bench.make_board({}, {{"timing", "max"}});
    const e2e::RunResult r = bench.update();
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(bench.memory_holds_images());
    EXPECT_GE(bench.trace_summary().end, GetParam().atLeast)
        << "the board did not take its maximum times";
}

// KORVEL: the large-sector part's chip erase (8 s) and eight-sector erase
// (8 x 1 s), or 256 sector erases of 25 ms. LUNDRA: the chip erase of
// 561 s. PELLAN: four erases of three 64-KiB sectors of 3 s.
INSTANTIATE_TEST_SUITE_P(EveryBoardKind, SlowestHealthyBoard,
                         ::testing::Values(SlowestCase{"korvel_10k10_chip", 16 * kSecond},
                                           SlowestCase{"korvel_10k10_sector", 6 * kSecond},
                                           SlowestCase{"korvel_10k20_chip", 16 * kSecond},
                                           SlowestCase{"korvel_10k20_sector", 6 * kSecond},
                                           SlowestCase{"lundra_a", 561 * kSecond},
                                           SlowestCase{"lundra_b", 561 * kSecond},
                                           SlowestCase{"pellan", 36 * kSecond}),
                         [](const auto &info) { return std::string(info.param.kind); });

} // namespace
