/*
 * Checks the error type, a handle to a chain of reference-counted records, by looking at the
 * records themselves as well as at the public answers. Each record points to a table of functions
 * for its kind, which supply its text and parameters and also clone and free it; two kinds defined
 * here plug into that table. Copies share a record, and setting a cause on a shared one clones it
 * first, so the tests follow record pointers, counts and frees through these steps. The free
 * counter and the record allocator are shared by the whole process, so tests reset or restore
 * them.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue.h"

namespace {

using Common::Error;
using Common::ErrorRecord;

// Reads the count straight from the record, without creating an Error that would itself add to it.
int64_t Refs(const ErrorRecord* record) { return record->refs; }

// Goes through unsigned char so that bytes from 0x80 up keep their value: 0xE9 becomes U+00E9. A
// signed char would be extended to 0xFFE9.
std::u16string Widen(const char* text) {
    std::u16string out;
    for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
}

// A kind of our own whose Free counts, so the tests can see which records die.
std::atomic<int> g_freed{0};
// Takes over the duty of releasing the memory, so it has to free the record as well as count it.
// The counter is atomic because records may be released from different threads.
void CountingFree(ErrorRecord* record) {
    ++g_freed;
    std::free(record);
}
// The entries are matched by position: free, clone, text, number parameter, string parameter, wide
// parameter and list of field names. Apart from the counting free, only the text and the field
// names are our own.
const Common::ErrorKind kCountingKind = {
    CountingFree,
    Common::ErrorKind::PlainClone,
    [](const ErrorRecord*, std::u16string& out) { out = u"counted"; },
    Common::ErrorKind::NoNumberParam,
    Common::ErrorKind::ModuleParam,
    Common::ErrorKind::NoWideParam,
    [](const ErrorRecord*) { return "$module"; }};

Error Counted(uint32_t code) {
    return Error::FromRecord(
        Common::AllocateErrorRecord(sizeof(ErrorRecord), code, &kCountingKind, ERROR_LOCATION()));
}

// Code 0 means no error and wins over whatever else is passed: the texts and the token given here
// are dropped, and both the text and the list of field names come back empty.
TEST(ErrorTest, CodeZeroGivesSuccessForEveryConstructor) {
    const char16_t wide[] = u"text";
    std::vector<std::pair<const char*, Error>> cases;
    cases.emplace_back("plain", Error(0, ERROR_LOCATION()));
    cases.emplace_back("narrow", Error(0, "text", ERROR_LOCATION()));
    cases.emplace_back("wide", Error(0, wide, ERROR_LOCATION()));
    cases.emplace_back("message", Error(0, Common::Msg::FileExists, ERROR_LOCATION()));
    cases.emplace_back("token", Common::MakeTokenError(0, wide, "tok", ERROR_LOCATION()));
    cases.emplace_back("impl", Common::MakeErrorImpl(0, wide, ERROR_LOCATION()));
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(error.IsSuccess());
        EXPECT_EQ(error.Code(), 0u);
        EXPECT_EQ(error.Text(), u"");
        EXPECT_STREQ(error.FieldNames(), "");
    }
    EXPECT_TRUE(Error::Success().IsSuccess());
}

TEST(ErrorTest, KindsAnswerTheirTextsAndParameters) {
    // The byte 0xE9 alone is not valid UTF-8. Expecting U+00E9 shows that narrow text is widened
    // byte by byte.
    char narrowText[] = {'a', static_cast<char>(0xE9), 'z', 0};  // widened, not decoded
    const char16_t wideText[] = u"wide \u00e9";
    struct Case {
        const char* name;
        Error error;
        std::u16string text;
        const char* fields;
    };
    const Case cases[] = {
        {"plain", Error(0x40001, ERROR_LOCATION()), u"", "$module"},
        {"narrow", Error(0x40002, narrowText, ERROR_LOCATION()), u"a\u00e9z", "$module"},
        {"narrow null", Error(0x40002, static_cast<const char*>(nullptr), ERROR_LOCATION()), u"",
         "$module"},
        {"wide", Error(0x40003, wideText, ERROR_LOCATION()), wideText, "$module"},
        {"wide null", Error(0x40003, static_cast<const char16_t*>(nullptr), ERROR_LOCATION()),
         u"", "$module"},
        {"token", Common::MakeTokenError(25, wideText, "name.x", ERROR_LOCATION()), wideText,
         "token,$module"},
        {"impl", Common::MakeErrorImpl(0x40004, wideText, ERROR_LOCATION()), wideText,
         "$module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.error.IsSuccess());
        EXPECT_EQ(c.error.Text(), c.text);
        EXPECT_STREQ(c.error.FieldNames(), c.fields);
        // The module name is answered by each kind in the table. An unknown name gives null for
        // string and wide parameters but 0 for numbers, so a caller cannot tell a missing number
        // from a real zero.
        EXPECT_STREQ(c.error.StringParam("$module"), "agentsetup_Fleetmark_lxa64_40077");
        EXPECT_EQ(c.error.StringParam("other"), nullptr);
        EXPECT_EQ(c.error.NumberParam("code"), 0u);
        EXPECT_EQ(c.error.WideParam("token"), nullptr);
    }
    // Index 5 is the token row and index 1, used below, the narrow one. A new row placed before
    // them shifts both.
    EXPECT_STREQ(cases[5].error.StringParam("token"), "name.x");
    // Copies are inline: the record does not point at the caller's buffer.
    narrowText[0] = 'b';
    EXPECT_EQ(cases[1].error.Text(), u"a\u00e9z");
}

TEST(ErrorTest, LocationCarriesFileFunctionAndLineBasedSiteId) {
    // These two statements have to stay on adjacent lines, as the checks below expect line and
    // site to differ by exactly one. A site is the base computed from the file path plus the line
    // number, so moving or renaming this file also changes the expected strings.
    Error first(1, ERROR_LOCATION());
    Error second(1, ERROR_LOCATION());
    const auto& a = first.Record()->location;
    const auto& b = second.Record()->location;
    EXPECT_STREQ(a.file, "tests/core/error_test.cpp");
    // The TEST macro places its body in a method of this name, so that is what the location
    // records.
    EXPECT_STREQ(a.function, "TestBody");
    EXPECT_EQ(b.line, a.line + 1);
    EXPECT_EQ(b.site - a.site, 1u);
    EXPECT_EQ(a.site - a.line, Common::detail::FileSiteBase("tests/core/error_test.cpp"));
    EXPECT_NE(Common::detail::FileSiteBase("a.cpp"), Common::detail::FileSiteBase("b.cpp"));
}

TEST(ErrorTest, CatalogueTextIsReferencedAndOtherTextCopied) {
    const char16_t* message = Common::GetMessageText(Common::Msg::FileExists);
    ASSERT_EQ(std::u16string(message), u"The file or folder already exists.");
    Error referenced(0x40001, message, ERROR_LOCATION());
    // Text that lies in the catalogue is stored as a pointer only, so the record needs no room
    // beyond its fixed part.
    EXPECT_EQ(referenced.Record()->size, sizeof(ErrorRecord));
    EXPECT_EQ(referenced.Record()->TextPointer(), message);

    std::u16string copy(message);
    Error copied(0x40001, copy.c_str(), ERROR_LOCATION());
    // The characters are the same but their address is not, so this text is copied behind the
    // record. It has 34 characters, and with the terminator that makes 35 units of two bytes, or
    // 70 bytes more.
    EXPECT_EQ(copied.Record()->size, sizeof(ErrorRecord) + 2 * (copy.size() + 1));
    EXPECT_NE(copied.Record()->TextPointer(), copy.c_str());
    EXPECT_EQ(copied.Text(), referenced.Text());

    Error byId(0x40001, Common::Msg::FileExists, ERROR_LOCATION());
    EXPECT_EQ(byId.Record()->TextPointer(), message);

    // A token record copies text and token by the same rule.
    Error token = Common::MakeTokenError(25, message, "tok", ERROR_LOCATION());
    EXPECT_EQ(token.Record()->TextPointer(), message);
    EXPECT_STREQ(token.StringParam("token"), "tok");
}

TEST(ErrorTest, CopiesShareAndSetCauseOnACopyClonesTheFirstRecord) {
    Error original(0x40001, u"original", ERROR_LOCATION());
    Error cause(0x40002, ERROR_LOCATION());
    original.SetCause(cause);
    const ErrorRecord* first = original.Record();

    Error copy = original;
    EXPECT_EQ(copy.Record(), first);
    EXPECT_EQ(Refs(first), 2);

    Error other(0x40003, ERROR_LOCATION());
    // Two handles share the record at this point, so writing the cause in place would change
    // `original` too. The clone takes over the text but gets the new cause, and the first record's
    // count drops back to 1.
    copy.SetCause(other);
    EXPECT_NE(copy.Record(), first);
    EXPECT_EQ(copy.Text(), u"original");
    EXPECT_EQ(copy.Record()->next, other.Record());
    // The original is untouched.
    EXPECT_EQ(original.Record(), first);
    EXPECT_EQ(first->next, cause.Record());
    EXPECT_EQ(Refs(first), 1);
}

TEST(ErrorTest, SetCauseOnAPrivateRecordReplacesAndFreesTheOldCause) {
    // The counter is shared by the tests of this file, so it starts again from zero here.
    g_freed = 0;
    Error error(0x40001, ERROR_LOCATION());
    const ErrorRecord* first = error.Record();
    error.SetCause(Counted(7));
    ASSERT_EQ(error.Record()->next->code, 7u);
    EXPECT_EQ(g_freed, 0);
    error.SetCause(Counted(8));
    // With a single holder no clone is needed, so the record's address stays the same. Replacing
    // the cause drops the chain's reference to the old one, and as nobody else held record 7, it
    // is freed at once.
    EXPECT_EQ(error.Record(), first);  // written in place
    EXPECT_EQ(error.Record()->next->code, 8u);
    EXPECT_EQ(g_freed, 1);  // the cause 7 died

    // A cause still held elsewhere survives being replaced.
    Error held = Counted(9);
    error.SetCause(held);
    EXPECT_EQ(g_freed, 2);  // 8 died
    // A success value as cause means no cause: the link is cleared. Record 9 loses one reference
    // but lives on through `held`, so the count of freed records stays at 2.
    error.SetCause(Error());
    EXPECT_EQ(error.Record()->next, nullptr);
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(Refs(held.Record()), 1);
}

TEST(ErrorTest, SetCauseOnSuccessAdoptsTheCauseChain) {
    Error cause(0x40002, ERROR_LOCATION());
    Common::AddPosixError(cause, ENOENT);
    Error error;
    // A success has no record of its own to hang a cause on, so it becomes a further holder of the
    // cause's first record. The POSIX code sits on the second record, which shows that HasCode
    // follows the chain.
    error.SetCause(cause);
    EXPECT_EQ(error.Record(), cause.Record());
    EXPECT_TRUE(error.HasCode(Common::kPosixErrorCode));
}

TEST(ErrorTest, SetCauseOfItselfMakesNoCycle) {
    Error error(0x40001, ERROR_LOCATION());
    // Writing the link in place would make the record its own cause: walks along the chain would
    // not end and its count could never fall to zero. The result has to be two records, the second
    // without a cause.
    error.SetCause(error);
    ASSERT_NE(error.Record()->next, nullptr);
    EXPECT_EQ(error.Record()->next->next, nullptr);
    // Self-assignment must not release the only reference before taking it again.
    error = error;
    EXPECT_EQ(error.Code(), 0x40001u);
}

TEST(ErrorTest, PosixCauseRecord) {
    Error error(0x40001, ERROR_LOCATION());
    Common::AddPosixError(error, 2);
    const ErrorRecord* posix = error.Record()->next;
    ASSERT_NE(posix, nullptr);
    // The record still hangs in the chain of `error`, so `cause` is a second holder of it and not
    // its sole owner.
    Error cause = Error::FromRecord(const_cast<ErrorRecord*>(posix));
    EXPECT_EQ(cause.Code(), 0xfff1u);
    // The errno value is a parameter of the record, while Code() gives the fixed code shared by
    // POSIX causes. The text comes from strerror and is compared in widened form.
    EXPECT_EQ(cause.NumberParam("code"), 2u);
    EXPECT_STREQ(cause.FieldNames(), "code,$module");
    EXPECT_EQ(cause.Text(), Widen(std::strerror(2)));
    EXPECT_STREQ(cause.StringParam("$module"), "agentsetup_Fleetmark_lxa64_40077");
    EXPECT_STREQ(posix->location.function, "AddPosixError");
    EXPECT_EQ(posix->size, 2u);  // the saved errno lives in the size field

    // Cloning the POSIX record (by setting a cause on a shared copy) keeps errno.
    Error shared = cause;
    shared.SetCause(Error(5, ERROR_LOCATION()));
    EXPECT_NE(shared.Record(), posix);
    EXPECT_EQ(shared.NumberParam("code"), 2u);
    EXPECT_EQ(shared.Text(), cause.Text());
}

TEST(ErrorTest, ReleasingAChainStopsAtARecordHeldElsewhere) {
    g_freed = 0;
    Error second = Counted(2);
    {
        Error first = Counted(1);
        // Record 2 now has two holders. When `first` goes out of scope, record 1 is freed and
        // gives up its reference, which takes record 2 from 2 to 1 and ends the release there.
        first.SetCause(second);
        EXPECT_EQ(Refs(second.Record()), 2);
    }
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(Refs(second.Record()), 1);
}

void* FailingAllocator(size_t) { return nullptr; }

TEST(ErrorTest, AllocationFailureYieldsTheSharedOutOfMemoryRecord) {
    ErrorRecord* oom = Common::GetOutOfMemoryErrorRecord();
    const int64_t before = Refs(oom);
    // Both handles are made while allocation still works, so that a shared record exists whose
    // cloning can then fail.
    Error existing(0x40009, ERROR_LOCATION());
    Error shared = existing;
    auto previous = Common::detail::SetRecordAllocator(FailingAllocator);
    {
        Error narrow(0x40001, "text", ERROR_LOCATION());
        Error wide(0x40001, u"text", ERROR_LOCATION());
        Error token = Common::MakeTokenError(25, u"text", "tok", ERROR_LOCATION());
        for (const Error* e : {&narrow, &wide, &token}) {
            EXPECT_EQ(e->Record(), oom);
            EXPECT_EQ(e->Code(), 0xfff2u);
            EXPECT_EQ(e->Text(), u"");
        }
        // A clone that cannot be made leaves the shared error as it was.
        shared.SetCause(narrow);
        EXPECT_EQ(shared.Record(), existing.Record());
        EXPECT_EQ(shared.Record()->next, nullptr);
        // A POSIX record that cannot be made attaches the out-of-memory record instead.
        Error alone(0x40009, u"", ERROR_LOCATION());  // also the out-of-memory record
        Error fresh;
        Common::AddPosixError(fresh, 2);
        EXPECT_EQ(fresh.Record(), oom);
        // The five holders are narrow, wide, token, alone and fresh. The failed SetCause on
        // `shared` must not have kept a reference to `narrow`.
        EXPECT_EQ(Refs(oom), before + 5);
    }
    Common::detail::SetRecordAllocator(previous);
    // Once the five are gone the count is back where it started. It stays at 1 or more without any
    // of them, so the shared record is never released like an ordinary one.
    EXPECT_EQ(Refs(oom), before);
    EXPECT_GE(Refs(oom), 1);
    EXPECT_EQ(oom->location.site, 0u);
}

TEST(ErrorTest, ThrownByValueCaughtByReference) {
    try {
        // The code and the text have to survive the move into the exception object, after the
        // temporary made here is gone.
        throw Error(0x40005, u"thrown", ERROR_LOCATION());
    } catch (const Error& e) {
        EXPECT_EQ(e.Code(), 0x40005u);
        EXPECT_EQ(e.Text(), u"thrown");
    }
}

TEST(ErrorTest, CopiesAndReleasesFromManyThreadsBalanceTheCount) {
    Error error(0x40001, u"shared", ERROR_LOCATION());
    Common::AddPosixError(error, 5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&error] {
            for (int i = 0; i < 20000; ++i) {
                // Each round takes two references and gives both back, one of them when `other`
                // moves to its clone. Over 8 threads with 20000 rounds each, a lost update would
                // leave a count other than 1 after the joins.
                Error copy = error;
                Error other = copy;
                other.SetCause(Error(3, ERROR_LOCATION()));  // clones, never writes the shared one
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Refs(error.Record()), 1);
    EXPECT_EQ(error.Record()->next->code, 0xfff1u);
}

}  // namespace

namespace {

// A kind of another subsystem with one UTF-16 parameter, built on the shared extra field.
const char16_t* PathParam(const Common::ErrorRecord* record, const char* name) {
    if (!name || std::strcmp(name, "path") != 0) return nullptr;
    return static_cast<const char16_t*>(
        static_cast<const Common::ErrorRecordWithExtra*>(record)->ExtraPointer());
}
const Common::ErrorKind kPathKind = {
    Common::ErrorKind::PlainFree,   Common::ErrorKind::PlainClone, Common::ErrorKind::WideText,
    Common::ErrorKind::NoNumberParam, Common::ErrorKind::ModuleParam, PathParam,
    [](const Common::ErrorRecord*) { return "path,$module"; }};

TEST(ErrorTest, KindsWithAnExtraParameterCopyAndCloneIt) {
    std::u16string path = u"/etc/x";
    Common::Error error = Common::MakeErrorWithExtra(
        0x40001, Common::GetMessageText(Common::Msg::FileExists), path.c_str(), &kPathKind,
        ERROR_LOCATION());
    // Changes the caller's buffer after the call. A record that had kept the pointer would now
    // answer with the altered path.
    path[1] = u'X';
    EXPECT_EQ(std::u16string(error.WideParam("path")), u"/etc/x");
    EXPECT_EQ(error.Text(), u"The file or folder already exists.");
    Common::Error copy = error;
    copy.SetCause(Common::Error(2, ERROR_LOCATION()));  // clones the record with its extra
    EXPECT_NE(copy.Record(), error.Record());
    EXPECT_EQ(std::u16string(copy.WideParam("path")), u"/etc/x");
    // The rule that code 0 gives success holds for this constructor too, even with a text, a path
    // and a kind supplied.
    EXPECT_TRUE(Common::MakeErrorWithExtra(0, u"t", u"p", &kPathKind, ERROR_LOCATION()).IsSuccess());
}

}  // namespace
