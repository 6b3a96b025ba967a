// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Image snapshots: an update's images read once, and every later open of
// their paths reading that copy, whatever becomes of the files meanwhile.
#include "image_files.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class ImageSnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "setzirn-snapshot-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Releasing first clears whatever snapshots the test took, so the next test's opens reach
        // the files again before this directory disappears.
        release_image_snapshots();
        std::filesystem::remove_all(dir_);
    }

    std::string write(const std::string &name, const std::string &contents) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
        return path.string();
    }

    // A sparse file of `size` bytes.
    std::string sparse(const std::string &name, off_t size) {
        // truncate extends the empty file to size without writing any data. A file past
        // IMAGE_SIZE_MAX therefore costs next to no disk space.
        const std::string path = write(name, "");
        EXPECT_EQ(truncate(path.c_str(), size), 0);
        return path;
    }

    static ImagePaths paths_of(const std::array<std::string, ZIRN_MODULE_SLOTS> &names) {
        // std::string::copy writes no terminator, but paths starts zeroed and at most
        // IMAGE_PATH_SIZE - 1 characters are copied. Each slot therefore stays zero-terminated,
        // and a longer name is cut short.
        ImagePaths paths{};
        for (size_t slot = 0; slot < paths.size(); ++slot) {
            names[slot].copy(paths[slot].data(), IMAGE_PATH_SIZE - 1);
        }
        return paths;
    }

    static ImagePaths same_path(const std::string &path) {
        return paths_of({path, path, path, path});
    }

    // What a fresh open of `path` reads from its start.
    static std::string read_through(const std::string &path) {
        // This goes through open_image_file, the same entry the program's own opens use, so it
        // shows what they would read. ScopedDescriptor closes the descriptor on return.
        const ScopedDescriptor file(open_image_file(path.c_str()));
        EXPECT_GE(file.fd, 0) << std::strerror(errno);
        std::string text;
        std::array<char, 4096> block{};
        ssize_t count = 0;
        // The loop stops at end of file or at the first failed read, returning whatever was read
        // up to then.
        while ((count = read(file.fd, block.data(), block.size())) > 0) {
            text.append(block.data(), static_cast<size_t>(count));
        }
        return text;
    }

    static size_t open_descriptors() {
        size_t count = 0;
        for ([[maybe_unused]] const auto &entry :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            ++count;
        }
        return count;
    }

    std::filesystem::path dir_;
};

TEST_F(ImageSnapshotTest, OpensReadTheContentsAsTheyWereWhenTaken) {
    const std::string path = write("m.rbf", "first contents");
    take_image_snapshots(same_path(path));
    EXPECT_EQ(image_snapshot_status(path.c_str()).state, ImageSnapshotState::Copied);

    // Rewritten in place, then swapped for another file, then gone.
    write("m.rbf", "second, longer contents");
    // The file was rewritten longer in place, yet the open still yields the copy made at take
    // time.
    EXPECT_EQ(read_through(path), "first contents");
    std::filesystem::rename(write("other.rbf", "third"), path);
    EXPECT_EQ(read_through(path), "first contents");
    std::filesystem::remove(path);
    EXPECT_EQ(read_through(path), "first contents");

    // The size check and a stream see the same bytes.
    struct stat status {};
    const ScopedDescriptor file(open_image_file(path.c_str()));
    ASSERT_EQ(fstat(file.fd, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // 14 is the length of "first contents". fstat on the returned descriptor reports the
    // snapshot's size and a regular file, so a size check and the stream both see the copy.
    EXPECT_EQ(status.st_size, 14);
    const ScopedStream stream(open_image_stream(path.c_str()));
    ASSERT_TRUE(stream);
    std::array<char, 32> text{};
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), stream.get()), 14U);
    EXPECT_EQ(std::string(text.data()), "first contents");
}

TEST_F(ImageSnapshotTest, EachOpenReadsFromTheStartOnItsOwn) {
    const std::string path = write("m.rbf", "abcdef");
    take_image_snapshots(same_path(path));
    const ScopedDescriptor first(open_image_file(path.c_str()));
    const ScopedDescriptor second(open_image_file(path.c_str()));
    std::array<char, 3> bytes{};
    // Each open has its own offset. Reading three bytes through first leaves second still at the
    // start, so both give "abc".
    ASSERT_EQ(read(first.fd, bytes.data(), bytes.size()), 3);
    EXPECT_EQ(std::string(bytes.data(), 3), "abc");
    ASSERT_EQ(read(second.fd, bytes.data(), bytes.size()), 3);
    EXPECT_EQ(std::string(bytes.data(), 3), "abc");
}

TEST_F(ImageSnapshotTest, EachSlotOpensItsOwnImage) {
    const std::array<std::string, ZIRN_MODULE_SLOTS> names = {
        write("m0.rbf", "zero"), write("m1.rbf", "one"), write("m2.rbf", "two"),
        write("m3.rbf", "three")};
    take_image_snapshots(paths_of(names));
    for (const std::string &name : names) {
        std::filesystem::remove(name);
    }
    // Every file is deleted, yet slot 0 and slot 3 each read back their own contents, so paths map
    // to copies slot by slot.
    EXPECT_EQ(read_through(names[0]), "zero");
    EXPECT_EQ(read_through(names[3]), "three");
}

