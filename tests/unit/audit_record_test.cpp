// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The audit records of updates: their one-line text, the quoting of values
// that are not plain words, and the digest read of an image.
#include "audit_record.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Module id sets used for the before and after fields; the expected lines show how the formatter
// renders each id.
constexpr ModuleIds OLD_MODULES = {0x5343'3131, 0x544C'3132, 0x5349'3130, 0x4554'3130};
constexpr ModuleIds NEW_MODULES = {0x4449'3130, 0x544C'3133, 0x5349'3132, 0x5057'3131};

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr std::array<uint8_t, AUDIT_SHA256_SIZE> ABC_SHA256 = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
// The same digest as ABC_SHA256, written as the 64 lowercase hex characters that the record
// prints.
constexpr const char *ABC_SHA256_TEXT =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Fills the fields that every event prints, in the order board, type, user, uid, loginuid; each
// test then sets the fields of its own event.
AuditRecord record_of(AuditEvent event) {
    AuditRecord record;
    record.event = event;
    record.boardIndex = 3;
    record.boardType = BOARD_TYPE_LUNDRA;
    record.user = "anna";
    record.uid = 1000;
    record.loginUid = 1000;
    return record;
}

TEST(AuditRecordTest, StartRecordQuotesAPathThatIsNotAPlainWord) {
    AuditRecord record = record_of(AuditEvent::Start);
    record.version = "1.4.2";
    record.before = OLD_MODULES;
    for (unsigned slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        record.images[slot] = {"/srv/rbf/m" + std::to_string(slot) + ".rbf", 158224, ABC_SHA256};
    }
    // A space, a quote, a backslash, a line end and the two bytes of "ü".
    record.images[2].path = "/srv/line 2/\"new\"\\m\n\xc3\xbc.rbf";
    // A slot without a digest prints "-" as its sha256 value.
    record.images[3].sha256.reset();
    const std::string digest = ABC_SHA256_TEXT;
    // In the quoted path, the space becomes octal \040, the quote and the backslash get a
    // backslash, the line end becomes \n, and each byte of "ü" becomes an octal escape.
    EXPECT_EQ(format_audit_record(record),
              "event=start board=3 type=LUNDRA user=anna uid=1000 loginuid=1000 version=1.4.2 "
              "before=SC11,TL12,SI10,ET10 "
              "slot0_path=/srv/rbf/m0.rbf slot0_bytes=158224 slot0_sha256=" +
                  digest + " slot1_path=/srv/rbf/m1.rbf slot1_bytes=158224 slot1_sha256=" + digest +
                  " slot2_path=\"/srv/line\\0402/\\\"new\\\"\\\\m\\n\\303\\274.rbf\" "
                  "slot2_bytes=158224 slot2_sha256=" +
                  digest + " slot3_path=/srv/rbf/m3.rbf slot3_bytes=158224 slot3_sha256=-");
}

TEST(AuditRecordTest, APartProgrammedFollowsItsSlotsDigest) {
    AuditRecord record = record_of(AuditEvent::Start);
    record.boardType = BOARD_TYPE_KORVEL_10K20;
    record.version = "1.4.2";
    record.before = OLD_MODULES;
    for (unsigned slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        record.images[slot] = {"/srv/m" + std::to_string(slot) + ".rbf", 28941, ABC_SHA256};
    }
    // Only the slot with a programmed part gains programmed_bytes and programmed_sha256, placed
    // right after its own sha256.
    record.images[1].bytes = 250000;
    record.images[1].programmedBytes = 200000;
    record.images[1].programmedSha256 = ABC_SHA256;
    const std::string digest = ABC_SHA256_TEXT;
    EXPECT_EQ(format_audit_record(record),
              "event=start board=3 type=KORVEL-10K20 user=anna uid=1000 loginuid=1000 "
              "version=1.4.2 before=SC11,TL12,SI10,ET10 slot0_path=/srv/m0.rbf slot0_bytes=28941 "
              "slot0_sha256=" +
                  digest + " slot1_path=/srv/m1.rbf slot1_bytes=250000 slot1_sha256=" + digest +
                  " slot1_programmed_bytes=200000 slot1_programmed_sha256=" + digest +
                  " slot2_path=/srv/m2.rbf slot2_bytes=28941 slot2_sha256=" + digest +
                  " slot3_path=/srv/m3.rbf slot3_bytes=28941 slot3_sha256=" + digest);
}

struct RecordCase {
    const char *name;
    AuditRecord record;
    const char *line;
};

