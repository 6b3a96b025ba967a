// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The request trace: in memory for tests, or a buffered, versioned text file.
#include "trace.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zirnsim {

namespace {

// Indexed by the numeric value of Request, so the names must stay in the enum's order; the last
// entry doubles as the name for any value past the end. Request::Read is 2, for example, and names
// "READ".
constexpr std::array<const char *, kRequestKinds> kRequestNames = {
    "MODULES_ID", "BOARD_TYPE", "READ", "WRITE", "RAW_READ", "RAW_WRITE", "UNKNOWN"};

// Off is the state at the start; trace_to_memory and trace_to_file switch to the other two,
// trace_off back.
enum class Sink : uint8_t { Off, Memory, File };

// A full update is a few million records: a large buffer keeps the number of
// writes to the file small, and no record costs a system call of its own.
constexpr size_t kFileBufferSize = size_t{1} << 20;

// Holds one descriptor and a buffer of formatted lines; records reach the file only through flush,
// which add calls when the buffer is nearly full and close calls before releasing the descriptor.
class TraceFile {
  public:
    // The constexpr constructor is what lets g_file below be declared constinit.
    constexpr TraceFile() = default;
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;
    // The process ends: whatever is buffered reaches the file.
    ~TraceFile() { close(); }

    void open(const std::filesystem::path &file) {
        // Flushes and closes a file opened before, so switching files loses none of its buffered
        // records.
        close();
        // With O_APPEND each write lands at the current end of the file, so processes that share
        // one trace file add after one another instead of writing over each other.
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            throw std::runtime_error("cannot open trace file " + file.string() + ": " +
                                     std::strerror(errno));
        }
        struct stat st {};
        // Only an empty file gets the header; a file that `zirnsim run` prepared holds it already,
        // so its processes add records only. The header waits in the buffer until the first flush.
        if (::fstat(fd_, &st) == 0 && st.st_size == 0) {
            append(kTraceHeader);
        }
    }

    void close() {
        if (fd_ >= 0) {
            flush();
            ::close(fd_);
            fd_ = -1;
        }
    }

    void add(const TraceRecord &r) {
        if (fd_ < 0) {
            return;
        }
        // Flushes while there is still room for a full line of kTraceLineMax bytes plus its
        // newline, so formatting never runs past the buffer: with the 1 MiB buffer, once fewer
        // than 161 bytes remain.
        if (buffer_.size() - used_ < kTraceLineMax + 1) {
            flush();
        }
        const size_t length = format_trace_line(
            r, std::span<char, kTraceLineMax>(buffer_.data() + used_, kTraceLineMax));
        used_ += length;
        buffer_[used_++] = '\n';
    }

    void flush() {
        size_t done = 0;
        // A write may take fewer bytes than asked, so the loop resumes at `done` until all used_
        // bytes are out, and it retries a call that a signal interrupted.
        while (fd_ >= 0 && done < used_) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break; // a full disk loses the rest of the trace, not the run
            }
            done += static_cast<size_t>(n);
        }
        // used_ is reset in every case, so the next add starts at the front of the buffer.
        used_ = 0;
    }

  private:
    // Used only by open to buffer the header line; it checks no room.
    void append(std::string_view line) {
        std::memcpy(buffer_.data() + used_, line.data(), line.size());
        used_ += line.size();
        buffer_[used_++] = '\n';
    }

    int fd_ = -1;
    size_t used_ = 0;
    std::array<char, kFileBufferSize> buffer_{};
};

constinit Sink g_sink = Sink::Off;
constinit TraceFile g_file;
// Keeps pthread_atfork from registering the handler again on each call of trace_to_file.
constinit bool g_fork_handler_installed = false;

std::vector<TraceRecord> &memory_records() {
    // A function-local static is constructed on first use; trace_memory hands out a reference to
    // this same vector.
    static std::vector<TraceRecord> records;
    return records;
}

// A child of a traced process must not write its parent's buffered records
// a second time.
void flush_before_fork() {
    // Runs as the fork prepare handler, so the buffer is empty when the child gets its copy.
    g_file.flush();
}

char *put_text(char *out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Answers the position just after the digits; base 16 gives lower-case digits without leading
// zeros.
template <typename T> char *put_number(char *out, char *end, T value, int base = 10) {
    return std::to_chars(out, end, value, base).ptr;
}

// Cuts `line` at the next blank and answers the word before it.
std::string_view next_word(std::string_view &line) {
    // "12 3 READ", for example, answers "12" and leaves "3 READ"; with no blank left the whole
    // rest is the word and `line` becomes empty. Two blanks in a row yield an empty word.
    const size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
    return word;
}

template <typename T> bool parse_field(std::string_view word, std::string_view prefix, T &out) {
    if (word.substr(0, prefix.size()) != prefix) {
        return false;
    }
    word.remove_prefix(prefix.size());
    // A prefix ending in "0x" selects hexadecimal, so "value=0x1f" reads 31; an empty prefix or
    // any other reads decimal.
    const int base = prefix.ends_with("0x") ? 16 : 10;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out, base);
    // Refuses an empty number and any trailing characters, so "width=4x" fails.
    return error == std::errc() && end == word.data() + word.size() && !word.empty();
}

} // namespace

