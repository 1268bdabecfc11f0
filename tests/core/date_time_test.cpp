/*
 * Checks date and time values, their ICU text formats and the shared code page converters, mostly
 * by comparing them with a second source: fixed instants, the output of GNU date, or ICU called
 * directly. Fields are compared through one plain struct, into which both the C library's tm and
 * the text printed by date are converted. Time zone, default locale, catalogue language and
 * converters are state of the whole process, so tests that change or first create them run their
 * body in a child process. In a child with its own zone, UseTimeZoneFromEnvironment has to come
 * before the first local value is made.
 */
#include "core/date_time.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <latch>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/language.h"
#include "support/assert_reports.h"
#include "support/run_in_child.h"

// POSIX leaves this declaration to the program. Handing the array to posix_spawnp passes TZ on, so
// a spawned date works in the same zone as the test that starts it.
extern char** environ;

namespace Common {
namespace {

using TestSupport::ChildOptions;
using TestSupport::RunInChild;

// ---- Helpers ---------------------------------------------------------------------------------

using TestSupport::AssertReports;

// Runs argv with `input` on its stdin and returns its stdout (inputs and outputs here stay
// well below a pipe's capacity, so writing everything first cannot block).
std::string RunWithInput(const std::vector<std::string>& args, const std::string& input) {
    // In each pair index 0 is the read end and index 1 the write end. The child reads from in[0]
    // and writes to out[1]; this process keeps the two opposite ends.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep its copy of the write end of its own stdin. With that copy open it
    // would never see end of file there and would wait for more input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    // The pointers refer into the strings of `args`, which outlive the spawn. The const_cast is
    // needed because posix_spawnp takes an array of pointers to non-const char, and that array has
    // to end with a null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // These two ends now belong to the child. If out[1] stayed open here, the read loop below
    // would never reach end of file, even after the child had exited.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return {};
    }
    size_t done = 0;
    // A write may take only part of the data, so `done` moves forward by what was accepted. An
    // interrupted call is repeated, and another error ends the loop with the rest unsent.
    while (done < input.size()) {
        const ssize_t n = write(in[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Closing the pipe is what tells the child that its input is complete.
    close(in[1]);
    std::string output;
    char buffer[4096];
    // Reads until the child closes its stdout, and only then waits for it. The exit status is
    // collected so that no zombie remains, but it is not looked at: a failing program shows up as
    // short or empty output.
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    return output;
}

// Calendar fields as people and GNU date write them: full year, month from 1, day of the year from
// 1, and weekday with Sunday as 0. The defaulted comparison lets a single EXPECT_EQ cover all
// eight values.
struct Fields {
    int64_t year;
    int month, day, hour, minute, second, weekday, yearDay;
    bool operator==(const Fields&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Fields& f) {
    return os << f.year << '-' << f.month << '-' << f.day << ' ' << f.hour << ':' << f.minute << ':'
              << f.second << " wd" << f.weekday << " yd" << f.yearDay;
}

// Undoes the offsets of struct tm: years count from 1900, while months and days of the year count
// from 0. A tm with year 121, month 6 and day of the year 184 becomes 2021, 7 and 185. The year is
// widened before 1900 is added, so the sum cannot overflow an int.
Fields FieldsOf(const DateTime& t) {
    const std::tm& tm = t.Fields();
    return {int64_t{tm.tm_year} + 1900,
            tm.tm_mon + 1,
            tm.tm_mday,
            tm.tm_hour,
            tm.tm_min,
            tm.tm_sec,
            tm.tm_wday,
            tm.tm_yday + 1};
}

// GNU date's fields of each instant, in UTC or in the time zone of the environment.
std::vector<Fields> DateFields(const std::vector<int64_t>& seconds, bool utc) {
    std::string input;
    // A leading @ makes date read the number as seconds since the epoch. With one instant per
    // line, line i of the output belongs to seconds[i].
    for (int64_t s : seconds) input += "@" + std::to_string(s) + "\n";
    std::vector<std::string> args = {"date"};
    if (utc) args.push_back("-u");
    args.insert(args.end(), {"-f", "-", "+%Y %m %d %H %M %S %w %j"});
    std::istringstream lines(RunWithInput(args, input));
    std::vector<Fields> result;
    Fields f{};
    // Stream extraction reads in base ten by default, so padded values such as 08 or 009 come out
    // as 8 and 9. The loop ends at the first line that does not parse, which leaves the result
    // shorter than the input; callers therefore compare the sizes first.
    while (lines >> f.year >> f.month >> f.day >> f.hour >> f.minute >> f.second >> f.weekday >>
           f.yearDay) {
        result.push_back(f);
    }
    return result;
}

// Instants across the whole range, weighted towards the centuries in common use.
std::vector<int64_t> RandomInstants(size_t count) {
    // The fixed seed gives the same instants on each run, so a failure can be repeated.
    std::mt19937_64 random(20240229);
    std::uniform_int_distribution<int64_t> anywhere(kDateTimeMinSeconds, kDateTimeMaxSeconds);
    std::uniform_int_distribution<int64_t> common(kDateTimeMinSeconds, 7258118400);  // to 2200
    // Both ends of the range and the two seconds around the epoch come first, whatever the seed.
    // The loop then fills up from index 4, taking even positions from the common centuries and odd
    // ones from the whole range. A count below 4 still yields these four.
    std::vector<int64_t> result = {kDateTimeMinSeconds, kDateTimeMaxSeconds, -1, 0};
    while (result.size() < count)
        result.push_back(result.size() % 2 ? anywhere(random) : common(random));
    return result;
}

DateTime Utc(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
             uint64_t nanoseconds = 0) {
    // The value is created only to fix the kind; FromFields then replaces its instant. The last
    // argument plays the part of tm_isdst, and -1 gives no statement about summer time.
    DateTime t(kUtcTime, 0, 0);
    t.FromFields(year, month, day, hour, minute, second, nanoseconds, -1);
    return t;
}

// The seconds of January 1 of `year`, UTC, plus `days` days.
int64_t DaysSeconds(int32_t year, int64_t days) {
    // A UTC day has 86400 seconds here, without leap seconds, so the product is exact. It is
    // worked out in 64 bits because the tests pass day counts of up to 3000000000.
    return Utc(year, 1, 1, 0, 0, 0).Seconds() + days * 86400;
}

void ExpectUtc(const DateTime& t, int32_t year, int32_t month, int32_t day, int32_t hour,
               int32_t minute, int32_t second, uint32_t nanoseconds = 0) {
    // In a helper, ASSERT_TRUE leaves only the helper. The calling test is marked as failed but
    // carries on with its next line.
    ASSERT_TRUE(t.IsValid());
    EXPECT_EQ(t.Year(), year);
    EXPECT_EQ(t.Month(), month);
    EXPECT_EQ(t.Day(), day);
    EXPECT_EQ(t.Hour(), hour);
    EXPECT_EQ(t.Minute(), minute);
    EXPECT_EQ(t.Second(), second);
    EXPECT_EQ(t.Nanoseconds(), nanoseconds);
}

// An invalid value has one fixed shape: the invalid marker as its seconds, no nanoseconds, and the
// kind it was given. Its fields are those of a zeroed tm, which the offsets in FieldsOf turn into
// year 1900, month 1, day 0 and day of the year 1.
void ExpectInvalid(const DateTime& t, int32_t kind) {
    EXPECT_FALSE(t.IsValid());
    EXPECT_EQ(t.Seconds(), kInvalidSeconds);
    EXPECT_EQ(t.Nanoseconds(), 0u);
    EXPECT_EQ(t.Kind(), kind);
    EXPECT_EQ(FieldsOf(t), (Fields{1900, 1, 0, 0, 0, 0, 0, 1}));
}

// Child options with the time zone set; the body calls UseTimeZoneFromEnvironment first.
ChildOptions InZone(const char* zone) {
    ChildOptions options;
    options.env = {{"TZ", zone}};
    return options;
}

// The parent may have read the time zone already: the C library and ICU read it again.
void UseTimeZoneFromEnvironment() {
    tzset();
    // detectHostTimeZone creates a new zone object, and adoptDefault takes ownership of it, so
    // nothing is deleted here. Both steps are needed because the C library and ICU each keep a
    // default zone of their own.
    icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
}

// ---- Values and arithmetic -------------------------------------------------------------------

TEST(DateTimeTest, RangeBoundaries) {
    ExpectUtc(DateTime(kUtcTime, kDateTimeMinSeconds, 0), 1601, 1, 1, 0, 0, 0);
    ExpectInvalid(DateTime(kUtcTime, kDateTimeMinSeconds - 1, 0), kUtcTime);
    ExpectUtc(DateTime(kUtcTime, kDateTimeMaxSeconds, 999999999), 29229671, 12, 31, 23, 59, 59,
              999999999);
    ExpectInvalid(DateTime(kUtcTime, kDateTimeMaxSeconds + 1, 0), kUtcTime);
    // The 5 nanoseconds must not survive: ExpectInvalid wants 0 there, while the local kind has to
    // be kept.
    ExpectInvalid(DateTime(kLocalTime, kInvalidSeconds, 5), kLocalTime);
    ExpectInvalid(DateTime(), kUtcTime);

    EXPECT_EQ(DateTime::Minimum().Seconds(), kDateTimeMinSeconds);
    EXPECT_EQ(DateTime::Maximum().Seconds(), kDateTimeMaxSeconds);
    EXPECT_EQ(DateTime::Maximum().Nanoseconds(), 999999999u);
    ExpectUtc(DateTime::Epoch(), 1970, 1, 1, 0, 0, 0);

    // Arithmetic across the boundaries.
    DateTime t = DateTime::Minimum();
    t.AddSeconds(-1);
    ExpectInvalid(t, kUtcTime);
    t = DateTime::Maximum();
    // The maximum already holds 999999999 nanoseconds, so a single one more carries into a second
    // that lies outside the range.
    t.AddNanoseconds(1, true);
    ExpectInvalid(t, kUtcTime);
    t = DateTime::Maximum();
    t.AddSeconds(-1);
    EXPECT_EQ(t.Seconds(), kDateTimeMaxSeconds - 1);
    // Fields that fold to 1600-12-31 or past the last day are out of range.
    ExpectInvalid(Utc(1600, 12, 31, 23, 59, 59), kUtcTime);
    ExpectInvalid(Utc(29229672, 1, 1, 0, 0, 0), kUtcTime);
    EXPECT_EQ(Utc(1601, 1, 1, 0, 0, 0).Seconds(), kDateTimeMinSeconds);
    EXPECT_EQ(Utc(29229671, 12, 31, 23, 59, 59).Seconds(), kDateTimeMaxSeconds);
}

TEST(DateTimeTest, AddOperationsRollOver) {
    struct Case {
        const char* name;
        DateTime start;
        void (*add)(DateTime&);
        int64_t seconds;
        uint32_t nanoseconds;
    };
    // The first row adds 1.5 s to 59.6 s: the fractions make 2.1 s, so two seconds carry into the
    // new year and 0.1 s stays. The second takes 0.7 from 0.5, giving -0.2, which is stored as one
    // second less plus 0.8. In the minutes row the extra 30 reach midnight and the 366 days span
    // the leap year 2020. 146097 days are exactly 400 Gregorian years.
    const Case cases[] = {
        {"1.5 s on 23:59:59.6", Utc(2021, 12, 31, 23, 59, 59, 600000000),
         [](DateTime& t) { t.AddNanoseconds(1500000000, false); },
         Utc(2022, 1, 1, 0, 0, 1).Seconds(), 100000000},
        {"-0.7 s borrows a second", Utc(2021, 1, 1, 0, 0, 0, 500000000),
         [](DateTime& t) { t.AddNanoseconds(-700000000, false); },
         Utc(2020, 12, 31, 23, 59, 59).Seconds(), 800000000},
        {"-1 s into a leap day", Utc(2020, 3, 1, 0, 0, 0), [](DateTime& t) { t.AddSeconds(-1); },
         Utc(2020, 2, 29, 23, 59, 59).Seconds(), 0},
        {"minutes over a year", Utc(2019, 12, 31, 23, 30, 0),
         [](DateTime& t) { t.AddMinutes(60 * 24 * 366 + 30); }, Utc(2021, 1, 1, 0, 0, 0).Seconds(),
         0},
        {"negative hours", Utc(2000, 3, 1, 5, 0, 0), [](DateTime& t) { t.AddHours(-30); },
         Utc(2000, 2, 28, 23, 0, 0).Seconds(), 0},
        {"days across 400 years", Utc(1700, 2, 28, 12, 0, 0),
         [](DateTime& t) { t.AddDays(146097, -1); }, Utc(2100, 2, 28, 12, 0, 0).Seconds(), 0},
        {"days beyond 32 bits fold", Utc(2000, 1, 1, 0, 0, 0),
         [](DateTime& t) { t.AddDays(int64_t{3000000000}, -1); }, DaysSeconds(2000, 3000000000), 0},
        {"seconds beyond 32 bits", Utc(2000, 1, 1, 0, 0, 0),
         [](DateTime& t) { t.AddSeconds(int64_t{1} << 40); },
         Utc(2000, 1, 1, 0, 0, 0).Seconds() + (int64_t{1} << 40), 0},
        {"days to the last day", Utc(29229671, 1, 1, 23, 59, 59),
         [](DateTime& t) { t.AddDays(364, -1); }, kDateTimeMaxSeconds, 0},
        {"days past the last day", Utc(29229671, 1, 1, 23, 59, 59),
         [](DateTime& t) { t.AddDays(365, -1); }, kInvalidSeconds, 0},
        {"overflowing days", Utc(2000, 1, 1, 0, 0, 0),
         [](DateTime& t) { t.AddDays(INT64_MAX, -1); }, kInvalidSeconds, 0},
        {"overflowing seconds", Utc(2000, 1, 1, 0, 0, 0),
         [](DateTime& t) { t.AddSeconds(INT64_MIN); }, kInvalidSeconds, 0},
        {"an invalid value stays invalid", DateTime(kUtcTime, kInvalidSeconds, 0),
         [](DateTime& t) { t.AddSeconds(1); }, kInvalidSeconds, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DateTime t = c.start;
        // Guards the table itself: a start value that came out invalid by mistake would make the
        // overflow rows pass for the wrong reason. The one intended exception is recognised by its
        // name, so the two strings have to change together.
        ASSERT_TRUE(t.IsValid() || std::strcmp(c.name, "an invalid value stays invalid") == 0);
        c.add(t);
        EXPECT_EQ(t.Seconds(), c.seconds);
        EXPECT_EQ(t.Nanoseconds(), c.nanoseconds);
        if (t.IsValid()) {
            // Builds the expected instant from scratch and compares the fields too. An add that
            // moved the seconds but left the old calendar fields in place would fail here.
            DateTime expected(kUtcTime, c.seconds, c.nanoseconds);
            EXPECT_EQ(FieldsOf(t), FieldsOf(expected));
        }
    }
}

TEST(DateTimeTest, FromFieldsRollsOver) {
    EXPECT_EQ(Utc(1969, 12, 31, 23, 59, 59).Seconds(), -1);
    // Month 13 becomes January 2022, day 32 of it February 1, and hour 24 the start of February 2.
    // The next lines go the other way: month 0 is December of the year before, and month -11 is
    // twelve months before January 2021.
    ExpectUtc(Utc(2021, 13, 32, 24, 0, 0), 2022, 2, 2, 0, 0, 0);
    ExpectUtc(Utc(2021, 0, 1, 0, 0, 0), 2020, 12, 1, 0, 0, 0);
    ExpectUtc(Utc(2021, -11, 1, 0, 0, 0), 2020, 1, 1, 0, 0, 0);
    // Day 0 of March is February 28, and one second before its midnight falls on February 27.
    ExpectUtc(Utc(2021, 3, 0, 0, 0, -1), 2021, 2, 27, 23, 59, 59);
    ExpectUtc(Utc(2021, 1, 1, 0, 0, 0, 2500000000), 2021, 1, 1, 0, 0, 2, 500000000);
    // 1609459200 is the start of 2021 in UTC. The sum needs 64 bits, as INT32_MAX seconds on top
    // of it no longer fit into 32.
    EXPECT_EQ(Utc(2021, 1, 1, 0, 0, INT32_MAX).Seconds(), 1609459200 + int64_t{INT32_MAX});
    // A day of month far beyond 32 bits cannot be given, but one near the limit folds.
    EXPECT_EQ(Utc(2000, 1, INT32_MAX, 0, 0, 0).Seconds(), DaysSeconds(2000, INT32_MAX - 1));
    // The year leaves the C library's field, or the range.
    ExpectInvalid(Utc(INT32_MIN, 1, 1, 0, 0, 0), kUtcTime);
    ExpectInvalid(Utc(INT32_MAX, 13, 1, 0, 0, 0), kUtcTime);

    // The kind is kept, and local fields follow the time zone.
    auto result = RunInChild(
        [] {
            UseTimeZoneFromEnvironment();
            DateTime t(kLocalTime, 0, 0);
            t.FromFields(2021, 13, 32, 24, 0, 0, 0, -1);
            EXPECT_EQ(t.Kind(), kLocalTime);
            EXPECT_EQ(t.Year(), 2022);
            EXPECT_EQ(t.Month(), 2);
            EXPECT_EQ(t.Day(), 2);
            EXPECT_EQ(t.Hour(), 0);
            EXPECT_EQ(t.Seconds(), 1643756400);  // 2022-02-01 23:00:00 UTC
            // Summer time: one hour less to UTC.
            t.FromFields(2022, 7, 1, 12, 0, 0, 0, -1);
            EXPECT_EQ(t.Seconds(), 1656669600);
            EXPECT_EQ(t.Fields().tm_isdst, 1);
            // Adding days keeps the wall time across the change.
            t.AddDays(180, -1);
            EXPECT_EQ(t.Hour(), 12);
            EXPECT_EQ(t.Fields().tm_isdst, 0);
            return 0;
        },
        InZone("Europe/Berlin"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// West of UTC the first instant falls on 1600-12-31 local, the day before day 0: a fold of
// more days than 32 bits hold must still reach it, and one day earlier is out of range.
TEST(DateTimeTest, LocalDaysFoldOntoTheDayBeforeTheFirst) {
    auto result = RunInChild(
        [] {
            UseTimeZoneFromEnvironment();
            constexpr int64_t kDays = 3000000000;
            // EST5 is a POSIX zone five hours west of UTC without summer time. The start lies
            // exactly kDays after the first instant, so going back by the same count has to land
            // on it to the second.
            DateTime t(kLocalTime, kDateTimeMinSeconds + kDays * 86400, 0);
            EXPECT_TRUE(t.IsValid());
            t.AddDays(-kDays, -1);
            EXPECT_EQ(t.Seconds(), kDateTimeMinSeconds);
            // Midnight UTC on 1601-01-01 is 19:00 of the day before in this zone. That day is a
            // Sunday and the 366th of the leap year 1600. The value is valid although its local
            // year lies before 1601, since the limit applies to the instant.
            EXPECT_EQ(FieldsOf(t), (Fields{1600, 12, 31, 19, 0, 0, 0, 366}));
            DateTime before(kLocalTime, kDateTimeMinSeconds + kDays * 86400, 0);
            before.AddDays(-kDays - 1, -1);
            EXPECT_FALSE(before.IsValid());
            return 0;
        },
        InZone("EST5"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(DateTimeTest, FieldAccessorsReportAnInvalidValue) {
    const DateTime t = Utc(2021, 7, 4, 13, 14, 15);
    EXPECT_EQ(t.Month(), 7);
    EXPECT_EQ(t.Year(), 2021);
    EXPECT_EQ(t.Day(), 4);
    EXPECT_EQ(t.Hour(), 13);
    EXPECT_EQ(t.Minute(), 14);
    EXPECT_EQ(t.Second(), 15);

    // Collection starts only here, so the size check further down counts just the reads from the
    // invalid value: one report for each of the three accessors. The accessors still return, with
    // the fields of a zeroed tm.
    AssertReports reports;
    const DateTime invalid;
    EXPECT_EQ(invalid.Year(), 1900);
    EXPECT_EQ(invalid.Month(), 1);
    EXPECT_EQ(invalid.Day(), 0);
    ASSERT_EQ(reports.Reports().size(), 3u);
    EXPECT_NE(reports.Reports()[0].find("Assertion failed: IsValid()"), std::string::npos);
}

TEST(DateTimeTest, UtcFieldsEqualGnuDate) {
    const std::vector<int64_t> instants = RandomInstants(1000);
    const std::vector<Fields> expected = DateFields(instants, true);
    // A missing or failing date program gives too few lines. Stopping here keeps the loop from
    // indexing past the end of `expected`.
    ASSERT_EQ(expected.size(), instants.size());
    for (size_t i = 0; i < instants.size(); ++i) {
        SCOPED_TRACE(instants[i]);
        const DateTime t(kUtcTime, instants[i], 123);
        ASSERT_TRUE(t.IsValid());
        EXPECT_EQ(FieldsOf(t), expected[i]);
        // The fields give the seconds back.
        DateTime back(kUtcTime, 0, 0);
        // Runs the conversion backwards from the accessors, so an error that both directions of a
        // comparison with date alone would miss, such as a wrong fold into seconds, shows up as
        // well.
        back.FromFields(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(), 123, -1);
        EXPECT_EQ(back.Seconds(), instants[i]);
        EXPECT_EQ(back.Nanoseconds(), 123u);
    }
}

TEST(DateTimeTest, LocalFieldsEqualGnuDateInBerlin) {
    auto result = RunInChild(
        [] {
            UseTimeZoneFromEnvironment();
            const std::vector<int64_t> instants = RandomInstants(1000);
            const std::vector<Fields> expected = DateFields(instants, false);
            // An ASSERT macro contains a plain return and does not compile in a lambda that
            // returns int. The test therefore goes on after a size mismatch, and the loop has to
            // stop at the shorter of the two lists.
            EXPECT_EQ(expected.size(), instants.size());
            for (size_t i = 0; i < instants.size() && i < expected.size(); ++i) {
                SCOPED_TRACE(instants[i]);
                const DateTime t(kLocalTime, instants[i], 0);
                EXPECT_TRUE(t.IsValid());
                EXPECT_EQ(FieldsOf(t), expected[i]);
                DateTime back(kLocalTime, 0, 0);
                // The summer time flag is passed back because one local time can mean two
                // instants. When the clocks go back in Berlin on 2021-10-31, 02:30 occurs at 00:30
                // and again at 01:30 UTC, and only the flag tells them apart.
                back.FromFields(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(), 0,
                                t.Fields().tm_isdst);
                EXPECT_EQ(back.Seconds(), instants[i]);
            }
            return 0;
        },
        InZone("Europe/Berlin"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// ---- Time formats ----------------------------------------------------------------------------

icu::DateFormat::EStyle IcuStyle(int32_t style) {
    // Only 1, 2 and 3 choose a longer style. The others, among them 0, 4 and out of range numbers,
    // fall back to the short one.
    switch (style) {
        case 1:
            return icu::DateFormat::kMedium;
        case 2:
            return icu::DateFormat::kLong;
        case 3:
            return icu::DateFormat::kFull;
        default:
            return icu::DateFormat::kShort;
    }
}

// ICU's own format for a style and part, made directly.
std::unique_ptr<icu::DateFormat> DirectFormat(int32_t style, int32_t part) {
    // Takes the default locale at the time of the call, so CheckFormats has to set it first. The
    // ICU factories hand over a new object that the unique_ptr owns, and they may return null,
    // which the caller checks.
    const icu::Locale& locale = icu::Locale::getDefault();
    if (part == 0)
        return std::unique_ptr<icu::DateFormat>(
            icu::DateFormat::createDateInstance(IcuStyle(style), locale));
    if (part == 1)
        return std::unique_ptr<icu::DateFormat>(
            icu::DateFormat::createTimeInstance(IcuStyle(style), locale));
    // With date and time together the style applies to the date alone; the time is medium in each
    // case and so includes the seconds.
    return std::unique_ptr<icu::DateFormat>(
        icu::DateFormat::createDateTimeInstance(IcuStyle(style), icu::DateFormat::kMedium, locale));
}

// Formats with every style and part in the given locale and zone, against ICU formatting the
// same instant itself; then parses the text back.
void CheckFormats(const char* locale, int32_t kind) {
    UErrorCode status = U_ZERO_ERROR;
    // CreateTimeFormat takes no locale argument, so the choice is made through ICU's default for
    // the whole process. That is why this function is called only inside child processes.
    icu::Locale::setDefault(icu::Locale(locale), status);
    // The epoch; 2021-07-04 13:14:15 UTC, in summer time for Berlin; the leap day 2000-02-29 at
    // 13:00:07; the last second before Berlin's change to summer time on 2024-03-31; and an
    // instant in 2030.
    const int64_t instants[] = {0, 1625404455, 951782400 + 3600 * 13 + 7, 1711846799, 1900000000};
    for (int32_t style = 0; style <= 4; ++style) {
        for (int32_t part = 0; part <= 2; ++part) {
            SCOPED_TRACE(std::string(locale) + " style " + std::to_string(style) + " part " +
                         std::to_string(part));
            const std::unique_ptr<TimeFormat> format = CreateTimeFormat(style, part);
            const std::unique_ptr<icu::DateFormat> direct = DirectFormat(style, part);
            ASSERT_NE(direct, nullptr);
            for (int64_t seconds : instants) {
                // The largest possible fraction is added on purpose. The text must equal the one
                // ICU makes from whole seconds, so rounding up to the next second would fail.
                const DateTime value(kind, seconds, 999999999);
                icu::UnicodeString text, expected;
                const int32_t length = format->Format(value, text);
                // ICU counts in milliseconds, held in a double. It shows them in the default zone,
                // so a call with kUtcTime can match only where the process itself runs in UTC.
                direct->format(static_cast<UDate>(seconds) * 1000, expected);
                std::string a, b;
                EXPECT_EQ(text.toUTF8String(a), expected.toUTF8String(b));
                EXPECT_EQ(length, text.length());

                // Texts with seconds give the value back to the second; date-only texts give
                // the day at midnight.
                DateTime parsed;
                ASSERT_EQ(format->Parse(text, parsed), 0) << a;
                EXPECT_EQ(parsed.Kind(), kLocalTime);
                const DateTime local(kLocalTime, seconds, 0);
                // Styles 0 and 4 are the short ones, whose time has hours and minutes only, hence
                // the remainder by 4. For those time-only texts nothing beyond the successful
                // parse and the kind is checked.
                const bool hasSeconds = part == 2 || (part == 1 && style % 4 != 0);
                if (part == 0) {
                    EXPECT_EQ(parsed.Year(), local.Year());
                    EXPECT_EQ(parsed.Month(), local.Month());
                    EXPECT_EQ(parsed.Day(), local.Day());
                    EXPECT_EQ(parsed.Hour(), 0);
                } else if (hasSeconds) {
                    // A time-only text lands on 1970-01-01; a zone it names in summer time
                    // moves the hour there.
                    if (part == 2 || style == 1 || local.Fields().tm_isdst == 0) {
                        EXPECT_EQ(parsed.Hour(), local.Hour());
                    }
                    EXPECT_EQ(parsed.Minute(), local.Minute());
                    EXPECT_EQ(parsed.Second(), local.Second());
                    // Only a text with both date and time determines the whole instant, so the
                    // full seconds are compared for part 2 alone.
                    if (part == 2) {
                        EXPECT_EQ(parsed.Seconds(), seconds) << a;
                    }
                }
            }
        }
    }
}

TEST(TimeFormatTest, EqualsIcuForEveryStyleAndRoundTrips) {
    const char* const zones[] = {"UTC", "Europe/Berlin"};
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        auto result = RunInChild(
            [] {
                UseTimeZoneFromEnvironment();
                CheckFormats("en_US", kLocalTime);
                CheckFormats("de_DE", kLocalTime);
                CheckFormats("ja_JP", kLocalTime);
                return 0;
            },
            InZone(zone));
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
    // UTC fields are shown as they are: in a UTC process the same texts.
    auto result = RunInChild(
        [] {
            UseTimeZoneFromEnvironment();
            CheckFormats("en_US", kUtcTime);
            return 0;
        },
        InZone("UTC"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(TimeFormatTest, StylesAndParts) {
    auto result = RunInChild(
        [] {
            UseTimeZoneFromEnvironment();
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale("en_US"), status);
            const DateTime value(kLocalTime, 1625404455, 0);  // 2021-07-04 13:14:15 UTC
            icu::UnicodeString text;
            std::string utf8;
            // The first argument is the style and the second the part: 0 for the date, 1 for the
            // time, 2 for both. Only fragments of the combined text are searched for, so the
            // separator and the afternoon marker are not tied down.
            CreateTimeFormat(0, 2)->Format(value, text);
            // A short date with a medium time.
            EXPECT_NE(text.toUTF8String(utf8).find("7/4/21"), std::string::npos) << utf8;
            EXPECT_NE(utf8.find("1:14:15"), std::string::npos) << utf8;
            icu::UnicodeString same;
            CreateTimeFormat(4, 2)->Format(value, same);
            EXPECT_EQ(same, text);
            CreateTimeFormat(-7, 0)->Format(value, same);
            EXPECT_EQ(same, icu::UnicodeString(u"7/4/21"));
            CreateTimeFormat(2, 0)->Format(value, same);
            EXPECT_EQ(same, icu::UnicodeString(u"July 4, 2021"));
            return 0;
        },
        InZone("UTC"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(TimeFormatTest, FailuresGiveEmptyTextsAndMinusOne) {
    const std::unique_ptr<TimeFormat> format = CreateTimeFormat(1, 2);
    icu::UnicodeString text(u"old");
    // The old text has to be cleared as well, so a caller who ignores the returned 0 does not show
    // a stale date.
    EXPECT_EQ(format->Format(DateTime(), text), 0);
    EXPECT_TRUE(text.isEmpty());

    DateTime parsed(kUtcTime, 5, 5);
    // A failed parse overwrites the target instead of leaving it alone: the valid UTC value
    // becomes an invalid one, and of local kind, like the results of successful parses. The target
    // is set again before each attempt so that each one proves this for itself.
    EXPECT_EQ(format->Parse(icu::UnicodeString(u"no date here"), parsed), -1);
    ExpectInvalid(parsed, kLocalTime);
    parsed = DateTime(kUtcTime, 5, 5);
    EXPECT_EQ(format->Parse(icu::UnicodeString(), parsed), -1);
    ExpectInvalid(parsed, kLocalTime);

    // A format ICU could not make.
    const TimeFormatIcu none(nullptr);
    text = u"old";
    EXPECT_EQ(none.Format(DateTime(kUtcTime, 0, 0), text), 0);
    EXPECT_TRUE(text.isEmpty());
    parsed = DateTime(kUtcTime, 5, 5);
    EXPECT_EQ(none.Parse(icu::UnicodeString(u"Jan 1, 1970"), parsed), -1);
    ExpectInvalid(parsed, kLocalTime);
}

// ---- Locale set ------------------------------------------------------------------------------

// The locale set is made once per process, so every case runs in a child of its own.
TEST(LocaleFormatsTest, SharedConvertersOpenOnce) {
    auto result = RunInChild([] {
        UConverter* oem = GetLocaleFormats();
        EXPECT_NE(oem, nullptr);
        // A repeated call returns the same pointer, so the converter is shared and none of these
        // tests closes it.
        EXPECT_EQ(GetLocaleFormats(), oem);
        UErrorCode status = U_ZERO_ERROR;
        if (oem != nullptr) {
            EXPECT_STREQ(ucnv_getName(oem, &status), "ibm-850_P100-1995");
        }
        UConverter* fallback = GetLocaleFormatsAlt();
        EXPECT_NE(fallback, nullptr);
        EXPECT_EQ(GetLocaleFormatsAlt(), fallback);
        EXPECT_NE(fallback, oem);
        EXPECT_EQ(GetPluralRuleSwitch(), 1);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(LocaleFormatsTest, SixteenThreadsAskingFirstGetOneConverter) {
    auto result = RunInChild([] {
        constexpr int kThreads = 16;
        // The latch holds each thread until all sixteen have arrived, which makes the first calls
        // overlap as closely as possible.
        std::latch start(kThreads);
        std::vector<UConverter*> seen(kThreads), seenAlt(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Odd threads ask for the main converter first and even ones for the alternative,
                // so both orders of creation compete. Each thread writes only its own elements,
                // which needs no lock, and they are read after the join.
                seen[i] = i % 2 ? GetLocaleFormats() : GetLocaleFormatsAlt();
                seenAlt[i] = i % 2 ? GetLocaleFormatsAlt() : GetLocaleFormats();
            });
        }
        for (std::thread& t : threads) t.join();
        // Sorts the pointers back by the same odd and even rule. Each set must end up with a
        // single element: a second one would mean that two threads had each opened a converter.
        std::set<UConverter*> oem, alt;
        for (int i = 0; i < kThreads; ++i) {
            (i % 2 ? oem : alt).insert(seen[i]);
            (i % 2 ? alt : oem).insert(seenAlt[i]);
        }
        EXPECT_EQ(oem.size(), 1u);
        EXPECT_EQ(alt.size(), 1u);
        EXPECT_EQ(*oem.begin(), GetLocaleFormats());
        EXPECT_NE(*oem.begin(), nullptr);
        EXPECT_NE(*alt.begin(), *oem.begin());
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// The member the test reader hands out: a catalogue whose OEM code page is unknown to ICU.
std::vector<unsigned char> g_member;

// Answers only for the catalogue member, and only while "zz" is among the current languages;
// otherwise null says that there is no such member. Each hit gives a fresh new[] copy, which then
// belongs to the caller, so g_member itself stays intact for later reads.
unsigned char* ReadTestMember(const char* name, uint32_t* length) {
    if (std::strcmp(name, kCatalogueMemberName) != 0 || g_member.empty()) return nullptr;
    for (const std::string& language : CurrentLanguages()) {
        if (language != "zz") continue;
        auto* block = new unsigned char[g_member.size()];
        std::memcpy(block, g_member.data(), g_member.size());
        *length = static_cast<uint32_t>(g_member.size());
        return block;
    }
    return nullptr;
}

TEST(LocaleFormatsTest, UnknownCodePageGivesNullThenFollowsTheLanguage) {
    auto result = RunInChild([] {
        // The bytes are loaded before the reader is installed, because the reader reports no
        // member while g_member is empty.
        FILE* file = std::fopen(UNKNOWN_CODE_PAGE_CATALOGUE, "rb");
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return 1;
        unsigned char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            g_member.insert(g_member.end(), buffer, buffer + n);
        }
        std::fclose(file);
        SetCatalogueMemberReader(ReadTestMember);
        GetMessageText(Msg::FileExists);
        EXPECT_TRUE(SetLanguage("zz"));
        EXPECT_STREQ(GetNarrowMessageText(Msg::CodePageOem), "no-such-code-page");
        // Asked twice, since a failed opening must keep giving null. It must not settle the matter
        // for good either: after the change of language below, the same call has to deliver a
        // converter.
        EXPECT_EQ(GetLocaleFormats(), nullptr);
        EXPECT_EQ(GetLocaleFormats(), nullptr);
        // Back to English: the current catalogue's name is tried.
        EXPECT_TRUE(SetLanguage("en_US.UTF-8"));
        UConverter* oem = GetLocaleFormats();
        EXPECT_NE(oem, nullptr);
        EXPECT_EQ(GetLocaleFormats(), oem);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
}  // namespace Common
