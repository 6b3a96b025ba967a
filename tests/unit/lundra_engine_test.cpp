// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The LUNDRA engine in-process against the simulated board: bit mirroring,
// the register sequence of every controller operation in both layouts, the
// layout choice by master version, the module update's words, progress
// lines, offsets and failures, and the time limits of the ready waits on the
// virtual clock.
#include "testing.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zirnsim::Nanos;
using zirnsim::Request;
using zirnsim::TraceRecord;
using zirnsim::testing::BoardSpec;
using zirnsim::testing::ScopedRack;

// Board index of the simulated LUNDRA board; every access in the trace must name it, and the
// engine's messages call it board 2.
constexpr uint8_t kBoard = 2;
constexpr Nanos kMilli = 1000000;
constexpr Nanos kSecond = 1000 * kMilli;
// One poll past a limit may cost up to the driver's slowest idle-poll step.
constexpr Nanos kPollSlack = 2 * kMilli;

// One of the two register layouts of the LUNDRA flash controller. The four offsets are 32-bit
// registers in BAR 0: control/status, flash address, flash data and module status/reload.
// `mirrored` says whether data words go to the board with the bits of each byte reversed.
struct Layout {
    const char *name;
    int32_t version;    // what the engine is told
    const char *master; // what the board says
    uint32_t control;
    uint32_t address;
    uint32_t data;
    uint32_t modules;
    bool mirrored;
};
// Lets GoogleTest name a failing parameter by its layout name instead of dumping the struct's
// bytes.
void PrintTo(const Layout &layout, std::ostream *os) {
    *os << "layout " << layout.name;
}

// Layout A is chosen by version 19 and layout B by version 21. In layout B the module register
// sits at 0x404, which is layout A's control register, so a wrong layout choice shows up as a
// different register sequence.
constexpr Layout kA{"A", 19, "0x3139", 0x404, 0x408, 0x40C, 0x414, false};
constexpr Layout kB{"B", 21, "0x3231", 0x420, 0x424, 0x428, 0x404, true};

// A LUNDRA board at kBoard with four fixed module ids, reporting the layout's master string.
// `faults` maps a simulator fault name to its argument, e.g. {"fail_read", "0x414"}.
BoardSpec lundra(const Layout &layout, std::map<std::string, std::string> faults = {}) {
    BoardSpec spec;
    spec.index = kBoard;
    spec.type = BOARD_TYPE_LUNDRA;
    spec.modules = {0x53433130, 0x544C3132, 0x53493131, 0x50573130};
    spec.options["master"] = layout.master;
    spec.faults = std::move(faults);
    return spec;
}

// Uppercase hex with no prefix or padding, e.g. 0x40C gives "40C" and 0x100 gives "100". The
// expected sequences are built with the same helper, so both sides spell offsets alike.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

// The trace as "R 404" / "W 408=100", with each run of reads of one register
// (a ready wait) shown once. Every access must be a 32-bit one in BAR 0.
std::vector<std::string> operations(const std::vector<TraceRecord> &trace) {
    // EXPECT, not ASSERT, is used on each record, so one bad access is reported and the rest of
    // the trace is still rendered.
    std::vector<std::string> out;
    for (const auto &r : trace) {
        EXPECT_EQ(r.bar, 0U);
        EXPECT_EQ(r.width, 4U);
        EXPECT_EQ(r.board, kBoard);
        std::string op;
        if (r.request == Request::Read) {
            op = "R " + hex(r.offset);
        } else if (r.request == Request::Write) {
            op = "W " + hex(r.offset) + "=" + hex(r.value);
        } else {
            op = zirnsim::request_name(r.request);
        }
        // Only a read is folded, and only into an identical previous entry. For example, R 404, R
        // 404, W 401=1, R 404 becomes "R 404", "W 401=1", "R 404". Writes are always kept, even
        // when repeated.
        if (out.empty() || op[0] != 'R' || out.back() != op) {
            out.push_back(op);
        }
    }
    return out;
}

void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// An image of `size` bytes whose content the simulator derives from `id`. The tests compare stored
// bytes against this vector rather than against fixed values.
std::vector<uint8_t> image_bytes(size_t size, uint32_t id) {
    std::vector<uint8_t> bytes(size);
    zirnsim::fill_image(bytes, id);
    return bytes;
}

