/*
 * Fetches ICU's data package through the caller's reader and registers the block with ICU, freeing
 * it when it is refused.
 */
#include "core/icu_data.h"

#include <unicode/udata.h>
#include <unicode/uversion.h>

namespace Common {
namespace {

// ICU refers to the package for the rest of the process.
const unsigned char* g_icuData = nullptr;

constexpr uint32_t kMinimumDataSize = 24;

}  // namespace

const char* IcuDataMemberName() {
    return U_ICUDATA_NAME ".dat";
}

bool UseIcuDataFromArchive(ArchiveMemberReader reader) {
    if (!reader) return false;
    uint32_t length = 0;
    unsigned char* block = reader(IcuDataMemberName(), &length);
    if (!block) return false;
    if (length < kMinimumDataSize) {
        delete[] block;
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    // ICU keeps this pointer and does not copy the data, so the block may be deleted only when
    // registration fails.
    udata_setCommonData(block, &status);
    if (U_FAILURE(status)) {
        delete[] block;
        return false;
    }
    g_icuData = block;
    return true;
}

}  // namespace Common
