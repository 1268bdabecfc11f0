#pragma once

// Text code-page converters of the Processor library: over ICU converters (owned, or one of
// the two process-wide shared ones), the library's own UTF-8 converter, and its own 64-symbol
// encoding that turns UTF-16 text into printable ASCII and back. Failures never throw: buffer
// conversions give 0 and string conversions an empty or unchanged output.

#include <cstdint>
#include <memory>

#include "text/string.h"

struct UConverter;

namespace Processor {

class Converter {
  public:
    // The worst-case byte count of `units` UTF-16 units (0 without a converter).
    virtual int32_t GetMaxBytes(int32_t units) const = 0;
    // The worst-case byte count of text.
    virtual int32_t GetMaxBytes(const icu::UnicodeString& text) const = 0;
    // Decodes count bytes into buffer (capacity units); returns the units written, 0 on any
    // failure.
    virtual int32_t ToUnicode(char16_t* buffer, int32_t capacity, const char* bytes,
                              int32_t count) = 0;
    // Decodes count bytes into out (replacing it for ICU converters, appending for the
    // library's own); returns out's length afterwards.
    virtual int32_t ToUnicode(String& out, const char* bytes, int32_t count) = 0;
    // Encodes count units into buffer (capacity bytes); returns the bytes written, 0 on any
    // failure.
    virtual int32_t FromUnicode(char* buffer, int32_t capacity, const char16_t* units,
                                int32_t count) = 0;
    // Encodes text (a bogus string gives 0) as from its units; ICU converters return the
    // length of the whole converted text, of which only what fits is written.
    virtual int32_t FromUnicode(char* buffer, int32_t capacity, const icu::UnicodeString& text) = 0;
    // Chooses what encoding does with a character the code page lacks: 0 substitute, 1 skip,
    // 2 fail. Returns false for other modes and for converters that have no such choice.
    virtual bool SetErrorMode(int32_t mode) = 0;
    virtual ~Converter();
};

// Over an ICU converter that it owns and closes; null (ICU could not open it) makes every
// conversion give 0 or an empty output.
class ConverterICU : public Converter {
  public:
    explicit ConverterICU(UConverter* converter) noexcept : converter_(converter) {}
    ~ConverterICU() override;
    ConverterICU(const ConverterICU&) = delete;
    ConverterICU& operator=(const ConverterICU&) = delete;

    int32_t GetMaxBytes(int32_t units) const override;
    int32_t GetMaxBytes(const icu::UnicodeString& text) const override;
    int32_t ToUnicode(char16_t* buffer, int32_t capacity, const char* bytes,
                      int32_t count) override;
    int32_t ToUnicode(String& out, const char* bytes, int32_t count) override;
    int32_t FromUnicode(char* buffer, int32_t capacity, const char16_t* units,
                        int32_t count) override;
    int32_t FromUnicode(char* buffer, int32_t capacity, const icu::UnicodeString& text) override;
    bool SetErrorMode(int32_t mode) override;

  protected:
    UConverter* converter_;
};

// Over one of the process-wide shared ICU converters, which it does not close.
class ConverterStd : public ConverterICU {
  public:
    explicit ConverterStd(UConverter* shared) noexcept : ConverterICU(shared) {}
    ~ConverterStd() override;
};

// UTF-8 that takes any byte: a byte that starts no sequence is the unit of the same value;
// code points above U+FFFF become surrogate pairs, and pairs become four-byte forms.
class ConverterUTF8 : public Converter {
  public:
    // units × 4.
    int32_t GetMaxBytes(int32_t units) const override;
    int32_t GetMaxBytes(const icu::UnicodeString& text) const override;
    int32_t ToUnicode(char16_t* buffer, int32_t capacity, const char* bytes,
                      int32_t count) override;
    int32_t ToUnicode(String& out, const char* bytes, int32_t count) override;
    // Needs four bytes of capacity per unit (else the shortage is reported); stops before a
    // sequence that does not fit.
    int32_t FromUnicode(char* buffer, int32_t capacity, const char16_t* units,
                        int32_t count) override;
    int32_t FromUnicode(char* buffer, int32_t capacity, const icu::UnicodeString& text) override;
    // False: there is no choice.
    bool SetErrorMode(int32_t mode) override;
};

// The 64-symbol encoding: a header value, then each unit, as three printable characters each,
// keyed by position. Decoding checks the header first.
class ConverterEncode : public Converter {
  public:
    explicit ConverterEncode(uint16_t header);
    ~ConverterEncode() override;
    ConverterEncode(const ConverterEncode&) = delete;
    ConverterEncode& operator=(const ConverterEncode&) = delete;

    // units × 3 + 3.
    int32_t GetMaxBytes(int32_t units) const override;
    int32_t GetMaxBytes(const icu::UnicodeString& text) const override;
    // 0 when the first three bytes are not the header.
    int32_t ToUnicode(char16_t* buffer, int32_t capacity, const char* bytes,
                      int32_t count) override;
    int32_t ToUnicode(String& out, const char* bytes, int32_t count) override;
    int32_t FromUnicode(char* buffer, int32_t capacity, const char16_t* units,
                        int32_t count) override;
    int32_t FromUnicode(char* buffer, int32_t capacity, const icu::UnicodeString& text) override;
    // False: there is no choice.
    bool SetErrorMode(int32_t mode) override;

  private:
    std::unique_ptr<uint8_t[]> reverse_;  // byte -> alphabet index (0 outside the alphabet)
    uint16_t header_;

    // The unit of three encoded bytes at position (header: 0).
    uint16_t Decode(const char* bytes, uint32_t position) const noexcept;
};

// Type 0: a newly opened ICU converter of the default code page; 1: UTF-8; 2: the shared OEM
// code-page converter; 3: the shared default converter; 4: the 64-symbol encoding. Null for
// other types.
std::unique_ptr<Converter> CreateConverter(int32_t type);

}  // namespace Processor