const char *request_name(Request r) {
    const auto i = static_cast<size_t>(r);
    return i < kRequestNames.size() ? kRequestNames[i] : kRequestNames.back();
}

std::optional<Request> request_from_name(std::string_view name) {
    for (size_t i = 0; i < kRequestNames.size(); ++i) {
        if (name == kRequestNames[i]) {
            return static_cast<Request>(i);
        }
    }
    return std::nullopt;
}

// A record with time 1000, board 2, Read, bar 0, width 4, offset 16, value 255 and result 0 gives
// "1000 2 READ bar=0 width=4 offset=0x10 value=0xff result=0".
size_t format_trace_line(const TraceRecord &r, std::span<char, kTraceLineMax> out) {
    char *p = out.data();
    char *const end = out.data() + out.size();
    p = put_number(p, end, r.time);
    *p++ = ' ';
    // The board is widened to unsigned so that it is written as a decimal number.
    p = put_number(p, end, unsigned{r.board});
    *p++ = ' ';
    p = put_text(p, request_name(r.request));
    p = put_text(p, " bar=");
    p = put_number(p, end, r.bar);
    p = put_text(p, " width=");
    p = put_number(p, end, r.width);
    p = put_text(p, " offset=0x");
    p = put_number(p, end, r.offset, 16);
    p = put_text(p, " value=0x");
    p = put_number(p, end, r.value, 16);
    p = put_text(p, " result=");
    p = put_number(p, end, r.result);
    return static_cast<size_t>(p - out.data());
}

std::string format_trace_line(const TraceRecord &r) {
    std::array<char, kTraceLineMax> line{};
    return {line.data(), format_trace_line(r, line)};
}

std::optional<TraceRecord> parse_trace_line(std::string_view line) {
    TraceRecord r;
    unsigned board = 0;
    const auto time = next_word(line);
    const auto board_word = next_word(line);
    const auto request = request_from_name(next_word(line));
    // The && chain runs left to right, so each next_word call takes the following field in turn,
    // and the final line.empty() refuses extra words. The board is read as unsigned and
    // range-checked, so "300" is refused rather than cut to eight bits.
    const bool ok = parse_field(time, "", r.time) && parse_field(board_word, "", board) &&
                    board <= UINT8_MAX && request.has_value() &&
                    parse_field(next_word(line), "bar=", r.bar) &&
                    parse_field(next_word(line), "width=", r.width) &&
                    parse_field(next_word(line), "offset=0x", r.offset) &&
                    parse_field(next_word(line), "value=0x", r.value) &&
                    parse_field(next_word(line), "result=", r.result) && line.empty();
    if (!ok) {
        return std::nullopt;
    }
    r.board = static_cast<uint8_t>(board);
    r.request = *request;
    return r;
}

void trace_off() {
    // Closing flushes a file sink's buffered records first.
    g_file.close();
    g_sink = Sink::Off;
}

void trace_to_memory() {
    g_file.close();
    memory_records().clear();
    g_sink = Sink::Memory;
}

void trace_to_file(const std::filesystem::path &file) {
    // If open throws, g_sink keeps its old value.
    g_file.open(file);
    if (!g_fork_handler_installed) {
        ::pthread_atfork(flush_before_fork, nullptr, nullptr);
        g_fork_handler_installed = true;
    }
    g_sink = Sink::File;
}

bool trace_enabled() {
    return g_sink != Sink::Off;
}

void trace_record(const TraceRecord &r) {
    switch (g_sink) {
    case Sink::Off:
        break;
    case Sink::Memory:
        memory_records().push_back(r);
        break;
    case Sink::File:
        g_file.add(r);
        break;
    }
}

const std::vector<TraceRecord> &trace_memory() {
    return memory_records();
}

void trace_clear() {
    // Clears only the memory records; buffered file records stay and go out at the next flush.
    memory_records().clear();
}

void trace_flush() {
    g_file.flush();
}

std::vector<TraceRecord> read_trace_file(const std::filesystem::path &file) {
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read trace file " + file.string());
    }
    std::string line;
    if (!std::getline(in, line) || line != kTraceHeader) {
        throw std::runtime_error(file.string() + ": not a zirnsim trace (no \"" +
                                 std::string(kTraceHeader) + "\" line)");
    }
    std::vector<TraceRecord> records;
    for (size_t number = 2; std::getline(in, line); ++number) {
        const auto record = parse_trace_line(line);
        if (!record) {
            throw std::runtime_error(file.string() + ":" + std::to_string(number) +
                                     ": not a trace record: " + line);
        }
        records.push_back(*record);
    }
    return records;
}

} // namespace zirnsim
