/*
 * Makes random identifiers, turns them into text and back, and supplies the random bytes behind
 * them. GenerateGuid draws its 16 bytes through GetRandomBytes, which tries getrandom first and
 * turns to the device file only when that fails. The device descriptor is shared state, opened on
 * demand under a mutex and reused by later calls. IsGuidText is a strict syntax check, separate
 * from the looser parse in GuidFromString.
 */
#include "core/guid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/assertion.h"
#include "core/process.h"
#include "core/thread.h"

namespace Common {
namespace {

// The random device, opened on the first time getrandom is not available; closed at exit.
struct RandomDevice {
    Mutex mutex;
    int fd = -1;

    ~RandomDevice() {
        if (fd >= 0) SafeClose(fd);
    }
};

RandomDevice& Device() {
    static RandomDevice device;
    return device;
}

// Reads size bytes with getrandom; false when the call is unavailable or refused (the bytes
// read so far then count for nothing).
bool ReadGetrandom(unsigned char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        // A signal can cut a large request short, so the loop asks again for the remaining bytes
        // at the advanced offset.
        const ssize_t n = getrandom(buffer + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadDevice(unsigned char* buffer, size_t size) {
    RandomDevice& device = Device();
    MutexGuard guard(device.mutex);
    // A failed open leaves fd negative, so the next call tries again; the lock keeps two threads
    // from both opening the device.
    if (device.fd < 0) {
        device.fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (device.fd < 0) {
            AssertionFailed("!\"Can't open random device\"", __FILE__, __LINE__);
            return false;
        }
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(device.fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            AssertionFailed("!\"Can't read from random device\"", __FILE__, __LINE__);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// True when text holds the 36-character form at its start.
bool HasGuidForm(const char* text) {
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    const char* p = text;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            // A terminating NUL is neither a separator nor a hex digit, so short text ends the
            // scan without a read past its end.
            if (*p != '-' && *p != ' ') return false;
            ++p;
        }
        for (int i = 0; i < kGroups[g]; ++i, ++p)
            if (!IsHex(*p)) return false;
    }
    return true;
}

}  // namespace

bool GetRandomBytes(void* buffer, uint32_t size) {
    if (size == 0) return true;
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (ReadGetrandom(bytes, size)) return true;
    return ReadDevice(bytes, size);
}

bool GenerateGuid(Guid& guid, uint32_t kind) {
    if (kind != 0) {
        AssertionFailed("false", __FILE__, __LINE__);
        return false;
    }
    Guid made;
    if (!GetRandomBytes(&made, sizeof made)) return false;
    // The top two bits become 10, the variant: 0xFF turns into 0xBF.
    made.Data4[0] = static_cast<uint8_t>((made.Data4[0] & 0x3F) | 0x80);
    // The top four bits become 4, the version: 0xABCD turns into 0x4BCD, so the third text group
    // starts with 4.
    made.Data3 = static_cast<uint16_t>((made.Data3 & 0x0FFF) | 0x4000);
    guid = made;
    return true;
}

std::string GuidToString(const Guid& guid) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

bool GuidFromString(Guid& guid, const char* text) {
    if (text == nullptr) {
        AssertionFailed("t", __FILE__, __LINE__);
        return false;
    }
    // sscanf may fill some fields before it fails, so the values land in locals and reach guid
    // only once all 11 have converted.
    unsigned int data1;
    unsigned short data2;
    unsigned short data3;
    unsigned int data4[8];
    const int fields = std::sscanf(text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                                   &data1, &data2, &data3, &data4[0], &data4[1], &data4[2],
                                   &data4[3], &data4[4], &data4[5], &data4[6], &data4[7]);
    if (fields != 11) return false;
    guid.Data1 = data1;
    guid.Data2 = data2;
    guid.Data3 = data3;
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(data4[i]);
    return true;
}

bool IsGuidText(const char* text) {
    if (text == nullptr) return false;
    // The form check must come first: it proves that 36 characters follow the brace, which keeps
    // the reads at 37 and then 38 inside the string.
    if (text[0] == '{') return HasGuidForm(text + 1) && text[37] == '}' && text[38] == '\0';
    return HasGuidForm(text) && text[36] == '\0';
}

}  // namespace Common
