// zirn_update_bench: full four-slot updates of every board type under the
// simulator, measured side by side in one run, and the simulator's request
// path and the test suite's time beside them. Writes docs/performance.md.
//
//   zirn_update_bench --setzirn PATH --preload PATH [--request-bench PATH]
//                     [--suite-build DIR] [--jobs N] [--runs N]
//                     [--work DIR] [--output FILE] [--only TEXT]
//
// For each board it runs the same update (four images of the board type's
// size onto a fresh rack):
//   - traced, on the healthy board: requests by kind, the modelled time of
//     each phase;
//   - traced, with ZIRNSIM_INSTANT=1 (every operation ends before the next
//     poll): requests by kind, which must equal the minimum that the
//     register sequences need;
//   - untraced, --runs times: real and CPU time;
//   - untraced with ZIRNSIM_SYSCALL_FLOOR=1 (every request makes one real
//     system call), --runs times, each right after a measurement of that
//     system call alone: real time over the floor;
//   - under ptrace: the system calls of the process and its memory at exit;
//   - under callgrind, when valgrind is installed: the instructions of the
//     tool and of the simulator.
#include "callgrind.h"
#include "process.h"
#include "protocol.h"

#include "board.h"
#include "driver.h"
#include "parts.h"
#include "rack.h"
#include "trace.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using bench::Board;
using bench::Engine;
using bench::Phase;
using bench::RequestCounts;
using zirnsim::Nanos;
using zirnsim::Request;

// --- What is measured ---------------------------------------------------------

constexpr uint8_t kBoardIndex = 0;
constexpr int kDefaultRuns = 5;
// Calls of the floor's system call, timed alone before each floor run.
constexpr uint64_t kSyscallSample = 200000;
constexpr uint64_t kKorvelBufferBytes = 800000; // each of the engine's two buffers
constexpr uint64_t kMemoryAllowanceKib = 2048;  // beyond the buffers
constexpr double kFloorTarget = 1.10;
constexpr double kRequestRateTarget = 20e6;
constexpr double kUpdateSecondsTarget = 0.2;
constexpr double kTestSecondsLimit = 10.0;
constexpr size_t kSlowestTests = 10;
// More read() calls than this in an update are worth a note: the image files
// are read in blocks, a few hundred calls at most.
constexpr uint64_t kManyReads = 1000;

// Modules with distinct functions: the report after the update warns of
// nothing.
constexpr std::array<const char *, 4> kModules = {"SC10", "TL12", "SI11", "PW10"};

struct BoardCase {
    const char *title;
    const char *slug;
    Board board;
    std::map<std::string, std::string> options;
};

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
    return {
        {"KORVEL 10K10, flash_id 0x01 (chip erase)",
         "korvel-10k10-chip",
         board_of(Engine::Korvel, 0, false, false),
         {{"flash_id", "0x01"}}},
        {"KORVEL 10K10, flash_id 0x40 (sector erase)",
         "korvel-10k10-sector",
         board_of(Engine::Korvel, 0, true, false),
         {{"flash_id", "0x40"}}},
        {"KORVEL 10K20, flash_id 0x01 (chip erase)",
         "korvel-10k20-chip",
         board_of(Engine::Korvel, 1, false, false),
         {{"flash_id", "0x01"}}},
        {"KORVEL 10K20, flash_id 0x40 (sector erase)",
         "korvel-10k20-sector",
         board_of(Engine::Korvel, 1, true, false),
         {{"flash_id", "0x40"}}},
        {"LUNDRA, master 0x3139 (layout A)",
         "lundra-a",
         board_of(Engine::Lundra, 3, false, false),
         {{"master", "0x3139"}}},
        {"LUNDRA, master 0x3231 (layout B)",
         "lundra-b",
         board_of(Engine::Lundra, 3, false, true),
         {{"master", "0x3231"}}},
        {"PELLAN", "pellan", board_of(Engine::Pellan, 4, false, false), {}},
    };
}

// --- Command line ---------------------------------------------------------------

struct Options {
    fs::path setzirn;
    fs::path preload;
    fs::path request_bench;
    fs::path suite_build;
    fs::path work;
    fs::path output = "docs/performance.md";
    std::string only; // boards whose name holds this text; empty: all
    int runs = kDefaultRuns;
    int jobs = 2;
};

