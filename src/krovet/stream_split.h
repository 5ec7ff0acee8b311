// The cut of standard input ("krovet --name NAME - SIZE"): the same
// sections, byte for byte, as the cut of a file called NAME holding the
// same bytes, written while the input is read, with no more of it held in
// memory than a block.
#pragma once

#include <cstdint>

#include "krovet/split.h"

// Cuts standard input into the job's sections in the current directory
// and reports each. The last section's number is in every header and
// known only at the end: each header is written once more then. Where a
// longer number leaves less room for the payloads (unaligned sections),
// the sections written so far are cut again from their own payloads. With
// recovery sections, whose sizes follow from the input's length, the
// input is first read to its end into scratch files. More than
// `section_limit` sections fail the cut, as a file needing them would.
void split_stream(const SplitJob& job, int64_t section_limit = INT32_MAX);