class LundraEngine : public ::testing::Test {
  protected:
    // Zeroes the engine's global descriptor table, so each test opens its simulated board anew
    // rather than reusing a descriptor from an earlier rack.
    void SetUp() override { std::fill(std::begin(_boards), std::end(_boards), 0); }

    static void start_capture() {
        // Flushing before capture keeps output that was buffered earlier out of the captured text.
        fflush(stdout);
        fflush(stderr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    // Must follow start_capture; it leaves the captured text in out_ and err_ for the test to
    // compare.
    void stop_capture() {
        fflush(stdout);
        fflush(stderr);
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
    }

    std::string file(ScopedRack &rack, const std::vector<uint8_t> &bytes) {
        // The counter gives each image in one fixture a distinct name (image-0.rbf, image-1.rbf,
        // ...) inside the rack's directory.
        const auto path = rack.dir() / ("image-" + std::to_string(files_++) + ".rbf");
        write_file(path, bytes);
        return path.string();
    }

    // Runs a module update with both streams captured. `offset` is in/out: the engine reads the
    // start address from it and, on success, advances it past the last word written.
    int update(const Layout &layout, uint8_t slot, const std::string &path, int32_t *offset) {
        start_capture();
        const int result =
            i_LUNDRA_updateModule(kBoard, layout.version, slot, path.c_str(), offset);
        stop_capture();
        return result;
    }

    std::string out_;
    std::string err_;
    int files_ = 0;
};

// Parameterised over kA and kB by the instantiation at the end of the file.
class LundraLayouts : public LundraEngine, public ::testing::WithParamInterface<Layout> {};

// --- mirrorUInt32 -----------------------------------------------------------

TEST(LundraMirror, MirrorsTheBitsOfEveryByteInPlace) {
    struct Case {
        uint8_t in;
        uint8_t out;
    };
    // Each pair is a byte and its bit reversal, e.g. 0x12 = 00010010 becomes 01001000 = 0x48.
    const std::vector<Case> cases = {{0x12, 0x48}, {0x34, 0x2C}, {0x01, 0x80}, {0x0F, 0xF0},
                                     {0xFF, 0xFF}, {0x00, 0x00}, {0x56, 0x6A}, {0x78, 0x1E}};
    for (const auto &c : cases) {
        // Shifting each case through all four byte positions checks that the bits stay within
        // their own byte: no byte moves within the word.
        for (const unsigned shift : {0U, 8U, 16U, 24U}) {
            EXPECT_EQ(mirrorUInt32(static_cast<uint32_t>(c.in) << shift),
                      static_cast<uint32_t>(c.out) << shift)
                << std::hex << unsigned{c.in} << " at bit " << std::dec << shift;
        }
    }
    // Bytes 78 56 34 12 become 1E 6A 2C 48 in place.
    EXPECT_EQ(mirrorUInt32(0x78563412), 0x1E6A2C48U);
    // Mirroring twice gives back the input for any word.
    for (const uint32_t v : {0U, 1U, 0x80000000U, 0x12345678U, 0xDEADBEEFU, 0xFFFFFFFFU}) {
        EXPECT_EQ(mirrorUInt32(mirrorUInt32(v)), v);
    }
}

// --- Register sequences ------------------------------------------------------

struct Sequences {
    // The folded trace expected from each controller operation; the leading "R" of each is the
    // ready wait before the command.
    std::vector<std::string> erase;
    std::vector<std::string> write;
    std::vector<std::string> read;
    std::vector<std::string> reload;
};

Sequences expected_sequences(const Layout &l) {
    const auto R = [](uint32_t offset) { return "R " + hex(offset); };
    const auto W = [](uint32_t offset, uint32_t value) {
        return "W " + hex(offset) + "=" + hex(value);
    };
    if (!l.mirrored) {
        // Layout A: the erase writes 1, then 1 at 0x405, then 4, with a wait after each. A word
        // program sets address and data and needs no command write. A read sets the address,
        // writes 8 to control, waits, then reads the data register.
        return {{R(0x404), W(0x401, 1), R(0x404), W(0x405, 1), R(0x404), W(0x401, 4), R(0x404)},
                {R(0x404), W(0x408, 0x100), W(0x40C, 0x78563412), R(0x404)},
                {R(0x404), W(0x408, 0x100), W(0x404, 8), R(0x404), R(0x40C)},
                {R(0x414), W(0x414, 2), R(0x414)}};
    }
    // Layout B: erase writes 0x800 then 1 to control. A program writes the mirrored data word
    // (0x78563412 becomes 0x1E6A2C48) followed by command 4. A read uses command 2. Reload writes
    // 2 to the module register at 0x404.
    return {{R(0x420), W(0x420, 0x800), R(0x420), W(0x420, 1), R(0x420)},
            {R(0x420), W(0x424, 0x100), W(0x428, 0x1E6A2C48), W(0x420, 4), R(0x420)},
            {R(0x420), W(0x424, 0x100), W(0x420, 2), R(0x420), R(0x428)},
            {R(0x404), W(0x404, 2), R(0x404)}};
}

TEST_P(LundraLayouts, EachOperationIssuesItsRegisterSequence) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout)});
    const Sequences expected = expected_sequences(layout);

    EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, layout.version), 0);
    EXPECT_EQ(operations(rack.trace()), expected.erase);
    // A completed erase leaves every byte of the simulated flash at 0xFF.
    EXPECT_TRUE(std::all_of(rack.memory(kBoard).begin(), rack.memory(kBoard).end(),
                            [](uint8_t b) { return b == 0xFF; }));

    rack.clear_trace();
    EXPECT_EQ(i_LUNDRA_writeFlash(kBoard, layout.version, 0x100, 0x78563412), 0);
    EXPECT_EQ(operations(rack.trace()), expected.write);
    // The data register got the file's bytes 12 34 56 78, mirrored in layout B.
    const auto memory = rack.memory(kBoard);
    // Flash bytes 0x100..0x103 hold the word 0x78563412 in little-endian order: 12 34 56 78 in
    // layout A, each byte bit-reversed in layout B.
    const std::vector<uint8_t> stored(memory.begin() + 0x100, memory.begin() + 0x104);
    const std::vector<uint8_t> mirrored = {0x48, 0x2C, 0x6A, 0x1E};
    const std::vector<uint8_t> plain = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(stored, layout.mirrored ? mirrored : plain);

    rack.clear_trace();
    // In layout B the engine mirrors the word back on read, so both layouts return the value that
    // was written.
    EXPECT_EQ(i_LUNDRA_readFlash(kBoard, layout.version, 0x100), 0x78563412U)
        << "the word comes back as in the file";
    EXPECT_EQ(operations(rack.trace()), expected.read);

    rack.clear_trace();
    EXPECT_EQ(i_LUNDRA_reloadModules(kBoard, layout.version), 0);
    EXPECT_EQ(operations(rack.trace()), expected.reload);
}

