/*
 * Builds one table of class metadata before main and hands it out read-only. Register turns each
 * name list into a module entry, giving every class a trait list of its own with an "Is" trait
 * that repeats the class name. Reaching "Connectivity::Logon" also fills a separate table with the
 * traits of that class's fields. The constructor fixes the order of modules, and the destructor
 * undoes everything backwards. The two Detail functions return references into the single
 * g_registry, so what they give stays valid until exit.
 */
#include "por/serialization_metadata.h"

#include <iterator>
#include <span>

namespace Serialization {
namespace {

// The registered classes of each registration module, in registration order.
// Configuration management.
constexpr const char* kConfigurationManagementClasses[] = {
    "Connectivity::Logon",
    "ConfigurationManagement::TraceConfiguration",
    "ConfigurationManagement::SnmpTraceConfiguration",
    "ConfigurationManagement::EventTraceConfiguration",
    "ConfigurationManagement::CommonNotifyConfiguration",
    "ConfigurationManagement::RebootSysinfoConfiguration",
    "ConfigurationManagement::ErrorConfiguration",
    "ConfigurationManagement::EmailNotifyConfiguration",
    "ConfigurationManagement::NotificationConfiguration",
    "ConfigurationManagement::DisasterRecoveryPlanConfiguration",
    "ConfigurationManagement::ArchiveProtectionConfiguration",
    "ConfigurationManagement::CompressionLevelConfiguration",
    "ConfigurationManagement::BackupErrorConfiguration",
    "ConfigurationManagement::FileSecurityConfiguration",
    "ConfigurationManagement::ArchiveFileSecurityConfiguration",
    "ConfigurationManagement::PriorityConfiguration",
    "ConfigurationManagement::SnapshotStorageConfiguration",
    "ConfigurationManagement::LvmSnapshotsConfiguration",
    "ConfigurationManagement::VolumeConfiguration",
    "ConfigurationManagement::IntermediateLocationConfiguration",
    "ConfigurationManagement::IncrementalBackupConfiguration",
    "ConfigurationManagement::ArchiveSplittingConfiguration",
    "ConfigurationManagement::MediaComponentsConfiguration",
    "ConfigurationManagement::FtpConnectionConfiguration",
    "ConfigurationManagement::EjectingRules",
    "ConfigurationManagement::AdditionalBackupConfiguration",
    "ConfigurationManagement::AdditionalRestoreConfiguration",
    "ConfigurationManagement::VMPowerManagementConfiguration",
    "ConfigurationManagement::SpeedConfiguration",
    "ConfigurationManagement::CommandConfiguration",
    "ConfigurationManagement::PrePostCommandConfiguration",
    "ConfigurationManagement::FileLevelBackupSnapshotConfiguration",
    "ConfigurationManagement::SchedulerTaskStartConditions",
    "ConfigurationManagement::SchedulerTaskFailureHandling",
    "ConfigurationManagement::ExclusionsInfo",
    "ConfigurationManagement::InitialSeedingConfiguration",
    "ConfigurationManagement::ProxyServerConfiguration",
    "ConfigurationManagement::GeneralOnlineBackupConfiguration",
    "ConfigurationManagement::OnlineBackupConfiguration",
    "ConfigurationManagement::SimultaneousBackupsConfiguration",
    "ConfigurationManagement::BackupCatalogingConfiguration",
    "ConfigurationManagement::ForensicConfiguration",
    "ConfigurationManagement::OneClickRecoveryConfiguration",
    "ConfigurationManagement::DiskBackupConfiguration",
    "ConfigurationManagement::VMSnapshotConfiguration",
    "ConfigurationManagement::VMBackupConfiguration",
    "ConfigurationManagement::DolvexBackupConfiguration",
    "ConfigurationManagement::NoBackupForXDaysAlert",
    "ConfigurationManagement::AlertsConfiguration",
    "ConfigurationManagement::TapeDevice",
    "ConfigurationManagement::MultistreamingOptions",
    "ConfigurationManagement::MultiplexingOptions",
    "ConfigurationManagement::TapeBackupConfiguration",
    "ConfigurationManagement::SchedulingConfiguration",
    "ConfigurationManagement::TaskExecutionWindowConfiguration",
    "ConfigurationManagement::TaskExecutionWindowPreset",
    "ConfigurationManagement::TaskExecutionWindowTimetableItem",
    "ConfigurationManagement::TaskExecutionWindowConfigurationEx",
    "ConfigurationManagement::CdpConfiguration",
    "ConfigurationManagement::BackupConfiguration",
    "ConfigurationManagement::DiskRestoreConfiguration",
    "ConfigurationManagement::FileRestoreConfiguration",
    "ConfigurationManagement::RestoreConfiguration",
    "ConfigurationManagement::BehaviorConfiguration",
    "ConfigurationManagement::ProtectionConfiguration",
    "ConfigurationManagement::RetentionsConfiguration",
    "ConfigurationManagement::GeneralProtectionConfiguration",
    "ConfigurationManagement::GeneralConfiguration",
    "ConfigurationManagement::SyncConfiguration",
    "ConfigurationManagement::WolProxyConfiguration",
    "ConfigurationManagement::CustomerExperienceConfiguration",
    "ConfigurationManagement::CentralizedConfiguration",
    "ConfigurationManagement::MachineManagementConfiguration",
    "ConfigurationManagement::SimultaneousBackupsLimitsConfiguration",
    "ConfigurationManagement::ManagedMachineConfiguration",
    "ConfigurationManagement::StorageServerConfiguration",
    "ConfigurationManagement::KisraReportingConfiguration",
    "ConfigurationManagement::KisraConfiguration",
    "ConfigurationManagement::ApplianceDeploymentParams",
    "ConfigurationManagement::InstanceBinding",
    "ConfigurationManagement::ApplianceBindingParams",
    "ConfigurationManagement::ApplianceDeploymentConfiguration",
    "ConfigurationManagement::ApplianceBindingConfiguration",
    "ConfigurationManagement::VMwareEsxConfiguration",
    "ConfigurationManagement::VMwareEsxRegistry",
    "ConfigurationManagement::VMCentralizedConfiguration",
    "ConfigurationManagement::VMConfiguration",
    "ConfigurationManagement::HciConfiguration",
    "ConfigurationManagement::HciRegistry",
    "ConfigurationManagement::HciVmConfiguration",
    "ConfigurationManagement::ScaleConfiguration",
    "ConfigurationManagement::ScaleRegistry",
    "ConfigurationManagement::ScaleVmConfiguration",
    "ConfigurationManagement::OVirtConfiguration",
    "ConfigurationManagement::OVirtRegistry",
    "ConfigurationManagement::OVirtVmConfiguration",
    "ConfigurationManagement::VeilConfiguration",
    "ConfigurationManagement::VeilRegistry",
    "ConfigurationManagement::VeilVmConfiguration",
    "ConfigurationManagement::NutanixConfiguration",
    "ConfigurationManagement::NutanixRegistry",
    "ConfigurationManagement::NutanixVmConfiguration",
    "ConfigurationManagement::RetentionLimit",
    "ConfigurationManagement::NoCleanupRetentionRules",
    "ConfigurationManagement::SimpleCleanupRetentionRules",
    "ConfigurationManagement::GfsRetentionRules",
    "ConfigurationManagement::RetentionRulesConfiguration",
    "ConfigurationManagement::AcceptedAlertsCleanup",
    "ConfigurationManagement::InactiveAlertsAcceptance",
    "ConfigurationManagement::AlertCleanupRules",
    "ConfigurationManagement::ImmediateAlertsNotification",
    "ConfigurationManagement::AlertsReportNotification",
    "ConfigurationManagement::AlertEmailNotification",
    "ConfigurationManagement::AlertTimeBasedOption",
    "ConfigurationManagement::AlertConfiguration",
    "ConfigurationManagement::InactivitySettings",
    "ConfigurationManagement::ReplicationConfiguration",
    "ConfigurationManagement::DiskManagementConfiguration",
    "ConfigurationManagement::KirnetConfiguration",
    "ConfigurationManagement::ConfigurationSavedEventData",
    "ConfigurationManagement::ActivityRetentionConfiguration",
    "ConfigurationManagement::CatalogConfiguration",
    "ConfigurationManagement::RestoreWarning",
};

// Schedule management.
constexpr const char* kScheduleManagementClasses[] = {
    "ScheduleManagement::TimeOfDay",
    "ScheduleManagement::Date",
    "ScheduleManagement::RepeatDuringDay",
    "ScheduleManagement::DailyCalendar",
    "ScheduleManagement::WeeklyCalendar",
    "ScheduleManagement::MonthlyDate",
    "ScheduleManagement::MonthlyDayOfWeek",
    "ScheduleManagement::MonthlyPeriodicDatePeriodic",
    "ScheduleManagement::MonthlyPeriodicDateMask",
    "ScheduleManagement::MonthlyPeriodicDayOfWeek",
    "ScheduleManagement::MonthlyMaskDatePeriodic",
    "ScheduleManagement::LogonAlarm",
    "ScheduleManagement::LogoffAlarm",
    "ScheduleManagement::TimeDistributionParameters",
    "ScheduleManagement::TimeAlarm",
    "ScheduleManagement::StartupAlarm",
    "ScheduleManagement::ShutdownAlarm",
    "ScheduleManagement::RebootAlarm",
    "ScheduleManagement::PowerOffAlarm",
    "ScheduleManagement::SpaceChangeAlarm",
    "ScheduleManagement::TimeSinceTaskFinishedAlarm",
    "ScheduleManagement::TimeSinceLastPolicyBackupAlarm",
    "ScheduleManagement::OnceAlarm",
    "ScheduleManagement::DeviceChangedAlarm",
    "ScheduleManagement::ApplicationInstallAlarm",
    "ScheduleManagement::EventLogMessageAlarm",
    "ScheduleManagement::CustomAlarm",
    "ScheduleManagement::OnceADayCondition",
    "ScheduleManagement::AllUsersIdleCondition",
    "ScheduleManagement::DestinationAvailableCondition",
    "ScheduleManagement::TimeIntervalCondition",
    "ScheduleManagement::AllLoggedOffCondition",
    "ScheduleManagement::TimeSinceLastPolicyBackupCondition",
    "ScheduleManagement::OnceInLifeCondition",
    "ScheduleManagement::PowerCablePluggedInCondition",
    "ScheduleManagement::NotOnMeteredConnectionCondition",
    "ScheduleManagement::NotOnBannedWiFiCondition",
    "ScheduleManagement::OnAllowedWiFiCondition",
    "ScheduleManagement::BatteryLevelEnoughCondition",
    "ScheduleManagement::DevicePresentCondition",
    "ScheduleManagement::OnlineCondition",
    "ScheduleManagement::IPRangesMatchedCondition",
    "ScheduleManagement::Schedule",
    "ScheduleManagement::Capabilities",
};

// Common time types.
constexpr const char* kCommonTimeTypeClasses[] = {
    "Common::TimePeriod",
    "Common::TimeInterval",
};

// Credentials.
constexpr const char* kCredentialClasses[] = {
    "Common::Credentials",
    "AccessManagement::Logon",
};

// Copied into the list of each field named in RegisterLogonFields. Being constexpr, it and the
// name lists above are ready before the constructor of g_registry runs, whatever the order of
// dynamic initialisation.
constexpr MetaInfoTrait kObscured = {"Obscured", "NilValue", ""};

// The registry of the whole process: built during static initialisation, module by module in
// start-up order, and released at exit in the reverse order of construction.
class Registry {
  public:
    // The order of these calls is the order of Modules(), so Modules()[0] is configuration
    // management and its classes[0] is "Connectivity::Logon". The destructor counts on that
    // position when it decides when to clear the field table; a module placed before this one, or
    // a class before that one, would shift the clearing away from its mirror image.
    Registry() {
        Register("Configuration management", kConfigurationManagementClasses);
        Register("Schedule management", kScheduleManagementClasses);
        Register("Common time types", kCommonTimeTypeClasses);
        Register("Credentials", kCredentialClasses);
    }
    // std::vector does not promise the order in which it destroys its elements, so the loops fix
    // it. They run from the last module to the first and from the last class to the first:
    // "AccessManagement::Logon", "Common::Credentials", "Common::TimeInterval", and so on until
    // "Connectivity::Logon".
    ~Registry() {
        for (auto m = modules_.rbegin(); m != modules_.rend(); ++m) {
            // The condition inside holds once, for the first module with one class left. At that
            // moment "Connectivity::Logon" is the only class remaining, so its field table goes
            // just before the class, as it was made just after it.
            while (!m->classes.empty()) {
                // The field table was built right after the first class's traits.
                if (m == std::prev(modules_.rend()) && m->classes.size() == 1) logonFields_.clear();
                m->classes.pop_back();
            }
        }
    }
    // A copy would run the same teardown a second time and break the rule of one registry per
    // process. Declaring these also suppresses the implicit move operations.
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    const std::vector<Detail::RegistrationModule>& Modules() const { return modules_; }
    const FieldTraits& LogonFields() const { return logonFields_; }

