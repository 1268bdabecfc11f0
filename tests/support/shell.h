#pragma once

// What a shell command prints, for tests that compare with real tools.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace TestSupport {

// The standard output of `command` run by /bin/sh; a test failure when it exits non-zero.
inline std::string ShellOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

}  // namespace TestSupport
