// A failure ends the run: it carries the message and the exit status up to
// the entry, where one helper prints it and sets the status.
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

// Runs a program's body and returns its exit status: the body's own, or the
// status of the failure that ended it, after printing the failure's message
// on its stream. A console that could not be written is a failure too.
int run_reporting_failures(int (*body)(int argc, char** argv), int argc, char** argv);
