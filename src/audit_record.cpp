// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Audit records: what each record says, written as one line of fields and
// handed to the system logger.
#include "audit_record.h"

#include "image_files.h"
#include "system_logger.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sha2.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Digests are finalized straight into an AuditDigest, so the SHA-2 library's digest length must
// equal the record's digest size; a mismatch stops the build instead of letting SHA256Final write
// past the array.
static_assert(AUDIT_SHA256_SIZE == SHA256_DIGEST_LENGTH);

namespace {

// Start records and clean end records use the normal priority; refused records, and end records
// with a failed slot or a nonzero exit code, use the failure priority.
constexpr int AUDIT_PRIORITY_NORMAL = LOG_NOTICE;
// A verification changes nothing: it is worth keeping, not worth noticing.
constexpr int AUDIT_PRIORITY_READ_ONLY = LOG_INFO;
constexpr int AUDIT_PRIORITY_FAILURE = LOG_ERR;

// Written in place of a value that could not be read: an absent id list or digest, a uid without a
// name, no login session.
constexpr std::string_view AUDIT_NOT_READ = "-";
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// The kernel keeps the user id of the login session that a process descends
// from; the process cannot change it, sudo keeps it. (uid_t)-1 when there is
// no login session (a service, a boot script).
constexpr const char *LOGIN_UID_FILE = "/proc/self/loginuid";
constexpr uint32_t LOGIN_UID_UNSET = 4294967295U;
// The zero-filled buffer takes at most 15 bytes of the file, which is room for any unsigned 32-bit
// number in decimal and a line end.
constexpr size_t LOGIN_UID_TEXT_SIZE = 16;

// Every enumerator has its case; "unknown" is reached only by a value outside the enumeration.
constexpr std::string_view event_name(AuditEvent event) {
    switch (event) {
    case AuditEvent::Start:
        return "start";
    case AuditEvent::End:
        return "end";
    case AuditEvent::Refused:
        return "refused";
    case AuditEvent::Verify:
        return "verify";
    case AuditEvent::Read:
        return "read";
    }
    return "unknown";
}

// Characters that a bare value may hold: enough for ordinary paths and
// names, and nothing that a reader of the log could take for a field's end.
constexpr bool is_ascii_alnum(char c) {
    // Explicit ranges, not std::isalnum, keep the test independent of the locale, so any byte
    // outside ASCII fails it.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool is_plain_character(char c) {
    // Anything else, including space, '=', quotes and every non-ASCII byte, makes audit_quote
    // quote the whole value.
    return is_ascii_alnum(c) || std::string_view("/._-+,:@%~").find(c) != std::string_view::npos;
}

// Tested only after the named escapes, so a quote or backslash never reaches it; space and '=' are
// refused by the caller afterwards.
constexpr bool is_printable_ascii(unsigned char c) {
    constexpr unsigned char FIRST_PRINTABLE = 0x20;
    constexpr unsigned char DELETE = 0x7F;
    return c >= FIRST_PRINTABLE && c < DELETE;
}

struct CharacterEscape {
    char character;
    char escape;
};
// Checked first, so that a quote or backslash inside a quoted value can neither close it nor start
// an escape that is not there.
constexpr std::array<CharacterEscape, 9> C_STRING_ESCAPES = {{
    {'"', '"'},
    {'\\', '\\'},
    {'\a', 'a'},
    {'\b', 'b'},
    {'\f', 'f'},
    {'\n', 'n'},
    {'\r', 'r'},
    {'\t', 't'},
    {'\v', 'v'},
}};

// Appends one byte of a quoted value: its named escape, else the byte itself when printable and
// neither space nor '=', else a backslash and three octal digits.
void append_c_escape(std::string &out, unsigned char c) {
    for (const CharacterEscape &entry : C_STRING_ESCAPES) {
        if (static_cast<unsigned char>(entry.character) == c) {
            out += '\\';
            out += entry.escape;
            return;
        }
    }
    // A space or a '=' written as they are would let a value read as
    // " key=value": a field that is not there.
    if (is_printable_ascii(c) && c != ' ' && c != '=') {
        out += static_cast<char>(c);
        return;
    }
    // Three octal digits: unlike \x, an escape that cannot run on into the
    // characters after it.
    constexpr unsigned OCTAL_DIGITS = 3;
    constexpr unsigned OCTAL_DIGIT_BITS = 3;
    constexpr unsigned OCTAL_DIGIT_MASK = 7;
    out += '\\';
    // The digit index counts down from 2 to 0, so the most significant digit comes first: a space
    // (32) gives 0, 4, 0, that is \040, and '=' (61) gives \075; three digits reach \377, so any
    // byte fits.
    for (unsigned digit = OCTAL_DIGITS; digit-- > 0;) {
        out += static_cast<char>('0' + ((c >> (digit * OCTAL_DIGIT_BITS)) & OCTAL_DIGIT_MASK));
    }
}

// A module id as the reports show it ("TL12"), or in hexadecimal when its
// bytes are not all plain characters (an empty slot reads 0x00000000).
std::string module_id_text(uint32_t id) {
    constexpr unsigned MODULE_ID_BYTES = 4;
    constexpr unsigned BITS_PER_BYTE = 8;
    constexpr uint32_t BYTE_MASK = 0xFF;
    std::string text;
    // Bytes are taken from the most significant down, so the high byte is the first character:
    // 0x544C3132 reads "TL12".
    for (unsigned byte = MODULE_ID_BYTES; byte-- > 0;) {
        const auto c = static_cast<char>((id >> (byte * BITS_PER_BYTE)) & BYTE_MASK);
        // A single byte that is not a letter or digit, an empty slot's zero bytes included, drops
        // the characters gathered so far, and the whole id is given in hexadecimal instead.
        if (!is_ascii_alnum(c)) {
            char hex[sizeof "0x00000000"];
            // Eight upper-case digits after "0x"; the buffer holds exactly that text and its
            // terminator.
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(id));
            return hex;
        }
        text += c;
    }
    return text;
}

