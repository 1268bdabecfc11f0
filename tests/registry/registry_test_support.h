#pragma once

// Helpers of the registry tests: a registry instance whose root key is one hive file, whole-file
// reads and writes of the fixtures, and the stored form of a value (its "type" attribute and
// text) reached the way the value encoding reaches it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "core/command.h"
#include "core/text_conversion.h"
#include "files/posix_dir.h"
#include "registry/file_accessor.h"
#include "registry/hive_file.h"
#include "registry/reg_key.h"
#include "registry/tree.h"

namespace RegistryTest {

using Common::RegKey;
using Common::RegValue;
using Common::Registry::Node;
using Common::Registry::RegKeyImpl;
using Common::Registry::RegValueImpl;

// UTF-8 to UTF-16 and back.
inline std::u16string W(const std::string& text) {
    return Common::MakeUString(text.c_str());
}
inline std::string U8(const std::u16string& text) {
    return Common::Utf16PtrToUtf8(text.c_str());
}

// The directory object of an absolute path, as the registry gets its mount directories.
inline std::unique_ptr<rio_dir> OpenDirectory(const std::string& path) {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    return std::unique_ptr<rio_dir>(current->OpenDir(W(path).c_str()));
}

// The accessor of the file in the directory.
inline std::unique_ptr<Common::Registry::FileAccessor> Accessor(const std::string& directory,
                                                                const std::string& file) {
    return Common::Registry::CreateCommonFileAccessor(OpenDirectory(directory), W(file));
}

// A new registry instance whose root key, named key, is the hive file in the directory; the
// file is written back when the last handle into the instance is released.
inline std::unique_ptr<RegKey> OpenHive(const std::string& directory, const std::string& file,
                                        const std::string& key) {
    auto item = Common::Registry::CreateFileItem(W(key), Accessor(directory, file));
    return std::make_unique<RegKeyImpl>(Node::Make(W(key), nullptr, std::move(item)));
}

// The whole file, or "<missing>".
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// The status of an entry; st_ino is 0 when it is missing.
inline struct stat Status(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) status = {};
    return status;
}

// The node of a key or value handle.
inline const std::shared_ptr<Node>& NodeOf(RegKey& key) {
    return dynamic_cast<RegKeyImpl&>(key).GetNode();
}
inline const std::shared_ptr<Node>& NodeOf(RegValue& value) {
    return dynamic_cast<RegValueImpl&>(value).GetNode();
}

// The value's stored form as "type:text", or "<deleted>" when its properties are gone.
inline std::string Stored(RegValue& value) {
    auto props = Common::Registry::LockProps(NodeOf(value));
    if (!props) return "<deleted>";
    return U8((*props)->GetAttribute(u"type")) + ":" + U8((*props)->GetText());
}

// Sets the value's stored form, as the value encoding does; false when it is deleted.
inline bool Store(RegValue& value, const std::string& type, const std::string& text) {
    auto props = Common::Registry::LockProps(NodeOf(value));
    if (!props) return false;
    (*props)->SetAttribute(u"type", W(type));
    (*props)->SetText(W(text));
    return true;
}

// Creates or opens the value below key and stores a "TString" text in it.
inline void PutString(RegKey& key, const std::string& name, const std::string& text) {
    std::unique_ptr<RegValue> value;
    ASSERT_TRUE(key.CreateValue(W(name).c_str(), value).IsSuccess()) << name;
    ASSERT_TRUE(Store(*value, "TString", "\"" + text + "\"")) << name;
}

// The stored form of the value below key, or "<none>".
inline std::string GetStored(RegKey& key, const std::string& name) {
    std::unique_ptr<RegValue> value;
    if (!key.OpenValue(W(name).c_str(), value).IsSuccess()) return "<none>";
    return Stored(*value);
}

// The names an iterator lists, joined by ",".
template <typename It>
std::string Names(std::unique_ptr<It> it) {
    if (!it) return "<null>";
    std::string names;
    for (; it->IsValid(); it->Next()) {
        auto entry = it->Get();
        if (!names.empty()) names += ",";
        names += entry ? U8(entry->GetName()) : "<null>";
    }
    return names;
}

// The hive document a test starts from: the declaration-less text of the root's children.
inline std::string Hive(const std::string& name, const std::string& children) {
    return "<registry name=\"" + name + "\">" + children + "</registry>";
}

}  // namespace RegistryTest

namespace RegistryTest {

// Whether /usr/bin/python3 can take an fcntl lock of the file's first byte without waiting
// (the lock another process sees).
inline bool PythonCanLock(const std::string& path, bool exclusive) {
    const std::string script =
        "import fcntl,sys\n"
        "f=open(sys.argv[1],'r+')\n"
        "try:\n"
        "  fcntl.lockf(f,(fcntl.LOCK_EX if sys.argv[2]=='x' else "
        "fcntl.LOCK_SH)|fcntl.LOCK_NB,1,0)\n"
        "  print('yes')\n"
        "except OSError:\n"
        "  print('no')\n";
    std::string output;
    Common::RunAndReadOutput(output, "/usr/bin/python3 -c " + Common::QuoteShellArgument(script) +
                                         " " + Common::QuoteShellArgument(path) +
                                         (exclusive ? " x" : " s"));
    return output == "yes\n";
}

// The keys and values of a key as one line: values as name=text (name=type:text when typed),
// subkeys as name{...}, in stored order, separated by blanks.
inline std::string Dump(RegKey& key, bool typed = false) {
    std::string out;
    auto append = [&out](const std::string& part) {
        if (!out.empty()) out += " ";
        out += part;
    };
    for (auto values = key.GetValueIterator(); values && values->IsValid(); values->Next()) {
        auto value = values->Get();
        const std::string stored = Stored(*value);
        append(U8(value->GetName()) + "=" + (typed ? stored : stored.substr(stored.find(':') + 1)));
    }
    for (auto keys = key.GetKeyIterator(); keys && keys->IsValid(); keys->Next()) {
        auto subkey = keys->Get();
        append(U8(subkey->GetName()) + "{" + Dump(*subkey, typed) + "}");
    }
    return out;
}

// The hive file's content as a fresh, read-only instance sees it, or "<missing>".
inline std::string DumpHive(const std::string& directory, const std::string& file,
                            const std::string& key, bool typed = false) {
    if (Status(directory + "/" + file).st_ino == 0) return "<missing>";
    return Dump(*OpenHive(directory, file, key), typed);
}

}  // namespace RegistryTest
