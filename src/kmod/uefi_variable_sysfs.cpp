/*
 * Reads, creates, changes and deletes EFI variables through fixed-size binary records in sysfs.
 * Two process-wide states are each set up once: the opened top directory, and the record layout,
 * which is probed through that directory when the first LinuxVariable is constructed. Every object
 * then owns one record buffer of this layout. Obtain fills it from the kernel and copies the data
 * part to data_; Save puts data_ back and writes the whole record to the file that stands for the
 * wanted action. A failed set-up is remembered and returned to later callers.
 */
#include "kmod/uefi_variable_sysfs.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/assertion.h"
#include "core/messages.h"
#include "core/thread.h"
#include "files/posix_dir.h"
#include "kmod/uefi_bytes.h"

namespace Uefi {
namespace {

constexpr char16_t kVarsPath[] = u"/sys/firmware/efi/vars";

// The sysfs directory, opened once; fresh objects on it are handed out under the mutex.
struct SysfsDirectory {
    // Held while cached is in use: an OpenDir and the TakeError that fetches its failure must not
    // mix with those of another thread.
    Common::Mutex mutex;
    std::once_flag once;
    // Set only when error stays a success, so InitUefiVarsDirectory may dereference it once it has
    // tested error.
    std::unique_ptr<rio_dir> cached;
    Common::Error error;
};

// A function-local static is constructed on first use, so the state is ready even for a call made
// during static initialisation.
SysfsDirectory& Directory() {
    static SysfsDirectory directory;
    return directory;
}

// The record layout, found once by the first LinuxVariable.
struct Layout {
    std::once_flag once;
    RecordLayout layout = RecordLayout::kUndecided;
    // Written inside the once call and only read by the constructors after it, so they need no
    // lock.
    Common::Error error;
};

Layout& ProcessLayout() {
    static Layout layout;
    return layout;
}

Common::Error NotImplemented(Common::ErrorLocation location) {
    return Common::Error(kErrorNotImplemented, Common::Msg::UefiNotImplemented, location);
}

// The error an object holds, taken out of it.
Common::Error Taken(file_object* object) {
    return object ? object->TakeError() : Common::Error();
}

// Runs inside the once call. The first step that fails puts its error in the state and leaves
// cached null; the directory moves into cached last, after its own entry has shown that it is one.
void OpenCachedDirectory(SysfsDirectory& state) {
    state.cached.reset();
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    if (!current) {
        state.error = NotImplemented(ERROR_LOCATION());
        return;
    }
    std::unique_ptr<rio_dir> directory(current->OpenDir(kVarsPath));
    if (!directory) {
        state.error = WithCause(NotImplemented(ERROR_LOCATION()), current->TakeError());
        return;
    }
    std::unique_ptr<i_dir::iterator> self(directory->GetSelfIterator());
    if (!self || self->Bad()) {
        state.error = WithCause(NotImplemented(ERROR_LOCATION()),
                                self ? self->TakeError() : directory->TakeError());
        return;
    }
    if (self->GetType() != kEntryDirectory) {
        state.error = NotImplemented(ERROR_LOCATION());
        return;
    }
    state.cached = std::move(directory);
}

}  // namespace

template <typename L>
void EfiVariableTemplate<L>::SetName(const std::u16string& name) {
    SAFE_ASSERT(name.length() < EfiVariableNameMaxLen);
    const size_t units = std::min<size_t>(name.length(), EfiVariableNameMaxLen);
    // The whole name field is cleared first, so a shorter name leaves nothing of a longer one
    // behind and gets its terminating 0 from this fill.
    std::memset(raw_ + L::kNameOffset, 0, 2 * EfiVariableNameMaxLen);
    // Units are stored low byte first whatever the byte order of the host: a 'B' at index 1 goes
    // to offset 2 as 42 00.
    for (size_t i = 0; i < units; ++i) StoreLittleEndian(raw_ + L::kNameOffset + 2 * i, name[i], 2);
}

template <typename L>
void EfiVariableTemplate<L>::SetGuid(const Common::Guid& guid) {
    StoreGuid(raw_ + L::kGuidOffset, guid);
}

template <typename L>
uint64_t EfiVariableTemplate<L>::GetDataSize() const {
    // The field is one kernel long, 8 or 4 bytes by layout; a 4-byte value is widened to 64 bits.
    return LoadLittleEndian(raw_ + L::kDataSizeOffset, L::kLongSize);
}

template <typename L>
void EfiVariableTemplate<L>::SetData(const std::vector<uint8_t>& data) {
    SAFE_ASSERT(data.size() <= Uefi::BUFFER_LEN);
    const size_t size = std::min<size_t>(data.size(), BUFFER_LEN);
    std::memset(raw_ + L::kDataOffset, 0, BUFFER_LEN);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(raw_ + L::kDataOffset, data.data(), size);
    StoreLittleEndian(raw_ + L::kDataSizeOffset, size, L::kLongSize);
}

template <typename L>
void EfiVariableTemplate<L>::SetAttributes(uint32_t attributes) {
    StoreLittleEndian(raw_ + L::kAttributesOffset, attributes, 4);
}

template <typename L>
uint32_t EfiVariableTemplate<L>::GetAttributes() const {
    return static_cast<uint32_t>(LoadLittleEndian(raw_ + L::kAttributesOffset, 4));
}

// The member functions are defined here and not in the header, so both layouts must be
// instantiated here to link; another layout would need a line of its own.
template class EfiVariableTemplate<EfiVariableStructX64>;
template class EfiVariableTemplate<EfiVariableStructX86>;

std::unique_ptr<EfiVariable> MakeEfiVariable(RecordLayout layout) {
    if (layout == RecordLayout::k64Bit)
        return std::make_unique<EfiVariableTemplate<EfiVariableStructX64>>();
    return std::make_unique<EfiVariableTemplate<EfiVariableStructX86>>();
}

RecordLayout LayoutFromRecordSize(uint64_t count) {
    // The larger size must be tested first: a count of 2084 also passes the 2076 test, and in the
    // other order 64-bit records would be taken for 32-bit ones.
    if (count >= EfiVariableStructX64::kSize) return RecordLayout::k64Bit;
    if (count >= EfiVariableStructX86::kSize) return RecordLayout::k32Bit;
    return RecordLayout::kUndecided;
}

Common::Error DecodeRecord(EfiVariable& record, uint64_t count, std::vector<uint8_t>& data) {
    // Tested before DataSize is looked at, because after a short read that field may still hold
    // zeros or bytes of an earlier read.
    if (count < record.GetRawBuffer().second) return Common::Error(kErrorSize, ERROR_LOCATION());
    const uint64_t size = record.GetDataSize();
    // Status follows Data directly, so a DataSize of BUFFER_LEN + 1 would already copy a byte of
    // Status.
    if (size > BUFFER_LEN) return Common::Error(kErrorSize, ERROR_LOCATION());
    data.assign(record.GetData(), record.GetData() + size);
    return Common::Error();
}

Common::Error InitUefiVarsDirectory(std::unique_ptr<rio_dir>& directory) {
    SysfsDirectory& state = Directory();
    // One thread opens the directory while others wait. The outcome is final, so a directory that
    // appears later is not found by this process.
    std::call_once(state.once, [&] { OpenCachedDirectory(state); });
    if (!state.error.IsSuccess()) return state.error;
    Common::MutexGuard guard(state.mutex);
    // Opening "." gives the caller an object with its own error state instead of the shared one. A
    // failure here is not stored in state.error, so a later call can still succeed.
    rio_dir* fresh = state.cached->OpenDir(u".");
    if (!fresh) return state.cached->TakeError();
    directory.reset(fresh);
    return Common::Error();
}

// Tries one entry after another, so a variable that cannot be read does not end the probe. The
// once guard is in the LinuxVariable constructor; a direct call resets the shared layout and
// probes again.
Common::Error InitLayout() {
    Layout& process = ProcessLayout();
    process.layout = RecordLayout::kUndecided;
    std::unique_ptr<rio_dir> directory;
    Common::Error error = InitUefiVarsDirectory(directory);
    if (!error.IsSuccess()) return error;
    std::unique_ptr<i_dir::iterator> it(directory->GetIterator());
    if (!it)
        return WithCause(
            Common::Error(kErrorAccess, Common::Msg::UefiBootEntryNotFound, ERROR_LOCATION()),
            directory->TakeError());
    for (; !it->Bad(); it->Next()) {
        std::unique_ptr<i_dir> entry(directory->OpenDir(it.get()));
        if (!entry) {
            // Discards the error of an entry that does not open as a directory, so that it does
            // not linger in the object used for the next entry.
            directory->TakeError();
            continue;
        }
        std::unique_ptr<i_file> file(entry->OpenI(u"raw_var", true));
        if (!file) continue;
        // Sized for the larger record: a 32-bit record read into it ends at 2076 bytes, and that
        // count shows the layout.
        uint8_t buffer[EfiVariableStructX64::kSize];
        uint64_t count = 0;
        file->Read(buffer, sizeof buffer, count);
        if (file->Bad()) continue;
        process.layout = LayoutFromRecordSize(count);
        if (process.layout != RecordLayout::kUndecided) return Common::Error();
    }
    return Common::Error(kErrorAccess, Common::Msg::UefiBootEntryNotFound, ERROR_LOCATION());
}

Common::Error GetVariableDirectory(const Variable& variable, std::unique_ptr<rio_dir>& directory) {
    std::unique_ptr<rio_dir> top;
    Common::Error error = InitUefiVarsDirectory(top);
    if (!error.IsSuccess()) return error;
    Common::Guid guid;
    variable.GetGuid(guid);
    const std::u16string name = MakeVariableFileName(variable.GetName(), guid);
    std::unique_ptr<rio_dir> sub(top->OpenDir(name.c_str()));
    if (!sub)
        return WithCause(MakeVariableError(kErrorNotFound, Common::Msg::UefiBootEntryNotFound, name,
                                           ERROR_LOCATION()),
                         top->TakeError());
    std::unique_ptr<i_dir::iterator> self(sub->GetSelfIterator());
    // Something of that name that is not a directory counts as missing too. Save takes
    // kErrorNotFound as the sign to create the variable.
    if (!self || self->Bad() || self->GetType() != kEntryDirectory)
        return MakeVariableError(kErrorNotFound, Common::Msg::UefiBootEntryNotFound, name,
                                 ERROR_LOCATION());
    directory = std::move(sub);
    return Common::Error();
}

LinuxVariable::LinuxVariable(const Common::Guid& guid, const std::u16string& name,
                             uint64_t attributes)
    : Variable(guid, name, attributes) {
    Layout& process = ProcessLayout();
    std::call_once(process.once, [&] { process.error = InitLayout(); });
    // A constructor cannot return an error, so it is kept for Obtain and Save. Both test it before
    // they touch record_, which stays null after a failure.
    layoutError_ = process.error;
    if (layoutError_.IsSuccess()) record_ = MakeEfiVariable(process.layout);
}

LinuxVariable::~LinuxVariable() = default;

Common::Error LinuxVariable::Obtain() {
    if (!layoutError_.IsSuccess()) return layoutError_;
    if (loaded_) return Common::Error();
    std::unique_ptr<rio_dir> directory;
    Common::Error error = GetVariableDirectory(*this, directory);
    if (!error.IsSuccess()) return error;
    std::unique_ptr<i_file> file(directory->OpenI(u"raw_var", true));
    if (!file)
        return WithCause(Common::Error(kErrorAccess, ERROR_LOCATION()), directory->TakeError());
    // The read goes straight into record_, so name, GUID, status and attributes stay there as the
    // kernel gave them and go back with the next Save.
    const auto [buffer, size] = record_->GetRawBuffer();
    uint64_t count = 0;
    file->Read(buffer, size, count);
    // A failing system call means the variable went away; other read errors leave the count
    // to decide.
    const Common::Error readError = Taken(file.get());
    if (readError.HasCode(Common::kPosixErrorCode))
        return WithCause(Common::Error(kErrorNotFound, ERROR_LOCATION()), readError);
    error = DecodeRecord(*record_, count, data_);
    if (!error.IsSuccess()) return error;
    loaded_ = true;
    return error;
}

Common::Error LinuxVariable::Save() {
    if (!layoutError_.IsSuccess()) return layoutError_;
    if (!loaded_)
        return Common::Error(kErrorInvalidState, Common::Msg::UefiVariableStateInvalid,
                             ERROR_LOCATION());
    // The record's Data field holds BUFFER_LEN bytes: more would reach the firmware cut short.
    if (data_.size() > BUFFER_LEN) return Common::Error(kErrorSize, ERROR_LOCATION());
    std::unique_ptr<rio_dir> top;
    Common::Error error = InitUefiVarsDirectory(top);
    if (!error.IsSuccess()) return error;
    std::unique_ptr<rio_dir> own;
    // This lookup picks the target: success means that the variable exists, kErrorNotFound that it
    // has to be created, and another error ends the call.
    error = GetVariableDirectory(*this, own);
    rio_dir* targetDirectory = top.get();
    const char16_t* target = u"new_var";
    if (error.IsSuccess()) {
        // Changes Data and DataSize only; attributes_ is not consulted for an existing variable.
        record_->SetData(data_);
        if (data_.empty()) {
            // del_var lies in the top directory, so targetDirectory stays as it is; the name and
            // GUID in the record tell the kernel what to delete.
            target = u"del_var";
        } else {
            targetDirectory = own.get();
            target = u"raw_var";
        }
    } else if (error.Code() == kErrorNotFound) {
        // A record that no Obtain has filled is still all zero, so the fields that identify the
        // new variable are set from the object itself.
        record_->SetName(name_);
        record_->SetGuid(guid_);
        record_->SetAttributes(static_cast<uint32_t>(attributes_));
        record_->SetData(data_);
    } else {
        return error;
    }
    std::unique_ptr<o_file> file(targetDirectory->OpenO(target, true));
    if (!file)
        return WithCause(Common::Error(kErrorAccess, ERROR_LOCATION()),
                         targetDirectory->TakeError());
    // The record goes out whole however little data it carries: one byte of data still means 2084
    // bytes in the 64-bit layout.
    const auto [buffer, size] = record_->GetRawBuffer();
    uint64_t written = 0;
    file->Write(buffer, size, written);
    if (file->Bad()) return WithCause(Common::Error(kErrorWrite, ERROR_LOCATION()), file->TakeError());
    if (written != size) return Common::Error(kErrorSize, ERROR_LOCATION());
    return Common::Error();
}

}  // namespace Uefi
