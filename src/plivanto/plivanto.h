// plivanto's entry: the command line, the usage line and the help text.
#pragma once

// Runs the program as `main` would and returns the exit status; a failure
// anywhere below is reported here.
int plivanto_main(int argc, char** argv);

// The usage line.
void help();
// The help text.
void extra();
// What --help adds to the help text: the options since v1.0.
void newer_options();