TEST_F(ImageSnapshotTest, ReleasedTheFilesAreOpenedAgain) {
    const std::string path = write("m.rbf", "old");
    const std::string unlisted = write("n.rbf", "not an image of the update");
    take_image_snapshots(same_path(path));
    write("m.rbf", "new");
    // A path outside the snapshot set opens the real file even while snapshots are held.
    EXPECT_EQ(read_through(unlisted), "not an image of the update");
    release_image_snapshots();
    EXPECT_EQ(image_snapshot_status(path.c_str()).state, ImageSnapshotState::None);
    // After release, the open reaches the file on disk and so sees the rewrite made while the
    // snapshot was held.
    EXPECT_EQ(read_through(path), "new");
}

TEST_F(ImageSnapshotTest, NothingStaysOpenOnceReleased) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The three extra slots are a FIFO, a file one byte over the limit and a path that does not
    // exist. Each takes a path other than copying. Each run's ScopedImageSnapshots releases at the
    // end of its iteration, so a descriptor kept by any run would raise the final count.
    const std::string oversized = sparse("big.rbf", static_cast<off_t>(IMAGE_SIZE_MAX) + 1);
    const size_t before = open_descriptors();
    for (int run = 0; run < 3; ++run) {
        ScopedImageSnapshots snapshots(
            paths_of({write("m.rbf", "image"), fifo, oversized, (dir_ / "gone").string()}));
        EXPECT_EQ(read_through((dir_ / "m.rbf").string()), "image");
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ImageSnapshotTest, AFifoIsOpenedOnceAndNeverRead) {
    const std::string path = (dir_ / "fifo.rbf").string();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // O_RDWR with O_NONBLOCK opens the FIFO without waiting for a peer. The three bytes written
    // here stay in the pipe for the later check.
    const ScopedDescriptor writer(open(path.c_str(), O_RDWR | O_NONBLOCK));
    ASSERT_GE(writer.fd, 0);
    ASSERT_EQ(::write(writer.fd, "abc", 3), 3);
    take_image_snapshots(same_path(path));
    EXPECT_EQ(image_snapshot_status(path.c_str()).state, ImageSnapshotState::NotRegular);
    const ScopedDescriptor file(open_image_file(path.c_str()));
    struct stat status {};
    ASSERT_EQ(fstat(file.fd, &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    std::array<char, 4> left{};
    // O_RDWR lets the test read its own three bytes back. That shows taking the snapshot consumed
    // none of them.
    EXPECT_EQ(read(writer.fd, left.data(), left.size()), 3) << "the snapshot took the FIFO's bytes";
}

TEST_F(ImageSnapshotTest, AFileThatCannotBeOpenedFailsEveryOpenAlike) {
    const std::string path = (dir_ / "gone.rbf").string();
    take_image_snapshots(same_path(path));
    // The errno of the single open made at take time is kept in the status.
    const ImageSnapshotStatus status = image_snapshot_status(path.c_str());
    EXPECT_EQ(status.state, ImageSnapshotState::OpenFailed);
    EXPECT_EQ(status.error, ENOENT);
    // Created since: the update still goes by what the one open found.
    write("gone.rbf", "late");
    // Clearing errno makes the later ENOENT attributable to open_image_file alone.
    errno = 0;
    // The file now exists, but the recorded failure is replayed.
    EXPECT_EQ(open_image_file(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    testing::internal::CaptureStderr();
    // The size check fails exactly as for a missing file, with the same message.
    EXPECT_EQ(i_KORVEL_CheckRBFFileSize(0, path.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error while opening " + path + ": No such file or directory\n");
}

TEST_F(ImageSnapshotTest, TheSizeCheckMeasuresTheSnapshot) {
    const std::string path = write("m.rbf", std::string(14751, 'x'));
    take_image_snapshots(same_path(path));
    write("m.rbf", "short now");
    // Type 0 expects 14751 bytes, the snapshot's length, so it passes although the file now holds
    // 9 bytes.
    EXPECT_EQ(i_KORVEL_CheckRBFFileSize(0, path.c_str()), 0);
}

// 64 MiB is the largest image taken; one byte more is not read at all.
TEST_F(ImageSnapshotTest, ImagesUpToTheLimitAreTakenLargerOnesNot) {
    const std::string largest = sparse("largest.rbf", static_cast<off_t>(IMAGE_SIZE_MAX));
    const std::string larger = sparse("larger.rbf", static_cast<off_t>(IMAGE_SIZE_MAX) + 1);
    take_image_snapshots(paths_of({largest, larger, larger, larger}));
    // The sparse file of exactly IMAGE_SIZE_MAX bytes is copied in full.
    EXPECT_EQ(image_snapshot_status(largest.c_str()).state, ImageSnapshotState::Copied);
    const ImageSnapshotStatus status = image_snapshot_status(larger.c_str());
    EXPECT_EQ(status.state, ImageSnapshotState::TooLarge);
    // The status keeps the size that was measured, IMAGE_SIZE_MAX + 1, even though nothing was
    // read.
    EXPECT_EQ(status.size, IMAGE_SIZE_MAX + 1);
    // The size check still sees the file as it is: far off any image size.
    EXPECT_EQ(i_KORVEL_CheckRBFFileSize(3, larger.c_str()), 1);
}

} // namespace
