#pragma once

// The settings library: one way to read a named setting without knowing where it is kept. A
// setting is named by a UTF-8 path of names separated by slashes (backslashes are accepted too),
// the last of which names the value: "Software/Veltrano/Restorvia/Settings/VADUnitFile". Behind
// the library stands an ordered list of accessors asked in turn; in this system the list holds
// one registry accessor, which keeps every setting as a text value below HKEY_LOCAL_MACHINE.
// The library is process-wide: Initialize once at start-up, Deinitialize before the end. Its
// operations return Common::Error values (facility 0x278) and never throw.

#include <cstdint>
#include <string>

#include "core/error.h"

namespace Settings {

// The code of a setting path that names no key or no value.
inline constexpr uint32_t kWrongTagpathError = 0x278000E;

// Reads settings.
class ConstAccessor {
  public:
    ConstAccessor() = default;
    virtual ~ConstAccessor() = default;
    ConstAccessor(const ConstAccessor&) = delete;
    ConstAccessor& operator=(const ConstAccessor&) = delete;

    // Drops whatever the accessor keeps between reads. Returns nothing; nothing in this system
    // calls it.
    virtual void Refresh() = 0;
    // Reads the setting at the UTF-8 path into value; the failure leaves value as it was.
    virtual Common::Error Get(const std::string& path, std::u16string& value) = 0;
};

// Reads and writes settings.
class Accessor : public ConstAccessor {
  public:
    // Stores value as the setting at the UTF-8 path; the error of the write.
    virtual Common::Error Set(const std::string& path, const std::u16string& value) = 0;
};

// Settings as TString values of the registry below HKEY_LOCAL_MACHINE: the path's names but the
// last form the key path, the last one the value name.
class RegistryAccessor final : public Accessor {
  public:
    // Does nothing: every read goes to the registry.
    void Refresh() override;
    // 0x278000E for a path that names no key or no value, 0xBE0081 for a missing key, 0xBE0082
    // for a missing value, 0xBE0083 for a value that is not a TString, 0xe60004 for a path that
    // is not UTF-8, or another error of the registry; value unchanged on failure.
    Common::Error Get(const std::string& path, std::u16string& value) override;
    // Creates missing keys and writes a TString; 0x278000E for a path that names no key or no
    // value, 0xe60004 for one that is not UTF-8, or the registry's error.
    Common::Error Set(const std::string& path, const std::u16string& value) override;
};

// Splits the path at every "/" (empty pieces kept): the pieces but the last joined with "\"
// give keyPath, the last one valueName. 0x278000E "Tagpath '<path>' is wrong." when either is
// empty (keyPath and valueName then unchanged), else success.
Common::Error ParseRegistryFormat(const std::string& path, std::string& keyPath,
                                  std::string& valueName);

// Starts the library with a registry accessor (a second call reports the assertion "Settings
// already initialized!" and adds another). The code of the error stored in error: 0 on success.
uint32_t Initialize(Common::Error& error);

// Empties the accessor list; harmless when the library is not initialised. Returns nothing.
void Deinitialize();

// Reads the setting at the UTF-8 path (backslashes read as slashes) from the first accessor
// that has it into value, and stores the result in error: success, or the last accessor's
// failure (value then unchanged). Without accessors (reported as the assertion "Settings not
// initialized!" when the library is not initialised) the result is success and value stays as
// it was. optional only changes how a failure is traced. Returns the stored error's code.
uint32_t Get(const std::string& path, std::u16string& value, Common::Error& error,
             bool optional = false);

}  // namespace Settings
