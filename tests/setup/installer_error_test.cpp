/*
 * Checks the exception classes with which the installer reports failures. An error object is given
 * its text once, through Format or, for UTF-16 text, FormatText; that call stores the description
 * and writes the log line, and the object is then thrown and caught by class. The tests cover the
 * length limit, a second formatting, text the locale cannot show and the sharing of one
 * description among copies. Those that format run in child processes, which keeps log, locale and
 * assert settings away from the other tests.
 */
#include "setup/installer_error.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "log_capture.h"
#include "support/assert_reports.h"
#include "support/run_in_child.h"

namespace {

using SetupTest::LogCapture;
using TestSupport::AssertReports;
using TestSupport::ExpectCleanChild;

// The log at error level only, so every line seen was written at that level.
struct ErrorLog : LogCapture {
    ErrorLog() : LogCapture(SetupLog::kError) {}
};

// Catches by reference to the base, so derived errors keep their own description. The text is
// returned as a std::string because the char pointer must not be used once the exception is gone.
// If nothing is thrown, the test fails and an empty string comes back.
template <typename Raise>
std::string DescriptionOf(Raise raise) {
    try {
        raise();
    } catch (const Error& error) {
        return error.Description();
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

TEST(InstallerErrorTest, FormatGivesTheDescriptionAndOneErrorLine) {
    ExpectCleanChild([] {
        ErrorLog log;
        const std::string description = DescriptionOf([] {
            FatalError error;
            error.Format("Options '%s' and '%s' are mutually exclusive.", "--login", "--token");
            throw error;
        });
        EXPECT_EQ(description, "Options '--login' and '--token' are mutually exclusive.");
        // Exactly one message: Format writes it, and throwing and catching add none.
        EXPECT_EQ(log.Messages(), std::vector<std::string>{
                                      "Options '--login' and '--token' are mutually exclusive."});
    });
}

TEST(InstallerErrorTest, InternalErrorStartsWithTheRaisersLocation) {
    ExpectCleanChild([] {
        ErrorLog log;
        const std::string description = DescriptionOf([] {
            InternalError error("install/transaction.cpp", 246);
            error.Format("Trying to install non-rpm package");
            throw error;
        });
        // The file and line given to the constructor come first, in the description and in the log
        // line alike.
        const std::string expected =
            "Internal error at install/transaction.cpp:246: Trying to install non-rpm package";
        EXPECT_EQ(description, expected);
        EXPECT_EQ(log.Messages(), std::vector<std::string>{expected});
    });
}

TEST(InstallerErrorTest, LongMessagesAreCutInTheDescriptionOnly) {
    ExpectCleanChild([] {
        const std::string message(5000, 'm');
        {
            ErrorLog log;
            Error error;
            error.Format("%s", message.c_str());
            // The description holds at most 4095 characters, while the log line of a plain Error
            // keeps all 5000.
            EXPECT_EQ(std::string(error.Description()), message.substr(0, 4095));
            EXPECT_EQ(log.Messages(), std::vector<std::string>{message});
        }
        {
            ErrorLog log;
            InternalError error("f.cpp", 7);
            error.Format("%s", message.c_str());
            // The prefix is 27 characters long and counts towards the limit, so 4095 - 27 = 4068
            // characters of the message remain.
            const std::string prefix = "Internal error at f.cpp:7: ";
            EXPECT_EQ(std::string(error.Description()),
                      prefix + message.substr(0, 4095 - prefix.size()));
            // Unlike the plain Error above, an InternalError logs the text as cut, not the full
            // message.
            EXPECT_EQ(log.Messages(), std::vector<std::string>{error.Description()});
        }
        {
            // A location longer than the buffer leaves no room for the message.
            ErrorLog log;
            const std::string file(5000, 'f');
            InternalError error(file.c_str(), 1);
            error.Format("lost");
            // The file name alone is over the limit, so the prefix is cut as well and formatting
            // "lost" must not write past the end.
            EXPECT_EQ(std::string(error.Description()).size(), 4095u);
            EXPECT_EQ(std::string(error.Description()).find("lost"), std::string::npos);
        }
    });
}

// An error takes its text once. A later Format or FormatText only raises an assert report: the
// first description stays and no second line is logged.
TEST(InstallerErrorTest, ASecondFormatIsReportedAndChangesNothing) {
    ExpectCleanChild([] {
        ErrorLog log;
        // Collects the failed asserts, so the child goes on after each of them and the later calls
        // can be checked too.
        AssertReports reports;
        static const char16_t catalogueText[] = u"second %s";
        FatalError fatal;
        fatal.Format("first %d", 1);
        fatal.Format("second %d", 2);
        fatal.FormatText(catalogueText, "x");
        InternalError internal("g.cpp", 3);
        internal.Format("first");
        internal.Format("second");
        EXPECT_STREQ(fatal.Description(), "first 1");
        EXPECT_STREQ(internal.Description(), "Internal error at g.cpp:3: first");
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{"first 1", "Internal error at g.cpp:3: first"}));
        // An ASSERT, since the lines below index three reports.
        ASSERT_TRUE(reports.Are({"descr == 0", "descr == 0", "descr == 0"}));
        const char* source = "file products/vevizi/install/msi/linux_install/error, line ";
        // The source name and line numbers are fixed parts of the expected text. The reports
        // follow the order of the calls: 15 for the second Format, 29 for FormatText and 47 for
        // the InternalError's Format.
        EXPECT_NE(reports.Reports()[0].find(std::string(source) + "15"), std::string::npos);
        EXPECT_NE(reports.Reports()[1].find(std::string(source) + "29"), std::string::npos);
        EXPECT_NE(reports.Reports()[2].find(std::string(source) + "47"), std::string::npos);
    });
}

TEST(InstallerErrorTest, FormatTextConvertsTheCatalogueTextFirst) {
    ExpectCleanChild([] {
        // The C locale cannot represent the Cyrillic text below, which is what makes its
        // conversion fail.
        ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
        ErrorLog log;
        static const char16_t ascii[] = u"Package '%s' needs %d MB";
        NoResourceError missing;
        missing.FormatText(ascii, "agent", 12);
        EXPECT_STREQ(missing.Description(), "Package 'agent' needs 12 MB");
        // Not shown by the ASCII terminal: an empty description and no line.
        static const char16_t foreign[] = u"\u041e\u0448\u0438\u0431\u043a\u0430 %s";
        Error failed;
        failed.FormatText(foreign, "x");
        // A failed conversion still counts as a description, so HasDescription being true does not
        // mean there is text to show.
        EXPECT_TRUE(failed.HasDescription());
        EXPECT_STREQ(failed.Description(), "");
        std::vector<std::string> lines = log.Messages();
        EXPECT_EQ(lines, std::vector<std::string>{"Package 'agent' needs 12 MB"});
    });
}

// NoResourceError and InternalError arrive as FatalError, a plain Error does not. The handler for
// FatalError has to stand before the one for Error, its base, which would otherwise take them all.
TEST(InstallerErrorTest, HandlersCatchByClass) {
    struct Case {
        void (*raise)();
        const char* caughtAs;
    };
    const Case cases[] = {
        {[] { throw NoResourceError(); }, "FatalError"},
        {[] { throw InternalError("h.cpp", 1); }, "FatalError"},
        {[] { throw FatalError(); }, "FatalError"},
        {[] { throw Error(); }, "Error"},
        {[] { throw ExitError(3); }, "ExitError 3"},
    };
    for (const Case& c : cases) {
        std::string caught;
        try {
            c.raise();
        } catch (const ExitError& exit) {
            caught = "ExitError " + std::to_string(exit.Code());
        } catch (const FatalError&) {
            caught = "FatalError";
        } catch (const Error&) {
            caught = "Error";
        }
        EXPECT_EQ(caught, c.caughtAs);
    }
    Error plain;
    // Before any formatting the description is an empty string and not null, so it can be printed
    // without a check.
    EXPECT_FALSE(plain.HasDescription());
    EXPECT_STREQ(plain.Description(), "");
}

TEST(InstallerErrorTest, CopiesShareTheDescriptionBeyondTheFormattedObject) {
    ExpectCleanChild([] {
        ErrorLog log;
        const char* shared = nullptr;
        try {
            // Allocated with new so that the formatted object can be destroyed before its copy is
            // thrown.
            auto* local = new FatalError;
            local->Format("disk %s is full", "/var/tmp");
            const FatalError copy = *local;
            // Compares the two pointers, not the text: the copy must use the same buffer.
            EXPECT_EQ(copy.Description(), local->Description());
            delete local;  // the buffer lives on with the copies
            throw copy;
        } catch (const Error& error) {
            shared = error.Description();
            EXPECT_STREQ(shared, "disk /var/tmp is full");
            Error again = error;
            // Again the address is compared; copying the caught error, itself a copy, makes no new
            // buffer.
            EXPECT_EQ(again.Description(), shared);
        }
    });
}

}  // namespace
