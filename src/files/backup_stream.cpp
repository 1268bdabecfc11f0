/*
 * Turns one directory entry into typed chunks written to a sink. GetXAttrNameList runs the whole
 * sequence: it calls the CommonBackupFile that takes a directory, which finds the entry, opens its
 * content and hands both to the overload that writes the basic chunks; then it adds extended
 * attributes, inode flags and the "GMFN" value. Each chunk has its own writer, which supplies the
 * buffers and is released when its ChunkWriterPtr leaves scope, so one chunk ends before the next
 * begins. Sinks, writers, files and directories keep their last error, which the code reads after
 * the call concerned.
 */
#include "files/backup_stream.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/program_path.h"
#include "files/file_error.h"
#include "files/file_name_codepage.h"
#include "files/posix_dir.h"
#include "files/posix_error.h"
#include "files/posix_file.h"

namespace {

using Common::ErrorKind;
using Common::ErrorRecord;

// The entry kind keeps its path and name as the two extra values of the core's builder.

const char* EntryStringParam(const ErrorRecord* record, const char* name) {
    auto* entry = static_cast<const Common::ErrorRecordWithTwoExtras*>(record);
    if (name && std::strcmp(name, "path") == 0)
        return static_cast<const char*>(entry->ExtraPointer());
    if (name && std::strcmp(name, "name") == 0)
        return static_cast<const char*>(entry->Extra2Pointer());
    return ErrorKind::ModuleParam(record, name);
}

const char* EntryFieldNames(const ErrorRecord*) {
    return "path,name,$module";
}

constexpr ErrorKind kEntryErrorKind = {
    ErrorKind::PlainFree, ErrorKind::PlainClone,  ErrorKind::WideText, ErrorKind::NoNumberParam,
    EntryStringParam,     ErrorKind::NoWideParam, EntryFieldNames};

void PutU32(uint8_t* at, uint32_t value) {
    // Shifting gives little-endian bytes whatever the host's byte order and asks no alignment of
    // the target: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool Canceled(BackupCallback* callback) {
    return callback && callback->IsCanceled();
}

// The writer's error, or the file layer's out-of-memory error when it stored none.
Common::Error AllocationError(BackupChunkWriter& writer) {
    Common::Error error = writer.LastError();
    // Without this substitute, a null buffer with no stored error would be reported as success
    // although the chunk's payload was never written.
    return error.IsSuccess() ? MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()) : error;
}

// Writes one whole chunk of size bytes with a single write.
Common::Error WriteChunk(BackupChunkSink& sink, uint32_t kind, const uint8_t* bytes,
                         uint64_t size) {
    ChunkWriterPtr writer(sink.CreateWriter(kind));
    if (!writer) return sink.LastError();
    std::unique_ptr<raw_data> data = writer->Allocate(size);
    if (!data) return AllocationError(*writer);
    std::memcpy(data->Payload(), bytes, size);
    data->size = size;
    // The writer may take the buffer over here, so data must not be touched afterwards; the
    // outcome is read from the writer.
    writer->Write(data);
    return writer->LastError();
}

// The Unix record of the entry, or an empty buffer when it gets none.
std::vector<uint8_t> UnixRecord(i_dir::iterator& it, uint32_t kind) {
    const uint32_t mode = it.GetUnixMode();
    const bool device = kind == kEntryCharDevice || kind == kEntryBlockDevice;
    const bool link = kind == kEntrySymLink;
    // Kinds 1 to 5 get a record even when their mode is unknown; any other kind gets one only with
    // a known mode.
    if (!(kind >= 1 && kind <= 5) && mode == kUnixUnknown) return {};

    std::u16string target;
    if (link) {
        const char16_t* text = it.GetLinkTarget();
        if (text) target = text;
        // n is a 16-bit count; a link text is far shorter than that on every system.
        if (target.size() > 0xFFFF) target.resize(0xFFFF);
    }
    const uint32_t size = device ? kUnixRecordDeviceSize
                          : link
                              ? kUnixRecordLinkBaseSize + 2 * static_cast<uint32_t>(target.size())
                              : kUnixRecordBaseSize;
    // The zero fill also supplies the terminating unit of a link target, which the loop below does
    // not write. For the target "a/b" the size is 24 + 2 * 3 = 30: the units fill bytes 22 to 27,
    // and bytes 28 and 29 stay zero.
    std::vector<uint8_t> record(size, 0);
    PutU32(&record[0], size);
    PutU32(&record[4], kind);
    PutU32(&record[8], static_cast<uint32_t>(it.GetUnixOwner()));
    PutU32(&record[12], static_cast<uint32_t>(it.GetUnixGroup()));
    PutU32(&record[16], mode);
    if (device) {
        PutU32(&record[20], it.GetDeviceMajor());
        PutU32(&record[24], it.GetDeviceMinor());
    } else if (link) {
        const auto units = static_cast<uint16_t>(target.size());
        record[20] = static_cast<uint8_t>(units);
        record[21] = static_cast<uint8_t>(units >> 8);
        for (size_t i = 0; i < target.size(); ++i) {
            record[22 + 2 * i] = static_cast<uint8_t>(target[i]);
            record[23 + 2 * i] = static_cast<uint8_t>(target[i] >> 8);
        }
    }
    return record;
}

