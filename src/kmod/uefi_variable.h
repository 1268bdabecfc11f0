#pragma once

// The EFI variable store: one UEFI firmware variable per object, read, written and removed
// through whichever kernel interface the machine has (efivarfs, else the older sysfs files).
// Every operation returns a Common::Error of facility 0x12F and never throws. Callers make a
// variable with CreateVariable and load it (ReadVariable or VariableExists) before changing one
// that may exist: the sysfs interface writes an existing variable back from the record it read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/guid.h"
#include "core/message_id.h"

namespace Uefi {

// Most bytes of data one variable holds.
inline constexpr uint32_t BUFFER_LEN = 1024;
// A variable name is shorter than this many UTF-16 units.
inline constexpr uint32_t EfiVariableNameMaxLen = 512;

// Error codes of the UEFI library.
inline constexpr uint32_t kErrorInvalidState = 0x12F0003;    // Save of a variable not loaded
inline constexpr uint32_t kErrorBootPath = 0x12F0005;        // missing or overrunning path node
inline constexpr uint32_t kErrorNotImplemented = 0x12F0006;  // no variable interface
inline constexpr uint32_t kErrorBootSignature = 0x12F0007;   // wrong kind of disk signature
inline constexpr uint32_t kErrorNotFound = 0x12F0008;        // the variable does not exist
inline constexpr uint32_t kErrorAccess = 0x12F000A;          // a file or listing cannot be opened
inline constexpr uint32_t kErrorSize = 0x12F000B;            // wrong size, short transfer
inline constexpr uint32_t kErrorMalformed = 0x12F000D;       // malformed or unverified option
inline constexpr uint32_t kErrorClone = 0x12F000F;           // a boot entry cannot be copied
inline constexpr uint32_t kErrorCreateNew = 0x12F0010;       // no new boot number
inline constexpr uint32_t kErrorWrite = 0x12F0011;           // writing the variable failed

// Attribute word of variables this library creates: non-volatile, boot-service and runtime
// access.
inline constexpr uint64_t kNewVariableAttributes = 7;

// The namespace of the firmware's standard variables (EFI_GLOBAL_VARIABLE).
extern const Common::Guid kEfiGlobalVariableGuid;

// One firmware variable. Its data is the content only while IsLoaded().
class Variable {
  public:
    virtual ~Variable();
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

    // Loads the content unless it is loaded already; the success value when it is loaded.
    virtual Common::Error Obtain() = 0;
    // Writes the data to the firmware, removing the variable when the data is empty;
    // kErrorInvalidState when the variable is not loaded.
    virtual Common::Error Save() = 0;

    // Copies the vendor GUID into guid; always succeeds.
    void GetGuid(Common::Guid& guid) const { guid = guid_; }
    // The variable's name.
    const std::u16string& GetName() const noexcept { return name_; }
    // The attribute word (only its low 32 bits are used).
    uint64_t GetAttributes() const noexcept { return attributes_; }
    // The data (the content only while loaded).
    const std::vector<uint8_t>& GetData() const noexcept { return data_; }
    // True once the data is the variable's content.
    bool IsLoaded() const noexcept { return loaded_; }

  protected:
    Variable(const Common::Guid& guid, std::u16string name, uint64_t attributes);

    bool loaded_ = false;
    std::vector<uint8_t> data_;
    Common::Guid guid_;
    std::u16string name_;
    uint64_t attributes_;

    friend Common::Error WriteVariable(Variable& variable, const uint8_t* data, size_t size);
    friend Common::Error RemoveVariable(Variable& variable);
};

// A variable object of the interface the machine has: efivarfs when it is mounted, else sysfs.
// `unused` is ignored; attributes go into every efivarfs write (there replaced by those Obtain
// reads) and into the record of a new sysfs variable.
std::shared_ptr<Variable> CreateVariable(const Common::Guid& guid, const std::u16string& name,
                                         uint8_t unused, uint64_t attributes);

// Obtain, then data and size point at the loaded content (null and 0 on failure).
Common::Error ReadVariable(Variable& variable, const uint8_t*& data, size_t& size);
// Replaces the data with size bytes (none: removal), marks it loaded and saves it.
Common::Error WriteVariable(Variable& variable, const uint8_t* data, size_t size);
// Empties the data, marks it loaded and saves it: the variable is removed.
Common::Error RemoveVariable(Variable& variable);
// Obtain; false only when that reports kErrorNotFound (any other failure counts as existing).
bool VariableExists(Variable& variable);

// The name of a variable's file or directory: the name, "-" and the GUID in lower case
// (Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c).
std::u16string MakeVariableFileName(const std::u16string& name, const Common::Guid& guid);

// An error of the code whose (copied) text is the catalogue template with {0} = argument.
Common::Error MakeVariableError(uint32_t code, Common::MessageId text,
                                const std::u16string& argument, Common::ErrorLocation location);

// `error` with `cause` chained after its first record.
Common::Error WithCause(Common::Error error, const Common::Error& cause);

}  // namespace Uefi