std::string module_ids_text(const std::optional<ModuleIds> &ids) {
    if (!ids) {
        return std::string(AUDIT_NOT_READ);
    }
    std::string text;
    // Ids are joined by commas with no space, so the list stays one bare value, such as
    // "TL12,0x00000000".
    for (const uint32_t id : *ids) {
        text += (text.empty() ? "" : ",") + module_id_text(id);
    }
    return text;
}

std::string digest_text(const std::optional<AuditDigest> &digest) {
    if (!digest) {
        return std::string(AUDIT_NOT_READ);
    }
    constexpr unsigned NIBBLE_BITS = 4;
    constexpr unsigned NIBBLE_MASK = 0xF;
    std::string text;
    for (const uint8_t byte : *digest) {
        // High nibble first, in lower-case digits: the byte 0xA5 becomes "a5", and 32 bytes give
        // 64 characters.
        text += HEX_DIGITS[byte >> NIBBLE_BITS];
        text += HEX_DIGITS[byte & NIBBLE_MASK];
    }
    return text;
}

std::string board_type_text(uint32_t boardType) {
    // The board type indexes the name table directly; a type at or past the table's end, say 42,
    // is written as "TYPE-42".
    if (boardType < BOARD_TYPE_NAMES.size()) {
        return std::string(BOARD_TYPE_NAMES[boardType].audit);
    }
    return "TYPE-" + std::to_string(boardType);
}

// The value is appended as given, so a caller must quote anything that is not a plain word; a
// separating space goes before every field but the first.
void append_field(std::string &line, std::string_view key, std::string_view value) {
    if (!line.empty()) {
        line += ' ';
    }
    line.append(key).append("=").append(value);
}

// slot_key(2, "sha256") gives "slot2_sha256".
std::string slot_key(unsigned slot, std::string_view what) {
    return "slot" + std::to_string(slot) + "_" + std::string(what);
}