// The entry's path in system bytes: the directory's path, then the name (none: the directory).
std::string EntryPath(posix_dir& dir, const char16_t* name) {
    std::string path = dir.GetSystemPath();
    if (name) Common::NormalizePath(path, PathToSystemBytes(name).c_str());
    return path;
}

// The names of the extended attributes of path (not following a final link), each ending in a
// zero byte; false when they cannot be listed.
bool ListXattrNames(const std::string& path, std::vector<char>& names) {
    // The size is asked first and the list fetched second, so the list can outgrow the buffer in
    // between. The limit of eight rounds keeps constant changes by another process from holding
    // the backup here forever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0) return false;
        names.assign(static_cast<size_t>(size), 0);
        if (size == 0) return true;
        const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
        if (got >= 0) {
            // The list may also have shrunk since its size was asked; the unused zero bytes at the
            // end are cut off.
            names.resize(static_cast<size_t>(got));
            return true;
        }
        // An attribute was added between the two calls: ask again.
        if (errno != ERANGE) return false;
    }
    return false;
}

// Writes the kind-7 chunk: one record per attribute.
Common::Error BackupXattrs(BackupChunkWriter& writer, const std::string& path) {
    std::vector<char> names;
    if (!ListXattrNames(path, names)) return {};
    for (size_t at = 0; at < names.size();) {
        const char* name = &names[at];
        const size_t nameLength = ::strnlen(name, names.size() - at);
        // Moving on before the checks lets the continue below go to the next name instead of
        // meeting the same one again.
        at += nameLength + 1;
        // The longest name accepted has 0xFFFE bytes, so that m, which counts the zero byte too,
        // still fits the record's 16-bit length field.
        if (nameLength == 0 || nameLength >= 0xFFFF) continue;
        const uint64_t m = nameLength + 1;

        uint64_t size = 0;
        Common::Error error = GetXattr(path.c_str(), name, nullptr, 0, size);
        if (!error.IsSuccess()) return error;
        // For the name "user.a" m is 7, so the value starts at payload offset 10 + 7 = 17, and a
        // value of 5 bytes makes a record of 22.
        std::unique_ptr<raw_data> data = writer.Allocate(kXattrRecordHeaderSize + m + size);
        if (!data) return AllocationError(writer);
        uint8_t* payload = data->Payload();
        uint64_t length = 0;
        error = GetXattr(path.c_str(), name, payload + kXattrRecordHeaderSize + m, size, length);
        if (!error.IsSuccess()) return error;
        payload[0] = static_cast<uint8_t>(m);
        payload[1] = static_cast<uint8_t>(m >> 8);
        PutU64(payload + 2, length);
        std::memcpy(payload + kXattrRecordHeaderSize, name, m);
        // The value may have become shorter since its size was asked. Both the length field and
        // the payload size therefore use the length of the second read; the size from the first
        // would leave stray bytes before the next record.
        data->size = kXattrRecordHeaderSize + m + length;
        writer.Write(data);
        error = writer.LastError();
        if (!error.IsSuccess()) return error;
    }
    return {};
}

// Writes a 32-bit value as a chunk of its own, unless it is 0; failures are not reported.
void BackupOptionalValue(BackupChunkSink& sink, uint32_t kind, uint32_t value) {
    if (value == 0) return;
    uint8_t bytes[4];
    PutU32(bytes, value);
    (void)WriteChunk(sink, kind, bytes, sizeof bytes);
}

// The inode flags of a regular file or directory, or 0 when they cannot be read.
uint32_t InodeFlags(posix_dir& dir, const char16_t* name) {
    // A null name stands for the directory itself, which is opened as ".".
    std::unique_ptr<i_file> file(dir.OpenI(name ? name : u".", true));
    if (!file) return 0;
    InodeFlagsRequest request{};
    request.code = IoctlCode("GUFL");
    request.flags = 0;
    file->IOCTL(request);
    return file->Bad() ? 0 : static_cast<uint32_t>(request.flags);
}

