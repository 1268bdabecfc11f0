#pragma once

// The older sysfs interface of EFI variables, "/sys/firmware/efi/vars": every variable is a
// directory holding the binary record "raw_var"; a record written to the top-level "new_var"
// creates a variable and one written to "del_var" deletes it. The record's layout depends on
// the width of the kernel's longs and is found once per process from the first raw_var that
// can be read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/guid.h"
#include "files/dir.h"
#include "kmod/uefi_variable.h"

namespace Uefi {

// Byte offsets of the record (packed, little-endian) for kernel longs of kLong bytes.
template <size_t kLong>
struct EfiVariableStruct {
    static constexpr size_t kNameOffset = 0;         // UTF-16LE name with its terminating 0
    static constexpr size_t kGuidOffset = 1024;      // EFI_GUID
    static constexpr size_t kDataSizeOffset = 1040;  // bytes of Data in use
    static constexpr size_t kLongSize = kLong;
    static constexpr size_t kDataOffset = kDataSizeOffset + kLong;
    static constexpr size_t kStatusOffset = kDataOffset + BUFFER_LEN;
    static constexpr size_t kAttributesOffset = kStatusOffset + kLong;
    static constexpr size_t kSize = kAttributesOffset + 4;
};
using EfiVariableStructX64 = EfiVariableStruct<8>;
using EfiVariableStructX86 = EfiVariableStruct<4>;
static_assert(EfiVariableStructX64::kSize == 2084 && EfiVariableStructX86::kSize == 2076);

// Which record layout the kernel uses.
enum class RecordLayout { kUndecided, k32Bit, k64Bit };

// One sysfs record, zero-filled when made.
class EfiVariable {
  public:
    virtual ~EfiVariable() = default;
    // The address of VariableName (UTF-16LE bytes).
    virtual const uint8_t* GetName() const = 0;
    // Copies the name with its terminator; a name of EfiVariableNameMaxLen units or more is an
    // assertion failure, and then only its first 512 units go in, without terminator.
    virtual void SetName(const std::u16string& name) = 0;
    // Copies the GUID in the EFI_GUID layout.
    virtual void SetGuid(const Common::Guid& guid) = 0;
    // DataSize as stored (not checked against the Data field).
    virtual uint64_t GetDataSize() const = 0;
    // The address of Data (BUFFER_LEN bytes).
    virtual const uint8_t* GetData() const = 0;
    // Copies the bytes, zero-fills the rest of Data and sets DataSize; more than BUFFER_LEN
    // bytes is an assertion failure, and then only BUFFER_LEN bytes go in.
    virtual void SetData(const std::vector<uint8_t>& data) = 0;
    // Sets Attributes.
    virtual void SetAttributes(uint32_t attributes) = 0;
    // The whole record: its address and size (2084 or 2076).
    virtual std::pair<uint8_t*, size_t> GetRawBuffer() = 0;
    // The attribute word.
    virtual uint32_t GetAttributes() const = 0;
};

template <typename Layout>
class EfiVariableTemplate final : public EfiVariable {
  public:
    const uint8_t* GetName() const override { return raw_ + Layout::kNameOffset; }
    void SetName(const std::u16string& name) override;
    void SetGuid(const Common::Guid& guid) override;
    uint64_t GetDataSize() const override;
    const uint8_t* GetData() const override { return raw_ + Layout::kDataOffset; }
    void SetData(const std::vector<uint8_t>& data) override;
    void SetAttributes(uint32_t attributes) override;
    std::pair<uint8_t*, size_t> GetRawBuffer() override { return {raw_, Layout::kSize}; }
    uint32_t GetAttributes() const override;

  private:
    uint8_t raw_[Layout::kSize] = {};
};

// A zero-filled record of the layout (the 32-bit one unless it is k64Bit).
std::unique_ptr<EfiVariable> MakeEfiVariable(RecordLayout layout);

// The layout a raw_var read of `count` bytes shows: 64-bit from 2084 bytes, 32-bit from 2076,
// else undecided.
RecordLayout LayoutFromRecordSize(uint64_t count);

// The data of a record of which `count` bytes were read: Data cut to DataSize. kErrorSize when
// fewer bytes than the record's size were read or DataSize exceeds BUFFER_LEN (a record no
// working kernel writes: nothing past the Data field is ever taken).
Common::Error DecodeRecord(EfiVariable& record, uint64_t count, std::vector<uint8_t>& data);

// A variable of the sysfs interface.
class LinuxVariable final : public Variable {
  public:
    // Settles the record layout on the first object of the process; its error serves every
    // later object too.
    LinuxVariable(const Common::Guid& guid, const std::u16string& name, uint64_t attributes);
    ~LinuxVariable() override;

    // The layout error, or loads raw_var (once): kErrorNotFound for a missing variable,
    // kErrorAccess when raw_var cannot be opened, kErrorSize for a short or oversized record.
    Common::Error Obtain() override;
    // The layout error, kErrorInvalidState, kErrorSize for more than BUFFER_LEN bytes (nothing
    // written); otherwise one record written to raw_var (existing variable), new_var (a new
    // one) or del_var (empty data): kErrorAccess, kErrorWrite or kErrorSize on failure.
    Common::Error Save() override;

  private:
    std::unique_ptr<EfiVariable> record_;
    Common::Error layoutError_;
};

// A fresh directory object on "/sys/firmware/efi/vars", or kErrorNotImplemented when the
// machine has none (worked out once per process).
Common::Error InitUefiVarsDirectory(std::unique_ptr<rio_dir>& directory);

// Settles the process-wide record layout (once); kErrorAccess when no raw_var shows it.
Common::Error InitLayout();

// The directory of the variable `name` of `guid`; kErrorNotFound (named) when it is missing.
Common::Error GetVariableDirectory(const Variable& variable, std::unique_ptr<rio_dir>& directory);

}  // namespace Uefi
