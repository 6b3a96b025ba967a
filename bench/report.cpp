// zirn_update_bench, the report: the figures of the runs as Markdown. The
// prose lives in bench/performance.md.in; this file makes the tables and the
// figures that fill its @NAME@ placeholders.
#include "figures.h"

#include "board.h"
#include "parts.h"
#include "trace.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench {
namespace {

namespace fs = std::filesystem;
using zirnsim::Nanos;
using zirnsim::Request;

// --- The targets ----------------------------------------------------------------

constexpr uint64_t kKorvelBufferBytes = 800000; // each of the engine's two buffers
constexpr uint64_t kMemoryAllowanceKib = 2048;  // beyond the buffers
constexpr double kFloorTarget = 1.10;
constexpr double kRequestRateTarget = 20e6;
constexpr double kUpdateSecondsTarget = 0.2;
constexpr size_t kSlowestTests = 10;
// More read() calls than this in an update are worth a note: the image files
// are read in blocks, a few hundred calls at most.
constexpr uint64_t kManyReads = 1000;

// --- Figures as text ---------------------------------------------------------------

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

struct ModelTiming {
    const char *name;
    Nanos value;
    const char *meaning;
};

std::vector<ModelTiming> model_timings(Engine engine) {
    namespace p = zirnsim::parts;
    std::vector<ModelTiming> t = {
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

// The median of one figure over a series of runs.
template <typename Run, typename Figure>
double median_of(const std::vector<Run> &runs, Figure figure) {
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Run &run : runs) {
        values.push_back(figure(run));
    }
    return median(std::move(values));
}

double median_wall(const std::vector<Timing> &runs) {
    return median_of(runs, [](const Timing &t) { return t.wall_seconds; });
}

double median_cpu(const std::vector<Timing> &runs) {
    return median_of(runs, [](const Timing &t) { return t.cpu_seconds; });
}

double median_call(const std::vector<SyscallFloor> &floor) {
    return median_of(floor, [](const SyscallFloor &s) { return s.call_seconds; });
}

double median_floor_run(const std::vector<SyscallFloor> &floor) {
    return median_of(floor, [](const SyscallFloor &s) { return s.run_seconds; });
}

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
    const double call = median_call(f.floor);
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

uint64_t tool_memory_kib(const MemoryShares &m) {
    return m.tool_kib + m.heap_kib;
}

// What an update loads beyond the list and the display: libsystemd and the
// libraries it brings, for the shutdown inhibitor.
uint64_t libsystemd_kib(const Results &r) {
    return r.update_library_floor_kib > r.library_floor_kib
               ? r.update_library_floor_kib - r.library_floor_kib
               : 0;
}

// The update's peak on a real board, from above: what the tool alone keeps
// resident from its start (the program, the C and C++ runtime, the stack),
// the libraries that only an update loads, and all the pages of its own
// that the update adds under the simulator.
uint64_t tool_alone_estimate_kib(const Results &r, const MemoryShares &m) {
    return r.tool_alone_kib + libsystemd_kib(r) + tool_memory_kib(m);
}

uint64_t memory_limit_kib() {
    return 2 * kKorvelBufferBytes / 1024 + kMemoryAllowanceKib;
}

bool floors_measured(const Results &r) {
    return r.library_floor_kib > 0 && r.update_library_floor_kib > 0;
}

// Resident memory above a floor, none below it.
uint64_t above(uint64_t kib, uint64_t floor) {
    return kib > floor ? kib - floor : 0;
}

// The tool's own memory: what a run keeps above the floor of the libraries
// that its mode loads, which no run of the tool can go below. Without the
// floors measured, the whole peak.
uint64_t update_above_floor_kib(const Results &r, uint64_t estimate) {
    return floors_measured(r) ? above(estimate, r.update_library_floor_kib) : estimate;
}

// --- The tables --------------------------------------------------------------------

// Rows of one table, each a line of its own, without the last line break:
// the template puts the table's end.
class Rows {
  public:
    std::ostringstream &row() {
        if (!empty_) {
            out_ << '\n';
        }
        empty_ = false;
        return out_;
    }
    std::string text() const { return out_.str(); }

  private:
    std::ostringstream out_;
    bool empty_ = true;
};

class Report {
  public:
    Report(const Results &r, const Options &o) : r_(r), o_(o) {}

    std::map<std::string, std::string> fields() {
        std::map<std::string, std::string> f;
        f["DATE"] = today();
        f["MACHINE"] = machine_description();
        f["RUNS"] = std::to_string(o_.runs);
        f["TARGETS"] = targets();
        f["REQUESTS"] = requests();
        f["IMAGE_SIZES"] = image_sizes();
        f["DERIVATIONS"] = derivations();
        f["PHASES"] = phases();
        f["VERIFICATION"] = verification();
        f["MODEL_TIMINGS"] = model_timing_rows();
        f["REAL_TIME"] = real_time();
        f["OUTPUTS_AGREE"] = outputs_agree() ? "yes" : "**no**";
        f["OUTPUT_BYTES"] = output_bytes();
        f["INSTRUCTIONS"] = instructions();
        f["SYSTEM_CALLS"] = system_calls();
        f["MANY_READS"] = many_reads();
        f["KORVEL_BUFFER_BYTES"] = with_separators(kKorvelBufferBytes);
        f["TOOL_ALONE_KIB"] = with_separators(r_.tool_alone_kib);
        f["LIBRARY_FLOOR_KIB"] = floors_measured(r_) ? with_separators(r_.library_floor_kib)
                                                     : std::string("(not measured)");
        f["UPDATE_LIBRARY_FLOOR_KIB"] = floors_measured(r_)
                                            ? with_separators(r_.update_library_floor_kib)
                                            : std::string("(not measured)");
        f["LIBSYSTEMD_KIB"] = with_separators(libsystemd_kib(r_));
        f["MEMORY_ALLOWANCE"] = std::to_string(kMemoryAllowanceKib / 1024) + " MiB";
        f["MEMORY_LIMIT_KIB"] = with_separators(memory_limit_kib());
        f["MEMORY"] = memory();
        f["REQUEST_REPETITIONS"] = std::to_string(kRequestRepetitions);
        f["THROUGHPUT"] = throughput();
        f["SUITE"] = suite();
        return f;
    }

  private:
    static std::string today() {
        const std::time_t now = std::time(nullptr);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
        return date;
    }

    std::string targets() {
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
            all_minimal = all_minimal && f.instant.counts == sum(f.minimum);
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
                slowest_system_calls = static_cast<double>(specified_output_flushes(c->board) +
                                                           extra_calls(f, SYS_read)) *
                                       median_call(f.floor);
            }
        }
        Rows rows;
        rows.row() << "| Driver requests equal the protocol's minimum when every operation "
                      "completes at the first poll | "
                   << (all_minimal ? "equal on every board" : "**differ** (see below)") << " | "
                   << mark(all_minimal) << " |";
        rows.row() << "| Real time over the system-call floor at most " << fixed(kFloorTarget, 2)
                   << " | the tool's own: "
                   << (own_measured ? "worst " + fixed(worst_own, 3) : "not measured (no valgrind)")
                   << "; with the simulator's work: worst " << fixed(worst_ratio, 3)
                   << " (CPU time " << fixed(worst_cpu_ratio, 3) << ") | "
                   << (own_measured ? mark(worst_own <= kFloorTarget) : "-") << " (tool), "
                   << mark(worst_ratio <= kFloorTarget) << " (tool and simulator) |";
        if (floors_measured(r_)) {
            const uint64_t update = update_above_floor_kib(r_, worst_memory);
            const uint64_t display = above(r_.tool_alone_kib, r_.library_floor_kib);
            rows.row() << "| Peak resident memory of the tool, without the simulator, above the "
                          "measured floor of the libraries its mode loads: at most the two "
                          "buffers and "
                       << kMemoryAllowanceKib / 1024 << " MiB ("
                       << with_separators(memory_limit_kib()) << " KiB) | update: worst "
                       << with_separators(worst_memory) << " KiB, " << with_separators(update)
                       << " KiB above its floor of " << with_separators(r_.update_library_floor_kib)
                       << " KiB; list and display: " << with_separators(r_.tool_alone_kib)
                       << " KiB, " << with_separators(display) << " KiB above its floor of "
                       << with_separators(r_.library_floor_kib) << " KiB | "
                       << mark(update <= memory_limit_kib() && display <= memory_limit_kib())
                       << " |";
        } else {
            rows.row() << "| Peak resident memory of the tool, without the simulator, at most "
                          "the two buffers and "
                       << kMemoryAllowanceKib / 1024 << " MiB ("
                       << with_separators(memory_limit_kib()) << " KiB; the floor of the "
                       << "libraries was not measured) | worst " << with_separators(worst_memory)
                       << " KiB | " << mark(worst_memory <= memory_limit_kib()) << " |";
        }
        if (!r_.rates.empty()) {
            double lowest = 1e300;
            for (const auto &rate : r_.rates) {
                if (rate.name.find("untraced") != std::string::npos) {
                    lowest = std::min(lowest, rate.median);
                }
            }
            rows.row() << "| Simulator request path at least " << fixed(kRequestRateTarget / 1e6, 0)
                       << " million requests per second, untraced | lowest median "
                       << fixed(lowest / 1e6, 1) << " million | "
                       << mark(lowest >= kRequestRateTarget) << " |";
        }
        rows.row() << "| Slowest full update under " << fixed(kUpdateSecondsTarget, 1)
                   << " s of real time | " << slowest_name << ": " << fixed(slowest, 3)
                   << " s, of which its flushes and image reads, as system calls alone, "
                   << fixed(slowest_system_calls, 3) << " s | "
                   << mark(slowest < kUpdateSecondsTarget) << " |";
        if (r_.suite) {
            const size_t timed_out =
                static_cast<size_t>(std::count_if(r_.suite->tests.begin(), r_.suite->tests.end(),
                                                  [](const TestTime &t) { return t.timed_out; }));
            const double longest = r_.suite->tests.empty() ? 0 : r_.suite->tests.front().seconds;
            rows.row() << "| No test over " << kTestSecondsLimit << " s (`ctest --timeout "
                       << kTestSecondsLimit << "`), but the Ansible collection's playbook runs | "
                       << timed_out << " ended by the time-out; longest " << fixed(longest, 2)
                       << " s | " << mark(timed_out == 0) << " |";
        }
        return rows.text();
    }

