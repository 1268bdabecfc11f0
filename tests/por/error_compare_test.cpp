/*
 * Checks CompareErrors, a three-way comparison of error chains that returns -1, 0 or 1. A table
 * fixes single ordering rules, randomly built chains check that swapping the arguments flips the
 * sign, and the last test checks that a comparison leaves the reference count of a shared cause
 * unchanged. The helpers build errors that differ in one respect at a time, such as code, cause or
 * parameters.
 */
#include "por/error_compare.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "error_params.h"

namespace {

using Por::Util::CompareErrors;
using PorTest::Caused;
using PorTest::ParamError;
using PorTest::ParamSet;

Common::Error Plain(uint32_t code) {
    return Common::Error(code, u"text", ERROR_LOCATION());
}

// An error with a POSIX record (number parameter "code") as its cause.
Common::Error WithPosix(uint32_t code, int errnum) {
    Common::Error error = Plain(code);
    Common::AddPosixError(error, errnum);
    return error;
}

// One number under a fixed field list, so two of these sets can differ only in the number.
ParamSet Numbers(int64_t code) {
    return ParamSet{"code,$module", {{"code", code}}};
}

// In expected, -1 means that left sorts before right and 1 that it sorts after.
struct Case {
    const char* what;
    Common::Error left;
    Common::Error right;
    int32_t expected;
};

TEST(PorErrorCompareTest, Cases) {
    const Common::Error success;
    // Several rules run against intuition. Larger numbers sort first, so 5 against 7 gives 1, and
    // a missing number counts as 0, which puts it before -1. Longer UTF-16 text also sorts first,
    // yet a present text sorts after a missing one. With code 0 on both heads the parameters are
    // ignored. The far-apart rows rule out comparing by subtraction: INT64_MIN minus INT64_MAX
    // would wrap to 1 in 64 bits.
    const Case cases[] = {
        {"two successes", success, success, 0},
        {"success against code 5", success, Plain(5), -1},
        {"code 5 against success", Plain(5), success, 1},
        {"success against a head of code 0", success, ParamError(0, {}), 0},
        {"a head of code 0 against success", ParamError(0, {}), success, 0},
        {"two heads of code 0 with other parameters", ParamError(0, Numbers(1)),
         ParamError(0, Numbers(2)), 0},
        {"codes compare unsigned", Plain(0x80000001u), Plain(0x7fff), 1},
        {"smaller code first", Plain(3), Plain(4), -1},
        {"causes decide before parameters", Caused(ParamError(9, Numbers(1)), Plain(3)),
         Caused(ParamError(9, Numbers(9)), Plain(4)), -1},
        {"a cause against none", Caused(Plain(9), Plain(3)), Plain(9), 1},
        {"$module only on both sides", Plain(7), Plain(7), 0},
        {"longer field list after", ParamError(7, {"code,HttpStatus,$module", {{"code", 1}}}),
         ParamError(7, {"code,$module", {{"code", 1}}}), 1},
        {"shorter field list first", ParamError(7, {"code,$module", {{"code", 1}}}),
         ParamError(7, {"code,HttpStatus,$module", {{"code", 1}}}), -1},
        {"name prefix first", ParamError(7, {"cod,$module", {}}),
         ParamError(7, {"code,$module", {}}), -1},
        {"names by bytes", ParamError(7, {"b,$module", {}}), ParamError(7, {"a,$module", {}}), 1},
        {"larger number first (left 5, right 7)", ParamError(7, Numbers(5)),
         ParamError(7, Numbers(7)), 1},
        {"larger number first (left 7, right 5)", ParamError(7, Numbers(7)),
         ParamError(7, Numbers(5)), -1},
        {"number missing counts as 0", ParamError(7, {"code,$module", {}}),
         ParamError(7, Numbers(-1)), -1},
        {"numbers far apart: -1 against INT64_MAX", ParamError(7, Numbers(-1)),
         ParamError(7, Numbers(INT64_MAX)), 1},
        {"numbers far apart: INT64_MAX against -1", ParamError(7, Numbers(INT64_MAX)),
         ParamError(7, Numbers(-1)), -1},
        {"numbers far apart: INT64_MIN against INT64_MAX", ParamError(7, Numbers(INT64_MIN)),
         ParamError(7, Numbers(INT64_MAX)), 1},
        {"numbers far apart: INT64_MAX against INT64_MIN", ParamError(7, Numbers(INT64_MAX)),
         ParamError(7, Numbers(INT64_MIN)), -1},
        {"longer UTF-16 text first", ParamError(7, {"p,$module", {{"p", u"abc"}}}),
         ParamError(7, {"p,$module", {{"p", u"ab"}}}), -1},
        {"UTF-16 texts of one length differing last", ParamError(7, {"p,$module", {{"p", u"abd"}}}),
         ParamError(7, {"p,$module", {{"p", u"abc"}}}), 1},
        {"UTF-16 text only on the left, numbers equal", ParamError(7, {"p,$module", {{"p", u"x"}}}),
         ParamError(7, {"p,$module", {{"p", 0}}}), 1},
        {"UTF-16 text only on the right", ParamError(7, {"p,$module", {}}),
         ParamError(7, {"p,$module", {{"p", u"x"}}}), -1},
        {"narrow texts by strcmp", ParamError(7, {"t,$module", {{"t", std::string("a")}}}),
         ParamError(7, {"t,$module", {{"t", std::string("b")}}}), -1},
        {"narrow text only on the left", ParamError(7, {"t,$module", {{"t", std::string("a")}}}),
         ParamError(7, {"t,$module", {}}), 1},
        {"second name decides", ParamError(7, {"a,b,$module", {{"a", 1}, {"b", 2}}}),
         ParamError(7, {"a,b,$module", {{"a", 1}, {"b", 3}}}), 1},
        {"real POSIX causes", WithPosix(9, 2), WithPosix(9, 13), 1},
        {"real token errors", Common::MakeTokenError(9, u"t", "a", ERROR_LOCATION()),
         Common::MakeTokenError(9, u"t", "b", ERROR_LOCATION()), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareErrors(c.left, c.right), c.expected) << c.what;
}

// Chains of up to three records with codes, numbers and texts drawn from small sets, so that
// ties and near ties are common.
Common::Error RandomChain(std::mt19937& random) {
    // Gives 0 to n - 1; n must be positive. The standard fixes the output of mt19937 but not that
    // of the distributions, so plain modulo keeps the chains the same on each platform.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const int64_t numbers[] = {0, 1, -1, INT64_MAX, INT64_MIN, 5};
    Common::Error chain;
    // Depth runs from 0 to 3; with 0 the loop is skipped and a success is returned.
    const int depth = pick(4);
    for (int i = 0; i < depth; ++i) {
        ParamSet params;
        switch (pick(4)) {
            case 0:
                params.fieldNames = "$module";
                break;
            case 1:
                params.fieldNames = "n,$module";
                break;
            case 2:
                params.fieldNames = "n,t,$module";
                break;
            default:
                params.fieldNames = "t,$module";
                break;
        }
        // Values are drawn independently of the field list, so a listed name may have no value and
        // a value may belong to a name that is not listed.
        if (pick(2)) params.values["n"] = numbers[pick(6)];
        // In about one case of three a text of 0 to 2 characters replaces any number set above, so
        // "n" can be a number in one error and text in the other.
        if (pick(3) == 0) params.values["n"] = std::u16string(static_cast<size_t>(pick(3)), u'x');
        if (pick(2)) params.values["t"] = std::string(1, static_cast<char>('a' + pick(2)));
        Common::Error record = ParamError(static_cast<uint32_t>(pick(3)), params);
        // Each new record takes the chain so far as its cause, so the record made last is the
        // head. A chain that counts as success is not attached.
        if (!chain.IsSuccess()) record.SetCause(chain);
        chain = record;
    }
    return chain;
}

TEST(PorErrorCompareTest, AntisymmetricOverGeneratedChains) {
    // The fixed seed makes a failure repeatable, and the index printed with it identifies the
    // pair.
    std::mt19937 random(12345);
    int ties = 0;
    for (int i = 0; i < 400; ++i) {
        const Common::Error a = RandomChain(random);
        const Common::Error b = RandomChain(random);
        const int32_t ab = CompareErrors(a, b);
        // Negation works as the test because the results are symmetric around 0; a tie must be a
        // tie in both directions.
        EXPECT_EQ(ab, -CompareErrors(b, a)) << i;
        EXPECT_EQ(CompareErrors(a, a), 0);
        ties += ab == 0;
    }
    // Guards the test itself: without one tie among the 400 pairs, the equal outcome would have
    // been tried only on an error against itself.
    EXPECT_GT(ties, 0);
}

TEST(PorErrorCompareTest, CauseViewsReleaseWhatTheyShare) {
    const Common::Error cause = Plain(3);
    const Common::Error left = Caused(Plain(9), cause);
    const Common::Error right = Caused(Plain(9), Plain(4));
    // Read after left has been built, so references held by the chain are already included and any
    // change comes from the comparison.
    const int64_t before = cause.Record()->refs;
    // The heads are alike, so -1 can come only from the causes 3 and 4. This proves that the
    // comparison reached the shared record before its count is checked again.
    EXPECT_EQ(CompareErrors(left, right), -1);
    EXPECT_EQ(cause.Record()->refs, before);
}

}  // namespace
