/*
 * Checks how an agent-core error record becomes a chain of Common::Error records, and which code
 * an HTTP status is given. The main table builds records with NewTavError, converts each with both
 * ToCommonError and TakeTavError, and compares the flat text that Describe makes of the chain, so
 * a difference in order, fields or text shows up as a string mismatch. The other tests cover what
 * that text leaves out: source locations, the full status mapping, and the result when no error
 * record can be allocated.
 */
#include "registration/tav_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/text_conversion.h"

namespace {

using VantelClient::ToCommonError;

// A null text stays null, so a case can tell a missing field from an empty one.
char* Duplicate(const char* text) { return text ? strdup(text) : nullptr; }

// An agent-core record allocated as the library allocates it, so tav_error_free can free it.
tav_error_t* NewTavError(int32_t code, int32_t status, const char* message, const char* domain,
                         const char* serverCode, const char* description) {
    auto* error = static_cast<tav_error_t*>(std::calloc(1, sizeof(tav_error_t)));
    *error = {code, status, Duplicate(message), Duplicate(domain), Duplicate(serverCode),
              Duplicate(description)};
    // The caller owns the record until it hands it to TakeTavError.
    return error;
}

// Each record of the chain as "<code>{<name>=<value>,...}'<text>'", joined by " | "; numbers of
// the number names, texts of the others ("-" for null), "$module" left out.
std::string Describe(const Common::Error& error) {
    // Fields read with NumberParam; any other name is read with StringParam, so a new numeric
    // field has to be added here.
    static const char* const kNumbers[] = {"code", "HttpStatus", "status"};
    std::ostringstream out;
    for (const Common::ErrorRecord* record = error.Record(); record; record = record->next) {
        const Common::Error one = Common::Error::FromRecord(const_cast<Common::ErrorRecord*>(record));
        if (record != error.Record()) out << " | ";
        // Only the code is printed in hex. Without the switch back to std::dec a status of 401
        // would come out as 191.
        out << std::hex << "0x" << one.Code() << std::dec << "{";
        std::string names = one.FieldNames();
        bool first = true;
        std::istringstream list(names);
        for (std::string name; std::getline(list, name, ',');) {
            // Skipped before the comma logic, so a leading "$module" leaves no stray comma behind.
            if (name == "$module") continue;
            out << (first ? "" : ",") << name << "=";
            first = false;
            bool number = false;
            for (const char* n : kNumbers) number |= name == n;
            if (number) {
                out << one.NumberParam(name.c_str());
            } else {
                // Null prints as "-" and an empty text as nothing, so "Reason=" in an expected
                // chain means the field is there and empty.
                const char* text = one.StringParam(name.c_str());
                out << (text ? text : "-");
            }
        }
        out << "}'" << Common::Utf16PtrToUtf8(one.Text().c_str()) << "'";
    }
    return out.str();
}

// One record to convert and the chain it must give. A status of 0 stands for no HTTP status, a
// null text for a field the library left out, and an empty resource for none.
struct ConversionCase {
    const char* name;
    int32_t code, status;
    const char *message, *domain, *serverCode, *description;
    const char* resource;
    const char* expected;
};

// In these cases a nonzero status adds HttpStatus to the first 0x2d20004 record and a status
// record after it. Domain, Reason and DebugMessage appear only with a domain, and Resource only if
// it is also non-empty. Without a domain, the server code NETWORK_UNAVAILABLE in exactly that case
// puts 0x40015 in front: status 503 then gives three records, and the description "x" and resource
// "/r" are dropped.
TEST(TavErrorsTest, ToCommonError) {
    const ConversionCase cases[] = {
        {"connection failure: one record whatever else is set", 3, 0, "Connection error", "AGENT_CORE",
         "NETWORK_UNAVAILABLE", "d", "/r", "0x2d20004{code=3}'Connection error'"},
        {"401 with a domain", 5, 401, "Incorrect credentials", "ACCESS", "BAD_TOKEN", "expired", "",
         "0x2d20004{code=5,HttpStatus=401,Domain=ACCESS,Reason=BAD_TOKEN,DebugMessage=expired}"
         "'Incorrect credentials' | 0x247000b{status=401}'Incorrect credentials'"},
        {"401 with a resource", 5, 401, "Incorrect credentials", "ACCESS", "BAD_TOKEN", "expired",
         "/api/x",
         "0x2d20004{code=5,HttpStatus=401,Domain=ACCESS,Reason=BAD_TOKEN,DebugMessage=expired,"
         "Resource=/api/x}'Incorrect credentials' | 0x247000b{status=401}'Incorrect credentials'"},
        {"domain with null server code and description", 16, 404, "m", "AGENT_CORE", nullptr, nullptr,
         "", "0x2d20004{code=16,HttpStatus=404,Domain=AGENT_CORE,Reason=,DebugMessage=}'m' | "
             "0x247000d{status=404}'m'"},
        {"network unavailable without a domain", 15, 503, "down", nullptr, "NETWORK_UNAVAILABLE",
         "x", "/r",
         "0x40015{}'Network disconnected.' | 0x2d20004{code=15,HttpStatus=503}'down' | "
         "0x2470012{status=503}'down'"},
        {"network unavailable in lower case", 15, 503, "down", nullptr, "network_unavailable", nullptr,
         "", "0x2d20004{code=15,HttpStatus=503}'down' | 0x2470012{status=503}'down'"},
        {"status 200", 4, 200, "bad", nullptr, nullptr, nullptr, "",
         "0x2d20004{code=4,HttpStatus=200}'bad' | 0x2470013{status=200}'bad'"},
        {"null message", 7, 500, nullptr, nullptr, nullptr, nullptr, "",
         "0x2d20004{code=7,HttpStatus=500}'' | 0x2470017{status=500}''"},
        {"null message, no status", 7, 0, nullptr, nullptr, nullptr, nullptr, "", "0x2d20004{code=7}''"},
        {"non-UTF-8 message", 4, 502, "caf\xe9", nullptr, nullptr, nullptr, "",
         "0x2d20004{code=4,HttpStatus=502}'caf\xc3\xa9' | 0x2470015{status=502}'caf\xc3\xa9'"},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        tav_error_t* record =
            NewTavError(c.code, c.status, c.message, c.domain, c.serverCode, c.description);
        // This has to run before TakeTavError below, which frees the record that is only borrowed
        // here.
        const Common::Error error = ToCommonError(*record, c.resource, ERROR_LOCATION());
        EXPECT_EQ(Describe(error), c.expected);
        // Conversion only reads: the record is still whole.
        EXPECT_EQ(record->code, c.code);
        // TakeTavError gives the same chain and frees the record (LeakSanitizer checks it).
        EXPECT_EQ(Describe(VantelClient::TakeTavError(record, c.resource, ERROR_LOCATION())),
                  c.expected);
    }
}

TEST(TavErrorsTest, LocationsAndStatusCodes) {
    // No domain plus this server code gives the three-record chain, so both next pointers followed
    // below are set.
    tav_error_t* record = NewTavError(5, 503, "m", nullptr, "NETWORK_UNAVAILABLE", nullptr);
    const Common::Error error = VantelClient::TakeTavError(record, "", ERROR_LOCATION());
    EXPECT_STREQ(error.Record()->location.function, "ToCommonError");
    // The middle record carries the location passed in by the caller; TestBody is the function
    // gtest's TEST macro wraps around this code. The records around it are located in
    // ToCommonError itself.
    EXPECT_STREQ(error.Record()->next->location.function, "TestBody");
    EXPECT_STREQ(error.Record()->next->next->location.function, "ToCommonError");

    // The codes do not rise with the status, so they cannot be computed from it. 418 and 0 have no
    // code of their own and get 0x2470013, as status 200 does in the table above.
    const std::pair<uint32_t, uint32_t> codes[] = {
        {400, 0x247000A}, {401, 0x247000B}, {403, 0x247000C}, {404, 0x247000D}, {405, 0x247000E},
        {409, 0x247000F}, {413, 0x2470010}, {415, 0x2470011}, {429, 0x247001B}, {500, 0x2470017},
        {502, 0x2470015}, {503, 0x2470012}, {504, 0x2470016}, {418, 0x2470013}, {0, 0x2470013}};
    for (const auto& [status, code] : codes) {
        const Common::Error made = VantelClient::MakeStatusError(ERROR_LOCATION(), status, u"t");
        EXPECT_EQ(made.Code(), code) << status;
        // The status itself is kept even where the code is the shared one, so 418 can still be
        // told from 0.
        EXPECT_EQ(made.NumberParam("status"), status);
        EXPECT_EQ(made.Text(), u"t");
    }
}

TEST(TavErrorsTest, ShortageGivesTheSharedRecord) {
    // Makes each record allocation fail. NewTavError uses calloc, so the input record is still
    // built.
    const auto previous = Common::detail::SetRecordAllocator([](size_t) -> void* { return nullptr; });
    tav_error_t* record = NewTavError(5, 401, "m", "ACCESS", "X", "d");
    const Common::Error error = VantelClient::TakeTavError(record, "/r", ERROR_LOCATION());
    // Put back before the check, so that later tests can allocate records again.
    Common::detail::SetRecordAllocator(previous);
    // Compares pointers, not contents: the result must be the shared record itself.
    EXPECT_EQ(error.Record(), Common::GetOutOfMemoryErrorRecord());
}

}  // namespace