  private:
    // The span carries the array's length, so a name added to one of the lists is registered with
    // no count to update. Duplicates are not filtered: a name listed twice gets two entries. An
    // empty list would still give a module entry, without classes.
    void Register(const char* module, std::span<const char* const> classes) {
        // The reference is valid only until the next emplace_back, which may move the modules to
        // new storage. Register is finished with it by then; do not keep it across calls.
        Detail::RegistrationModule& entry = modules_.emplace_back();
        entry.name = module;
        entry.classes.reserve(classes.size());
        for (const char* name : classes) {
            // The list is allocated first and then handed to its only owner.
            ClassTraits traits(new TraitList());
            // For "Common::TimePeriod" this yields {"Is", "StringValue", "Common::TimePeriod"}. It
            // is the first trait in the list, and the only one added here.
            traits->push_back({"Is", "StringValue", name});
            // The list has to be complete before this move, because traits no longer owns it
            // afterwards.
            entry.classes.push_back({name, std::move(traits)});
            // Compares the full text, so "AccessManagement::Logon" in the credentials list does
            // not match. The call comes after the class entry is stored, the order that the
            // destructor reverses.
            if (std::strcmp(name, "Connectivity::Logon") == 0) RegisterLogonFields();
        }
    }

    // Every field gets a list of its own, even where two fields carry equal traits.
    void RegisterLogonFields() {
        for (const char* field : {"User", "Password"}) {
            // Creates the entry and gives it a new empty list; without this step the find below
            // would return end(). An existing entry would get a fresh list, so repeating the
            // registration would not pile up traits.
            logonFields_[field] = std::make_shared<TraitList>();
            // Appends a copy of kObscured, so "User" and "Password" each end up with exactly one
            // trait.
            logonFields_.find(field)->second->push_back(kObscured);
        }
    }

    std::vector<Detail::RegistrationModule> modules_;
    FieldTraits logonFields_;
};

// The sole instance. Being const it is not changed between its constructor and destructor, which
// may both still write to it. An exception during its construction, such as a failed allocation,
// ends the process through std::terminate, since no handler can surround it.
const Registry g_registry;

}  // namespace

// Must not be called from the initialiser of a static object in another source file, because
// g_registry may not be constructed yet; the same holds for destructors that run after it is gone.
const std::vector<Detail::RegistrationModule>& Detail::GetRegistrationModules() {
    return g_registry.Modules();
}

// Holds entries for "User" and "Password" only, so a lookup has to be tested against end(). The
// map is const but its values point to changeable lists, and a change made through them is seen by
// the whole process.
const FieldTraits& Detail::GetLogonFieldTraits() {
    return g_registry.LogonFields();
}

}  // namespace Serialization
