// Bad inputs, end to end: image paths that name a directory, a FIFO,
// /dev/null, an empty or unreadable file, a dangling or a good symbolic
// link; images of odd sizes; paths with blanks, line ends and printf
// directives. The tool must never hang, crash or report an update it did
// not make, and never write an image file (the workspace checks every image
// after every run).
#include "reliability/support.h"

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using reliability::UpdateWorkspace;
using reliability::writes_to_board;

// --- Special files as images ---------------------------------------------------

enum class Special : uint8_t { Directory, DevNull, Empty, Fifo, Socket, Unreadable, DanglingLink };

const char *special_name(Special s) {
    switch (s) {
    case Special::Directory:
        return "directory";
    case Special::DevNull:
        return "dev_null";
    case Special::Empty:
        return "empty_file";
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
    const char *stderrLine; // "%s" stands for the path; nullptr: nothing on stderr
};

// The yellow warning's colour reset ends up on the last line, before the text.
const char *const kAbort = "\33[0mAbort.";
const char *const kPellanAbort = "Abort.";
const char *const kNotRead = "updateModule() failed with error -4"; // no byte read, none verified
const char *const kEmptyDone = " - Module 3:  (UNKNOWN 0x0000)";
const char *const kCannotAccess =
    "Cannot access the file '%s'. File does not exist or insufficient rights.";

// What the size check says of a file it cannot open, and what the check of
// the files says of one the engines could not read to its end.
struct Unusable {
    Special special;
    const char *sizeCheckLine; // nullptr: the size check opens it and finds the wrong size
    const char *refusalLine;
};

const std::array<Unusable, 5> kUnusable = {{
    {Special::Directory, nullptr, "Module 0 : image file %s is a directory, not a regular file"},
    {Special::DevNull, nullptr,
     "Module 0 : image file %s is a character device, not a regular file"},
    {Special::Fifo, nullptr, "Module 0 : image file %s is a FIFO, not a regular file"},
    {Special::Socket, "Error while opening %s: No such device or address",
     "Module 0 : cannot open image file %s: No such device or address"},
    // Mode 000 (as root too: see start_tools_bound_by_file_modes).
    {Special::Unreadable, "Error while opening %s: Permission denied",
     "Module 0 : cannot open image file %s: Permission denied"},
}};

// An image that cannot be read is turned away before the board is touched,
// on every board type, with -F or without: by the size check where it runs
// and finds the size wrong, else by the check of the files.
std::vector<SpecialCase> unusable_cases() {
    std::vector<SpecialCase> cases;
    for (const Unusable &u : kUnusable) {
        for (const char *kind : {"korvel_10k10_chip", "korvel_10k20_chip", "lundra_b"}) {
            cases.push_back({u.special, kind, false, 3, kAbort, u.sizeCheckLine});
            cases.push_back({u.special, kind, true, 3, kAbort, u.refusalLine});
        }
        cases.push_back({u.special, "pellan", false, 3, kPellanAbort, u.refusalLine});
    }
    return cases;
}

std::vector<SpecialCase> special_cases() {
    std::vector<SpecialCase> cases = unusable_cases();
    const std::vector<SpecialCase> more = {
        // Empty images: the KORVEL engine has no byte to verify and fails;
        // the LUNDRA and PELLAN engines write and verify an empty image, as
        // they are meant to, and the report shows the erased slots.
        {Special::Empty, "korvel_10k10_chip", false, 3, kAbort, nullptr},
        {Special::Empty, "korvel_10k10_chip", true, 4, kNotRead, nullptr},
        {Special::Empty, "lundra_b", true, 0, kEmptyDone, nullptr},
        {Special::Empty, "pellan", false, 0, kEmptyDone, nullptr},
        // Existence is tested first.
        {Special::DanglingLink, "korvel_10k10_chip", true, 1, kCannotAccess, nullptr},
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
    if (c.stderrLine != nullptr) {
        EXPECT_EQ(reliability::last_line(r.err), with_path(c.stderrLine, path)) << r;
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
