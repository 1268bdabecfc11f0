#pragma once

// The running system's uname answer, read in one place so that every query of the kernel
// release and machine name sees the same answer, and a test can put a release of its choosing
// in front of the code under test.

#include <optional>
#include <string>

struct UnameRecord {
    std::string release;  // e.g. "4.18.0-305.el8.x86_64"
    std::string machine;  // e.g. "x86_64"
};

// Fills OUT with the release and machine of uname (or of the replacement in force). False, with
// OUT unchanged, when uname fails (or the replacement says it fails).
bool ReadUname(UnameRecord& out);

// Makes ReadUname answer RECORD (nullopt: uname again); FAILS makes it answer false. For tests.
void SetUnameReplacement(std::optional<UnameRecord> record, bool fails = false);
