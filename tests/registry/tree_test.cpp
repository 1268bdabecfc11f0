// The key and value handles over a hive file: lookups without regard to case that keep the
// stored spelling, one live node per entry, paths, deletion of subtrees and the handles it
// invalidates, iterators, and the errors with what they name. Each case starts from a hive
// file made from its text, through a fresh registry instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "files/posix_test_support.h"
#include "registry/registry_error.h"
#include "registry_test_support.h"
#include "support/default_locale.h"

namespace RegistryTest {
namespace {

using Common::Error;
using FilesTest::ScratchDir;

// These are compared with the full number that Error::Code() returns, so a renumbered registry
// error fails the cases below even if its enumerator keeps its name.
constexpr uint32_t kNotSupported = 0xBE0060;
constexpr uint32_t kValueReadFailed = 0xBE0062;
constexpr uint32_t kDeletedItems = 0xBE0064;
constexpr uint32_t kDeletedIteratorEntry = 0xBE0065;
constexpr uint32_t kSubkeyNotFound = 0xBE0081;
constexpr uint32_t kValueNotFound = 0xBE0082;

// An error without a record, or a record without a function, gives "", so a mismatch shows up as a
// failed comparison and not as a null read.
std::string Function(const Error& error) {
    const Common::ErrorRecord* record = error.Record();
    return record && record->location.function ? record->location.function : "";
}

std::string WideParam(const Error& error, const char* name) {
    const char16_t* value = error.WideParam(name);
    return value ? U8(value) : "<none>";
}

// The failure is recorded with EXPECT because ASSERT macros need a void function. The pointer,
// still null after a failed open, is returned all the same, and the message gives the path and the
// hexadecimal code.
std::unique_ptr<RegKey> Open(RegKey& key, const std::string& path) {
    std::unique_ptr<RegKey> subkey;
    Error error = key.OpenSubkey(W(path).c_str(), subkey);
    EXPECT_TRUE(error.IsSuccess()) << path << ": " << std::hex << error.Code();
    return subkey;
}

// An existing key is opened and not refused, so success does not tell whether the key is new.
// Cases that care look at the spelling: a new key has the caller's, an existing one the stored
// one.
std::unique_ptr<RegKey> Create(RegKey& key, const std::string& path) {
    std::unique_ptr<RegKey> subkey;
    Error error = key.CreateSubkey(W(path).c_str(), subkey, false);
    EXPECT_TRUE(error.IsSuccess()) << path << ": " << std::hex << error.Code();
    return subkey;
}

std::unique_ptr<RegValue> OpenValue(RegKey& key, const std::string& name) {
    std::unique_ptr<RegValue> value;
    Error error = key.OpenValue(W(name).c_str(), value);
    EXPECT_TRUE(error.IsSuccess()) << name << ": " << std::hex << error.Code();
    return value;
}

// Gives the existing value with its data if the name matches one, otherwise a new TString without
// text, which Stored() shows as "TString:".
std::unique_ptr<RegValue> CreateValue(RegKey& key, const std::string& name) {
    std::unique_ptr<RegValue> value;
    Error error = key.CreateValue(W(name).c_str(), value);
    EXPECT_TRUE(error.IsSuccess()) << name << ": " << std::hex << error.Code();
    return value;
}

// Code 0 is success. The handle is dropped on return, so a probe does not keep the node open for
// the checks after it.
uint32_t OpenSubkeyCode(RegKey& key, const std::string& path) {
    std::unique_ptr<RegKey> subkey;
    return key.OpenSubkey(W(path).c_str(), subkey).Code();
}
// A success would leave the new key in the tree, so this suits creations that are expected to
// fail.
uint32_t CreateSubkeyCode(RegKey& key, const std::string& path) {
    std::unique_ptr<RegKey> subkey;
    return key.CreateSubkey(W(path).c_str(), subkey, false).Code();
}
uint32_t OpenValueCode(RegKey& key, const std::string& name) {
    std::unique_ptr<RegValue> value;
    return key.OpenValue(W(name).c_str(), value).Code();
}
uint32_t CreateValueCode(RegKey& key, const std::string& name) {
    std::unique_ptr<RegValue> value;
    return key.CreateValue(W(name).c_str(), value).Code();
}

// Nothing is escaped or quoted here: the caller passes the quotes that belong to the text, so
// "\"1\"" gives >"1"< between the tags. Some cases also search the saved file for this string,
// which ties it to the writer's format. Values without text are saved as a self-closing tag and
// are searched for literally.
std::string Value(const std::string& name, const std::string& type, const std::string& text) {
    return "<value name=\"" + name + "\" type=\"" + type + "\">" + text + "</value>";
}

// The body sees the live tree and after sees the saved text, so a case can check both that a
// change is visible at once and that it reaches the file. Without after, the file is not looked
// at.
struct TreeCase {
    const char* name;
    std::string children;                    // the hive's content before the case
    std::function<void(RegKey& root)> body;  // runs on the hive's key
    std::function<void(const std::string& file)> after = nullptr;  // the file once released
};

// The names become parts of test names, so they must be unique and hold no spaces or punctuation.
const std::vector<TreeCase>& Cases() {
    static const std::vector<TreeCase> cases = {
        {"LookupIgnoresCaseAndKeepsTheStoredSpelling",
         Value("Alpha", "TString", "\"1\"") + Value("Straße", "TString", "\"2\"") +
             "<key name=\"Sub\"/>",
         [](RegKey& root) {
             EXPECT_EQ(U8(OpenValue(root, "ALPHA")->GetName()), "Alpha");
             EXPECT_EQ(U8(Open(root, "sUB")->GetName()), "Sub");
             // Upper-casing is ICU's full mapping: "ß" becomes "SS".
             EXPECT_EQ(U8(OpenValue(root, "strasse")->GetName()), "Straße");
             // "alpha" finds "Alpha", so its data comes back. A second value made by mistake would
             // read "TString:".
             EXPECT_EQ(Stored(*CreateValue(root, "alpha")), "TString:\"1\"");
             EXPECT_EQ(U8(CreateValue(root, "alpha")->GetName()), "Alpha");
             // A node made by creation carries the caller's spelling, and lookups reach it.
             auto made = Create(root, "NewKey");
             EXPECT_EQ(U8(made->GetName()), "NewKey");
             EXPECT_EQ(U8(Open(root, "NEWKEY")->GetName()), "NewKey");
             EXPECT_EQ(U8(Create(root, "SUB")->GetName()), "Sub");
         }},
        {"NamesFoldTheSameUnderATurkishLocale",
         "<key name=\"Restorvia\"/>" + Value("Version", "TString", "\"1\""),
         [](RegKey& root) {
             // Turkish rules upper-case "i" to a dotted capital, so folding by the default locale
             // would turn "Restorvia" into "RESTORVİA", which does not equal "RESTORVIA". The
             // locale stays in force to the end of the body.
             TestSupport::DefaultLocale turkish("tr_TR");
             EXPECT_EQ(OpenSubkeyCode(root, "RESTORVIA"), 0u);
             EXPECT_EQ(U8(Create(root, "RESTORVIA")->GetName()), "Restorvia");
             EXPECT_EQ(OpenValueCode(root, "VERSION"), 0u);
             EXPECT_EQ(U8(CreateValue(root, "version")->GetName()), "Version");
         },
         [](const std::string& file) {
             // These spellings were only passed to the create calls, so finding one in the file
             // would mean that a second entry was made beside the stored one.
             EXPECT_EQ(file.find("RESTORVIA"), std::string::npos) << file;
             EXPECT_EQ(file.find("\"version\""), std::string::npos) << file;
         }},
        {"TheFirstOfTwoNamesDifferingInCaseWins",
         Value("x", "TString", "\"first\"") + Value("X", "TString", "\"second\""),
         [](RegKey& root) {
             // Both names fold to "X", so the earlier "x" is taken even though the later one
             // matches the request exactly.
             EXPECT_EQ(Stored(*OpenValue(root, "X")), "TString:\"first\"");
             EXPECT_EQ(Stored(*CreateValue(root, "X")), "TString:\"first\"");
             // Iteration walks the stored entries without folding names, so the shadowed "X" is
             // still listed.
             EXPECT_EQ(Names(root.GetValueIterator()), "x,X");
         }},
        {"AKeyAndAValueOfOneNameAreDistinct",
         "<key name=\"Both\"/>" + Value("Both", "Tdword", "\"7\""),
         [](RegKey& root) {
             EXPECT_EQ(Stored(*OpenValue(root, "both")), "Tdword:\"7\"");
             // The delete has to match the sort as well as the name, or it could remove the key,
             // which stands first in the hive.
             EXPECT_TRUE(root.DeleteValue(u"BOTH").IsSuccess());
             EXPECT_EQ(OpenValueCode(root, "Both"), kValueNotFound);
             EXPECT_EQ(OpenSubkeyCode(root, "Both"), 0u);
         },
         [](const std::string& file) {
             // The pattern stops before the end of the tag, so it matches however the empty key is
             // closed.
             EXPECT_NE(file.find("<key name=\"Both\""), std::string::npos);
             EXPECT_EQ(file.find("<value"), std::string::npos);
         }},
        {"ValueNamesNeverHoldAPath", "",
         [](RegKey& root) {
             EXPECT_EQ(OpenValueCode(root, "a\\b"), kValueNotFound);
             EXPECT_EQ(root.DeleteValue(u"a\\b").Code(), kValueNotFound);
             // Creation takes the backslash as an ordinary character and makes one value named
             // a\b, not a value b below a key a.
             EXPECT_EQ(U8(CreateValue(root, "a\\b")->GetName()), "a\\b");
             EXPECT_EQ(Names(root.GetValueIterator()), "a\\b");
             // The value is listed by now, yet a lookup by a name with a backslash still answers
             // not found.
             EXPECT_EQ(OpenValueCode(root, "a\\b"), kValueNotFound);
         },
         [](const std::string& file) {
             EXPECT_NE(file.find("<value name=\"a\\b\" type=\"TString\" />"), std::string::npos);
         }},
        {"AValueBelowASubkeyIsNotReachedByAPath",
         "<key name=\"K\">" + Value("v", "TString", "\"kept\"") + "</key>",
         [](RegKey& root) {
             EXPECT_EQ(OpenValueCode(root, "K\\v"), kValueNotFound);
             EXPECT_EQ(root.DeleteValue(u"K\\v").Code(), kValueNotFound);
             // Reading the value through its own key shows that the refused delete did not reach
             // it.
             EXPECT_EQ(Stored(*OpenValue(*Open(root, "K"), "v")), "TString:\"kept\"");
         }},
        {"CreateSubkeyPaths", "",
         [](RegKey& root) {
             // The recorder has to exist before the calls with empty names, because it counts the
             // assertions they raise.
             TestSupport::AssertionRecorder asserts;
             // A trailing backslash adds no component.
             EXPECT_EQ(U8(Create(root, "a\\b\\")->GetName()), "b");
             EXPECT_EQ(OpenSubkeyCode(root, "A\\B"), 0u);
             EXPECT_EQ(Names(Open(root, "a")->GetKeyIterator()), "b");
             // An empty path and a doubled backslash name a key with an empty name.
             EXPECT_EQ(U8(Create(root, "")->GetName()), "");
             // The path is c\\d once the C++ escapes are read, which splits into "c", "" and "d".
             EXPECT_EQ(U8(Create(root, "c\\\\d")->GetName()), "d");
             // One child with an empty name prints the same as no children at all. The lookup of
             // c\\D below is what proves that the unnamed key is there.
             EXPECT_EQ(Names(Open(root, "c")->GetKeyIterator()), "");
             // The empty text between the commas is the key made from the empty path.
             EXPECT_EQ(Names(root.GetKeyIterator()), "a,,c");
             EXPECT_EQ(OpenSubkeyCode(root, "c\\\\D"), 0u);
             // Three calls above have an empty component in their path, but the assertion is
             // expected once, not once for each of them.
             EXPECT_EQ(asserts.Count("!name.empty()"), 1u);
         },
         [](const std::string& file) {
             EXPECT_NE(file.find("<key name=\"\">"), std::string::npos) << file;
         }},
        {"TwoOpensShareOneNode", "<key name=\"K\"/>",
         [](RegKey& root) {
             // The handles are separate objects over the same node, so what is written through one
             // can be read through the other without saving first.
             auto first = Open(root, "K");
             auto second = Open(root, "k");
             EXPECT_EQ(NodeOf(*first), NodeOf(*second));
             PutString(*first, "v", "through the first");
             EXPECT_EQ(GetStored(*second, "V"), "TString:\"through the first\"");
             // The iterator is a temporary that ends with this statement, while the handle it gave
             // stays usable.
             auto viaIterator = root.GetKeyIterator()->Get();
             EXPECT_EQ(NodeOf(*viaIterator), NodeOf(*first));
         }},
        {"AReleasedKeyIsOpenedAgainAsOneNode", "<key name=\"K\"/>",
         [](RegKey& root) {
             // No handle is left after this, so the next open may have to build the node anew. The
             // two opens that follow must still agree on one.
             Open(root, "K").reset();
             auto first = Open(root, "K");
             auto second = Open(root, "K");
             EXPECT_EQ(NodeOf(*first), NodeOf(*second));
         }},
        {"DeletingAKeyDeletesItsSubtree",
         "<key name=\"Top\">" + Value("v", "TString", "\"1\"") +
             "<key name=\"Mid\"><key name=\"Low\">" + Value("w", "TString", "\"2\"") +
             "</key></key></key><key name=\"Other\"/>",
         [](RegKey& root) {
             // Handles are taken at two levels below Top but not to Top itself, so the deletion
             // has to reach open nodes through a parent that the case does not hold.
             auto mid = Open(root, "top\\mid");
             auto low = Open(*mid, "Low");
             auto w = OpenValue(*low, "w");
             EXPECT_TRUE(root.DeleteSubkey(u"TOP").IsSuccess());
             // Lookups below find nothing, creation fails, iterator makers give nothing.
             EXPECT_EQ(OpenValueCode(*low, "w"), kValueNotFound);
             EXPECT_EQ(OpenSubkeyCode(*mid, "Low"), kSubkeyNotFound);
             EXPECT_EQ(low->DeleteValue(u"w").Code(), kValueNotFound);
             EXPECT_EQ(mid->DeleteSubkey(u"Low").Code(), kSubkeyNotFound);
             // Creation names the deletion as its cause, whereas a lookup in a deleted key gives
             // the same code as for a name that was never there.
             EXPECT_EQ(CreateValueCode(*low, "n"), kDeletedItems);
             EXPECT_EQ(CreateSubkeyCode(*low, "n"), kDeletedItems);
             EXPECT_EQ(low->GetKeyIterator(), nullptr);
             EXPECT_EQ(low->GetValueIterator(), nullptr);
             EXPECT_EQ(Stored(*w), "<deleted>");
             // The refused write must also stay out of the file, which is why after searches for
             // "lost".
             EXPECT_FALSE(Store(*w, "TString", "\"lost\""));
             EXPECT_EQ(U8(low->GetName()), "Low");
             EXPECT_EQ(OpenSubkeyCode(root, "Top"), kSubkeyNotFound);
             EXPECT_EQ(root.DeleteSubkeyTree(u"Top").Code(), kSubkeyNotFound);
             EXPECT_EQ(Names(root.GetKeyIterator()), "Other");
         },
         [](const std::string& file) {
             EXPECT_EQ(file.find("Top"), std::string::npos) << file;
             EXPECT_EQ(file.find("lost"), std::string::npos) << file;
             EXPECT_NE(file.find("Other"), std::string::npos) << file;
         }},
        {"AValueDeletedUnderAnOpenHandleIsCreatedAgainAtOnce", Value("v", "TString", "\"old\""),
         [](RegKey& root) {
             // This handle keeps the deleted node alive while the name is used again, so creation
             // must make a second node and not revive the first.
             auto old = OpenValue(root, "v");
             EXPECT_TRUE(root.DeleteValue(u"V").IsSuccess());
             EXPECT_EQ(root.DeleteValue(u"v").Code(), kValueNotFound);
             auto fresh = CreateValue(root, "v");
             EXPECT_EQ(Stored(*fresh), "TString:");
             EXPECT_EQ(NodeOf(*OpenValue(root, "v")), NodeOf(*fresh));
             // Both nodes are still held here, so they cannot be equal merely because memory was
             // reused.
             EXPECT_NE(NodeOf(*fresh), NodeOf(*old));
             EXPECT_EQ(Stored(*old), "<deleted>");
             EXPECT_TRUE(Store(*fresh, "TString", "\"new\""));
         },
         [](const std::string& file) {
             EXPECT_NE(file.find(Value("v", "TString", "\"new\"")), std::string::npos) << file;
         }},
        {"IteratorsListTheirSortOnlyInStoredOrder",
         Value("v1", "TString", "") + "<key name=\"k1\"/>" + Value("v2", "TString", "") +
             "<key name=\"k2\"/>" + Value("v3", "TString", ""),
         [](RegKey& root) {
             EXPECT_EQ(Names(root.GetKeyIterator()), "k1,k2");
             EXPECT_EQ(Names(root.GetValueIterator()), "v1,v2,v3");
             auto empty = Open(root, "k1");
             // A key without subkeys gives an iterator that is already at its end. Null is what a
             // deleted key gives, so callers have to tell the two apart.
             auto keys = empty->GetKeyIterator();
             ASSERT_NE(keys, nullptr);
             EXPECT_FALSE(keys->IsValid());
             // Moving on from the end is allowed and leaves the iterator at the end.
             keys->Next();
             EXPECT_FALSE(keys->IsValid());
             EXPECT_EQ(keys->Get(), nullptr);
             EXPECT_EQ(Names(empty->GetValueIterator()), "");
         }},
        {"AnIteratorOverAKeyDeletedMeanwhileEnds", "<key name=\"K\"><key name=\"A\"/></key>",
         [](RegKey& root) {
             // The handle to K is gone after this statement, so the iterator has to notice the
             // deletion without one.
             auto keys = Open(root, "K")->GetKeyIterator();
             ASSERT_TRUE(keys->IsValid());
             EXPECT_TRUE(root.DeleteSubkey(u"K").IsSuccess());
             EXPECT_FALSE(keys->IsValid());
             EXPECT_EQ(keys->Get(), nullptr);
             keys->Next();
             EXPECT_FALSE(keys->IsValid());
         }},
        {"CreateValueOpensAnExistingValueUnchanged", Value("n", "Tdword", "\"5\""),
         [](RegKey& root) {
             // The type stays Tdword: opening an existing value through CreateValue does not reset
             // it to the empty TString of a new one.
             EXPECT_EQ(Stored(*CreateValue(root, "N")), "Tdword:\"5\"");
             EXPECT_EQ(Stored(*CreateValue(root, "fresh")), "TString:");
         },
         [](const std::string& file) {
             EXPECT_NE(file.find(Value("n", "Tdword", "\"5\"")), std::string::npos) << file;
             EXPECT_NE(file.find("<value name=\"fresh\" type=\"TString\" />"), std::string::npos)
                 << file;
         }},
        {"NotFoundErrorsNameWhatWasAsked", "<key name=\"K\"/>",
         [](RegKey& root) {
             std::unique_ptr<RegKey> key;
             Error missing = root.OpenSubkey(u"K\\No\\Such", key);
             EXPECT_EQ(missing.Code(), kSubkeyNotFound);
             // The search already fails at "No", but the error carries the whole path as the
             // caller gave it.
             EXPECT_EQ(WideParam(missing, "Key"), "K\\No\\Such");
             EXPECT_STREQ(missing.FieldNames(), "Key,$module");
             EXPECT_STREQ(missing.StringParam("$module"), Common::kModuleTag);
             EXPECT_EQ(U8(missing.Text()), "The subkey cannot be found.");
             // The location is that of the operation the caller used, so the same missing key
             // reports "DeleteSubkey" when a delete was asked for.
             EXPECT_EQ(Function(missing), "OpenSubkey");
             EXPECT_EQ(key, nullptr);
             EXPECT_EQ(Function(root.DeleteSubkey(u"Nope")), "DeleteSubkey");

             std::unique_ptr<RegValue> value;
             Error noValue = root.OpenValue(u"nope", value);
             EXPECT_EQ(noValue.Code(), kValueNotFound);
             EXPECT_EQ(WideParam(noValue, "Value"), "nope");
             // A missing value names just itself; the key that was searched is not among the
             // fields.
             EXPECT_EQ(WideParam(noValue, "Key"), "<none>");
             EXPECT_STREQ(noValue.FieldNames(), "Value,$module");
             EXPECT_EQ(U8(noValue.Text()), "The value cannot be found.");
             EXPECT_EQ(Function(root.DeleteValue(u"nope")), "DeleteValue");
             EXPECT_EQ(value, nullptr);
         }},
        {"AFailedOperationLeavesItsOutParameter", "<key name=\"K\"/>",
         [](RegKey& root) {
             auto key = Open(root, "K");
             RegKey* before = key.get();
             // The handle passed in is already in use. A failed open must neither reset nor
             // replace it, which the pointer comparison checks.
             EXPECT_EQ(root.OpenSubkey(u"missing", key).Code(), kSubkeyNotFound);
             EXPECT_EQ(key.get(), before);
             EXPECT_TRUE(root.OpenSubkey(u"k", key).IsSuccess());
             EXPECT_EQ(U8(key->GetName()), "K");
         }},
    };
    return cases;
}

// Cases print as their names.
void PrintTo(const TreeCase& c, std::ostream* out) {
    *out << c.name;
}

class TreeTest : public testing::TestWithParam<TreeCase> {};

// The inner block ends the root handle before after reads the file, and the body's own handles are
// gone by then too. The scratch directory is declared outside the block so that it outlives them
// and the read.
TEST_P(TreeTest, Case) {
    const TreeCase& c = GetParam();
    ScratchDir scratch;
    WriteFile(scratch / "Hive.config", Hive("Hive", c.children));
    {
        std::unique_ptr<RegKey> root = OpenHive(scratch.Path(), "Hive.config", "Hive");
        c.body(*root);
    }
    if (c.after) c.after(ReadFile(scratch / "Hive.config"));
}

INSTANTIATE_TEST_SUITE_P(Registry, TreeTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<TreeCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- storage that keeps an entry its delete could not remove ----------------------------------

// A key whose entries live in a list of its own; creation can be refused and deletion can
// leave the entry listed, as a mount directory does with a file it cannot remove. Its subkeys
// refuse every creation, and nothing has properties.
struct FakeStorage {
    // Names in order of creation. The sort asked for is not kept and the iterator reports KEY for
    // each entry, so a value made here is listed among the keys.
    std::vector<std::u16string> keys;
    // Read anew at each creation, so a test can switch it between calls through the storage
    // pointer it shares with the item.
    bool refuseCreate = false;
    bool keepDeleted = false;
};

class FakeItem final : public Common::Registry::Item {
  public:
    explicit FakeItem(std::shared_ptr<FakeStorage> storage) : storage_(std::move(storage)) {}

    // Holds an index and a plain pointer: additions to the list do not invalidate it, but the
    // storage must outlive it. The size is read again on each check, and GetName needs a valid
    // position.
    class Iterator final : public Common::Registry::ItemIterator {
      public:
        explicit Iterator(FakeStorage* storage) : storage_(storage) {}
        void Next() override { ++position_; }
        bool IsValid() override { return position_ < storage_->keys.size(); }
        std::u16string GetName() override { return storage_->keys[position_]; }
        Common::Registry::ItemSort GetSort() override { return Common::Registry::KEY; }
        // Each call gives a fresh, unconnected item, so two opens of one entry share state only
        // through the node above them. Such an item has no parent_, and UndoCreate does nothing on
        // it.
        Error Open(std::unique_ptr<Item>& item) override {
            item = Leaf();
            return {};
        }
        // After an erase the next entry moves into this position, so no Next is needed to reach
        // it. With keepDeleted the call still reports success, but the position stays on the same
        // entry.
        Error Delete() override {
            if (!storage_->keepDeleted) storage_->keys.erase(storage_->keys.begin() + position_);
            return {};
        }

      private:
        FakeStorage* storage_;
        size_t position_ = 0;
    };

    std::unique_ptr<Common::Registry::ItemIterator> GetIterator() override {
        return std::make_unique<Iterator>(storage_.get());
    }
    std::unique_ptr<Common::Registry::ItemProps> GetProps() override { return nullptr; }
    void MarkDeleted() override {}
    // The refusal comes before the list is touched, so a refused creation leaves nothing to undo.
    // On success the name is listed at once, and the new item remembers the list and its name for
    // UndoCreate.
    Error CreateSubitem(Common::Registry::ItemSort, const std::u16string& name,
                        std::unique_ptr<Item>& item) override {
        if (storage_->refuseCreate)
            return Common::Registry::MakeRegistryError(
                Common::Registry::RegistryErrorCode::NotSupported, ERROR_LOCATION());
        storage_->keys.push_back(name);
        auto made = Leaf();
        made->parent_ = storage_;
        made->name_ = name;
        item = std::move(made);
        return {};
    }
    // Removes the first entry with this name, which must still be listed. Clearing parent_ makes a
    // second call harmless, and items that were opened and not created return at once.
    void UndoCreate() override {
        if (!parent_) return;
        auto& keys = parent_->keys;
        keys.erase(std::find(keys.begin(), keys.end(), name_));
        parent_.reset();
    }

  private:
    // A list of its own that refuses creation is what makes the second component of a path such as
    // made\refused fail after the first has succeeded.
    static std::unique_ptr<FakeItem> Leaf() {
        auto storage = std::make_shared<FakeStorage>();
        storage->refuseCreate = true;
        return std::make_unique<FakeItem>(std::move(storage));
    }

    std::shared_ptr<FakeStorage> storage_;
    std::shared_ptr<FakeStorage> parent_;  // of an entry CreateSubitem made, with its name
    std::u16string name_;
};

// Puts the key handle directly on the fake item, with no hive file. The caller keeps the storage
// and can change its flags or look at its list during the test.
std::unique_ptr<RegKey> FakeRoot(const std::shared_ptr<FakeStorage>& storage) {
    return std::make_unique<RegKeyImpl>(
        Node::Make(u"root", nullptr, std::make_unique<FakeItem>(storage)));
}

TEST(TreeStorageTest, AnEntryThatOutlivesItsDeletionCannotBeOpenedAgain) {
    auto storage = std::make_shared<FakeStorage>(FakeStorage{{u"Gone", u"Kept"}});
    storage->keepDeleted = true;
    auto root = FakeRoot(storage);
    auto gone = Open(*root, "Gone");
    // Made before the deletion, so it already stands on "Gone" when that entry's node is marked
    // deleted.
    auto keys = root->GetKeyIterator();
    EXPECT_TRUE(root->DeleteSubkey(u"gone").IsSuccess());

    // Still listed, but its node is deleted: the iterator gives nothing for it.
    ASSERT_TRUE(keys->IsValid());
    EXPECT_EQ(keys->Get(), nullptr);
    // The level below the key iterator gives the reason as an error code, where Get() has just a
    // null pointer to return.
    auto it = Common::Registry::NodeIterator::Make(NodeOf(*root));
    std::shared_ptr<Node> node;
    EXPECT_EQ(Common::Registry::GetNode(*it, node).Code(), kDeletedIteratorEntry);
    EXPECT_EQ(Function(Common::Registry::GetNode(*it, node)), "GetNode");
    // The storage still lists the name, so the lookup gets as far as the deleted node and the
    // answer is not kSubkeyNotFound. The delete that follows gets just as far but reports
    // kDeletedItems.
    EXPECT_EQ(OpenSubkeyCode(*root, "Gone"), kDeletedIteratorEntry);
    EXPECT_EQ(root->DeleteSubkey(u"Gone").Code(), kDeletedItems);
    keys->Next();
    EXPECT_EQ(U8(keys->Get()->GetName()), "Kept");
    EXPECT_EQ(CreateSubkeyCode(*gone, "x"), kDeletedItems);
}

TEST(TreeStorageTest, StorageRefusalsComeBackUnchangedAndTakeBackWhatTheCallMade) {
    auto storage = std::make_shared<FakeStorage>(FakeStorage{{u"old"}});
    auto root = FakeRoot(storage);
    // The first component is created; its own item refuses the second.
    std::unique_ptr<RegKey> key;
    // The root's list goes from old to old, made and, when the item of "made" refuses "refused",
    // back to old.
    Error refused = root->CreateSubkey(u"made\\refused", key, false);
    EXPECT_EQ(refused.Code(), kNotSupported);
    // The error is passed on as the storage made it, so its location names the storage's function
    // and not CreateSubkey.
    EXPECT_EQ(Function(refused), "CreateSubitem");
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(Names(root->GetKeyIterator()), "old");
    // An existing first component stays.
    EXPECT_EQ(CreateSubkeyCode(*root, "old\\refused"), kNotSupported);
    EXPECT_EQ(Names(root->GetKeyIterator()), "old");
    // Now the root itself refuses, so the first component already fails and there is nothing to
    // take back.
    storage->refuseCreate = true;
    EXPECT_EQ(CreateSubkeyCode(*root, "other"), kNotSupported);
    EXPECT_EQ(Names(root->GetKeyIterator()), "old");
    // A value whose storage has no properties cannot be used, and is taken back.
    storage->refuseCreate = false;
    std::unique_ptr<RegValue> value;
    // The storage accepts "v" and lists it, and the call fails afterwards because GetProps gives
    // null. The error therefore comes from CreateValue itself.
    Error noProps = root->CreateValue(u"v", value);
    EXPECT_EQ(noProps.Code(), kValueReadFailed);
    EXPECT_EQ(Function(noProps), "CreateValue");
    EXPECT_EQ(value, nullptr);
    // A value left behind would show up in this key listing as "old,v", since the fake reports its
    // entries as keys.
    EXPECT_EQ(Names(root->GetKeyIterator()), "old");
}

TEST(TreeStorageTest, NullNamesAreReportedAndTakenAsEmpty) {
    // The list holds one entry whose name is empty, not zero entries, so a null name taken as
    // empty finds a key and the open succeeds.
    auto root = FakeRoot(std::make_shared<FakeStorage>(FakeStorage{{u""}}));
    TestSupport::AssertionRecorder asserts;
    std::unique_ptr<RegKey> key;
    EXPECT_TRUE(root->OpenSubkey(nullptr, key).IsSuccess());
    EXPECT_EQ(asserts.Count("name"), 2u);  // "name", then the empty component
}

}  // namespace
}  // namespace RegistryTest
