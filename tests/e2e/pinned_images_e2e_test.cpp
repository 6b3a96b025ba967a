// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Images pinned by --sha256: an update or a verification takes an image only
// when its bytes have the digest given for its slot, and refuses it before
// the board is touched otherwise.
#include "e2e/harness.h"
#include "e2e/json_document.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using e2e::board;
using e2e::Json;
using e2e::RunResult;
using e2e::Workspace;

constexpr uint32_t KORVEL_10K10 = 0;
const std::array<const char *, 4> NEW_MODULES = {"DI10", "TL13", "SI12", "PW11"};
const std::string OTHER_DIGEST(64, 'a');

// The digest as coreutils computes it, apart from the tool's library.
std::string sha256_of(const std::string &path) {
    const RunResult r = e2e::run_process("/usr/bin/sha256sum", "sha256sum", {path}, {});
    EXPECT_EQ(r.exitCode, 0) << r;
    return r.out.substr(0, r.out.find(' '));
}

bool writes_to_the_board(const std::vector<zirnsim::TraceRecord> &trace) {
    return std::any_of(trace.begin(), trace.end(), [](const zirnsim::TraceRecord &t) {
        return t.request == zirnsim::Request::Write || t.request == zirnsim::Request::RawWrite;
    });
}

class PinnedImages : public ::testing::Test {
  protected:
    void SetUp() override {
        bench.make_rack({board(0, KORVEL_10K10)});
        for (size_t slot = 0; slot < 4; ++slot) {
            paths.push_back(
                bench.image("m" + std::to_string(slot) + ".rbf", KORVEL_10K10, NEW_MODULES[slot]));
            digests.push_back(sha256_of(paths[slot]));
        }
    }
    // -b 0, the four images, the digests, then `extra`.
    std::vector<std::string> args(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> all = {"-b", "0"};
        for (const auto &p : paths) {
            all.insert(all.end(), {"-f", p});
        }
        for (const auto &d : digests) {
            all.insert(all.end(), {"--sha256", d});
        }
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    std::string mismatch_line(size_t slot) const {
        return "Module " + std::to_string(slot) + " : image file " + paths[slot] + " has SHA-256 " +
               sha256_of(paths[slot]) + ", not the expected " + digests[slot] + "\n";
    }

    Workspace bench;
    std::vector<std::string> paths;
    std::vector<std::string> digests;
};

// Either case of the digits pins the same bytes.
TEST_F(PinnedImages, RightDigestsPassInUpdateAndVerification) {
    std::transform(digests[1].begin(), digests[1].end(), digests[1].begin(), ::toupper);
    const RunResult update = bench.setzirn(args());
    EXPECT_EQ(update.exitCode, 0) << update;
    EXPECT_EQ(update.err, "") << update;
    const RunResult verify = bench.setzirn(args({"--verify"}));
    EXPECT_EQ(verify.exitCode, 0) << verify;
    EXPECT_EQ(verify.err, "") << verify;
}

struct MismatchCase {
    const char *name;
    std::vector<std::string> extra;
    bool recorded; // an update leaves a refused record; a verification none
};

class PinnedImageMismatch : public PinnedImages,
                            public ::testing::WithParamInterface<MismatchCase> {};

// The first image whose bytes have another digest is refused before the
// board is touched: its line, "Abort.", exit 3, not one write request; -F
// lets no mismatch through.
TEST_P(PinnedImageMismatch, IsRefusedBeforeTheBoardIsTouched) {
    const MismatchCase &c = GetParam();
    digests[2] = OTHER_DIGEST;
    digests[3] = OTHER_DIGEST;
    const RunResult r = bench.setzirn(args(c.extra), true);
    EXPECT_EQ(r.exitCode, 3) << r;
    EXPECT_EQ(r.err, mismatch_line(2)) << r;
    EXPECT_TRUE(r.out.ends_with("\nAbort.\n")) << r;
    EXPECT_FALSE(writes_to_the_board(bench.trace())) << r;
    const auto log = bench.audit_log();
    if (!c.recorded) {
        EXPECT_TRUE(log.empty());
        return;
    }
    ASSERT_EQ(log.size(), 1U);
    EXPECT_NE(log[0].message.find(" exit=3 reason=image_digest_mismatch slot2_path=" + paths[2]),
              std::string::npos)
        << log[0].message;
}

INSTANTIATE_TEST_SUITE_P(Cases, PinnedImageMismatch,
                         ::testing::Values(MismatchCase{"Update", {}, true},
                                           MismatchCase{"UpdateForced", {"-F"}, true},
                                           MismatchCase{"Verify", {"--verify"}, false},
                                           MismatchCase{"VerifyForced", {"--verify", "-F"}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The digests are checked before the board's lock is taken: a wrong image
// is told as such even while another process holds the board.
TEST_F(PinnedImages, MismatchOnABusyBoardEndsWithThree) {
    digests[0] = OTHER_DIGEST;
    const int other = open(zirnsim::board_memory_file(bench.rack_dir(), 0).c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    const RunResult update = bench.setzirn(args());
    const RunResult verify = bench.setzirn(args({"--verify"}));
    close(other);
    EXPECT_EQ(update.exitCode, 3) << update;
    EXPECT_EQ(update.err, mismatch_line(0)) << update;
    EXPECT_EQ(verify.exitCode, 3) << verify;
    EXPECT_EQ(verify.err, mismatch_line(0)) << verify;
}

// Without -F an image of the wrong size is refused first, as a wrong size;
// with -F it passes the size check and its digest stops it.
TEST_F(PinnedImages, WrongSizeIsRefusedFirstWithoutForce) {
    paths[1] = bench.image("short.rbf", KORVEL_10K10, NEW_MODULES[1], 14750);
    digests[1] = OTHER_DIGEST;
    const RunResult plain = bench.setzirn(args());
    EXPECT_EQ(plain.exitCode, 3) << plain;
    EXPECT_EQ(plain.err.find("SHA-256"), std::string::npos) << plain;
    const RunResult forced = bench.setzirn(args({"-F"}));
    EXPECT_EQ(forced.exitCode, 3) << forced;
    EXPECT_TRUE(forced.err.ends_with(mismatch_line(1))) << forced;
    const auto log = bench.audit_log();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_NE(log[0].message.find(" reason=image_size slot1_path="), std::string::npos);
    EXPECT_NE(log[1].message.find(" reason=image_digest_mismatch slot1_path="), std::string::npos);
}

struct MalformedCase {
    const char *name;
    std::vector<std::string> digests; // in place of the four right ones
    std::string message;
};

// A value that is no SHA-256, or a count other than 0 or 4: a usage error,
// in text as in a JSON run, before any board is opened.
TEST_F(PinnedImages, MalformedDigestsAreUsageErrors) {
    const std::string good(64, 'F');
    const std::vector<MalformedCase> cases = {
        {"NotHex",
         {"xyz", good, good, good},
         "--sha256 'xyz' is not a SHA-256: 64 hexadecimal digits expected"},
        {"OneDigitShort",
         {good.substr(1), good, good, good},
         "--sha256 '" + good.substr(1) + "' is not a SHA-256: 64 hexadecimal digits expected"},
        {"NotADigitInside",
         {good.substr(1) + "g", good, good, good},
         "--sha256 '" + good.substr(1) + "g' is not a SHA-256: 64 hexadecimal digits expected"},
        {"Empty",
         {"", good, good, good},
         "--sha256 '' is not a SHA-256: 64 hexadecimal digits expected"},
        {"Two",
         {good, good},
         "--sha256 must be given 4 times, one per module slot, or not at all; 2 given"},
        {"Five",
         {good, good, good, good, good},
         "--sha256 must be given 4 times, one per module slot, or not at all; 5 given"},
    };
    for (const MalformedCase &c : cases) {
        for (const bool verify : {false, true}) {
            digests = c.digests;
            const RunResult text = bench.setzirn(
                args(verify ? std::vector<std::string>{"--verify"} : std::vector<std::string>{}),
                true);
            EXPECT_EQ(text.exitCode, 1) << c.name << text;
            EXPECT_EQ(text.out, "") << c.name << text;
            EXPECT_EQ(text.err, c.message + "\n") << c.name << text;
            if (verify) {
                RunResult r;
                const Json document = e2e::json_run(bench, args({"--verify", "--json"}), r);
                EXPECT_EQ(r.exitCode, 1) << c.name << r;
                EXPECT_EQ(document["error"], Json({{"exit", 1}, {"message", c.message}})) << c.name;
            }
        }
    }
    EXPECT_TRUE(!std::filesystem::exists(bench.trace_file()) || bench.trace().empty());
    EXPECT_TRUE(bench.audit_log().empty());
}

} // namespace