    std::string requests() {
        Rows rows;
        for (const auto &[c, f] : r_.boards) {
            const RequestCounts minimum = sum(f.minimum);
            for (const Request k : kKinds) {
                const auto i = static_cast<size_t>(k);
                if (f.healthy.counts[i] == 0 && minimum[i] == 0 && f.instant.counts[i] == 0) {
                    continue;
                }
                rows.row() << "| " << c->title << " | " << zirnsim::request_name(k) << " | "
                           << with_separators(f.healthy.counts[i]) << " | "
                           << with_separators(f.instant.counts[i]) << " | "
                           << with_separators(minimum[i]) << " | "
                           << (f.instant.counts[i] == minimum[i] ? "equal" : "**differs**") << " |";
            }
            rows.row() << "| " << c->title << " | all | **"
                       << with_separators(total(f.healthy.counts)) << "** | **"
                       << with_separators(total(f.instant.counts)) << "** | **"
                       << with_separators(total(minimum)) << "** | |";
        }
        return rows.text();
    }

    static std::string image_sizes() {
        const auto size = [](size_t type) { return with_separators(zirnsim::kImageSize[type]); };
        return "KORVEL 10K10 " + size(0) + " bytes, 10K20 " + size(1) + ", LUNDRA " + size(3) +
               " = " + with_separators(zirnsim::kImageSize[3] / 4) + " words, PELLAN " + size(4);
    }