TEST_P(LundraLayouts, StatusTestsLookAtBitZeroOnly) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout)});
    EXPECT_EQ(i_LUNDRA_isFlashReady(kBoard, layout.version), 1);
    EXPECT_EQ(i_LUNDRA_isModuleReady(kBoard, layout.version), 1);
    // Each status test costs exactly one read of its register, with no wait and no write.
    const std::vector<std::string> expected = {"R " + hex(layout.control),
                                               "R " + hex(layout.modules)};
    EXPECT_EQ(operations(rack.trace()), expected);
}

TEST_F(LundraEngine, MasterVersionChoosesTheLayoutOnEveryCall) {
    struct Case {
        int32_t version;
        const char *master;
        uint32_t control;
    };
    // Versions 0 and 19 select the control register 0x404 and versions 20 and 21 select 0x420. The
    // master string changes with each case, but the register follows the version passed to the
    // call.
    for (const Case &c : std::vector<Case>{{0, "0x3130", 0x404},
                                           {19, "0x3139", 0x404},
                                           {20, "0x3230", 0x420},
                                           {21, "0x3231", 0x420}}) {
        Layout layout = kA;
        layout.master = c.master;
        ScopedRack rack({lundra(layout)});
        EXPECT_EQ(i_LUNDRA_isFlashReady(kBoard, c.version), 1) << c.version;
        ASSERT_EQ(rack.trace().size(), 1U);
        EXPECT_EQ(rack.trace()[0].offset, c.control) << c.version;
    }
}

