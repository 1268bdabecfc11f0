/*
 * Draws progress in newt windows, or prints plain lines when newt is not active. The two observers
 * get StartPackage and then ReportProgress for each package; realRpmProgress adds up the announced
 * sizes to drive its overall scale, while statusRpmProgress shows only a name and waits for
 * FinishPackage. The free functions do the same for a single scale, with the state held in a
 * ProgressWindow that the caller passes back and finally closes. Percentages are computed in 128
 * bits and clamped before they reach a label and its scale, which are set together.
 */
#include "setup/progress.h"

#include <algorithm>
#include <cstdio>

#include "core/catalogue.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

// The keyword keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 Wide;

const char16_t* Message(Common::MessageId id) {
    return Common::GetMessageText(id);
}

// hundredfold / whole in 0..100 (a transaction may announce more than its total); 0 for a zero
// whole. Wide, so that no byte count overflows.
uint64_t ClampedRatio(Wide hundredfold, uint64_t whole) {
    if (whole == 0) return 0;
    return static_cast<uint64_t>(std::min<Wide>(hundredfold / whole, 100));
}

uint64_t Percent(uint64_t part, uint64_t whole) {
    return ClampedRatio(Wide{part} * 100, whole);
}

void SetPercent(Newt::Component label, Newt::Component scale, uint64_t percent) {
    // Room for three digits, the percent sign and the terminator, which is enough because callers
    // pass at most 100.
    char text[5];
    std::snprintf(text, sizeof text, "%3llu%%", static_cast<unsigned long long>(percent));
    Newt::LabelSetText(label, text);
    Newt::ScaleSet(scale, percent);
}

// A scale row of the catalogue text, its width measured on the terminal.
Newt::Grid ScaleRow(Common::MessageId id, Newt::Component* scale, Newt::Component* label) {
    const char* text = MessageToLocal(id);
    return MakeScaleRow(text, DisplayWidth(text, -1), scale, label);
}

}  // namespace

realRpmProgress::realRpmProgress(const char* title, uint64_t total) : total_(total) {
    // In console mode form_ stays null, which the other methods and the destructor take as "no
    // window".
    if (NewtActive == 0) {
        std::printf("%s\n", title);
        return;
    }
    const Common::MessageId labels[] = {Common::Msg::ProgressNameLabel,
                                        Common::Msg::ProgressSizeLabel,
                                        Common::Msg::ProgressSummaryLabel};
    // The longest label sets the width left for the summary, so it must be known before the text
    // box is made.
    for (Common::MessageId id : labels)
        labelLength_ =
            std::max(labelLength_, static_cast<uint32_t>(GetCachedTextLength(Message(id))));

    Newt::Grid fields = Newt::CreateGrid(2, 3);
    for (int row = 0; row < 3; ++row)
        Newt::GridSetField(fields, 0, row, Newt::kComponent, Newt::Label(-1, -1, MessageToLocal(labels[row])),
                           0, 0, 1, 0, Newt::kAnchorLeft, 0);
    nameLabel_ = Newt::Label(-1, -1, "");
    sizeLabel_ = Newt::Label(-1, -1, "");
    // Label column, one column of padding and this box add up to 60, the width of the scales
    // below: a longest label of 9 leaves 50.
    summaryBox_ = Newt::Textbox(-1, -1, 59 - static_cast<int>(labelLength_), 2, Newt::kFlagWrap);
    const Newt::Component values[] = {nameLabel_, sizeLabel_, summaryBox_};
    for (int row = 0; row < 3; ++row)
        Newt::GridSetField(fields, 1, row, Newt::kComponent, values[row], 0, 0, 0, 0,
                           Newt::kAnchorLeft, Newt::kGrowY);

    Newt::Grid grid = Newt::CreateGrid(1, 4);
    Newt::GridSetField(grid, 0, 0, Newt::kSubgrid, fields, 0, 0, 0, 0, 0, 0);
    Newt::GridSetField(grid, 0, 1, Newt::kSubgrid,
                       ScaleRow(Common::Msg::ProgressPackage, &packageScale_, &packageLabel_), 0, 1,
                       0, 0, 0, 0);
    Newt::GridSetField(grid, 0, 2, Newt::kSubgrid,
                       ScaleRow(Common::Msg::ProgressOverall, &overallScale_, &overallLabel_), 0, 1,
                       0, 0, 0, 0);
    Newt::GridWrappedWindow(grid, title);
    form_ = Newt::Form(nullptr, nullptr, 0);
    Newt::GridAddComponentsToForm(grid, form_, 1);
    // Frees the grids only; the components now belong to the form and live until it is destroyed.
    Newt::GridFree(grid, 1);
    Newt::DrawForm(form_);
    Newt::Refresh();
}