// End records print exit and then either after, or failed_slot when a slot failed; an unread
// report prints after=-. Refused records print reason, and the refused slot's path when one is
// set. An empty user prints "-", and signal comes before after or failed_slot.
TEST(AuditRecordTest, EachEventHasItsFields) {
    AuditRecord done = record_of(AuditEvent::End);
    done.after = NEW_MODULES;
    AuditRecord unread = record_of(AuditEvent::End);
    AuditRecord failed = record_of(AuditEvent::End);
    failed.exitCode = 4;
    failed.failedSlot = 1;
    AuditRecord size = record_of(AuditEvent::Refused);
    size.exitCode = 3;
    size.reason = AUDIT_REASON_IMAGE_SIZE;
    size.refusedSlot = 2;
    size.refusedPath = "/srv/rbf/short.rbf";
    AuditRecord busy = record_of(AuditEvent::Refused);
    busy.boardType = BOARD_TYPE_KORVEL_10K20;
    busy.exitCode = 5;
    busy.reason = AUDIT_REASON_BOARD_BUSY;
    busy.user.clear(); // a uid without a name
    AuditRecord emptySlots = record_of(AuditEvent::End);
    // Ids the formatter does not show as text are printed as 0x plus eight uppercase hex digits.
    emptySlots.after = ModuleIds{0, 0xFFFFFFFF, 0x544C'3132, 0x2020'3130};
    AuditRecord hangUp = record_of(AuditEvent::End);
    hangUp.after = NEW_MODULES;
    hangUp.signal = "HUP";
    AuditRecord interruptedFailure = record_of(AuditEvent::End);
    interruptedFailure.exitCode = 4;
    interruptedFailure.failedSlot = 2;
    interruptedFailure.signal = "INT";
    AuditRecord noLogin = record_of(AuditEvent::Refused);
    noLogin.loginUid.reset(); // a service, a boot script
    noLogin.exitCode = 3;
    noLogin.reason = AUDIT_REASON_IMAGE_UNUSABLE;
    noLogin.refusedSlot = 0;
    // A path that contains " slot0_sha256=" is quoted, with its spaces and '=' escaped, so it
    // cannot read as a separate field of the line.
    noLogin.refusedPath = "/srv/rbf/x slot0_sha256=0 .rbf";

    const RecordCase cases[] = {
        {"done", done,
         "event=end board=3 type=LUNDRA user=anna uid=1000 loginuid=1000 exit=0 "
         "after=DI10,TL13,SI12,PW11"},
        {"report unread", unread,
         "event=end board=3 type=LUNDRA user=anna uid=1000 loginuid=1000 exit=0 after=-"},
        {"failed", failed,
         "event=end board=3 type=LUNDRA user=anna uid=1000 loginuid=1000 exit=4 failed_slot=1"},
        {"size", size,
         "event=refused board=3 type=LUNDRA user=anna uid=1000 loginuid=1000 exit=3 "
         "reason=image_size slot2_path=/srv/rbf/short.rbf"},
        {"busy", busy,
         "event=refused board=3 type=KORVEL-10K20 user=- uid=1000 loginuid=1000 exit=5 "
         "reason=board_busy"},
        {"ids that are no text", emptySlots,
         "event=end board=3 type=LUNDRA user=anna uid=1000 loginuid=1000 exit=0 "
         "after=0x00000000,0xFFFFFFFF,TL12,0x20203130"},
        {"ended by a hang-up after the update", hangUp,
         "event=end board=3 type=LUNDRA user=anna uid=1000 loginuid=1000 exit=0 signal=HUP "
         "after=DI10,TL13,SI12,PW11"},
        {"ended by Ctrl-C after a failed slot", interruptedFailure,
         "event=end board=3 type=LUNDRA user=anna uid=1000 loginuid=1000 exit=4 signal=INT "
         "failed_slot=2"},
        {"no login session, a path that looks like a field", noLogin,
         "event=refused board=3 type=LUNDRA user=anna uid=1000 loginuid=- exit=3 "
         "reason=image_unusable slot0_path=\"/srv/rbf/x\\040slot0_sha256\\0750\\040.rbf\""},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_audit_record(c.record), c.line);
    }
}

TEST(AuditRecordTest, QuotesEveryValueThatIsNotAPlainWord) {
    // Letters, digits and / - . _ + , stay bare. A value with any other byte is wrapped in quotes:
    // space and '=' become octal, tab and bell become \t and \a, NUL, DEL and 0xFF become
    // three-digit octal, and ' $ ( ) stay unchanged inside the quotes. An empty value prints as
    // "".
    const std::pair<std::string, std::string> cases[] = {
        {"/srv/rbf/SC11-v1.2_final+fix,2.rbf", "/srv/rbf/SC11-v1.2_final+fix,2.rbf"},
        {"a b", "\"a\\040b\""},
        {"key=value", "\"key\\075value\""},
        {"x slot3_sha256=00 .rbf", "\"x\\040slot3_sha256\\07500\\040.rbf\""},
        {" =", "\"\\040\\075\""},
        {"tab\there", "\"tab\\there\""},
        {"bell\a", "\"bell\\a\""},
        {std::string("nul\0x", 5), "\"nul\\000x\""},
        {"\x7f\xff", "\"\\177\\377\""},
        {"'$(x)'", "\"'$(x)'\""},
        {"", "\"\""},
    };
    for (const auto &[value, quoted] : cases) {
        EXPECT_EQ(audit_quote(value), quoted);
    }
}

class AuditDigestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "setzirn-audit-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place and returns null on failure, so a failure stops the
        // test before dir_ is used.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(AuditDigestTest, DigestsTheWholeFile) {
    const auto path = dir_ / "abc.rbf";
    std::ofstream(path, std::ios::binary) << "abc";
    const AuditImage image = audit_digest_image(path.c_str());
    EXPECT_EQ(image.path, path.string());
    // bytes is the size of the whole file; without a limit, no programmed fields are filled.
    EXPECT_EQ(image.bytes, 3U);
    ASSERT_TRUE(image.sha256.has_value());
    EXPECT_EQ(*image.sha256, ABC_SHA256);
}

TEST_F(AuditDigestTest, DigestsThePartProgrammedOfALongerImage) {
    const auto path = dir_ / "abcdef.rbf";
    std::ofstream(path, std::ios::binary) << "abcdef";
    // A limit of 3, below the file's 6 bytes, gives a programmed part of 3 bytes whose digest is
    // that of "abc".
    const AuditImage image = audit_digest_image(path.c_str(), 3);
    EXPECT_EQ(image.bytes, 6U);
    EXPECT_EQ(image.programmedBytes, 3U);
    ASSERT_TRUE(image.programmedSha256.has_value());
    EXPECT_EQ(*image.programmedSha256, ABC_SHA256);
    // Programmed whole: no part to tell apart.
    for (const uint64_t limit : {6U, 7U}) {
        const AuditImage whole = audit_digest_image(path.c_str(), limit);
        EXPECT_FALSE(whole.programmedBytes.has_value());
        EXPECT_FALSE(whole.programmedSha256.has_value());
    }
}

// Only the KORVEL engine stops at KORVEL_IMAGE_READ_MAX bytes, and a cut
// across the digest's read blocks gives the digest of those bytes alone.
TEST_F(AuditDigestTest, OnlyKorvelImagesHaveAProgrammedPart) {
    const std::string long_image((dir_ / "long.rbf").string());
    const std::string head((dir_ / "head.rbf").string());
    // A position-dependent pattern rather than zeros, so that digests of different lengths of the
    // file differ.
    std::string bytes(KORVEL_IMAGE_READ_MAX + 50000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::ofstream(long_image, std::ios::binary) << bytes;
    std::ofstream(head, std::ios::binary) << bytes.substr(0, KORVEL_IMAGE_READ_MAX);
    ImagePaths paths{};
    for (auto &path : paths) {
        // Every slot gets the long image. Copying at most IMAGE_PATH_SIZE - 1 bytes leaves the
        // zero-initialised last byte as the terminator.
        long_image.copy(path.data(), IMAGE_PATH_SIZE - 1);
    }
    const AuditImage whole = audit_digest_image(long_image.c_str());
    const AuditImage programmed = audit_digest_image(head.c_str());
    for (const uint32_t type : {BOARD_TYPE_KORVEL_10K10, BOARD_TYPE_KORVEL_10K20}) {
        // For both KORVEL types, the programmed part is the first KORVEL_IMAGE_READ_MAX bytes, and
        // its digest must match the digest of the separately written head file.
        const AuditImages images = audit_digest_images(type, paths);
        EXPECT_EQ(images[3].bytes, bytes.size());
        EXPECT_EQ(images[3].sha256, whole.sha256);
        EXPECT_EQ(images[3].programmedBytes, KORVEL_IMAGE_READ_MAX);
        EXPECT_EQ(images[3].programmedSha256, programmed.sha256);
    }
    for (const uint32_t type : {BOARD_TYPE_LUNDRA, BOARD_TYPE_PELLAN}) {
        // LUNDRA and PELLAN get the whole file's digest and no programmed part.
        const AuditImages images = audit_digest_images(type, paths);
        EXPECT_EQ(images[0].sha256, whole.sha256);
        EXPECT_FALSE(images[0].programmedBytes.has_value());
    }
}

TEST_F(AuditDigestTest, LeavesAFifoToTheEngine) {
    // Reading a FIFO takes its bytes away: the digest must not read one.
    const auto path = dir_ / "fifo.rbf";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening read-write and non-blocking lets the test both feed and drain the FIFO without
    // waiting for another end to open.
    const int fifo = open(path.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, "abc", 3), 3);
    const AuditImage image = audit_digest_image(path.c_str());
    EXPECT_FALSE(image.sha256.has_value());
    EXPECT_EQ(image.bytes, 0U);
    char left[4] = {};
    // All 3 bytes are still in the FIFO, so the digest did not read from it.
    EXPECT_EQ(read(fifo, left, sizeof left), 3);
    close(fifo);
}

TEST_F(AuditDigestTest, AMissingFileHasNoDigest) {
    // A path that does not exist gives no digest and a size of 0.
    const AuditImage image = audit_digest_image((dir_ / "gone.rbf").c_str());
    EXPECT_FALSE(image.sha256.has_value());
    EXPECT_EQ(image.bytes, 0U);
}

} // namespace
