// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The --json document of a verification over the seven board variants:
// right after an update every slot is identical, with the image's path,
// size and digest; one changed byte makes its slot differ, named with its
// offset, both bytes and the count, as the text line names them.
#include "e2e/json_document.h"
#include "reliability/support.h"

#include <sha2.h>

namespace {

using e2e::Json;
using reliability::UpdateWorkspace;

std::string sha256_of(const std::string &path) {
    const std::vector<uint8_t> bytes = e2e::read_file(path);
    std::array<char, SHA256_DIGEST_STRING_LENGTH> text{};
    SHA256Data(bytes.data(), bytes.size(), text.data());
    return text.data();
}

// A slot compared to its end; `difference` is {offset, expected, found} for
// one byte that differs.
Json compared_slot(const UpdateWorkspace &bench, unsigned slot,
                   std::optional<std::array<unsigned, 3>> difference = std::nullopt) {
    const std::string &path = bench.paths()[slot];
    Json compared = {{"slot", slot},
                     {"path", path},
                     {"bytes", e2e::read_file(path).size()},
                     {"sha256", sha256_of(path)},
                     {"identical", !difference},
                     {"first_difference", nullptr},
                     {"expected", nullptr},
                     {"found", nullptr},
                     {"differing_bytes", difference ? 1 : 0}};
    if (difference) {
        compared["first_difference"] = (*difference)[0];
        compared["expected"] = (*difference)[1];
        compared["found"] = (*difference)[2];
    }
    return compared;
}

Json verify_run(UpdateWorkspace &bench, e2e::RunResult &r) {
    std::vector<std::string> args = bench.update_args();
    args.insert(args.begin() + 2, {"--verify", "--json"});
    return e2e::json_run(bench.workspace, args, r);
}

class VerifyJson : public ::testing::TestWithParam<variants::BoardVariant> {};

TEST_P(VerifyJson, IdenticalAfterAnUpdateThenOneChangedByte) {
    constexpr unsigned kSlot = 2;
    constexpr unsigned kOffset = 77;
    UpdateWorkspace bench(reliability::board_kind(GetParam().name));
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);

    e2e::RunResult r;
    Json document = verify_run(bench, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_FALSE(document.contains("error")) << r;
    EXPECT_EQ(document["board"]["index"], 0);
    EXPECT_EQ(document["board"]["type"], GetParam().type);
    for (unsigned slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(document["board"]["slots"][slot]["module_id"],
                  zirnsim::module_id_from_text(reliability::kNewModules[slot]));
    }
    Json slots = {compared_slot(bench, 0), compared_slot(bench, 1), compared_slot(bench, 2),
                  compared_slot(bench, 3)};
    EXPECT_EQ(document["verify"],
              Json({{"identical", true}, {"slots", slots}, {"unfinished_update", nullptr}}))
        << r;

    // Every bit of one byte flipped: what is read there is the image's byte
    // XOR 0xFF, in either LUNDRA layout.
    const auto memoryFile = zirnsim::board_memory_file(bench.workspace.rack_dir(), 0);
    std::vector<uint8_t> memory = e2e::read_file(memoryFile);
    memory.at(bench.slot_start(kSlot) + kOffset) ^= 0xFF;
    e2e::write_file(memoryFile, memory);
    const unsigned expected = e2e::read_file(bench.paths()[kSlot]).at(kOffset);

    document = verify_run(bench, r);
    EXPECT_EQ(r.exitCode, 6) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_FALSE(document.contains("error")) << r;
    slots[kSlot] = compared_slot(bench, kSlot, {{kOffset, expected, expected ^ 0xFF}});
    EXPECT_EQ(document["verify"],
              Json({{"identical", false}, {"slots", slots}, {"unfinished_update", nullptr}}))
        << r;
}

INSTANTIATE_TEST_SUITE_P(Variants, VerifyJson, ::testing::ValuesIn(variants::kBoardVariants),
                         [](const auto &info) { return std::string(info.param.name); });

// A KORVEL image longer than the 200,000 bytes an update programs is
// compared over those, and its slot says so.
TEST(VerifyJsonCut, KorvelImageComparedOverTheProgrammedBytes) {
    constexpr size_t kLongImage = reliability::kKorvelImageReadMax + 100;
    UpdateWorkspace bench(reliability::board_kind("korvel_10k20_chip"), kLongImage, true);
    bench.make_board();
    ASSERT_EQ(bench.update(false).exitCode, 0);
    e2e::RunResult r;
    const Json document = verify_run(bench, r);
    EXPECT_EQ(r.exitCode, 0) << r;
    ASSERT_EQ(document["verify"]["slots"].size(), 4U) << r;
    for (unsigned slot = 0; slot < 4; ++slot) {
        Json expected = compared_slot(bench, slot);
        expected["compared_bytes"] = reliability::kKorvelImageReadMax;
        EXPECT_EQ(document["verify"]["slots"][slot], expected) << r;
    }
    // The size warnings of -F go to standard error, without colour, each
    // with the two sizes.
    std::string warnings;
    for (unsigned slot = 0; slot < 4; ++slot) {
        warnings += "Module " + std::to_string(slot) + " : RBF file " + bench.paths()[slot] +
                    " does not have the expected size.\n" + bench.paths()[slot] + " has " +
                    std::to_string(kLongImage) + " bytes; a KORVEL 10K20 image has 28941\n";
    }
    EXPECT_EQ(r.err, warnings) << r;
}

} // namespace
