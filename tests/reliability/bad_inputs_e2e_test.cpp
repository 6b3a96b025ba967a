// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Bad inputs, end to end: image paths that name a directory, a FIFO,
// /dev/null, an empty, oversized or unreadable file, a dangling or a good
// symbolic link; images of odd sizes; images swapped while the update runs;
// paths with blanks, line ends and printf directives; typos on the command
// line of an update. The tool must never hang, crash or report an update it
// did not make, and never write an image file (the workspace checks every
// image after every run).
#include "reliability/support.h"
#include "zirn.h"

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace {

using reliability::UpdateWorkspace;
using reliability::writes_to_board;

// --- Special files as images ---------------------------------------------------

enum class Special : uint8_t {
    Directory,
    DevNull,
    Empty,
    Oversized,
    Fifo,
    Socket,
    Unreadable,
    DanglingLink
};

// One byte more than an image may have (IMAGE_SIZE_MAX), as a sparse file.
constexpr off_t kOversizedBytes = 64 * 1024 * 1024 + 1;

const char *special_name(Special s) {
    switch (s) {
    case Special::Directory:
        return "directory";
    case Special::DevNull:
        return "dev_null";
    case Special::Empty:
        return "empty_file";
    case Special::Oversized:
        return "oversized_file";
    case Special::Fifo:
        return "fifo";
    case Special::Socket:
        return "socket";
    case Special::Unreadable:
        return "unreadable_file";
    case Special::DanglingLink:
        return "dangling_link";
    }
    return "?";
}

// A socket bound to `path` (open() refuses it with ENXIO); the file stays
// when the descriptor is closed.
void make_socket(const std::filesystem::path &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    ASSERT_LT(text.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    close(fd);
}

// Makes the special file in the workspace's folder and answers its path.
std::string make_special(e2e::Workspace &workspace, Special s) {
    const std::filesystem::path path = workspace.dir() / special_name(s);
    switch (s) {
    case Special::Directory:
        std::filesystem::create_directory(path);
        break;
    case Special::DevNull:
        return "/dev/null";
    case Special::Empty:
        e2e::write_file(path, {});
        break;
    case Special::Oversized:
        e2e::write_file(path, {});
        EXPECT_EQ(truncate(path.c_str(), kOversizedBytes), 0) << std::strerror(errno);
        break;
    case Special::Fifo:
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case Special::Socket:
        make_socket(path);
        break;
    case Special::Unreadable:
        e2e::write_file(path, std::vector<uint8_t>(zirnsim::kImageSize[0], 0x5A));
        std::filesystem::permissions(path, std::filesystem::perms::none);
        break;
    case Special::DanglingLink:
        std::filesystem::create_symlink(workspace.dir() / "nowhere.rbf", path);
        return path.string();
    }
    workspace.guard(path);
    return path.string();
}

// Root reads a file of mode 000 through its capability to override file
// modes. Taken out of this process's bounding set, it is gone from every
// program the process starts from now on: the tool, still root, meets the
// file's mode as any user would. (This process keeps its own capabilities.)
void start_tools_bound_by_file_modes() {
    if (geteuid() != 0) {
        return;
    }
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        ASSERT_EQ(prctl(PR_CAPBSET_DROP, capability, 0, 0, 0), 0) << std::strerror(errno);
    }
}

struct SpecialCase {
    Special special;
    const char *kind;
    bool force;
    int exitCode;
    const char *lastLine;
    std::string stderrLine; // "%s" stands for the path; empty: nothing on stderr
};

// The yellow warning's colour reset ends up on the last line, before the text.
const char *const kAbort = "\33[0mAbort.";
const char *const kPellanAbort = "Abort.";
const char *const kCannotAccess =
    "Cannot access the file '%s'. File does not exist or insufficient rights.";

// What the size check says of a file it cannot open, and what the check of
// the files says of one the engines could not read to its end.
struct Unusable {
    Special special;
    const char *sizeCheckLine; // nullptr: the size check opens it and finds the wrong size
    const char *refusalLine;
    std::optional<size_t> bytes = std::nullopt; // a regular file's size, given after the warning
};

const std::array<Unusable, 7> kUnusable = {{
    {Special::Directory, nullptr, "Module 0 : image file %s is a directory, not a regular file"},
    // Nothing to write: the slot would be erased and reported updated.
    {Special::Empty, nullptr, "Module 0 : image file %s is empty", 0},
    {Special::Oversized, nullptr,
     "Module 0 : image file %s is 67108865 bytes, more than the 67108864 bytes an image may have",
     67108865},
    {Special::DevNull, nullptr,
     "Module 0 : image file %s is a character device, not a regular file"},
    {Special::Fifo, nullptr, "Module 0 : image file %s is a FIFO, not a regular file"},
    {Special::Socket, "Error while opening %s: No such device or address",
     "Module 0 : cannot open image file %s: No such device or address"},
    // Mode 000 (as root too: see start_tools_bound_by_file_modes).
    {Special::Unreadable, "Error while opening %s: Permission denied",
     "Module 0 : cannot open image file %s: Permission denied"},
}};

// What the size check puts on standard error: why it could not open the
// file, or the sizes of a regular file of the wrong size; nothing for what
// is no regular file.
std::string size_check_line(const Unusable &u, const char *kind) {
    if (u.sizeCheckLine != nullptr) {
        return u.sizeCheckLine;
    }
    if (!u.bytes) {
        return "";
    }
    const uint32_t type = reliability::board_kind(kind).type;
    return "%s has " + std::to_string(*u.bytes) + " bytes; a " +
           std::string(BOARD_TYPE_NAMES.at(type).printed) + " image has " +
           std::to_string(zirnsim::kImageSize.at(type));
}

// An image that cannot be read is turned away before the board is touched,
// on every board type, with -F or without: by the size check where it runs
// and finds the size wrong, else by the check of the files.
std::vector<SpecialCase> unusable_cases() {
    std::vector<SpecialCase> cases;
    for (const Unusable &u : kUnusable) {
        for (const char *kind : {"korvel_10k10_chip", "korvel_10k20_chip", "lundra_b"}) {
            cases.push_back({u.special, kind, false, 3, kAbort, size_check_line(u, kind)});
            cases.push_back({u.special, kind, true, 3, kAbort, u.refusalLine});
        }
        for (const bool force : {false, true}) {
            cases.push_back({u.special, "pellan", force, 3, kPellanAbort, u.refusalLine});
        }
    }
    return cases;
}

std::vector<SpecialCase> special_cases() {
    std::vector<SpecialCase> cases = unusable_cases();
    const std::vector<SpecialCase> more = {
        // Existence is tested first.
        {Special::DanglingLink, "korvel_10k10_chip", true, 1, kCannotAccess, ""},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

std::string with_path(const char *format, const std::string &path) {
    std::string text(format);
    const size_t at = text.find("%s");
    return at == std::string::npos ? text : text.replace(at, 2, path);
}

// gtest names a case by this (not by its bytes) in test lists.
void PrintTo(const SpecialCase &c, std::ostream *os) {
    *os << special_name(c.special) << " on " << c.kind << (c.force ? " with -F" : "");
}

class SpecialImage : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialImage, EndsAsExpectedWithoutHanging) {
    const SpecialCase &c = GetParam();
    if (c.special == Special::Unreadable) {
        start_tools_bound_by_file_modes();
    }
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    bench.make_board();
    const std::string path = make_special(bench.workspace, c.special);
    std::vector<std::string> args = {"-b", "0"};
    if (c.force) {
        args.emplace_back("-F");
    }
    for (int slot = 0; slot < 4; ++slot) {
        args.insert(args.end(), {"-f", path});
    }
    const e2e::RunResult r = bench.workspace.setzirn(args, true);
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_EQ(reliability::last_line(r.out), with_path(c.lastLine, path)) << r;
    if (!c.stderrLine.empty()) {
        EXPECT_EQ(reliability::last_line(r.err), with_path(c.stderrLine.c_str(), path)) << r;
    } else {
        EXPECT_EQ(r.err, "") << r;
    }
    if (c.exitCode == 3) {
        EXPECT_FALSE(writes_to_board(bench.workspace.trace()))
            << "a refused update wrote to the board";
    }
    if (c.special == Special::Unreadable) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SpecialImage, ::testing::ValuesIn(special_cases()),
                         [](const ::testing::TestParamInfo<SpecialCase> &info) {
                             return std::string(special_name(info.param.special)) + "_" +
                                    info.param.kind + (info.param.force ? "_forced" : "");
                         });

TEST(SymbolicLink, ToAnImageUpdatesLikeTheImage) {
    UpdateWorkspace bench(reliability::board_kind("korvel_10k10_chip"));
    bench.make_board();
    std::vector<std::string> args = {"-b", "0"};
    for (const auto &image : bench.paths()) {
        const std::string link = image + ".link";
        std::filesystem::create_symlink(image, link);
        args.insert(args.end(), {"-f", link});
    }
    const e2e::RunResult r = bench.workspace.setzirn(args);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_TRUE(bench.memory_holds_images());
}

// --- Odd sizes -------------------------------------------------------------------

struct SizeCase {
    const char *kind;
    size_t size;
};

void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << c.size << " bytes on " << c.kind;
}

class OddSize : public ::testing::TestWithParam<SizeCase> {};

// Forced through the size check, every size is written back to back and
// verified: a KORVEL image up to its first 200,000 bytes, a LUNDRA image in
// whole words (the last one completed with zero bytes), a PELLAN image in
// its device.
TEST_P(OddSize, IsWrittenAndVerifiedWhereTheEngineKeepsIt) {
    UpdateWorkspace bench(reliability::board_kind(GetParam().kind), GetParam().size, true);
    bench.make_board();
    const e2e::RunResult r = bench.update(false);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_NE(r.out.find("\nReloading modules... done.\n\nNew configuration:\n"), std::string::npos)
        << r;
    EXPECT_TRUE(bench.memory_holds_images());
}

// Past 200,000 bytes the KORVEL engine cuts an image at its buffer's share;
// the others take it whole, a million bytes in all, which under
// AddressSanitizer takes twice as long as without: the sanitizer build
// leaves that to the plain one.
std::vector<SizeCase> size_cases() {
    std::vector<SizeCase> cases;
    for (const char *kind : {"korvel_10k10_chip", "lundra_b", "pellan"}) {
        for (const size_t size : {1U, 3U, 4095U, 4097U, 250000U}) {
#ifdef ZIRN_SANITIZED_BUILD
            if (size > 200000U && std::string_view(kind) != "korvel_10k10_chip") {
                continue;
            }
#endif
            cases.push_back({kind, size});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Images, OddSize, ::testing::ValuesIn(size_cases()),
                         [](const ::testing::TestParamInfo<SizeCase> &info) {
                             return std::string(info.param.kind) + "_" +
                                    std::to_string(info.param.size) + "_bytes";
                         });

// --- Images that change during the update ------------------------------------------

// An image replaced while the tool is stopped (the simulator's SIGSTOP), as
// a build job rewriting its output or a share that changes would replace
// it. Stopped before the images are checked, the tool meets the new file
// and checks it like any other; stopped once the board is being written
// (the first requests of the erase, or of slot 0 on a PELLAN board), it
// writes the images as they were when checked: never a file it did not
// check, and never an erase for an image it cannot write.
enum class Swap : uint8_t {
    Fifo,
    OtherContents, // an image of the same size with another module
    ShortImage,    // 28,000 bytes, not the size of a KORVEL 10K20 image
};

enum class StopPoint : uint8_t { BeforeTheCheck, InTheUpdate };

enum class Outcome : uint8_t { ImagesAsChecked, ImagesAsSwapped, NothingWritten };

struct SwapCase {
    const char *kind;
    Swap swap;
    StopPoint stop;
    int exitCode;
    Outcome outcome;
};

const char *swap_name(Swap swap) {
    switch (swap) {
    case Swap::Fifo:
        return "fifo";
    case Swap::OtherContents:
        return "other_contents";
    case Swap::ShortImage:
        return "short_image";
    }
    return "?";
}

// signal_after: the board's first request (its type, asked before the
// images are read), or its eleventh, in the erase or the first slot.
const char *stop_after(StopPoint stop) {
    return stop == StopPoint::BeforeTheCheck ? "0" : "10";
}

void PrintTo(const SwapCase &c, std::ostream *os) {
    *os << swap_name(c.swap) << " on " << c.kind
        << (c.stop == StopPoint::BeforeTheCheck ? " before the check" : " in the update");
}

std::vector<SwapCase> swap_cases() {
    std::vector<SwapCase> cases = {
        {"korvel_10k20_chip", Swap::Fifo, StopPoint::BeforeTheCheck, 3, Outcome::NothingWritten},
        {"korvel_10k20_chip", Swap::ShortImage, StopPoint::BeforeTheCheck, 3,
         Outcome::NothingWritten},
        {"korvel_10k20_chip", Swap::OtherContents, StopPoint::BeforeTheCheck, 0,
         Outcome::ImagesAsSwapped},
        {"korvel_10k20_chip", Swap::Fifo, StopPoint::InTheUpdate, 0, Outcome::ImagesAsChecked},
        {"korvel_10k20_chip", Swap::ShortImage, StopPoint::InTheUpdate, 0,
         Outcome::ImagesAsChecked},
        {"korvel_10k20_chip", Swap::OtherContents, StopPoint::InTheUpdate, 0,
         Outcome::ImagesAsChecked},
        {"pellan", Swap::Fifo, StopPoint::BeforeTheCheck, 3, Outcome::NothingWritten},
        {"pellan", Swap::Fifo, StopPoint::InTheUpdate, 0, Outcome::ImagesAsChecked},
        {"pellan", Swap::OtherContents, StopPoint::InTheUpdate, 0, Outcome::ImagesAsChecked},
    };
    // Under AddressSanitizer a LUNDRA update (five million requests) takes
    // twice as long as without: the sanitizer build leaves it to the plain one.
#ifndef ZIRN_SANITIZED_BUILD
    cases.push_back({"lundra_b", Swap::Fifo, StopPoint::InTheUpdate, 0, Outcome::ImagesAsChecked});
#endif
    return cases;
}

class SwappedImage : public ::testing::TestWithParam<SwapCase> {
  protected:
    void SetUp() override { reliability::no_core_files(); }
};

// Puts the replacement in place of slot 3's image (the last one an engine
// opens) and answers where the original went.
std::filesystem::path swap_image(UpdateWorkspace &bench, Swap swap) {
    const std::filesystem::path path = bench.paths()[3];
    const std::filesystem::path original = path.string() + ".original";
    std::filesystem::rename(path, original);
    switch (swap) {
    case Swap::Fifo:
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        break;
    case Swap::OtherContents:
    case Swap::ShortImage: {
        std::vector<uint8_t> bytes(swap == Swap::ShortImage ? 28000
                                                            : std::filesystem::file_size(original));
        zirnsim::fill_image(bytes, zirnsim::module_id_from_text("EN10"));
        e2e::write_file(path, bytes);
        break;
    }
    }
    return original;
}

std::string text_of(const std::filesystem::path &file) {
    const std::vector<uint8_t> bytes = e2e::read_file(file);
    return {bytes.begin(), bytes.end()};
}

TEST_P(SwappedImage, BoardHoldsTheImagesAsCheckedOrNothing) {
    const SwapCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    bench.make_board({{"signal_after", stop_after(c.stop)}, {"signal", "STOP"}});
    const std::filesystem::path memoryFile =
        zirnsim::board_memory_file(bench.workspace.rack_dir(), 0);
    const std::vector<uint8_t> memoryBefore = e2e::read_file(memoryFile);
    const uint64_t originalBytes = std::filesystem::file_size(bench.paths()[3]);

    const pid_t tool = bench.workspace.start_setzirn(bench.update_args(), "swapped");
    ASSERT_GT(tool, 0);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, WUNTRACED), tool);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the update ended before it was stopped";
    const std::filesystem::path original = swap_image(bench, c.swap);
    ASSERT_EQ(kill(tool, SIGCONT), 0);
    const int exitCode = e2e::wait_exit_code(tool);
    const std::string out = text_of(bench.workspace.dir() / "swapped.out");
    const std::string err = text_of(bench.workspace.dir() / "swapped.err");
    EXPECT_EQ(exitCode, c.exitCode) << out << err;

    switch (c.outcome) {
    case Outcome::NothingWritten:
        EXPECT_TRUE(reliability::last_line(out).ends_with("Abort.")) << out;
        EXPECT_TRUE(e2e::read_file(memoryFile) == memoryBefore) << "a refused update wrote";
        break;
    case Outcome::ImagesAsSwapped:
        EXPECT_TRUE(bench.memory_holds_images()) << "the board does not hold the new file";
        break;
    case Outcome::ImagesAsChecked: {
        EXPECT_EQ(err, "") << err;
        // The start record, written before the stop, names what was written.
        const std::vector<std::string> audit = zirnsim::read_audit_log(bench.workspace.rack_dir());
        ASSERT_FALSE(audit.empty());
        EXPECT_NE(audit[0].find(" slot3_bytes=" + std::to_string(originalBytes) + " "),
                  std::string::npos)
            << audit[0];
        break;
    }
    }
    // The original back in its place: the board holds it, unless the
    // replacement was what the tool checked and wrote.
    std::filesystem::remove(bench.paths()[3]);
    std::filesystem::rename(original, bench.paths()[3]);
    if (c.outcome == Outcome::ImagesAsChecked) {
        EXPECT_TRUE(bench.memory_holds_images()) << "the board holds a file it did not check";
        EXPECT_EQ(bench.module_ids(), UpdateWorkspace::new_module_ids());
    }
}

INSTANTIATE_TEST_SUITE_P(StoppedUpdate, SwappedImage, ::testing::ValuesIn(swap_cases()),
                         [](const ::testing::TestParamInfo<SwapCase> &info) {
                             return std::string(info.param.kind) + "_" +
                                    swap_name(info.param.swap) +
                                    (info.param.stop == StopPoint::BeforeTheCheck
                                         ? "_before_the_check"
                                         : "_in_the_update");
                         });

// --- Typos in the command line of an update ---------------------------------------

struct TypoCase {
    const char *name;
    std::vector<std::string> args; // before the four -f
    const char *out;               // what the option parser says of it
    const char *err;
};

// A board index that is no plain number from 0 to 15, an option that does
// not exist, a value that is missing: the update is refused before the
// board is even opened, on every board type.
std::vector<TypoCase> typo_cases() {
    return {
        {"letter_o_for_zero", {"-b", "O"}, "", "'O' is not a board index from 0 to 15\n"},
        {"letters", {"-b", "abc"}, "", "'abc' is not a board index from 0 to 15\n"},
        {"index_256", {"-b", "256"}, "", "'256' is not a board index from 0 to 15\n"},
        {"unknown_option",
         {"-n", "-b", "0"},
         "unknown option: n\n",
         "unknown option -n: the update is not started\n"},
    };
}

void PrintTo(const TypoCase &c, std::ostream *os) {
    *os << c.name;
}

class TypoInUpdate : public ::testing::TestWithParam<std::tuple<const char *, TypoCase>> {};

TEST_P(TypoInUpdate, IsRefusedBeforeTheBoardIsOpened) {
    const auto &[kind, c] = GetParam();
    UpdateWorkspace bench(reliability::board_kind(kind));
    bench.make_board();
    std::vector<std::string> args = c.args;
    const std::vector<std::string> update = bench.update_args();
    args.insert(args.end(), update.begin() + 2, update.end()); // the images, -F
    reliability::expect_refused_before_the_board(bench, args, c.out, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, TypoInUpdate,
    ::testing::Combine(::testing::Values("korvel_10k10_chip", "lundra_b", "pellan"),
                       ::testing::ValuesIn(typo_cases())),
    [](const ::testing::TestParamInfo<std::tuple<const char *, TypoCase>> &info) {
        return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// --- Path texts ------------------------------------------------------------------

// Blanks, a line end and printf directives (%n would write through a
// pointer the call does not have if a path ever became a format).
const std::string kStrangeName = "a b\nc %n%s%x%%.rbf";

class StrangePath : public ::testing::Test {
  protected:
    UpdateWorkspace bench{reliability::board_kind("pellan")};
};

TEST_F(StrangePath, IsPrintedAsItIsAndTheUpdateRuns) {
    bench.make_board();
    std::vector<std::string> args = {"-b", "0"};
    std::vector<std::string> paths;
    for (size_t slot = 0; slot < 4; ++slot) {
        paths.push_back(bench.workspace.image(std::to_string(slot) + kStrangeName, 4,
                                              reliability::kNewModules[slot], 4096));
        args.insert(args.end(), {"-f", paths.back()});
    }
    const e2e::RunResult r = bench.workspace.setzirn(args);
    EXPECT_EQ(r.exitCode, 0) << r;
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::string n = std::to_string(slot);
        EXPECT_NE(r.out.find("Module " + n + " : RBF size check bypassed for PELLANasKORVEL (" +
                             paths[slot] + ")\n"),
                  std::string::npos)
            << r;
        EXPECT_NE(r.out.find("i_PELLAN_updateModule: Starting module " + n + " update with file " +
                             paths[slot] + "\n"),
                  std::string::npos)
            << r;
    }
}

TEST_F(StrangePath, OfTheWrongSizeIsNamedInTheWarning) {
    UpdateWorkspace korvel(reliability::board_kind("korvel_10k10_chip"));
    korvel.make_board();
    const std::string path = korvel.workspace.image(kStrangeName, 0, "DI10", 100);
    const e2e::RunResult r =
        korvel.workspace.setzirn({"-b", "0", "-f", path, "-f", path, "-f", path, "-f", path});
    EXPECT_EQ(r.exitCode, 3) << r;
    EXPECT_NE(r.out.find("\33[0;33mModule 0 : RBF file " + path +
                         " does not have the expected size.\n\33[0mAbort.\n"),
              std::string::npos)
        << r;
}

TEST_F(StrangePath, ThatDoesNotExistIsNamedAsItIs) {
    const std::string path = (bench.workspace.dir() / kStrangeName).string();
    const e2e::RunResult r = bench.workspace.setzirn({"-b", "0", "-f", path});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, with_path(kCannotAccess, path) + "\n");
}

} // namespace
