/*
 * Parses the setup program's arguments with popt into process-wide variables and answers questions
 * about the options' shapes. One static table drives it all: popt stores through its pointers, the
 * help texts are patched into it, the parsed texts are collected through it, and the shape list
 * runs parallel to it by index. A parse fills in the table, lets popt consume the whole vector,
 * records the texts, and only then judges the outcome, so a complaint covers popt's own errors,
 * leftover words and port ranges alike. Variables an argument vector does not name keep the value
 * of an earlier parse.
 */
#include "setup/command_line_options.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/resource.h"
#include "setup/installer_error.h"
#include "setup/popt_functions.h"

namespace Options {

// A flag becomes 1 when popt meets its option and is otherwise left alone, so nothing in a later
// parse can switch off a flag that an earlier one set.
int Version = 0;
int ProductInfo = 0;
int BlinkioList = 0;
int FsguardList = 0;
int ComponentsList = 0;
int Auto = 0;
int SkipPrereqCheck = 0;
int ForceWeakBlinkio = 0;
int ForceWeakFsguard = 0;
int ForceSystemRpmDb = 0;
int SkipSvcStart = 0;
int Strict = 0;
int NoDeps = 0;
int Uninstall = 0;
int NoPurge = 0;
int DisableNativeShared = 0;
int Debug = 0;
int AutoUpdate = 0;
int RemoteInstall = 0;
// A text points to the copy popt allocated for it. Null is "not given", which differs from an
// option given with an empty text, so test the pointer before reading it.
const char* TmpDir = nullptr;
const char* Id = nullptr;
const char* Ud = nullptr;
const char* Ssl = nullptr;
const char* Port = nullptr;
int SkipQmsVersionCheck = 0;
int SkipRegistration = 0;
const char* Sorvane = nullptr;
const char* Login = nullptr;
const char* Password = nullptr;
const char* Token = nullptr;
const char* Tenant = nullptr;
int RegisterWithCredentials = 0;
const char* QmsAddress = nullptr;
const char* QmsLogin = nullptr;
const char* QmsPassword = nullptr;
const char* RegTransport = nullptr;
const char* RegTransportPinnedPublicKey = nullptr;
int Dms = 0;
const char* HttpProxyHost = nullptr;
int HttpProxyPort = 0;
const char* HttpProxyLogin = nullptr;
const char* HttpProxyPassword = nullptr;
const char* PackagesBundle = nullptr;
const char* Language = nullptr;
const char* OptionsFile = nullptr;
int AllowExperimentalFsguard = 0;
int ForceFsguard = 0;
int DisableFsguard = 0;
int SkipKestbdUnload = 0;
int FipsMode = 0;
// Once true it stays true: a later parse without the option leaves it alone, and so an answer from
// the options file outlasts the command line's parse.
bool FipsModeGiven = false;

}  // namespace Options

const char* ProgramName = nullptr;

