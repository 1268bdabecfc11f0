/*
 * Builds the state that the install and uninstall flows work from. The constructor runs Init,
 * which loads the bundle's packages, makes sure rpm answers, reads "install.xml", then takes one
 * of two ways: an uninstall fills the main transaction from the product's own record, an install
 * loads the package sets. Later steps lean on earlier ones: the uninstall directory is composed
 * from the product items, and the transactions share the package managers made before them. The
 * remaining functions locate and read the "uninstall.xml" records, for this product or for every
 * installed one.
 */
#include "flow/installer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/command.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/file_name_codepage.h"
#include "files/posix_dir.h"
#include "files/resource.h"
#include "files/xml.h"
#include "flow/feature_availability.h"
#include "packages/apt_install_method.h"
#include "packages/install_method_rpm.h"
#include "packages/rpm_database.h"
#include "packages/tool_consent.h"
#include "packages/uninstall_xml.h"
#include "packages/yum_install_method.h"
#include "setup/command_line_options.h"
#include "setup/distro_detection.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/packages_bundle.h"
#include "setup/product_discovery.h"
#include "setup/setup_log.h"
#include "setup/system_helpers.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

constexpr char kInstallXml[] = "install.xml";
constexpr char16_t kUninstallXml[] = u"uninstall.xml";
constexpr char kRootRpmDb[] = "/root/.rpmdb";
// One constant for both uses in Init, the query started ahead and the check that runs it, so the
// two command texts cannot drift apart.
constexpr char kRpmVersionQuery[] = "rpm --version";
// The longest part of rpm's complaint that the database question shows.
constexpr size_t kRpmDbOutputShown = 313;

// The product items of install.xml by element name.
constexpr std::pair<const char*, int> kProductItems[] = {
    {"manufacturer", kProductManufacturer}, {"product", kProductName},
    {"product_short", kProductShort},       {"product_code", kProductCode},
    {"version", kProductVersion},           {"pdb_installer", kProductPdbInstaller},
};

[[noreturn]] void ThrowFatalText(Common::MessageId id) {
    FatalError error;
    error.FormatText(Common::GetMessageText(id));
    throw error;
}

// The document of the file; false (document empty) when it does not parse.
bool ReadDocument(i_file& file, std::unique_ptr<xml_tag>& document, int32_t& line,
                  int32_t& column) {
    line = 0;
    column = 0;
    // A load that reports success but leaves no document counts as a failure too, so a caller that
    // gets true may dereference the document.
    if (LoadXml(document, file, line, column) && document) return true;
    document.reset();
    return false;
}

// The bundle's ".rpm" members into the manager; a bundle that does not open adds nothing.
void LoadBundlePackages(PackageManager& manager) {
    const char* path = Options::PackagesBundle;
    if (path == nullptr || *path == '\0') return;
    // A bundle given that cannot be read is said now, with its reason, before install.xml.
    std::unique_ptr<i_dir> archive(OpenPackagesBundle(path, false));
    manager.LoadRpmFiles(*archive);
}

// Asks whether to delete root's old RPM database after rpm reported a version mismatch.
void AskToDeleteRpmDatabase(const std::string& output) {
    // Output of exactly 313 bytes is shown whole; of 400 bytes the first 313 are shown, followed
    // by the dots.
    std::string shown = output.substr(0, kRpmDbOutputShown);
    if (output.size() > kRpmDbOutputShown) shown += " . . . ";
    const int answer = AskQuestion(MessageToLocal(Common::Msg::NewtMessageTitle), shown.c_str(),
                                   MessageToLocal(Common::Msg::RpmDbDeleteHint), nullptr,
                                   MessageToLocal(Common::Msg::ContinueButton),
                                   MessageToLocal(Common::Msg::SkipButton), 0);
    // Only the answer 0 goes on to the deletion. After any other the database stays and the set-up
    // continues with it.
    if (answer != 0) return;
    struct stat status {};
    // "rm -rf" succeeds on a path that does not exist, so a missing database has to be caught
    // here. lstat does not follow links, so a symbolic link counts as present even when its target
    // is gone.
    if (::lstat(kRootRpmDb, &status) != 0) ThrowFatalText(Common::Msg::RpmDbRemoveFailed);
    // Answers fetched ahead may describe the database that is about to go, so they are dropped
    // before it is deleted.
    DropQueriesAhead();
    Common::RunAndWait(std::string("rm -rf ") + kRootRpmDb + " >/dev/null 2>&1");
}

// rpm must answer a full query; a database left by another rpm version may be deleted.
void CheckRpmDatabase() {
    std::string output;
    // Standard error is merged into the output because the search below needs rpm's complaint, not
    // just its package list. Status 0 passes whatever was printed.
    if (Common::RunAndReadOutput(output, "rpm -aq 2>&1", true) == 0) return;
    if (output.find("DB_VERSION_MISMATCH") == std::string::npos)
        ThrowFatalText(Common::Msg::RpmDbCorrupted);
    AskToDeleteRpmDatabase(output);
}