realRpmProgress::~realRpmProgress() {
    // No window was opened in console mode, so there is none to pop.
    if (form_ == nullptr) return;
    Newt::FormDestroy(form_);
    Newt::PopWindow();
}

void realRpmProgress::ShowOverall(uint64_t overall) {
    SetPercent(overallLabel_, overallScale_, overall);
}

void realRpmProgress::StartPackage(uint64_t size, const char* name, const char* summary) {
    // The form is tested as well, since an object made in console mode has no components to update
    // even if newt is active by now.
    if (NewtActive == 0 || form_ == nullptr) {
        std::printf("%s\n", name);
        return;
    }
    SetPercent(packageLabel_, packageScale_, 0);
    // The previous package counts as complete once the next one starts; on the first call
    // currentSize_ is still 0. With a total of 1000 and packages of 300 and 700, the second start
    // shows 30% overall.
    completed_ += currentSize_;
    currentSize_ = size;
    ShowOverall(Percent(completed_, total_));
    Newt::LabelSetText(nameLabel_, name);
    // At most 11 digits fit the size field.
    char sizeText[12];
    std::snprintf(sizeText, sizeof sizeText, "%llu", static_cast<unsigned long long>(size));
    Newt::LabelSetText(sizeLabel_, sizeText);
    Newt::TextboxSetText(summaryBox_, summary);
    Newt::DrawForm(form_);
    Newt::Refresh();
}

void realRpmProgress::ReportProgress(uint64_t done, uint64_t total) {
    if (NewtActive == 0 || form_ == nullptr) return;
    if (total == 0) total = currentSize_;
    // Nothing to do and nothing done counts as finished.
    const uint64_t whole = std::max(done, total);
    const uint64_t packagePercent = whole == 0 ? 100 : Percent(done, whole);
    SetPercent(packageLabel_, packageScale_, packagePercent);
    // The package percentage times its size is already hundredfold, so the completed bytes are
    // scaled to match. Half of a 700 byte package after 300 finished bytes gives (50 * 700 + 300 *
    // 100) / 1000 = 65%.
    ShowOverall(ClampedRatio(Wide{packagePercent} * currentSize_ + Wide{completed_} * 100, total_));
    Newt::Refresh();
}

statusRpmProgress::statusRpmProgress(const char* title) : title_(title) {
    if (NewtActive == 0) std::printf("%s\n", title);
}

// Release only: a step whose outcome nobody reported is not called done.
statusRpmProgress::~statusRpmProgress() {
    if (shown_ && NewtActive != 0) Newt::PopWindow();
}

void statusRpmProgress::StartPackage(uint64_t, const char* name, const char*) {
    // A step that was never finished is closed first, so windows do not pile up.
    if (shown_) CloseInfoWindow();
    ShowInfoWindow(50, 3, title_, "%s", name);
    if (NewtActive == 0) {
        std::fputs("...", stdout);
        // There is no line feed yet, so a buffered stdout would hide the name until the step ends.
        std::fflush(stdout);
    }
    shown_ = true;
}

// The status window has no scale to move.
void statusRpmProgress::ReportProgress(uint64_t, uint64_t) {}

