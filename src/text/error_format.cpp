/*
 * Builds the texts of an error from its chain of records. The full form is put together block by
 * block: each record is wrapped as an error of its own, and its message, parameters and location
 * are appended to the same output. A message is the record's own text or, failing that, a
 * catalogue default found by code. Two small classes offer these functions to callers, one as a
 * formatter that replaces its output and one as the message formatter's subformat, which appends.
 * Neither keeps anything between calls.
 */
#include "text/error_format.h"

#include <cstring>
#include <string>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "text/message_format.h"
#include "text/number_format.h"
#include "text/subformat.h"
#include "text/variant.h"

namespace Processor {

ErrorFormat::~ErrorFormat() = default;

namespace {

// The facility of the file layer's codes.
constexpr uint32_t kFileFacility = 4;

String ToString(const std::u16string& text) {
    return String(text.data(), static_cast<int32_t>(text.size()));
}

// Text in the system's default code page.
String FromDefaultCodePage(const char* text) {
    // A null code page name makes ICU use its default converter. The text itself must not be null,
    // since its length is measured first.
    return String(icu::UnicodeString(text, static_cast<int32_t>(std::strlen(text)),
                                     static_cast<const char*>(nullptr)));
}

String HexDigits(const Variant& value) {
    String digits;
    NumberFormatHEX(16).Format(digits, value, 0);
    return digits;
}

// The first record's location, or that of the no-error value.
Common::ErrorLocation LocationOf(const Common::Error& error) {
    const Common::ErrorRecord* record = error.Record();
    return record != nullptr ? record->location : Common::ErrorLocation{};
}

// The full form of one record: the code line, the parameters and the location.
void AppendRecordBlock(String& out, const Common::Error& error) {
    out.append(FormatErrorCodeLine(error));
    const char* names = error.FieldNames();
    if (names != nullptr && *names != 0) {
        // For "ErrorValue,EnumTypeName" the first pass finds the comma at 10, takes "ErrorValue"
        // and goes on at 11; the second finds none, takes the rest and ends the loop. A parameter
        // line ends in a comma only when another follows.
        const std::string list(names);
        size_t at = 0;
        for (;;) {
            const size_t comma = list.find(',', at);
            const std::string name =
                list.substr(at, comma == std::string::npos ? comma : comma - at);
            out.append(u"\n    ").append(String::FromNarrow(name.c_str())).append(u" = ");
            out.append(FormatErrorField(error, name.c_str(), true));
            if (comma == std::string::npos) break;
            out.append(u',');
            at = comma + 1;
        }
    }
    const Common::ErrorLocation location = LocationOf(error);
    const Variant arguments[3] = {Variant(String::FromNarrow(location.function)),
                                  Variant(String::FromNarrow(location.file)),
                                  Variant(location.line)};
    // The message formatter appends, so the location lands behind the lines already in out.
    CreateMessageFormat()->Format(out, String(u"\n    {0} : {1}({2})"), arguments, 3);
}

// By value: the formatter sits below the file layer and knows its codes only as numbers.
struct DefaultText {
    uint32_t code;
    Common::MessageId message;
};

// The texts of file-layer errors raised without one. They differ from the texts the file layer
// raises some codes with, and 0x40018 has none.
constexpr DefaultText kDefaultTexts[] = {
    {0x40001, Common::Msg::FileReadFailed},
    {0x40002, Common::Msg::FileEndOfFileDefault},
    {0x40003, Common::Msg::FileWriteFailed},
    {0x40004, Common::Msg::FileDiskFullDefault},
    {0x40005, Common::Msg::FileSeekFailed},
    {0x40006, Common::Msg::FileNoMemoryDefault},
    {0x40007, Common::Msg::FileOpenFailed},
    {0x40008, Common::Msg::FileDeleteFailed},
    {0x40009, Common::Msg::FileRenameFailed},
    {0x4000A, Common::Msg::FileCreateFailed},
    {0x4000B, Common::Msg::FileNotReady},
    {0x4000C, Common::Msg::FileReadOnly},
    {0x4000D, Common::Msg::FileCorrupted},
    {0x4000E, Common::Msg::FileNotSupportedDefault},
    {0x4000F, Common::Msg::FileCanceled},
    {0x40010, Common::Msg::FileBusy},
    {0x40011, Common::Msg::FileNotFoundDefault},
    {0x40012, Common::Msg::FileNotLastVolume},
    {0x40013, Common::Msg::FileExists},
    {0x40014, Common::Msg::FileAccessDenied},
    {0x40015, Common::Msg::FileNetworkDisconnected},
    {0x40016, Common::Msg::FileNetworkTimeout},
    {0x40017, Common::Msg::FileLockFailed},
    {0x40019, Common::Msg::FileBackupFailed},
    {0x4001A, Common::Msg::FileRecoverFailedDefault},
};

}  // namespace

const char16_t* FileErrorDefaultText(uint32_t code) noexcept {
    for (const DefaultText& entry : kDefaultTexts) {
        if (code == entry.code) return Common::GetMessageText(entry.message);
    }
    return nullptr;
}

String GetErrorText(const Common::Error& error) {
    String text = ToString(error.Text());
    // A success returns here with its empty text, before the code is looked up.
    if (!text.isEmpty() || error.IsSuccess()) return text;
    const char16_t* fallback = FileErrorDefaultText(error.Code());
    return fallback != nullptr ? String(fallback) : String();
}

String GetErrorMessage(const Common::Error& error) {
    String text = ToString(error.Text());
    // The facility is the upper 16 bits of the code: 0x40011 gives 4 and may use a default text,
    // 0x10073 gives 1 and stays empty. An entry of another facility added to kDefaultTexts would
    // show in GetErrorText but not here.
    if (text.isEmpty() && error.Code() >> 16 == kFileFacility) return GetErrorText(error);
    return text;
}

// The parameter is tried as wide text, then as narrow text, then as a number, and the first that
// exists wins. An unknown name ends in the number branch, so it reads the same as a parameter that
// holds 0.
String FormatErrorField(const Common::Error& error, const char* name, bool quote) {
    String value;
    const char16_t* wide = error.WideParam(name);
    const char* narrow = wide == nullptr ? error.StringParam(name) : nullptr;
    if (wide != nullptr || narrow != nullptr) {
        value = wide != nullptr ? String(wide) : FromDefaultCodePage(narrow);
        // An empty text gets no quotes, even when they are asked for, and quotes inside the text
        // are not escaped.
        if (quote && !value.isEmpty()) value = String(u"\"").append(value).append(u'"');
        return value;
    }
    const uint64_t number = error.NumberParam(name);
    CreateNumberFormat(0)->Format(value, Variant(number), 0);
    value.append(u" (0x").append(HexDigits(Variant(number))).append(u')');
    return value;
}

String FormatErrorCodeLine(const Common::Error& error) {
    String line = GetErrorMessage(error);
    line.append(u"\n\n    ");
    // When the catalogue has no label, the line still shows the code.
    if (const char16_t* label = Common::GetMessageText(Common::Msg::ErrorCodeLabel))
        line.append(label);
    line.append(u"0x").append(HexDigits(Variant(error.Code())));
    return line;
}

// The first record is shown whatever its code; the loop then looks one record ahead and stops at
// the end of the chain or at a code of 0. For codes 0x40007, 0x10073, 0, 0x40001 it writes two
// blocks, and the last record is not reached.
String FormatErrorFull(const Common::Error& error) {
    String out;
    AppendRecordBlock(out, error);
    // The causes, one block each, down to the first record of code 0.
    for (const Common::ErrorRecord* record = error.Record();
         record != nullptr && record->next != nullptr && record->next->code != 0;
         record = record->next) {
        out.append(u'\n');
        AppendRecordBlock(out, Common::Error::FromRecord(record->next));
    }
    // Texts are copied by length and may carry a NUL inside. The result ends at the first one,
    // which also drops the parameters, location and causes written after it.
    const int32_t nul = out.indexOf(char16_t{0});
    if (nul >= 0) out.truncate(nul);
    return out;
}

namespace {

class ErrorFormatImpl final : public ErrorFormat {
  public:
    int32_t Format(String& output, const Common::Error& error) const override {
        output = FormatErrorFull(error);
        return output.length();
    }
};

// The style picks the piece, compared exactly and without trimming. The result is the length of
// the whole output, including what stood there before the call, and an unknown style returns 0
// with nothing appended.
class SubformatError final : public SubformatBase {
  public:
    uint32_t Format(const Variant& argument, String& output, const Segments& segments) override {
        if (argument.GetType() != Variant::TError) {
            Common::AssertionFailed("a->GetType() == Variant::TError", __FILE__, __LINE__);
            argument.CheckType(Variant::TError);
        }
        const Common::Error error = argument.GetError();
        const String& style = segments[SEGMENT_STYLE];
        if (style == u"full") {
            output.append(FormatErrorFull(error));
        } else if (style == u"code") {
            const Variant code(error.Code());
            CreateMessageFormat()->Format(output, String(u"0x{0,number,hex}"), &code, 1);
        } else if (style == u"tag") {
            // The tag is the site number of the first record's location; an error without a record
            // shows that of an empty location.
            const Variant tag(LocationOf(error).site);
            CreateMessageFormat()->Format(output, String(u"0x{0,number,hex}"), &tag, 1);
        } else if (style == u"message") {
            output.append(GetErrorMessage(error));
        } else if (style == u"field") {
            // The parameter's name is narrow: each unit keeps its low 8 bits.
            const String& field = segments[SEGMENT_EXTRA];
            std::string name;
            for (int32_t i = 0; i < field.length(); ++i)
                name.push_back(static_cast<char>(field.charAt(i) & 0xFF));
            // Without quotes, unlike the same parameter in the full form.
            output.append(FormatErrorField(error, name.c_str(), false));
        } else {
            return 0;
        }
        return static_cast<uint32_t>(output.length());
    }
};

}  // namespace

std::unique_ptr<ErrorFormat> CreateErrorFormat() {
    return std::make_unique<ErrorFormatImpl>();
}

// The message formatter's constructor calls this, while the subformat creates a message formatter
// only inside Format. Creating one in the subformat's constructor would make the two build each
// other without end.
std::unique_ptr<SubformatBase> CreateErrorSubformat() {
    return std::make_unique<SubformatError>();
}

}  // namespace Processor
