/*
 * Forks a child that sets up its own standard streams, directory, rights and limits before it
 * becomes the program under test, while the parent supplies the input and waits. Both outputs go
 * to files in a second scratch directory and are read back once the child has ended; only the wait
 * for a prompt reads one earlier. The scratch directory and temporary file classes own what they
 * create on disk and remove it in their destructors.
 */
#include "support/program_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

ScratchDir::ScratchDir()
{
    std::string pattern = (fs::temp_directory_path() / "plivanto-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    // Owner rights come back first, since a directory without them cannot be emptied. The
    // error_code overloads report failure instead of throwing, which a destructor must not do.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const
{
    std::ofstream file(at(name), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + name);
}

std::string ScratchDir::read(const std::string& name) const
{
    std::ifstream file(at(name), std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + name);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

bool ScratchDir::exists(const std::string& name) const
{
    // symlink_status does not follow links, so a dangling symlink still counts as existing.
    return fs::exists(fs::symlink_status(at(name)));
}

void ScratchDir::make_dir(const std::string& name) const
{
    fs::create_directories(at(name));
}

std::vector<std::string> ScratchDir::names() const
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) found.push_back(entry.path().filename().string());
    // Directory iteration has no set order; sorting lets callers compare the list directly.
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// A file that cannot be opened gives an empty string, not an exception: the prompt loop may look
// before the child has created its output file.
std::string slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& directory, const RunOptions& options)
{
    // Captures live outside the directory under test, so they never show
    // up among its files.
    ScratchDir capture;
    const std::string in_path = capture.at("stdin");
    const std::string out_path = capture.at("stdout");
    const std::string err_path = capture.at("stderr");
    capture.write("stdin", options.input);

    std::vector<std::string> words{program};
    // execv runs argv[0], so the runner takes that place and the .exe becomes its first argument.
    if (under_wine() && program.ends_with(".exe")) words.insert(words.begin(), PLIVANTO_RUNNER);
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of `words`, which must not change from here until
    // execv.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const bool interactive = !options.prompt.empty();
    const bool piped = interactive || options.input_from_pipe;
    int pipe_ends[2] = {-1, -1};
    if (piped && ::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");

    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // The child must drop its copy of the write end, or its own standard input would never
        // reach end of file.
        if (piped) ::close(pipe_ends[1]);
        const int in = piped ? pipe_ends[0] : ::open(in_path.c_str(), O_RDONLY);
        const int out = options.output_to_full_disk ? ::open("/dev/full", O_WRONLY)
                                                    : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Each setup failure has its own status from 119 to 124, which a test sees as the run's
        // status. _exit leaves out the exit handlers and stdio buffers copied from the parent.
        if (in < 0 || out < 0 || err < 0) ::_exit(121);
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(122);
        if (options.close_input) ::close(0);
        if (options.close_output) ::close(1);
        // The group goes first: once the uid is given up, the process may no longer change its
        // gid. The capture files are already open, so the lost rights do not affect them.
        if (options.as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(119);
        if (::chdir(directory.c_str()) != 0) ::_exit(120);
        // This limit also binds the captured output, as that goes to regular files.
        if (options.file_size_limit) {
            const auto limit = static_cast<rlim_t>(*options.file_size_limit);
            const rlimit bound{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(123);
        }
        if (options.open_files_limit) {
            const auto limit = static_cast<rlim_t>(*options.open_files_limit);
            const rlimit bound{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &bound) != 0) ::_exit(123);
        }
        ::execv(argv[0], argv.data());
        ::_exit(124);
    }
    if (interactive) {
        ::close(pipe_ends[0]);
        // Bounded wait for the prompt; a program that never asks fails the
        // test on its output instead.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (slurp(out_path).find(options.prompt) == std::string::npos &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Runs before the answer is sent, so what it changes is in place when the program reads
        // on; it runs after a timed-out wait too.
        if (options.at_prompt) options.at_prompt();
        const ssize_t written = ::write(pipe_ends[1], options.input.data(), options.input.size());
        ::close(pipe_ends[1]);
        if (written != static_cast<ssize_t>(options.input.size())) throw std::runtime_error("cannot answer");
    }
    // The input goes in while the program reads it, however long; a program
    // that stops reading ends the writing (SIGPIPE is held back from this
    // thread alone, so the write fails instead).
    std::thread feeder;
    if (options.input_from_pipe && !interactive) {
        ::close(pipe_ends[0]);
        feeder = std::thread([&options, into = pipe_ends[1]] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            // A write may take only part of the bytes, so `done` marks where the next one starts.
            for (size_t done = 0; done < options.input.size();) {
                const ssize_t n = ::write(into, options.input.data() + done, options.input.size() - done);
                if (n <= 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(into);
        });
    }
    int wait_status = 0;
    // The wait comes before the join: when the child ends, the pipe loses its reader, and a feeder
    // still blocked in write gets an error and finishes.
    const pid_t waited = ::waitpid(child, &wait_status, 0);
    if (feeder.joinable()) feeder.join();
    // Thrown only after the join, because destroying a joinable thread terminates the process.
    if (waited != child) throw std::runtime_error("waitpid failed");

    RunResult result;
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

// Three rounds give 768 bytes; zero rounds give an empty string.
std::string all_byte_values(int rounds)
{
    std::string bytes;
    for (int r = 0; r < rounds; ++r) {
        for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

TempFile::TempFile(const std::string& bytes)
{
    std::string pattern = (fs::temp_directory_path() / "plivanto-temp-XXXXXX").string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    // Writing moves the descriptor's offset to the end, so it is set back to 0 for the reader.
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::lseek(fd_, 0, SEEK_SET) != 0) {
        throw std::runtime_error("cannot fill " + path_);
    }
}

TempFile::~TempFile()
{
    ::close(fd_);
    ::unlink(path_.c_str());
}
