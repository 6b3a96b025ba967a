// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Fuzz target: the tool's command line. The input's bytes, split at each
// zero byte, become the arguments after the program name, and the tool's
// entry point (src/setzirn.cpp built with -Dmain=setzirn_main) runs them
// in-process against a simulated rack: a board of every type, image files
// of the right and of other sizes, a directory and a FIFO. A token "@N"
// (N a digit) stands for the N-th of these files, so that inputs reach the
// update run, the verification and the read. The long options (--verify,
// --read, --json, --help, --version) come from the target's dictionary,
// fuzz/command_line.dict.
//
// Each input gets a fresh rack and a fresh virtual clock, so it runs the
// same way whatever ran before. The tool writes nothing but its output
// (which `-close_fd_mask=3` discards), the rack's temporary folder and the
// files of a read: the process works in the folder of the files, and what a
// read made there goes after each input.
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

int setzirn_main(int argc, char **argv);

namespace {

// Past these, an input says nothing new: the tool stops at the fifth -f.
constexpr size_t kMaxArguments = 48;
constexpr size_t kMaxArgumentLength = 512;

constexpr char kFileToken = '@';
constexpr size_t kFileCount = 10;

// Files the tokens "@0" to "@9" name, in a folder that outlives the racks
// and goes when the process ends.
struct Files {
    std::filesystem::path dir;
    std::array<std::string, kFileCount> paths;

    Files() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zirn-fuzz-XXXXXX").string();
        fuzz::require(::mkdtemp(pattern.data()) != nullptr, "a temporary folder");
        dir = pattern;
        for (size_t slot = 0; slot < 4; ++slot) {
            // @0..@3: KORVEL 10K10 images; @4..@7: small ones, for -F.
            paths[slot] = fuzz::write_image(dir, "m" + std::to_string(slot) + ".rbf",
                                            zirnsim::kImageSize[0], fuzz::kNewModules[slot]);
            paths[4 + slot] = fuzz::write_image(dir, "s" + std::to_string(slot) + ".rbf", 256,
                                                fuzz::kNewModules[slot]);
        }
        paths[8] = (dir / "folder").string();
        std::filesystem::create_directory(paths[8]);
        paths[9] = (dir / "fifo").string();
        fuzz::require(::mkfifo(paths[9].c_str(), 0600) == 0, "a FIFO");
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    Files(const Files &) = delete;
    Files &operator=(const Files &) = delete;
};

const Files &files() {
    static const Files made;
    return made;
}

// Whatever an input made beside the files ("x.rbf" of a read), so that
// the next input finds the folder as the first did.
void remove_new_files() {
    const Files &made = files();
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(made.dir, ignored)) {
        if (std::find(made.paths.begin(), made.paths.end(), entry.path().string()) ==
            made.paths.end()) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

// Boards 0 to 6 of the types the tool knows and one it does not; the
// indexes above have no node.
std::vector<zirnsim::BoardSpec> rack_boards() {
    fuzz::Map sectorPart = fuzz::fast_korvel();
    sectorPart["flash_id"] = "0x40";
    return {fuzz::board_spec(0, 0, fuzz::fast_korvel()),
            fuzz::board_spec(1, 1, sectorPart),
            fuzz::board_spec(2, 2),
            fuzz::board_spec(3, 3, {{"master", "0x3139"}}),
            fuzz::board_spec(4, 4),
            fuzz::board_spec(5, 9),
            fuzz::board_spec(6, 3, {{"master", "0x3231"}})};
}

std::vector<std::string> arguments(const uint8_t *data, size_t size) {
    std::vector<std::string> args = {"setzirn"};
    size_t start = 0;
    while (start <= size && args.size() <= kMaxArguments) {
        const auto *end = static_cast<const uint8_t *>(std::memchr(data + start, 0, size - start));
        const size_t length =
            end == nullptr ? size - start : static_cast<size_t>(end - data) - start;
        std::string arg(reinterpret_cast<const char *>(data + start),
                        std::min(length, kMaxArgumentLength));
        if (arg.size() == 2 && arg[0] == kFileToken && arg[1] >= '0' && arg[1] <= '9') {
            arg = files().paths[static_cast<size_t>(arg[1] - '0')];
        }
        args.push_back(std::move(arg));
        start += length + 1;
    }
    return args;
}

} // namespace

// An update asks logind on the system bus for a shutdown inhibitor: no input
// reaches the machine's own bus, the tool finds none.
extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zirn-fuzz/system_bus_socket", 1);
    // A read makes its files where a relative -f names them: here.
    fuzz::require(::chdir(files().dir.c_str()) == 0, "the folder of the files");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::CpuBudget budget;
    std::vector<std::string> args = arguments(data, size);
    std::vector<char *> argv;
    for (auto &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const zirnsim::testing::ScopedRack rack(rack_boards());
    optind = 0; // getopt starts anew: a whole new command line
    const int exitCode = setzirn_main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    remove_new_files();
    fuzz::require(exitCode >= 0 && exitCode <= 7, "an exit code of the tool");
    // The tool never reaches past the virtual hours its limits allow: the
    // longest update it can make with these files ends long before.
    fuzz::require(zirnsim::clock_now() - zirnsim::kClockEpoch < 3600ULL * 1000000000ULL,
                  "a run of under an hour");
    return 0;
}
