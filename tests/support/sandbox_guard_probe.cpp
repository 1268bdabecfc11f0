// A guarded test program for the sandbox guard's test: each case that runs appends its name to
// the file $GUARD_RECORD. GuardedTest's cases count as writing fixed system paths.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

void Record(const char* name) {
    const char* record = std::getenv("GUARD_RECORD");
    ASSERT_NE(record, nullptr);
    std::ofstream(record, std::ios::app) << name << "\n";
}

TEST(GuardedTest, Writes) {
    Record("guarded");
}

TEST(OpenTest, Reads) {
    Record("open");
}

}  // namespace
