#include "support/terminal_runner.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/program_runner.h"

namespace {

// Reads what `fd` has now onto `into`; false at its end.
bool take(int fd, std::string& into)
{
    char bytes[4096];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n <= 0) return false;
    into.append(bytes, static_cast<size_t>(n));
    return true;
}

// wine's console puts the terminal in raw mode only once the program
// reads: typed before, the answer's CR would reach it as LF, which it does
// not take for Enter. A terminal of Linux's own takes the answer at once.
bool ready_for_typing(int terminal, bool console)
{
    termios mode{};
    return !console || (::tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ICANON) == 0);
}

// Writes a run's piped input, its tail once resumed, on a thread of its
// own while the terminal is read; a program that stops reading ends the
// writing (SIGPIPE is held back from this thread alone, so the write
// fails instead).
class Feeder {
public:
    Feeder(const TerminalOptions& options, int into) : options_(options)
    {
        thread_ = std::thread([this, into] { feed(into); });
    }
    ~Feeder()
    {
        resume();
        thread_.join();
    }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    void resume()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        resumed_ = true;
        changed_.notify_all();
    }

private:
    // False once the pipe takes no more.
    bool write_up_to(int into, size_t end)
    {
        while (done_ < end) {
            const ssize_t n = ::write(into, options_.piped_input.data() + done_, end - done_);
            if (n <= 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done_ += static_cast<size_t>(n);
        }
        return true;
    }

    void feed(int into)
    {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        if (write_up_to(into, std::min(options_.held_after, options_.piped_input.size()))) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return resumed_; });
            lock.unlock();
            write_up_to(into, options_.piped_input.size());
        }
        ::close(into);
    }

    const TerminalOptions& options_;
    size_t done_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool resumed_ = false;
    std::thread thread_;
};

}  // namespace

TerminalRun at_terminal(const std::string& program, const std::vector<std::string>& args,
                        const std::string& directory, const TerminalOptions& options)
{
    std::vector<std::string> words{program};
    const bool console = under_wine() && program.ends_with(".exe");
    if (console) words.insert(words.begin(), PLIVANTO_RUNNER);
    words.insert(words.end(), args.begin(), args.end());
    int error_pipe[2] = {-1, -1};
    if (options.error_to_pipe && ::pipe(error_pipe) != 0) throw std::runtime_error("pipe failed");
    const bool piped = !options.piped_input.empty();
    int input_pipe[2] = {-1, -1};
    if (piped && ::pipe(input_pipe) != 0) throw std::runtime_error("pipe failed");

    int terminal = -1;
    winsize size{24, 80, 0, 0};
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (child < 0) throw std::runtime_error("forkpty failed");
    if (child == 0) {
        if (options.error_to_pipe &&
            (::dup2(error_pipe[1], 2) < 0 || ::close(error_pipe[0]) != 0 || ::close(error_pipe[1]) != 0)) {
            ::_exit(122);
        }
        if (piped && (::dup2(input_pipe[0], 0) < 0 || ::close(input_pipe[0]) != 0 || ::close(input_pipe[1]) != 0)) {
            ::_exit(123);
        }
        if (::chdir(directory.c_str()) != 0) ::_exit(120);
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(124);
    }
    if (options.error_to_pipe) ::close(error_pipe[1]);
    std::optional<Feeder> feeder;
    if (piped) {
        ::close(input_pipe[0]);
        feeder.emplace(options, input_pipe[1]);
    }

    TerminalRun run;
    bool answered = options.prompt.empty();
    bool terminal_open = true;
    bool pipe_open = options.error_to_pipe;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (terminal_open && std::chrono::steady_clock::now() < give_up) {
        pollfd ready[2] = {{terminal, POLLIN, 0}, {error_pipe[0], POLLIN, 0}};
        if (::poll(ready, pipe_open ? 2 : 1, 100) > 0) {
            if (ready[0].revents != 0) terminal_open = take(terminal, run.shown);
            if (pipe_open && ready[1].revents != 0) pipe_open = take(error_pipe[0], run.piped);
        }
        if (feeder && run.shown.find(options.resume_once) != std::string::npos) feeder->resume();
        if (!answered && run.shown.find(options.prompt) != std::string::npos && ready_for_typing(terminal, console)) {
            EXPECT_EQ(::write(terminal, options.answer.data(), options.answer.size()),
                      static_cast<ssize_t>(options.answer.size()));
            answered = true;
        }
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);  // still running when the test gave up
        ::waitpid(child, &status, 0);
    }
    feeder.reset();
    // What the program wrote last; bounded, should a process it started
    // still hold the pipe.
    for (pollfd ready{error_pipe[0], POLLIN, 0}; pipe_open && ::poll(&ready, 1, 1000) > 0;) {
        pipe_open = take(error_pipe[0], run.piped);
    }
    if (options.error_to_pipe) ::close(error_pipe[0]);
    ::close(terminal);
    return run;
}