namespace {

using namespace Options;

constexpr unsigned kNone = POPT_ARG_NONE;
constexpr unsigned kText = POPT_ARG_STRING;
constexpr unsigned kNumber = POPT_ARG_INT;
// Put into FipsMode before a parse; finding it there afterwards means popt did not touch the
// variable.
constexpr int kFipsModeUnseen = std::numeric_limits<int>::min();
// Only keeps a row out of the printed help, the option is parsed like the others. It shares
// argInfo with the kind, so code that asks for the kind has to mask with POPT_ARG_MASK first.
constexpr unsigned kHidden = POPT_ARGFLAG_DOC_HIDDEN;

// The option table; help texts from the catalogue and the language list are filled in by the
// first parse, the help options' row by every parse.
struct poptOption g_table[] = {
    {"version", 'v', kNone, &Version, 0, nullptr, nullptr},
    {"product-info", 0, kNone, &ProductInfo, 0, "print product info", nullptr},
    {"blinkio-list", 0, kNone, &BlinkioList, 0, "print binary blinkio versions", nullptr},
    {"fsguard-list", 0, kNone, &FsguardList, 0, "print binary fsguard versions", nullptr},
    {"components-list", 0, kNone, &ComponentsList, 0, "print installer components", nullptr},
    {"auto", 'a', kNone, &Auto, 0, nullptr, nullptr},
    {"skip-prereq-check", 0, kNone, &SkipPrereqCheck, 0, "skip prerequisites check", nullptr},
    {"force-weak-blinkio", 0, kNone, &ForceWeakBlinkio, 0,
     "force weak blinkio (do not try to build)", nullptr},
    {"force-weak-fsguard", 0, kNone, &ForceWeakFsguard, 0,
     "force weak fsguard (do not try to build)", nullptr},
    {"force-system-rpm-db", 0, kNone | kHidden, &ForceSystemRpmDb, 0,
     "bypass checks and force using system RPM DB even if it looks empty", nullptr},
    {"skip-svc-start", 0, kNone, &SkipSvcStart, 0, "skip services start", nullptr},
    {"strict", 't', kNone, &Strict, 0, "make all warnings into errors", nullptr},
    {"nodeps", 'n', kNone, &NoDeps, 0, nullptr, nullptr},
    {"uninstall", 'u', kNone, &Uninstall, 0, nullptr, nullptr},
    {"purge", 0, kNone, &Uninstall, 0, nullptr, nullptr},
    {"no-purge", 0, kNone, &NoPurge, 0, nullptr, nullptr},
    {"disable-native-shared", 's', kNone, &DisableNativeShared, 0, nullptr, nullptr},
    {"debug", 'd', kNone, &Debug, 0, "verbose log information", nullptr},
    {"auto-update", 0, kNone | kHidden, &AutoUpdate, 0, "auto update flag", nullptr},
    {"remote-install", 0, kNone | kHidden, &RemoteInstall, 0, "remote installation flag", nullptr},
    {"tmp-dir", 0, kText, &TmpDir, 0, nullptr, nullptr},
    {"id", 'i', kText, &Id, 0, nullptr, nullptr},
    {"ud", 0, kText, &Ud, 0, nullptr, nullptr},
    {"ssl", 'e', kText, &Ssl, 0, "use ssl", nullptr},
    {"port", 'p', kText, &Port, 0, "port address", nullptr},
    {"skip-qms-version-check", 0, kNone | kHidden, &SkipQmsVersionCheck, 0,
     "skip qms version check", nullptr},
    {"skip-registration", 0, kNone, &SkipRegistration, 0, "skip registration on sorvane/qms",
     nullptr},
    {"sorvane", 'C', kText, &Sorvane, 0, nullptr, nullptr},
    {"login", 'g', kText, &Login, 0, nullptr, nullptr},
    {"password", 'w', kText, &Password, 0, nullptr, nullptr},
    {"token", 0, kText, &Token, 0, nullptr, nullptr},
    {"tenant", 0, kText, &Tenant, 0, nullptr, nullptr},
    {"register-with-credentials", 0, kNone, &RegisterWithCredentials, 0, nullptr, nullptr},
    {"qms-address", 0, kText | kHidden, &QmsAddress, 0, "qms address", nullptr},
    {"qms-login", 0, kText | kHidden, &QmsLogin, 0, "qms login", nullptr},
    {"qms-password", 0, kText | kHidden, &QmsPassword, 0, "qms password", nullptr},
    {"reg-transport", 0, kText, &RegTransport, 0, nullptr, nullptr},
    {"reg-transport-pinned-public-key", 0, kText, &RegTransportPinnedPublicKey, 0, nullptr,
     nullptr},
    {"dms", 'M', kNone | kHidden, &Dms, 0, "role dms", nullptr},
    {"http-proxy-host", 0, kText, &HttpProxyHost, 0, nullptr, nullptr},
    {"http-proxy-port", 0, kNumber, &HttpProxyPort, 0, nullptr, nullptr},
    {"http-proxy-login", 0, kText, &HttpProxyLogin, 0, nullptr, nullptr},
    {"http-proxy-password", 0, kText, &HttpProxyPassword, 0, nullptr, nullptr},
    {"packages-bundle", 'B', kText, &PackagesBundle, 0, "bundle with packages file name", nullptr},
    {"language", 0, kText, &Language, 0, nullptr, nullptr},
    {"options-file", 0, kText, &OptionsFile, 0,
     "options file, use it to hide sensitive info from ps", nullptr},
    {"allow-experimental-fsguard", 0, kNone, &AllowExperimentalFsguard, 0,
     "Use less restrictive fsguard supported OS limitations", nullptr},
    {"force-fsguard", 0, kNone, &ForceFsguard, 0, "Always install fsguard kernel module", nullptr},
    {"disable-fsguard", 0, kNone, &DisableFsguard, 0, "Disable fsguard kernel module", nullptr},
    {"skip-kestbd-unload", 0, kNone, &SkipKestbdUnload, 0, "Skip kestbd26 kernel module unload",
     nullptr},
    {"fips-mode", 0, kNumber, &FipsMode, 0, "Enable FIPS-compliant mode", nullptr},
    {nullptr, 0, POPT_ARG_INCLUDE_TABLE, nullptr, 0, "Help options:", nullptr},
    POPT_TABLEEND,
};

// The help row is the last but one, just before the end marker, and this index relies on it: a new
// option has to go above the help row. The rows below this index all have a long name, which lets
// the searches compare without a null check.
constexpr size_t kHelpRow = std::size(g_table) - 2;

// The help texts taken from the catalogue, by the variable of their option.
struct CatalogueHelp {
    // Compared with the table row's arg pointer, so it has to be the address of the very variable
    // the row stores into.
    const void* variable;
    const char* longName;  // the two options of one variable are told apart by name
    Common::MessageId message;
};
const CatalogueHelp kCatalogueHelp[] = {
    {&Version, "version", Common::Msg::HelpVersion},
    {&Auto, "auto", Common::Msg::HelpAuto},
    {&NoDeps, "nodeps", Common::Msg::HelpNoDeps},
    {&Uninstall, "uninstall", Common::Msg::HelpUninstall},
    {&Uninstall, "purge", Common::Msg::HelpPurge},
    {&NoPurge, "no-purge", Common::Msg::HelpNoPurge},
    {&DisableNativeShared, "disable-native-shared", Common::Msg::HelpDisableNativeShared},
    {&TmpDir, "tmp-dir", Common::Msg::HelpTmpDir},
    {&Id, "id", Common::Msg::HelpId},
    {&Ud, "ud", Common::Msg::HelpUd},
    {&Sorvane, "sorvane", Common::Msg::HelpSorvane},
    {&Login, "login", Common::Msg::HelpLogin},
    {&Password, "password", Common::Msg::HelpPassword},
    {&Token, "token", Common::Msg::HelpToken},
    {&Tenant, "tenant", Common::Msg::HelpTenant},
    {&RegisterWithCredentials, "register-with-credentials",
     Common::Msg::HelpRegisterWithCredentials},
    {&RegTransport, "reg-transport", Common::Msg::HelpRegTransport},
    {&RegTransportPinnedPublicKey, "reg-transport-pinned-public-key",
     Common::Msg::HelpRegTransportPinnedPublicKey},
    {&HttpProxyHost, "http-proxy-host", Common::Msg::HelpHttpProxyHost},
    {&HttpProxyPort, "http-proxy-port", Common::Msg::HelpHttpProxyPort},
    {&HttpProxyLogin, "http-proxy-login", Common::Msg::HelpHttpProxyLogin},
    {&HttpProxyPassword, "http-proxy-password", Common::Msg::HelpHttpProxyPassword},
};

// The values of these options are secrets.
const void* const kSecretVariables[] = {&Password, &Token, &HttpProxyPassword, &QmsPassword};

// Texts the table points to, kept for the rest of the run.
std::deque<std::string>& HelpTexts() {
    // A deque, because push_back leaves its existing elements where they are. The table holds
    // c_str() pointers into these strings, and a vector that grew would move them, leaving the
    // pointers of short texts dangling.
    static std::deque<std::string> texts;
    return texts;
}

// Appends to the kept texts on every call, which is why the parser runs it just once.
void FillHelpTexts() {
    std::deque<std::string>& texts = HelpTexts();
    for (const CatalogueHelp& help : kCatalogueHelp) {
        texts.push_back(Common::Utf16PtrToUtf8(Common::GetMessageText(help.message)));
        for (struct poptOption& row : g_table)
            if (row.arg == help.variable && row.longName != nullptr &&
                std::strcmp(row.longName, help.longName) == 0)
                row.descrip = texts.back().c_str();
    }
    std::string language = "force language";
    const std::vector<std::string> locales = GetResourceLocales();
    if (locales.empty()) {
        language += ", no languages available";
    } else {
        language += ", available languages:";
        // The comma goes before each name but the first: locales "de" and "en" end as "force
        // language, available languages:de,en".
        for (size_t i = 0; i < locales.size(); ++i) language += (i ? "," : "") + locales[i];
    }
    texts.push_back(language);
    for (struct poptOption& row : g_table)
        if (row.arg == &Language) row.descrip = texts.back().c_str();
}

// popt stores each text value as a copy of its own that nobody frees; they are kept here, so a
// value that a later parse (or the driver) replaces stays owned. The list itself is never
// destroyed: it must outlive every use of the values, up to the process's very end.
void KeepParsedTexts() {
    static std::vector<const char*>& kept = *new std::vector<const char*>;
    for (const struct poptOption& row : g_table) {
        // Only text rows may be read through a char pointer. The number and flag rows point to an
        // int, the help row to another table and the end marker to nothing, and the mask test
        // keeps all of them from the dereference below.
        if ((row.argInfo & POPT_ARG_MASK) != POPT_ARG_STRING) continue;
        const char* value = *static_cast<const char* const*>(row.arg);
        if (value == nullptr) continue;
        // A parse that did not name an option leaves the pointer of an earlier one in place, so
        // the same address comes by again and is listed once. The comparison is of addresses, not
        // of texts.
        bool known = false;
        for (const char* p : kept) known = known || p == value;
        if (!known) kept.push_back(value);
    }
}

std::string BaseName(const char* path) {
    if (path == nullptr) return {};
    // "/opt/setup/agentsetup" gives "agentsetup", and a path without a slash is returned whole.
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The parser's messages are UTF-8.
std::string Message(Common::MessageId id) {
    return Common::Utf16PtrToUtf8(Common::GetMessageText(id));
}

// "<program>: Invalid argument '<value>': invalid numeric value", as popt words a bad number.
std::string BadNumber(const std::string& program, const std::string& value) {
    return SubstituteTexts(Message(Common::Msg::InvalidArgumentWithReason), program.c_str(),
                           ("'" + value + "'").c_str(), Popt::StrError(POPT_ERROR_BADNUMBER));
}

std::vector<OptionShape>& Shapes() {
    // Built on first use with one entry for each row of the table, the help and end rows included,
    // so that an index into the table is also an index here. The list is not changed afterwards,
    // which keeps the pointers handed out by the two searches valid.
    static std::vector<OptionShape> shapes = [] {
        std::vector<OptionShape> all;
        for (const struct poptOption& row : g_table) {
            bool secret = false;
            // Secrecy goes by the variable, not by the name, so a second option storing into the
            // same variable would be secret as well.
            for (const void* variable : kSecretVariables) secret = secret || row.arg == variable;
            const unsigned kind = row.argInfo & POPT_ARG_MASK;
            all.push_back({kind == POPT_ARG_STRING || kind == POPT_ARG_INT, secret});
        }
        return all;
    }();
    return shapes;
}

}  // namespace

void BuildPoptContext(int argc, char** argv) {
    // Set at run time because the help table's address comes from popt, which is loaded while the
    // program runs and so cannot appear in the static table.
    g_table[kHelpRow].arg = Popt::HelpOptions();
    // The static's initializer runs on the first parse only; later parses reuse the texts already
    // in the table.
    static const bool filled = [] {
        FillHelpTexts();
        return true;
    }();
    (void)filled;

    // No popt configuration is read: an alias or exec entry there could run a program as root.
    poptContext context =
        Popt::GetContext("agentsetup", argc, const_cast<const char**>(argv), g_table, 0);
    // popt stores a number without saying it saw the option: a value no one types marks it
    // unseen, so a re-run without --fips-mode can tell "not given" from "--fips-mode=0".
    const int fipsBefore = FipsMode;
    FipsMode = kFipsModeUnseen;
    // The option rows have a return value of 0, so popt stores each option and goes on by itself:
    // this one call works through the whole vector. It comes back with -1 at the end or with a
    // lower code for the first error.
    const int result = Popt::GetNextOpt(context);
    // The sentinel also survives when popt stops at an error before the option, and the earlier
    // value is restored then too. With 1 from the options file and no option on the command line,
    // FipsMode goes 1, sentinel, 1.
    if (FipsMode == kFipsModeUnseen)
        FipsMode = fipsBefore;
    else
        FipsModeGiven = true;
    // Done before any complaint is raised, so the texts stored ahead of an error are recorded as
    // well.
    KeepParsedTexts();
    // Falls to an empty name when neither ProgramName nor a first argument is there.
    const std::string program =
        BaseName(ProgramName != nullptr ? ProgramName : (argc > 0 ? argv[0] : nullptr));
    std::string complaint;
    // -1 is the normal end, so only lower codes are errors. The checks form one chain and the
    // first that applies gives the message, so one run reports one fault even when there are
    // several.
    if (result < -1) {
        const char* bad = Popt::BadOption(context, POPT_BADOPTION_NOALIAS);
        complaint = SubstituteTexts(
            Message(Common::Msg::InvalidArgumentWithReason), program.c_str(),
            ("'" + std::string(bad ? bad : "") + "'").c_str(), Popt::StrError(result));
    } else if (const char* leftOver = Popt::GetArg(context)) {
        // Setup takes no plain words, and the first one left over is enough to refuse the line.
        complaint = SubstituteTexts(Message(Common::Msg::InvalidArgument), program.c_str(),
                                    ("'" + std::string(leftOver) + "'").c_str());
    } else if (HttpProxyPort < 0 || HttpProxyPort > 65535) {
        // popt takes any int; a port is kept in 16 bits, so -5 would quietly become 65531.
        complaint = BadNumber(program, std::to_string(HttpProxyPort));
    } else if (Port != nullptr && !ParseTcpPort(Port)) {
        // The agent reads the text as its server's port: anything else leaves it unreachable.
        complaint = BadNumber(program, Port);
    }
    // The context is still needed here, for the usage text, and has no owner that would free it
    // during the throw. Hence the order: print, free, then throw.
    if (!complaint.empty()) {
        std::fputs(complaint.c_str(), stderr);
        Popt::PrintUsage(context, stdout, 0);
        std::fflush(stdout);
        Popt::FreeContext(context);
        // A bad command line is a failed run, not a success.
        throw ExitError(1);
    }
    Popt::FreeContext(context);
}

std::optional<uint16_t> ParseTcpPort(std::string_view text) {
    // At most five digits keeps the sum at 99999 or less, so it cannot overflow. It also bounds
    // leading zeros: "00443" is read as 443, while "000443" is refused for its length.
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        // Refuses signs, blanks and every other non-digit, which a library conversion might let
        // pass: "+443" and "443 " give no port.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    // Five digits can still exceed 16 bits: 65535 passes, 65536 is refused before the cast could
    // turn it into 0.
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::string SubstituteTexts(const std::string& pattern, const char* first, const char* second,
                            const char* third) {
    return Common::SubstitutePlaceholders(
        pattern, {first ? first : "", second ? second : "", third ? third : ""});
}

const OptionShape* FindLongOption(const char* name) {
    if (name == nullptr) return nullptr;
    // Stops before the help row, so --help and --usage are not found here although popt accepts
    // them. Hidden options are found.
    for (size_t i = 0; i < kHelpRow; ++i)
        if (std::strcmp(g_table[i].longName, name) == 0) return &Shapes()[i];
    return nullptr;
}

const OptionShape* FindShortOption(char name) {
    // Rows without a short name hold 0 there, so without this test a zero character would match
    // the first of them, "product-info".
    if (name == '\0') return nullptr;
    for (size_t i = 0; i < kHelpRow; ++i)
        if (g_table[i].shortName == name) return &Shapes()[i];
    return nullptr;
}
