// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The zirnsim command, and the preload library as a program under
// `zirnsim run` sees it. The program is this test binary itself: the parent
// tests start it again under the simulator with a filter that selects one of
// the CorePreloadChild tests, which check, through plain C library calls,
// what the preloaded library serves. Run directly, the binary does not list
// them.
#include "board.h"
#include "build_paths.h"
#include "known_settings.h"
#include "rack.h"
#include "trace.h"

#include "core_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

// Declared here so the child can open a device node through the C library's fortified entry as
// well as through open and openat, and check that the preloaded library serves it too.
extern "C" int __open_2(const char *path, int flags); // NOLINT(bugprone-reserved-identifier)

namespace zirnsim {
namespace {

using test_support::Outcome;
using test_support::read_file;
using test_support::run_process;
using test_support::TempDir;

// The ioctl request codes the child sends. With the first, one uint32 receives the board type; the
// second fills four uint32 module ids; the third takes a four-word record. The trace names them
// GetBoardType, GetModulesId and Read.
constexpr unsigned long kGetBoardType = 0x4008413EUL;
constexpr unsigned long kGetModulesId = 0x8008411DUL;
constexpr unsigned long kRead = 0xC008413DUL;
// Nanoseconds in a second. Times below are built as seconds * kSecond + nanoseconds, the unit of
// Nanos and of the virtual clock.
constexpr Nanos kSecond = 1000000000;

// The rack that the child tests expect.
const std::vector<BoardSpec> kChildRack = {
    {.index = 0, .type = 7, .modules = {0x544C3132, 0x53433130, 0x53493131, 0x50573130}},
    {.index = 1, .type = 9, .faults = {{"missing", "1"}}},
    {.index = 15, .type = 8},
};

// The path of this test binary, which the parent tests start again as the child.
std::string self_path() {
    std::array<char, PATH_MAX> buffer{};
    // readlink writes no terminating NUL and may cut the path to the buffer, so the string is
    // built from the returned length n. On an error (-1) or an empty result the function returns
    // an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// A sanitizer runtime that must come first in every process of the build.
std::vector<std::string> preload_prefix_env() {
    // An empty kPreloadFirst means the build has no such runtime, and no LD_PRELOAD entry is
    // added.
    const std::string prefix = build_paths::kPreloadFirst;
    return prefix.empty() ? std::vector<std::string>{}
                          : std::vector<std::string>{"LD_PRELOAD=" + prefix};
}

// True only for "zirnsim: ...\n" with its single newline at the end. "zirnsim: a\nb\n" has two
// newlines and fails, and "zirnsim: x" has none and fails.
bool is_one_error_line(const std::string &err) {
    return err.starts_with("zirnsim: ") && std::count(err.begin(), err.end(), '\n') == 1 &&
           err.ends_with("\n");
}

// Each test gets a fresh temporary folder. rack_ is only a path inside it until a `rack` command
// or create_rack makes it.
class ZirnsimCliTest : public ::testing::Test {
  protected:
    // args and env are taken by value so the binary path can go in front and the sanitizer entry
    // at the end without touching the caller's vectors.
    Outcome zirnsim(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), build_paths::kZirnsim);
        const auto prefix = preload_prefix_env();
        env.insert(env.end(), prefix.begin(), prefix.end());
        return run_process(args, env);
    }
    // This binary, under `zirnsim run`, running child tests (a gtest filter
    // of CorePreloadChild test names).
    Outcome run_child(const std::string &tests, std::vector<std::string> run_options,
                      std::vector<std::string> env = {}) {
        // The order is fixed: run options, then the rack, then "--" and the command.
        // run_child("A:B", {"--trace", t}) becomes `zirnsim run --trace t RACK -- SELF
        // --gtest_filter=A:B`, where ':' joins several child tests into one filter.
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), run_options.begin(), run_options.end());
        args.insert(args.end(), {rack_.string(), "--", self_path(), "--gtest_filter=" + tests});
        return zirnsim(args, std::move(env));
    }

    // temp_ must stay declared before rack_. Members start in declaration order, and rack_'s
    // initializer reads temp_.
    TempDir temp_;
    std::filesystem::path rack_ = temp_ / "rack";
};

// The images are written straight into the boards' memory through Rack rather than by an update,
// so `show` must find each image where its board kind keeps it.
TEST_F(ZirnsimCliTest, RackAndShowDescribeTheBoards) {
    // The modules of board 3 mix a text id with 0 and 4294967295, which `show` prints as
    // 0x00000000 and 0xFFFFFFFF. The boards without --modules show SC10 TL12 SI11 PW10.
    const auto made = zirnsim({"rack", rack_.string(), "--board", "0=korvel-10k20", "--board",
                               "3=lundra", "--board", "4=lundra", "--board", "5=pellan", "--board",
                               "9=type-7", "--modules", "3=TL12,0x0,4294967295,SC10", "--option",
                               "3:master=0x3139", "--fault", "0:refuse=WRITE,READ"});
    // A `rack` that succeeds prints nothing at all, on either stream.
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.out + made.err, "");
    {
        // Images where the boards keep them: KORVEL slot 1 at 28941, the
        // LUNDRA of layout B (default master version 2.1) bit-mirrored,
        // PELLAN slot 3 in its fourth device.
        Rack rack(rack_);
        // The subspan starts at kImageSize[1] and spans the same length, so the image fills slot 1
        // and nothing else. `show` reports it as slot 1=ET31 on board 0.
        fill_image(rack.context(0).memory.subspan(kImageSize[1], kImageSize[1]),
                   module_id_from_text("ET31"));
        // Board 3 has master=0x3139 and keeps slot 0 at offset 0, unmirrored.
        fill_image(rack.context(3).memory.subspan(0, kImageSize[3]), module_id_from_text("CH41"));
        // Board 4 keeps the default master and puts slot 2 at twice kImageSize[3]. The image is
        // filled first and mirrored afterwards, so `show` can name SN43 only by undoing the
        // mirror.
        auto lundra_b = rack.context(4).memory.subspan(kImageSize[3] * 2, kImageSize[3]);
        fill_image(lundra_b, module_id_from_text("SN43"));
        // Reverses the bit order of every byte: bit i moves to 7-i, so 0x01 becomes 0x80 and 0x0F
        // becomes 0xF0.
        std::transform(lundra_b.begin(), lundra_b.end(), lundra_b.begin(), [](uint8_t b) {
            uint8_t m = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                m = static_cast<uint8_t>(m | (((b >> bit) & 1U) << (7 - bit)));
            }
            return m;
        });
        // The PELLAN slot 3 image starts at the fourth device, 3 * kPellanDeviceSize. Only 4096
        // bytes are filled, and `show` still names it IZ54.
        fill_image(rack.context(5).memory.subspan(3 * kPellanDeviceSize, 4096),
                   module_id_from_text("IZ54"));
    }
    // The inner block has already ended the Rack before `show` opens the same folder.
    const auto shown = zirnsim({"show", rack_.string()});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    // Boards appear in index order with their type numbers: korvel-10k20 is 1, lundra 3, pellan 4,
    // type-7 7. An unrecognised slot shows "-", and board 9 lists no slots at all.
    EXPECT_EQ(shown.out, "rack " + rack_.string() +
                             ": 5 boards\n"
                             "board 0: korvel-10k20 (type 1)\n"
                             "  modules: SC10 TL12 SI11 PW10\n"
                             "  options: -\n"
                             "  faults:  refuse=WRITE,READ\n"
                             "  images:  slot 0=- slot 1=ET31 slot 2=- slot 3=-\n"
                             "board 3: lundra (type 3)\n"
                             "  modules: TL12 0x00000000 0xFFFFFFFF SC10\n"
                             "  options: master=0x3139\n"
                             "  faults:  -\n"
                             "  images:  slot 0=CH41 slot 1=- slot 2=- slot 3=-\n"
                             "board 4: lundra (type 3)\n"
                             "  modules: SC10 TL12 SI11 PW10\n"
                             "  options: -\n"
                             "  faults:  -\n"
                             "  images:  slot 0=- slot 1=- slot 2=SN43 slot 3=-\n"
                             "board 5: pellan (type 4)\n"
                             "  modules: SC10 TL12 SI11 PW10\n"
                             "  options: -\n"
                             "  faults:  -\n"
                             "  images:  slot 0=- slot 1=- slot 2=- slot 3=IZ54\n"
                             "board 9: type-7 (type 7)\n"
                             "  modules: SC10 TL12 SI11 PW10\n"
                             "  options: -\n"
                             "  faults:  -\n"
                             "  images:  -\n");
}

