/*
 * Lets the user pick features in a newt window and turns the check boxes into additions to and
 * removals from the install transaction. SelectComponents builds one FeatureBox per listed package
 * set, creates the boxes, links them through the packages' requirements and then runs the form
 * until a button decides. The vector of FeatureBox is the shared state: callbacks hold pointers
 * into it, and the boxes themselves hold the current choice. The order is fixed: list, create
 * boxes, link, run, read the values, and destroy the form last.
 */
#include "flow/feature_dialog.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "flow/feature_availability.h"
#include "flow/installer.h"
#include "packages/install_transaction.h"
#include "packages/package_set.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

// The feature no setup dialog offers.
constexpr char kHiddenFeature[] = "DudorOzeDudarar";
constexpr int kListHeight = 5;
constexpr int kMaxBoxWidth = 78;
// newt's colour sets of check boxes and of the active check box.
constexpr int kCheckboxColorset = 9;
constexpr int kActiveCheckboxColorset = 10;

// A terminal-code-page copy of the text, owned.
std::string Local(const Processor::String& text) {
    std::unique_ptr<char[]> local(ConvertToLocal(text));
    return local ? std::string(local.get()) : std::string();
}

// One listed feature with its box, its starting value and its links.
struct FeatureBox {
    PackageSet* set = nullptr;
    std::string label;
    Newt::Component box = nullptr;
    // Kept to tell a feature the user switched off from one that was never on; ApplyChoice
    // compares against it.
    char startValue = ' ';
    std::vector<Newt::Component> required;   // checked along when this box is checked
    std::vector<Newt::Component> requiring;  // unchecked along when this box is unchecked
};

// The one callback of a box: newt keeps one per component, so it walks every link of the box.
// Boxes set here do not fire their own callbacks, so links reach one step only.
void OnBoxChanged(Newt::Component box, void* data) {
    // At most one of the two loops acts: the first does nothing unless the box holds '*', the
    // second does nothing unless it is blank.
    const auto* feature = static_cast<const FeatureBox*>(data);
    for (Newt::Component other : feature->required) CheckWhenChecked(box, other);
    for (Newt::Component other : feature->requiring) UncheckWhenUnchecked(box, other);
}

std::vector<FeatureBox> ListFeatures(const PackageSetManager& sets) {
    std::vector<FeatureBox> features;
    for (const auto& set : sets.Sets()) {
        if (set->IsBaseFeature() || set->Id() == kHiddenFeature) continue;
        FeatureBox feature;
        feature.set = set.get();
        feature.label = Local(set->Display());
        features.push_back(std::move(feature));
    }
    return features;
}

char StartValue(const FeatureBox& feature, size_t listed, const InstallContext* context) {
    // A single listed feature starts checked whatever its level or availability, as there is
    // nothing to choose between. With several, a box starts checked only when a context is given,
    // the feature is available and its level does not exceed kPreselectedLevel.
    if (listed == 1) return '*';
    const bool available = context != nullptr && IsFeatureAvailable(feature.set->Id(), *context);
    return available && feature.set->Level() <= kPreselectedLevel ? '*' : ' ';
}

// Each package's requirements by package name, in the terminal's code page.
std::map<std::string, std::vector<std::string>> MapRequirements(
    const std::vector<FeatureBox>& features) {
    std::map<std::string, std::vector<std::string>> requirements;
    for (const FeatureBox& feature : features) {
        for (PackageImpl* package : feature.set->packages) {
            // The entry is made even for a package without requirements. A package held by two
            // sets gets its requirements listed twice, which only doubles links that set the same
            // value again.
            std::vector<std::string>& names = requirements[Local(package->GetName())];
            DependencyList dependencies;
            package->GetRequires(dependencies);
            for (const auto& dependency : dependencies)
                names.push_back(Local(dependency->GetName()));
        }
    }
    return requirements;
}

FeatureBox* FindFeature(std::vector<FeatureBox>& features, const std::string& id) {
    for (FeatureBox& feature : features)
        if (feature.set->Id() == id) return &feature;
    return nullptr;
}

void LinkBoxes(std::vector<FeatureBox>& features) {
    for (const auto& [name, requirements] : MapRequirements(features)) {
        for (const std::string& requirement : requirements) {
            FeatureBox* from = FindFeature(features, name);
            FeatureBox* to = FindFeature(features, requirement);
            // Package names are compared with set ids, so a requirement that is not itself a
            // listed feature finds no box and is dropped, as is a package requiring itself.
            if (from == nullptr || to == nullptr || from == to) continue;
            // Both directions are stored: if A requires B, checking A checks B, and unchecking B
            // unchecks A.
            from->required.push_back(to->box);
            to->requiring.push_back(from->box);
        }
    }
    // A second loop, because the callback data points at the vector's elements: the links are
    // complete by now, and the vector must not grow or move while the form lives.
    for (FeatureBox& feature : features)
        if (!feature.required.empty() || !feature.requiring.empty())
            Newt::ComponentAddCallback(feature.box, OnBoxChanged, &feature);
}

void ShowDescription(const std::vector<FeatureBox>& features, Newt::Component current) {
    for (const FeatureBox& feature : features) {
        if (feature.box != current) continue;
        Newt::WinMessage(feature.label.c_str(), MessageToLocal(Common::Msg::NewtOkButton),
                         Local(feature.set->Text()).c_str());
        return;
    }
}

