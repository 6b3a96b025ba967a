// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirn_update_bench, the runs: full four-slot updates of every board type
// under the simulator, measured side by side in one run, and the simulator's
// request path and the test suite's time beside them. bench/report.cpp turns
// the figures into reports/performance.md.
//
//   zirn_update_bench --setzirn PATH --preload PATH [--request-bench PATH]
//                     [--suite-build DIR] [--jobs N] [--runs N]
//                     [--work DIR] [--output FILE] [--only TEXT]
//
// For each board it runs the same update (four images of the board type's
// size onto a fresh rack), and a verification of the same images right after
// it:
//   - traced, on the healthy board: requests by kind, the modelled time of
//     each phase; then a traced verification (--verify) of the board it has
//     written: its requests and modelled time; then a traced read (--read)
//     of it into files, with the lengths from the history, and on a PELLAN
//     board a second one without the history, to each device's erased end;
//   - traced, with ZIRNSIM_INSTANT=1 (every operation ends before the next
//     poll): requests by kind, which must equal the minimum that the
//     register sequences need;
//   - untraced, --runs times: real and CPU time, each followed by an
//     untraced verification, timed the same way;
//   - untraced with ZIRNSIM_SYSCALL_FLOOR=1 (every request makes one real
//     system call), --runs times, each right after a measurement of that
//     system call alone: real time over the floor;
//   - under ptrace: the system calls of the process and its memory at exit;
//   - under callgrind, when valgrind is installed: the instructions of the
//     tool and of the simulator.
#include "figures.h"

#include "board.h"
#include "driver.h"
#include "parts.h"
#include "rack.h"
#include "trace.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace bench {

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace bench

namespace {

namespace fs = std::filesystem;
using namespace bench;
using zirnsim::Nanos;

// --- What is measured ---------------------------------------------------------

// The PELLAN EPCS data register: one read per byte read back.
constexpr uint32_t kPellanEpcsData = 0x444;
// Calls of the floor's system call, timed alone before each floor run.
constexpr uint64_t kSyscallSample = 200000;
// Modules with distinct functions: the report after the update warns of
// nothing.
constexpr std::array<const char *, 4> kModules = {"SC10", "TL12", "SI11", "PW10"};

Board board_of(Engine engine, uint32_t type, bool sector_erase, bool layout_b) {
    Board b;
    b.engine = engine;
    b.type = type;
    b.korvel_sector_erase = sector_erase;
    b.lundra_layout_b = layout_b;
    b.image_bytes.fill(zirnsim::kImageSize[type]);
    return b;
}

std::vector<BoardCase> board_cases() {
    std::vector<BoardCase> cases;
    cases.reserve(variants::kBoardVariants.size());
    for (const auto &v : variants::kBoardVariants) {
        cases.push_back({v.title, v.name,
                         board_of(v.engine, v.type, v.korvel_sector_erase, v.lundra_layout_b),
                         variants::with_variant_setting(v)});
    }
    return cases;
}

// --- The floor of the libraries -----------------------------------------------

// What an update loads for its shutdown inhibitor, by the name it loads it.
constexpr const char *kLibsystemd = "libsystemd.so.0";

// Peak resident memory of zirn_library_floor loading `libraries`.
uint64_t library_floor_kib(const fs::path &program, const std::vector<std::string> &libraries) {
    bench::Command floor;
    floor.argv = {program.string()};
    floor.argv.insert(floor.argv.end(), libraries.begin(), libraries.end());
    floor.environment = {"LC_ALL=C"};
    const bench::Inspection inspection = bench::inspect(floor);
    if (inspection.exit_code != 0) {
        throw std::runtime_error(program.string() + " could not load its libraries");
    }
    return inspection.peak_rss_kib;
}

// --- Command line ---------------------------------------------------------------

[[noreturn]] void usage(const std::string &why) {
    std::cerr << "zirn_update_bench: " << why
              << "\nusage: zirn_update_bench --setzirn PATH --preload PATH [--library-floor PATH]"
                 " [--request-bench PATH]"
                 " [--suite-build DIR] [--ansible-cost FILE] [--jobs N] [--runs N] [--work DIR]"
                 " [--output FILE]"
                 " [--only TEXT]\n";
    std::exit(2);
}

Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (i + 1 >= argc) {
            usage(key + " needs a value");
        }
        const std::string value = argv[++i];
        if (key == "--setzirn") {
            o.setzirn = fs::canonical(value);
        } else if (key == "--preload") {
            o.preload = fs::canonical(value);
        } else if (key == "--library-floor") {
            o.library_floor = fs::canonical(value);
        } else if (key == "--request-bench") {
            o.request_bench = fs::canonical(value);
        } else if (key == "--suite-build") {
            o.suite_build = fs::absolute(value);
        } else if (key == "--ansible-cost") {
            o.ansible_cost = fs::absolute(value);
        } else if (key == "--work") {
            o.work = fs::absolute(value);
        } else if (key == "--output") {
            o.output = value;
        } else if (key == "--only") {
            o.only = value;
        } else if (key == "--runs") {
            o.runs = std::max(1, std::atoi(value.c_str()));
        } else if (key == "--jobs") {
            o.jobs = std::max(1, std::atoi(value.c_str()));
        } else {
            usage("unknown option " + key);
        }
    }
    if (o.setzirn.empty() || o.preload.empty()) {
        usage("--setzirn and --preload are needed");
    }
    return o;
}

