#pragma once

// Load options (the firmware's EFI_LOAD_OPTION: attributes, file-path-list length, a
// NUL-terminated UTF-16 description and the device-path list) and their device-path nodes: the
// media hard-drive and file-path nodes the library reads and changes, end nodes, and every
// other node carried through as opaque bytes. Nodes are shared between the copies a boot
// entry makes of an option. Operations return a Common::Error of facility 0x12F.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/guid.h"

namespace Uefi {

// Device-path node types and subtypes the library knows.
inline constexpr uint8_t kMediaDevicePath = 0x04;
inline constexpr uint8_t kHardDriveSubtype = 0x01;
inline constexpr uint8_t kFilePathSubtype = 0x04;
inline constexpr uint8_t kEndDevicePath = 0x7F;
inline constexpr uint8_t kEndEntireSubtype = 0xFF;

// Disk types of GetDiskType.
inline constexpr uint32_t kDiskTypeMbr = 2;
inline constexpr uint32_t kDiskTypeGpt = 8;
inline constexpr uint32_t kDiskTypeOther = 0x8000;

// A read position over bytes: every read checks the count left first and moves both together.
class DataCursor {
  public:
    DataCursor(const uint8_t* data, size_t size);

    // The next unread byte.
    const uint8_t* Position() const noexcept { return next_; }
    // How many bytes are left.
    int32_t Left() const noexcept { return left_; }
    // Points at the next `size` bytes and moves past them; false (nothing moved) when fewer
    // are left.
    bool Take(size_t size, const uint8_t*& bytes);
    // Moves back to a position taken from this cursor earlier.
    void Restore(const uint8_t* position);

  private:
    const uint8_t* next_;
    int32_t left_;
};

// The 4-byte header of every node.
struct DevicePathHeader {
    uint8_t type = 0;
    uint8_t subtype = 0;
    uint16_t length = 0;  // the whole node, header included
};

// One device-path node.
class EfiDevicePathNode {
  public:
    virtual ~EfiDevicePathNode() = default;
    // The node's header.
    virtual const DevicePathHeader& GetHeader() const = 0;
    // The header's length.
    virtual uint16_t GetLength() const = 0;
    // Appends the node's bytes: exactly its declared length.
    virtual void Serialize(std::vector<uint8_t>& out) const = 0;
};

class BaseEfiDevicePathNode : public EfiDevicePathNode {
  public:
    const DevicePathHeader& GetHeader() const override { return header_; }
    uint16_t GetLength() const override { return header_.length; }

  protected:
    explicit BaseEfiDevicePathNode(const DevicePathHeader& header) : header_(header) {}
    // Appends the 4 header bytes.
    void SerializeHeader(std::vector<uint8_t>& out) const;

    DevicePathHeader header_;
};

// A media hard-drive node: the 42-byte record, which starts with its own copy of the header.
class HardDrivePathNode final : public BaseEfiDevicePathNode {
  public:
    static constexpr size_t kRecordSize = 42;

    // A new node of length 42 with the partition format and signature type given.
    HardDrivePathNode(uint8_t format, uint8_t signatureType);
    // The node at the cursor, which stands after its header; kErrorMalformed below 42 bytes.
    static Common::Error CreateInstance(const DevicePathHeader& header, DataCursor& cursor,
                                        std::shared_ptr<EfiDevicePathNode>& node);

    void Serialize(std::vector<uint8_t>& out) const override;

    uint32_t GetPartitionNumber() const;
    uint64_t GetPartitionStart() const;
    uint64_t GetPartitionSize() const;
    // The 16 signature bytes.
    const uint8_t* GetSignature() const { return record_ + 24; }
    uint8_t GetFormat() const { return record_[40]; }
    uint8_t GetSignatureType() const { return record_[41]; }
    void SetPartitionNumber(uint32_t number);
    void SetPartitionStart(uint64_t start);
    void SetPartitionSize(uint64_t size);
    // Writes the first `size` signature bytes (at most 16).
    void SetSignature(const uint8_t* bytes, size_t size);
    // Takes the header and the whole record of another node.
    void CopyFrom(const HardDrivePathNode& other);

  private:
    explicit HardDrivePathNode(const DevicePathHeader& header) : BaseEfiDevicePathNode(header) {}