TEST_F(LundraEngine, FailedStatusReadCountsAsNotReadyAndFailedDataReadAsZero) {
    // Reads of the module register (0x414) and of the data register (0x40C) fail. The write still
    // succeeds, because it only writes 0x40C.
    ScopedRack rack({lundra(kA, {{"fail_read", "0x414,0x40C"}})});
    EXPECT_EQ(i_LUNDRA_isModuleReady(kBoard, kA.version), 0);
    EXPECT_EQ(i_LUNDRA_writeFlash(kBoard, kA.version, 0, 0x12345678), 0);
    EXPECT_EQ(i_LUNDRA_readFlash(kBoard, kA.version, 0), 0U);
}

// --- Module update --------------------------------------------------------------

// The progress lines of one pass, percentages by the 32-bit formula.
std::string progress(const char *verb, int slot, int32_t fileSize) {
    std::string text;
    // Words are counted rounding up, and each line shows w*4*100/size in 32-bit integers. The last
    // line can therefore pass 100 when the size is not a multiple of 4; for a 2-byte file, 1*400/2
    // gives 200%.
    const int32_t words = (fileSize + 3) / 4;
    for (int32_t w = 1; w <= words; ++w) {
        char line[64];
        std::snprintf(line, sizeof line, "\r%s module %d... %3d%%", verb, slot,
                      w * 4 * 100 / fileSize);
        text += line;
    }
    return text + "\n";
}

TEST_P(LundraLayouts, FourByteImageReachesTheDataRegisterAsOneWord) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout)});
    const std::string path = file(rack, {0x12, 0x34, 0x56, 0x78});
    int32_t offset = 0x40;
    EXPECT_EQ(update(layout, 3, path, &offset), 0);
    EXPECT_EQ(offset, 0x44);
    EXPECT_EQ(out_, "\rUpdating module 3... 100%\n\rVerifying module 3... 100%\n");
    // An update is one program followed by one read-back per word. The program's closing ready
    // read and the read-back's opening wait fold into one entry, so the read's first element is
    // dropped.
    std::vector<std::string> expected = expected_sequences(layout).write;
    const std::vector<std::string> read = expected_sequences(layout).read;
    expected.insert(expected.end(), read.begin() + 1, read.end()); // the waits merge
    // The address register takes the update's offset 0x40 instead of the 0x100 used by
    // expected_sequences.
    for (auto &op : expected) {
        if (op.find("=100") != std::string::npos) {
            op.replace(op.find("=100"), 4, "=40");
        }
    }
    EXPECT_EQ(operations(rack.trace()), expected);
}

TEST_P(LundraLayouts, OddSizedImageRepeatsThePrecedingWordsUpperBytes) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout)});
    // 158226 = 39556*4 + 2, so the image has 39557 words and ends with a half word. Offset 158224
    // + 39557*4 gives the expected end 158224 + 158228.
    constexpr int32_t kSize = 158226; // accepted with the force flag only
    const auto bytes = image_bytes(kSize, 0x544C3132);
    const std::string path = file(rack, bytes);
    int32_t offset = 158224;
    EXPECT_EQ(update(layout, 1, path, &offset), 0);
    EXPECT_EQ(offset, 158224 + 158228);
    EXPECT_EQ(out_, progress("Updating", 1, kSize) + progress("Verifying", 1, kSize));

    const size_t programs = static_cast<size_t>(
        std::count_if(rack.trace().begin(), rack.trace().end(), [&](const TraceRecord &r) {
            return r.request == Request::Write && r.offset == layout.data;
        }));
    EXPECT_EQ(programs, 39557U);

    std::vector<uint8_t> expected(bytes);
    // The last word holds the file's final two bytes followed by bytes 158222 and 158223, i.e.
    // bytes 2 and 3 of the word before it.
    expected.push_back(bytes[kSize - 4]); // the preceding word's bytes 2 and 3
    expected.push_back(bytes[kSize - 3]);
    const auto memory = rack.memory(kBoard).subspan(158224, expected.size());
    std::vector<uint8_t> stored(memory.begin(), memory.end());
    // Undoes the per-byte mirroring of layout B so that both layouts compare with the file's
    // bytes.
    if (layout.mirrored) {
        std::transform(stored.begin(), stored.end(), stored.begin(), zirnsim::mirror_byte);
    }
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(rack.memory(kBoard)[158224 + 158228], 0xFF) << "nothing past the last word";
}

