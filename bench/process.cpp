// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
#include "process.h"

#include "child_process.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

// Read for every traced child's standard input, and written for any stream whose path in the
// Command is empty.
constexpr const char *kNullDevice = "/dev/null";
// Exit status of a traced child whose stream set-up, PTRACE_TRACEME or execve fails; inspect()'s
// first waitpid then finds an exit instead of a stop and throws.
constexpr int kExecFailed = 127;

// argv and envp as execve wants them, for the traced child.
struct Vectors {
    // The string copies own the characters that argv and envp point into, so they are declared,
    // and therefore initialized, before the pointer vectors; reordering the members would build
    // the pointers from still-empty strings.
    std::vector<std::string> argvTexts;
    std::vector<std::string> envpTexts;
    std::vector<char *> argv;
    std::vector<char *> envp;
    // Built in the parent before fork(), so the child inherits ready vectors and only hands their
    // data() to execve.
    explicit Vectors(const Command &command)
        : argvTexts(command.argv), envpTexts(command.environment),
          argv(child_process::pointer_vector(argvTexts)),
          envp(child_process::pointer_vector(envpTexts)) {}
};

// An empty path means the stream is discarded; both run() and start_traced open the result with
// O_TRUNC, so an existing file is emptied first.
std::string output_path(const std::filesystem::path &file) {
    return file.empty() ? std::string(kNullDevice) : file.string();
}

// A rusage time of 2 s and 500000 µs gives 2.5.
double seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// A program ended by a signal has no exit status and yields -1, the same value Timing and
// Inspection hold by default.
int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's side of inspect(): its streams, then the traced program.
[[noreturn]] void start_traced(const Command &command, const Vectors &vectors) {
    const int in = ::open(kNullDevice, O_RDONLY);
    const int out =
        ::open(output_path(command.standard_output).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err =
        ::open(output_path(command.standard_error).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Any failed open, dup2 or PTRACE_TRACEME ends the child before execve; PTRACE_TRACEME comes
    // last, so the next stop the parent sees is the one execve causes.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
        ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        ::_exit(kExecFailed);
    }
    ::execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
    ::_exit(kExecFailed);
}

// Returns the number of a "Name:   value kB" line; the colon check keeps a field from matching a
// longer name that starts with it, and 0 comes back when the file cannot be read or lacks the
// field.
uint64_t status_field_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoull(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// /proc/PID/smaps: a header line per mapping ("start-end perms offset dev
// inode   name"), then "Key: value kB" lines.
std::vector<Mapping> read_mappings(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<Mapping> mappings;
    std::string line;
    while (std::getline(in, line)) {
        // A header's dash, inside the hexadecimal range, comes before the first space, and its
        // first colon lies in the device field after it; a "Rss:   12 kB" line has no dash, so it
        // is never taken for a header.
        const size_t dash = line.find('-');
        const size_t space = line.find(' ');
        const bool header = dash != std::string::npos && space != std::string::npos &&
                            dash < space && line.find(':') > space;
        if (header) {
            Mapping m;
            // Both ends are hexadecimal: "7f00-7f10" gives 0x7f00 and 0x7f10.
            m.start = std::stoull(line.substr(0, dash), nullptr, 16);
            m.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            std::istringstream fields(line.substr(space));
            std::string perms;
            std::string offset;
            std::string device;
            std::string inode;
            fields >> perms >> offset >> device >> inode;
            // Whatever follows the inode, leading blanks skipped, is the name; an anonymous
            // mapping has none and keeps its empty name.
            std::getline(fields >> std::ws, m.name);
            mappings.push_back(m);
        } else if (line.starts_with("Rss:") && !mappings.empty()) {
            // Belongs to the last header read; stoull skips the blanks after "Rss:" and stops at "
            // kB".
            mappings.back().rss_kib = std::stoull(line.substr(4));
        }
    }
    return mappings;
}

// With PTRACE_O_TRACESYSGOOD a system-call stop reports SIGTRAP with 0x80 set, which tells it
// apart from a SIGTRAP the program receives.
bool is_syscall_stop(int status) {
    return WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80);
}

// The event number sits above the signal in status >> 8, so only a PTRACE_EVENT_EXIT stop matches.
bool is_exit_stop(int status) {
    return WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
}

} // namespace

