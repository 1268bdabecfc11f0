#pragma once

// What the APT and YUM methods ask the user in the same way: the one consent per tool to
// install required distribution packages, and whether to leave the setup after a failure.
// Unattended runs never wait: the consent is given (with a line on standard error), the failure
// text goes to standard error and the setup goes on.

#include <string>

#include "core/message_id.h"

namespace ToolConsent {

// The catalogue texts of one tool's consent question.
struct Texts {
    Common::MessageId continueOne;   // second text with a package name
    Common::MessageId continueMany;  // second text without one
    Common::MessageId trying;        // the unattended line
};

// The answer kept in consent (-1 not asked, 0 refused, 1 given), asking once when it is -1:
// with the package's name when given, null for several packages.
bool Ask(int& consent, const char* name, const Texts& texts);
// After a failed installation: true when the user chooses "Exit"; unattended, writes the text
// and a line end to standard error and answers false.
bool AskExit(const std::string& failureText);
// The catalogue text with "{0}" replaced by the name, in the terminal's code page.
std::string WithName(Common::MessageId id, const std::string& name);

}  // namespace ToolConsent
