// Runs a built program in a scratch directory and captures what it did.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;                           // standard input
    bool input_from_pipe = false;                // standard input is a pipe `input` is written into, then closed
    bool close_input = false;                    // start with standard input closed
    bool close_output = false;                   // start with standard output closed
    std::optional<long long> file_size_limit;    // RLIMIT_FSIZE in bytes
    std::optional<long long> open_files_limit;   // RLIMIT_NOFILE
    bool output_to_full_disk = false;            // standard output is /dev/full
    bool as_nobody = false;                      // drop root's rights (uid and gid 65534)
    // When set, standard input is a pipe: once `prompt` shows on standard
    // output, `at_prompt` runs, then `input` is written and the pipe closed.
    std::string prompt = {};
    std::function<void()> at_prompt = {};
};

// A temporary directory, removed with everything in it when dropped.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    void make_dir(const std::string& name) const;
    // The names of what the directory holds, sorted.
    std::vector<std::string> names() const;

private:
    std::string path_;
};

// True when the programs under test are the Windows ones, run by wine.
inline bool under_wine()
{
    return std::string(PLIVANTO_RUNNER).size() > 0;
}

// Skips a test that relies on what only Linux offers, saying why.
#define SKIP_UNDER_WINE(why)                                         \
    do {                                                            \
        if (under_wine()) GTEST_SKIP() << "not under wine: " << why; \
    } while (false)

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& directory, const RunOptions& options = {});

inline RunResult run_plivanto(const ScratchDir& dir, const std::vector<std::string>& args,
                              const RunOptions& options = {})
{
    return run_program(PLIVANTO_BINARY, args, dir.path(), options);
}

// Every byte value from 0 to 255, `rounds` times over.
std::string all_byte_values(int rounds = 1);

inline RunResult run_krovet(const ScratchDir& dir, const std::vector<std::string>& args,
                            const RunOptions& options = {})
{
    return run_program(KROVET_BINARY, args, dir.path(), options);
}

// A temporary file holding `bytes`, open for reading from its start;
// removed when dropped.
class TempFile {
public:
    explicit TempFile(const std::string& bytes);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Options that only type an answer at the prompt.
inline RunOptions typing(const std::string& input)
{
    RunOptions options;
    options.input = input;
    return options;
}
