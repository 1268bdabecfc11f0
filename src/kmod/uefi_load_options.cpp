/*
 * Turns the bytes of a boot variable into an editable load option and back. Fill reads the
 * attributes, the length of the device path list, the description and then the nodes, all through
 * one DataCursor that moves past what has been read. GetEfiDevicePathNode picks the node class by
 * type and subtype. The path and disk getters and setters work on the first file or hard drive
 * node of the list, and the setters create it when absent. Serialize writes everything back, with
 * the list length worked out anew from the nodes.
 */
#include "kmod/uefi_load_options.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/messages.h"
#include "core/placeholders.h"
#include "kmod/uefi_bytes.h"
#include "kmod/uefi_variable.h"

namespace Uefi {
namespace {

// Type, subtype and a 16-bit length. The length of a node counts these four bytes too, so the data
// after the header is length - 4 bytes.
constexpr size_t kHeaderSize = 4;

Common::Error Malformed(Common::ErrorLocation location) {
    return Common::Error(kErrorMalformed, location);
}

Common::Error IncorrectBootPath(Common::ErrorLocation location) {
    return Common::Error(kErrorBootPath, Common::Msg::UefiIncorrectBootPath, location);
}

// The decimal digits of value, without leading zeros.
std::u16string Decimal(uint64_t value) {
    // The largest 64-bit value has 20 decimal digits, so 24 units leave room for a terminator.
    char16_t buffer[24] = {};
    Common::FormatDecimal64W(buffer, value, Common::kNumTerminate);
    return buffer;
}

// Pads a node to the length its header states, since a reader finds the next node by that length.
// Adds nothing when written already reaches length, which also keeps the subtraction from
// wrapping.
void AppendZeros(std::vector<uint8_t>& out, size_t written, size_t length) {
    if (length > written) out.insert(out.end(), length - written, 0);
}

}  // namespace

// ---- the byte cursor ---------------------------------------------------------------------------

DataCursor::DataCursor(const uint8_t* data, size_t size)
    : next_(data), left_(static_cast<int32_t>(std::min<size_t>(size, INT32_MAX))) {}

// The check comes before any change, so a refused request leaves the cursor and bytes as they
// were. A size of 0 succeeds at the end of the data, which nodes made of a header alone depend on.
bool DataCursor::Take(size_t size, const uint8_t*& bytes) {
    if (left_ < 0 || static_cast<size_t>(left_) < size) return false;
    bytes = next_;
    next_ += size;
    left_ -= static_cast<int32_t>(size);
    return true;
}

// Goes back to a position obtained earlier from this cursor. After 10 bytes were taken since then,
// next_ - position is 10 and left_ grows by 10, so the position and the count stay in step.
void DataCursor::Restore(const uint8_t* position) {
    left_ += static_cast<int32_t>(next_ - position);
    next_ = position;
}

// ---- nodes -------------------------------------------------------------------------------------

void BaseEfiDevicePathNode::SerializeHeader(std::vector<uint8_t>& out) const {
    out.push_back(header_.type);
    out.push_back(header_.subtype);
    AppendLittleEndian(out, header_.length, 2);
}

HardDrivePathNode::HardDrivePathNode(uint8_t format, uint8_t signatureType)
    : BaseEfiDevicePathNode({kMediaDevicePath, kHardDriveSubtype, kRecordSize}) {
    // The record holds the whole node including its header, so these four bytes must repeat
    // header_. Offsets into the record count from the start of the node: number at 4, start at 8,
    // size at 16, signature at 24, format at 40 and signature type at 41.
    record_[0] = header_.type;
    record_[1] = header_.subtype;
    StoreLittleEndian(record_ + 2, header_.length, 2);
    record_[40] = format;
    record_[41] = signatureType;
}

Common::Error HardDrivePathNode::CreateInstance(const DevicePathHeader& header,
                                                DataCursor& cursor,
                                                std::shared_ptr<EfiDevicePathNode>& node) {
    const uint8_t* rest = nullptr;
    // The length test must come first: with a length below 4 the subtraction would wrap to a huge
    // size. Take consumes the whole node, even one longer than the record, so that the cursor
    // stands at the next node.
    if (header.length < kRecordSize || !cursor.Take(header.length - kHeaderSize, rest))
        return Malformed(ERROR_LOCATION());
    auto created = std::shared_ptr<HardDrivePathNode>(new HardDrivePathNode(header));
    created->record_[0] = header.type;
    created->record_[1] = header.subtype;
    StoreLittleEndian(created->record_ + 2, header.length, 2);
    // Only the bytes that fit the record are kept. For a longer node Serialize writes zeros in
    // place of the rest, which preserves its length.
    std::memcpy(created->record_ + kHeaderSize, rest, kRecordSize - kHeaderSize);
    node = std::move(created);
    return Common::Error();
}

void HardDrivePathNode::Serialize(std::vector<uint8_t>& out) const {
    out.insert(out.end(), record_, record_ + kRecordSize);
    AppendZeros(out, kRecordSize, header_.length);
}

uint32_t HardDrivePathNode::GetPartitionNumber() const {
    return static_cast<uint32_t>(LoadLittleEndian(record_ + 4, 4));
}

uint64_t HardDrivePathNode::GetPartitionStart() const {
    return LoadLittleEndian(record_ + 8, 8);
}

uint64_t HardDrivePathNode::GetPartitionSize() const {
    return LoadLittleEndian(record_ + 16, 8);
}

void HardDrivePathNode::SetPartitionNumber(uint32_t number) {
    StoreLittleEndian(record_ + 4, number, 4);
}

void HardDrivePathNode::SetPartitionStart(uint64_t start) {
    StoreLittleEndian(record_ + 8, start, 8);
}

void HardDrivePathNode::SetPartitionSize(uint64_t size) {
    StoreLittleEndian(record_ + 16, size, 8);
}

// Writes at most the 16 bytes of the signature field. A shorter signature changes only the front
// of the field: 4 bytes go to offsets 24 to 27 and the other 12 stay as they are.
void HardDrivePathNode::SetSignature(const uint8_t* bytes, size_t size) {
    std::memcpy(record_ + 24, bytes, std::min<size_t>(size, 16));
}

// The header and the record are copied together because the record repeats the header's type,
// subtype and length.
void HardDrivePathNode::CopyFrom(const HardDrivePathNode& other) {
    header_ = other.header_;
    std::memcpy(record_, other.record_, kRecordSize);
}

FileDevicePathNode::FileDevicePathNode()
    : BaseEfiDevicePathNode({kMediaDevicePath, kFilePathSubtype, 6}) {}

Common::Error FileDevicePathNode::CreateInstance(const DevicePathHeader& header,
                                                 DataCursor& cursor,
                                                 std::shared_ptr<EfiDevicePathNode>& node) {
    const uint8_t* rest = nullptr;
    // Six bytes are the smallest file node: the header and the terminating zero unit of an empty
    // path.
    if (header.length < 6 || !cursor.Take(header.length - kHeaderSize, rest))
        return Malformed(ERROR_LOCATION());
    // An odd last byte is consumed with the node but belongs to no unit. A length of 10 gives 3
    // units, for example 'a', 'b' and the terminator, and the path "ab".
    const size_t units = (header.length - kHeaderSize) / 2;
    std::u16string path;
    size_t i = 0;
    for (; i < units; ++i) {
        const auto unit = static_cast<char16_t>(LoadLittleEndian(rest + 2 * i, 2));
        if (unit == 0) break;
        path.push_back(unit);
    }
    // The loop ran through every unit without meeting a zero, so the path has no terminator and
    // the node is refused.
    if (i == units) return Malformed(ERROR_LOCATION());
    auto created = std::shared_ptr<FileDevicePathNode>(new FileDevicePathNode(header));
    created->path_ = std::move(path);
    node = std::move(created);
    return Common::Error();
}

void FileDevicePathNode::Serialize(std::vector<uint8_t>& out) const {
    SerializeHeader(out);
    for (char16_t unit : path_) AppendLittleEndian(out, unit, 2);
    AppendLittleEndian(out, 0, 2);
    // The path takes 2 bytes a unit, plus 4 for the header and 2 for the terminator. A parsed node
    // may state a greater length, for instance with bytes after its terminator, and zeros fill
    // that gap.
    AppendZeros(out, 2 * path_.size() + 6, header_.length);
}

void FileDevicePathNode::SetPath(const std::u16string& path) {
    // Cut at the first zero unit, where a reader would stop as well. Without one, find returns
    // npos and substr keeps the whole text.
    path_ = path.substr(0, path.find(u'\0'));
    // The length must follow the path, as Serialize and the list length rely on it: a path of 2
    // units gives 2 * 2 + 6 = 10.
    header_.length = static_cast<uint16_t>(2 * path_.size() + 6);
}

EndDevicePathNode::EndDevicePathNode()
    : BaseEfiDevicePathNode({kEndDevicePath, kEndEntireSubtype, kHeaderSize}) {}

Common::Error EndDevicePathNode::CreateInstance(const DevicePathHeader& header, DataCursor& cursor,
                                                std::shared_ptr<EfiDevicePathNode>& node) {
    const uint8_t* rest = nullptr;
    // Data inside an end node is consumed but not stored. Serialize restores its length with
    // zeros.
    if (header.length < kHeaderSize || !cursor.Take(header.length - kHeaderSize, rest))
        return Malformed(ERROR_LOCATION());
    node = std::shared_ptr<EndDevicePathNode>(new EndDevicePathNode(header));
    return Common::Error();
}

void EndDevicePathNode::Serialize(std::vector<uint8_t>& out) const {
    SerializeHeader(out);
    AppendZeros(out, kHeaderSize, header_.length);
}

Common::Error CommonDevicePathNode::CreateInstance(const DevicePathHeader& header,
                                                   DataCursor& cursor,
                                                   std::shared_ptr<EfiDevicePathNode>& node) {
    const uint8_t* rest = nullptr;
    if (header.length < kHeaderSize || !cursor.Take(header.length - kHeaderSize, rest))
        return Malformed(ERROR_LOCATION());
    auto created = std::shared_ptr<CommonDevicePathNode>(new CommonDevicePathNode(header));
    // Nodes of other kinds keep their data byte for byte, so a load option read and written back
    // does not lose device paths this code does not interpret.
    created->data_.assign(rest, rest + (header.length - kHeaderSize));
    node = std::move(created);
    return Common::Error();
}

void CommonDevicePathNode::Serialize(std::vector<uint8_t>& out) const {
    SerializeHeader(out);
    out.insert(out.end(), data_.begin(), data_.end());
}

Common::Error GetEfiDevicePathNode(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node) {
    // Noted before the header is taken, because the length in the header counts the header as
    // well.
    const int32_t before = cursor.Left();
    const uint8_t* bytes = nullptr;
    if (!cursor.Take(kHeaderSize, bytes)) return Malformed(ERROR_LOCATION());
    const DevicePathHeader header{bytes[0], bytes[1],
                                  static_cast<uint16_t>(LoadLittleEndian(bytes + 2, 2))};
    // A node may not reach past the bytes the cursor has left. A length below 4 passes here and is
    // refused by the CreateInstance methods.
    if (before < header.length) return Malformed(ERROR_LOCATION());
    if (header.type == kMediaDevicePath && header.subtype == kHardDriveSubtype)
        return HardDrivePathNode::CreateInstance(header, cursor, node);
    if (header.type == kMediaDevicePath && header.subtype == kFilePathSubtype)
        return FileDevicePathNode::CreateInstance(header, cursor, node);
    // The subtype is not looked at, so an end node that only closes one instance of a path becomes
    // an EndDevicePathNode too.
    if (header.type == kEndDevicePath) return EndDevicePathNode::CreateInstance(header, cursor, node);
    return CommonDevicePathNode::CreateInstance(header, cursor, node);
}

// ---- the load option ---------------------------------------------------------------------------

bool LoadOptionsImpl::ReadDescription(DataCursor& cursor) {
    const uint8_t* start = cursor.Position();
    // Whole 16-bit units only. The scan reads ahead from the cursor's position without moving it,
    // so a description with no terminator leaves both the cursor and description_ unchanged.
    const size_t units = static_cast<size_t>(std::max(cursor.Left(), 0)) / 2;
    std::u16string description;
    for (size_t i = 0; i < units; ++i) {
        const auto unit = static_cast<char16_t>(LoadLittleEndian(start + 2 * i, 2));
        if (unit != 0) {
            description.push_back(unit);
            continue;
        }
        const uint8_t* consumed = nullptr;
        // Takes the text and its terminator: for "Hi" the zero is found at i = 2, so 6 bytes are
        // consumed and the cursor stands at the first node.
        cursor.Take(2 * (i + 1), consumed);
        description_ = std::move(description);
        return true;
    }
    return false;
}

Common::Error LoadOptionsImpl::Fill(DataCursor& cursor) {
    trailing_.clear();
    const uint8_t* bytes = nullptr;
    if (!cursor.Take(4, bytes)) return Malformed(ERROR_LOCATION());
    attributes_ = static_cast<uint32_t>(LoadLittleEndian(bytes, 4));
    if (!cursor.Take(2, bytes)) return Malformed(ERROR_LOCATION());
    filePathListLength_ = static_cast<uint16_t>(LoadLittleEndian(bytes, 2));
    if (!ReadDescription(cursor)) return Malformed(ERROR_LOCATION());
    // A list length of 0 is valid and gives an option without nodes. Everything after the
    // description is then left to the caller.
    if (filePathListLength_ == 0) return Common::Error();

    // Counts down the bytes of the list still to be read. With a list of 30 bytes, a node of 26
    // leaves 4, and an end node of 4 matches that exactly and finishes the list.
    int32_t left = filePathListLength_;
    for (;;) {
        const uint8_t* start = cursor.Position();
        std::shared_ptr<EfiDevicePathNode> node;
        const Common::Error error = GetEfiDevicePathNode(cursor, node);
        if (!error.IsSuccess()) {
            // A bad node is an error unless the node before it was an end node, since a path that
            // has been closed is already complete.
            if (nodes_.empty() || nodes_.back()->GetHeader().type != kEndDevicePath) return error;
            // List bytes after an end node that are no node: kept to be written back as they
            // are.
            cursor.Restore(start);
            // The failed attempt may have taken the header already. After Restore the cursor is
            // back at the first unread byte of the list, so the kept bytes include that header.
            const uint8_t* rest = nullptr;
            if (cursor.Take(static_cast<size_t>(left), rest)) trailing_.assign(rest, rest + left);
            return Common::Error();
        }
        nodes_.push_back(node);
        const int32_t length = node->GetLength();
        if (length == left) return Common::Error();
        left -= length;
        // The node fitted the data but ran past the stated end of the list, so the list length and
        // the node lengths contradict each other.
        if (left < 0) return IncorrectBootPath(ERROR_LOCATION());
    }
}

Common::Error LoadOptionsImpl::Serialize(std::vector<uint8_t>& out) {
    // The length stands before the nodes in the output, so it is summed up first. The sum is right
    // only while each node's Serialize appends exactly as many bytes as its GetLength reports,
    // which is why the nodes pad themselves.
    size_t listLength = trailing_.size();
    for (const auto& node : nodes_) listLength += node->GetLength();
    filePathListLength_ = static_cast<uint16_t>(listLength);
    AppendLittleEndian(out, attributes_, 4);
    AppendLittleEndian(out, filePathListLength_, 2);
    for (char16_t unit : description_) {
        // A zero inside the description would end it for any reader and make the rest look like
        // nodes, so writing stops there.
        if (unit == 0) break;
        AppendLittleEndian(out, unit, 2);
    }
    AppendLittleEndian(out, 0, 2);
    for (const auto& node : nodes_) node->Serialize(out);
    out.insert(out.end(), trailing_.begin(), trailing_.end());
    return Common::Error();
}

Common::Error LoadOptionsImpl::Verify() {
    // Gives every failure the same code, kErrorMalformed, and keeps the getter's error as its
    // cause.
    const auto failed = [](const Common::Error& cause, Common::ErrorLocation location) {
        return WithCause(Common::Error(kErrorMalformed, location), cause);
    };
    if (description_.empty()) return failed(Common::Error(), ERROR_LOCATION());
    // An entry without a disk file (network, firmware application) needs only its description.
    if (!FindHardDrive() || !FindNode(kMediaDevicePath, kFilePathSubtype)) return Common::Error();
    std::u16string path;
    Common::Error error = GetPath(path);
    if (!error.IsSuccess() || path.empty()) return failed(error, ERROR_LOCATION());
    Common::Guid guid{};
    error = GetPartitionGUID(guid);
    // A GUID is expected only on a GPT disk. With signature type 1 GetPartitionGUID fails and the
    // NT signature is accepted instead. With type 2 and a zero GUID GetNtSignature fails as well,
    // so the option is refused.
    if (!error.IsSuccess() || guid == Common::Guid{}) {
        uint32_t signature = 0;
        error = GetNtSignature(signature);
        if (!error.IsSuccess()) return failed(error, ERROR_LOCATION());
    }
    uint64_t start = 0;
    uint64_t size = 0;
    uint32_t number = 0;
    uint32_t type = 0;
    // From here on only the errors count. The values themselves are not judged, so a start or size
    // of 0 passes.
    if (error = GetPartitionStart(start); !error.IsSuccess()) return failed(error, ERROR_LOCATION());
    if (error = GetPartitionSize(size); !error.IsSuccess()) return failed(error, ERROR_LOCATION());
    if (error = GetPartitionNumber(number); !error.IsSuccess())
        return failed(error, ERROR_LOCATION());
    if (error = GetDiskType(type); !error.IsSuccess()) return failed(error, ERROR_LOCATION());
    return Common::Error();
}

// The first match in list order wins, and null means there is none. The node stays owned by
// nodes_.
EfiDevicePathNode* LoadOptionsImpl::FindNode(uint8_t type, uint8_t subtype) const {
    for (const auto& node : nodes_)
        if (node->GetHeader().type == type && node->GetHeader().subtype == subtype) return node.get();
    return nullptr;
}

HardDrivePathNode* LoadOptionsImpl::FindHardDrive() const {
    // The cast relies on this type and subtype being given to HardDrivePathNode objects alone, as
    // GetEfiDevicePathNode does when parsing. A new node class must not reuse the pair.
    return static_cast<HardDrivePathNode*>(FindNode(kMediaDevicePath, kHardDriveSubtype));
}

void LoadOptionsImpl::InsertNode(const std::shared_ptr<EfiDevicePathNode>& node) {
    // New nodes go before the first end node, because a reader treats the path as finished there.
    // In a list of hard drive and end, a file node lands between the two.
    const auto end = std::find_if(nodes_.begin(), nodes_.end(), [](const auto& existing) {
        return existing->GetHeader().type == kEndDevicePath;
    });
    if (end != nodes_.end()) {
        nodes_.insert(end, node);
        return;
    }
    nodes_.push_back(node);
    // A list without an end node gets one now, so inserting into an empty list yields two nodes.
    nodes_.push_back(std::make_shared<EndDevicePathNode>());
}

HardDrivePathNode& LoadOptionsImpl::GetOrCreateGptHardDriveNode() {
    if (HardDrivePathNode* existing = FindHardDrive()) return *existing;
    // Format 2 and signature type 2 mark a GPT disk, and GetDiskType reads that type back as
    // kDiskTypeGpt.
    auto created = std::make_shared<HardDrivePathNode>(2, 2);
    InsertNode(created);
    return *created;
}

// Creates a node of type 1 only when there is no hard drive node yet. The order of setters
// therefore matters on a fresh option: SetNtSignature has to come before the partition setters,
// since those would create a GPT node whose type then stays.
HardDrivePathNode& LoadOptionsImpl::GetOrCreateMbrHardDriveNode() {
    if (HardDrivePathNode* existing = FindHardDrive()) return *existing;
    auto created = std::make_shared<HardDrivePathNode>(1, 1);
    InsertNode(created);
    return *created;
}

FileDevicePathNode& LoadOptionsImpl::GetOrCreateFileNode() {
    if (EfiDevicePathNode* existing = FindNode(kMediaDevicePath, kFilePathSubtype))
        return *static_cast<FileDevicePathNode*>(existing);
    auto created = std::make_shared<FileDevicePathNode>();
    InsertNode(created);
    return *created;
}

Common::Error LoadOptionsImpl::Dump(std::u16string& out) {
    constexpr char16_t kUnknown[] = u"Unknown";
    out += u"Description: " + description_ + u"\r\n";
    std::u16string path;
    // A value that cannot be read is shown as "Unknown" and does not stop the dump. An MBR entry,
    // for example, has no GUID but still lists its partition.
    out += u"Path: " + (GetPath(path).IsSuccess() ? path : kUnknown) + u"\r\n";
    Common::Guid guid{};
    std::u16string guidText = kUnknown;
    if (GetPartitionGUID(guid).IsSuccess()) {
        const std::string text = Common::GuidToString(guid);
        // Widens character by character, which is enough for the plain ASCII text of a GUID.
        guidText.assign(text.begin(), text.end());
    }
    out += u"GUID: " + guidText + u"\r\n";
    uint32_t number = 0;
    out += u"Partition number: " +
           (GetPartitionNumber(number).IsSuccess() ? Decimal(number) : kUnknown) + u"\r\n";
    uint64_t start = 0;
    out += u"Begin: " + (GetPartitionStart(start).IsSuccess() ? Decimal(start) : kUnknown) +
           u"\r\n";
    uint64_t size = 0;
    out += u"Partition Size: " + (GetPartitionSize(size).IsSuccess() ? Decimal(size) : kUnknown) +
           u"\r\n";
    out += u"\r\n----------------\r\n\r\n";
    return Common::Error();
}

Common::Error LoadOptionsImpl::FixHardDriveDevicePathFromTemplate(
    const std::shared_ptr<LoadOptions>& templateOptions) {
    // The cast gives null both for a null template and for another implementation of LoadOptions,
    // and either case ends in the boot path error below.
    const auto* source = dynamic_cast<const LoadOptionsImpl*>(templateOptions.get());
    const HardDrivePathNode* model = source ? source->FindHardDrive() : nullptr;
    if (!model) return IncorrectBootPath(ERROR_LOCATION());
    if (HardDrivePathNode* own = FindHardDrive()) {
        // Overwrites the node in place, so its position in the list is kept. Load options that
        // share this node, as after BootEntry::SetLoadOptions, see the change too.
        own->CopyFrom(*model);
        return Common::Error();
    }
    // Inserts a copy of the model, so later changes to this option do not reach the template.
    InsertNode(std::make_shared<HardDrivePathNode>(*model));
    return Common::Error();
}

Common::Error LoadOptionsImpl::GetDescription(std::u16string& description) {
    description = description_;
    return Common::Error();
}

Common::Error LoadOptionsImpl::GetPath(std::u16string& path) {
    const auto* node =
        static_cast<const FileDevicePathNode*>(FindNode(kMediaDevicePath, kFilePathSubtype));
    if (!node) return IncorrectBootPath(ERROR_LOCATION());
    path = node->GetPath();
    return Common::Error();
}

Common::Error LoadOptionsImpl::GetDiskType(uint32_t& type) {
    const HardDrivePathNode* node = FindHardDrive();
    if (!node) return IncorrectBootPath(ERROR_LOCATION());
    // Type 1 is an MBR signature and type 2 a GUID. Any other value, such as 0, is reported as
    // another disk type and not as an error.
    switch (node->GetSignatureType()) {
    case 1:
        type = kDiskTypeMbr;
        break;
    case 2:
        type = kDiskTypeGpt;
        break;
    default:
        type = kDiskTypeOther;
        break;
    }
    return Common::Error();
}

Common::Error LoadOptionsImpl::GetSignature(uint32_t diskType, const uint8_t*& signature) {
    uint32_t type = 0;
    Common::Error error = GetDiskType(type);
    if (!error.IsSuccess()) return error;
    // Refuses to hand out signature bytes as the wrong kind: asking for a GUID on a disk of
    // signature type 1 ends here.
    if (type != diskType)
        return Common::Error(kErrorBootSignature, Common::Msg::UefiIncorrectBootSignature,
                             ERROR_LOCATION());
    // GetDiskType has succeeded, so the hard drive node exists. The pointer leads into that node,
    // so callers decode it at once and do not keep it.
    signature = FindHardDrive()->GetSignature();
    return error;
}

Common::Error LoadOptionsImpl::GetPartitionGUID(Common::Guid& guid) {
    const uint8_t* signature = nullptr;
    Common::Error error = GetSignature(kDiskTypeGpt, signature);
    if (error.IsSuccess()) guid = LoadGuid(signature);
    return error;
}

Common::Error LoadOptionsImpl::GetNtSignature(uint32_t& ntSignature) {
    const uint8_t* signature = nullptr;
    Common::Error error = GetSignature(kDiskTypeMbr, signature);
    // The NT signature is the first 4 bytes of the 16-byte field: 78 56 34 12 reads as 0x12345678.
    if (error.IsSuccess()) ntSignature = static_cast<uint32_t>(LoadLittleEndian(signature, 4));
    return error;
}

Common::Error LoadOptionsImpl::GetPartitionStart(uint64_t& start) {
    const HardDrivePathNode* node = FindHardDrive();
    if (!node) return IncorrectBootPath(ERROR_LOCATION());
    start = node->GetPartitionStart();
    return Common::Error();
}

Common::Error LoadOptionsImpl::GetPartitionSize(uint64_t& size) {
    const HardDrivePathNode* node = FindHardDrive();
    if (!node) return IncorrectBootPath(ERROR_LOCATION());
    size = node->GetPartitionSize();
    return Common::Error();
}

Common::Error LoadOptionsImpl::GetPartitionNumber(uint32_t& number) {
    const HardDrivePathNode* node = FindHardDrive();
    if (!node) return IncorrectBootPath(ERROR_LOCATION());
    number = node->GetPartitionNumber();
    return Common::Error();
}

Common::Error LoadOptionsImpl::SetDescription(const std::u16string& description) {
    // Stored as given, even when empty. Verify refuses an empty description later.
    description_ = description;
    return Common::Error();
}

Common::Error LoadOptionsImpl::SetPath(const std::u16string& path) {
    GetOrCreateFileNode().SetPath(path);
    return Common::Error();
}

Common::Error LoadOptionsImpl::SetPartitionGUID(const Common::Guid& guid) {
    uint8_t bytes[16];
    // The node stores raw bytes, so the GUID is first put into the EFI_GUID layout that LoadGuid
    // reads back.
    StoreGuid(bytes, guid);
    GetOrCreateGptHardDriveNode().SetSignature(bytes, sizeof bytes);
    return Common::Error();
}

Common::Error LoadOptionsImpl::SetNtSignature(uint32_t signature) {
    uint8_t bytes[4];
    StoreLittleEndian(bytes, signature, 4);
    GetOrCreateMbrHardDriveNode().SetSignature(bytes, sizeof bytes);
    return Common::Error();
}

Common::Error LoadOptionsImpl::SetPartitionStart(uint64_t start) {
    GetOrCreateGptHardDriveNode().SetPartitionStart(start);
    return Common::Error();
}

Common::Error LoadOptionsImpl::SetPartitionSize(uint64_t size) {
    GetOrCreateGptHardDriveNode().SetPartitionSize(size);
    return Common::Error();
}

Common::Error LoadOptionsImpl::SetPartitionNumber(uint32_t number) {
    // Like the start and size setters, this changes an existing hard drive node of whatever type
    // and makes a GPT one only when there is none.
    GetOrCreateGptHardDriveNode().SetPartitionNumber(number);
    return Common::Error();
}

}  // namespace Uefi
