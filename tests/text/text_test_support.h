#pragma once

// Helpers of the text library's tests: the English default locale for every test program that
// includes this, UTF-8 views of Processor strings, a pattern filled with one argument, and small
// interface objects that count their references.

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>

#include "text/message_format.h"
#include "text/object_interface.h"
#include "text/string.h"
#include "text/variant.h"

namespace TextTest {

// The number texts of these tests are those of the English locale.
class EnglishLocale : public ::testing::Environment {
  public:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        ASSERT_TRUE(U_SUCCESS(status));
    }
};
inline ::testing::Environment* const kEnglishLocale =
    ::testing::AddGlobalTestEnvironment(new EnglishLocale);

inline std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The UTF-8 text of pattern filled with the one argument by a new Processor formatter.
inline std::string FormatPattern(const char16_t* pattern, const Processor::Variant& argument) {
    Processor::String out;
    Processor::CreateMessageFormat()->Format(out, Processor::String(pattern), &argument, 1);
    return Utf8(out);
}

// The type object of one interface identifier; pointers are counted through RefObject and
// converted with dynamic_cast. It counts its conversions and releases.
class TestOwner : public Processor::InterfaceOwner {
  public:
    explicit TestOwner(uint64_t id, Processor::ReferenceHolder* holder = nullptr)
        : id_(id), holder_(holder) {}

    uint64_t InterfaceId() const override { return id_; }
    Processor::ReferenceHolder* GetHolder(Processor::RefObject*) const override { return holder_; }
    void AddRef(Processor::RefObject* object) const override {
        if (object != nullptr) object->AddRef();
    }
    void Release(Processor::RefObject* object) const override {
        ++releases;
        object->Release();
    }
    Processor::RefObject* Convert(Processor::RefObject* object, uint64_t id) const override {
        ++conversions;
        Processor::RefObject* result = nullptr;
        if (id == Processor::kConvertibleValueId)
            result = dynamic_cast<Processor::ConvertibleValue*>(object);
        else if (id == Processor::kNamedObjectId)
            result = dynamic_cast<Processor::NamedObject*>(object);
        else if (id == Processor::kPropertyValueId)
            result = dynamic_cast<Processor::PropertyValue*>(object);
        if (result != nullptr) result->AddRef();
        return result;
    }

    mutable int conversions = 0;
    mutable int releases = 0;

  private:
    uint64_t id_;
    Processor::ReferenceHolder* holder_;
};

// A property whose value is fixed.
class TestProperty : public Processor::PropertyValue {
  public:
    explicit TestProperty(Processor::Variant value) : value_(std::move(value)) {}
    Processor::Variant GetValue() override { return value_; }

  private:
    Processor::Variant value_;
};

// An object that presents itself as a fixed value, has a "Name" property (or none) and is its
// own reference holder. Its interfaces are answered with a generic owner (identifier 1), so
// queries go through the owner's conversion.
class TestObject : public Processor::ConvertibleValue,
                   public Processor::NamedObject,
                   public Processor::ReferenceHolder {
  public:
    TestObject(Processor::Variant value, TestProperty* name)
        : value_(std::move(value)), name_(name) {}
    ~TestObject() override {
        if (name_ != nullptr) name_->Release();
    }

    Processor::Variant GetValue(Processor::Variant::Type) override { return value_; }
    Processor::InterfaceRef FindProperty(const char* name) override {
        if (name_ == nullptr || std::string(name) != "Name") return {};
        name_->AddRef();
        return {name_, &propertyOwner};
    }
    std::string Description() const override { return "test object"; }
    Processor::InterfaceRef Query(uint64_t id) override {
        if (id != Processor::kConvertibleValueId && id != Processor::kNamedObjectId) return {};
        Processor::RefObject* self = this;
        self->AddRef();
        return {self, &genericOwner};
    }

    // The object's pointer as handed to variants.
    Processor::RefObject* Pointer() { return this; }

    // The owner of the object's pointers as handed to variants.
    TestOwner ownOwner{0x12345, this};
    TestOwner genericOwner{1};
    TestOwner propertyOwner{Processor::kPropertyValueId};

  private:
    Processor::Variant value_;
    TestProperty* name_;
};

}  // namespace TextTest
