/*
 * Defines the constants and the obscurer holder as objects with static storage. Within this unit
 * they are constructed in the order written, which later entries rely on when they read earlier
 * ones. The order relative to other source files is unspecified, so static initialisers elsewhere
 * must not read them. Once main has started all are ready.
 */
#include "por/serialization_constants.h"

#include "core/text_conversion.h"
#include "core/tls.h"

namespace Serialization {
namespace {

// A trait name owning the UTF-8 form of the literal widened byte by byte.
Por::Name MakeTraitName(const char* literal) {
    // WidenAscii hands over an array that this function must free; unique_ptr does so even when
    // the conversion throws.
    std::unique_ptr<char16_t[]> wide(Common::WidenAscii(literal));
    std::string utf8;
    Common::Utf16ToUtf8(utf8, wide.get());
    return Por::Name(std::move(utf8));
}

}  // namespace

// Built in this order before main, released in reverse at exit.
const SerializationKey kClassIdKey("ClassID");
const SerializationKey kObjectKey("Object");
const SerializationKey kPolyTypeKey("polyType");
const std::shared_ptr<void> kEmptyReference;

const Por::Name kTimeNowOffsetTrait = MakeTraitName("TimeNowOffset");
const Por::Name kCacheReadDisabledTrait = MakeTraitName("CacheReadDisabled");
const Por::Name kChannelIdTrait = MakeTraitName("ChannelID");
const Por::Name kChannelCreationTrait = MakeTraitName("ChannelCreation");
const Por::Name kChannelRemovalTrait = MakeTraitName("ChannelRemoval");
const Por::Name kChannelErrorTrait = MakeTraitName("ChannelError");

const std::u16string kForensicDataPath = u"Veltrano\\Bastivor\\Forensic data";
const std::u16string kCurrentConfigurationName = u"CurrentConfiguration";

const std::string kVectorTag = "vector";
const std::string kMapTag = "map";
const std::string kMultimapTag = "multimap";
const std::string kSetTag = "set";
const std::string kListTag = "list";
const std::string kItemTag = "item";
const std::string kAutoPtrTag = "auto_ptr";
const std::string kRawPtrTag = "raw_ptr";
const std::string kSharedPtrTag = "shared_ptr";
const std::string kPtrValueTag = "ptr_value";
const std::string kPtrMarkTag = "ptr_mark";
// Copied from the key objects, so kClassIdKey and kObjectKey have to be defined above.
const std::string kClassIdTag = kClassIdKey.name;
const std::string kObjectTag = kObjectKey.name;
const std::string kOptionalTypeTag = "optional_type";
const std::string kIsNullTag = "is_null";
const std::string kOptionalTag = "optional";
const std::string kIsInitTag = "is_init";
const std::string kCheckedTypeTag = "checked_type";
const std::string kValueTag = "value";

const std::string kVersionTag = "version";
const std::string kTraitsTag = "traits";
const std::string kTraitTag = "trait";
const std::string kNameTag = "name";
const std::string kTypeTag = "type";

const std::u16string kSqlComma(1, u',');
const std::u16string kSqlSpace(1, u' ');
const std::u16string kSqlAll = u"*";
const std::u16string kSqlListSeparator = u", ";
// The clause fragments bring their own blanks, while SELECT and DELETE below have none and need
// kSqlSpace after them.
const std::u16string kSqlOrderBy = u" ORDER BY ";
const std::u16string kSqlDescending = u" DESC ";
const std::u16string kSqlGroupBy = u" GROUP BY ";
const std::u16string kSqlFalse = u"1=2";
const std::u16string kSqlSelect = u"SELECT";
const std::u16string kSqlDelete = u"DELETE";

const std::string kPostgresqlName = "postgresql";
const std::string kPostgresName = "postgres";

const Por::TraitsHolder kEmptyTraitsHolder;

// The obscurer touches no cipher until it is used, so making it before main needs no library.
ObscurerHolder::ObscurerHolder()
    : key_(Common::Tls::OUT_OF_INDEXES), obscurer_(CreateBlowfishObscurer()) {
    // The key is taken last, after both members exist: if CreateBlowfishObscurer throws, no key is
    // left undeleted, which matters because the destructor does not run for a half-built object.
    key_ = Common::Tls::CreateKey(nullptr);
}

ObscurerHolder::~ObscurerHolder() {
    // Without the explicit reset the obscurer would be destroyed after the body, hence after the
    // key.
    obscurer_.reset();
    Common::Tls::DeleteKey(key_);
}

namespace {
const ObscurerHolder g_obscurerHolder;
}  // namespace

const ObscurerHolder& GetObscurerHolder() {
    return g_obscurerHolder;
}

}  // namespace Serialization
