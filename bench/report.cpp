// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirn_update_bench, the report: the figures of the runs as Markdown. The
// prose lives in bench/performance.md.in; this file makes the tables and the
// figures that fill its @NAME@ placeholders.
#include "figures.h"
#include "report_figures.h"
#include "report_format.h"
#include "report_template.h"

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

// Turns the collected Results and Options into the text for each placeholder of the report's
// template. Each private method builds one placeholder's text, mostly as Markdown table rows with
// one row per board case in r_.boards. The class keeps only references, so the Results and Options
// must outlive it; report_text builds a temporary Report and uses it at once.
class Report {
  public:
    // Binds the references only and computes nothing; every figure is derived when fields() is
    // called.
    Report(const Results &r, const Options &o) : r_(r), o_(o) {}

    // The keys are the template's placeholder names without their @ signs, and each value is
    // computed once here. Because std::map keeps its keys sorted, the order of these assignments
    // does not matter.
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
        f["READOUT"] = readout();
        f["MODEL_TIMINGS"] = model_timing_rows();
        f["REAL_TIME"] = real_time();
        f["OUTPUTS_AGREE"] = outputs_agree() ? "yes" : "**no**";
        f["OUTPUT_BYTES"] = output_bytes();
        f["INSTRUCTIONS"] = instructions();
        f["SYSTEM_CALLS"] = system_calls();
        f["MANY_READS"] = many_reads();
        f["KORVEL_BUFFER_BYTES"] = with_separators(kKorvelBufferBytes);
        f["TOOL_ALONE_KIB"] = with_separators(r_.tool_alone_kib);
        // Both floors count as measured only when both are above zero (floors_measured). Otherwise
        // the text says "(not measured)" rather than showing a zero floor.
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
        f["ANSIBLE_COST"] = ansible_cost();
        return f;
    }

  private:
    // Takes the date in UTC through gmtime, formatted as year-month-day. That is ten characters
    // and the terminating zero, well inside the 32-byte buffer.
    static std::string today() {
        const std::time_t now = std::time(nullptr);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
        return date;
    }

    // Builds one row per performance target, each with the measured worst case beside its limit
    // and a pass mark. The loop keeps the worst figure over all boards. With no boards, the ratios
    // and memory stay at zero and the slowest name stays empty.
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
            // Compares the instant run, in which every operation completes at the first poll, with
            // the summed derivation of the minimum. std::array's == compares every request kind,
            // so one differing kind clears the flag for the whole table.
            all_minimal = all_minimal && f.instant.counts == sum(f.minimum);
            worst_ratio = std::max(worst_ratio, floor_ratio(*c, f, false));
            worst_cpu_ratio = std::max(worst_cpu_ratio, floor_ratio(*c, f, true));
            // tool_ratio is empty when a board has no callgrind counts. One such board marks the
            // whole row as not measured, and the zero put in by value_or is then never shown.
            const auto own = tool_ratio(*c, f);
            own_measured = own_measured && own.has_value();
            worst_own = std::max(worst_own, own.value_or(0.0));
            // Estimates the tool's peak memory without the simulator from the update process's
            // mappings, split by owner. The rack folder of this board is where the simulator's own
            // mappings live.
            worst_memory = std::max(
                worst_memory,
                tool_alone_estimate_kib(r_, memory_shares(f.update_process, o_, rack_of(*c))));
            // The strict comparison keeps the first board among those with equal median wall
            // times.
            if (median_wall(f.plain) > slowest) {
                slowest = median_wall(f.plain);
                slowest_name = c->title;
                // Only the slowest board's system-call time is kept. It is the specified output
                // flushes plus the reads beyond the display run, times the median cost of one
                // call. For example, 1,000 flushes and 250,000 extra reads at 500 ns each give
                // 0.1255 s.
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
        // The tool-alone check gets a mark only when every board has instruction counts; otherwise
        // it shows "-". The check with the simulator's work is always marked.
        rows.row() << "| Real time over the system-call floor at most " << fixed(kFloorTarget, 2)
                   << " | the tool's own: "
                   << (own_measured ? "worst " + fixed(worst_own, 3) : "not measured (no valgrind)")
                   << "; with the simulator's work: worst " << fixed(worst_ratio, 3)
                   << " (CPU time " << fixed(worst_cpu_ratio, 3) << ") | "
                   << (own_measured ? mark(worst_own <= kFloorTarget) : "-") << " (tool), "
                   << mark(worst_ratio <= kFloorTarget) << " (tool and simulator) |";
        // With both floors measured, the update's worst estimate is taken above the update floor,
        // and the list and display peak above the library floor. Each excess is clamped at zero,
        // and the row passes only if both are within memory_limit_kib: two KORVEL buffers in KiB
        // plus the allowance.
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
            // Without the floors, the whole worst estimate is compared with the limit, floors
            // included.
            rows.row() << "| Peak resident memory of the tool, without the simulator, at most "
                          "the two buffers and "
                       << kMemoryAllowanceKib / 1024 << " MiB ("
                       << with_separators(memory_limit_kib()) << " KiB; the floor of the "
                       << "libraries was not measured) | worst " << with_separators(worst_memory)
                       << " KiB | " << mark(worst_memory <= memory_limit_kib()) << " |";
        }
        // The throughput row appears only when request rates were measured. Only rates whose name
        // contains "untraced" count toward the lowest median.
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
        if (r_.ansible) {
            const auto &a = *r_.ansible;
            // Compares the role's real time with the module's real time over the same hosts and
            // boards.
            const double ratio = a.role_seconds / a.module_seconds;
            rows.row() << "| A converged run of the Ansible role at most "
                       << fixed(kRoleCostTarget, 1) << " times the board module's own, per board ("
                       << a.hosts << " hosts of " << a.boards << " boards, forks " << a.forks
                       << ") | " << fixed(ratio, 2) << " times | " << mark(ratio <= kRoleCostTarget)
                       << " |";
        }
        if (r_.suite) {
            const size_t timed_out =
                static_cast<size_t>(std::count_if(r_.suite->tests.begin(), r_.suite->tests.end(),
                                                  [](const TestTime &t) { return t.timed_out; }));
            // Takes the first test as the longest, so the tests must be sorted slowest first.
            // suite() relies on the same order when it lists the slowest tests.
            const double longest = r_.suite->tests.empty() ? 0 : r_.suite->tests.front().seconds;
            rows.row() << "| No test over " << kTestSecondsLimit << " s (`ctest --timeout "
                       << kTestSecondsLimit << "`), but the Ansible collection's playbook runs | "
                       << timed_out << " ended by the time-out; longest " << fixed(longest, 2)
                       << " s | " << mark(timed_out == 0) << " |";
        }
        return rows.text();
    }

    // Lists, per board and request kind, the counts of the healthy run, the instant run and the
    // derived minimum. A kind that is zero in all three is skipped. Each board ends with an "all"
    // row of totals. Only the instant run is compared with the minimum.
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

    // Indexes the simulator's image sizes by board type. The LUNDRA word count uses integer
    // division by 4; for example, 1,048,576 bytes give 262,144 words.
    static std::string image_sizes() {
        const auto size = [](size_t type) { return with_separators(zirnsim::kImageSize[type]); };
        return "KORVEL 10K10 " + size(0) + " bytes, 10K20 " + size(1) + ", LUNDRA " + size(3) +
               " = " + with_separators(zirnsim::kImageSize[3] / 4) + " words, PELLAN " + size(4);
    }

    // Writes one Markdown table per board, with one row per line of the minimum's derivation and a
    // total row. The Each column splits one occurrence's requests into reads (Read plus RawRead)
    // and writes (Write plus RawWrite). The Requests column is times × total(each); for example,
    // 4,096 times 2 R + 3 W gives 20,480.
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
                // A line with no read or write kinds is labelled "1 request" whatever its count.
                // The Requests column still uses the actual total.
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
            // Phase times of the healthy run, indexed by the Phase enumerator's value. The Report
            // phase gets no column; the last column is the run's total time.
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
            // The verification's modelled time as a percentage of the update's, or 0 when the
            // update took no modelled time. For example, a 40 s update and a 10 s verification
            // give 25.0 %.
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

    // A read into files beside the verification of the same board, and a
    // PELLAN read to the erased end: requests, and the bytes read per slot.
    std::string readout() {
        // Matches the four image slots of Board::image_bytes.
        constexpr uint64_t kSlots = 4;
        Rows rows;
        for (const auto &[c, f] : r_.boards) {
            const uint64_t verification = total(f.verification.counts);
            const uint64_t read = total(f.readout.counts);
            auto &row = rows.row();
            row << "| " << c->title << " | " << with_separators(verification) << " | "
                << with_separators(read) << " | " << (read <= verification ? "no more" : "**more**")
                << " | ";
            if (f.readout_erased_end) {
                // The expected bytes use slot 0's image size for every slot.
                const uint64_t image = c->board.image_bytes[0];
                // Divides the erased-end data reads evenly over the four slots and subtracts one.
                // Fewer than four reads give 0, which keeps 0 / 4 - 1 from wrapping round as an
                // unsigned value. For example, 2,052 reads give 513 - 1 = 512.
                const uint64_t perSlot =
                    f.erased_end_data_reads >= kSlots ? f.erased_end_data_reads / kSlots - 1 : 0;
                row << duration(f.readout_erased_end->total_time) << " | "
                    << with_separators(total(f.readout_erased_end->counts)) << " | "
                    << with_separators(perSlot) << " | "
                    << with_separators(erased_end_expected(image)) << " |";
            } else {
                row << "- | - | - | - |";
            }
        }
        return rows.text();
    }

    // The bytes an image occupies in whole EPCS sectors, and one erased
    // sector after them.
    static uint64_t erased_end_expected(uint64_t image) {
        // Rounds up to whole 65,536-byte sectors and adds one more sector. For example, 200,000
        // bytes round up to 4 sectors, 262,144 bytes, and with the extra sector give 327,680.
        constexpr uint64_t kSector = 65536;
        return (image + kSector - 1) / kSector * kSector + kSector;
    }

    // One row per model timing of each engine, in the fixed order KORVEL, LUNDRA, PELLAN.
    // kIdlePollStep is a count of repeats, not a time, so it alone is printed as a plain number.
    // Every other value goes through duration.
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
            // The floor in seconds is this call count times the median cost of one system call,
            // measured beside the runs.
            const uint64_t calls = floor_calls(*c, f);
            const double call = median_call(f.floor);
            const uint64_t reads = specified_image_reads(c->board);
            const auto own = tool_ratio(*c, f);
            const auto own_with_reads = tool_ratio(*c, f, true);
            // The image-read column and the tool ratio with reads show "-" when the engine
            // specifies no image reads. The ratio also shows "-" when there are no instruction
            // counts.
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

    // std::all_of is true for an empty range, so a run with no boards reports that the outputs
    // agree.
    bool outputs_agree() const {
        return std::all_of(r_.boards.begin(), r_.boards.end(),
                           [](const auto &board) { return board.second.outputs_agree; });
    }

    // Joins "title bytes" pairs with "; ", without a leading separator.
    std::string output_bytes() const {
        std::string text;
        for (const auto &[c, f] : r_.boards) {
            text += (text.empty() ? "" : "; ") + std::string(c->title) + " " +
                    with_separators(f.output_bytes);
        }
        return text;
    }

    // Without callgrind counts for any board, the text says so instead of giving a table. Boards
    // without counts are left out of the table. The per-request figures divide by the healthy
    // run's total requests.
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

    // For each system call number of the update process, takes the update count minus the display
    // run's count. Calls made only by the display run add to its total but not to the differences.
    // The pairs hold the difference first, so the reverse sort orders them largest difference
    // first, with ties going to the larger call number.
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
            // Lists at most three calls, and only those the update made more often than the
            // display run.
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

    // Adds a note only for boards whose read() calls beyond the display run exceed kManyReads.
    // Both passes read every image, hence twice the image bytes per read. For example, 2,000,000
    // image bytes and 1,000,000 reads give 4.0 bytes per read.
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

    // Per board: the measured peak, the tool's heap and own mappings, the runtime, simulator and
    // other shares, then the estimate for the tool alone. The last column is that estimate above
    // the update floor, checked against memory_limit_kib.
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
        // Rates are given per second and shown in millions, each with its median and best run.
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
            // A skipped test is not counted as failed even though it did not pass.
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
        // The first kSlowestTests entries are shown as the slowest, so this too relies on the
        // tests being sorted slowest first.
        for (size_t i = 0; i < s.tests.size() && i < kSlowestTests; ++i) {
            rows.row() << "| " << s.tests[i].name << " | " << fixed(s.tests[i].seconds, 2)
                       << " s |";
        }
        return rows.text();
    }

    std::string ansible_cost() {
        if (!r_.ansible) {
            return "Not measured: ansible-playbook is not installed.";
        }
        const auto &a = *r_.ansible;
        // Cost per board divides by every board of every host. For example, 12 s over 4 hosts of 8
        // boards is 375 ms per board.
        const double boards = static_cast<double>(a.hosts * a.boards);
        Rows rows;
        rows.row() << "| Run | Real time | per board | CPU time | Ratio to the module |";
        rows.row() << "|---|---:|---:|---:|---:|";
        // The module's own run is the unit of the ratio column, hence its fixed 1.00.
        rows.row() << "| `zirn.boards.board` alone, one task per host | "
                   << fixed(a.module_seconds, 2) << " s | "
                   << fixed(a.module_seconds / boards * 1000, 0) << " ms | "
                   << fixed(a.module_cpu_seconds, 1) << " s | 1.00 |";
        rows.row() << "| The role `zirn.boards.plant` | " << fixed(a.role_seconds, 2) << " s | "
                   << fixed(a.role_seconds / boards * 1000, 0) << " ms | "
                   << fixed(a.role_cpu_seconds, 1) << " s | "
                   << fixed(a.role_seconds / a.module_seconds, 2) << " |";
        // An empty row before the note, so that Markdown ends the table there.
        rows.row() << "";
        rows.row() << a.hosts << " local hosts of " << a.boards
                   << " simulated KORVEL 10K20 boards each, `--forks " << a.forks << "`, median of "
                   << a.runs << " rounds (`tests/ansible/plant_cost.py`).";
        return rows.text();
    }

    // memory_shares counts every mapping under this folder as the simulator's, so it must be the
    // folder the board's simulated rack was run from.
    fs::path rack_of(const BoardCase &c) const { return r_.work / c.slug / "rack"; }

    const Results &r_;
    const Options &o_;
};

} // namespace

std::string report_text(const Results &results, const Options &options) {
    // Fills the template's @NAME@ placeholders from fields(). The temporary Report lives only
    // during this call, while its references are still valid.
    return filled(read_template(), Report(results, options).fields());
}

} // namespace bench
