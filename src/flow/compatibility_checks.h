#pragma once

// Known trouble of the system the setup program runs on, told to the user once before an
// install, and the small Virtuozzo predicates the feature rules use. Nothing here throws or
// stops the program: a file, command or number that cannot be read gives no finding.

// The distribution is flagged LV_VIRTUOZZO or LV_VIRTUOZZO_LINUX.
bool IsVirtuozzoSystem();
// The virtualization SDK counts as outdated: true on Virtuozzo unless yum's version of
// "parallels-virtualization-sdk.x86_64" is a 6.x from 6.10 or a 7.x from 7.13; false off
// Virtuozzo and when yum does not know the package ("... is missing" logged).
bool CheckVirtualizationSdk();