// Standard input is inherited, not redirected; the clock starts before the spawn, so wall time
// includes starting the program, and CPU time is user plus system time reported when the child is
// reaped.
Timing run(const Command &command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = output_path(command.standard_output);
    const std::string err = output_path(command.standard_error);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        child_process::spawn(pid, command.argv[0], command.argv, command.environment, actions);
    posix_spawn_file_actions_destroy(&actions);
    // The result is treated as an error number, not as errno, so strerror takes it directly.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + command.argv[0] + ": " + std::strerror(spawned));
    }
    rusage usage{};
    const int status = child_process::wait_status(pid, &usage);
    if (status < 0) {
        throw std::runtime_error("wait4: " + std::string(std::strerror(errno)));
    }
    const auto end = std::chrono::steady_clock::now();
    Timing t;
    t.exit_code = exit_code_of(status);
    t.wall_seconds = std::chrono::duration<double>(end - start).count();
    t.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return t;
}

Inspection inspect(const Command &command) {
    const Vectors vectors(command);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (pid == 0) {
        start_traced(command, vectors);
    }
    Inspection result;
    int status = 0;
    // The first stop is the one after execve.
    if (::waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) {
        throw std::runtime_error("cannot trace " + command.argv[0]);
    }
    // TRACESYSGOOD marks system-call stops, TRACEEXIT stops the program at its exit while /proc
    // still shows its memory, and EXITKILL ends it if the bench dies; on failure the child is
    // killed and reaped before throwing.
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(options)) != 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        throw std::runtime_error("ptrace: " + std::string(std::strerror(errno)));
    }
    // A signal that stopped the program is handed back on the next resume and then cleared, so it
    // arrives once; 0 resumes without one.
    int deliver = 0;
    // Each PTRACE_SYSCALL runs the program to its next system-call entry or exit, exit event,
    // signal or end.
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid, nullptr,
                 reinterpret_cast<void *>(static_cast<long>(deliver)));
        deliver = 0;
        if (::waitpid(pid, &status, 0) < 0) {
            throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        // Every call stops twice, at entry and at exit; counting entry stops only counts one write
        // once.
        if (is_syscall_stop(status)) {
            __ptrace_syscall_info info{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info),
                         &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                ++result.calls[info.entry.nr];
                // Only write() on descriptor 1 counts here; other calls that write there appear in
                // calls alone.
                if (info.entry.nr == SYS_write && info.entry.args[0] == STDOUT_FILENO) {
                    ++result.standard_output_writes;
                }
            }
        } else if (is_exit_stop(status)) {
            // At the exit stop the process still exists, so VmHWM gives its peak resident memory
            // and smaps its last mappings; the loop then resumes it to its real end.
            result.peak_rss_kib = status_field_kib(pid, "VmHWM");
            result.mappings = read_mappings(pid);
        } else if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP) {
            // Stops that report SIGTRAP are kept from the program.
            deliver = WSTOPSIG(status); // the program's own signal goes on to it
        }
    }
    // The final status is an exit or a signal, so a killed program gives -1.
    result.exit_code = exit_code_of(status);
    return result;
}

// A linear search of a fixed table of this platform's SYS_ numbers; a number not listed, such as
// 999, comes back as "syscall 999".
std::string system_call_name(uint64_t number) {
    struct Name {
        long number;
        const char *name;
    };
    // The size must grow with each added entry, since more initializers than 34 do not compile.
    static constexpr std::array<Name, 34> kNames = {{
        {SYS_read, "read"},
        {SYS_write, "write"},
        {SYS_open, "open"},
        {SYS_openat, "openat"},
        {SYS_close, "close"},
        {SYS_fstat, "fstat"},
        {SYS_newfstatat, "newfstatat"},
        {SYS_statx, "statx"},
        {SYS_lseek, "lseek"},
        {SYS_pread64, "pread64"},
        {SYS_ioctl, "ioctl"},
        {SYS_mmap, "mmap"},
        {SYS_munmap, "munmap"},
        {SYS_mprotect, "mprotect"},
        {SYS_brk, "brk"},
        {SYS_access, "access"},
        {SYS_faccessat, "faccessat"},
        {SYS_faccessat2, "faccessat2"},
        {SYS_fcntl, "fcntl"},
        {SYS_ftruncate, "ftruncate"},
        {SYS_getdents64, "getdents64"},
        {SYS_getrandom, "getrandom"},
        {SYS_clock_gettime, "clock_gettime"},
        {SYS_nanosleep, "nanosleep"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_rt_sigaction, "rt_sigaction"},
        {SYS_rt_sigprocmask, "rt_sigprocmask"},
        {SYS_arch_prctl, "arch_prctl"},
        {SYS_set_tid_address, "set_tid_address"},
        {SYS_set_robust_list, "set_robust_list"},
        {SYS_rseq, "rseq"},
        {SYS_prlimit64, "prlimit64"},
        {SYS_exit_group, "exit_group"},
        {SYS_execve, "execve"},
    }};
    for (const Name &n : kNames) {
        if (static_cast<uint64_t>(n.number) == number) {
            return n.name;
        }
    }
    return "syscall " + std::to_string(number);
}

} // namespace bench