    std::string derivations() {
        std::ostringstream out;
        for (const auto &[c, f] : r_.boards) {
            out << "### " << c->title << "\n\n| Sequence | Times | Each | Requests |\n"
                << "|---|---:|---|---:|\n";
            for (const auto &line : f.minimum) {
                const uint64_t reads = line.each[static_cast<size_t>(Request::Read)] +
                                       line.each[static_cast<size_t>(Request::RawRead)];
                const uint64_t writes = line.each[static_cast<size_t>(Request::Write)] +
                                        line.each[static_cast<size_t>(Request::RawWrite)];
                const std::string each = reads + writes == 0 ? "1 request"
                                                             : std::to_string(reads) + " R + " +
                                                                   std::to_string(writes) + " W";
                out << "| " << line.what << " | " << with_separators(line.times) << " | " << each
                    << " | " << with_separators(line.times * total(line.each)) << " |\n";
            }
            out << "| **total** | | | **" << with_separators(total(sum(f.minimum))) << "** |\n\n";
        }
        return out.str();
    }

    std::string phases() {
        Rows rows;
        for (const auto &[c, f] : r_.boards) {
            const auto &t = f.healthy.phase_time;
            auto &row = rows.row();
            row << "| " << c->title;
            for (const Phase p : {Phase::Erase, Phase::Program, Phase::Verify, Phase::Reload}) {
                row << " | " << duration(t[static_cast<size_t>(p)]);
            }
            row << " | " << duration(f.healthy.total_time) << " |";
        }
        return rows.text();
    }

