#pragma once

// The rest of the system's entry points into the program's resource archive: the one
// process-wide archive (opened on first use from the program's own path, closed at exit),
// members as streams or whole blocks found through the user-interface languages, the named
// strings of "resource.xml" in the current language, the language directory of the message
// catalogue and the list of shipped locales. Nothing here throws except GetStringResource.

#include <cstdint>
#include <string>
#include <vector>

#include "files/dir.h"
#include "files/file.h"

// The member name of the CA certificate bundle.
inline constexpr char16_t kCertBundleResourceName[] = u"cert_bundle.pem";
// The last component of the default temporary directory of extracted resources.
inline constexpr char16_t kTempDirectoryName[] = u"Temp";

// The process-wide archive (not owned by the caller), or null when the program's archive cannot
// be opened (a later call tries again).
i_dir* GetResourceArchive();

// The member, from the current languages' directories first, then the top level, as a stream
// that reports the member's errors as its own; null when there is no archive or no such member.
si_file* OpenResource(const char* name);
// OpenResource of the name cut to the low byte of each unit (no conversion); null name: null.
si_file* OpenResourceW(const char16_t* name);
// The whole member (found as OpenResource finds it) in a block made with new[] and its length;
// null when there is no archive, no such member, an empty member or a read failure.
unsigned char* ReadResource(const char* name, uint32_t* length);

// The text of the named string of "resource.xml" in the current language, valid until exit, or
// null when there is none (also when "resource.xml" is missing).
const char16_t* GetResourceText(const char* name);
// A copy of GetResourceText's text; throws Common::Error 25 "The string resource is not found."
// with the name as its token when there is none.
std::u16string GetStringResource(const char* name);

// The language directory in which the message catalogue was found (at most 15 characters), "en"
// when only the top level holds it; empty when there is no archive.
std::string GetCatalogueLanguage();
// The shipped locales: the member "locales" split at every ","; empty when it is missing or
// empty.
std::vector<std::string> GetResourceLocales();

// A version of four numbers (major, minor, build, revision) as its text "%u.%u.%u.%u".
class VersionInfo {
  public:
    VersionInfo(uint32_t first, uint32_t second, uint32_t third, uint32_t fourth);

    // A copy of the text.
    std::string ToString() const { return text_; }

  private:
    std::string text_;
};