    uint8_t record_[kRecordSize] = {};
};

// A media file-path node: a UTF-16 path ended by a NUL character.
class FileDevicePathNode final : public BaseEfiDevicePathNode {
  public:
    // A new node of length 6 with an empty path.
    FileDevicePathNode();
    // The node at the cursor; kErrorMalformed below 6 bytes or without a NUL character.
    static Common::Error CreateInstance(const DevicePathHeader& header, DataCursor& cursor,
                                        std::shared_ptr<EfiDevicePathNode>& node);

    void Serialize(std::vector<uint8_t>& out) const override;

    // The path, without the NUL.
    const std::u16string& GetPath() const noexcept { return path_; }
    // Sets the path and the length to twice its characters plus 6.
    void SetPath(const std::u16string& path);

  private:
    explicit FileDevicePathNode(const DevicePathHeader& header) : BaseEfiDevicePathNode(header) {}

    std::u16string path_;
};

// An end node (of the whole path, 0xFF, or of one instance, 0x01).
class EndDevicePathNode final : public BaseEfiDevicePathNode {
  public:
    // A node 0x7F, 0xFF of length 4.
    EndDevicePathNode();
    // The node at the cursor; kErrorMalformed below 4 bytes.
    static Common::Error CreateInstance(const DevicePathHeader& header, DataCursor& cursor,
                                        std::shared_ptr<EfiDevicePathNode>& node);

    void Serialize(std::vector<uint8_t>& out) const override;

  private:
    explicit EndDevicePathNode(const DevicePathHeader& header) : BaseEfiDevicePathNode(header) {}
};

// Any other node: its bytes after the header, written back as they are.
class CommonDevicePathNode final : public BaseEfiDevicePathNode {
  public:
    // The node at the cursor; kErrorMalformed below 4 bytes.
    static Common::Error CreateInstance(const DevicePathHeader& header, DataCursor& cursor,
                                        std::shared_ptr<EfiDevicePathNode>& node);

    void Serialize(std::vector<uint8_t>& out) const override;

  private:
    explicit CommonDevicePathNode(const DevicePathHeader& header) : BaseEfiDevicePathNode(header) {}

    std::vector<uint8_t> data_;
};

// Reads one node at the cursor; kErrorMalformed for a short header, a length past the bytes
// left, or a node its class refuses. On success the cursor stands after the whole node.
Common::Error GetEfiDevicePathNode(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node);

// One load option.
class LoadOptions {
  public:
    virtual ~LoadOptions() = default;
    // Appends the text dump; always succeeds.
    virtual Common::Error Dump(std::u16string& out) = 0;
    // Copies the template's first hard-drive node into this option (over its own, or inserted
    // before the end node); kErrorBootPath when the template has none.
    virtual Common::Error FixHardDriveDevicePathFromTemplate(
        const std::shared_ptr<LoadOptions>& templateOptions) = 0;
    // The description; always succeeds.
    virtual Common::Error GetDescription(std::u16string& description) = 0;
    // The path of the first file-path node; kErrorBootPath without one.
    virtual Common::Error GetPath(std::u16string& path) = 0;
    // The signature of a GUID-signed hard-drive node; kErrorBootSignature for another kind,
    // kErrorBootPath without a hard-drive node.
    virtual Common::Error GetPartitionGUID(Common::Guid& guid) = 0;
    // Fields of the first hard-drive node; kErrorBootPath without one.
    virtual Common::Error GetPartitionStart(uint64_t& start) = 0;
    virtual Common::Error GetPartitionSize(uint64_t& size) = 0;
    // The MBR disk signature of an MBR-signed hard-drive node; kErrorBootSignature for another
    // kind, kErrorBootPath without a hard-drive node.
    virtual Common::Error GetNtSignature(uint32_t& signature) = 0;
    virtual Common::Error GetPartitionNumber(uint32_t& number) = 0;
    // kDiskTypeMbr, kDiskTypeGpt or kDiskTypeOther by the first hard-drive node's signature
    // type; kErrorBootPath without one.
    virtual Common::Error GetDiskType(uint32_t& type) = 0;
    // The setters always succeed; a missing node is made (a GPT hard-drive node, except that
    // SetNtSignature makes an MBR one) and inserted before the end node.
    virtual Common::Error SetDescription(const std::u16string& description) = 0;
    virtual Common::Error SetPath(const std::u16string& path) = 0;
    virtual Common::Error SetPartitionGUID(const Common::Guid& guid) = 0;
    virtual Common::Error SetNtSignature(uint32_t signature) = 0;
    virtual Common::Error SetPartitionStart(uint64_t start) = 0;
    virtual Common::Error SetPartitionSize(uint64_t size) = 0;
    virtual Common::Error SetPartitionNumber(uint32_t number) = 0;
};

class LoadOptionsImpl final : public LoadOptions {
  public:
    // An empty option: attributes 1, no description, no nodes.
    LoadOptionsImpl() = default;
    // A copy of other's fields that shares its nodes.
    LoadOptionsImpl(const LoadOptionsImpl& other) = default;
    LoadOptionsImpl& operator=(const LoadOptionsImpl&) = delete;