bool AnyChecked(const std::vector<FeatureBox>& features) {
    return std::any_of(features.begin(), features.end(), [](const FeatureBox& feature) {
        return Newt::CheckboxGetValue(feature.box) == '*';
    });
}

void ApplyChoice(const std::vector<FeatureBox>& features, InstallTransaction& transaction) {
    // Of the four cases one does nothing: a box that started blank and stays blank. A box that
    // started checked and is now blank puts its set up for removal; a checked one is added even if
    // it was checked from the start.
    for (const FeatureBox& feature : features) {
        const char value = Newt::CheckboxGetValue(feature.box);
        if (value == '*')
            transaction.AddPackageSet(*feature.set);
        else if (feature.startValue == '*')
            transaction.AddPackageSetForRemoval(*feature.set);
    }
}

}  // namespace

void MakeFeatureDialogContext(FeatureDialogContext& context, Installer& installer) {
    context.packageSets = installer.packageSets.get();
    context.transaction = installer.mainTransaction.get();
    context.installedProducts = installer.installContext.get();
}

void CheckWhenChecked(Newt::Component box, Newt::Component other) {
    if (Newt::CheckboxGetValue(box) == '*') Newt::CheckboxSetValue(other, '*');
}

void UncheckWhenUnchecked(Newt::Component box, Newt::Component other) {
    if (Newt::CheckboxGetValue(box) == ' ') Newt::CheckboxSetValue(other, ' ');
}

int SelectComponents(const FeatureDialogContext& context) {
    std::vector<FeatureBox> features = ListFeatures(*context.packageSets);
    Newt::Component next = nullptr;
    Newt::Component cancel = nullptr;
    Newt::Grid buttons = MakeButtonBar(&next, &cancel, nullptr, nullptr);

    Newt::Component scrollbar =
        Newt::VerticalScrollbar(-1, -1, kListHeight, kCheckboxColorset, kActiveCheckboxColorset);
    Newt::Component list = Newt::Form(scrollbar, nullptr, 0);
    Newt::FormSetBackground(list, kCheckboxColorset);
    Newt::FormSetHeight(list, kListHeight);

    int width = 0;
    for (const FeatureBox& feature : features)
        width = std::max(width, DisplayWidthOrZero(feature.label.c_str(), -1));
    // The widest label plus 6 columns, capped at 78: a label of 30 gives 36, one of 80 gives 78.
    width = std::min(width + 6, kMaxBoxWidth);

    for (size_t i = 0; i < features.size(); ++i) {
        FeatureBox& feature = features[i];
        feature.startValue = StartValue(feature, features.size(), context.installedProducts);
        feature.box = Newt::Checkbox(-1, static_cast<int>(i), feature.label.c_str(),
                                     feature.startValue, nullptr, nullptr);
        Newt::FormSetWidth(feature.box, width);
        Newt::FormAddComponent(list, feature.box);
    }
    Newt::Grid listGrid = Newt::HCloseStacked(list, scrollbar);
    // Linking copies the component handles, so it has to follow the loop that creates the boxes.
    LinkBoxes(features);

    const int columns = GetScreenWidth();
    const int rows = GetScreenHeight();
    Newt::Component prompt = MakeTextBox(MessageToLocal(Common::Msg::FeatureDialogPrompt), columns - 3,
                                         rows - 18, columns / 2, rows / 8);
    Newt::Grid grid = Newt::CreateGrid(1, 3);
    Newt::GridSetField(grid, 0, 0, Newt::kComponent, prompt, 0, 0, 0, 0, Newt::kAnchorLeft, 0);
    Newt::GridSetField(grid, 0, 1, Newt::kSubgrid, listGrid, 0, 1, 0, 0, 0, 0);
    Newt::GridSetField(grid, 0, 2, Newt::kSubgrid, buttons, 0, 1, 0, -1, 0, Newt::kGrowX);
    Newt::Component form = Newt::Form(nullptr, nullptr, 0);
    Newt::GridAddComponentsToForm(grid, form, 1);
    Newt::GridWrappedWindow(grid, MessageToLocal(Common::Msg::FeatureDialogTitle));
    Newt::GridFree(grid, 1);
    // A newt form made with flags 0 already ends on F12, so only F1 has to be added.
    Newt::FormAddHotKey(form, Newt::kKeyF1);

    int result = 1;
    for (;;) {
        Newt::ExitStruct exit{};
        Newt::FormRun(form, &exit);
        if (exit.reason == Newt::ExitStruct::kHotKey &&
            (exit.u.key == Newt::kKeyF1 || exit.u.key == Newt::kKeyF12)) {
            ShowDescription(features, Newt::FormGetCurrent(list));
            continue;
        }
        // Anything but the next button leaves with result 1 and an untouched transaction, the end
        // of newt's input included.
        if (exit.reason != Newt::ExitStruct::kComponent || exit.u.co != next) break;
        if (!AnyChecked(features)) {
            Newt::WinMessage(MessageToLocal(Common::Msg::NewtMessageTitle), MessageToLocal(Common::Msg::NewtOkButton),
                             MessageToLocal(Common::Msg::FeatureDialogNothingChecked));
            continue;
        }
        // The values are read while the boxes still exist; FormDestroy below frees them.
        ApplyChoice(features, *context.transaction);
        result = 0;
        break;
    }
    Newt::PopWindow();
    Newt::FormDestroy(form);
    return result;
}