// Every failure exits non-zero and writes exactly one line to standard error that contains the
// given words.
TEST_F(ZirnsimCliTest, ErrorsAreOneLineAndANonZeroExit) {
    // Board 2 exists so that the `fault` cases reach the setting checks instead of failing on the
    // board index.
    ASSERT_EQ(zirnsim({"rack", rack_.string(), "--board", "2=type-9"}).exit_code, 0);
    // The output path of the `image` cases; none of them gets far enough to write it.
    const auto image = (temp_ / "x.rbf").string();
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char *message;
    };
    // Most errors exit 1. A `run` with no rack folder exits 2, and a command that cannot be
    // started exits 127. Index 16 is refused because indices stop at 15, matching /dev/korvel_0 to
    // /dev/korvel_15. Type 2 needs --size here, while the size test accepts type 2 when one is
    // given.
    const Case cases[] = {
        {{}, 1, "subcommand"},
        {{"rack", (temp_ / "r2").string(), "--board", "0=korvel"},
         1,
         "unknown board kind 'korvel'"},
        {{"rack", (temp_ / "r2").string(), "--board", "16=lundra"}, 1, "board index '16'"},
        {{"rack", (temp_ / "r2").string(), "--board", "0=lundra", "--modules", "1=TL12,0,0,0"},
         1,
         "no --board declares"},
        {{"rack", (temp_ / "r2").string(), "--board", "0=lundra", "--modules", "0=TL12,0,0"},
         1,
         "four module ids"},
        {{"rack", (temp_ / "r2").string()}, 1, "--board"},
        {{"rack", (temp_ / "r2").string(), "--board", "0=pellan", "--option", "0:timing=slow"},
         1,
         "option 'timing': 'slow' is not one of typical, max"},
        {{"rack", (temp_ / "r2").string(), "--board", "0=lundra", "--option", "0:timing_factor=0"},
         1,
         "option 'timing_factor': must be a whole number from 1 to 1000000"},
        {{"rack", (temp_ / "r2").string(), "--board", "0=korvel-10k10", "--option",
          "0:timing_factor=fast"},
         1,
         "option 'timing_factor': 'fast' is not a number"},
        {{"rack", (temp_ / "r2").string(), "--board", "0=korvel-10k20", "--option",
          "0:timing_factor_on=erase,reload"},
         1,
         "option 'timing_factor_on': 'reload' is not one of erase, program, load"},
        {{"rack", (temp_ / "r2").string(), "--board", "0=pellan", "--logger", "deaf"},
         1,
         "--logger"},
        {{"show", (temp_ / "nowhere").string()}, 1, "does not exist"},
        {{"fault", rack_.string(), "5", "missing=1"}, 1, "no board 5"},
        {{"fault", rack_.string(), "2", "refuse=SOMETHING"}, 1, "refuse"},
        {{"fault", rack_.string(), "2", "missing"}, 1, "KEY=VALUE"},
        {{"dump", rack_.string(), "x", image}, 1, "board index 'x'"},
        {{"image", "--type", "2", "--module", "TL12", "-o", image}, 1, "--size"},
        {{"image", "--type", "1", "--module", "TL1", "-o", image}, 1, "module id 'TL1'"},
        {{"run", (temp_ / "nowhere").string(), "--", "/bin/true"}, 2, "does not exist"},
        {{"run", rack_.string(), "--", (temp_ / "no-such-program").string()}, 127, "cannot run"},
    };
    // The command line is joined only to label a failed expectation. Its trailing space does no
    // harm.
    for (const auto &c : cases) {
        const auto outcome = zirnsim(c.args);
        std::string command;
        for (const auto &a : c.args) {
            command += a + " ";
        }
        EXPECT_EQ(outcome.exit_code, c.exit_code) << command << outcome.err;
        // Checked for every case, whatever its exit code.
        EXPECT_TRUE(is_one_error_line(outcome.err)) << command << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << command << outcome.err;
    }
}