TEST_P(LundraLayouts, EmptyImageWritesNothing) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout)});
    const std::string path = file(rack, {});
    int32_t offset = 316448;
    EXPECT_EQ(update(layout, 2, path, &offset), 0);
    EXPECT_EQ(offset, 316448);
    // With zero words each pass prints only its closing newline, the offset stays put and not even
    // a ready read is made.
    EXPECT_EQ(out_, "\n\n");
    EXPECT_TRUE(rack.trace().empty());
}

TEST_P(LundraLayouts, ImageShorterThanAWordFillsWithZeroBytes) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout)});
    const std::string path = file(rack, {0xAB, 0xCD});
    int32_t offset = 0;
    EXPECT_EQ(update(layout, 0, path, &offset), 0);
    EXPECT_EQ(offset, 4);
    EXPECT_EQ(out_, "\rUpdating module 0... 200%\n\rVerifying module 0... 200%\n");
    // The missing bytes are zero: AB CD 00 00 read as a little-endian word is 0x0000CDAB.
    EXPECT_EQ(i_LUNDRA_readFlash(kBoard, layout.version, 0), 0x0000CDABU);
}

TEST_P(LundraLayouts, VerifyMismatchStopsAtTheWrongWord) {
    const Layout &layout = GetParam();
    constexpr uint32_t kStart = 158224;
    constexpr uint32_t kBadWord = 10;
    // The simulator returns a wrong value when address kStart + 40 is read back, i.e. word 10
    // counted from 0.
    ScopedRack rack(
        {lundra(layout, {{"readback_address", std::to_string(kStart + 4 * kBadWord)}})});
    const std::string path = file(rack, image_bytes(100, 0x544C3132));
    int32_t offset = kStart;
    EXPECT_EQ(update(layout, 1, path, &offset), -2);
    EXPECT_EQ(offset, static_cast<int32_t>(kStart)) << "unchanged after a failure";
    std::string expected = progress("Updating", 1, 100);
    // Words 0..9 verify and print their lines; with a 100-byte file the percentage for word w is
    // w*4. Word 10 prints "failed!" in place of a percentage.
    for (int w = 1; w <= static_cast<int>(kBadWord); ++w) {
        char line[64];
        std::snprintf(line, sizeof line, "\rVerifying module 1... %3d%%", w * 4);
        expected += line;
    }
    expected += "\rVerifying module 1... failed!\n";
    EXPECT_EQ(out_, expected);
    // Nothing after the wrong word was read back.
    const auto &trace = rack.trace();
    // The last address written is the bad word's, and the trace ends with the data read of that
    // word, so verification stopped there.
    const auto lastAddress = std::find_if(trace.rbegin(), trace.rend(), [&](const TraceRecord &r) {
        return r.request == Request::Write && r.offset == layout.address;
    });
    ASSERT_NE(lastAddress, trace.rend());
    EXPECT_EQ(lastAddress->value, kStart + 4 * kBadWord);
    EXPECT_EQ(trace.back().request, Request::Read);
    EXPECT_EQ(trace.back().offset, layout.data);
}

TEST_F(LundraEngine, UnopenableImageFailsWithoutTouchingTheBoard) {
    ScopedRack rack({lundra(kB)});
    const std::string path = (rack.dir() / "missing.rbf").string();
    int32_t offset = 158224;
    // A file that cannot be opened gives -1, a strerror line on stderr, no progress output and no
    // board access.
    EXPECT_EQ(update(kB, 0, path, &offset), -1);
    EXPECT_EQ(offset, 158224);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "Error while opening " + path + ": No such file or directory\n");
    EXPECT_TRUE(rack.trace().empty());
}