std::optional<uint32_t> read_login_uid() {
    const ScopedDescriptor file(open(LOGIN_UID_FILE, O_RDONLY | O_CLOEXEC));
    // Without the file (no /proc, say), the login uid is absent and written as "-".
    if (file.fd < 0) {
        return std::nullopt;
    }
    std::array<char, LOGIN_UID_TEXT_SIZE> text{};
    // A single read is enough for text this short; from_chars stops at the first non-digit, so a
    // trailing line end does no harm.
    const ssize_t count = read(file.fd, text.data(), text.size() - 1);
    if (count <= 0) {
        return std::nullopt;
    }
    uint32_t value = 0;
    const char *end = text.data() + count;
    const auto [parsed, error] = std::from_chars(text.data(), end, value);
    // A parse error, an out-of-range number, text that does not begin with a digit, or the value
    // for no login session all leave the login uid absent.
    if (error != std::errc() || parsed == text.data() || value == LOGIN_UID_UNSET) {
        return std::nullopt;
    }
    return value;
}

// The images as a start or a verify record gives them: path, size, digest
// and, of an image longer than what its engine programs, that part's size
// and digest.
void append_image_fields(std::string &line, const AuditImages &images) {
    // For each slot, in order: path, the source label if one was given, bytes, sha256, and then
    // the programmed length and digest only when the image ran past the programmed part.
    for (unsigned slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        const AuditImage &image = images[slot];
        append_field(line, slot_key(slot, "path"), audit_quote(image.path));
        if (image.source) {
            append_field(line, slot_key(slot, "source"), audit_quote(*image.source));
        }
        append_field(line, slot_key(slot, "bytes"), std::to_string(image.bytes));
        append_field(line, slot_key(slot, "sha256"), digest_text(image.sha256));
        if (image.programmedBytes) {
            append_field(line, slot_key(slot, "programmed_bytes"),
                         std::to_string(*image.programmedBytes));
            append_field(line, slot_key(slot, "programmed_sha256"),
                         digest_text(image.programmedSha256));
        }
    }
}

// Filled by the first call of audit_caller and kept for the rest of the process, so the name
// service is asked only once.
std::optional<AuditCaller> auditCaller;

} // namespace

// The first call fixes the identity that every later record reports; a later change of user id is
// not seen.
const AuditCaller &audit_caller() {
    if (!auditCaller) {
        AuditCaller caller;
        caller.uid = static_cast<uint32_t>(getuid());
        // getpwuid returns storage that a later lookup may reuse, so the name is copied at once; a
        // uid without an entry leaves user empty, written as "-".
        if (const passwd *entry = getpwuid(getuid());
            entry != nullptr && entry->pw_name != nullptr) {
            caller.user = entry->pw_name;
        }
        caller.loginUid = read_login_uid();
        auditCaller = caller;
    }
    return *auditCaller;
}

namespace {

// Fills the fields every record has; a record made before audit_identify_caller runs the caller
// lookup here.
AuditRecord audit_record(AuditEvent event, uint8_t boardIndex, uint32_t boardType) {
    AuditRecord record;
    record.event = event;
    record.boardIndex = boardIndex;
    record.boardType = boardType;
    const AuditCaller &caller = audit_caller();
    record.user = caller.user;
    record.uid = caller.uid;
    record.loginUid = caller.loginUid;
    return record;
}

// The path of an image as the record gives it: a relative path is put after
// the working directory, so that the log alone tells which file it was.
std::string absolute_image_path(const char *path) {
    // An absolute path is kept as given; "img/a.bin" run from /srv becomes "/srv/img/a.bin".
    if (path[0] == '/') {
        return path;
    }
    std::array<char, PATH_MAX> directory{};
    // If the working directory cannot be read (removed, or longer than PATH_MAX), the relative
    // path is written as given.
    if (getcwd(directory.data(), directory.size()) == nullptr) {
        return path;
    }
    return std::string(directory.data()) + "/" + path;
}

// The connection lives only as long as one record: nothing is opened before
// an update is attempted, and nothing stays open after.
void write_audit_record(const AuditRecord &record, int priority) {
    // errno is restored, so a record can be written between a failing call and the report of its
    // error without changing that error.
    const int savedErrno = errno;
    send_to_system_logger(priority, format_audit_record(record));
    errno = savedErrno;
}

} // namespace