// Every model and the driver take their settings through one parser: a
// value that the register or field it fills cannot hold is refused with the
// same message, never cut to fit.
TEST_F(ZirnsimCliTest, OutOfRangeSettingsAreRefusedInEveryModel) {
    // A single case tries one setting on one board kind and expects its exact refusal.
    struct Case {
        const char *kind;
        const char *flag; // --option or --fault
        const char *setting;
        const char *message;
    };
    // Hex and decimal both parse, and the quoted value is the text as given. 0x1FF is 511 > 255,
    // 0x200000 is 2097152, one past 2097151, and 0x100000000 is one past 4294967295. wear takes a
    // decimal fraction but no exponent, sign or nan. erase_us takes whole numbers only. In
    // status_script only the part after '*' is checked and quoted, and a trailing comma in
    // fail_read leaves an empty item ''.
    const Case cases[] = {
        {"pellan", "--fault", "load_status=0x1FF",
         "fault 'load_status': must be a whole number from 0 to 255, not '0x1FF'"},
        {"pellan", "--fault", "load_status_slot=4",
         "fault 'load_status_slot': must be a whole number from 0 to 3, not '4'"},
        {"pellan", "--fault", "readback_xor=256",
         "fault 'readback_xor': must be a whole number from 0 to 255, not '256'"},
        {"pellan", "--fault", "readback_offset=0x200000",
         "fault 'readback_offset': must be a whole number from 0 to 2097151, not '0x200000'"},
        {"pellan", "--fault", "epcs_busy_stuck=2",
         "fault 'epcs_busy_stuck': must be a whole number from 0 to 1, not '2'"},
        {"pellan", "--option", "master=0x100000000",
         "option 'master': must be a whole number from 0 to 4294967295, not '0x100000000'"},
        {"lundra", "--option", "master=-1",
         "option 'master': must be a whole number from 0 to 4294967295, not '-1'"},
        {"lundra", "--fault", "readback_xor=0x1FFFFFFFF",
         "fault 'readback_xor': must be a whole number from 0 to 4294967295, not '0x1FFFFFFFF'"},
        {"lundra", "--fault", "flash_ready_stuck=yes",
         "fault 'flash_ready_stuck': 'yes' is not a number"},
        {"korvel-10k10", "--option", "flash_id=0x100",
         "option 'flash_id': must be a whole number from 0 to 255, not '0x100'"},
        {"korvel-10k20", "--option", "program_ns=-1",
         "option 'program_ns': must be a whole number from 0 to 9223372036854775807, not '-1'"},
        {"korvel-10k20", "--fault", "status_script=0x20*2000000",
         "fault 'status_script': must be a whole number from 0 to 1048576, not '2000000'"},
        {"korvel-10k10", "--fault", "dq5_attempts=-2",
         "fault 'dq5_attempts': must be a whole number from -1 to 9223372036854775807, not '-2'"},
        {"dorvak", "--fault", "positive_result=0x80000000",
         "fault 'positive_result': must be a whole number from 1 to 2147483647, not '0x80000000'"},
        {"lundra", "--fault", "fail_read=0x400,", "fault 'fail_read': '' is not a number"},
        {"pellan", "--fault", "kill_after=-1",
         "fault 'kill_after': must be a whole number from 0 to 9223372036854775807, not '-1'"},
        {"lundra", "--option", "wear=0.5",
         "option 'wear': must be a number from 1 to 1000000, not '0.5'"},
        {"pellan", "--option", "wear=1e3", "option 'wear': '1e3' is not a number"},
        {"korvel-10k20", "--option", "wear_growth=-0.1",
         "option 'wear_growth': '-0.1' is not a number"},
        {"lundra", "--option", "wear_growth=nan", "option 'wear_growth': 'nan' is not a number"},
        {"pellan", "--option", "erase_us=1.5", "option 'erase_us': '1.5' is not a number"},
        {"korvel-10k10", "--option", "erase_us=-1",
         "option 'erase_us': must be a whole number from 0 to 9223372036854775807, not '-1'"},
    };
    // Every case fails, so the same folder can serve them all. The error names its rack.json
    // whether or not that file exists.
    const auto dir = temp_ / "refused";
    for (const auto &c : cases) {
        const auto outcome = zirnsim({"rack", dir.string(), "--board", std::string("4=") + c.kind,
                                      c.flag, std::string("4:") + c.setting});
        EXPECT_EQ(outcome.exit_code, 1) << c.setting;
        // The whole standard error is one fixed line: "zirnsim: DIR/rack.json: board 4: " plus the
        // message.
        EXPECT_EQ(outcome.err,
                  "zirnsim: " + (dir / "rack.json").string() + ": board 4: " + c.message + "\n")
            << c.kind << " " << c.setting;
    }
}