// A scratch folder: in memory where the machine has one, so that the
// boards' memory files cost no disk writes.
fs::path make_work_folder() {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zirn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder in " + base.string());
    }
    return pattern;
}

std::optional<fs::path> find_in_path(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// --- One board's figures -----------------------------------------------------------

class BoardBench {
  public:
    BoardBench(const Options &options, const BoardCase &c, const fs::path &folder)
        : options_(options), case_(c), folder_(folder) {
        fs::create_directories(folder_);
        for (size_t slot = 0; slot < kModules.size(); ++slot) {
            // Appended in place: "m" + std::to_string(slot) draws a false
            // -Wrestrict from GCC 12 at -O3.
            std::string name = "m";
            name.append(std::to_string(slot)).append(".rbf");
            images_[slot] = folder_ / name;
            std::vector<uint8_t> image(c.board.image_bytes[slot]);
            zirnsim::fill_image(image, zirnsim::module_id_from_text(kModules[slot]));
            std::ofstream out(images_[slot], std::ios::binary);
            out.write(reinterpret_cast<const char *>(image.data()),
                      static_cast<std::streamsize>(image.size()));
        }
    }

    BoardFigures measure() {
        BoardFigures f;
        f.minimum = bench::minimum_requests(case_.board);
        std::cerr << "  traced update\n";
        f.healthy = traced_update({}, folder_ / "healthy.out");
        f.output_bytes = fs::file_size(folder_ / "healthy.out");
        std::cerr << "  traced verification\n";
        f.verification = traced_verification();
        std::cerr << "  traced read\n";
        f.readout = traced_read();
        if (case_.board.engine == Engine::Pellan) {
            std::cerr << "  traced read to the erased end\n";
            fs::remove(rack() / "state" /
                       ("board-" + std::to_string(kBoardIndex) + ".history.json"));
            f.readout_erased_end = traced_read(&f.erased_end_data_reads);
        }
        std::cerr << "  traced update, instant board\n";
        f.instant = traced_update({"ZIRNSIM_INSTANT=1"}, folder_ / "instant.out");
        f.outputs_agree = same_output("instant.out");
        for (int run = 0; run < options_.runs; ++run) {
            std::cerr << "  run " << run + 1 << " of " << options_.runs << "\n";
            f.plain.push_back(timed_update({}, run == 0 ? folder_ / "plain.out" : fs::path()));
            f.verification_plain.push_back(timed_verification());
            f.floor.push_back(floor_run(run == 0));
        }
        f.outputs_agree = f.outputs_agree && same_output("plain.out") && same_output("floor.out");
        std::cerr << "  system calls and memory\n";
        f.update_process = inspected(update_arguments());
        f.display_process = inspected({"-b", std::to_string(kBoardIndex), "-d"});
        if (const auto valgrind = find_in_path("valgrind")) {
            std::cerr << "  instruction counts\n";
            f.instructions = instruction_counts(*valgrind);
        }
        return f;
    }

  private:
    fs::path rack() const { return folder_ / "rack"; }

    void fresh_rack() const {
        zirnsim::BoardSpec spec;
        spec.index = kBoardIndex;
        spec.type = case_.board.type;
        spec.options = case_.options;
        zirnsim::create_rack(rack(), {spec});
    }

    std::vector<std::string> update_arguments() const {
        std::vector<std::string> args = {"-b", std::to_string(kBoardIndex)};
        for (const auto &image : images_) {
            args.push_back("-f");
            args.push_back(image.string());
        }
        return args;
    }

    std::vector<std::string> verification_arguments() const {
        std::vector<std::string> args = update_arguments();
        args.insert(args.begin() + 2, "--verify");
        return args;
    }

    bench::Command command(const std::vector<std::string> &args,
                           const std::vector<std::string> &extra_environment,
                           const fs::path &standard_output) const {
        bench::Command c;
        c.argv.push_back(options_.setzirn.string());
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        c.environment = {"LC_ALL=C", "PATH=/usr/bin:/bin", "ZIRNSIM_RACK=" + rack().string(),
                         "LD_PRELOAD=" + options_.preload.string()};
        c.environment.insert(c.environment.end(), extra_environment.begin(),
                             extra_environment.end());
        c.standard_output = standard_output;
        c.standard_error = folder_ / "stderr.txt";
        return c;
    }

    void expect_success(int exit_code, const char *what) const {
        if (exit_code != 0) {
            throw std::runtime_error(std::string(case_.title) + ": " + what + " ended with " +
                                     std::to_string(exit_code) + " (see " +
                                     (folder_ / "stderr.txt").string() + ")");
        }
    }

    TraceSummary traced_update(const std::vector<std::string> &extra, const fs::path &out) const {
        fresh_rack();
        const fs::path trace = folder_ / "trace.txt";
        fs::remove(trace);
        std::vector<std::string> environment = extra;
        environment.push_back("ZIRNSIM_TRACE=" + trace.string());
        const bench::Timing t = bench::run(command(update_arguments(), environment, out));
        expect_success(t.exit_code, "the traced update");
        TraceSummary summary = summarise_trace(trace);
        fs::remove(trace);
        return summary;
    }

    // Counts the records by kind and charges the time from each record to
    // the next to the phase that the record leaves the update in.
    TraceSummary summarise_trace(const fs::path &trace) const {
        std::ifstream in(trace);
        std::string line;
        if (!std::getline(in, line) || line != zirnsim::kTraceHeader) {
            throw std::runtime_error(trace.string() + ": not a trace");
        }
        TraceSummary s;
        Phase phase = Phase::Report;
        std::optional<Nanos> first;
        Nanos last = 0;
        while (std::getline(in, line)) {
            const auto r = zirnsim::parse_trace_line(line);
            if (!r) {
                throw std::runtime_error(trace.string() + ": bad record " + line);
            }
            if (first) {
                s.phase_time[static_cast<size_t>(phase)] += r->time - last;
            } else {
                first = r->time;
            }
            last = r->time;
            ++s.counts[static_cast<size_t>(r->request)];
            phase = bench::phase_after(case_.board, phase, *r);
        }
        s.total_time = first ? last - *first : 0;
        return s;
    }

    // On the rack as the last update left it: every slot identical.
    TraceSummary traced_verification() const {
        const fs::path trace = folder_ / "trace.txt";
        fs::remove(trace);
        const bench::Timing t =
            bench::run(command(verification_arguments(), {"ZIRNSIM_TRACE=" + trace.string()}, {}));
        expect_success(t.exit_code, "the traced verification");
        TraceSummary summary = summarise_trace(trace);
        fs::remove(trace);
        return summary;
    }

    std::vector<std::string> read_arguments() const {
        std::vector<std::string> args = {"-b", std::to_string(kBoardIndex), "--read"};
        for (size_t slot = 0; slot < images_.size(); ++slot) {
            args.push_back("-f");
            args.push_back((folder_ / ("read" + std::to_string(slot) + ".rbf")).string());
        }
        return args;
    }

    // On the rack as the last run left it; the files of a read must be new.
    // `dataReads`: where to count the reads of the PELLAN EPCS data register.
    TraceSummary traced_read(uint64_t *dataReads = nullptr) const {
        for (size_t slot = 0; slot < images_.size(); ++slot) {
            fs::remove(folder_ / ("read" + std::to_string(slot) + ".rbf"));
        }
        const fs::path trace = folder_ / "trace.txt";
        fs::remove(trace);
        const bench::Timing t =
            bench::run(command(read_arguments(), {"ZIRNSIM_TRACE=" + trace.string()}, {}));
        expect_success(t.exit_code, "the traced read");
        TraceSummary summary = summarise_trace(trace);
        if (dataReads != nullptr) {
            *dataReads = count_reads_of(trace, kPellanEpcsData);
        }
        fs::remove(trace);
        return summary;
    }

    static uint64_t count_reads_of(const fs::path &trace, uint32_t offset) {
        std::ifstream in(trace);
        std::string line;
        uint64_t reads = 0;
        while (std::getline(in, line)) {
            const auto r = zirnsim::parse_trace_line(line);
            if (r && r->request == zirnsim::Request::Read && r->offset == offset) {
                ++reads;
            }
        }
        return reads;
    }

    bench::Timing timed_verification() const {
        const bench::Timing t = bench::run(command(verification_arguments(), {}, {}));
        expect_success(t.exit_code, "the verification");
        return t;
    }

    bench::Timing timed_update(const std::vector<std::string> &extra, const fs::path &out) const {
        fresh_rack();
        const bench::Timing t = bench::run(command(update_arguments(), extra, out));
        expect_success(t.exit_code, "the update");
        return t;
    }

    SyscallFloor floor_run(bool keep_output) const {
        SyscallFloor f;
        measure_system_call(f);
        const bench::Timing t = timed_update({"ZIRNSIM_SYSCALL_FLOOR=1"},
                                             keep_output ? folder_ / "floor.out" : fs::path());
        f.run_seconds = t.wall_seconds;
        f.run_cpu_seconds = t.cpu_seconds;
        return f;
    }

    // The floor's system call alone: the ioctl that the preload makes per
    // request, on /dev/null as there.
    static void measure_system_call(SyscallFloor &f) {
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("cannot open /dev/null");
        }
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kSyscallSample; ++i) {
            ::syscall(SYS_ioctl, fd, zirnsim::kDriverRead, nullptr);
        }
        const auto end = std::chrono::steady_clock::now();
        ::getrusage(RUSAGE_SELF, &after);
        ::close(fd);
        const auto cpu = [](const rusage &u) {
            return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
        };
        const auto calls = static_cast<double>(kSyscallSample);
        f.call_seconds = std::chrono::duration<double>(end - start).count() / calls;
        f.call_cpu_seconds = (cpu(after) - cpu(before)) / calls;
    }

    bench::Inspection inspected(const std::vector<std::string> &args) const {
        fresh_rack();
        bench::Inspection i = bench::inspect(command(args, {}, {}));
        expect_success(i.exit_code, "the inspected run");
        return i;
    }

    bench::InstructionShares instruction_counts(const fs::path &valgrind) const {
        fresh_rack();
        const fs::path profile = folder_ / "callgrind.out";
        bench::Command c = command(update_arguments(), {}, {});
        c.argv.insert(c.argv.begin(), {valgrind.string(), "--tool=callgrind", "--quiet",
                                       "--callgrind-out-file=" + profile.string(),
                                       "--compress-strings=no", "--compress-pos=no"});
        const bench::Timing t = bench::run(c);
        expect_success(t.exit_code, "the update under callgrind");
        const auto shares =
            bench::read_callgrind(profile, options_.setzirn.string(), options_.preload.string());
        fs::remove(profile);
        return shares;
    }

    bool same_output(const char *name) const {
        std::ifstream a(folder_ / "healthy.out", std::ios::binary);
        std::ifstream b(folder_ / name, std::ios::binary);
        return std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                          std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
    }

    const Options &options_;
    const BoardCase &case_;
    fs::path folder_;
    std::array<fs::path, 4> images_;
};

