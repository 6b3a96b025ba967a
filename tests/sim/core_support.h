// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Helpers of the simulator core's tests: a temporary folder, and a child
// process whose exit code and output streams are collected.
#ifndef ZIRNSIM_TESTS_CORE_SUPPORT_H
#define ZIRNSIM_TESTS_CORE_SUPPORT_H

#include "e2e/harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace zirnsim::test_support {

// A fresh folder under the temporary directory, removed with its contents.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zirnsim-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    [[nodiscard]] const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a path) with the environment plus `extra`
// ("NAME=VALUE", replacing a variable of the same name) through the tests'
// one process runner.
inline Outcome run_process(const std::vector<std::string> &argv,
                           const std::vector<std::string> &extra) {
    const e2e::RunResult r =
        e2e::run_process(argv.at(0), argv.at(0), {argv.begin() + 1, argv.end()}, extra);
    return {r.exitCode, r.out, r.err};
}

} // namespace zirnsim::test_support

#endif // ZIRNSIM_TESTS_CORE_SUPPORT_H