    // A full verification beside a full update of the same board: modelled
    // time, real time under the simulator and requests.
    std::string verification() {
        Rows rows;
        for (const auto &[c, f] : r_.boards) {
            const double updateModelled = static_cast<double>(f.healthy.total_time);
            const double share =
                updateModelled > 0
                    ? static_cast<double>(f.verification.total_time) / updateModelled * 100
                    : 0;
            rows.row() << "| " << c->title << " | " << duration(f.healthy.total_time) << " | "
                       << duration(f.verification.total_time) << " | " << fixed(share, 1) << " % | "
                       << fixed(median_wall(f.plain), 3) << " s | "
                       << fixed(median_wall(f.verification_plain), 3) << " s | "
                       << with_separators(total(f.healthy.counts)) << " | "
                       << with_separators(total(f.verification.counts)) << " |";
        }
        return rows.text();
    }

    static std::string model_timing_rows() {
        Rows rows;
        for (const Engine e : {Engine::Korvel, Engine::Lundra, Engine::Pellan}) {
            const char *name = variants::engine_name(e);
            for (const ModelTiming &t : model_timings(e)) {
                const bool count = std::string_view(t.name) == "kIdlePollStep";
                rows.row() << "| " << name << " | " << t.name << " | "
                           << (count ? with_separators(t.value) : duration(t.value)) << " | "
                           << t.meaning << " |";
            }
        }
        return rows.text();
    }

    std::string real_time() {
        Rows rows;
        for (const auto &[c, f] : r_.boards) {
            const uint64_t calls = floor_calls(*c, f);
            const double call = median_call(f.floor);
            const uint64_t reads = specified_image_reads(c->board);
            const auto own = tool_ratio(*c, f);
            const auto own_with_reads = tool_ratio(*c, f, true);
            rows.row() << "| " << c->title << " | " << fixed(median_wall(f.plain), 3) << " s | "
                       << fixed(median_cpu(f.plain), 3) << " s | "
                       << with_separators(total(f.healthy.counts)) << " | "
                       << with_separators(specified_output_flushes(c->board)) << " | "
                       << fixed(call * 1e9, 0) << " ns | "
                       << fixed(static_cast<double>(calls) * call, 3) << " s | "
                       << fixed(median_floor_run(f.floor), 3) << " s | "
                       << fixed(floor_ratio(*c, f, false), 3) << " | "
                       << fixed(floor_ratio(*c, f, true), 3) << " | "
                       << (own ? fixed(*own, 3) : "-") << " | "
                       << (reads == 0 ? "-" : with_separators(reads)) << " | "
                       << (reads == 0 || !own_with_reads ? "-" : fixed(*own_with_reads, 3)) << " |";
        }
        return rows.text();
    }

    bool outputs_agree() const {
        return std::all_of(r_.boards.begin(), r_.boards.end(),
                           [](const auto &board) { return board.second.outputs_agree; });
    }

    std::string output_bytes() const {
        std::string text;
        for (const auto &[c, f] : r_.boards) {
            text += (text.empty() ? "" : "; ") + std::string(c->title) + " " +
                    with_separators(f.output_bytes);
        }
        return text;
    }

    std::string instructions() {
        const bool any = std::any_of(r_.boards.begin(), r_.boards.end(), [](const auto &board) {
            return board.second.instructions.has_value();
        });
        if (!any) {
            return "Not measured: valgrind is not installed.";
        }
        Rows rows;
        rows.row() << "| Board | Instructions | Tool | Simulator | Rest | Tool per request | "
                      "Simulator per request | Tool share of tool + simulator |";
        rows.row() << "|---|---:|---:|---:|---:|---:|---:|---:|";
        for (const auto &[c, f] : r_.boards) {
            if (!f.instructions) {
                continue;
            }
            const auto &i = *f.instructions;
            const auto requests = static_cast<double>(total(f.healthy.counts));
            rows.row() << "| " << c->title << " | " << with_separators(i.total) << " | "
                       << with_separators(i.tool) << " | " << with_separators(i.simulator) << " | "
                       << with_separators(i.rest()) << " | "
                       << fixed(static_cast<double>(i.tool) / requests, 1) << " | "
                       << fixed(static_cast<double>(i.simulator) / requests, 1) << " | "
                       << percent(i.tool, i.tool + i.simulator) << " |";
        }
        return rows.text();
    }

