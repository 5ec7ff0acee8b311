// Times two shell commands in turn (A B A B ...) and reports each one's
// median wall time and peak memory, and the median of the A/B time ratios.
//   compare RUNS 'COMMAND A' 'COMMAND B' ['PREPARE']
// PREPARE, untimed, runs before every timed run (to remove old outputs, say).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Sample {
    double seconds;
    long peak_kib;
};

std::string prepare;

void run_untimed(const std::string& command)
{
    if (command.empty()) return;
    const int status = std::system(command.c_str());
    if (status != 0) {
        std::fprintf(stderr, "preparation failed (status %d): %s\n", status, command.c_str());
        std::exit(2);
    }
}

Sample run(const std::string& command)
{
    run_untimed(prepare);
    // Each run starts with no dirty pages left by the one before, so that
    // neither command pays for the other's writeback.
    sync();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        std::exit(2);
    }
    const auto stop = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "command failed (status %d): %s\n", status, command.c_str());
        std::exit(2);
    }
    return {std::chrono::duration<double>(stop - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: compare RUNS 'COMMAND A' 'COMMAND B' ['PREPARE']\n");
        return 2;
    }
    if (argc == 5) prepare = argv[4];
    const int runs = std::max(1, std::atoi(argv[1]));
    const std::string a = argv[2];
    const std::string b = argv[3];
    run(a);  // warm the page cache for both
    run(b);
    std::vector<double> times_a, times_b, ratios;
    long peak_a = 0, peak_b = 0;
    for (int k = 0; k < runs; ++k) {
        const Sample sa = run(a);
        const Sample sb = run(b);
        times_a.push_back(sa.seconds);
        times_b.push_back(sb.seconds);
        ratios.push_back(sa.seconds / sb.seconds);
        peak_a = std::max(peak_a, sa.peak_kib);
        peak_b = std::max(peak_b, sb.peak_kib);
    }
    std::printf("  A: %-60s median %.3f s, peak %.1f MiB\n", a.c_str(), median(times_a), peak_a / 1024.0);
    std::printf("  B: %-60s median %.3f s, peak %.1f MiB\n", b.c_str(), median(times_b), peak_b / 1024.0);
    std::printf("  time ratio A/B: median %.3f (min %.3f, max %.3f) over %d runs\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                runs);
    return 0;
}
