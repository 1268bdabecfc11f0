#pragma once

// The run of what the install flow planned in the installer state, and the product's uninstall
// records. On install: the --ud removals, the distribution packages, the product packages, then
// the packages an older installed version had and this one no longer needs ("superfluous"),
// and the merge of the transaction into "uninstall.xml". On uninstall: the recorded packages
// that no other product records, and the registry values no other product declares. The record
// is only ever replaced whole (WriteUninstallXml), and only after what it describes happened.

#include <memory>

#include "core/error.h"
#include "files/xml.h"
#include "packages/package_list.h"

class Installer;

// Runs the planned transactions of the installer state (above). Throws what the main
// transaction throws (TransactionError ...), and the registry cleanser's Common::Error on
// uninstall; a failing distribution transaction (AptError, YumError) is only logged.
void RemoveSuperfluousPackages(Installer& installer);

// The --ud removals alone, under a progress of their own; the removal list is empty after it,
// so the run above takes nothing more. Nothing for an empty list. Throws what the removal
// throws; what it removed is struck from the record first.
void RemoveUnwantedFeatures(Installer& installer);

// Merges the main transaction into the product's "uninstall.xml": obsoleted packages struck
// (with the recorded packages they need), new packages first, changed versions replaced in
// place, and every package the database does not hold (one a pass skipped) left out. A missing or unreadable record is written anew (the unreadable one kept as ".bak");
// failures to write are logged at error level, never thrown.
void UpdateUninstallXml(Installer& installer);

// Moves out of source into a new element (returned) every "package" child that belongs to the
// list or to what the list's packages need from manager; when a package stays, the source also
// keeps every child that is no package. The source keeps its name and attributes.
std::unique_ptr<xml_tag> SplitTransactionXml(xml_tag& source, const PackageList& list,
                                             const PackageList& manager);

// Unlinks child from source and appends it after target's last child.
void MoveXmlChild(xml_tag& target, xml_tag& source, const xml_tag* child);

// Throws a copy of the error.
[[noreturn]] void ThrowCommonError(const Common::Error& error);