std::string audit_quote(std::string_view value) {
    // An empty value is never bare: it is written as "", so the field still visibly has a value.
    bool plain = !value.empty();
    for (const char c : value) {
        plain = plain && is_plain_character(c);
    }
    if (plain) {
        return std::string(value);
    }
    std::string quoted = "\"";
    for (const char c : value) {
        append_c_escape(quoted, static_cast<unsigned char>(c));
    }
    quoted += '"';
    return quoted;
}

// The common fields always come first, in a fixed order (event, board, type, user, uid, loginuid);
// the event then picks its own fields.
std::string format_audit_record(const AuditRecord &record) {
    std::string line;
    append_field(line, "event", event_name(record.event));
    append_field(line, "board", std::to_string(record.boardIndex));
    append_field(line, "type", board_type_text(record.boardType));
    append_field(line, "user",
                 record.user.empty() ? std::string(AUDIT_NOT_READ) : audit_quote(record.user));
    append_field(line, "uid", std::to_string(record.uid));
    append_field(line, "loginuid",
                 record.loginUid ? std::to_string(*record.loginUid) : std::string(AUDIT_NOT_READ));
    switch (record.event) {
    case AuditEvent::Start:
        append_field(line, "version", audit_quote(record.version));
        append_field(line, "before", module_ids_text(record.before));
        append_image_fields(line, record.images);
        break;
    case AuditEvent::Verify:
        append_field(line, "version", audit_quote(record.version));
        append_image_fields(line, record.images);
        append_field(line, "result", record.result);
        append_field(line, "exit", std::to_string(record.exitCode));
        if (!record.signal.empty()) {
            append_field(line, "signal", record.signal);
        }
        break;
    case AuditEvent::Read:
        append_field(line, "version", audit_quote(record.version));
        append_image_fields(line, record.images);
        append_field(line, "exit", std::to_string(record.exitCode));
        if (record.failedSlot >= 0) {
            append_field(line, "failed_slot", std::to_string(record.failedSlot));
        }
        if (!record.signal.empty()) {
            append_field(line, "signal", record.signal);
        }
        break;
    case AuditEvent::End:
        append_field(line, "exit", std::to_string(record.exitCode));
        if (!record.reason.empty()) {
            append_field(line, "reason", record.reason);
        }
        if (!record.signal.empty()) {
            append_field(line, "signal", record.signal);
        }
        // An end with a failed slot names that slot in place of the ids read afterwards; the after
        // list ("-" when unread) is written only when no slot failed.
        if (record.failedSlot >= 0) {
            append_field(line, "failed_slot", std::to_string(record.failedSlot));
        } else {
            append_field(line, "after", module_ids_text(record.after));
        }
        // The figures come last, unquoted and in the order they were added.
        for (const auto &[key, value] : record.figures) {
            append_field(line, key, value);
        }
        break;
    case AuditEvent::Refused:
        append_field(line, "exit", std::to_string(record.exitCode));
        append_field(line, "reason", record.reason);
        // Only a refusal about one image names it, under that slot's keys; a refusal about the
        // board gives just the exit code and the reason.
        if (record.refusedSlot >= 0) {
            const auto slot = static_cast<unsigned>(record.refusedSlot);
            append_field(line, slot_key(slot, "path"), audit_quote(record.refusedPath));
            if (record.refusedSource) {
                append_field(line, slot_key(slot, "source"), audit_quote(*record.refusedSource));
            }
        }
        break;
    }
    return line;
}