[[noreturn]] void usage(const std::string &why) {
    std::cerr << "zirn_update_bench: " << why
              << "\nusage: zirn_update_bench --setzirn PATH --preload PATH [--request-bench PATH]"
                 " [--suite-build DIR] [--jobs N] [--runs N] [--work DIR] [--output FILE]"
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
        } else if (key == "--request-bench") {
            o.request_bench = fs::canonical(value);
        } else if (key == "--suite-build") {
            o.suite_build = fs::absolute(value);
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

// --- Statistics ------------------------------------------------------------------

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// --- One board's figures -----------------------------------------------------------

struct TraceSummary {
    RequestCounts counts{};
    std::array<Nanos, bench::kPhases> phase_time{};
    Nanos total_time = 0;
};

struct SyscallFloor {
    double call_seconds = 0;     // one system call alone, real time
    double call_cpu_seconds = 0; // the same in CPU time
    double run_seconds = 0;      // the update in floor mode, real time
    double run_cpu_seconds = 0;
};

struct BoardFigures {
    TraceSummary healthy;
    TraceSummary instant;
    std::vector<bench::CostLine> minimum;
    std::vector<bench::Timing> plain;
    std::vector<SyscallFloor> floor;
    bench::Inspection update_process;
    bench::Inspection display_process;
    std::optional<bench::InstructionShares> instructions;
    uint64_t output_bytes = 0;
    bool outputs_agree = true; // every mode printed the same
};

class BoardBench {
  public:
    BoardBench(const Options &options, const BoardCase &c, const fs::path &folder)
        : options_(options), case_(c), folder_(folder) {
        fs::create_directories(folder_);
        for (size_t slot = 0; slot < kModules.size(); ++slot) {
            images_[slot] = folder_ / ("m" + std::to_string(slot) + ".rbf");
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
        std::cerr << "  traced update, instant board\n";
        f.instant = traced_update({"ZIRNSIM_INSTANT=1"}, folder_ / "instant.out");
        f.outputs_agree = same_output("instant.out");
        for (int run = 0; run < options_.runs; ++run) {
            std::cerr << "  run " << run + 1 << " of " << options_.runs << "\n";
            f.plain.push_back(timed_update({}, run == 0 ? folder_ / "plain.out" : fs::path()));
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

struct RequestRate {
    std::string name;
    double median = 0; // requests per second
    double best = 0;
};

std::vector<RequestRate> request_rates(const fs::path &program, const fs::path &work) {
    const fs::path out = work / "request-bench.json";
    bench::Command c;
    c.argv = {program.string(), "--benchmark_repetitions=5", "--benchmark_min_time=0.2",
              "--benchmark_out_format=json", "--benchmark_out=" + out.string()};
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

struct TestTime {
    std::string name;
    double seconds = 0;
    bool passed = true;
    bool skipped = false;
};

struct SuiteFigures {
    double wall_seconds = 0;
    std::vector<TestTime> tests;
    int exit_code = 0;
};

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
    t.passed = line.find("Passed") != std::string::npos;
    t.skipped = line.find("Skipped") != std::string::npos;
    return t;
}

SuiteFigures suite_time(const fs::path &build, int jobs, const fs::path &work) {
    const auto ctest = find_in_path("ctest");
    if (!ctest) {
        throw std::runtime_error("ctest not found");
    }
    const fs::path log = work / "ctest.log";
    bench::Command c;
    c.argv = {ctest->string(), "--test-dir", build.string(), "-j", std::to_string(jobs)};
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

// --- The document -------------------------------------------------------------------

std::string with_separators(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

std::string fixed(double value, int decimals) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(decimals) << value;
    return s.str();
}

// A duration in the unit that suits it: 14 us, 1.5 ms, 25 s.
std::string duration(Nanos t) {
    const auto v = static_cast<double>(t);
    if (t < 1000) {
        return std::to_string(t) + " ns";
    }
    if (t < 1000000) {
        return fixed(v / 1e3, v < 1e4 ? 1 : 0) + " us";
    }
    if (t < 1000000000) {
        return fixed(v / 1e6, v < 1e7 ? 2 : 1) + " ms";
    }
    return fixed(v / 1e9, 3) + " s";
}

std::string percent(uint64_t part, uint64_t whole) {
    return whole == 0
               ? "-"
               : fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + " %";
}

std::string mark(bool met) {
    return met ? "met" : "**not met**";
}

std::string machine_description() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        if (line.starts_with("model name")) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    ::uname(&u);
    return model + ", " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " +
           u.release + ", load average " +
           [] {
               std::ifstream load("/proc/loadavg");
               std::string first;
               load >> first;
               return first;
           }() +
           " at the start";
}

const std::array<Request, 6> kKinds = {Request::GetBoardType, Request::GetModulesId,
                                       Request::Read,         Request::Write,
                                       Request::RawRead,      Request::RawWrite};

struct Timing {
    const char *name;
    Nanos value;
    const char *meaning;
};

std::vector<Timing> model_timings(Engine engine) {
    namespace p = zirnsim::parts;
    std::vector<Timing> t = {
        {"kRequestCost", p::kRequestCost, "every driver request"},
    };
    switch (engine) {
    case Engine::Korvel:
        t.insert(
            t.end(),
            {{"kKorvelLargeProgramTime", p::kKorvelLargeProgramTime,
              "byte program, flash_id other than 0x40"},
             {"kKorvelLargeSectorEraseTime", p::kKorvelLargeSectorEraseTime,
              "sector erase, per sector, flash_id other than 0x40"},
             {"kKorvelLargeChipEraseTime", p::kKorvelLargeChipEraseTime,
              "chip erase, flash_id other than 0x40"},
             {"kKorvelSmallProgramTime", p::kKorvelSmallProgramTime, "byte program, flash_id 0x40"},
             {"kKorvelSmallSectorEraseTime", p::kKorvelSmallSectorEraseTime,
              "sector erase, per sector, flash_id 0x40"},
             {"kKorvelSectorEraseWindow", p::kKorvelSectorEraseWindow,
              "sector-erase window before an erase begins"},
             {"FPGA load", 8ULL * 1000000000ULL / p::kKorvelConfigClockHz,
              "per image byte (passive serial at kKorvelConfigClockHz)"},
             {"tool's reload sleeps", 300000000, "100 ms after the command, 200 ms after"}});
        break;
    case Engine::Lundra:
        t.insert(t.end(),
                 {{"kLundraChipErase", p::kLundraChipErase, "chip erase"},
                  {"kLundraWordProgram", p::kLundraWordProgram, "32-bit word program"},
                  {"kLundraWordRead", p::kLundraWordRead, "32-bit word fetch"},
                  {"kLundraModuleReload", p::kLundraModuleReload, "reload of the four modules"}});
        break;
    case Engine::Pellan:
        t.insert(t.end(), {{"kEpcsSectorErase", p::kEpcsSectorErase,
                            "EPCS sector erase (0x81 erases the three sectors an image needs)"},
                           {"kEpcsPageProgram", p::kEpcsPageProgram, "EPCS page (256 bytes)"},
                           {"kPellanModuleLoad", p::kPellanModuleLoad, "load of one module"},
                           {"tool's load polls", 100000, "sleep between polls (100 us)"}});
        break;
    }
    t.push_back({"kIdlePollStep", p::kIdlePollStep,
                 "repeats of one read at kRequestCost before an idle poll costs more (a count)"});
    return t;
}

// The tool's resident memory: its own mappings (the program, its
// zero-initialised data with the two buffers, the stack) and the heap; the
// simulator's library and the boards' memory files are left out, and so
// are the C and C++ runtime libraries, shown apart.
struct MemoryShares {
    uint64_t tool_kib = 0;
    uint64_t heap_kib = 0;
    uint64_t runtime_kib = 0;
    uint64_t simulator_kib = 0;
    uint64_t other_kib = 0;
};

MemoryShares memory_shares(const bench::Inspection &i, const Options &o, const fs::path &rack) {
    MemoryShares m;
    enum class Owner { Tool, Heap, Runtime, Simulator, Other };
    Owner previous = Owner::Other;
    uint64_t previous_end = 0;
    for (const bench::Mapping &map : i.mappings) {
        Owner owner = Owner::Other;
        if (map.name == o.setzirn.string() || map.name == "[stack]") {
            owner = Owner::Tool;
        } else if (map.name == "[heap]") {
            owner = Owner::Heap;
        } else if (map.name == o.preload.string() || map.name.starts_with(rack.string())) {
            owner = Owner::Simulator;
        } else if (map.name.starts_with("/usr/lib") || map.name.starts_with("/lib") ||
                   map.name == "[vdso]" || map.name == "[vvar]") {
            owner = Owner::Runtime;
        } else if (map.name.empty() && map.start == previous_end) {
            owner = previous; // zero-initialised data right after its object's mappings
        }
        switch (owner) {
        case Owner::Tool:
            m.tool_kib += map.rss_kib;
            break;
        case Owner::Heap:
            m.heap_kib += map.rss_kib;
            break;
        case Owner::Runtime:
            m.runtime_kib += map.rss_kib;
            break;
        case Owner::Simulator:
            m.simulator_kib += map.rss_kib;
            break;
        case Owner::Other:
            m.other_kib += map.rss_kib;
            break;
        }
        previous = owner;
        previous_end = map.end;
    }
    return m;
}

struct Results {
    std::vector<std::pair<const BoardCase *, BoardFigures>> boards;
    uint64_t tool_alone_kib = 0; // peak of `setzirn -b 0 -d` without the simulator
    std::vector<RequestRate> rates;
    std::optional<SuiteFigures> suite;
    fs::path work;
};

// Requests and specified flushes, each at the cost of one system call; with
// `reads`, the image reads that the engine makes by design as well.
uint64_t floor_calls(const BoardCase &c, const BoardFigures &f, bool reads = false) {
    return bench::total(f.healthy.counts) + bench::specified_output_flushes(c.board) +
           (reads ? bench::specified_image_reads(c.board) : 0);
}

// The update's time over its floor, median of the runs; each run is set
// against the system call measured right before it.
double floor_ratio(const BoardCase &c, const BoardFigures &f, bool cpu, bool reads = false) {
    const auto calls = static_cast<double>(floor_calls(c, f, reads));
    std::vector<double> ratios;
    for (const SyscallFloor &s : f.floor) {
        const double per_call = cpu ? s.call_cpu_seconds : s.call_seconds;
        const double run = cpu ? s.run_cpu_seconds : s.run_seconds;
        ratios.push_back(run / (calls * per_call));
    }
    return median(ratios);
}

double median_floor_run(const std::vector<SyscallFloor> &floor);
double median_call(const std::vector<SyscallFloor> &floor, bool cpu);
uint64_t extra_calls(const BoardFigures &f, uint64_t number);

// The tool's own part of the floor run, over the floor. What the floor run
// takes beyond the floor is the tool's extra system calls (its image reads)
// and the computation of the tool and the simulator together, which the
// system calls around it slow down alike; the tool's part of that is its
// part of the instructions (callgrind). On a real board the simulator's
// part is the kernel driver's, inside the request's own cost. With `reads`,
// the engine's image reads count in the floor instead.
std::optional<double> tool_ratio(const BoardCase &c, const BoardFigures &f, bool reads = false) {
    if (!f.instructions) {
        return std::nullopt;
    }
    const double call = median_call(f.floor, false);
    const double floor = static_cast<double>(floor_calls(c, f)) * call;
    const double tool_reads = static_cast<double>(extra_calls(f, SYS_read)) * call;
    const double computation = std::max(0.0, median_floor_run(f.floor) - floor - tool_reads);
    const auto &i = *f.instructions;
    const double share = static_cast<double>(i.tool) / static_cast<double>(i.total);
    const double specified =
        reads ? static_cast<double>(bench::specified_image_reads(c.board)) * call : 0.0;
    const double tool = std::max(0.0, tool_reads - specified) + computation * share;
    return 1.0 + tool / (floor + specified);
}

double median_wall(const std::vector<bench::Timing> &runs) {
    std::vector<double> v;
    for (const auto &t : runs) {
        v.push_back(t.wall_seconds);
    }
    return median(v);
}

double median_cpu(const std::vector<bench::Timing> &runs) {
    std::vector<double> v;
    for (const auto &t : runs) {
        v.push_back(t.cpu_seconds);
    }
    return median(v);
}

// System calls of one kind that the update made beyond the display run's.
uint64_t extra_calls(const BoardFigures &f, uint64_t number) {
    const auto count = [number](const std::map<uint64_t, uint64_t> &calls) {
        const auto it = calls.find(number);
        return it == calls.end() ? uint64_t{0} : it->second;
    };
    const uint64_t update = count(f.update_process.calls);
    const uint64_t display = count(f.display_process.calls);
    return update > display ? update - display : 0;
}

double median_call(const std::vector<SyscallFloor> &floor, bool cpu) {
    std::vector<double> v;
    for (const auto &s : floor) {
        v.push_back(cpu ? s.call_cpu_seconds : s.call_seconds);
    }
    return median(v);
}

double median_floor_run(const std::vector<SyscallFloor> &floor) {
    std::vector<double> v;
    for (const auto &s : floor) {
        v.push_back(s.run_seconds);
    }
    return median(v);
}

uint64_t tool_memory_kib(const MemoryShares &m) {
    return m.tool_kib + m.heap_kib;
}

// The update's peak on a real board, from above: what the tool alone keeps
// resident from its start (the program, the C and C++ runtime, the stack)
// and all the pages of its own that the update adds under the simulator.
uint64_t tool_alone_estimate_kib(const Results &r, const MemoryShares &m) {
    return r.tool_alone_kib + tool_memory_kib(m);
}

uint64_t memory_limit_kib() {
    return 2 * kKorvelBufferBytes / 1024 + kMemoryAllowanceKib;
}

class Document {
  public:
    Document(const Results &r, const Options &o) : r_(r), o_(o) {}

    std::string text() {
        header();
        summary();
        requests();
        derivations();
        modelled_time();
        real_time();
        instructions();
        system_calls();
        memory();
        throughput();
        suite();
        return out_.str();
    }

  private:
    void header() {
        std::time_t now = std::time(nullptr);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
        out_ << "# Performance\n\n"
             << "Generated by `make bench` (`bench/update_bench.cpp`) on " << date << ": "
             << machine_description() << "; release build, " << o_.runs
             << " runs per figure where a median is given. Do not edit by hand.\n\n"
             << "On a real board an update costs what the protocol makes it cost: every register "
                "access is one driver request, and the flash takes its own time. The figures below "
                "show, side by side for one full four-slot update of every board type on a healthy "
                "simulated board, what the tool adds on top of that.\n\n";
    }

    void summary() {
        bool all_minimal = true;
        double worst_ratio = 0;
        double worst_cpu_ratio = 0;
        double worst_own = 0;
        bool own_measured = true; // the tool's part needs callgrind's counts
        uint64_t worst_memory = 0;
        double slowest = 0;
        std::string slowest_name;
        double slowest_system_calls = 0; // its flushes and image reads alone
        for (const auto &[c, f] : r_.boards) {
            all_minimal = all_minimal && f.instant.counts == bench::sum(f.minimum);
            worst_ratio = std::max(worst_ratio, floor_ratio(*c, f, false));
            worst_cpu_ratio = std::max(worst_cpu_ratio, floor_ratio(*c, f, true));
            const auto own = tool_ratio(*c, f);
            own_measured = own_measured && own.has_value();
            worst_own = std::max(worst_own, own.value_or(0.0));
            worst_memory = std::max(
                worst_memory,
                tool_alone_estimate_kib(r_, memory_shares(f.update_process, o_, rack_of(*c))));
            if (median_wall(f.plain) > slowest) {
                slowest = median_wall(f.plain);
                slowest_name = c->title;
                slowest_system_calls =
                    static_cast<double>(bench::specified_output_flushes(c->board) +
                                        extra_calls(f, SYS_read)) *
                    median_call(f.floor, false);
            }
        }
        out_ << "## Targets\n\n| Target | Reached | |\n|---|---|---|\n";
        out_ << "| Driver requests equal the protocol's minimum when every operation completes at "
                "the first poll | "
             << (all_minimal ? "equal on every board" : "**differ** (see below)") << " | "
             << mark(all_minimal) << " |\n";
        out_ << "| Real time over the system-call floor at most " << fixed(kFloorTarget, 2)
             << " | the tool's own: "
             << (own_measured ? "worst " + fixed(worst_own, 3) : "not measured (no valgrind)")
             << "; with the simulator's work: worst " << fixed(worst_ratio, 3) << " (CPU time "
             << fixed(worst_cpu_ratio, 3) << ") | "
             << (own_measured ? mark(worst_own <= kFloorTarget) : "-") << " (tool), "
             << mark(worst_ratio <= kFloorTarget) << " (tool and simulator) |\n";
        out_ << "| Peak resident memory of the tool, without the simulator, at most the two "
                "buffers and 2 MiB ("
             << with_separators(memory_limit_kib()) << " KiB) | worst "
             << with_separators(worst_memory) << " KiB | "
             << mark(worst_memory <= memory_limit_kib()) << " |\n";
        if (!r_.rates.empty()) {
            double lowest = 1e300;
            for (const auto &rate : r_.rates) {
                if (rate.name.find("untraced") != std::string::npos) {
                    lowest = std::min(lowest, rate.median);
                }
            }
            out_ << "| Simulator request path at least 20 million requests per second, untraced | "
                    "lowest median "
                 << fixed(lowest / 1e6, 1) << " million | " << mark(lowest >= kRequestRateTarget)
                 << " |\n";
        }
        out_ << "| Slowest full update under " << fixed(kUpdateSecondsTarget, 1)
             << " s of real time | " << slowest_name << ": " << fixed(slowest, 3)
             << " s, of which its flushes and image reads, as system calls alone, "
             << fixed(slowest_system_calls, 3) << " s | " << mark(slowest < kUpdateSecondsTarget)
             << " |\n";
        if (r_.suite) {
            const double longest = r_.suite->tests.empty() ? 0 : r_.suite->tests.front().seconds;
            out_ << "| No test over 10 s | longest " << fixed(longest, 2) << " s | "
                 << mark(longest <= kTestSecondsLimit) << " |\n";
        }
        out_ << "\n";
    }

    void requests() {
        out_ << "## Driver requests\n\n"
             << "Requests of one update by kind, from the trace: on the healthy board (the parts' "
                "own timings: a poll reads until the operation is over), on the same board with "
                "`ZIRNSIM_INSTANT=1` (every operation is over before the next read, so every poll "
                "completes at its first read), and the minimum that the register sequences need "
                "(derived in the next section).\n\n";
        out_ << "| Board | Kind | Healthy board | Instant board | Minimum | |\n"
             << "|---|---|---:|---:|---:|---|\n";
        for (const auto &[c, f] : r_.boards) {
            const RequestCounts minimum = bench::sum(f.minimum);
            for (const Request k : kKinds) {
                const auto i = static_cast<size_t>(k);
                if (f.healthy.counts[i] == 0 && minimum[i] == 0 && f.instant.counts[i] == 0) {
                    continue;
                }
                out_ << "| " << c->title << " | " << zirnsim::request_name(k) << " | "
                     << with_separators(f.healthy.counts[i]) << " | "
                     << with_separators(f.instant.counts[i]) << " | " << with_separators(minimum[i])
                     << " | " << (f.instant.counts[i] == minimum[i] ? "equal" : "**differs**")
                     << " |\n";
            }
            out_ << "| " << c->title << " | all | **"
                 << with_separators(bench::total(f.healthy.counts)) << "** | **"
                 << with_separators(bench::total(f.instant.counts)) << "** | **"
                 << with_separators(bench::total(minimum)) << "** | |\n";
        }
        out_ << "\n";
    }

    void derivations() {
        out_ << "## Where the minimum comes from\n\n"
             << "Each line is a register sequence of the update, how often the update runs it, and "
                "the requests it costs each time (R read, W write). A poll costs at least one "
                "status read; the images have the sizes the board types expect (KORVEL 10K10 "
                "14,751 bytes, 10K20 28,941, LUNDRA 158,224 = 39,556 words, PELLAN 158,224). "
                "KORVEL requests are raw accesses (RAW_READ, RAW_WRITE), LUNDRA and PELLAN ones "
                "register accesses by board index (READ, WRITE); every update also asks the board "
                "type once and the module ids twice.\n\n";
        for (const auto &[c, f] : r_.boards) {
            out_ << "### " << c->title << "\n\n| Sequence | Times | Each | Requests |\n"
                 << "|---|---:|---|---:|\n";
            for (const auto &line : f.minimum) {
                const uint64_t reads = line.each[static_cast<size_t>(Request::Read)] +
                                       line.each[static_cast<size_t>(Request::RawRead)];
                const uint64_t writes = line.each[static_cast<size_t>(Request::Write)] +
                                        line.each[static_cast<size_t>(Request::RawWrite)];
                std::string each;
                if (reads + writes == 0) {
                    each = "1 request";
                } else {
                    each = std::to_string(reads) + " R + " + std::to_string(writes) + " W";
                }
                out_ << "| " << line.what << " | " << with_separators(line.times) << " | " << each
                     << " | " << with_separators(line.times * bench::total(line.each)) << " |\n";
            }
            out_ << "| **total** | | | **" << with_separators(bench::total(bench::sum(f.minimum)))
                 << "** |\n\n";
        }
    }

    void modelled_time() {
        out_ << "## Modelled hardware time\n\n"
             << "The virtual clock of the healthy update, from its first request to its last, by "
                "phase (a phase runs from the request that begins it to the one that begins the "
                "next: the program set-up cycle, the read command, the reload command; the "
                "board's report around the update is left out). The reload includes the tool's "
                "own sleeps.\n\n"
             << "| Board | Erase | Program | Verify | Reload | Whole update |\n"
             << "|---|---:|---:|---:|---:|---:|\n";
        for (const auto &[c, f] : r_.boards) {
            const auto &t = f.healthy.phase_time;
            out_ << "| " << c->title;
            for (const Phase p : {Phase::Erase, Phase::Program, Phase::Verify, Phase::Reload}) {
                out_ << " | " << duration(t[static_cast<size_t>(p)]);
            }
            out_ << " | " << duration(f.healthy.total_time) << " |\n";
        }
        out_ << "\nOn a PELLAN board each slot erases, programs and verifies its own device and "
                "then loads its module: the erase column holds the four sector erases, the reload "
                "column the four module loads and the reload command.\n\n"
             << "Timings the models assume (`sim/parts.h`):\n\n| Board | Figure | Value | For "
                "|\n|---|---|---:|---|\n";
        for (const Engine e : {Engine::Korvel, Engine::Lundra, Engine::Pellan}) {
            const char *name = e == Engine::Korvel   ? "KORVEL"
                               : e == Engine::Lundra ? "LUNDRA"
                                                     : "PELLAN";
            for (const Timing &t : model_timings(e)) {
                const bool count = std::string_view(t.name) == "kIdlePollStep";
                out_ << "| " << name << " | " << t.name << " | "
                     << (count ? with_separators(t.value) : duration(t.value)) << " | " << t.meaning
                     << " |\n";
            }
        }
        out_ << "\n";
    }

    void real_time() {
        out_ << "## Real time and the system-call floor\n\n"
             << "Real time of the update under the simulator (median of " << o_.runs
             << " runs, standard output to /dev/null), and its time with "
                "`ZIRNSIM_SYSCALL_FLOOR=1`, where every driver request also makes one real system "
                "call (an ioctl that /dev/null refuses), as a real driver's request does at the "
                "least. The floor is what the update cannot do without on a real board: (driver "
                "requests + the flushes of standard output that the update run and the LUNDRA "
                "progress lines ask for, and the one at exit) x the cost of that system call "
                "alone, measured right before each run. The ratio is the median over the runs "
                "(beside it the same in CPU time, steadier on a busy machine).\n\n"
                "What the floor run takes beyond the floor is the computation of the tool and of "
                "the simulator, which the system calls between its pieces slow down several "
                "times over, and the tool's own extra system calls (the LUNDRA image reads). The "
                "simulator's part stands for the kernel driver's work, which on a real board is "
                "inside each request's cost; the tool's own ratio counts only the tool's part: "
                "its extra system calls and its share of the instructions (next section) of the "
                "computation.\n\n"
             << "| Board | Real time | CPU time | Requests | Flushes | System call | Floor | "
                "Floor run | Ratio | Ratio (CPU) | Tool's own ratio | Image reads | Tool's own, "
                "image reads in the floor |\n"
             << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const auto &[c, f] : r_.boards) {
            const uint64_t calls = floor_calls(*c, f);
            const double call = median_call(f.floor, false);
            const uint64_t reads = bench::specified_image_reads(c->board);
            const auto own = tool_ratio(*c, f);
            const auto own_with_reads = tool_ratio(*c, f, true);
            out_ << "| " << c->title << " | " << fixed(median_wall(f.plain), 3) << " s | "
                 << fixed(median_cpu(f.plain), 3) << " s | "
                 << with_separators(bench::total(f.healthy.counts)) << " | "
                 << with_separators(bench::specified_output_flushes(c->board)) << " | "
                 << fixed(call * 1e9, 0) << " ns | " << fixed(static_cast<double>(calls) * call, 3)
                 << " s | " << fixed(median_floor_run(f.floor), 3) << " s | "
                 << fixed(floor_ratio(*c, f, false), 3) << " | "
                 << fixed(floor_ratio(*c, f, true), 3) << " | " << (own ? fixed(*own, 3) : "-")
                 << " | " << (reads == 0 ? "-" : with_separators(reads)) << " | "
                 << (reads == 0 || !own_with_reads ? "-" : fixed(*own_with_reads, 3)) << " |\n";
        }
        out_ << "\nImage reads: the LUNDRA engine reads its image 4 bytes per read() call in both "
                "passes, a system call per word that the floor leaves out; the last column counts "
                "them in it.\n";
        out_ << "\nEvery run printed the same, byte for byte, in every mode: ";
        bool agree = true;
        for (const auto &[c, f] : r_.boards) {
            agree = agree && f.outputs_agree;
        }
        out_ << (agree ? "yes" : "**no**") << ". Bytes written to standard output by one update: ";
        bool first = true;
        for (const auto &[c, f] : r_.boards) {
            out_ << (first ? "" : "; ") << c->title << " " << with_separators(f.output_bytes);
            first = false;
        }
        out_ << ".\n\n";
    }

    void instructions() {
        out_ << "## The tool's share of the CPU\n\n";
        bool any = false;
        for (const auto &[c, f] : r_.boards) {
            any = any || f.instructions.has_value();
        }
        if (!any) {
            out_ << "Not measured: valgrind is not installed.\n\n";
            return;
        }
        out_ << "Instructions of the healthy update under callgrind, stable on a busy machine. The "
                "tool: its own code and what it calls in the C and C++ libraries; the simulator: "
                "everything its calls into `libzirnsim.so` cost (driver requests, clock readings, "
                "sleeps, the rack loaded at the first open); the rest is the process's start and "
                "exit (dynamic linking, library start-up).\n\n"
             << "| Board | Instructions | Tool | Simulator | Rest | Tool per request | Simulator "
                "per request | Tool share of tool + simulator |\n"
             << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const auto &[c, f] : r_.boards) {
            if (!f.instructions) {
                continue;
            }
            const auto &i = *f.instructions;
            const auto requests = static_cast<double>(bench::total(f.healthy.counts));
            out_ << "| " << c->title << " | " << with_separators(i.total) << " | "
                 << with_separators(i.tool) << " | " << with_separators(i.simulator) << " | "
                 << with_separators(i.rest()) << " | "
                 << fixed(static_cast<double>(i.tool) / requests, 1) << " | "
                 << fixed(static_cast<double>(i.simulator) / requests, 1) << " | "
                 << percent(i.tool, i.tool + i.simulator) << " |\n";
        }
        out_ << "\n";
    }

    void system_calls() {
        out_
            << "## System calls besides the driver requests\n\n"
            << "System calls that the process made (under ptrace), for the update and, as the "
               "start-up baseline, for `setzirn -b 0 -d` on the same rack; under the simulator the "
               "driver requests make none. Standard-output writes are set against the flushes "
               "that the update asks for.\n\n"
            << "| Board | Update | Display | Update less display | Largest kinds of the "
               "difference | Standard-output writes | Flushes asked for |\n"
            << "|---|---:|---:|---:|---|---:|---:|\n";
        for (const auto &[c, f] : r_.boards) {
            uint64_t update = 0;
            uint64_t display = 0;
            std::vector<std::pair<int64_t, uint64_t>> difference;
            for (const auto &[nr, n] : f.update_process.calls) {
                update += n;
                const auto it = f.display_process.calls.find(nr);
                const uint64_t base = it == f.display_process.calls.end() ? 0 : it->second;
                difference.emplace_back(static_cast<int64_t>(n) - static_cast<int64_t>(base), nr);
            }
            for (const auto &[nr, n] : f.display_process.calls) {
                display += n;
            }
            std::sort(difference.rbegin(), difference.rend());
            std::string largest;
            for (size_t k = 0; k < difference.size() && k < 3 && difference[k].first > 0; ++k) {
                largest += (k == 0 ? "" : ", ") + bench::system_call_name(difference[k].second) +
                           " " + with_separators(static_cast<uint64_t>(difference[k].first));
            }
            out_ << "| " << c->title << " | " << with_separators(update) << " | "
                 << with_separators(display) << " | "
                 << (update >= display ? with_separators(update - display) : "-") << " | "
                 << largest << " | " << with_separators(f.update_process.standard_output_writes)
                 << " | " << with_separators(bench::specified_output_flushes(c->board)) << " |\n";
        }
        out_ << "\n";
        for (const auto &[c, f] : r_.boards) {
            const uint64_t reads = extra_calls(f, SYS_read);
            uint64_t image_bytes = 0;
            for (const uint64_t size : c->board.image_bytes) {
                image_bytes += size;
            }
            if (reads > kManyReads) {
                out_ << "- " << c->title << ": " << with_separators(reads)
                     << " read() calls for two passes over " << with_separators(image_bytes)
                     << " image bytes, one per "
                     << fixed(2.0 * static_cast<double>(image_bytes) / static_cast<double>(reads),
                              1)
                     << " bytes: system calls that the floor above does not count.\n";
            }
        }
        out_ << "\n";
    }

    void memory() {
        out_ << "## Memory\n\n"
             << "Resident memory of the update's process at its exit (its peak, VmHWM, beside), "
                "by owner. The tool: the program's own pages (code, data, the two 800,000-byte "
                "KORVEL buffers as far as they are touched, the stack) and the whole heap, which "
                "also holds the simulator's rack. The C and C++ runtime libraries are shared by "
                "the tool and the simulator here; the simulator's own pages are its library and "
                "the board's memory files. Without the simulator, `setzirn -b 0 -d` (no board: it "
                "stops at once) keeps "
             << with_separators(r_.tool_alone_kib)
             << " KiB resident: the program and the runtime it loads. That and the tool's pages "
                "of the update bound the update's peak on a real board from above (last column); "
                "the limit is the buffers and 2 MiB, "
             << with_separators(memory_limit_kib()) << " KiB.\n\n"
             << "| Board | Peak (VmHWM) | Tool | of which heap | Runtime libraries | Simulator | "
                "Other | Tool without the simulator, at most |\n"
             << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const auto &[c, f] : r_.boards) {
            const MemoryShares m = memory_shares(f.update_process, o_, rack_of(*c));
            const uint64_t alone = tool_alone_estimate_kib(r_, m);
            out_ << "| " << c->title << " | " << with_separators(f.update_process.peak_rss_kib)
                 << " KiB | " << with_separators(tool_memory_kib(m)) << " KiB | "
                 << with_separators(m.heap_kib) << " KiB | " << with_separators(m.runtime_kib)
                 << " KiB | " << with_separators(m.simulator_kib) << " KiB | "
                 << with_separators(m.other_kib) << " KiB | " << with_separators(alone) << " KiB ("
                 << (alone <= memory_limit_kib() ? "within" : "**over**") << ") |\n";
        }
        out_ << "\n";
    }

    void throughput() {
        out_ << "## Simulator throughput\n\n";
        if (r_.rates.empty()) {
            out_ << "Not measured: Google Benchmark's program was not given.\n\n";
            return;
        }
        out_
            << "`zirn_request_bench` (Google Benchmark, `bench/request_path_bench.cpp`): one ioctl "
               "on a board's device node through the preload layer, the driver and the model, "
               "in-process, timed on the thread's CPU clock; 5 repetitions, median and best. "
               "Traced: into a file (/dev/null), as `zirnsim run --trace` does.\n\n"
            << "| Request | Median | Best |\n|---|---:|---:|\n";
        for (const auto &rate : r_.rates) {
            out_ << "| " << rate.name << " | " << fixed(rate.median / 1e6, 1) << " million/s | "
                 << fixed(rate.best / 1e6, 1) << " million/s |\n";
        }
        out_ << "\n";
    }

    void suite() {
        out_ << "## Test suite\n\n";
        if (!r_.suite) {
            out_ << "Not measured: no build folder was given.\n\n";
            return;
        }
        const auto &s = *r_.suite;
        size_t failed = 0;
        size_t skipped = 0;
        for (const auto &t : s.tests) {
            skipped += t.skipped ? 1 : 0;
            failed += t.passed || t.skipped ? 0 : 1;
        }
        out_ << "`ctest -j " << o_.jobs << "` in the plain build (`"
             << o_.suite_build.filename().string() << "`): " << s.tests.size() << " tests, "
             << failed << " failed, " << skipped << " skipped, " << fixed(s.wall_seconds, 1)
             << " s of real time. The slowest ten:\n\n"
             << "| Test | Time |\n|---|---:|\n";
        for (size_t i = 0; i < s.tests.size() && i < kSlowestTests; ++i) {
            out_ << "| " << s.tests[i].name << " | " << fixed(s.tests[i].seconds, 2) << " s |\n";
        }
        out_ << "\nTime limits are tested on the simulator's virtual clock: a limit of 10 or 60 "
                "seconds passes in a fraction of a real one.\n";
    }

    fs::path rack_of(const BoardCase &c) const { return r_.work / c.slug / "rack"; }

    const Results &r_;
    const Options &o_;
    std::ostringstream out_;
};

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
        if (!options.request_bench.empty()) {
            std::cerr << "request path\n";
            results.rates = request_rates(options.request_bench, work);
        }
        if (!options.suite_build.empty()) {
            std::cerr << "test suite\n";
            results.suite = suite_time(options.suite_build, options.jobs, work);
        }
        const std::string text = Document(results, options).text();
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