void statusRpmProgress::FinishPackage(bool succeeded) {
    if (!shown_) return;
    // Cleared before closing, so that neither a repeated call nor the destructor closes the window
    // again.
    shown_ = false;
    if (NewtActive == 0) {
        // Printed here because CloseInfoWindow takes no outcome and could not tell a failure.
        std::puts(succeeded ? "Done" : "Failed");
        return;
    }
    CloseInfoWindow();
}

std::unique_ptr<realRpmProgress> CreateRpmProgress(const char* title, uint64_t total) {
    return std::make_unique<realRpmProgress>(title, total);
}

std::unique_ptr<statusRpmProgress> CreateStatusProgress(const char* title) {
    return std::make_unique<statusRpmProgress>(title);
}

ProgressWindow* OpenProgressWindow(const char* title, const char* text) {
    if (NewtActive == 0) {
        std::printf("%s\n", title);
        // Null is a valid handle for the update and close functions, so callers need not test the
        // mode.
        return nullptr;
    }
    // Owned by the caller until CloseProgressWindow; the starting 0 matches the label's first
    // text.
    auto* window = new ProgressWindow{nullptr, nullptr, nullptr, 0};
    Newt::Grid grid = Newt::CreateGrid(1, 3);
    Newt::Component box = Newt::Textbox(-1, -1, 58, 2, Newt::kFlagWrap);
    Newt::TextboxSetText(box, text);
    Newt::GridSetField(grid, 0, 1, Newt::kComponent, box, 3, 0, 3, 0, Newt::kAnchorLeft,
                       Newt::kGrowY);
    Newt::GridSetField(grid, 0, 2, Newt::kSubgrid,
                       ScaleRow(Common::Msg::ProgressStatus, &window->scale, &window->label), 0, 1,
                       0, 0, 0, 0);
    Newt::GridWrappedWindow(grid, title);
    window->form = Newt::Form(nullptr, nullptr, 0);
    Newt::GridAddComponentsToForm(grid, window->form, 1);
    Newt::GridFree(grid, 1);
    Newt::DrawForm(window->form);
    Newt::Refresh();
    return window;
}

void UpdateProgressWindow(ProgressWindow* window, int32_t percent) {
    if (window == nullptr) return;
    const int32_t p = std::min(percent, 100);
    // lastPercent starts at 0 and only grows, so negative values end here and the unsigned cast
    // below is sound. After 40, a 35 changes nothing and a 140 shows 100.
    if (p <= window->lastPercent) return;
    SetPercent(window->label, window->scale, static_cast<uint64_t>(p));
    Newt::Refresh();
    window->lastPercent = p;
}

void CloseProgressWindow(ProgressWindow* window) {
    if (window == nullptr) return;
    Newt::FormDestroy(window->form);
    Newt::PopWindow();
    delete window;
}

Newt::Grid MakeScaleRow(const char* text, int width, Newt::Component* scale,
                        Newt::Component* label) {
    // Here *scale and *label are left as they were.
    if (NewtActive == 0) {
        std::printf("%s\n", text);
        return nullptr;
    }
    Newt::Grid heading = Newt::CreateGrid(2, 1);
    Newt::Component box = Newt::Textbox(-1, -1, width, 1, 0);
    Newt::TextboxSetText(box, text);
    // The padding pushes the four-character label to the right edge: a text of 10 gets 46, and 56
    // + 4 is the scale's 60 columns. Wider texts get none.
    Newt::GridSetField(heading, 0, 0, Newt::kComponent, box, 0, 0, std::max(56 - width, 0), 0,
                       Newt::kAnchorLeft, 0);
    *label = Newt::Label(-1, -1, "  0%");
    Newt::GridSetField(heading, 1, 0, Newt::kComponent, *label, 0, 0, 0, 0, Newt::kAnchorRight, 0);
    *scale = Newt::Scale(-1, -1, 60, 100);
    Newt::Grid row = Newt::CreateGrid(1, 2);
    Newt::GridSetField(row, 0, 0, Newt::kSubgrid, heading, 0, 0, 0, 0, 0, 0);
    Newt::GridSetField(row, 0, 1, Newt::kComponent, *scale, 0, 0, 0, 0, 0, 0);
    return row;
}
