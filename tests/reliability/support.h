// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Reliability tests, end to end: the boards they go through, a streaming
// summary of a request trace, a workspace that updates board 0 of a
// one-board rack with the real tool, and the healthy run of each board kind.
#ifndef SETZIRN_TESTS_RELIABILITY_SUPPORT_H
#define SETZIRN_TESTS_RELIABILITY_SUPPORT_H

#include "e2e/harness.h"
#include "reliability/bounds.h"
#include "trace.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace reliability {

using Map = std::map<std::string, std::string>;
using zirnsim::Request;

// ---------------------------------------------------------------------------
// Board kinds
// ---------------------------------------------------------------------------

struct BoardKind {
    const char *name;  // in test names: "korvel_10k10_chip"
    const char *title; // in the documents: "KORVEL 10K10, flash id 0x01"
    uint32_t type;
    Map options;
    Engine engine;
    size_t imageSize;
    bool force; // the image size is not the expected one: -F
    // Registers (BAR 0 offsets of LUNDRA and PELLAN; KORVEL: BAR 1).
    uint32_t statusRegister;    // the flash / EPCS status register
    uint32_t dataRegister;      // where the read-back comes from
    uint32_t reloadRegister;    // the configuration / modules ready status
    bool lundraLayoutB = false; // stores every image byte bit-mirrored
};

// PELLAN images are not size-checked and each lies in a device of its
// own: small ones keep a PELLAN run short (158,224 bytes make some four
// million requests), and the faults act on any size alike. KORVEL and
// LUNDRA images have their expected sizes (a LUNDRA board finds its images
// at fixed places).
inline constexpr size_t kSmallImage = 4096;

// The registers that the reliability tests watch, by engine and layout.
inline BoardKind board_kind_of(const variants::BoardVariant &v) {
    BoardKind kind{v.name,   v.title,
                   v.type,   variants::with_variant_setting(v),
                   v.engine, zirnsim::kImageSize[v.type],
                   false,    0x3,
                   0x3,      0x0};
    kind.lundraLayoutB = v.lundra_layout_b;
    if (v.engine == Engine::Lundra) {
        kind.statusRegister = v.lundra_layout_b ? 0x420 : 0x404;
        kind.dataRegister = v.lundra_layout_b ? 0x428 : 0x40C;
        kind.reloadRegister = v.lundra_layout_b ? 0x404 : 0x414;
    } else if (v.engine == Engine::Pellan) {
        kind.imageSize = kSmallImage;
        kind.statusRegister = 0x440;
        kind.dataRegister = 0x444;
        kind.reloadRegister = 0x404;
    }
    return kind;
}

inline const std::vector<BoardKind> &board_kinds() {
    static const std::vector<BoardKind> kinds = [] {
        std::vector<BoardKind> all;
        for (const auto &variant : variants::kBoardVariants) {
            all.push_back(board_kind_of(variant));
        }
        return all;
    }();
    return kinds;
}

inline const BoardKind &board_kind(std::string_view name) {
    for (const auto &kind : board_kinds()) {
        if (name == kind.name) {
            return kind;
        }
    }
    throw std::out_of_range("no board kind " + std::string(name));
}

// KORVEL_IMAGE_READ_MAX: what the KORVEL engine reads of an image file.
inline constexpr size_t kKorvelImageReadMax = 200000;

// The modules that an update writes, slot by slot.
inline constexpr std::array<const char *, 4> kNewModules = {"DI10", "TL13", "SI12", "PW11"};

// ---------------------------------------------------------------------------
// Writes and signals
// ---------------------------------------------------------------------------

// Whether a run wrote anything to the board.
inline bool writes_to_board(const std::vector<zirnsim::TraceRecord> &trace) {
    return std::any_of(trace.begin(), trace.end(), [](const zirnsim::TraceRecord &r) {
        return r.request == zirnsim::Request::Write || r.request == zirnsim::Request::RawWrite;
    });
}

