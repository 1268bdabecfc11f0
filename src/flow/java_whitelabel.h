#pragma once

// Two steps of the install flow that follow the system and the bundle rather than the chosen
// features: an OpenJDK 8 runtime for the management server (installed through yum or apt where
// the distribution flags allow it), and the registry mark of a white-labelled product.

// True once EnsureJava8 found Java 8 neither present nor installable; the final screen then
// warns about it.
bool IsJava8Missing();

// The white-labelling choice of the bundle's injected data: 1 or 0, -1 (the start) when the
// bundle says nothing.
void SetWhiteLabelingChoice(int choice);
int GetWhiteLabelingChoice();

// Makes sure "java -version" names 1.8: installs "java-1.8.0-openjdk-headless" through YUM or
// "openjdk-8-jre-headless" through APT as the distribution flags say (YUM first); otherwise
// asks whether to stop (ExitError 1 for "Exit"; unattended, a line on standard error) and
// marks Java 8 missing.
void EnsureJava8();

// Writes "1" or "0" into "WhiteLabeling" of Software\<brand>\Global by the choice; without a
// choice leaves the stored value as it is. Failures are only logged.
void ApplyWhiteLabeling();
