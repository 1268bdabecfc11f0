/*
 * Offers one stepping interface over two sources of boundaries: ICU's line or word rules, and a
 * plain search for slashes. CreateBreakIterator picks the implementation; the caller then sets a
 * text, which puts the position at 0, and steps with Next while the position is valid. Both
 * implementations keep their own copy of the text.
 */
#include "text/break_iterator.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>

#include "core/assertion.h"

namespace Processor {
namespace {

class ICUBreakIterator : public BreakIterator {
  public:
    // Takes ownership of the pointer.
    explicit ICUBreakIterator(icu::BreakIterator* iterator) noexcept : iterator_(iterator) {}

    int32_t Previous() override {
        // ICU returns -1 when no boundary is left. That value sticks: neither direction moves
        // again until SetText.
        if (iterator_ != nullptr && position_ != -1) position_ = iterator_->previous();
        return position_;
    }
    int32_t Next() override {
        if (iterator_ != nullptr && position_ != -1) position_ = iterator_->next();
        return position_;
    }
    bool IsValid() const override { return iterator_ != nullptr && position_ != -1; }
    void SetText(const icu::UnicodeString& text) override {
        // ICU keeps a reference to the text, so the iterator holds its own copy.
        text_ = text;
        // Must follow the assignment above, because ICU is handed text_ and not the caller's
        // string.
        if (iterator_ != nullptr) iterator_->setText(text_);
        position_ = 0;
    }
    int32_t Current() const override { return position_; }

  private:
    std::unique_ptr<icu::BreakIterator> iterator_;
    int32_t position_ = 0;
    String text_;
};

class PathBreakIterator : public BreakIterator {
  public:
    int32_t Previous() override {
        Common::AssertionFailed("false", __FILE__, __LINE__);
        return static_cast<int32_t>(position_);
    }
    int32_t Next() override {
        const auto length = static_cast<uint32_t>(text_.length());
        // At the last character or later the position just grows by one, first to the length, then
        // past it, where IsValid turns false. For "a/b" the steps are 1, 3 and 4.
        if (position_ + 1 >= length) {
            ++position_;
        } else {
            const int32_t slash = text_.indexOf(u'/', static_cast<int32_t>(position_ + 1));
            position_ = slash < 0 ? length : static_cast<uint32_t>(slash);
        }
        return static_cast<int32_t>(position_);
    }
    bool IsValid() const override {
        // The length itself still counts as a boundary; an empty text has none.
        return !text_.isEmpty() && position_ <= static_cast<uint32_t>(text_.length());
    }
    void SetText(const icu::UnicodeString& text) override {
        text_ = text;
        position_ = 0;
    }
    int32_t Current() const override { return static_cast<int32_t>(position_); }

  private:
    String text_;
    uint32_t position_ = 0;
};

}  // namespace

BreakIterator::~BreakIterator() = default;

std::unique_ptr<BreakIterator> CreateBreakIterator(int32_t type) {
    if (type == 2) return std::make_unique<PathBreakIterator>();
    if (type != 0 && type != 1) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        type == 0 ? icu::BreakIterator::createLineInstance(icu::Locale::getDefault(), status)
                  : icu::BreakIterator::createWordInstance(icu::Locale::getDefault(), status));
    // On failure the unique_ptr frees whatever ICU did return.
    if (U_FAILURE(status) || iterator == nullptr) return nullptr;
    return std::make_unique<ICUBreakIterator>(iterator.release());
}

}  // namespace Processor
