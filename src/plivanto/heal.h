// --heal: makes a set whole again. The file is rebuilt from the set and its
// recovery sections into a scratch file first; then every data section and
// every recovery section is worked out from it byte for byte as krovet
// wrote it, and each file of the set that differs, or is missing, is
// written anew under a temporary name, read back and compared, and given
// its name with the others, or none is. What stood under such a name is
// kept beside as NAME.damaged; a file that is already right is never
// touched.
#pragma once

// Heals the set whose first section (or one of its recovery sections) is
// `named`, in the current directory. Returns the exit status: 0 when every
// file of the set is there and verified.
int do_heal(const char* named);
