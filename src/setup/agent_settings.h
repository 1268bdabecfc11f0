#pragma once

// The agent's connection settings given on the setup program's command line (--sorvane, --ssl,
// --port), stored as text values of the registry where the agent reads them. Only settings the
// registry already holds are changed: the product's packages own the keys and their defaults.

#include <string>
#include <vector>

// One pending registry write below HKEY_LOCAL_MACHINE, with the option that asked for it.
struct AgentSetting {
    std::string keyPath;  // backslash-separated
    std::string valueName;
    std::string value;
    std::string option;  // "--sorvane", "--ssl" or "--port"
};

// The records of the options given, in the order --sorvane, --ssl, --port; empty when none was.
std::vector<AgentSetting> BuildAgentSettings();

// Writes each record of BuildAgentSettings whose key and value exist (a missing one is skipped
// and a warning of the report). Throws the Common::Error of opening the registry root or of setting a value;
// records after a failed one are not written.
void WriteAgentSettings();
