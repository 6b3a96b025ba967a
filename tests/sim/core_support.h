// Helpers of the simulator core's tests: a temporary folder, and a child
// process whose exit code and output streams are collected.
#ifndef ZIRNSIM_TESTS_CORE_SUPPORT_H
#define ZIRNSIM_TESTS_CORE_SUPPORT_H

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <vector>

extern char **environ;

namespace zirnsim::test_support {

// A fresh folder under the temporary directory, removed with its contents.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zirnsim-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    [[nodiscard]] const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a path) with the environment plus `extra`
// ("NAME=VALUE", replacing a variable of the same name), standard input
// from /dev/null and both output streams into files of `scratch`.
inline Outcome run_process(const std::vector<std::string> &argv,
                           const std::vector<std::string> &extra,
                           const std::filesystem::path &scratch) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto &x : extra) {
            replaced = replaced || entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    auto pointers = [](std::vector<std::string> &strings) {
        std::vector<char *> p;
        for (auto &s : strings) {
            p.push_back(s.data());
        }
        p.push_back(nullptr);
        return p;
    };
    std::vector<std::string> args = argv;
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env);
    const auto out_file = scratch / "stdout";
    const auto err_file = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                                      env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (spawned != 0) {
        outcome.err = "cannot start " + args[0];
        return outcome;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = read_file(out_file);
    outcome.err = read_file(err_file);
    return outcome;
}

} // namespace zirnsim::test_support

#endif // ZIRNSIM_TESTS_CORE_SUPPORT_H
