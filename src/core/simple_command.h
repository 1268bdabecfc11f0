#pragma once

// The shell-free form of a command line: a line that is one simple command (assignments,
// words, and at its end redirections that change nothing for the child or join its error
// output to its standard output) runs the same program with the same arguments, environment
// and handles when started directly, and saves the shell a run of many tools would start for
// each. Nothing here starts or logs anything.

#include <string>
#include <string_view>
#include <vector>

namespace Common {

struct SimpleCommand {
    std::vector<std::string> args;         // the program and its arguments, never empty
    std::vector<std::string> environment;  // "NAME=value" of the leading assignments, in order
    bool stderrToStdout = false;           // the line ends with "2>&1"
    std::string directory;                 // the line begins with "cd DIRECTORY &&", or empty
    std::vector<int> toNull;               // the KEPT handles the line puts on "/dev/null"
};

// Reads LINE as "/bin/bash -c" would when it is a simple command made only of blanks, plain
// words (letters, digits and _ @ % + = : , . / -), single-quoted texts and backslash escapes,
// led by NAME=value assignments and ended by ">/dev/null", "1>/dev/null", "2>/dev/null" and a
// last "2>&1". A redirection to /dev/null is taken only for a handle the child gets on
// "/dev/null" anyway (not among PIPED, the child descriptors connected to pipes). False, with
// OUT unspecified, for anything else: other characters, an empty command, a program that is a
// shell keyword or builtin, an assignment to PATH, or a word that would be expanded. The command
// may follow "cd DIRECTORY &&" for an absolute DIRECTORY without a ".." part (where the shell's
// own way of taking it, CDPATH or a symbolic link's parent, cannot differ): it names the child's
// working directory. Whether it can be entered is the caller's to check. A redirection to
// "/dev/null" of one of KEPT (the parent's own handles, which the child would otherwise get) is
// taken too and named in OUT.toNull, for the caller to give the child "/dev/null" there.
bool ParseSimpleCommand(std::string_view line, const std::vector<int>& piped, SimpleCommand& out,
                        const std::vector<int>& kept = {});

}  // namespace Common
