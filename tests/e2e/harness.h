// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// End-to-end harness: a rack folder and image files in a temporary directory,
// and the real setzirn binary run under the simulator with its exit code,
// standard output and standard error captured apart.
#ifndef SETZIRN_TESTS_E2E_HARNESS_H
#define SETZIRN_TESTS_E2E_HARNESS_H

#include "audit.h"
#include "board.h"
#include "build_paths.h"
#include "child_process.h"
#include "rack.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace e2e {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::ostream &operator<<(std::ostream &os, const RunResult &r) {
    return os << "exit " << r.exitCode << "\n--- stdout ---\n"
              << r.out << "\n--- stderr ---\n"
              << r.err;
}

// No child reaches the machine's own system bus, whose logind an update
// would ask for a shutdown inhibitor: the tool finds no bus, unless
// `extraEnv` names one of the test's own.
inline constexpr std::string_view SYSTEM_BUS_VARIABLE = "DBUS_SYSTEM_BUS_ADDRESS=";
inline constexpr std::string_view NO_SYSTEM_BUS =
    "unix:path=/nonexistent/setzirn-tests/system_bus_socket";

// The environment of this process with `extraEnv` (NAME=VALUE) in place of
// the entries of the same names.
inline std::vector<std::string> child_environment(std::vector<std::string> extraEnv) {
    bool busNamed = false;
    for (const auto &extra : extraEnv) {
        busNamed = busNamed || extra.starts_with(SYSTEM_BUS_VARIABLE);
    }
    if (!busNamed) {
        extraEnv.push_back(std::string(SYSTEM_BUS_VARIABLE) + std::string(NO_SYSTEM_BUS));
    }
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &extra : extraEnv) {
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

// Spawns argv[0] = `argv0` with `args` and the environment, standard input
// from /dev/null; `actions` say where its output goes, `attributes` (when
// given) its process group and signals. -1 when it cannot.
inline pid_t spawn_process(const std::string &program, const std::string &argv0,
                           const std::vector<std::string> &args,
                           const std::vector<std::string> &extraEnv,
                           posix_spawn_file_actions_t &actions,
                           const posix_spawnattr_t *attributes = nullptr) {
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = 0;
    if (child_process::spawn(pid, program, std::move(argv), child_environment(extraEnv), actions,
                             attributes) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return -1;
    }
    return pid;
}

// The exit code of a child, or 128 + the signal that ended it, as a shell
// tells them.
inline int wait_exit_code(pid_t pid) {
    const int status = child_process::wait_status(pid);
    if (status < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What becomes of a child's standard output.
enum class Stdout : uint8_t {
    Captured,
    ReaderGone, // a pipe whose reader has gone away, as after `| head -3`
};

// Runs argv[0] = `program` with `args`, adding `extraEnv` (NAME=VALUE) to the
// environment, and collects both output streams.
inline RunResult run_process(const std::string &program, const std::string &argv0,
                             const std::vector<std::string> &args,
                             const std::vector<std::string> &extraEnv,
                             Stdout output = Stdout::Captured) {
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    if (output == Stdout::ReaderGone) {
        close(outPipe[0]);
        outPipe[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (outPipe[0] >= 0) {
        posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    }
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    const pid_t pid = spawn_process(program, argv0, args, extraEnv, actions);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult result;
    if (pid < 0) {
        if (outPipe[0] >= 0) {
            close(outPipe[0]);
        }
        close(errPipe[0]);
        return result;
    }
    std::array<pollfd, 2> fds = {pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
    std::array<std::string *, 2> sinks = {&result.out, &result.err};
    int open = outPipe[0] >= 0 ? 2 : 1;
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    result.exitCode = wait_exit_code(pid);
    return result;
}

// What becomes of a started child's process group.
enum class ProcessGroup : uint8_t {
    Inherited,
    // A group of its own, led by the child. Its parent, this process, is in
    // another group of the same session, so the group is not orphaned: the
    // kernel delivers Ctrl-Z's SIGTSTP (and SIGTTIN, SIGTTOU) to it as to a
    // job of an interactive shell, where it drops them for an orphaned one.
    OwnGroup,
};

// Starts `program` without waiting for it, its output going to two files.
inline pid_t start_process(const std::string &program, const std::string &argv0,
                           const std::vector<std::string> &args,
                           const std::vector<std::string> &extraEnv,
                           const std::filesystem::path &outFile,
                           const std::filesystem::path &errFile,
                           ProcessGroup group = ProcessGroup::Inherited) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (group == ProcessGroup::OwnGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    const pid_t pid = spawn_process(program, argv0, args, extraEnv, actions, &attributes);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Environment that puts the simulator in place of the board driver. A
// sanitizer runtime, when the build has one, must be the first library.
inline std::string simulator_preload() {
    const std::string prefix = build_paths::kPreloadFirst;
    return prefix.empty() ? std::string(build_paths::kZirnsimLib)
                          : prefix + ":" + build_paths::kZirnsimLib;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// What a run must leave as it was of an image file: its contents (regular
// files only: reading a FIFO would wait for a writer) and its times.
struct FileSnapshot {
    bool regular = false;
    std::vector<uint8_t> bytes;
    timespec modified{};
    timespec changed{};
};

inline std::optional<FileSnapshot> snapshot_file(const std::filesystem::path &path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    FileSnapshot snapshot;
    snapshot.regular = S_ISREG(status.st_mode);
    if (snapshot.regular) {
        snapshot.bytes = read_file(path);
    }
    snapshot.modified = status.st_mtim;
    snapshot.changed = status.st_ctim;
    return snapshot;
}

inline bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A temporary directory holding a rack folder ("rack") and image files.
//
// The tool never writes an image file: Workspace takes note of every image it
// makes (and of every file given to guard()), and after each setzirn() run
// checks that their contents and their modification and status-change
// times are as they were.
class Workspace {
  public:
    Workspace() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "setzirn-e2e-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
    }
    ~Workspace() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    [[nodiscard]] const std::filesystem::path &dir() const { return dir_; }
    [[nodiscard]] std::filesystem::path rack_dir() const { return dir_ / "rack"; }
    [[nodiscard]] std::filesystem::path trace_file() const { return dir_ / "trace.txt"; }

    // A new rack in place of any earlier one.
    void make_rack(const std::vector<zirnsim::BoardSpec> &boards) {
        std::filesystem::remove_all(rack_dir());
        zirnsim::create_rack(rack_dir(), boards);
    }

    // A sample image carrying `moduleId` ("TL12"), of the size the tool
    // expects for `boardType`, or of `size` bytes.
    std::string image(const std::string &name, uint32_t boardType, const std::string &moduleId,
                      std::optional<size_t> size = std::nullopt) {
        std::vector<uint8_t> bytes(size.value_or(zirnsim::kImageSize.at(boardType)));
        zirnsim::fill_image(bytes, zirnsim::module_id_from_text(moduleId));
        const auto path = dir_ / name;
        write_file(path, bytes);
        guard(path);
        return path.string();
    }

    // Takes note of a file as it is now, for the check after every run.
    void guard(const std::filesystem::path &file) {
        const auto snapshot = snapshot_file(file);
        if (snapshot) {
            guarded_[file] = *snapshot;
        } else {
            ADD_FAILURE() << "cannot guard " << file << ": it does not exist";
        }
    }

    void expect_guarded_files_unchanged() const {
        for (const auto &[file, before] : guarded_) {
            const auto after = snapshot_file(file);
            if (!after) {
                ADD_FAILURE() << "the run removed " << file;
                continue;
            }
            EXPECT_TRUE(after->bytes == before.bytes) << "the run changed the contents of " << file;
            EXPECT_TRUE(same_time(after->modified, before.modified))
                << "the run changed the modification time of " << file;
            EXPECT_TRUE(same_time(after->changed, before.changed))
                << "the run changed the status of " << file;
        }
    }

    // Runs setzirn (argv[0] "setzirn") under the simulator with this rack;
    // without a rack folder no board node exists, as with no driver loaded.
    RunResult setzirn(const std::vector<std::string> &args, bool trace = false,
                      Stdout output = Stdout::Captured) const {
        RunResult result =
            run_process(build_paths::kSetzirn, "setzirn", args, setzirn_environment(trace), output);
        expect_guarded_files_unchanged();
        return result;
    }

    // Starts setzirn the same way without waiting for it; its output goes to
    // `name`.out and `name`.err in the folder.
    [[nodiscard]] pid_t start_setzirn(const std::vector<std::string> &args, const std::string &name,
                                      ProcessGroup group = ProcessGroup::Inherited) const {
        return start_process(build_paths::kSetzirn, "setzirn", args, setzirn_environment(false),
                             dir_ / (name + ".out"), dir_ / (name + ".err"), group);
    }

    [[nodiscard]] std::vector<std::string> setzirn_environment(bool trace) const {
        std::vector<std::string> env = {"LD_PRELOAD=" + simulator_preload()};
        if (std::filesystem::exists(rack_dir())) {
            env.push_back("ZIRNSIM_RACK=" + rack_dir().string());
        }
        if (trace) {
            env.push_back("ZIRNSIM_TRACE=" + trace_file().string());
        }
        env.insert(env.end(), environment.begin(), environment.end());
        return env;
    }

    // NAME=VALUE entries that every run of setzirn gets on top of the
    // simulator's (a state folder of the test's choosing, for instance).
    std::vector<std::string> environment;

    [[nodiscard]] std::vector<zirnsim::TraceRecord> trace() const {
        return zirnsim::read_trace_file(trace_file());
    }

    // What the runs on the rack wrote to the system log, oldest first.
    [[nodiscard]] std::vector<zirnsim::AuditLine> audit_log() const {
        std::vector<zirnsim::AuditLine> records;
        for (const std::string &line : zirnsim::read_audit_log(rack_dir())) {
            const auto parsed = zirnsim::parse_audit_line(line);
            if (!parsed) {
                ADD_FAILURE() << "not a system log line: " << line;
                continue;
            }
            records.push_back(*parsed);
        }
        return records;
    }

  private:
    std::filesystem::path dir_;
    std::map<std::filesystem::path, FileSnapshot> guarded_;
};

// Gives a simulated board's node (its memory file) a group that an operator
// may be told to join: root's group never is. Files that a test running as
// root makes belong to root's group, so they are given the first group of
// the system that is not root's; other users' files have their own group.
inline void give_node_an_operators_group(const Workspace &workspace, uint8_t index) {
    if (geteuid() != 0) {
        return;
    }
    setgrent();
    const group *entry = nullptr;
    while ((entry = getgrent()) != nullptr && entry->gr_gid == 0) {
    }
    const gid_t gid = entry != nullptr ? entry->gr_gid : 54321;
    endgrent();
    ASSERT_EQ(chown(zirnsim::board_memory_file(workspace.rack_dir(), index).c_str(),
                    static_cast<uid_t>(-1), gid),
              0);
}

inline zirnsim::BoardSpec board(uint8_t index, uint32_t type,
                                std::array<const char *, 4> modules = {"SC10", "TL12", "SI11",
                                                                       "PW10"}) {
    zirnsim::BoardSpec spec;
    spec.index = index;
    spec.type = type;
    for (size_t slot = 0; slot < 4; ++slot) {
        spec.modules[slot] = zirnsim::module_id_from_text(modules[slot]);
    }
    return spec;
}

} // namespace e2e

#endif // SETZIRN_TESTS_E2E_HARNESS_H