// The entry's "GMFN" value, or 0 when the directory has none.
uint32_t GmfnValue(posix_dir& dir, const char16_t* name) {
    EntryValueRequest request{};
    request.code = IoctlCode("GMFN");
    request.name = name;
    request.value = 0;
    dir.IOCTL(request);
    // The result has to be taken before the next line clears the directory's error; that clearing
    // keeps a failed query from looking like a failure of a later operation.
    const bool failed = dir.Bad();
    dir.SetError(Common::Error());
    return failed ? 0 : request.value;
}

}  // namespace

raw_data::~raw_data() {
    std::free(allocation);
}

Common::Error MakeEntryError(uint32_t code, Common::MessageId message, const char* path,
                             const char* name, Common::ErrorLocation location) noexcept {
    return Common::MakeErrorWithTwoExtras(code, Common::GetMessageText(message), path, name,
                                          &kEntryErrorKind, location);
}

Common::Error MakeEntryPosixError(uint32_t code, Common::MessageId text, const char* path,
                                  const char* name, int errnum,
                                  Common::ErrorLocation location) noexcept {
    // The file layer's own mapping decides the code; its text is the mapped code's raised text.
    const uint32_t mapped =
        MakePosixFileError(code, text, nullptr, nullptr, errnum, location).Code();
    // An errnum that the file layer does not map leaves the code as it was, and the caller's text
    // stays with it. Otherwise the text is changed along with the code, so that the two always
    // describe the same failure.
    if (mapped != code) text = FileErrorRaisedText(static_cast<FileErrorCode>(mapped));
    Common::Error error = MakeEntryError(mapped, text, path, name, location);
    Common::AddPosixError(error, errnum);
    return error;
}

Common::Error GetXattr(const char* path, const char* name, void* buffer, uint64_t bufferSize,
                       uint64_t& length) {
    length = 0;
    // A size of 0 makes lgetxattr report the length of the value without copying anything.
    const ssize_t got = ::lgetxattr(path, name, buffer, buffer ? bufferSize : 0);
    if (got < 0)
        return MakeEntryPosixError(FileErrorValue(FileErrorCode::ReadFailed),
                                   Common::Msg::FileReadFailed, path, name, errno,
                                   ERROR_LOCATION());
    length = static_cast<uint64_t>(got);
    return {};
}

Common::Error BackupPlainStream(i_file& file, BackupChunkWriter& writer, BackupCallback* callback,
                                uint8_t /*flags*/) {
    uint64_t total = 0;
    // Only a read of 0 bytes ends the loop; a short read is just a smaller piece. If reads come
    // back full, a file of 40000 bytes goes out as 16384, 16384 and 7232 bytes, with reported
    // totals of 16384, 32768 and 40000, and a fourth read finds the end.
    for (;;) {
        if (Canceled(callback)) return MakeFileError(FileErrorCode::Canceled, ERROR_LOCATION());
        std::unique_ptr<raw_data> data = writer.Allocate(kBackupPieceSize);
        if (!data) return AllocationError(writer);
        uint64_t count = 0;
        file.Read(data->Payload(), kBackupPieceSize, count);
        if (file.Bad()) return file.LastError();
        if (count == 0) return {};
        data->size = count;
        // Asking again after the read, which may have taken long, keeps a piece from being written
        // once the caller has cancelled.
        if (Canceled(callback)) return MakeFileError(FileErrorCode::Canceled, ERROR_LOCATION());
        writer.Write(data);
        Common::Error error = writer.LastError();
        if (!error.IsSuccess()) return error;
        total += count;
        if (callback) callback->ReportProgress(total);
    }
}