// The requests that put a memory into read mode and select what is read:
// the only writes a verification may make. A read of a PELLAN device to its
// erased end also asks the device's capacity (its controller's capacity
// mode), where `capacityMode` allows it.
inline bool is_read_request(const BoardKind &kind, const zirnsim::TraceRecord &r,
                            bool capacityMode = false) {
    constexpr uint32_t kKorvelCycleRegister = 0x0;
    constexpr uint32_t kKorvelReadAddressRegister = 0x4;
    constexpr std::array<uint32_t, 3> kKorvelReadModeCycles = {0xAA005555, 0x55002AAA, 0xF0005555};
    constexpr uint32_t kLundraAddressA = 0x408;
    constexpr uint32_t kLundraControlA = 0x404;
    constexpr uint32_t kLundraReadA = 8;
    constexpr uint32_t kLundraAddressB = 0x424;
    constexpr uint32_t kLundraControlB = 0x420;
    constexpr uint32_t kLundraReadB = 2;
    constexpr uint32_t kPellanCommand = 0x440;
    constexpr uint32_t kPellanSelect = 0x448;
    constexpr uint32_t kPellanReadMode = 0x09;
    constexpr uint32_t kPellanCapacityMode = 0x11;
    constexpr uint32_t kPellanLeaveMode = 0x01;
    constexpr std::array<uint32_t, 5> kPellanSelectValues = {0x00, 0x03, 0x05, 0x07, 0x09};
    const auto one_of = [&](auto values) {
        return std::find(values.begin(), values.end(), r.value) != values.end();
    };
    switch (kind.engine) {
    case Engine::Korvel:
        return r.request == Request::RawWrite &&
               (r.offset == kKorvelReadAddressRegister ||
                (r.offset == kKorvelCycleRegister && one_of(kKorvelReadModeCycles)));
    case Engine::Lundra:
        if (r.request != Request::Write) {
            return false;
        }
        return kind.lundraLayoutB ? r.offset == kLundraAddressB ||
                                        (r.offset == kLundraControlB && r.value == kLundraReadB)
                                  : r.offset == kLundraAddressA ||
                                        (r.offset == kLundraControlA && r.value == kLundraReadA);
    case Engine::Pellan:
        return r.request == Request::Write &&
               ((r.offset == kPellanSelect && one_of(kPellanSelectValues)) ||
                (r.offset == kPellanCommand &&
                 (r.value == kPellanReadMode || r.value == kPellanLeaveMode ||
                  (capacityMode && r.value == kPellanCapacityMode))));
    }
    return false;
}

// The first request that writes something other than a read-mode or
// selection request (an erase, a program, a load, a reload), if any.
inline std::optional<zirnsim::TraceRecord>
first_foreign_write(const BoardKind &kind, const std::vector<zirnsim::TraceRecord> &trace,
                    bool capacityMode = false) {
    for (const zirnsim::TraceRecord &r : trace) {
        const bool writes = r.request == Request::Write || r.request == Request::RawWrite;
        if (writes && !is_read_request(kind, r, capacityMode)) {
            return r;
        }
    }
    return std::nullopt;
}

// The signals that an update holds until its report, by name.
inline constexpr std::array<std::pair<const char *, int>, 4> kHeldSignals = {
    {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}}};

// SIGQUIT's default action writes a core file: not from a test.
inline void no_core_files() {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
}

// ---------------------------------------------------------------------------
// Trace summary
// ---------------------------------------------------------------------------

struct TraceSummary {
    uint64_t requests = 0;
    std::array<uint64_t, zirnsim::kRequestKinds> perKind{};
    Nanos end = 0;         // the last record's time, from the start of the clock
    Nanos longestWait = 0; // the longest run of reads, to the request after it
};

// Streams a trace file (it may hold millions of records) and sums it up.
// Only what the summary needs is parsed: time, board and request kind.
inline TraceSummary summarize_trace(const std::filesystem::path &file) {
    TraceSummary summary;
    std::FILE *in = std::fopen(file.c_str(), "r");
    if (in == nullptr) {
        return summary; // no request at all: the preload writes no file
    }
    WaitMeter waits;
    Nanos last = zirnsim::kClockEpoch;
    std::array<char, zirnsim::kTraceLineMax + 2> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), in) != nullptr) {
        const std::string_view text(line.data());
        if (text.empty() || text[0] == '#') {
            continue;
        }
        Nanos time = 0;
        const auto [afterTime, error] =
            std::from_chars(text.data(), text.data() + text.size(), time);
        if (error != std::errc()) {
            continue;
        }
        const size_t kindStart = text.find(' ', text.find(' ') + 1) + 1;
        const size_t kindEnd = text.find(' ', kindStart);
        const auto kind = zirnsim::request_from_name(text.substr(kindStart, kindEnd - kindStart));
        if (!kind) {
            continue;
        }
        ++summary.requests;
        ++summary.perKind[static_cast<size_t>(*kind)];
        waits.add(*kind, time);
        last = time;
    }
    std::fclose(in);
    summary.longestWait = waits.longest();
    summary.end = summary.requests == 0 ? 0 : last - zirnsim::kClockEpoch;
    return summary;
}