// A key that no model of the board's kind reads, and a word that its row
// does not allow, are refused as a bad number is: one line that names the
// key and what the board takes, and nothing written to the rack folder.
TEST_F(ZirnsimCliTest, UnknownKeysAndWordsAreRefusedBeforeAnythingIsWritten) {
    // The known lists are sorted and comma-separated. The KORVEL, LUNDRA and PELLAN fault lists
    // are driver_faults with each kind's own faults merged in, in order.
    const std::string korvel_options =
        "chip_erase_ns, device_code, erase_us, flash_id, program_ns, sector_erase_ns, timing, "
        "timing_factor, timing_factor_on, wear, wear_growth";
    const std::string driver_faults =
        "chaos_seed, fail_read, kill_after, missing, node_owner_only, open_denied, "
        "positive_result, refuse, refuse_after, signal, "
        "signal_after, stuck_bits, wall_step, wall_step_after";
    const std::string korvel_faults =
        "chaos_seed, confdone_stuck, dq5_address, dq5_attempts, fail_read, fail_status_reads, "
        "kill_after, missing, node_owner_only, open_denied, positive_result, readback_address, "
        "readback_xor, "
        "refuse, "
        "refuse_after, signal, signal_after, status_script, stuck, stuck_bits, wall_step, "
        "wall_step_after, wide_data";
    const std::string lundra_faults =
        "chaos_seed, fail_read, flash_ready_stuck, kill_after, missing, module_ready_stuck, "
        "node_owner_only, open_denied, positive_result, readback_address, readback_xor, refuse, "
        "refuse_after, "
        "signal, "
        "signal_after, stuck_bits, wall_step, wall_step_after";
    const std::string pellan_faults =
        "chaos_seed, epcs_busy_stuck, fail_read, kill_after, load_busy_before, load_busy_stuck, "
        "load_status, load_status_slot, missing, node_owner_only, open_denied, positive_result, "
        "readback_offset, "
        "readback_xor, "
        "refuse, refuse_after, signal, signal_after, stuck_bits, wall_step, wall_step_after";
    // LUNDRA and PELLAN share one option list. A KORVEL key such as flash_id is unknown to them,
    // and master is unknown to KORVEL.
    const std::string mastered_options =
        "erase_us, master, timing, timing_factor, timing_factor_on, wear, wear_growth";
    struct Case {
        const char *kind;
        const char *flag; // --option or --fault
        const char *setting;
        std::string message;
    };
    // Keys and words are case-sensitive: Missing and Max are refused. A word list is given in its
    // table's order, not sorted. A board with no options, as dorvak here, answers "known: none".
    const Case cases[] = {
        {"korvel-10k10", "--option", "timng=max",
         "unknown option 'timng'; known: " + korvel_options},
        {"korvel-10k20", "--option", "master=0x3130",
         "unknown option 'master'; known: " + korvel_options},
        {"korvel-10k20", "--fault", "stuk=1", "unknown fault 'stuk'; known: " + korvel_faults},
        {"korvel-10k10", "--fault", "epcs_busy_stuck=1",
         "unknown fault 'epcs_busy_stuck'; known: " + korvel_faults},
        {"lundra", "--option", "flash_id=0x40",
         "unknown option 'flash_id'; known: " + mastered_options},
        {"lundra", "--fault", "stuck=1", "unknown fault 'stuck'; known: " + lundra_faults},
        {"pellan", "--option", "timing_factr=2",
         "unknown option 'timing_factr'; known: " + mastered_options},
        {"pellan", "--fault", "readback_address=0x10",
         "unknown fault 'readback_address'; known: " + pellan_faults},
        {"dorvak", "--option", "timing=max", "unknown option 'timing'; known: none"},
        {"dorvak", "--fault", "stuck=1", "unknown fault 'stuck'; known: " + driver_faults},
        {"type-7", "--fault", "Missing=1", "unknown fault 'Missing'; known: " + driver_faults},
        {"korvel-10k10", "--option", "timing=Max",
         "option 'timing': 'Max' is not one of typical, max"},
        {"lundra", "--option", "timing_factor_on=erase,,load",
         "option 'timing_factor_on': '' is not one of erase, program, load"},
        {"pellan", "--fault", "signal=USR1",
         "fault 'signal': 'USR1' is not one of INT, TERM, HUP, QUIT, PIPE, STOP, TSTP"},
        {"korvel-10k20", "--fault", "refuse=READ,READS",
         "fault 'refuse': 'READS' is not one of MODULES_ID, BOARD_TYPE, READ, WRITE, RAW_READ, "
         "RAW_WRITE"},
    };
    // This folder must never come into being: every command aimed at it fails.
    const auto fresh = temp_ / "fresh";
    for (const auto &c : cases) {
        const std::string board = std::string("4=") + c.kind;
        // The rack is rebuilt for each case with a valid board 4 of the case's kind. The snapshot
        // taken next is what every refused command must leave unchanged.
        ASSERT_EQ(zirnsim({"rack", rack_.string(), "--board", board}).exit_code, 0);
        const std::string before = read_file(rack_ / "rack.json");
        // The same refusal is expected whether the folder is new or already holds a rack.
        for (const auto &dir : {fresh, rack_}) {
            const auto outcome = zirnsim(
                {"rack", dir.string(), "--board", board, c.flag, "4:" + std::string(c.setting)});
            EXPECT_EQ(outcome.exit_code, 1) << c.kind << " " << c.setting;
            EXPECT_EQ(outcome.err,
                      "zirnsim: " + (dir / "rack.json").string() + ": board 4: " + c.message + "\n")
                << c.kind << " " << c.setting;
        }
        // A bad fault is refused in the same words by `fault` on the existing rack.
        if (std::string(c.flag) == "--fault") {
            const auto outcome = zirnsim({"fault", rack_.string(), "4", c.setting});
            EXPECT_EQ(outcome.exit_code, 1) << c.setting;
            EXPECT_EQ(outcome.err, "zirnsim: " + (rack_ / "rack.json").string() +
                                       ": board 4: " + c.message + "\n")
                << c.kind << " " << c.setting;
        }
        // Refusal happens before any write: no new folder, rack.json byte for byte the same, and
        // the board's memory file kept.
        EXPECT_FALSE(std::filesystem::exists(fresh)) << c.kind << " " << c.setting;
        EXPECT_EQ(read_file(rack_ / "rack.json"), before) << c.kind << " " << c.setting;
        EXPECT_TRUE(std::filesystem::exists(rack_ / "board-4.mem")) << c.kind << " " << c.setting;
    }
    // Board 4 is set back to LUNDRA for the `fault` cases that follow, and the new rack.json
    // becomes the snapshot.
    ASSERT_EQ(zirnsim({"rack", rack_.string(), "--board", "4=lundra"}).exit_code, 0);
    const std::string before = read_file(rack_ / "rack.json");
    // What `fault` refuses on a LUNDRA board, and a --clear of a fault that
    // is not there, which is no error unless no board of the kind knows it.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } fault_cases[] = {
        {{"stuk=1"}, "unknown fault 'stuk'; known: " + lundra_faults},
        {{"--clear", "stuk"}, "unknown fault 'stuk'; known: " + lundra_faults},
        {{"signal=STOP", "--clear", "stuck"}, "unknown fault 'stuck'; known: " + lundra_faults},
        {{"readback_xor=0x100000000"},
         "fault 'readback_xor': must be a whole number from 0 to 4294967295, not '0x100000000'"},
    };
    // The third case pairs a valid signal=STOP with a bad --clear. The whole command is refused,
    // so rack.json stays as it was and the good setting is not written either.
    for (const auto &c : fault_cases) {
        std::vector<std::string> args = {"fault", rack_.string(), "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto outcome = zirnsim(args);
        EXPECT_EQ(outcome.exit_code, 1) << c.message;
        EXPECT_EQ(outcome.err,
                  "zirnsim: " + (rack_ / "rack.json").string() + ": board 4: " + c.message + "\n");
        EXPECT_EQ(read_file(rack_ / "rack.json"), before) << c.message;
    }
    // module_ready_stuck is a LUNDRA fault that is not set. Clearing it is no error, unlike
    // clearing stuk, which no LUNDRA board knows.
    EXPECT_EQ(zirnsim({"fault", rack_.string(), "4", "--clear", "module_ready_stuck"}).exit_code,
              0);
}