// Stores the product items of install.xml's root.
void ReadProductInfo(const xml_tag& root, std::map<int, Processor::String>& items) {
    for (const auto& child : root.Children) {
        SAFE_ASSERT(child != nullptr);
        if (!child) continue;
        const auto* item =
            std::find_if(std::begin(kProductItems), std::end(kProductItems),
                         [&](const auto& entry) { return child->Name == entry.first; });
        // Other elements, "feature_def" among them, are not product items; Init reads those
        // itself.
        if (item == std::end(kProductItems)) continue;
        SAFE_ASSERT(child->Text.size() == 1);
        // An element without text makes no item at all, which is not the same as an empty item:
        // for "pdb_installer" the mere presence of the item decides. When an element is repeated,
        // the last one with text wins.
        if (child->Text.empty()) continue;
        items[item->second] = Processor::String::FromUString(child->Text.front());
    }
}

}  // namespace

// The reference lasts until a call with the other flag replaces the instance, so no caller may
// keep it across such a call.
Installer& Installer::Instance(bool uninstall) {
    static std::unique_ptr<Installer> holder;
    if (!holder || holder->uninstall != uninstall) {
        auto fresh = std::make_unique<Installer>(uninstall);
        holder = std::move(fresh);
    }
    return *holder;
}

Installer::Installer(bool uninstallFlag) : uninstall(uninstallFlag) {
    Init();
}

// Defined here because the header only declares InstallContext, and destroying the unique_ptr to
// it needs the complete type.
Installer::~Installer() = default;

void Installer::Init() {
    packageManager = std::make_shared<PackageManager>();
    // dpkg and rpm are asked one question after another below; those that open no rpm database
    // go beside the bundle's load, the one of the system's database after it (the load's own
    // query may be what makes that database).
    QueriesAhead ahead;
    if (HasLinuxFlag(LV_USE_APT_INSTALL)) ahead.Start(RequiredPackageQuery("rpm"), false, true);
    ahead.Start(kRpmVersionQuery, false, false);
    // Asked once and kept, so that both query starts below rest on the same answer.
    const bool choices = RpmChoicesPending();
    if (choices) ahead.Start(kRpmOptionsProbe, true, true);
    LoadBundlePackages(*packageManager);
    // The deep check may delete the system's database first.
    if (choices && !HasLinuxFlag(LV_DEEP_RPMDB_CHECK)) ahead.Start(kSystemRpmDbQuery, true, true);
    packageSets = std::make_unique<PackageSetManager>(*packageManager);

    if (HasLinuxFlag(LV_USE_APT_INSTALL)) {
        try {
            // Only AptError is turned into the fatal text that names RPM; any other exception
            // leaves Init as it is.
            EnsureRpmToolViaApt();
        } catch (const AptError&) {
            FatalError error;
            error.Format("%s", ToolConsent::WithName(Common::Msg::AptInstallFailed, "RPM").c_str());
            throw error;
        }
    }
    // Must follow the APT step, which may have only just installed rpm. The deep check and the RPM
    // method come after it because both need a working rpm.
    if (Common::RunAndWait(kRpmVersionQuery) != 0) ThrowFatalText(Common::Msg::RpmUtilityMissing);
    if (HasLinuxFlag(LV_DEEP_RPMDB_CHECK)) CheckRpmDatabase();

    rpmMethod = std::make_shared<InstallMethodRPM>();

    std::unique_ptr<xml_tag> installXml;
    {
        std::unique_ptr<si_file> file(OpenResource(kInstallXml));
        if (!file) {
            InternalError error(__FILE__, __LINE__);
            error.Format("Cannot read install.xml");
            throw error;
        }
        int32_t line = 0;
        int32_t column = 0;
        if (!ReadDocument(*file, installXml, line, column)) {
            InternalError error(__FILE__, __LINE__);
            error.Format("Cannot read package sets data: error in line %i, column %i", line,
                         column);
            throw error;
        }
    }
    // Has to come before the first GetUninstallDir, which reads the short product name from these
    // items and the pdb flag set just below.
    ReadProductInfo(*installXml, productInfo);
    for (const auto& child : installXml->Children)
        if (child && child->Name == "feature_def") featureNames.insert(child->GetAttributeA("name"));
    pdb = productInfo.count(kProductPdbInstaller) != 0;

    // The transaction shares the manager that already holds the bundle's packages; on uninstall
    // the recorded descriptions are added to that same manager.
    mainTransaction = std::make_unique<InstallTransaction>(packageManager, rpmMethod);
    if (uninstall) {
        std::u16string directory;
        GetUninstallDir(directory);
        const std::string local = Common::ConvertToUtf8(directory);
        UninstallXml records = ReadUninstallXml(local);
        // Three outcomes: a loaded record fills the manager and the transaction, an unparsable one
        // is set aside with a warning, and in any other state the transaction gets nothing from a
        // record and nothing is logged here.
        if (records.state == UninstallXml::State::Loaded) {
            packageManager->LoadDescriptions(*records.root);
            mainTransaction->LoadFromXml(*records.root);
        } else if (records.state == UninstallXml::State::Unparsable) {
            // As a damaged hive: kept aside for whoever repairs the system, and the uninstall
            // removes what rpm and the product's layout show, as without records.
            const int error = SetAsideUninstallXml(local);
            // The temporary string behind the last argument lives until the whole call ends, so
            // its c_str() stays valid while the line is written.
            SetupLog::Warning("%s cannot be read (error in line %i, column %i); %s; the uninstall "
                              "goes on without it",
                              UninstallXmlPath(local).c_str(), records.line, records.column,
                              error == 0 ? "set aside as uninstall.xml.bak"
                                         : ("not set aside: " +
                                            std::string(std::strerror(error))).c_str());
        }
    } else {
        packageSets->Load(*installXml);
    }

    if (HasLinuxFlag(LV_USE_APT_INSTALL))
        secondMethod = std::make_shared<InstallMethodAPT>();
    else if (HasLinuxFlag(LV_USE_YUM_INSTALL))
        secondMethod = std::make_shared<InstallMethodYUM>();
    // APT wins when both flags are set. With neither flag the distribution manager and transaction
    // stay null, so their users must check for that.
    if (secondMethod) {
        distroPackageManager = std::make_shared<PackageManager>();
        distroTransaction =
            std::make_unique<InstallTransaction>(distroPackageManager, secondMethod);
    }

    const ProductInfo current = GetProductInfo();
    SetupLog::Info("This installer product version: %s", PrintProductInfo(current).c_str());
    std::u16string uninstallProgram;
    GetUninstallDir(uninstallProgram);
    uninstallProgram += u"/uninstall";
    // The installed version is looked up through the uninstall program's path, the directory plus
    // "/uninstall": for a short name "agent" it ends in "/agent/uninstall/uninstall", for a pdb
    // installer in "/agent/uninstall.pdb/uninstall".
    const ProductInfo installed = GetInstalledProductInfo(Common::ConvertToUtf8(uninstallProgram));
    SetupLog::Info("Already installed product version: %s", PrintProductInfo(installed).c_str());

    std::set<std::string> installedNames;
    // Without an installed product the records are not read and the context gets an empty set of
    // names.
    if (installed.edition != AB_NONE) installedNames = GetInstalledPackagesList();
    installContext = std::make_unique<InstallContext>(installed, installedNames, current,
                                                      Options::RemoteInstall);
}

