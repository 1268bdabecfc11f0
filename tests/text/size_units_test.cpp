/*
 * Checks the table behind the size units: divisor, threshold and name of each unit, and the
 * fallback values for an index beyond it. Such an index is reported as an assertion, and the call
 * still returns.
 */
#include "text/size_units.h"

#include <gtest/gtest.h>

#include "core/assertion_recorder.h"

namespace {

TEST(SizeUnitsTest, TableOfTheFiveUnits) {
    struct Row {
        uint32_t unit;
        double divisor;
        const char16_t* name;
    };
    const Row rows[] = {
        {TextFormat::SU_BYTES, 1.0, u" bytes"},       {TextFormat::SU_KB, 1024.0, u" KB"},
        {TextFormat::SU_MB, 1048576.0, u" MB"},       {TextFormat::SU_GB, 1073741824.0, u" GB"},
        {TextFormat::SU_TB, 1099511627776.0, u" TB"},
    };
    TestSupport::AssertionRecorder recorder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.unit);
        EXPECT_EQ(TextFormat::SizeUnitDivisor(row.unit), row.divisor);
        // The threshold is 999 whole units, for KB 999 * 1024 = 1022976.
        EXPECT_EQ(TextFormat::SizeUnitThreshold(row.unit), 999 * row.divisor);
        EXPECT_EQ(TextFormat::GetSizeUnitText(row.unit), row.name);
    }
    EXPECT_TRUE(recorder.Texts().empty());
}

TEST(SizeUnitsTest, UnitBeyondTheTableIsReported) {
    TestSupport::AssertionRecorder recorder;
    // The fallback has an empty name and the numbers of plain bytes, so a caller that divides by
    // it leaves its value unchanged.
    EXPECT_EQ(TextFormat::GetSizeUnitText(TextFormat::SU_SIZE), u"");
    EXPECT_EQ(TextFormat::SizeUnitDivisor(7), 1.0);
    EXPECT_EQ(TextFormat::SizeUnitThreshold(0xFFFFFFFFu), 999.0);
    EXPECT_EQ(recorder.Count("unit < SU_SIZE"), 3u);
}

// The texts are the same objects on every call: callers may keep references to them.
TEST(SizeUnitsTest, NamesAreKeptForTheRun) {
    EXPECT_EQ(&TextFormat::GetSizeUnitText(2), &TextFormat::GetSizeUnitText(2));
}

}  // namespace
