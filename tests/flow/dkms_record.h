#pragma once

// The install's record that it switched dkms's autoinstaller off, as the flow tests read and
// write it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "flow/dkms_autoinstaller.h"
#include "registry/helpers.h"
#include "registry/root_key.h"

namespace FlowTest {

// The vendor's global settings key, where the record is kept.
inline constexpr char16_t kGlobalKey[] = u"SOFTWARE\\Veltrano\\Global";

inline bool DkmsRecord() {
    uint32_t value = 0;
    return Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kGlobalKey,
                                     kDkmsAutoinstallerRecord, value)
               .IsSuccess() &&
           value == 1;
}

// The record as the install writes it.
inline void WriteDkmsRecord() {
    ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kGlobalKey,
                                           kDkmsAutoinstallerRecord,
                                           Common::RegistryValueVariant(Common::Tdword{1}))
                    .IsSuccess());
}

inline void ClearDkmsRecord() {
    std::unique_ptr<Common::RegKey> key;
    if (Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE, kGlobalKey, key).IsSuccess())
        key->DeleteValue(kDkmsAutoinstallerRecord);
}

}  // namespace FlowTest
