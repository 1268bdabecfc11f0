#include "packages/tool_consent.h"

#include <cstdio>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace ToolConsent {

const char* Local(Common::MessageId id) {
    return UStringToLocal(Common::GetMessageText(id), 0);
}

std::string WithName(Common::MessageId id, const std::string& name) {
    return Common::FormatWithArgument(Local(id), name.c_str());
}

bool Ask(int& consent, const char* name, const Texts& texts) {
    if (consent != -1) return consent != 0;
    if (NewtActive) {
        const std::string text = name != nullptr
                                     ? WithName(Common::Msg::RequiredPackageMissing, name)
                                     : std::string(Local(Common::Msg::RequiredPackagesMissing));
        const int answer = AskQuestion(
            Local(Common::Msg::NewtMessageTitle), text.c_str(),
            Local(name != nullptr ? texts.continueOne : texts.continueMany), nullptr,
            Local(Common::Msg::ContinueButton), Local(Common::Msg::SkipButton), 0);
        consent = answer == 0 ? 1 : 0;
        return consent != 0;
    }
    std::fprintf(stderr, "%s\n", Local(texts.trying));
    consent = 1;
    return true;
}

bool AskExit(const std::string& failureText) {
    if (NewtActive)
        return AskQuestion(Local(Common::Msg::NewtMessageTitle), failureText.c_str(),
                           Local(Common::Msg::ExitOrSkip), nullptr,
                           Local(Common::Msg::NewtExitButton), Local(Common::Msg::SkipButton),
                           0) == 0;
    std::fprintf(stderr, "%s\n", failureText.c_str());
    return false;
}

}  // namespace ToolConsent