// Appends without clearing, so a caller that wants the bare path must pass an empty string.
void Installer::GetUninstallDir(std::u16string& text) const {
    text += Common::ConvertFromUtf8(GetBrandDir());
    text += u"/";
    const auto item = productInfo.find(kProductShort);
    if (item != productInfo.end()) text += item->second.ToUString();
    text += u"/uninstall";
    if (pdb) text += u".pdb";
}

i_file* Installer::OpenUninstallXml() const {
    std::u16string directory;
    GetUninstallDir(directory);
    return OpenUninstallXmlOf(directory);
}

// The caller owns the returned file. The directory should be absolute, since the path is opened
// through the current directory's object.
i_file* OpenUninstallXmlOf(const std::u16string& directory) {
    const std::u16string path = directory + u"/" + kUninstallXml;
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    if (!current) return nullptr;
    return current->OpenI(path.c_str(), false);
}

std::string SubstituteOnePlaceholder(const std::string& text, const std::string& value) {
    return Common::SubstitutePlaceholders(text, {value});
}

std::set<std::string> GetInstalledPackagesList() {
    std::vector<std::string> directories;
    CollectUninstallDirs(directories);
    std::set<std::string> names;
    // Each record gets a manager of its own, gone at the end of its turn; the names are copied out
    // as UTF-8 before that. A directory whose record cannot be opened is passed over silently, one
    // that does not parse is logged, and neither stops the others.
    for (const std::string& directory : directories) {
        std::unique_ptr<i_file> file(OpenUninstallXmlOf(Common::ConvertFromUtf8(directory)));
        if (!file) continue;
        std::unique_ptr<xml_tag> record;
        int32_t line = 0;
        int32_t column = 0;
        if (!ReadDocument(*file, record, line, column)) {
            SetupLog::Warning("GetInstalledPackagesList: failed to parse uninstall.xml in %s.",
                              directory.c_str());
            continue;
        }
        PackageManager recorded;
        recorded.LoadDescriptions(*record);
        for (PackageImpl* package : recorded.packages)
            names.insert(Common::ConvertToUtf8(package->GetName().ToUString()));
    }
    std::string line;
    // Each name is followed by a space, so two names are logged as "<a b >" and none as "<>".
    for (const std::string& name : names) line += name + " ";
    SetupLog::Info("Already installed packages: <%s>", line.c_str());
    return names;
}
