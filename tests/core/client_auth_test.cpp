/*
 * Checks the handlers that the default client authentication provider makes from a method number,
 * a user and a password. For method 0, GetSize tells the bytes needed and GetData then copies both
 * texts once, as UTF-16 with a NUL after each. The length argument carries the buffer size in and
 * the bytes written out; 0 means success and 2 a refusal.
 */
#include "core/client_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace Common {
namespace {

std::unique_ptr<ClientAuthHandler> Make(int32_t method, const char16_t* user,
                                        const char16_t* password) {
    return std::unique_ptr<ClientAuthHandler>(
        GetDefaultClientAuthProvider().CreateHandler(method, nullptr, user, password));
}

TEST(ClientAuthTest, CredentialsAreHandedOutOnce) {
    EXPECT_EQ(GetDefaultClientAuthProvider().GetCapabilities(), 64);
    const auto handler = Make(0, u"u", u"p");
    ASSERT_NE(handler, nullptr);
    // Two texts of one character plus NUL, two bytes each.
    EXPECT_EQ(handler->GetSize(), 8u);

    char16_t data[4] = {u'x', u'x', u'x', u'x'};
    uint32_t length = sizeof data;
    EXPECT_EQ(handler->GetData(nullptr, nullptr, data, &length), 0);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(data[0], u'u');
    EXPECT_EQ(data[1], u'\0');
    EXPECT_EQ(data[2], u'p');
    EXPECT_EQ(data[3], u'\0');

    length = sizeof data;
    EXPECT_EQ(handler->GetData(nullptr, nullptr, data, &length), 2);
    EXPECT_EQ(handler->GetSize(), 8u);
}

TEST(ClientAuthTest, NullTextsAndShortBuffers) {
    const auto empty = Make(0, nullptr, nullptr);
    // Null texts count as empty, which leaves the two terminators.
    EXPECT_EQ(empty->GetSize(), 4u);

    const auto handler = Make(0, u"user", u"secret");
    const uint32_t size = handler->GetSize();
    EXPECT_EQ(size, (4u + 1 + 6 + 1) * 2);
    char16_t data[12] = {};
    // One byte short: nothing is written, and the credentials are not used up, since the next call
    // still gets them.
    uint32_t length = size - 1;
    EXPECT_EQ(handler->GetData(nullptr, nullptr, data, &length), 2);
    EXPECT_EQ(length, size - 1);
    EXPECT_EQ(data[0], u'\0');
    length = sizeof data;
    EXPECT_EQ(handler->GetData(nullptr, nullptr, data, &length), 0);
    EXPECT_EQ(length, size);
    EXPECT_EQ(std::u16string(data), u"user");
    EXPECT_EQ(std::u16string(data + 5), u"secret");
}

TEST(ClientAuthTest, OtherMethods) {
    // These methods succeed without supplying data and leave length and buffer alone.
    for (const int32_t method : {32, 64}) {
        const auto handler = Make(method, u"u", u"p");
        EXPECT_EQ(handler->GetSize(), 0u);
        char16_t data[4] = {u'x', u'x', u'x', u'x'};
        uint32_t length = 3;
        EXPECT_EQ(handler->GetData(nullptr, nullptr, data, &length), 0) << method;
        EXPECT_EQ(length, 3u);
        EXPECT_EQ(data[0], u'x');
    }
    const auto other = Make(1, u"u", u"p");
    char16_t data[4] = {};
    uint32_t length = sizeof data;
    EXPECT_EQ(other->GetData(nullptr, nullptr, data, &length), 2);
    EXPECT_EQ(other->GetSize(), 0u);
}

}  // namespace
}  // namespace Common
