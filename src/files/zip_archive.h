#pragma once

// The ZIP reader: opens the archive carried in the ".zip" section of an ELF file (the setup
// program itself, the packages bundle), or a plain ZIP, or a ZIP appended to any file, as a
// read-only flat directory. Members open by name (ASCII case and "\" versus "/" ignored) or
// through the directory's iterator, as forward-only streams that inflate stored or deflated
// data and check its CRC-32 on the read that reaches the end. There is no writer; ZIP64,
// multi-disk archives and encryption are not read.
//
// Threads: the directory, its iterators and identifiers read only the central directory held in
// memory; members of one archive may be read from different threads at once (the shared file is
// read under the archive's lock). One member object is used by one thread at a time. Iterators
// and identifiers must not outlive the last directory or member of their archive.

#include "files/dir.h"
#include "files/file.h"

// Takes the file over (it is destroyed with the archive, or at once when opening fails) and
// returns the archive as an owned si_dir, or null when the file holds no readable archive (the
// reason is not handed back). The file must support Read, Rewind, Size and Seek.
i_dir* OpenZipArchive(ri_file* file);