// --- Simulator throughput and the suite ---------------------------------------

std::vector<RequestRate> request_rates(const fs::path &program, const fs::path &work) {
    const fs::path out = work / "request-bench.json";
    bench::Command c;
    c.argv = {program.string(), "--benchmark_repetitions=" + std::to_string(kRequestRepetitions),
              "--benchmark_min_time=0.2", "--benchmark_out_format=json",
              "--benchmark_out=" + out.string()};
    c.environment = {"LC_ALL=C"};
    const bench::Timing t = bench::run(c);
    if (t.exit_code != 0) {
        throw std::runtime_error(program.string() + " failed");
    }
    std::ifstream in(out);
    const auto document = nlohmann::json::parse(in);
    std::map<std::string, std::vector<double>> samples;
    std::vector<std::string> order;
    for (const auto &b : document.at("benchmarks")) {
        if (b.value("run_type", "") != "iteration") {
            continue;
        }
        const std::string name = b.at("run_name").get<std::string>();
        if (!samples.contains(name)) {
            order.push_back(name);
        }
        samples[name].push_back(b.at("items_per_second").get<double>());
    }
    std::vector<RequestRate> rates;
    for (const auto &name : order) {
        const auto &s = samples[name];
        rates.push_back({name, median(s), *std::max_element(s.begin(), s.end())});
    }
    return rates;
}