    std::string system_calls() {
        Rows rows;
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
                largest += (k == 0 ? "" : ", ") + system_call_name(difference[k].second) + " " +
                           with_separators(static_cast<uint64_t>(difference[k].first));
            }
            rows.row() << "| " << c->title << " | " << with_separators(update) << " | "
                       << with_separators(display) << " | "
                       << (update >= display ? with_separators(update - display) : "-") << " | "
                       << largest << " | "
                       << with_separators(f.update_process.standard_output_writes) << " | "
                       << with_separators(specified_output_flushes(c->board)) << " |";
        }
        return rows.text();
    }

    std::string many_reads() {
        std::ostringstream out;
        for (const auto &[c, f] : r_.boards) {
            const uint64_t reads = extra_calls(f, SYS_read);
            uint64_t image_bytes = 0;
            for (const uint64_t size : c->board.image_bytes) {
                image_bytes += size;
            }
            if (reads > kManyReads) {
                out << "- " << c->title << ": " << with_separators(reads)
                    << " read() calls for two passes over " << with_separators(image_bytes)
                    << " image bytes, one per "
                    << fixed(2.0 * static_cast<double>(image_bytes) / static_cast<double>(reads), 1)
                    << " bytes: system calls that the floor above does not count.\n";
            }
        }
        return out.str();
    }

    std::string memory() {
        Rows rows;
        for (const auto &[c, f] : r_.boards) {
            const MemoryShares m = memory_shares(f.update_process, o_, rack_of(*c));
            const uint64_t alone = tool_alone_estimate_kib(r_, m);
            const uint64_t own = update_above_floor_kib(r_, alone);
            rows.row() << "| " << c->title << " | "
                       << with_separators(f.update_process.peak_rss_kib) << " KiB | "
                       << with_separators(tool_memory_kib(m)) << " KiB | "
                       << with_separators(m.heap_kib) << " KiB | " << with_separators(m.runtime_kib)
                       << " KiB | " << with_separators(m.simulator_kib) << " KiB | "
                       << with_separators(m.other_kib) << " KiB | " << with_separators(alone)
                       << " KiB | " << with_separators(own) << " KiB ("
                       << (own <= memory_limit_kib() ? "within" : "**over**") << ") |";
        }
        return rows.text();
    }

    std::string throughput() {
        if (r_.rates.empty()) {
            return "Not measured: Google Benchmark's program was not given.";
        }
        Rows rows;
        rows.row() << "| Request | Median | Best |";
        rows.row() << "|---|---:|---:|";
        for (const auto &rate : r_.rates) {
            rows.row() << "| " << rate.name << " | " << fixed(rate.median / 1e6, 1)
                       << " million/s | " << fixed(rate.best / 1e6, 1) << " million/s |";
        }
        return rows.text();
    }

    std::string suite() {
        if (!r_.suite) {
            return "Not measured: no build folder was given.";
        }
        const auto &s = *r_.suite;
        size_t failed = 0;
        size_t skipped = 0;
        for (const auto &t : s.tests) {
            skipped += t.skipped ? 1 : 0;
            failed += t.passed || t.skipped ? 0 : 1;
        }
        Rows rows;
        rows.row()
            << "`ctest -j " << o_.jobs << " --timeout " << kTestSecondsLimit << " --exclude-regex '"
            << kSuiteExcluded
            << "'` (the Ansible collection's playbook runs, timed apart) in the plain build (`"
            << o_.suite_build.filename().string() << "`): " << s.tests.size() << " tests, "
            << failed << " failed, " << skipped << " skipped, " << fixed(s.wall_seconds, 1)
            << " s of real time. The slowest " << kSlowestTests << ":\n";
        rows.row() << "| Test | Time |";
        rows.row() << "|---|---:|";
        for (size_t i = 0; i < s.tests.size() && i < kSlowestTests; ++i) {
            rows.row() << "| " << s.tests[i].name << " | " << fixed(s.tests[i].seconds, 2)
                       << " s |";
        }
        return rows.text();
    }

    fs::path rack_of(const BoardCase &c) const { return r_.work / c.slug / "rack"; }

    const Results &r_;
    const Options &o_;
};

std::string read_template() {
    std::ifstream in(ZIRN_REPORT_TEMPLATE);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        throw std::runtime_error("cannot read " ZIRN_REPORT_TEMPLATE);
    }
    return text.str();
}

// Puts each field in place of its @NAME@; a placeholder without a field is
// a fault of the template, not something to print.
std::string filled(const std::string &text, const std::map<std::string, std::string> &fields) {
    std::string out;
    size_t at = 0;
    while (true) {
        const size_t open = text.find('@', at);
        const size_t close = open == std::string::npos ? open : text.find('@', open + 1);
        if (close == std::string::npos) {
            return out + text.substr(at);
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        const auto field = fields.find(name);
        if (field == fields.end()) {
            throw std::runtime_error("the report template names no field " + name);
        }
        out += text.substr(at, open - at) + field->second;
        at = close + 1;
    }
}

} // namespace

std::string report_text(const Results &results, const Options &options) {
    return filled(read_template(), Report(results, options).fields());
}

} // namespace bench