    Common::Error Dump(std::u16string& out) override;
    Common::Error FixHardDriveDevicePathFromTemplate(
        const std::shared_ptr<LoadOptions>& templateOptions) override;
    Common::Error GetDescription(std::u16string& description) override;
    Common::Error GetPath(std::u16string& path) override;
    Common::Error GetPartitionGUID(Common::Guid& guid) override;
    Common::Error GetPartitionStart(uint64_t& start) override;
    Common::Error GetPartitionSize(uint64_t& size) override;
    Common::Error GetNtSignature(uint32_t& signature) override;
    Common::Error GetPartitionNumber(uint32_t& number) override;
    Common::Error GetDiskType(uint32_t& type) override;
    Common::Error SetDescription(const std::u16string& description) override;
    Common::Error SetPath(const std::u16string& path) override;
    Common::Error SetPartitionGUID(const Common::Guid& guid) override;
    Common::Error SetNtSignature(uint32_t signature) override;
    Common::Error SetPartitionStart(uint64_t start) override;
    Common::Error SetPartitionSize(uint64_t size) override;
    Common::Error SetPartitionNumber(uint32_t number) override;

    // Parses an option at the cursor, which is left just after its device-path list:
    // kErrorMalformed for malformed bytes, kErrorBootPath for nodes overrunning the list. A
    // failed parse leaves the object half filled.
    Common::Error Fill(DataCursor& cursor);
    // Appends the option's bytes, recomputing the list length; always succeeds.
    Common::Error Serialize(std::vector<uint8_t>& out);
    // kErrorMalformed (with the failing step's error as cause) unless the option has a
    // description and, when it has both a hard-drive and a file-path node, a path, a usable
    // disk signature and the partition fields.
    Common::Error Verify();

    // The nodes in order.
    const std::vector<std::shared_ptr<EfiDevicePathNode>>& Nodes() const noexcept { return nodes_; }
    // The attribute word.
    uint32_t GetAttributes() const noexcept { return attributes_; }
    // The list length as read, or as the last Serialize computed it.
    uint16_t GetFilePathListLength() const noexcept { return filePathListLength_; }
    // List bytes after an end node that did not parse as a node.
    const std::vector<uint8_t>& TrailingPathBytes() const noexcept { return trailing_; }

  private:
    // The first node with the type and subtype, or null.
    EfiDevicePathNode* FindNode(uint8_t type, uint8_t subtype) const;
    HardDrivePathNode* FindHardDrive() const;
    // The signature bytes of the first hard-drive node when its disk type is diskType;
    // kErrorBootSignature for another type, kErrorBootPath without the node.
    Common::Error GetSignature(uint32_t diskType, const uint8_t*& signature);
    // Inserts the node before the first end node; without one, appends it and a new end node.
    void InsertNode(const std::shared_ptr<EfiDevicePathNode>& node);
    HardDrivePathNode& GetOrCreateGptHardDriveNode();
    HardDrivePathNode& GetOrCreateMbrHardDriveNode();
    FileDevicePathNode& GetOrCreateFileNode();
    // The description at the cursor up to its NUL character; false when there is none.
    bool ReadDescription(DataCursor& cursor);

    uint32_t attributes_ = 1;
    uint16_t filePathListLength_ = 0;
    std::u16string description_;
    std::vector<std::shared_ptr<EfiDevicePathNode>> nodes_;
    std::vector<uint8_t> trailing_;
};

}  // namespace Uefi
