/*
 * Answers with uname's release and machine unless a replacement is set; a mutex guards the
 * replacement, so one thread may set it while another reads.
 */
#include "setup/uname_record.h"

#include <sys/utsname.h>

#include <mutex>
#include <utility>

namespace {

struct Replacement {
    std::optional<UnameRecord> record;
    bool fails = false;
};

std::mutex& ReplacementMutex() {
    // Built on first use, so a call from another static initialiser finds it ready.
    static std::mutex mutex;
    return mutex;
}

Replacement& CurrentReplacement() {
    static Replacement replacement;
    return replacement;
}

}  // namespace

bool ReadUname(UnameRecord& out) {
    {
        std::lock_guard<std::mutex> guard(ReplacementMutex());
        const Replacement& replacement = CurrentReplacement();
        // Tested first, so a failure wins over a record set along with it.
        if (replacement.fails) return false;
        if (replacement.record) {
            out = *replacement.record;
            return true;
        }
    }
    struct utsname name;
    if (uname(&name) != 0) return false;
    out.release = name.release;
    out.machine = name.machine;
    return true;
}

void SetUnameReplacement(std::optional<UnameRecord> record, bool fails) {
    std::lock_guard<std::mutex> guard(ReplacementMutex());
    CurrentReplacement() = Replacement{std::move(record), fails};
}
