#pragma once

// Two twin formatters that fill a UTF-16 template one argument at a time:
// InstSupp::StringFormat (the install driver's) and Fdisk::Markup (the EFI-variable code's).
// Each AddArgument substitutes its text into every placeholder numbered with a running
// counter and moves the counter on, so a template is filled by adding its arguments in order;
// inserted text is never scanned again.
//
// Placeholders: "{N}", "{N,kind}" or "{N,kind,options}" with the kinds "simple" (also an empty
// kind), "choice" (items as in the message pattern language, compared as unsigned numbers),
// "bytesize" (a byte count with a unit, the options giving the fraction digits) and "currency"
// (a number text cut to the options' fraction digits). Braces inside a field nest, so a field
// may hold a placeholder of another argument. The twins differ only in the number text of
// "bytesize" ("1.5 KB" against "1.50 KB" for 1536 with two digits) and in the catalogue
// entries of the unit names.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace InstSupp {

class SubformatBase {
  public:
    virtual ~SubformatBase();
    // Sets result (empty on entry) to the replacement of a placeholder for the argument text.
    virtual void Format(const std::u16string& argument, std::u16string& result,
                        const std::u16string& options) = 0;
};

// The argument text as it is.
class SubformatSimple final : public SubformatBase {
  public:
    void Format(const std::u16string& argument, std::u16string& result,
                const std::u16string& options) override;
};

// The text of the first item whose limit and operators match the argument read as a number.
class SubformatChoice final : public SubformatBase {
  public:
    void Format(const std::u16string& argument, std::u16string& result,
                const std::u16string& options) override;
};

// The byte count in the largest unit below 1024 of it ("1.5 KB"), at most `options` fraction
// digits, the "%.16g" text of the number.
class SubformatBytesize final : public SubformatBase {
  public:
    void Format(const std::u16string& argument, std::u16string& result,
                const std::u16string& options) override;
};

// The argument text cut `options` characters after its decimal point.
class SubformatCurrency final : public SubformatBase {
  public:
    void Format(const std::u16string& argument, std::u16string& result,
                const std::u16string& options) override;
};

class StringFormat {
  public:
    // Copies the NUL-terminated template (null: empty); the counter starts at 0.
    explicit StringFormat(const char16_t* pattern);
    ~StringFormat();
    StringFormat(const StringFormat&) = delete;
    StringFormat& operator=(const StringFormat&) = delete;

    // Fills every placeholder numbered with the counter with argument, then counts on.
    void AddArgument(const std::u16string& argument);
    // The template as filled so far.
    const std::u16string& Text() const noexcept { return text_; }

  private:
    // Enters a kind, replacing (and deleting) a subformat already entered under the name.
    void Register(const std::u16string& name, std::unique_ptr<SubformatBase> subformat);

    std::u16string text_;
    std::map<std::u16string, std::unique_ptr<SubformatBase>> kinds_;
    int32_t counter_ = 0;
};

}  // namespace InstSupp

namespace Fdisk {

class SubformatBase {
  public:
    // Sets result (empty on entry) to the replacement of a placeholder for the argument text.
    virtual void Format(const std::u16string& argument, std::u16string& result,
                        const std::u16string& options) = 0;
    virtual ~SubformatBase();
};

// The argument text as it is.
class SubformatSimple final : public SubformatBase {
  public:
    void Format(const std::u16string& argument, std::u16string& result,
                const std::u16string& options) override;
};

// The text of the first item whose limit and operators match the argument read as a number.
class SubformatChoice final : public SubformatBase {
  public:
    void Format(const std::u16string& argument, std::u16string& result,
                const std::u16string& options) override;
};

// The byte count in the largest unit below 1024 of it ("1.50 KB"), `options` fraction digits
// of the "%f" text of the number.
class SubformatBytesize final : public SubformatBase {
  public:
    void Format(const std::u16string& argument, std::u16string& result,
                const std::u16string& options) override;
};

// The argument text cut `options` characters after its decimal point.
class SubformatCurrency final : public SubformatBase {
  public:
    void Format(const std::u16string& argument, std::u16string& result,
                const std::u16string& options) override;
};

class Markup {
  public:
    // Copies the NUL-terminated template (null: empty); the counter starts at 0.
    explicit Markup(const char16_t* pattern);
    ~Markup();
    Markup(const Markup&) = delete;
    Markup& operator=(const Markup&) = delete;

    // Fills every placeholder numbered with the counter with argument, then counts on.
    void AddArgument(const std::u16string& argument);
    // The template as filled so far.
    const std::u16string& Text() const noexcept { return text_; }

  private:
    // Enters a kind, replacing (and deleting) a subformat already entered under the name.
    void Register(const std::u16string& name, std::unique_ptr<SubformatBase> subformat);

    std::u16string text_;
    std::map<std::u16string, std::unique_ptr<SubformatBase>> kinds_;
    int32_t counter_ = 0;
};

}  // namespace Fdisk