TEST_F(LundraEngine, UnreadableImageFailsInsteadOfPassingForEmpty) {
    ScopedRack rack({lundra(kB)});
    // On Linux a directory opens for reading but a read from it fails, so the engine must report
    // an error instead of treating the file as empty. Only the prefix of the message is checked.
    const std::string dir = rack.dir().string(); // opens, but gives no bytes
    int32_t offset = 8;
    EXPECT_EQ(update(kB, 0, dir, &offset), -1);
    EXPECT_EQ(offset, 8);
    EXPECT_EQ(err_.rfind("Error while reading " + dir + ": ", 0), 0U) << err_;
    EXPECT_TRUE(rack.trace().empty());
}

TEST_F(LundraEngine, ImageThatCannotBeReadTwiceIsRefusedUntouched) {
    ScopedRack rack({lundra(kB)});
    int ends[2];
    // A pipe reached through /proc/self/fd holds eight readable bytes but cannot seek. The
    // expected "Illegal seek" shows the engine seeks in the image and refuses it before touching
    // the board.
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "ZIRNMOD1", 8), 8);
    close(ends[1]);
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    int32_t offset = 0;
    EXPECT_EQ(update(kB, 0, path, &offset), -1);
    close(ends[0]);
    EXPECT_EQ(err_, "Error while reading " + path + ": Illegal seek\n");
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(rack.trace().empty());
}

TEST_F(LundraEngine, ImageFileIsClosedOnEveryPath) {
    // Counts this process's open descriptors. The iterator's own descriptor is present in both
    // counts, so it cancels out.
    const auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    // Three paths: a clean update, a verify mismatch at address 8, and a flash controller that
    // never becomes ready.
    for (const auto &faults : std::vector<std::map<std::string, std::string>>{
             {}, {{"readback_address", "8"}}, {{"flash_ready_stuck", "1"}}}) {
        ScopedRack rack({lundra(kA, faults)});
        const std::string path = file(rack, image_bytes(64, 1));
        int32_t offset = 0;
        // Opening the board first keeps the board's descriptor out of the comparison, so only an
        // image file left open would change the count.
        i_LUNDRA_isFlashReady(kBoard, kA.version); // the board's node is open from here on
        const auto before = descriptors();
        update(kA, 0, path, &offset);
        EXPECT_EQ(descriptors(), before);
    }
}

// --- Time limits ---------------------------------------------------------------

TEST_P(LundraLayouts, StuckFlashReadyEndsEachWaitAtItsLimit) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout, {{"flash_ready_stuck", "1"}})});
    // All times are on the simulator's virtual clock, so the 1800 s wait costs no real time.
    Nanos start = zirnsim::clock_now();
    start_capture();
    EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, layout.version), -3);
    stop_capture();
    Nanos elapsed = zirnsim::clock_now() - start;
    EXPECT_GE(elapsed, 1800 * kSecond);
    EXPECT_LE(elapsed, 1800 * kSecond + kPollSlack);
    EXPECT_EQ(out_, "");
    // The note at 561.0 s is printed once during the wait. The warning follows at the limit.
    EXPECT_EQ(err_, "Note: board 2: still waiting for the flash controller to be ready after "
                    "561.0 s (limit 1800 s)\n"
                    "Warning: board 2: flash controller still busy after 1800 s; the erase was "
                    "not started\n")
        << "no erase command was sent: the wait is for the controller, not for an erase";

    start = zirnsim::clock_now();
    EXPECT_EQ(i_LUNDRA_writeFlash(kBoard, layout.version, 0, 0), -3);
    elapsed = zirnsim::clock_now() - start;
    // A word program waits 100 ms for the controller before giving up with -3.
    EXPECT_GE(elapsed, 100 * kMilli);
    EXPECT_LE(elapsed, 100 * kMilli + kPollSlack);

    start = zirnsim::clock_now();
    // A word read waits for the same 100 ms and returns 0 when the controller stays busy.
    EXPECT_EQ(i_LUNDRA_readFlash(kBoard, layout.version, 0), 0U);
    elapsed = zirnsim::clock_now() - start;
    EXPECT_GE(elapsed, 100 * kMilli);
    EXPECT_LE(elapsed, 100 * kMilli + kPollSlack);

    const auto writes =
        std::count_if(rack.trace().begin(), rack.trace().end(),
                      [](const TraceRecord &r) { return r.request == Request::Write; });
    EXPECT_EQ(writes, 0) << "nothing is sent to a controller that is not ready";
}