// The last line of an output as a terminal leaves it: the last line that is
// not empty, from its last carriage return on.
inline std::string last_line(const std::string &out) {
    std::string_view text(out);
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    const size_t lineStart = text.rfind('\n');
    text.remove_prefix(lineStart == std::string_view::npos ? 0 : lineStart + 1);
    const size_t carriageReturn = text.rfind('\r');
    if (carriageReturn != std::string_view::npos) {
        text.remove_prefix(carriageReturn + 1);
    }
    return std::string(text);
}

// Seconds, to the microsecond.
inline std::string seconds_text(Nanos t) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(t / kSecond),
                  static_cast<unsigned long long>(t % kSecond / kMicrosecond));
    return text;
}

// ---------------------------------------------------------------------------
// Update workspace: board 0 of one kind, four images, the real tool.
// ---------------------------------------------------------------------------

class UpdateWorkspace {
  public:
    explicit UpdateWorkspace(const BoardKind &kind)
        : UpdateWorkspace(kind, kind.imageSize, kind.force) {}
    // Images of another size; `force` gives -F.
    UpdateWorkspace(const BoardKind &kind, size_t imageSize, bool force)
        : kind_(kind), imageSize_(imageSize), force_(force) {}

    // `options` come on top of the kind's own (timing, for instance).
    void make_board(const Map &faults = {}, const Map &options = {}) {
        zirnsim::BoardSpec spec = e2e::board(0, kind_.type);
        spec.options = kind_.options;
        for (const auto &[key, value] : options) {
            spec.options[key] = value;
        }
        spec.faults = faults;
        workspace.make_rack({spec});
        if (paths_.empty()) {
            for (size_t slot = 0; slot < 4; ++slot) {
                paths_.push_back(workspace.image("m" + std::to_string(slot) + ".rbf", kind_.type,
                                                 kNewModules[slot], imageSize_));
            }
        }
    }

    // Replaces the faults of the board, keeping what its memory holds.
    void set_faults(const Map &faults) {
        zirnsim::Rack rack(workspace.rack_dir());
        rack.set_settings(0, kind_.options, faults);
    }

    [[nodiscard]] std::vector<std::string> update_args() const {
        std::vector<std::string> args = {"-b", "0"};
        if (force_) {
            args.emplace_back("-F");
        }
        for (const auto &path : paths_) {
            args.insert(args.end(), {"-f", path});
        }
        return args;
    }

    e2e::RunResult update(bool trace = true) {
        std::filesystem::remove(workspace.trace_file());
        return workspace.setzirn(update_args(), trace);
    }

    e2e::RunResult display() { return workspace.setzirn({"-b", "0", "-d"}); }

    [[nodiscard]] TraceSummary trace_summary() const {
        return summarize_trace(workspace.trace_file());
    }

    // Where slot `slot`'s image starts in the board's memory.
    [[nodiscard]] size_t slot_start(size_t slot) const {
        return kind_.engine == Engine::Pellan ? slot * zirnsim::kPellanDeviceSize
                                              : slot * stored_size();
    }

