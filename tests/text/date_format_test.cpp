/*
 * Checks the date formats against outside references: the system's date and zdump commands, ICU's
 * own formats, and the clock. Times are milliseconds since 1970 UTC held in doubles, while
 * ParseSeconds and the shell commands use whole seconds. Tests that depend on the zone hand their
 * body to InZone, and expected texts from the shell are gathered in the parent first and captured
 * by reference. Since parsing a lone date or time fills in the rest from the clock, those tests
 * read the clock before and after the parse and accept a result that fits either reading.
 */
#include "text/date_format.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unicode/datefmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "core/command.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "text/variant.h"
#include "text_test_support.h"

namespace {

using Processor::String;
using Processor::Variant;
using TextTest::FormatPattern;
using TextTest::Utf8;

// Milliseconds in a day. Flooring a time by it gives UTC midnight, and fmod by it gives the UTC
// time of day for times from 1970 on.
constexpr double kDay = 86400000;
// 2024-01-02 00:00:00 UTC and 2024-07-01 12:00:00 UTC (summer time in the northern zones).
constexpr double kJanuarySecond = 1704153600000;
constexpr double kJulyNoon = 1719835200000;

// Runs body in a child whose TZ is zone, with ICU's default zone read again from it.
void InZone(const char* zone, const std::function<void()>& body) {
    // TZ and ICU's default zone belong to the whole process, so a change made in the parent would
    // leak into later tests.
    TestSupport::ChildOptions options;
    options.env = {{"TZ", zone}};
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [&] {
            // The C library and ICU each hold their own idea of the zone, so both are refreshed
            // before body creates a format. adoptDefault takes ownership of the detected zone.
            tzset();
            icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
            body();
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0) << zone << "\n" << result.out << result.err;
}

// Format returns a length, so 0 means nothing was written. It takes the time by pointer, as null
// is a valid argument with its own meaning.
std::string Text(const Processor::DateFormat& format, double time) {
    String out;
    EXPECT_NE(format.Format(out, &time), 0) << time;
    return Utf8(out);
}

double NowMilliseconds() {
    using namespace std::chrono;
    return static_cast<double>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Only trailing newlines go, so a one-line answer compares directly with a formatted text and a
// long output can still be split into lines.
std::string Shell(const std::string& command) {
    std::string output;
    EXPECT_EQ(Common::RunAndReadOutput(output, command), 0) << command;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

TEST(ProcessorDateFormatTest, UtcStyleShowsUtcInEveryZone) {
    // At time 0 the zones disagree about the day: New York is still at 12/31/69 while UTC and
    // Kolkata show 1/1/70. The UTC style must give 1970-01-01 in all three.
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        SCOPED_TRACE(zone);
        // The zone's own short date of time 0, as date shows it, proves the zone took effect.
        const std::string localDate = Shell(std::string("TZ=") + zone + " date -d @0 +%-m/%-d/%y");
        const std::string julyUtc = Shell("date -u -d @1719835200 '+%F %T UNC'");
        InZone(zone, [&] {
            EXPECT_EQ(Text(*Processor::CreateDateFormat(Processor::kDateStyleShort), 0), localDate);

            const auto dateTime = Processor::CreateDateTimeFormat(Processor::kDateStyleUtc);
            EXPECT_EQ(Text(*dateTime, 0), "1970-01-01 00:00:00 UNC");
            EXPECT_EQ(Text(*Processor::CreateDateFormat(Processor::kDateStyleUtc), 0),
                      "1970-01-01");
            EXPECT_EQ(Text(*Processor::CreateTimeFormat(Processor::kDateStyleUtc), 0),
                      "00:00:00 UNC");
            EXPECT_EQ(Text(*dateTime, kJulyNoon), julyUtc);

            // The texts read back to the same times.
            for (const double time : {0.0, kJulyNoon, -kDay}) {
                // Starts at 1, a value none of the tested times has, so a Parse that reports
                // success without writing cannot pass for time 0.
                double parsed = 1;
                EXPECT_EQ(dateTime->Parse(String::fromUTF8(Text(*dateTime, time)), &parsed), 0);
                EXPECT_EQ(parsed, time);
            }
            int64_t seconds = 0;
            EXPECT_EQ(dateTime->ParseSeconds(String(u"1970-01-01 00:00:01 UNC"), &seconds), 0);
            EXPECT_EQ(seconds, 1);
            // One second before 1970 must give -1, which covers negative times as well.
            EXPECT_EQ(dateTime->ParseSeconds(String(u"1969-12-31 23:59:59 UNC"), &seconds), 0);
            EXPECT_EQ(seconds, -1);
        });
    }
}

// Seconds around every change of the zones' offsets from 1970 to 2037, as zdump reads them from
// the system's zone files (summer time, and new standard offsets such as Moscow's in 2011 and
// 2014): each change and the half hours two hours either side of it; and a coarse grid from 1900
// to 2100.
std::vector<int64_t> InstantsAroundOffsetChanges(const std::vector<std::string>& zones) {
    std::set<int64_t> instants;
    for (const std::string& zone : zones) {
        // In zdump's lines the fields 3 to 6 are month, day, time and year, and field 7 is UT. awk
        // reorders them to a form like "Mar 31 1996 00:59:59 UTC", and date turns each into
        // seconds since 1970. Lines of another shape are dropped by the test on field 7.
        const std::string changes =
            Shell("zdump -v -c 1970,2038 " + zone +
                  " | awk '$7 == \"UT\" {print $3 \" \" $4 \" \" $6 \" \" $5 \" UTC\"}'"
                  " | date -u -f - +%s");
        std::istringstream lines(changes);
        // Nine instants per change, from -4 * 1800 = -7200 to +7200 seconds. The set sorts them
        // and merges those that neighbouring changes or several zones share.
        for (int64_t change = 0; lines >> change;)
            for (int64_t k = -4; k <= 4; ++k) instants.insert(change + k * 1800);
    }
    // The step is about 104 days and not a whole number of minutes, so the grid also moves through
    // the hours, minutes and seconds of the day.
    for (int64_t t = -2208988800; t < 4102444800; t += 8999993) instants.insert(t);
    return {instants.begin(), instants.end()};
}

TEST(ProcessorDateFormatTest, UtcStyleMatchesDateAcrossOffsetChanges) {
    const std::vector<std::string> zones = {"UTC", "Europe/Berlin", "America/New_York",
                                            "Europe/Moscow", "Australia/Lord_Howe"};
    const std::vector<int64_t> instants = InstantsAroundOffsetChanges(zones);
    // The grid alone yields 702 instants, so passing 3000 shows that zdump really delivered offset
    // changes. Without this, a missing tool or zone file could leave the test nearly empty.
    ASSERT_GT(instants.size(), 3000u);
    TestSupport::ScratchDir dir("utc-style");
    std::string list;
    // The @ makes date read a number as seconds since 1970. One file with a line per instant lets
    // a single date process produce all the expected texts.
    for (const int64_t t : instants) list += "@" + std::to_string(t) + "\n";
    const std::string file = dir.Write("instants", list, 0600);
    std::vector<std::string> expected;
    std::istringstream lines(Shell("date -u -f " + file + " '+%F %T UNC'"));
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
    // Line i of the output is paired with instants[i] below, so one lost or extra line would shift
    // every later comparison.
    ASSERT_EQ(expected.size(), instants.size());

    for (const std::string& zone : zones) {
        SCOPED_TRACE(zone);
        InZone(zone.c_str(), [&] {
            // Confirms that ICU runs in the wanted zone, since the UTC texts would look right even
            // if the switch had failed. UTC itself is exempt because ICU may report it under an
            // alias. A failed ASSERT leaves only this lambda, not the whole test.
            const std::unique_ptr<icu::TimeZone> local(icu::TimeZone::createDefault());
            icu::UnicodeString id;
            local->getID(id);
            if (zone != "UTC") {
                ASSERT_EQ(Utf8(id), zone);
            }

            const auto dateTime = Processor::CreateDateTimeFormat(Processor::kDateStyleUtc);
            const auto date = Processor::CreateDateFormat(Processor::kDateStyleUtc);
            const auto time = Processor::CreateTimeFormat(Processor::kDateStyleUtc);
            int failures = 0;
            // Stops after five mismatches, so that a general error does not print thousands of
            // lines.
            for (size_t i = 0; i < instants.size() && failures < 5; ++i) {
                // Exact in a double, as even the times near 2100 are about 4.1e12 and far below
                // 2^53. That is why parsed can be compared with ==.
                const double ms = static_cast<double>(instants[i]) * 1000;
                const std::string& text = expected[i];
                const std::string shown = Text(*dateTime, ms);
                double parsed = 0;
                const int32_t status = dateTime->Parse(String::fromUTF8(text), &parsed);
                // The expected text splits at fixed places: in "1970-01-01 00:00:00 UNC" the first
                // 10 characters are the date, index 10 is the space, and the time with its suffix
                // starts at 11.
                const bool good = shown == text && Text(*date, ms) == text.substr(0, 10) &&
                                  Text(*time, ms) == text.substr(11) && status == 0 &&
                                  parsed == ms;
                if (!good) {
                    ++failures;
                    ADD_FAILURE() << instants[i] << ": date -u " << text << ", shown " << shown
                                  << ", read back " << static_cast<int64_t>(parsed) << " ms (" << status
                                  << ")";
                }
            }

            // A date alone is that UTC day at the current UTC time of day, a time alone that
            // UTC time on the current UTC day.
            const double before = NowMilliseconds();
            double day = 0;
            ASSERT_EQ(date->Parse(String(u"2021-03-28"), &day), 0);
            double clock = 0;
            ASSERT_EQ(time->Parse(String(u"02:30:00 UNC"), &clock), 0);
            const double after = NowMilliseconds();
            // 1616889600000 is midnight UTC of 2021-03-28, the day Berlin went over to summer
            // time. Local zone rules applied by mistake could move the result off this day.
            EXPECT_EQ(std::floor(day / kDay) * kDay, 1616889600000.0);
            const double timeOfDay = std::fmod(day, kDay);
            const double from = std::floor(std::fmod(before, kDay) / 1000) * 1000;
            const double to = std::floor(std::fmod(after, kDay) / 1000) * 1000;
            // If midnight UTC passes between the two clock readings, from is late in the day and
            // to is early, so no range can be checked. The 999 leaves room for the milliseconds of
            // the last second.
            if (from <= to) {
                EXPECT_GE(timeOfDay, from);
                EXPECT_LE(timeOfDay, to + 999);
            }
            // 02:30:00 is 2.5 * 3600000 = 9000000 ms. Rounding down to the second first removes
            // any milliseconds taken from the clock.
            EXPECT_EQ(std::floor(std::fmod(clock, kDay) / 1000) * 1000, 9000000.0);
            const double clockDay = std::floor(clock / kDay) * kDay;
            EXPECT_TRUE(clockDay == std::floor(before / kDay) * kDay ||
                        clockDay == std::floor(after / kDay) * kDay)
                << static_cast<int64_t>(clock);
        });
    }
}

TEST(ProcessorDateFormatTest, StyleIndexesChooseIcuStyles) {
    InZone("UTC", [] {
        struct Case {
            int32_t index;
            icu::DateFormat::EStyle style;
        };
        // The indexes 0 to 3 run from short to full. Those outside the range, here -1 and 7, fall
        // back to short instead of failing.
        const Case cases[] = {{0, icu::DateFormat::kShort},  {1, icu::DateFormat::kMedium},
                              {2, icu::DateFormat::kLong},   {3, icu::DateFormat::kFull},
                              {-1, icu::DateFormat::kShort}, {7, icu::DateFormat::kShort}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.index);
            // Formats the same time with ICU directly and with our format. ICU's create functions
            // return a raw pointer that the caller must delete, so the lambda takes it into a
            // unique_ptr at once.
            auto expect = [&](icu::DateFormat* icuFormat, const Processor::DateFormat& ours) {
                const std::unique_ptr<icu::DateFormat> owned(icuFormat);
                icu::UnicodeString text;
                owned->format(kJulyNoon, text);
                EXPECT_EQ(Text(ours, kJulyNoon), Utf8(text));
            };
            const icu::Locale& locale = icu::Locale::getDefault();
            expect(icu::DateFormat::createDateInstance(c.style, locale),
                   *Processor::CreateDateFormat(c.index));
            expect(icu::DateFormat::createTimeInstance(c.style, locale),
                   *Processor::CreateTimeFormat(c.index));
            // With both parts the time is always in the medium style.
            expect(
                icu::DateFormat::createDateTimeInstance(c.style, icu::DateFormat::kMedium, locale),
                *Processor::CreateDateTimeFormat(c.index));
        }
    });
}

// A time of day lands on today's date, with the current second's milliseconds kept.
void CheckTimeOnlyParse() {
    const auto format = Processor::CreateTimeFormat(Processor::kDateStyleMedium);
    const auto dates = Processor::CreateDateFormat(Processor::kDateStyleShort);
    // 10:30:15 in the local zone on some day.
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    // 37815000 ms is 10:30:15. Subtracting the offset makes that the local reading: Kolkata is
    // 19800000 ms ahead, so the time passed is 18015000, or 05:00:15 UTC, shown there as 10:30:15.
    const std::string text = Text(*format, 37815000 - zone->getRawOffset());
    const double before = NowMilliseconds();
    double parsed = 0;
    ASSERT_EQ(format->Parse(String::fromUTF8(text), &parsed), 0) << text;
    const double after = NowMilliseconds();
    EXPECT_EQ(Text(*format, parsed), text);
    const std::string today = Text(*dates, parsed);
    // Either day is accepted, as midnight may pass between the two clock readings.
    EXPECT_TRUE(today == Text(*dates, before) || today == Text(*dates, after)) << today;
    int64_t seconds = 0;
    ASSERT_EQ(format->ParseSeconds(String::fromUTF8(text), &seconds), 0);
    // The second parse happens a little later and may pick up other milliseconds, so only whole
    // seconds are compared.
    EXPECT_EQ(seconds, static_cast<int64_t>(std::floor(parsed / 1000)));
}

TEST(ProcessorDateFormatTest, TimeOnlyParse) {
    InZone("UTC", [] {
        CheckTimeOnlyParse();
        // In UTC the result is exactly today's midnight, the time of day and the milliseconds
        // of the moment of parsing.
        const auto format = Processor::CreateTimeFormat(Processor::kDateStyleMedium);
        const double before = NowMilliseconds();
        double parsed = 0;
        ASSERT_EQ(format->Parse(String::fromUTF8(Text(*format, 37815000)), &parsed), 0);
        const double after = NowMilliseconds();
        // What remains after taking off the time of day and today's midnight is the millisecond
        // part, so it must lie from 0 to below 1000. The second offset covers a parse just after
        // midnight.
        const double offset = parsed - 37815000 - std::floor(before / kDay) * kDay;
        const double offsetAfter = parsed - 37815000 - std::floor(after / kDay) * kDay;
        EXPECT_TRUE((offset >= 0 && offset < 1000) || (offsetAfter >= 0 && offsetAfter < 1000))
            << parsed;
    });
    // Here the local day starts at 18:30 UTC of the day before, so a mix-up of the local and the
    // UTC date can show.
    InZone("Asia/Kolkata", CheckTimeOnlyParse);
}

TEST(ProcessorDateFormatTest, DateOnlyParse) {
    InZone("UTC", [] {
        const auto format = Processor::CreateDateFormat(Processor::kDateStyleShort);
        const std::string text = Text(*format, kJanuarySecond);
        const double before = NowMilliseconds();
        double parsed = 0;
        ASSERT_EQ(format->Parse(String::fromUTF8(text), &parsed), 0) << text;
        const double after = NowMilliseconds();
        // The parsed date at the current time of day, to the second.
        EXPECT_EQ(std::floor(parsed / kDay) * kDay, kJanuarySecond);
        const double timeOfDay = parsed - kJanuarySecond;
        const double from = std::floor(std::fmod(before, kDay) / 1000) * 1000;
        const double to = std::floor(std::fmod(after, kDay) / 1000) * 1000;
        if (from <= to) {
            EXPECT_GE(timeOfDay, from);
            // There is no allowance of 999 here, since the result carries no milliseconds: a parse
            // at 15:04:05.678 gives 15:04:05.000.
            EXPECT_LE(timeOfDay, to);
        }
    });
    InZone("Asia/Kolkata", [] {
        const auto format = Processor::CreateDateFormat(Processor::kDateStyleLong);
        const auto times = Processor::CreateTimeFormat(Processor::kDateStyleShort);
        const std::string text = Text(*format, kJanuarySecond);
        // The short time style shows the local time without seconds, so before and after differ
        // only if the minute turns during the parse.
        const std::string before = Text(*times, NowMilliseconds());
        double parsed = 0;
        ASSERT_EQ(format->Parse(String::fromUTF8(text), &parsed), 0) << text;
        const std::string after = Text(*times, NowMilliseconds());
        EXPECT_EQ(Text(*format, parsed), text);
        const std::string timeOfDay = Text(*times, parsed);
        EXPECT_TRUE(timeOfDay == before || timeOfDay == after) << timeOfDay;
    });
}

TEST(ProcessorDateFormatTest, FailuresLeaveTheOutputsAlone) {
    const auto format = Processor::CreateDateTimeFormat(Processor::kDateStyleUtc);
    // 42 stands for the caller's old value, which a failed parse must not overwrite with a partial
    // result.
    double time = 42;
    EXPECT_NE(format->Parse(String(u"not a date"), &time), 0);
    EXPECT_EQ(time, 42);
    int64_t seconds = 42;
    EXPECT_NE(format->ParseSeconds(String(u""), &seconds), 0);
    EXPECT_EQ(seconds, 42);

    String out(u"kept");
    // A null time is no error: it adds nothing, returns 0 and leaves the text already in out.
    EXPECT_EQ(format->Format(out, nullptr), 0);
    EXPECT_EQ(Utf8(out), "kept");
}

TEST(ProcessorDateFormatTest, FormatAppendsAndFormatToBufferTruncates) {
    InZone("UTC", [] {
        const auto format = Processor::CreateDateTimeFormat(Processor::kDateStyleUtc);
        String out(u"at ");
        const double time = 0;
        // Format returns the length of the whole string after appending: 3 for "at " plus 23 for
        // the date and time.
        EXPECT_EQ(format->Format(out, &time), 26);
        EXPECT_EQ(Utf8(out), "at 1970-01-01 00:00:00 UNC");

        std::u16string buffer(30, u'#');
        // The result is the full length of 23 even when only 4 characters fit, so a caller can
        // tell that the text was cut. The # after "1970" shows that neither a terminator nor
        // anything else is written past the given size.
        EXPECT_EQ(format->FormatToBuffer(buffer.data(), 4, &time), 23);
        EXPECT_EQ(buffer.substr(0, 6), u"1970##");
        EXPECT_EQ(format->FormatToBuffer(buffer.data(), 30, &time), 23);
        EXPECT_EQ(buffer, u"1970-01-01 00:00:00 UNC#######");
        // A null buffer of size 0 asks for the length alone, which allows measuring before
        // allocating.
        EXPECT_EQ(format->FormatToBuffer(nullptr, 0, &time), 23);
    });
}

TEST(ProcessorDateFormatTest, DateKindsByArgumentAndStyle) {
    // The expected texts come from formats made in this same process, so the cases hold in
    // whatever zone and locale the test runs.
    const auto shortDate = Processor::CreateDateFormat(Processor::kDateStyleShort);
    const auto fullDate = Processor::CreateDateFormat(Processor::kDateStyleFull);
    const auto longDate = Processor::CreateDateFormat(Processor::kDateStyleLong);
    const auto mediumTime = Processor::CreateTimeFormat(Processor::kDateStyleMedium);
    const auto dateTime = Processor::CreateDateTimeFormat(Processor::kDateStyleShort);
    const auto fullDateTime = Processor::CreateDateTimeFormat(Processor::kDateStyleFull);
    const std::string shortText = Text(*shortDate, kJanuarySecond);

    struct Case {
        const char* what;
        const char16_t* pattern;
        Variant argument;
        std::string text;
        // How many failed assertions the recorder must see. Arguments that cannot be a date are
        // reported and also give a visible placeholder text.
        size_t assertions;
    };
    // The argument's type decides the unit: 32-bit integers are seconds, while 64-bit integers and
    // doubles are milliseconds. So int32 1704153600 and int64 1704153600000 give the same day, and
    // -86400 gives 1969-12-31 in UTC. A string passes through unformatted whatever the style. In
    // the case with three placeholders, the middle one must come out short although the full style
    // was used just before it.
    const std::vector<Case> cases = {
        {"date", u"{0,date}", Variant::Date(kJanuarySecond), shortText, 0},
        {"double", u"{0,date,short}", Variant(kJanuarySecond), shortText, 0},
        {"long seconds", u"{0,date}", Variant(int32_t{1704153600}), shortText, 0},
        {"negative seconds", u"{0,date}", Variant(int32_t{-86400}), Text(*shortDate, -kDay), 0},
        {"unsigned seconds", u"{0,date}", Variant(uint32_t{1704153600}), shortText, 0},
        {"long64 ms", u"{0,date}", Variant(int64_t{1704153600000}), shortText, 0},
        {"ulong64 ms", u"{0,date}", Variant(uint64_t{1704153600000}), shortText, 0},
        {"full", u"{0,date,full}", Variant::Date(kJanuarySecond), Text(*fullDate, kJanuarySecond),
         0},
        {"long", u"{0,date,long}", Variant::Date(kJanuarySecond), Text(*longDate, kJanuarySecond),
         0},
        {"time medium", u"{0,time,medium}", Variant::Date(kJulyNoon), Text(*mediumTime, kJulyNoon),
         0},
        {"date_time full", u"{0,date_time,full}", Variant::Date(kJulyNoon),
         Text(*fullDateTime, kJulyNoon), 0},
        {"style with a space is the default", u"{0,date_time, full}", Variant::Date(kJulyNoon),
         Text(*dateTime, kJulyNoon), 0},
        {"cached style replaced", u"{0,date,full}|{0,date}|{0,date,full}",
         Variant::Date(kJanuarySecond),
         Text(*fullDate, kJanuarySecond) + "|" + shortText + "|" + Text(*fullDate, kJanuarySecond),
         0},
        {"text as it is", u"[{0,date,full}]", Variant(String(u"yesterday")), "[yesterday]", 0},
        {"bool", u"{0,date}", Variant(true), "<invalid date>", 1},
        {"empty", u"{0,time}", Variant(), "<invalid date>", 1},
        {"kindless date", u"{0}", Variant::Date(kJulyNoon), Text(*dateTime, kJulyNoon), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created anew for each case, so an assertion from one case is not counted in the next.
        TestSupport::AssertionRecorder recorder;
        EXPECT_EQ(FormatPattern(c.pattern, c.argument), c.text);
        EXPECT_EQ(recorder.Count("Assertion failed"), c.assertions);
    }
    // A date turned to text without any pattern must match what "{0}" gives, the short date with
    // time.
    EXPECT_EQ(Utf8(Variant::Date(kJulyNoon).ToString()), Text(*dateTime, kJulyNoon));
}

}  // namespace