Common::Error CommonBackupFile(i_dir::iterator* it, i_file* content, BackupChunkSink* sink,
                               BackupCallback* callback, uint8_t flags) {
    if (!it) return MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION());
    if (!sink) return MakeFileError(FileErrorCode::WriteFailed, ERROR_LOCATION());
    const uint32_t kind = it->GetType();
    const bool contentOnly = (flags & kBackupContentOnly) != 0;

    // The iterators of this system report no DOS attributes: the word says directory or not.
    const uint32_t attributes = kind >= kEntryDirectory ? kDosAttributeDirectory : 0;
    if (!contentOnly) {
        uint8_t bytes[4];
        PutU32(bytes, attributes);
        Common::Error error = WriteChunk(*sink, kChunkAttributes, bytes, sizeof bytes);
        if (!error.IsSuccess()) return error;
    }

    // An open but empty file still gets its content chunk, with no pieces in it; a null content
    // gives no chunk at all.
    if (content) {
        ChunkWriterPtr writer(sink->CreateWriter(kChunkContent));
        if (!writer) return sink->LastError();
        Common::Error error = BackupPlainStream(*content, *writer, callback, flags);
        if (!error.IsSuccess()) return error;
    }

    if ((attributes & kDosAttributeDirectory) == 0 && !contentOnly) {
        // The local file system keeps no creation time.
        const auto modified = static_cast<uint64_t>(it->GetModifyTime());
        const uint64_t created = 0;
        // Because created is fixed at 0, the modification time alone decides: when it is 0,
        // meaning unknown, the chunk is left out.
        if (modified != 0 || created != 0) {
            uint8_t bytes[16];
            PutU64(bytes, modified);
            PutU64(bytes + 8, created);
            Common::Error error = WriteChunk(*sink, kChunkTimes, bytes, sizeof bytes);
            if (!error.IsSuccess()) return error;
        }
    }

    if (!contentOnly) {
        const std::vector<uint8_t> record = UnixRecord(*it, kind);
        if (!record.empty()) {
            Common::Error error = WriteChunk(*sink, kChunkUnix, record.data(), record.size());
            if (!error.IsSuccess()) return error;
        }
    }
    return {};
}

Common::Error CommonBackupFile(i_dir& dir, const char16_t* name, BackupChunkSink* sink,
                               BackupCallback* callback, uint8_t flags) {
    std::unique_ptr<i_dir::iterator> it(name ? dir.GetIterator(name) : dir.GetSelfIterator());
    // Failures up to the opening of the content are returned as the directory stored them; only
    // those of the writing step below are wrapped with the entry's path and name.
    if (!it) return dir.LastError();
    const uint32_t kind = it->GetType();

    std::unique_ptr<i_file> content;
    // Without a name the entry is the directory itself, and nothing is opened. Content then stays
    // null, which the other overload takes as no content chunk.
    if (name && (kind == kEntryRegular || kind == 6) && (flags & kBackupNoContent) == 0) {
        content.reset(dir.OpenI(name, true));
        if (!content) return dir.LastError();
    }

    const Common::Error error = CommonBackupFile(it.get(), content.get(), sink, callback, flags);
    if (error.IsSuccess()) return error;
    const char16_t* dirPath = dir.GetFullPath();
    // The converted strings are temporaries that live until the end of this statement. That is
    // long enough because the record keeps copies, but the pointers must not be stored for later
    // use.
    Common::Error wrapped = MakeEntryError(
        FileErrorValue(FileErrorCode::BackupFailed), Common::Msg::FileBackingUpFailed,
        dirPath ? PathToSystemBytes(dirPath).c_str() : nullptr,
        name ? PathToSystemBytes(name).c_str() : nullptr, ERROR_LOCATION());
    wrapped.SetCause(error);
    return wrapped;
}

Common::Error GetXAttrNameList(posix_dir& dir, const char16_t* name, BackupChunkSink* sink,
                               BackupCallback* callback, uint8_t flags) {
    // A null sink is refused within this call, which is why sink can be used below without a
    // check. The flags act only here: a content-only backup still gets the chunks that follow.
    Common::Error error = CommonBackupFile(dir, name, sink, callback, flags);
    if (!error.IsSuccess()) return error;

    // The iterator used by the call above was local to it, so the entry is looked up again for its
    // type.
    std::unique_ptr<i_dir::iterator> it(name ? dir.GetIterator(name) : dir.GetSelfIterator());
    if (!it) return dir.LastError();
    const uint32_t kind = it->GetType();
    const std::string path = EntryPath(dir, name);

    {
        // The writer is created before the names are listed, so the chunk exists even for an entry
        // without attributes. A failure from here on is returned as it is, without the wrapping
        // that CommonBackupFile adds.
        ChunkWriterPtr writer(sink->CreateWriter(kChunkXattrs));
        if (!writer) return sink->LastError();
        error = BackupXattrs(*writer, path);
        if (!error.IsSuccess()) return error;
    }

    if (kind == kEntryRegular || kind == kEntryDirectory) {
        // InodeFlags and GmfnValue give 0 on failure, and BackupOptionalValue writes nothing for
        // 0, so neither of these extras can make the backup fail.
        BackupOptionalValue(*sink, kChunkInodeFlags, InodeFlags(dir, name));
        BackupOptionalValue(*sink, kChunkGmfnValue, GmfnValue(dir, name));
    }
    // InodeFlags may have left an error in the directory when the entry could not be opened. Since
    // such a failure is ignored, it is cleared here; otherwise a caller checking the directory
    // would see an error after a successful backup.
    dir.SetError(Common::Error());
    return {};
}
