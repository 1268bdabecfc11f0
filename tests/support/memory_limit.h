#pragma once

// A cap on the address space of the calling process, as `ulimit -v` sets it, for the cases
// that show a reply is not kept without bound; meant for a child of RunInChild.

#include <sys/resource.h>

namespace TestSupport {

// Caps the address space at `bytes`; does nothing under AddressSanitizer or ThreadSanitizer,
// which reserve terabytes of address space for themselves.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define AGENT_TEST_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AGENT_TEST_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
inline void LimitAddressSpace(rlim_t bytes) {
#if defined(AGENT_TEST_SANITIZER_RESERVES_ADDRESS_SPACE)
    (void)bytes;
#else
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
#endif
}

}  // namespace TestSupport
