#pragma once

// A cap on the address space of the calling process, as `ulimit -v` sets it, for the cases
// that show a reply is not kept without bound; meant for a child of RunInChild.

#include <sys/resource.h>

namespace TestSupport {

// Caps the address space at `bytes`; does nothing under AddressSanitizer, which reserves
// terabytes of address space for itself.
inline void LimitAddressSpace(rlim_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    (void)bytes;
#else
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
#endif
}

}  // namespace TestSupport
