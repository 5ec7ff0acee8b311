// What a run tells as it goes when all is well: the output's name, the
// Processing lines, the size, "Done.". With -q none of it is shown; what
// goes wrong, what was mended and the prompt are printed apart, always.
#pragma once

#include <string>

#include "plivanto/new_output.h"

// Printed unless quiet (format() makes the text).
void say(const std::string& text);

// The rule and "Output file size : N" of the rebuilt file so far.
void report_size(const NewOutput& output);
