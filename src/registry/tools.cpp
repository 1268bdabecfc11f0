/*
 * Builds a key path from the deepest part that opens. CreateKeyRecursive tries the whole path,
 * then cuts off the last component, gets the rest by calling itself and creates that component
 * below it; CreateRegistryKeyRecursive wraps its failure.
 */
#include "registry/tools.h"

#include "core/catalogue.h"
#include "files/file_utils_error.h"

namespace Common {
namespace {

bool IsSeparator(char16_t unit) {
    return unit == u'\\' || unit == u'/';
}

// True when the backslash path has an empty component, which no lookup can find (and which the
// tree reports as a broken precondition).
bool HasEmptyComponent(const std::u16string& path) {
    return path.empty() || path.front() == u'\\' || path.find(u"\\\\") != std::u16string::npos;
}

}  // namespace

Error CreateKeyRecursive(std::unique_ptr<RegKey>& key, RegKey& parent, const std::u16string& path) {
    size_t length = path.size();
    while (length > 0 && IsSeparator(path[length - 1])) --length;
    if (length == 0)
        return Error(kInvalidSubkeyPathError, Msg::RegistrySubkeyPathInvalid, ERROR_LOCATION());
    const std::u16string trimmed = path.substr(0, length);

    if (!HasEmptyComponent(trimmed) && parent.OpenSubkey(trimmed.c_str(), key).IsSuccess())
        return {};

    // Finds where the last component starts. For "a/b\c" last is 4: the call below gets "a/b" and
    // "c" is created in the result. For "/a" the call gets an empty path, which ends in the error
    // above.
    size_t last = length;
    while (last > 0 && !IsSeparator(trimmed[last - 1])) --last;
    if (last == 0) return parent.CreateSubkey(trimmed.c_str(), key, false);

    std::unique_ptr<RegKey> head;
    Error error = CreateKeyRecursive(head, parent, trimmed.substr(0, last - 1));
    if (!error.IsSuccess()) return error;
    return head->CreateSubkey(trimmed.c_str() + last, key, false);
}

Error CreateRegistryKeyRecursive(std::unique_ptr<RegKey>& key, RegKey& parent,
                                 const std::u16string& path) {
    Error error = CreateKeyRecursive(key, parent, path);
    if (error.IsSuccess()) return error;
    // The record carries the path as the caller wrote it, separators included.
    return FileUtils::MakeFileUtilsError(kCreateSubkeyFailedError, Msg::RegistryCreateSubkeyFailed,
                                         path.c_str(), error, ERROR_LOCATION());
}

}  // namespace Common