// The stderr line for a control register that refuses reads, e.g. "...status register at 0x420
// cannot be read (error -1)" in layout B.
std::string unreadable_status_line(const Layout &layout) {
    return "Board 2: the flash controller's status register at 0x" + hex(layout.control) +
           " cannot be read (error -1)\n";
}

size_t count_requests(const std::vector<TraceRecord> &trace, Request request) {
    return static_cast<size_t>(std::count_if(
        trace.begin(), trace.end(), [&](const TraceRecord &r) { return r.request == request; }));
}

// A status that cannot be read is not a busy controller: each wait ends
// after 100 refused reads, at once, and nothing is written after it.
TEST_P(LundraLayouts, RefusedStatusReadsEndEachWaitAtOnce) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout, {{"fail_read", "0x" + hex(layout.control)}})});
    struct Operation {
        const char *name;
        std::function<bool()> failed;
    };
    const std::vector<Operation> operations = {
        {"erase", [&] { return i_LUNDRA_clearFlash(kBoard, layout.version) == -3; }},
        {"word program", [&] { return i_LUNDRA_writeFlash(kBoard, layout.version, 0, 0) == -3; }},
        {"word read", [&] { return i_LUNDRA_readFlash(kBoard, layout.version, 0) == 0; }},
    };
    for (const Operation &operation : operations) {
        rack.clear_trace();
        const Nanos start = zirnsim::clock_now();
        start_capture();
        EXPECT_TRUE(operation.failed()) << operation.name;
        stop_capture();
        // 100 refused reads cost well under 10 ms of virtual time, unlike the 100 ms or 1800 s
        // limits of a busy controller.
        EXPECT_LT(zirnsim::clock_now() - start, 10 * kMilli) << operation.name;
        EXPECT_EQ(out_, "") << operation.name;
        EXPECT_EQ(err_, unreadable_status_line(layout)) << operation.name;
        EXPECT_EQ(count_requests(rack.trace(), Request::Read), 100U) << operation.name;
        EXPECT_EQ(count_requests(rack.trace(), Request::Write), 0U) << operation.name;
    }
}

// Bytes of a chaos script (driver.h): `reads` reads (a power of two) that
// fail, or that answer `value`.
std::vector<uint8_t> chaos_run(bool fail, uint32_t value, unsigned log2Reads) {
    // Byte 0 selects a failing run (3) or an answering one (0). Bytes 3..6 carry `value` in
    // little-endian order, and byte 7 holds the base-2 log of the read count; chaos_run(true, 0,
    // 6) gives 64 failing reads.
    return {static_cast<uint8_t>(fail ? 3 : 0),
            0,
            0,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24),
            static_cast<uint8_t>(log2Reads)};
}

TEST_P(LundraLayouts, RefusalsAreCountedInARowOnly) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout)});
    // 64 refused, one busy answer, 64 refused, then the board's own (ready).
    std::vector<uint8_t> script = chaos_run(true, 0, 6);
    // The run of one read (2^0) answering 0 is the busy answer that breaks the refusals into two
    // runs of 64. With 128 refusals in all but never 100 in a row, the program succeeds and prints
    // nothing.
    for (const auto &run : {chaos_run(false, 0, 0), chaos_run(true, 0, 6)}) {
        script.insert(script.end(), run.begin(), run.end());
    }
    zirnsim::testing::feed_chaos(script);
    start_capture();
    EXPECT_EQ(i_LUNDRA_writeFlash(kBoard, layout.version, 0, 0x12345678), 0);
    stop_capture();
    // An empty script hands the reads back to the board, so the check that follows reads the real
    // flash.
    zirnsim::testing::feed_chaos({});
    EXPECT_EQ(err_, "");
    EXPECT_EQ(i_LUNDRA_readFlash(kBoard, layout.version, 0), 0x12345678U);

    // 99 refusals in a row are sat out; the 100th ends the wait.
    for (const auto &[log2Refusals, ended] :
         std::vector<std::pair<unsigned, bool>>{{6, false}, {7, true}}) {
        rack.clear_trace();
        // 2^6 = 64 refusals are outwaited; 2^7 = 128 refusals reach 100 in a row and end the
        // program with -3.
        zirnsim::testing::feed_chaos(chaos_run(true, 0, log2Refusals));
        start_capture();
        const int result = i_LUNDRA_writeFlash(kBoard, layout.version, 4, 0);
        stop_capture();
        zirnsim::testing::feed_chaos({});
        EXPECT_EQ(result, ended ? -3 : 0) << log2Refusals;
        EXPECT_EQ(err_, ended ? unreadable_status_line(layout) : "") << log2Refusals;
    }
}

