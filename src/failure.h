// A failure ends the run: it carries the message and the exit status up to
// the entry, which is the one place that prints it and sets the status.
#pragma once

#include <string>

enum class Channel { standard_output, standard_error };

struct Failure {
    int status;
    std::string message;
    Channel channel = Channel::standard_output;
};

// printf-style formatting into a std::string.
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...);

[[noreturn]] void fail(int status, std::string message,
                       Channel channel = Channel::standard_output);

// The two failures every part of the program meets, status 1.
[[noreturn]] void fail_reading(const char* name);
[[noreturn]] void fail_writing(const char* name);

// Standard output keeps its first write error; a report that could not be
// shown is a failure too. Returns the status to exit with.
int finish_console(int status);
