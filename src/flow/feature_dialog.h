#pragma once

// The "Component Selection" window of an interactive install: one check box per feature of
// "install.xml" that may be chosen (base features and "DudorOzeDudarar" are never offered),
// F1 or F12 for a feature's description, "Next >" and "Cancel". Boxes are linked through the
// packages' requirements: checking a feature checks the features it requires, unchecking a
// feature unchecks the features that require it (one step, not transitively). On "Next >" the
// choice goes into the install transaction. Text mode only; nothing is reported as an error.

#include "setup/newt_functions.h"

class Installer;
class InstallContext;
class InstallTransaction;
class PackageSetManager;

// What the dialog reads and fills; nothing is owned.
struct FeatureDialogContext {
    PackageSetManager* packageSets = nullptr;
    InstallTransaction* transaction = nullptr;
    const InstallContext* installedProducts = nullptr;
};

// The installer state's package sets, main transaction and install context.
void MakeFeatureDialogContext(FeatureDialogContext& context, Installer& installer);

// Runs the dialog: 0 once "Next >" was pressed with at least one feature checked (the checked
// sets added to the transaction, the sets unchecked since the start added for removal); 1 for
// "Cancel" or when newt's input ends.
int SelectComponents(const FeatureDialogContext& context);

// Sets other to '*' when box is '*'; otherwise does nothing.
void CheckWhenChecked(Newt::Component box, Newt::Component other);
// Sets other to ' ' when box is ' '; otherwise does nothing.
void UncheckWhenUnchecked(Newt::Component box, Newt::Component other);