// Once the first command of the erase is out, the wait is for the erase.
TEST_P(LundraLayouts, SlowEraseIsNamedOnceItsFirstCommandIsSent) {
    const Layout &layout = GetParam();
    BoardSpec spec = lundra(layout);
    // These timing options make the simulated erase run past the 1800 s limit. The messages then
    // name the erase instead of the controller, as in the stuck-ready case.
    spec.options["timing"] = "max";
    spec.options["timing_factor"] = "4";
    ScopedRack rack({spec});
    start_capture();
    EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, layout.version), -3);
    stop_capture();
    EXPECT_EQ(err_,
              "Note: board 2: still waiting for the flash erase after 561.0 s (limit 1800 s)\n"
              "Warning: board 2: flash erase timed out after 1800 s\n");
}

TEST_P(LundraLayouts, StuckFlashReadyEndsTheModuleUpdateWithMinusThree) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout, {{"flash_ready_stuck", "1"}})});
    const std::string path = file(rack, image_bytes(158224, 0x544C3132));
    int32_t offset = 0;
    const Nanos start = zirnsim::clock_now();
    EXPECT_EQ(update(layout, 0, path, &offset), -3);
    // The first word's ready wait hits its 100 ms limit, so the update fails at once. The offset
    // stays unchanged and the progress line ends in the failure text.
    EXPECT_LE(zirnsim::clock_now() - start, 100 * kMilli + kPollSlack);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(out_, "\rUpdating module 0... failed: flash controller not ready!\n");
}

TEST_P(LundraLayouts, StuckModulesReadyWarnsAfterTheReloadLimit) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout, {{"module_ready_stuck", "1"}})});
    const Nanos start = zirnsim::clock_now();
    start_capture();
    EXPECT_EQ(i_LUNDRA_reloadModules(kBoard, layout.version), -3);
    stop_capture();
    const Nanos elapsed = zirnsim::clock_now() - start;
    // Two 10 s waits, one before the reload command and one after it, each with a note at 1.0 s.
    EXPECT_GE(elapsed, 20 * kSecond) << "a limit before the command and one after it";
    EXPECT_LE(elapsed, 20 * kSecond + 2 * kPollSlack);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "Note: board 2: still waiting for the modules to be ready for the reload "
                    "command after 1.0 s (limit 10 s)\n"
                    "Warning: board 2: modules still not ready after 10 s; writing the reload "
                    "command anyway\n"
                    "Note: board 2: still waiting for the modules to finish the reload after "
                    "1.0 s (limit 10 s)\n"
                    "Warning: board 2: modules not ready 10 s after the reload command\n");
    const auto reloads =
        std::count_if(rack.trace().begin(), rack.trace().end(), [&](const TraceRecord &r) {
            // Exactly one write of 2 to the module register, despite the first wait failing.
            return r.request == Request::Write && r.offset == layout.modules && r.value == 2;
        });
    EXPECT_EQ(reloads, 1) << "the reload command is sent all the same";
}

TEST_P(LundraLayouts, HealthyEraseWaitsOutTheChipEraseTime) {
    const Layout &layout = GetParam();
    ScopedRack rack({lundra(layout)});
    const Nanos start = zirnsim::clock_now();
    EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, layout.version), 0);
    const Nanos elapsed = zirnsim::clock_now() - start;
    // Without faults the erase completes, taking between 25 and 26 s on the virtual clock.
    EXPECT_GE(elapsed, 25 * kSecond);
    EXPECT_LT(elapsed, 26 * kSecond);
}

// Test names end in the layout's name, A or B, instead of an index.
INSTANTIATE_TEST_SUITE_P(BothLayouts, LundraLayouts, ::testing::Values(kA, kB),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
