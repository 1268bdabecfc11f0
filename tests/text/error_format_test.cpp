/*
 * Pins the exact text that errors turn into: the full block, one named parameter, and the styles
 * of the error placeholder in a pattern. Errors come from three sources: built directly from a
 * code and a location, built on a test kind with fixed parameters, or taken from the POSIX record
 * hung behind another error. The direct functions and the pattern route are checked against the
 * same texts, so the two can't drift apart. Chain expectations are put together from full forms of
 * single errors, so they rely on the tests that spell the block out in literals.
 */
#include "text/error_format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "core/error.h"
#include "files/file_error.h"
#include "text/variant.h"
#include "text_test_support.h"

namespace {

using Processor::String;
using Processor::Variant;
using TextTest::FormatPattern;
using TextTest::Utf8;

// The quotes belong to the full form, which quotes text parameters; the field style of a pattern
// shows the bare tag.
const std::string kModule = std::string("\"") + Common::kModuleTag + "\"";

Common::ErrorLocation Site(const char* function, const char* file, uint32_t line) {
    return Common::ErrorLocation{0x123456789ABCD000ull + line, file, function, line};
}

std::string Full(const Common::Error& error) {
    return Utf8(Processor::FormatErrorFull(error));
}

// A kind whose parameters are fixed: two UTF-16 ones (one empty), two narrow ones (one empty)
// and a number; "missing" is listed but answered by none.
const char16_t* TestWide(const Common::ErrorRecord*, const char* name) {
    // Null means "not answered here", while an empty string is an answer. The two must stay
    // distinct: "none" has to print as empty text, and "missing" has to fall through to the
    // number.
    if (std::strcmp(name, "path") == 0) return u"/var/lib/agent";
    if (std::strcmp(name, "none") == 0) return u"";
    return nullptr;
}
const char* TestNarrow(const Common::ErrorRecord*, const char* name) {
    if (std::strcmp(name, "user") == 0) return "root";
    if (std::strcmp(name, "blank") == 0) return "";
    return nullptr;
}
uint64_t TestNumber(const Common::ErrorRecord*, const char* name) {
    // A number getter can't signal an unknown name, so 0 stands for both, and "missing" ends up
    // printed as 0 (0x0).
    return std::strcmp(name, "count") == 0 ? 255 : 0;
}
const char* TestFields(const Common::ErrorRecord*) {
    // The full form lists the parameters in this order, so reordering the names changes the text
    // expected in ParameterValues.
    return "path,none,user,blank,count,missing";
}
// The initializers are positional and must follow the member order of ErrorKind. The plain free
// and clone functions fit because the records made below are bare ErrorRecord blocks with nothing
// behind them. Static storage keeps the kind alive for records that point to it.
constexpr Common::ErrorKind kTestKind = {Common::ErrorKind::PlainFree,
                                         Common::ErrorKind::PlainClone,
                                         Common::ErrorKind::WideText,
                                         TestNumber,
                                         TestNarrow,
                                         TestWide,
                                         TestFields};

Common::Error TestKindError(uint32_t code, Common::ErrorLocation location) {
    Common::ErrorRecord* record =
        Common::AllocateErrorRecord(sizeof(Common::ErrorRecord), code, &kTestKind, location);
    EXPECT_NE(record, nullptr);
    return Common::Error::FromRecord(record);
}

// The error whose first record is the POSIX record of errnum.
Common::Error PosixError(int errnum) {
    // AddPosixError needs an error to attach to. The holder's own code 0x40001 doesn't show in the
    // result, which starts one record further on.
    Common::Error holder(0x40001, Site("Read", "S", 1));
    Common::AddPosixError(holder, errnum);
    return Common::Error::FromRecord(holder.Record()->next);
}

// Reads the location back from the record because the POSIX record's site isn't chosen by the
// test.
std::string LocationLine(const Common::Error& error) {
    const Common::ErrorLocation& location = error.Record()->location;
    std::string line = std::to_string(location.line);
    // Mirrors the digit grouping of the full form: 1234 has four digits, so the comma goes in at
    // position 1 and gives "1,234". One comma is enough up to 999,999.
    if (line.size() > 3) line.insert(line.size() - 3, ",");
    return std::string("\n    ") + location.function + " : " + location.file + "(" + line + ")";
}

TEST(ProcessorErrorFormatTest, FullFormOfAFileError) {
    const Common::Error error(0x40007, Site("F", "S", 1234));
    EXPECT_EQ(Full(error),
              "Error occurred while opening the file.\n\n    Error code: 0x40007\n    $module = " +
                  kModule + "\n    F : S(1,234)");
    // The old content must vanish: this formatter replaces its output and returns the new length,
    // unlike the message formatter, which appends.
    String out(u"replaced");
    EXPECT_EQ(Processor::CreateErrorFormat()->Format(out, error),
              Processor::FormatErrorFull(error).length());
    EXPECT_EQ(Utf8(out), Full(error));
}

TEST(ProcessorErrorFormatTest, PosixCodeLine) {
    // The error code line stays 0xFFF1 whichever errno is used; the errno itself appears as the
    // parameter named "code", in decimal and then in unpadded upper-case hex.
    for (const int errnum : {ENOENT, EACCES, ENOSPC}) {
        SCOPED_TRACE(errnum);
        const Common::Error posix = PosixError(errnum);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", errnum);
        const std::string code = std::to_string(errnum) + " (0x" + hex + ")";
        EXPECT_EQ(Full(posix), std::string(std::strerror(errnum)) +
                                   "\n\n    Error code: 0xFFF1\n    code = " + code +
                                   ",\n    $module = " + kModule + LocationLine(posix));
        EXPECT_EQ(FormatPattern(u"{0,error,field,code}", Variant(posix)), code);
    }
    // Asking for quotes changes nothing for a number; they go round text values.
    EXPECT_EQ(Utf8(Processor::FormatErrorField(PosixError(ENOENT), "code", true)), "2 (0x2)");
}

TEST(ProcessorErrorFormatTest, ParameterValues) {
    const Common::Error error = TestKindError(0x50001, Site("Load", "src/load.cpp", 7));
    struct Case {
        const char* name;
        const char* quoted;
        const char* plain;
    };
    // Empty text gets no quotes even when they are asked for, so "none" and "blank" have the same
    // result in both columns.
    const Case cases[] = {
        {"path", "\"/var/lib/agent\"", "/var/lib/agent"},
        {"none", "", ""},
        {"user", "\"root\"", "root"},
        {"blank", "", ""},
        {"count", "255 (0xFF)", "255 (0xFF)"},
        {"missing", "0 (0x0)", "0 (0x0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8(Processor::FormatErrorField(error, c.name, true)), c.quoted);
        EXPECT_EQ(Utf8(Processor::FormatErrorField(error, c.name, false)), c.plain);
        // Widens the name one char at a time, which is right because the names are plain ASCII.
        const std::u16string name(c.name, c.name + std::strlen(c.name));
        EXPECT_EQ(FormatPattern((u"{0,error,field," + name + u"}").c_str(), Variant(error)),
                  c.plain);
    }
    // The block opens with two line breaks because 0x50001 has no default text. A comma follows
    // each parameter except the last.
    EXPECT_EQ(Full(error),
              "\n\n    Error code: 0x50001\n    path = \"/var/lib/agent\",\n    none = ,\n"
              "    user = \"root\",\n    blank = ,\n    count = 255 (0xFF),\n"
              "    missing = 0 (0x0)\n    Load : src/load.cpp(7)");
    // The field name is narrowed unit by unit.
    EXPECT_EQ(FormatPattern(u"{0,error,field,\u0175ser}", Variant(error)), "root");
}

TEST(ProcessorErrorFormatTest, Chains) {
    Common::Error top(0x40003, Site("Write", "src/w.cpp", 10));
    Common::Error middle(0x10070, u"Copy failed.", Site("CopyFile", "src/c.cpp", 20));
    Common::AddPosixError(middle, ENOSPC);
    const Common::Error posix = Common::Error::FromRecord(middle.Record()->next);
    top.SetCause(middle);
    // The full form of a chain is the blocks of its records from the outermost to the innermost,
    // with one line break between them. The errors on the expected side are built afresh without
    // causes, so each adds a single block.
    EXPECT_EQ(Full(top),
              Full(Common::Error(0x40003, Site("Write", "src/w.cpp", 10))) + "\n" +
                  Full(Common::Error(0x10070, u"Copy failed.", Site("CopyFile", "src/c.cpp", 20))) +
                  "\n" + Full(posix));

    // A cause whose code is 0 ends the chain.
    Common::Error head(0x40004, Site("F", "S", 1));
    // Nothing of this cause may show, not even its location "G : T(2)".
    head.SetCause(TestKindError(0, Site("G", "T", 2)));
    EXPECT_EQ(Full(head), Full(Common::Error(0x40004, Site("F", "S", 1))));
}

TEST(ProcessorErrorFormatTest, NoErrorFormatsAsCodeZero) {
    EXPECT_EQ(Full(Common::Error()), "\n\n    Error code: 0x0\n     : (0)");
    EXPECT_EQ(Utf8(Processor::GetErrorText(Common::Error())), "");
    EXPECT_EQ(FormatPattern(u"{0,error,code}|{0,error,tag}|{0,error,message}|{0,error,field,code}",
                            Variant(Common::Error())),
              "0x0|0x0||0 (0x0)");
}

TEST(ProcessorErrorFormatTest, DefaultTextsOfTheFileCodes) {
    struct Case {
        FileErrorCode code;
        const char* text;
    };
    const Case cases[] = {
        {FileErrorCode::ReadFailed, "Error occurred while reading the file."},
        {FileErrorCode::EndOfFile, "End of file has been encountered."},
        {FileErrorCode::WriteFailed, "Error occurred while writing to the file."},
        {FileErrorCode::DiskFull, "Disk is full."},
        {FileErrorCode::SeekFailed, "Error occurred while searching in the file."},
        {FileErrorCode::NoMemory, "Insufficient memory to complete the operation."},
        {FileErrorCode::OpenFailed, "Error occurred while opening the file."},
        {FileErrorCode::DeleteFailed, "Error occurred while deleting the file."},
        {FileErrorCode::RenameFailed, "Error occurred while renaming the file."},
        {FileErrorCode::CreateFailed, "Error occurred while creating the file."},
        {FileErrorCode::NotReady, "The drive is not ready."},
        {FileErrorCode::ReadOnly, "The file is read-only."},
        {FileErrorCode::Corrupted, "The file is corrupted."},
        {FileErrorCode::NotSupported, "Operation is not supported."},
        {FileErrorCode::Canceled, "Canceled."},
        {FileErrorCode::Busy, "Device is busy."},
        {FileErrorCode::NotFound, "Specified file does not exist."},
        {FileErrorCode::NotLastVolume, "This is not the last volume of the backup archive."},
        {FileErrorCode::AlreadyExists, "The file or folder already exists."},
        {FileErrorCode::AccessDenied, "Access to the file is denied."},
        {FileErrorCode::NetworkDisconnected, "Network disconnected."},
        {FileErrorCode::NetworkTimeout, "Network disconnected by timeout."},
        {FileErrorCode::LockFailed, "Failed to lock the file."},
        {FileErrorCode::BackupFailed, "Failed to back up the file (folder)."},
        {FileErrorCode::RecoverFailed, "Failed to recover the file (folder)."},
    };
    for (const Case& c : cases) {
        // The location is the same for each code, so the text can depend on the code alone.
        const Common::Error error(FileErrorValue(c.code), Site("F", "S", 1));
        SCOPED_TRACE(error.Code());
        EXPECT_EQ(Utf8(Processor::GetErrorText(error)), c.text);
        EXPECT_EQ(FormatPattern(u"{0,error,message}", Variant(error)), c.text);
    }
    // Codes without a default text.
    for (const uint32_t code : {0x40018u, 0x4001Bu, 0x50001u, 0x1006Fu}) {
        SCOPED_TRACE(code);
        const Common::Error error(code, Site("F", "S", 1));
        EXPECT_EQ(Utf8(Processor::GetErrorText(error)), "");
        EXPECT_EQ(FormatPattern(u"{0,error,message}", Variant(error)), "");
    }
    // An own text wins over the default one.
    const Common::Error own(0x40004, u"The volume /data is full.", Site("F", "S", 1));
    EXPECT_EQ(FormatPattern(u"{0,error,message}", Variant(own)), "The volume /data is full.");
    EXPECT_EQ(Utf8(Processor::GetErrorText(own)), "The volume /data is full.");
}

TEST(ProcessorErrorFormatTest, Styles) {
    const Common::Error error(0x40004, Site("Flush", "src/f.cpp", 3));
    char tag[32];
    // The tag style prints the site number in hex. The cast matches the argument to %llX, and 32
    // chars hold "0x", up to 16 digits and the terminator.
    std::snprintf(tag, sizeof tag, "0x%llX",
                  static_cast<unsigned long long>(error.Record()->location.site));
    struct Case {
        const char16_t* pattern;
        std::string text;
    };
    // Style names are compared exactly. A leading blank, a missing style or a capital letter
    // appends nothing between the brackets and reports no assertion, whereas a bare {0} gives the
    // full form.
    const Case cases[] = {
        {u"{0,error,code}", "0x40004"},
        {u"{0,error,tag}", tag},
        {u"{0,error,message}", "Disk is full."},
        {u"{0,error,field,$module}", Common::kModuleTag},
        {u"{0,error,full}", Full(error)},
        {u"{0}", Full(error)},
        {u"[{0,error, full}]", "[]"},
        {u"[{0,error}]", "[]"},
        {u"[{0,error,Code}]", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(String(c.pattern)));
        TestSupport::AssertionRecorder recorder;
        EXPECT_EQ(FormatPattern(c.pattern, Variant(error)), c.text);
        EXPECT_EQ(recorder.Count("Assertion failed"), 0u);
    }
}

TEST(ProcessorErrorFormatTest, NonErrorArgumentIsReportedAndThrows) {
    // Declared outside the try block so that its count survives the exception and can be checked
    // afterwards.
    TestSupport::AssertionRecorder recorder;
    try {
        FormatPattern(u"{0,error,full}", Variant(int32_t{5}));
        ADD_FAILURE() << "no exception";
    } catch (const Variant::Error& error) {
        EXPECT_EQ(error.Code(), 0xF0002u);
    }
    // The misuse is reported once as a failed assertion in addition to the exception.
    EXPECT_EQ(recorder.Count("a->GetType() == Variant::TError"), 1u);
}

}  // namespace
