// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The module image size check: only the file's size against the board type.
#include "zirn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets a fresh directory of its own under the system temporary directory, and TearDown
// removes it with everything the test created in it.
class ImageSizeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "setzirn-size-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string's own buffer, so on success pattern already
        // holds the created path; a failure ends the test before dir_ is set.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file_of_size(size_t size, char fill = '\0') {
        // The name carries the size, so each distinct size in one test gets its own file, and
        // asking again for a size rewrites the same file.
        const auto path = dir_ / ("f" + std::to_string(size));
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << std::string(size, fill);
        return path.string();
    }

    std::filesystem::path dir_;
};

struct SizeCase {
    int32_t type;
    size_t size;
    int expected;
};

TEST_F(ImageSizeTest, ComparesTheSizeWithTheBoardTypesEntry) {
    // Type 3 accepts exactly 158224 bytes, and one byte fewer or more gives 1. Type 4 accepts the
    // same size. Type 0 accepts 14751 bytes, but type 1 rejects 14751 and accepts 28941. Type 2
    // accepts an empty file and rejects a single byte.
    const SizeCase cases[] = {
        {3, 158224, 0}, {3, 158223, 1}, {3, 158225, 1}, {4, 158224, 0}, {0, 14751, 0},
        {1, 14751, 1},  {1, 28941, 0},  {2, 0, 0},      {2, 1, 1},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", size " + std::to_string(c.size));
        testing::internal::CaptureStderr();
        EXPECT_EQ(i_KORVEL_CheckRBFFileSize(c.type, file_of_size(c.size).c_str()), c.expected);
        // A match and a mismatch both leave standard error empty.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(ImageSizeTest, OnlyTheSizeDecides) {
    // The file is filled with a nonzero byte rather than zeros, and it still passes as long as the
    // length is right.
    EXPECT_EQ(i_KORVEL_CheckRBFFileSize(0, file_of_size(14751, '\xA5').c_str()), 0);
}

TEST_F(ImageSizeTest, TypesOutsideTheTableAreRefusedSilently) {
    const std::string path = file_of_size(158224);
    // These are one type past 4, a negative type, and the largest int32_t. Each gives -1 with
    // nothing written to either stream.
    for (const int32_t type : {5, -1, 0x7FFFFFFF}) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(i_KORVEL_CheckRBFFileSize(type, path.c_str()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(ImageSizeTest, UnopenableFileIsReported) {
    const std::string path = (dir_ / "missing.rbf").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(i_KORVEL_CheckRBFFileSize(3, path.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error while opening " + path + ": No such file or directory\n");
}

// A FIFO with no writer is the case where a plain blocking open would wait. The test only finishes
// because the check comes back, and it reports a mismatch.
TEST_F(ImageSizeTest, FifoDoesNotBlockTheCheck) {
    const std::string path = (dir_ / "fifo.rbf").string();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(i_KORVEL_CheckRBFFileSize(3, path.c_str()), 1);
}

} // namespace