    // Whether the board's memory holds the four images where the tool puts
    // them (of a KORVEL image, the first 200,000 bytes: all that the tool
    // reads of one). LUNDRA layout B keeps every byte bit-mirrored.
    [[nodiscard]] bool memory_holds_images() const {
        std::vector<uint8_t> memory =
            e2e::read_file(zirnsim::board_memory_file(workspace.rack_dir(), 0));
        if (kind_.lundraLayoutB) {
            for (auto &byte : memory) {
                byte = zirnsim::mirror_byte(byte);
            }
        }
        for (size_t slot = 0; slot < 4; ++slot) {
            std::vector<uint8_t> image = e2e::read_file(paths_[slot]);
            image.resize(std::min(image.size(), stored_size()));
            const size_t start = slot_start(slot);
            if (start + image.size() > memory.size() ||
                !std::equal(image.begin(), image.end(),
                            memory.begin() + static_cast<long>(start))) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] std::array<uint32_t, 4> module_ids() const {
        std::array<uint32_t, 4> ids{};
        const std::vector<uint8_t> bytes =
            e2e::read_file(zirnsim::board_ids_file(workspace.rack_dir(), 0));
        std::memcpy(ids.data(), bytes.data(), std::min(bytes.size(), sizeof ids));
        return ids;
    }

    [[nodiscard]] static std::array<uint32_t, 4> new_module_ids() {
        std::array<uint32_t, 4> ids{};
        for (size_t slot = 0; slot < 4; ++slot) {
            ids[slot] = zirnsim::module_id_from_text(kNewModules[slot]);
        }
        return ids;
    }

    [[nodiscard]] const BoardKind &kind() const { return kind_; }
    [[nodiscard]] const std::vector<std::string> &paths() const { return paths_; }

    e2e::Workspace workspace;

  private:
    // The bytes an image occupies: LUNDRA writes whole words, KORVEL reads
    // 200,000 bytes of an image at most.
    [[nodiscard]] size_t stored_size() const {
        switch (kind_.engine) {
        case Engine::Lundra:
            return (imageSize_ + 3) / 4 * 4;
        case Engine::Korvel:
            return std::min(imageSize_, kKorvelImageReadMax);
        case Engine::Pellan:
            break;
        }
        return imageSize_;
    }

    const BoardKind &kind_;
    size_t imageSize_;
    bool force_;
    std::vector<std::string> paths_;
};

// Runs `args` with standard output on a pseudo-terminal; what the terminal
// received, and the exit code.
inline e2e::RunResult run_on_terminal(const UpdateWorkspace &bench,
                                      const std::vector<std::string> &args) {
    e2e::RunResult result;
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return result;
    }
    const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, side, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, terminal);
    const pid_t pid = e2e::spawn_process(build_paths::kSetzirn, "setzirn", args,
                                         bench.workspace.setzirn_environment(false), actions);
    posix_spawn_file_actions_destroy(&actions);
    close(side);
    char buffer[4096];
    ssize_t n = 0;
    // Once the tool has ended, reading its side of the terminal fails (EIO).
    while (pid > 0 && (n = read(terminal, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        result.out.append(buffer, static_cast<size_t>(n));
    }
    close(terminal);
    result.exitCode = pid > 0 ? e2e::wait_exit_code(pid) : -1;
    return result;
}

// A command line that the tool must refuse as written: exit code 1, exactly
// `out` and `err`, and not one request to the board.
inline void expect_refused_before_the_board(UpdateWorkspace &bench,
                                            const std::vector<std::string> &args,
                                            const std::string &out, const std::string &err) {
    std::filesystem::remove(bench.workspace.trace_file());
    const e2e::RunResult r = bench.workspace.setzirn(args, true);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, out) << r;
    EXPECT_EQ(r.err, err) << r;
    // The preload writes no trace until the first request.
    if (std::filesystem::exists(bench.workspace.trace_file())) {
        EXPECT_TRUE(bench.workspace.trace().empty()) << "the board was asked";
    }
}

// ---------------------------------------------------------------------------
// Healthy runs
// ---------------------------------------------------------------------------

// A healthy run's summary as one line of numbers, and back.
inline void store_summary(const std::filesystem::path &file, const TraceSummary &summary) {
    const std::filesystem::path partial = file.string() + "." + std::to_string(::getpid());
    {
        std::ofstream out(partial);
        out << summary.requests << ' ' << summary.end << ' ' << summary.longestWait;
        for (const uint64_t n : summary.perKind) {
            out << ' ' << n;
        }
        out << '\n';
    }
    std::filesystem::rename(partial, file); // whole or not at all, for cases run beside it
}

inline std::optional<TraceSummary> load_summary(const std::filesystem::path &file) {
    std::ifstream in(file);
    TraceSummary summary;
    in >> summary.requests >> summary.end >> summary.longestWait;
    for (uint64_t &n : summary.perKind) {
        in >> n;
    }
    return in ? std::optional<TraceSummary>(summary) : std::nullopt;
}

// A healthy update of a board kind, the yardstick of the fault matrix and of
// the interrupted updates. Under ctest, where each case is a process, the
// cases share it through the folder that ZIRN_HEALTHY_RUNS names (a LUNDRA
// update is five million requests); a fixture empties that folder before the
// cases start, so no case meets the figures of an older build.
inline TraceSummary run_healthy(const BoardKind &kind) {
    const char *folder = std::getenv("ZIRN_HEALTHY_RUNS");
    const std::filesystem::path file =
        folder != nullptr ? std::filesystem::path(folder) / kind.name : std::filesystem::path();
    if (!file.empty()) {
        if (const auto stored = load_summary(file)) {
            return *stored;
        }
    }
    UpdateWorkspace workspace(kind);
    workspace.make_board();
    const e2e::RunResult r = workspace.update();
    EXPECT_EQ(r.exitCode, 0) << r;
    const TraceSummary summary = workspace.trace_summary();
    if (!file.empty() && r.exitCode == 0) {
        std::filesystem::create_directories(file.parent_path());
        store_summary(file, summary);
    }
    return summary;
}

// Once per process and kind.
inline const TraceSummary &healthy_run(const BoardKind &kind) {
    static std::map<std::string, TraceSummary> runs;
    auto it = runs.find(kind.name);
    if (it == runs.end()) {
        it = runs.emplace(kind.name, run_healthy(kind)).first;
    }
    return it->second;
}

} // namespace reliability

#endif // SETZIRN_TESTS_RELIABILITY_SUPPORT_H