// ctest's result lines: "  3/57 Test  #3: name ......   Passed    0.52 sec".
std::optional<TestTime> parse_ctest_line(const std::string &line) {
    const size_t hash = line.find(" Test ");
    const size_t colon = line.find(": ", hash == std::string::npos ? 0 : hash);
    const size_t sec = line.rfind(" sec");
    if (hash == std::string::npos || colon == std::string::npos || sec == std::string::npos ||
        sec + 4 != line.size()) {
        return std::nullopt;
    }
    TestTime t;
    const size_t name_end = line.find(' ', colon + 2);
    t.name = line.substr(colon + 2, name_end - colon - 2);
    const size_t number = line.rfind(' ', sec - 1);
    t.seconds = std::atof(line.substr(number + 1, sec - number - 1).c_str());
    // The verdict stands after the name: a test may be named "...Skipped".
    const std::string_view verdict = std::string_view(line).substr(name_end);
    t.passed = verdict.find("Passed") != std::string_view::npos;
    t.skipped = verdict.find("Skipped") != std::string_view::npos;
    t.timed_out = verdict.find("Timeout") != std::string_view::npos;
    return t;
}

// The figures tests/ansible/plant_cost.py wrote, one `name value` a line;
// none when it could not run (no ansible-playbook) and left no file.
std::optional<AnsibleCost> ansible_cost(const fs::path &file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    std::map<std::string, double> values;
    std::string name;
    double value = 0;
    while (in >> name >> value) {
        values[name] = value;
    }
    AnsibleCost cost;
    cost.hosts = static_cast<int>(values["hosts"]);
    cost.boards = static_cast<int>(values["boards"]);
    cost.forks = static_cast<int>(values["forks"]);
    cost.runs = static_cast<int>(values["runs"]);
    cost.module_seconds = values["module_seconds"];
    cost.role_seconds = values["role_seconds"];
    cost.module_cpu_seconds = values["module_cpu_seconds"];
    cost.role_cpu_seconds = values["role_cpu_seconds"];
    if (cost.hosts <= 0 || cost.boards <= 0 || cost.module_seconds <= 0) {
        throw std::runtime_error(file.string() + " does not hold the plant's cost");
    }
    return cost;
}