std::string sha256_hex(const AuditDigest &digest) {
    return digest_text(digest);
}

std::optional<AuditDigest> parse_sha256_hex(std::string_view text) {
    constexpr size_t HEX_DIGITS_PER_BYTE = 2;
    constexpr int HEX_BASE = 16;
    AuditDigest digest{};
    // Exactly 64 characters or nothing; a sign, a space or a line end anywhere fails the parse
    // below.
    if (text.size() != digest.size() * HEX_DIGITS_PER_BYTE) {
        return std::nullopt;
    }
    for (size_t byte = 0; byte < digest.size(); ++byte) {
        const char *pair = text.data() + byte * HEX_DIGITS_PER_BYTE;
        // from_chars would take a sign; only the two digits may stand here.
        if (std::isxdigit(static_cast<unsigned char>(pair[0])) == 0 ||
            std::isxdigit(static_cast<unsigned char>(pair[1])) == 0) {
            return std::nullopt;
        }
        // The result can be left unchecked: both characters were just checked to be hex digits,
        // and two of them always fit a byte.
        std::from_chars(pair, pair + HEX_DIGITS_PER_BYTE, digest[byte], HEX_BASE);
    }
    return digest;
}

AuditImage audit_digest_image(const char *path, std::optional<uint64_t> programmedBytes) {
    AuditImage image;
    // The path is recorded, made absolute, even when the file cannot be opened; bytes then stays 0
    // and the digest is absent.
    image.path = absolute_image_path(path);
    const ScopedDescriptor file(open_image_file(path));
    struct stat status {};
    // A FIFO, device or directory, or an fstat failure, leaves the digest absent without reading
    // anything.
    if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return image;
    }
    SHA2_CTX context;
    SHA256Init(&context);
    // The digest so far, taken where the programmed part ends.
    std::optional<SHA2_CTX> programmedContext;
    std::array<uint8_t, IMAGE_READ_BLOCK_SIZE> block{};
    // Reads to end of file, retrying after EINTR; any other read error returns with the bytes
    // counted so far and no digest.
    for (;;) {
        const ssize_t count = read(file.fd, block.data(), block.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return image;
        }
        if (count == 0) {
            break;
        }
        auto length = static_cast<size_t>(count);
        const uint8_t *bytes = block.data();
        // The block that reaches the programmed length is split: with programmedBytes 1000, 0
        // bytes done and a 1500-byte read, the first 1000 bytes are hashed, the state is copied,
        // and the last 500 are hashed into the original state only.
        if (programmedBytes && !programmedContext && image.bytes + length >= *programmedBytes) {
            const auto head = static_cast<size_t>(*programmedBytes - image.bytes);
            SHA256Update(&context, bytes, head);
            // Copying the SHA2_CTX forks the hash: the copy later finalizes to the digest of the
            // first programmedBytes, while the original goes on over the rest.
            programmedContext = context;
            bytes += head;
            length -= head;
            image.bytes += head;
        }
        SHA256Update(&context, bytes, length);
        image.bytes += length;
    }
    AuditDigest digest{};
    SHA256Final(digest.data(), &context);
    image.sha256 = digest;
    // Only a file strictly longer than the programmed part gets the programmed fields; at equal
    // length the state was still copied, but both digests would be the same.
    if (programmedContext && image.bytes > *programmedBytes) {
        SHA256Final(digest.data(), &*programmedContext);
        image.programmedBytes = programmedBytes;
        image.programmedSha256 = digest;
    }
    return image;
}

AuditImages audit_digest_images(uint32_t boardType, const ImagePaths &imagePaths) {
    // Only a KORVEL board programs a prefix of its image; for any other board the whole file is
    // digested and no programmed fields appear.
    const std::optional<uint64_t> programmedBytes =
        is_korvel(static_cast<int>(boardType)) ? std::optional<uint64_t>(KORVEL_IMAGE_READ_MAX)
                                               : std::nullopt;
    AuditImages images;
    for (unsigned slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        images[slot] = audit_digest_image(imagePaths[slot].data(), programmedBytes);
    }
    return images;
}

