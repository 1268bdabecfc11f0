#pragma once

// Whether root may trust what a path given on the command line holds: a file or directory that
// another user can change (or replace, through a directory above it) would let that user choose
// what root reads, imports or runs. Trusted is: owned by root (or by the user running the
// program), not writable by group or others (a directory may be, with the sticky bit), and every
// directory above it the same. Nothing here logs or throws.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

struct PathTrust {
    enum Problem {
        kTrusted,
        kWrongKind,         // not a regular file (or not a directory) at all
        kOtherOwner,        // owned by another user
        kWritableByOthers,  // group- or world-writable (a directory: without the sticky bit)
        kChangeableAbove,   // a directory above it is one of the two above
        kUnreadable,        // a directory above it could not be looked at (error)
    };
    Problem problem = kTrusted;
    // The kind it had to be.
    bool directory = false;
    // What is at fault: the path itself, or the directory above it.
    std::string where;
    struct stat info {};
    int error = 0;
};

// The kind of file MODE gives, in words: "regular file", "directory", "FIFO", "character
// device", "block device", "socket", "symbolic link" or "file of an unknown kind".
const char* FileKindText(mode_t mode);

// What makes the object that INFO describes at PATH (absolute, as realpath gives it) one root
// cannot trust; DIRECTORY says which kind it must be.
PathTrust CheckTrustedPath(const std::string& path, const struct stat& info, bool directory);

// The message that refuses the path given with OPTION ("--tmp-dir", say) for TRUST's reason, in
// the local form; "" for a trusted path.
std::string UntrustedPathText(const char* option, const std::string& path, const PathTrust& trust);