// A rack description edited by hand into a bad key or value: `show` and
// `run` refuse it with the line `rack` would have given, and `fault --clear`
// takes the bad fault out again.
TEST_F(ZirnsimCliTest, AHandEditedBadFaultIsRefusedAndClearedAgain) {
    // A board type, the faults written into its description, the key a clear then removes, and the
    // start of the expected refusal.
    struct Case {
        uint32_t type;
        std::map<std::string, std::string> faults;
        const char *clear;
        const char *message;
    };
    // The unknown-key messages are only the start of the line, since the list that follows depends
    // on the type. The first case has two keys and clears only stuk; stuck is left and is valid on
    // type 1, so the `show` after the clear succeeds.
    const Case cases[] = {
        {1, {{"stuk", "1"}, {"stuck", "1"}}, "stuk", "unknown fault 'stuk'; known: chaos_seed, "},
        {3, {{"stuck", "1"}}, "stuck", "unknown fault 'stuck'; known: chaos_seed, "},
        {4,
         {{"load_status", "0x1FF"}, {"missing", "0"}},
         "load_status",
         "fault 'load_status': must be a whole number from 0 to 255, not '0x1FF'"},
        {2,
         {{"signal", "KILL"}},
         "signal",
         "fault 'signal': 'KILL' is not one of INT, TERM, HUP, QUIT, PIPE, STOP, TSTP"},
        {0,
         {{"status_script", "0x20*x"}},
         "status_script",
         "fault 'status_script': 'x' is not a number"},
    };
    for (const auto &c : cases) {
        // create_rack makes a valid rack. write_rack_description then replaces only its
        // description with the bad faults, a step the `rack` command would have refused.
        create_rack(rack_, {{.index = 0, .type = 1}, {.index = 6, .type = c.type}});
        write_rack_description(
            rack_, {{.index = 0, .type = 1}, {.index = 6, .type = c.type, .faults = c.faults}},
            LoggerMode::Captured);
        // The line that `rack` would have printed, checked with starts_with because some messages
        // are prefixes.
        const std::string line = (rack_ / "rack.json").string() + ": board 6: " + c.message;
        const auto shown = zirnsim({"show", rack_.string()});
        // show refuses with exit 1 and prints no part of the rack on standard output.
        EXPECT_EQ(shown.exit_code, 1) << c.message;
        EXPECT_TRUE(is_one_error_line(shown.err)) << shown.err;
        EXPECT_TRUE(shown.err.starts_with("zirnsim: " + line)) << shown.err;
        EXPECT_EQ(shown.out, "") << c.message;
        const auto ran = zirnsim({"run", rack_.string(), "--", "/bin/true"});
        // run refuses the rack with 2, the code it uses for a rack folder that does not exist.
        EXPECT_EQ(ran.exit_code, 2) << c.message;
        EXPECT_TRUE(is_one_error_line(ran.err)) << ran.err;
        EXPECT_TRUE(ran.err.starts_with("zirnsim: " + line)) << ran.err;

        // --clear still works on a rack whose description is bad.
        const auto cleared = zirnsim({"fault", rack_.string(), "6", "--clear", c.clear});
        EXPECT_EQ(cleared.exit_code, 0) << c.message << cleared.err;
        auto expected = c.faults;
        expected.erase(c.clear);
        // Index [1] is board 6, the second of the two boards. Its faults must be the hand-written
        // ones less the cleared key.
        EXPECT_EQ(read_rack_description(rack_)[1].faults, expected) << c.message;
        EXPECT_EQ(zirnsim({"show", rack_.string()}).exit_code, 0) << c.message;
    }
}

// `rack --help` and `fault --help` list every row of the table, with the
// values it takes.
TEST_F(ZirnsimCliTest, HelpListsEveryOptionAndFault) {
    // Both subcommands print the same table of rows.
    for (const char *sub : {"rack", "fault"}) {
        const auto outcome = zirnsim({sub, "--help"});
        ASSERT_EQ(outcome.exit_code, 0) << sub;
        for (const std::string heading :
             {"KORVEL boards, options:", "LUNDRA and PELLAN boards, options:",
              "KORVEL, LUNDRA and PELLAN boards, options:", "Every board, faults:",
              "KORVEL boards, faults:", "LUNDRA boards, faults:", "PELLAN boards, faults:"}) {
            // Each heading stands alone on its line, with a newline before and after it.
            EXPECT_NE(outcome.out.find("\n" + heading + "\n"), std::string::npos) << heading;
        }
        // The value forms: a range such as 0..255, an open range such as 0.. or -1.. with no upper
        // end, words joined by |, and [,...] for a comma-separated list.
        for (const std::string line :
             {"  flash_id=0..255\n", "  timing=typical|max\n",
              "  timing_factor_on=erase|program|load[,...]\n", "  timing_factor=1..1000000\n",
              "  missing=0|1\n", "  fail_read=0..4294967295[,...]\n",
              "  signal=INT|TERM|HUP|QUIT|PIPE|STOP|TSTP\n", "  kill_after=0..\n",
              "  dq5_attempts=-1..\n", "  stuck_bits=OFFSET:MASK:VALUE[,...]\n",
              "  readback_offset=0..2097151\n", "  load_status_slot=0..3\n"}) {
            EXPECT_NE(outcome.out.find(line), std::string::npos) << sub << line;
        }
        // A row of kSettingRows counts as listed when its key begins a line after two spaces and
        // is followed by '='.
        for (const SettingRow &row : kSettingRows) {
            EXPECT_NE(outcome.out.find("\n  " + std::string(row.key) + "="), std::string::npos)
                << sub << " " << row.key;
        }
    }
}

TEST_F(ZirnsimCliTest, HelpForEverySubcommand) {
    // Each must exit 0 and print a Usage: line on standard output.
    for (const char *sub : {"rack", "show", "run", "image", "fault", "dump"}) {
        const auto outcome = zirnsim({sub, "--help"});
        EXPECT_EQ(outcome.exit_code, 0) << sub;
        EXPECT_NE(outcome.out.find("Usage:"), std::string::npos) << sub;
    }
}

