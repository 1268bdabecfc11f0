#pragma once

// The named constants of the serialization layer and its process-wide obscurer holder, all
// built before main and released at exit.

#include <cstdint>
#include <memory>
#include <string>

#include "core/non_copyable.h"
#include "por/name.h"
#include "por/traits_holder.h"
#include "registry/obscurer.h"

namespace Serialization {

// A serialisation key; the constants fill only the name.
struct SerializationKey {
    explicit SerializationKey(const char* keyName) : name(keyName) {}

    std::string name;
    uint64_t firstWord = 0;
    std::shared_ptr<void> firstReference;
    std::shared_ptr<void> secondReference;
    bool flag = false;
    uint32_t secondWord = 0;
    uint64_t thirdWord = 0;
};

extern const SerializationKey kClassIdKey;   // "ClassID"
extern const SerializationKey kObjectKey;    // "Object"
extern const SerializationKey kPolyTypeKey;  // "polyType"
extern const std::shared_ptr<void> kEmptyReference;

// Trait names that own their UTF-8 text and carry hash 0.
extern const Por::Name kTimeNowOffsetTrait;
extern const Por::Name kCacheReadDisabledTrait;
extern const Por::Name kChannelIdTrait;
extern const Por::Name kChannelCreationTrait;
extern const Por::Name kChannelRemovalTrait;
extern const Por::Name kChannelErrorTrait;

extern const std::u16string kForensicDataPath;          // "Veltrano\Bastivor\Forensic data"
extern const std::u16string kCurrentConfigurationName;  // "CurrentConfiguration"

// Tags of containers and values.
extern const std::string kVectorTag, kMapTag, kMultimapTag, kSetTag, kListTag, kItemTag,
    kAutoPtrTag, kRawPtrTag, kSharedPtrTag, kPtrValueTag, kPtrMarkTag, kClassIdTag, kObjectTag,
    kOptionalTypeTag, kIsNullTag, kOptionalTag, kIsInitTag, kCheckedTypeTag, kValueTag;
// Tags of metadata.
extern const std::string kVersionTag, kTraitsTag, kTraitTag, kNameTag, kTypeTag;
// Fragments of SQL statements.
extern const std::u16string kSqlComma, kSqlSpace, kSqlAll, kSqlListSeparator, kSqlOrderBy,
    kSqlDescending, kSqlGroupBy, kSqlFalse, kSqlSelect, kSqlDelete;
extern const std::string kPostgresqlName, kPostgresName;

extern const Por::TraitsHolder kEmptyTraitsHolder;

// The process's obscurer of serialised values and a thread-local key for per-thread values.
class ObscurerHolder : Common::NonCopyable {
  public:
    // A Blowfish obscurer and a new key (Common::Tls::OUT_OF_INDEXES when none is left).
    ObscurerHolder();
    // Destroys the obscurer, then deletes the key (an invalid key is reported as an assertion).
    ~ObscurerHolder();

    int Key() const noexcept { return key_; }
    const Obscurer& GetObscurer() const noexcept { return *obscurer_; }

  private:
    int key_;
    std::unique_ptr<Obscurer> obscurer_;
};

// The holder of the process.
const ObscurerHolder& GetObscurerHolder();

}  // namespace Serialization
