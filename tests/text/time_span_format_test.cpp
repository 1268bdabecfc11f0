/*
 * Checks that a count of milliseconds is written as hours, minutes and seconds, with or without
 * milliseconds. The first two tests call the formatter through Span and compare with fixed texts
 * and with the system's date command. The last goes through a message pattern, where the
 * argument's type decides whether a time or a placeholder comes out.
 */
#include "text/time_span_format.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "core/command.h"
#include "text/variant.h"
#include "text_test_support.h"

namespace {

using Processor::String;
using Processor::Variant;
using TextTest::FormatPattern;
using TextTest::Utf8;

std::string Span(uint32_t milliseconds, bool withMilliseconds) {
    // The old contents must be gone afterwards: the callers compare the whole text, so a formatter
    // that appended would fail.
    String out(u"old text");
    const int32_t length =
        Processor::CreateTimeSpanFormat()->Format(out, milliseconds, withMilliseconds);
    EXPECT_EQ(length, out.length());
    return Utf8(out);
}

TEST(ProcessorTimeSpanFormatTest, HoursMinutesSecondsAndMilliseconds) {
    struct Case {
        uint32_t milliseconds;
        const char* text;
        const char* withMilliseconds;
    };
    // UINT32_MAX is 4294967295 ms, or 4294967 s and 295 ms; 1193 h take 4294800 s, and the 167 s
    // left are 2 min 47 s.
    const Case cases[] = {
        {0, "00:00:00", "00:00:00.000"},
        {59999, "00:00:59", "00:00:59.999"},
        {3723004, "01:02:03", "01:02:03.004"},
        {86399999, "23:59:59", "23:59:59.999"},
        {360000000, "100:00:00", "100:00:00.000"},  // hours have no upper limit
        {UINT32_MAX, "1193:02:47", "1193:02:47.295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        EXPECT_EQ(Span(c.milliseconds, false), c.text);
        EXPECT_EQ(Span(c.milliseconds, true), c.withMilliseconds);
    }
}

TEST(ProcessorTimeSpanFormatTest, SpansOfADayMatchTheClockOfDate) {
    std::mt19937 random(13);
    // The range ends one millisecond before 24 hours because %H starts again at 00 there, while
    // the formatter counts on.
    std::uniform_int_distribution<uint32_t> day(0, 86399999);
    std::vector<uint32_t> spans = {0, 1000, 43200000, 86399000};
    for (int i = 0; i < 40; ++i) spans.push_back(day(random));
    std::string command = "for s in";
    // Whole seconds are enough, since without milliseconds the formatter cuts them off: 59999
    // gives 00:00:59.
    for (const uint32_t span : spans) command += " " + std::to_string(span / 1000);
    command += "; do TZ=UTC date -u -d @$s +%H:%M:%S; done";
    std::string output;
    ASSERT_EQ(Common::RunAndReadOutput(output, command), 0);
    std::istringstream lines(output);
    for (const uint32_t span : spans) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(Span(span, false), line) << span;
    }
}

TEST(ProcessorTimeSpanFormatTest, TimeSpanKindByArgumentType) {
    struct Case {
        const char* what;
        Variant argument;
        const char* text;
        size_t assertions;
    };
    // Numbers are brought to 32 bits: 4294967296 + 5000 leaves 5000 ms, and -1 becomes 4294967295
    // ms. A text is refused even when it looks like a time.
    const std::vector<Case> cases = {
        {"long", Variant(int32_t{3723004}), "01:02:03", 0},
        {"negative long keeps its bits", Variant(int32_t{-1}), "1193:02:47", 0},
        {"unsigned long", Variant(uint32_t{360000000}), "100:00:00", 0},
        {"double truncated", Variant(3723999.9), "01:02:03", 0},
        {"double past 32 bits", Variant(4294967296.0 + 5000), "00:00:05", 0},
        {"not a number", Variant(std::nan("")), "00:00:00", 0},
        {"long64, low 32 bits", Variant((int64_t{1} << 32) + 5), "00:00:00", 0},
        {"ulong64, low 32 bits", Variant((uint64_t{1} << 32) + 61000), "00:01:01", 0},
        {"text", Variant(String(u"01:00:00")), "<invalid time span>", 1},
        {"date", Variant::Date(1000), "<invalid time span>", 1},
        {"bool", Variant(true), "<invalid time span>", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::AssertionRecorder recorder;
        EXPECT_EQ(FormatPattern(u"{0,time_span}", c.argument), c.text);
        EXPECT_EQ(recorder.Count("Assertion failed"), c.assertions);
    }
    // The style is not read.
    EXPECT_EQ(FormatPattern(u"took {0,time_span,full}", Variant(uint32_t{1000})), "took 00:00:01");
}

}  // namespace
