// krovet's entry: the command line and its usage and help texts.
#pragma once

// The whole splitter, as `main` runs it; returns the exit status.
int krovet_main(int argc, char** argv);
