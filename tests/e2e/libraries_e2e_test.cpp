// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Which shared libraries a run loads: libsystemd (and the compression and
// crypto libraries it brings) only for an update, which asks logind for its
// shutdown inhibitor; the list, the display, a verification and their JSON
// documents never.
#include "e2e/harness.h"

#include <filesystem>

namespace {

using e2e::board;
using e2e::RunResult;
using e2e::Workspace;

struct LibraryCase {
    const char *name;
    std::vector<std::string> args; // "@img" stands for an image of the board's size
    int exitCode;
    bool loadsLibsystemd;
};

std::vector<LibraryCase> library_cases() {
    return {
        {"List", {"-d"}, 0, false},
        {"ListJson", {"-d", "--json"}, 0, false},
        {"Display", {"-b", "0", "-d"}, 0, false},
        {"DisplayJson", {"-b", "0", "-d", "--json"}, 0, false},
        // The board holds nothing of the images: the verification reads it
        // through and finds them different.
        {"Verify",
         {"-b", "0", "--verify", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         6,
         false},
        {"VerifyJson",
         {"--json", "-b", "0", "--verify", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"},
         6,
         false},
        {"RefusedUpdate",
         {"-b", "0", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "/"},
         3,
         false},
        {"Update", {"-b", "0", "-f", "@img", "-f", "@img", "-f", "@img", "-f", "@img"}, 0, true},
    };
}

// What the dynamic linker wrote under LD_DEBUG=libs, one file per process.
std::string linker_log(const std::filesystem::path &dir) {
    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::vector<uint8_t> bytes = e2e::read_file(entry.path());
        log.append(bytes.begin(), bytes.end());
    }
    return log;
}

class LibraryLoadTest : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryLoadTest, LibsystemdOnlyForAnUpdate) {
    const LibraryCase &c = GetParam();
    Workspace workspace;
    workspace.make_rack({board(0, 0)});
    const std::string img = workspace.image("m.rbf", 0, "TL12");
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("@img"), img);
    const std::filesystem::path logDir = workspace.dir() / "ld";
    std::filesystem::create_directory(logDir);
    std::vector<std::string> env = workspace.setzirn_environment(false);
    env.emplace_back("LD_DEBUG=libs");
    env.push_back("LD_DEBUG_OUTPUT=" + (logDir / "ld").string());
    const RunResult r = e2e::run_process(build_paths::kSetzirn, "setzirn", args, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    const std::string log = linker_log(logDir);
    ASSERT_NE(log.find("libc.so.6"), std::string::npos) << "no linker log:\n" << log;
    EXPECT_EQ(log.find("libsystemd.so.0") != std::string::npos, c.loadsLibsystemd) << log;
    EXPECT_EQ(log.find("libgcrypt") != std::string::npos, c.loadsLibsystemd) << log;
}

INSTANTIATE_TEST_SUITE_P(Runs, LibraryLoadTest, ::testing::ValuesIn(library_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