// A type is given by number or by kind name and sets the image size unless --size is given.
TEST_F(ZirnsimCliTest, ImageHasTheTypesSizeOrTheGivenOne) {
    struct Case {
        const char *type;
        const char *size; // nullptr: the type's
        size_t bytes;
    };
    // Type 0 is 14751 bytes, korvel-10k20 28941, and type 3 and pellan 158224 each. Type 2 takes
    // 100 from --size, and type 1 takes 158226 from --size.
    const Case cases[] = {{"0", nullptr, 14751},  {"korvel-10k20", nullptr, 28941},
                          {"3", nullptr, 158224}, {"pellan", nullptr, 158224},
                          {"2", "100", 100},      {"1", "158226", 158226}};
    for (const auto &c : cases) {
        const auto file = temp_ / "m.rbf";
        std::vector<std::string> args = {"image", "--type", c.type,       "--module",
                                         "TL12",  "-o",     file.string()};
        if (c.size != nullptr) {
            args.insert(args.end(), {"--size", c.size});
        }
        ASSERT_EQ(zirnsim(args).exit_code, 0) << c.type;
        const std::string bytes = read_file(file);
        // The expected content is fill_image over the whole length for the module id.
        std::vector<uint8_t> expected(c.bytes);
        fill_image(expected, 0x544C3132);
        EXPECT_EQ(bytes.size(), c.bytes) << c.type;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin(),
                               [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
            << c.type;
    }
}

TEST_F(ZirnsimCliTest, FaultSetsAndClearsAndDumpCopiesTheMemory) {
    ASSERT_EQ(zirnsim({"rack", rack_.string(), "--board", "2=lundra", "--fault", "2:refuse=READ"})
                  .exit_code,
              0);
    // One command sets two faults and clears the refuse fault the rack started with.
    ASSERT_EQ(zirnsim({"fault", rack_.string(), "2", "fail_read=0x400", "positive_result=2",
                       "--clear", "refuse"})
                  .exit_code,
              0);
    // [0] is the rack's only board, index 2, and the map must hold the two new faults and nothing
    // else.
    const auto faults = read_rack_description(rack_)[0].faults;
    EXPECT_EQ(faults, (std::map<std::string, std::string>{{"fail_read", "0x400"},
                                                          {"positive_result", "2"}}));
    {
        // A byte is written straight into the board's memory so that `dump` has a known value to
        // copy.
        Rack rack(rack_);
        rack.context(2).memory[5] = 0x5A;
    }
    const auto dump = temp_ / "dump.bin";
    ASSERT_EQ(zirnsim({"dump", rack_.string(), "2", dump.string()}).exit_code, 0);
    const std::string bytes = read_file(dump);
    // dump copies the whole flash, kLundraFlashSize bytes, not just the images.
    ASSERT_EQ(bytes.size(), kLundraFlashSize);
    EXPECT_EQ(static_cast<uint8_t>(bytes[5]), 0x5A);
    // Byte 6 was never written and reads 0xFF, as in a fresh board's memory.
    EXPECT_EQ(static_cast<uint8_t>(bytes[6]), 0xFF);
}

TEST_F(ZirnsimCliTest, RackTakesTheLoggerAndKeepsItThroughFaults) {
    ASSERT_EQ(zirnsim({"rack", rack_.string(), "--board", "0=pellan"}).exit_code, 0);
    // A rack made without --logger gets Captured.
    EXPECT_EQ(read_rack_logger(rack_), LoggerMode::Captured);
    // Running `rack` again on the same folder with --logger blocked changes the mode.
    ASSERT_EQ(
        zirnsim({"rack", rack_.string(), "--board", "0=pellan", "--logger", "blocked"}).exit_code,
        0);
    EXPECT_EQ(read_rack_logger(rack_), LoggerMode::Blocked);
    // `fault` rewrites the description and must carry the logger mode over unchanged.
    ASSERT_EQ(zirnsim({"fault", rack_.string(), "0", "missing=1"}).exit_code, 0);
    EXPECT_EQ(read_rack_logger(rack_), LoggerMode::Blocked);
}

TEST_F(ZirnsimCliTest, RunServesTheRackToTheCommandAndTracesIt) {
    // The child checks the board types and module ids of kChildRack, so the rack must match it.
    create_rack(rack_, kChildRack);
    const auto trace = temp_ / "trace";
    const auto outcome =
        run_child("CorePreloadChild.ServesTheRack:CorePreloadChild.ServesTheVirtualClock",
                  {"--trace", trace.string()});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    // With two tests in the filter, the child's gtest reports both passed.
    EXPECT_NE(outcome.out.find("[  PASSED  ] 2 tests"), std::string::npos) << outcome.out;
    const auto records = read_trace_file(trace);
    ASSERT_GE(records.size(), 3U);
    // The first record is the child's first request, GetBoardType on board 0 at the clock's epoch,
    // and must match the expected record field for field.
    const TraceRecord first{kClockEpoch, 0, Request::GetBoardType, 0, 0, 0, 7, 0};
    EXPECT_EQ(records[0], first);
    // Records 1 and 2 follow the order of serves_the_rack: module ids, then the read.
    EXPECT_EQ(records[1].request, Request::GetModulesId);
    EXPECT_EQ(records[2].request, Request::Read);
    EXPECT_EQ(records[2].result, -1); // a board of type 7 has no registers
}

TEST_F(ZirnsimCliTest, RunPassesItsEnvironmentAndTheExitCode) {
    create_rack(rack_, kChildRack);
    const auto trace = temp_ / "trace";
    const auto outcome =
        run_child("CorePreloadChild.ReportsItsEnvironment",
                  {"--realtime", "--trace", trace.string()}, {"CORE_CHILD_EXIT=7"});
    EXPECT_EQ(outcome.exit_code, 7) << outcome.out << outcome.err;
    // The library path is compared in its canonical form, as `run` puts it in LD_PRELOAD.
    const std::string lib = std::filesystem::weakly_canonical(build_paths::kZirnsimLib).string();
    const std::string prefix = build_paths::kPreloadFirst;
    EXPECT_NE(outcome.out.find("ZIRNSIM_RACK=" + rack_.string() + "\n"), std::string::npos)
        << outcome.out;
    // When there is a sanitizer runtime, it comes first in LD_PRELOAD and is joined to the library
    // with ':'.
    EXPECT_NE(outcome.out.find("LD_PRELOAD=" + (prefix.empty() ? "" : prefix + ":") + lib + "\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("ZIRNSIM_TRACE=" + trace.string() + "\n"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("ZIRNSIM_REALTIME=1\n"), std::string::npos) << outcome.out;
    // The child makes no board request, so the trace holds only its header line.
    EXPECT_EQ(read_file(trace), "# zirnsim-trace 1\n"); // no request made
}

// The tool's records of the boards stay in the rack: wherever the library
// is preloaded, with or without `zirnsim run`, the rack's state/ is the
// state folder, unless the environment names one. (An empty ZIRN_STATE_DIR
// names none, and stands in for an unset one whatever this process has.)
TEST_F(ZirnsimCliTest, TheStateFolderIsTheRacksUnlessOneIsNamed) {
    create_rack(rack_, kChildRack);
    const std::string own = rack_.string() + "/state";
    const std::string named = (temp_ / "records").string();
    const std::string prefix = build_paths::kPreloadFirst;
    // The environment `zirnsim run` would give, written by hand for the runs that start the binary
    // directly.
    const std::vector<std::string> preloaded = {
        "ZIRNSIM_RACK=" + rack_.string(),
        "LD_PRELOAD=" + (prefix.empty() ? "" : prefix + ":") + build_paths::kZirnsimLib};
    const std::string child = "CorePreloadChild.ReportsItsStateFolder";
    struct Case {
        bool run; // under `zirnsim run`, or with the library preloaded alone
        std::string variable;
        std::string expected;
    };
    // Each way of starting the child runs with ZIRN_STATE_DIR empty, expecting the rack's state/,
    // and with it naming a folder, expecting that folder.
    for (const Case &c : {Case{true, "", own}, Case{true, named, named}, Case{false, "", own},
                          Case{false, named, named}}) {
        // Passing ZIRN_STATE_DIR even when it is empty hides any value this process has, so an
        // empty one stands for unset.
        std::vector<std::string> env = {"ZIRN_STATE_DIR=" + c.variable};
        Outcome outcome;
        if (c.run) {
            outcome = run_child(child, {}, env);
        } else {
            env.insert(env.end(), preloaded.begin(), preloaded.end());
            outcome = run_process({self_path(), "--gtest_filter=" + child}, env);
        }
        EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
        // The leading newline makes the value a whole line of its own, not the tail of another.
        EXPECT_NE(outcome.out.find("\nZIRN_STATE_DIR=" + c.expected + "\n"), std::string::npos)
            << (c.run ? "run, " : "preloaded, ") << c.variable << "\n"
            << outcome.out;
    }
    // Neither kind of start creates state/ inside the rack.
    EXPECT_FALSE(std::filesystem::exists(own)) << "the tool makes the folder, not the simulator";
}

TEST_F(ZirnsimCliTest, AWallStepMovesTheWallClockAloneOnce) {
    // Board 0 has type 7 and the wall_step faults that steps_the_wall_clock_alone expects.
    create_rack(
        rack_,
        {{.index = 0, .type = 7, .faults = {{"wall_step", "-3600"}, {"wall_step_after", "1"}}}});
    const auto outcome = run_child("CorePreloadChild.StepsTheWallClockAlone", {});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

// A child started by hand with the library preloaded and a rack folder that does not exist.
TEST_F(ZirnsimCliTest, ABrokenRackCostsOneLineAndServesNoBoard) {
    // Started without `zirnsim run`, which would refuse the rack.
    std::vector<std::string> env = {"ZIRNSIM_RACK=" + (temp_ / "nowhere").string()};
    const std::string prefix = build_paths::kPreloadFirst;
    env.push_back("LD_PRELOAD=" + (prefix.empty() ? "" : prefix + ":") + build_paths::kZirnsimLib);
    const auto outcome = run_process(
        {self_path(), "--gtest_filter=CorePreloadChild.ServesNoBoardOfABrokenRack"}, env);
    // The child passes: the broken rack costs no board opens and no clock.
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
    // The child opens the board twice, yet exactly one error line appears on standard error.
    EXPECT_EQ(outcome.err,
              "zirnsim: rack folder " + (temp_ / "nowhere").string() + " does not exist\n");
}

// --- The child side: runs only under the preloaded library -------------------

// The time as the tool sees it, through clock_gettime.
Nanos gettime_ns(clockid_t id = CLOCK_MONOTONIC) {
    // Combines seconds and nanoseconds into one Nanos value. A failed call is recorded as a failed
    // expectation, and zero time is returned.
    timespec t{};
    EXPECT_EQ(::clock_gettime(id, &t), 0);
    return static_cast<Nanos>(t.tv_sec) * kSecond + static_cast<Nanos>(t.tv_nsec);
}

void serves_the_rack() {
    // The first requests of the process, at the clock's epoch.
    const int fd = ::open("/dev/korvel_0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t type = 0;
    EXPECT_EQ(::ioctl(fd, kGetBoardType, &type), 0);
    EXPECT_EQ(type, 7U);
    std::array<uint32_t, 4> ids{};
    EXPECT_EQ(::ioctl(fd, kGetModulesId, ids.data()), 0);
    EXPECT_EQ(ids, kChildRack[0].modules);
    // Board 0 has type 7, whose board has no registers, so the read fails with EIO.
    std::array<uint32_t, 4> record = {0, 4, 0x400, 0};
    errno = 0;
    EXPECT_EQ(::ioctl(fd, kRead, record.data()), -1);
    EXPECT_EQ(errno, EIO);
    // Three ioctls at a microsecond each make 3000 ns. The open is not counted.
    EXPECT_EQ(gettime_ns(), kClockEpoch + 3000); // three requests of a microsecond

    // Exactly the texts /dev/korvel_0 to /dev/korvel_15 are device nodes.
    for (const char *path : {"/dev/korvel_1", "/dev/korvel_2", "/dev/korvel_16", "/dev/korvel_01",
                             "/dev/korvel_", "/dev/korvel_0/"}) {
        // board 1 is declared but has missing=1, board 2 is not in the rack, 16 is past the last
        // index, and a leading zero or trailing slash is a different text. Each one is ENOENT.
        errno = 0;
        EXPECT_EQ(::open(path, O_RDWR), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
    // openat and __open_2 both reach board 15, which reports type 8.
    const int fd15 = ::openat(AT_FDCWD, "/dev/korvel_15", O_RDWR);
    const int fortified = __open_2("/dev/korvel_15", O_RDWR);
    ASSERT_GE(fd15, 0);
    ASSERT_GE(fortified, 0);
    EXPECT_EQ(::ioctl(fortified, kGetBoardType, &type), 0);
    EXPECT_EQ(type, 8U);

    // Other descriptors reach the C library.
    std::array<int, 2> pipe{};
    // A pipe descriptor's FIONREAD passes through to the C library and reports 0 bytes waiting.
    ASSERT_EQ(::pipe(pipe.data()), 0);
    int pending = -1;
    EXPECT_EQ(::ioctl(pipe[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0);
    ::close(pipe[0]);
    ::close(pipe[1]);

    // A closed descriptor is no board any more.
    EXPECT_EQ(::close(fd), 0);
    errno = 0;
    EXPECT_EQ(::ioctl(fd, kGetBoardType, &type), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(fd15);
    ::close(fortified);
}

// Every sleep advances the virtual clock by exactly its length and returns at once.
void serves_the_virtual_clock() {
    const Nanos start = gettime_ns();
    EXPECT_GE(start, kClockEpoch);
    // Each listed clock reads the same value as the monotonic one.
    for (const clockid_t id : {CLOCK_REALTIME, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME,
                               CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE}) {
        EXPECT_EQ(gettime_ns(id), start) << id;
    }
    // CPU time is the process's own, not the board's.
    EXPECT_LT(gettime_ns(CLOCK_PROCESS_CPUTIME_ID), 1000 * kSecond);

    // usleep(1500) is 1500 µs, so 1,500,000 ns. sleep(2) adds 2 * kSecond.
    EXPECT_EQ(::usleep(1500), 0);
    EXPECT_EQ(gettime_ns(), start + 1500000);
    EXPECT_EQ(::sleep(2), 0U);
    EXPECT_EQ(gettime_ns(), start + 1500000 + 2 * kSecond);
    // {1, 5} is one second and five nanoseconds, so after is start + 1.5 ms + 3 s + 5 ns.
    const timespec length{1, 5};
    EXPECT_EQ(::nanosleep(&length, nullptr), 0);
    const Nanos after = start + 1500000 + 3 * kSecond + 5;
    EXPECT_EQ(gettime_ns(), after);
    // 1000000000 nanoseconds is out of range. nanosleep fails with EINVAL and the clock does not
    // move, as the later check on after shows.
    const timespec invalid{0, 1000000000};
    errno = 0;
    EXPECT_EQ(::nanosleep(&invalid, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // A relative clock_nanosleep adds the same 1 s + 5 ns as nanosleep.
    EXPECT_EQ(::clock_nanosleep(CLOCK_MONOTONIC, 0, &length, nullptr), 0);
    EXPECT_EQ(gettime_ns(), after + kSecond + 5);
    const Nanos end = after + 5 * kSecond;
    // An absolute end five seconds past after, split into whole seconds and the nanosecond rest.
    const timespec until{static_cast<time_t>(end / kSecond), static_cast<long>(end % kSecond)};
    EXPECT_EQ(::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr), 0);
    EXPECT_EQ(gettime_ns(), end);
    // An absolute end already reached returns 0 and leaves the clock where it is.
    EXPECT_EQ(::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr), 0); // past
    EXPECT_EQ(gettime_ns(), end);

    // Whole seconds, rounded down: the epoch is half a second into one.
    EXPECT_EQ(::time(nullptr), static_cast<time_t>(end / kSecond));
    // time stores into out the same value it returns.
    time_t out = 0;
    EXPECT_EQ(::time(&out), out);
    timeval tv{};
    EXPECT_EQ(::gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_sec, static_cast<time_t>(end / kSecond));
    // Microseconds are the nanosecond rest divided by 1000, rounded down.
    EXPECT_EQ(tv.tv_usec, static_cast<suseconds_t>(end % kSecond / 1000));
}

// Board 0 steps the wall clock back an hour as the process makes its second
// request (wall_step_after=1).
void steps_the_wall_clock_alone() {
    // The step is one hour back, wall_step=-3600.
    constexpr Nanos kHour = 3600 * kSecond;
    const int fd = ::open("/dev/korvel_0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t type = 0;
    EXPECT_EQ(::ioctl(fd, kGetBoardType, &type), 0);
    // After one request the wall clock still agrees with the monotonic one.
    EXPECT_EQ(gettime_ns(CLOCK_REALTIME), gettime_ns(CLOCK_MONOTONIC)) << "no step yet";
    EXPECT_EQ(::ioctl(fd, kGetBoardType, &type), 0);
    const Nanos now = gettime_ns(CLOCK_MONOTONIC);
    // Two requests at a microsecond each put the monotonic clock at epoch + 2000 ns.
    EXPECT_EQ(now, kClockEpoch + 2000);
    // The step leaves every monotonic-family clock alone.
    for (const clockid_t id : {CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME, CLOCK_MONOTONIC_COARSE}) {
        EXPECT_EQ(gettime_ns(id), now) << id;
    }
    // Only the wall clocks move, one hour behind the monotonic time.
    for (const clockid_t id : {CLOCK_REALTIME, CLOCK_REALTIME_COARSE}) {
        EXPECT_EQ(gettime_ns(id), now - kHour) << id;
    }
    EXPECT_EQ(::time(nullptr), static_cast<time_t>((now - kHour) / kSecond));
    timeval tv{};
    EXPECT_EQ(::gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_sec, static_cast<time_t>((now - kHour) / kSecond));

    // An absolute end on the wall clock is that far on the wall clock.
    const Nanos wall_end = now - kHour + 2 * kSecond;
    const timespec until{static_cast<time_t>(wall_end / kSecond),
                         static_cast<long>(wall_end % kSecond)};
    EXPECT_EQ(::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr), 0);
    EXPECT_EQ(gettime_ns(CLOCK_MONOTONIC), now + 2 * kSecond);

    // Once: the requests after it leave the wall clock where it is.
    EXPECT_EQ(::ioctl(fd, kGetBoardType, &type), 0);
    EXPECT_EQ(gettime_ns(CLOCK_REALTIME), gettime_ns(CLOCK_MONOTONIC) - kHour);
    ::close(fd);
}

void reports_its_environment() {
    // Each variable is printed as a NAME=value line for the parent to search, or (unset).
    for (const char *name : {"ZIRNSIM_RACK", "LD_PRELOAD", "ZIRNSIM_TRACE", "ZIRNSIM_REALTIME"}) {
        const char *value = std::getenv(name);
        std::printf("%s=%s\n", name, value != nullptr ? value : "(unset)");
    }
    // Real time: the monotonic clock counts from the machine's boot.
    EXPECT_LT(gettime_ns(), kClockEpoch / 2);
    std::fflush(stdout);
    // std::exit ends the process inside the test body, so the exit code is the number from the
    // environment, not gtest's result. atoi of a non-number gives 0.
    if (const char *code = std::getenv("CORE_CHILD_EXIT"); code != nullptr) {
        std::exit(std::atoi(code));
    }
}

void reports_its_state_folder() {
    // Only printed. The parent decides which value is right.
    const char *folder = std::getenv("ZIRN_STATE_DIR");
    std::printf("ZIRN_STATE_DIR=%s\n", folder != nullptr ? folder : "(unset)");
    std::fflush(stdout);
}

void serves_no_board_of_a_broken_rack() {
    // Both opens fail with ENOENT, and the parent sees a single error line for the broken rack.
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        EXPECT_EQ(::open("/dev/korvel_0", O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    // The clock is still the simulation's.
    EXPECT_EQ(::time(nullptr), static_cast<time_t>(kClockEpoch / kSecond));
}

// Registered only in a process that `zirnsim run` started (the rack is in its
// environment): run on its own, the binary does not list them at all, so no
// test list shows them as skipped.
class CorePreloadChild : public ::testing::Test {
  public:
    // A test that runs a given free function as its body, so the six child bodies can share one
    // class.
    explicit CorePreloadChild(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

  private:
    void (*body_)();
};

// Runs during static initialisation, before gtest reads its filter. Without ZIRNSIM_RACK nothing
// is registered. The tests that start the binary directly set that variable by hand.
[[maybe_unused]] const bool kChildTestsRegistered = [] {
    if (std::getenv("ZIRNSIM_RACK") == nullptr) {
        return false;
    }
    // Each name must match the filter the parent tests pass after "CorePreloadChild.".
    const std::array<std::pair<const char *, void (*)()>, 6> tests = {{
        {"ServesTheRack", serves_the_rack},
        {"ServesTheVirtualClock", serves_the_virtual_clock},
        {"StepsTheWallClockAlone", steps_the_wall_clock_alone},
        {"ReportsItsEnvironment", reports_its_environment},
        {"ReportsItsStateFolder", reports_its_state_folder},
        {"ServesNoBoardOfABrokenRack", serves_no_board_of_a_broken_rack},
    }};
    // The factory returns a new test object with its body on each run, and gtest deletes it after
    // the run. __FILE__ and __LINE__ point at this registration.
    for (const auto &[name, body] : tests) {
        ::testing::RegisterTest(
            "CorePreloadChild", name, nullptr, nullptr, __FILE__, __LINE__,
            [test = body]() -> CorePreloadChild * { return new CorePreloadChild(test); });
    }
    // The value only forces the lambda to run at start-up. Nothing reads it.
    return true;
}();

} // namespace
} // namespace zirnsim
