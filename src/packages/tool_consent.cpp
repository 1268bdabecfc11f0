/*
 * Puts questions about distribution packages to the user through the text interface or, when that
 * is off, writes a line to standard error and answers by itself. Ask keeps its answer in the
 * caller's variable, so a later call with the same variable returns it at once; AskExit keeps
 * nothing and asks at each call.
 */
#include "packages/tool_consent.h"

#include <cstdio>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace ToolConsent {

std::string WithName(Common::MessageId id, const std::string& name) {
    return Common::FormatWithArgument(MessageToLocal(id), name.c_str());
}

bool Ask(int& consent, const char* name, const Texts& texts) {
    // A refusal lasts as long as a consent: once the value is 0 or 1, neither the question nor the
    // unattended line appears again.
    if (consent != -1) return consent != 0;
    if (NewtActive) {
        const std::string text = name != nullptr
                                     ? WithName(Common::Msg::RequiredPackageMissing, name)
                                     : std::string(MessageToLocal(Common::Msg::RequiredPackagesMissing));
        const int answer = AskQuestion(
            MessageToLocal(Common::Msg::NewtMessageTitle), text.c_str(),
            MessageToLocal(name != nullptr ? texts.continueOne : texts.continueMany), nullptr,
            MessageToLocal(Common::Msg::ContinueButton), MessageToLocal(Common::Msg::SkipButton), 0);
        // Answer 0 is the Continue button; any other answer counts as a refusal.
        consent = answer == 0 ? 1 : 0;
        return consent != 0;
    }
    std::fprintf(stderr, "%s\n", MessageToLocal(texts.trying));
    consent = 1;
    return true;
}

bool AskExit(const std::string& failureText) {
    if (NewtActive)
        return AskQuestion(MessageToLocal(Common::Msg::NewtMessageTitle), failureText.c_str(),
                           MessageToLocal(Common::Msg::ExitOrSkip), nullptr,
                           MessageToLocal(Common::Msg::NewtExitButton), MessageToLocal(Common::Msg::SkipButton),
                           0) == 0;
    std::fprintf(stderr, "%s\n", failureText.c_str());
    return false;
}

}  // namespace ToolConsent
