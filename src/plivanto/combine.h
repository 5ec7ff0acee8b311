// The combining driver: rebuilds the original file from its sections.
#pragma once

// Reads the first section named by state.infilename, creates the output its
// header names and appends every section's payload to it.
void do_combine();