void add_audit_sources(AuditImages &images, const std::optional<ImageSources> &sources) {
    if (!sources) {
        return;
    }
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        // A label given as an empty string is still set, and is written as slotN_source="".
        images[slot].source = (*sources)[slot];
    }
}

void audit_identify_caller() {
    // The call is made only for its side effect: it fills the cached identity while a slow lookup
    // can still be waited out.
    audit_caller();
    // The records' time stamps are local time: the zone file is read now,
    // not with the signals held.
    tzset();
}

void audit_update_start(uint8_t boardIndex, uint32_t boardType,
                        const std::optional<ModuleIds> &modulesBefore, const AuditImages &images) {
    // The images arrive already digested, so a start record reads no file itself.
    AuditRecord record = audit_record(AuditEvent::Start, boardIndex, boardType);
    record.version = SETZIRN_VERSION;
    record.before = modulesBefore;
    record.images = images;
    write_audit_record(record, AUDIT_PRIORITY_NORMAL);
}

void audit_update_end(uint8_t boardIndex, uint32_t boardType, int exitCode, int failedSlot,
                      const std::optional<ModuleIds> &modulesAfter, std::string_view endingSignal,
                      const AuditFigures &figures, std::string_view reason) {
    AuditRecord record = audit_record(AuditEvent::End, boardIndex, boardType);
    record.figures = figures;
    record.reason = reason;
    record.exitCode = exitCode;
    record.failedSlot = failedSlot;
    record.after = modulesAfter;
    record.signal = endingSignal;
    // Error priority as soon as a slot failed or the exit code is nonzero, even when the other is
    // clean.
    write_audit_record(record, failedSlot < 0 && exitCode == 0 ? AUDIT_PRIORITY_NORMAL
                                                               : AUDIT_PRIORITY_FAILURE);
}

void audit_update_refused(uint8_t boardIndex, uint32_t boardType, int exitCode,
                          std::string_view reason, int slot, const char *path,
                          const std::optional<std::string> &source) {
    AuditRecord record = audit_record(AuditEvent::Refused, boardIndex, boardType);
    record.exitCode = exitCode;
    record.reason = reason;
    record.refusedSlot = slot;
    // A slot without a path still writes slotN_path, as the empty quoted value "".
    if (slot >= 0 && path != nullptr) {
        record.refusedPath = absolute_image_path(path);
        record.refusedSource = source;
    }
    write_audit_record(record, AUDIT_PRIORITY_FAILURE);
}

void audit_verification(uint8_t boardIndex, uint32_t boardType, const AuditImages &images,
                        std::string_view result, int exitCode, std::string_view endingSignal) {
    AuditRecord record = audit_record(AuditEvent::Verify, boardIndex, boardType);
    record.version = SETZIRN_VERSION;
    record.images = images;
    record.result = result;
    record.exitCode = exitCode;
    record.signal = endingSignal;
    // Verify and read records use info priority, the same as each other.
    write_audit_record(record, AUDIT_PRIORITY_READ_ONLY);
}

void audit_read(uint8_t boardIndex, uint32_t boardType, const AuditImages &files, int exitCode,
                int failedSlot, std::string_view endingSignal) {
    AuditRecord record = audit_record(AuditEvent::Read, boardIndex, boardType);
    record.version = SETZIRN_VERSION;
    record.images = files;
    // Here the paths are made absolute when the record is made, since the files come from the
    // caller rather than from audit_digest_image.
    for (AuditImage &file : record.images) {
        file.path = absolute_image_path(file.path.c_str());
    }
    record.exitCode = exitCode;
    record.failedSlot = failedSlot;
    record.signal = endingSignal;
    write_audit_record(record, AUDIT_PRIORITY_READ_ONLY);
}