SuiteFigures suite_time(const fs::path &build, int jobs, const fs::path &work) {
    const auto ctest = find_in_path("ctest");
    if (!ctest) {
        throw std::runtime_error("ctest not found");
    }
    const fs::path log = work / "ctest.log";
    bench::Command c;
    c.argv = {ctest->string(),
              "--test-dir",
              build.string(),
              "-j",
              std::to_string(jobs),
              "--timeout",
              std::to_string(kTestSecondsLimit),
              "--exclude-regex",
              std::string(kSuiteExcluded)};
    for (char **e = environ; *e != nullptr; ++e) {
        c.environment.emplace_back(*e);
    }
    c.standard_output = log;
    c.standard_error = work / "ctest.err";
    const bench::Timing t = bench::run(c);
    SuiteFigures s;
    s.wall_seconds = t.wall_seconds;
    s.exit_code = t.exit_code;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (auto test = parse_ctest_line(line)) {
            s.tests.push_back(*test);
        }
    }
    std::sort(s.tests.begin(), s.tests.end(),
              [](const TestTime &a, const TestTime &b) { return a.seconds > b.seconds; });
    return s;
}

} // namespace

int main(int argc, char **argv) {
    try {
        Options options = parse_options(argc, argv);
        const fs::path work = options.work.empty() ? make_work_folder() : options.work;
        fs::create_directories(work);
        Results results;
        results.work = work;
        const std::vector<BoardCase> cases = board_cases();
        for (const BoardCase &c : cases) {
            if (std::string_view(c.slug).find(options.only) == std::string_view::npos) {
                continue;
            }
            std::cerr << c.title << "\n";
            BoardBench bench(options, c, work / c.slug);
            results.boards.emplace_back(&c, bench.measure());
        }
        bench::Command alone;
        alone.argv = {options.setzirn.string(), "-b", std::to_string(kBoardIndex), "-d"};
        alone.environment = {"LC_ALL=C"};
        results.tool_alone_kib = bench::inspect(alone).peak_rss_kib;
        if (!options.library_floor.empty()) {
            results.library_floor_kib = library_floor_kib(options.library_floor, {});
            results.update_library_floor_kib =
                library_floor_kib(options.library_floor, {kLibsystemd});
        }
        if (!options.request_bench.empty()) {
            std::cerr << "request path\n";
            results.rates = request_rates(options.request_bench, work);
        }
        if (!options.suite_build.empty()) {
            std::cerr << "test suite\n";
            results.suite = suite_time(options.suite_build, options.jobs, work);
        }
        if (!options.ansible_cost.empty()) {
            results.ansible = ansible_cost(options.ansible_cost);
        }
        const std::string text = report_text(results, options);
        if (options.output.has_parent_path()) {
            fs::create_directories(options.output.parent_path());
        }
        std::ofstream out(options.output);
        out << text;
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write " + options.output.string());
        }
        if (options.work.empty()) {
            fs::remove_all(work);
        }
        std::cerr << "wrote " << options.output.string() << "\n";
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "zirn_update_bench: " << e.what() << "\n";
        return 1;
    }
}
