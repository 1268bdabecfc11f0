/*
 * Picks the kernel interface for a firmware variable and drives it through the virtual Obtain and
 * Save. Writing and removing set the data and the loaded mark before Save, which refuses a
 * variable that is not loaded. The remaining helpers build file names and errors.
 */
#include "kmod/uefi_variable.h"

#include <algorithm>
#include <utility>

#include "core/catalogue.h"
#include "kmod/uefi_variable_evfs.h"
#include "kmod/uefi_variable_sysfs.h"
#include "text/substitution_format.h"

namespace Uefi {

const Common::Guid kEfiGlobalVariableGuid = [] {
    Common::Guid guid{};
    // A failed parse gives the all-zero GUID, not a partly filled one.
    if (!Common::GuidFromString(guid, "8be4df61-93ca-11d2-aa0d-00e098032b8c")) guid = {};
    return guid;
}();

Variable::Variable(const Common::Guid& guid, std::u16string name, uint64_t attributes)
    : guid_(guid), name_(std::move(name)), attributes_(attributes) {}

Variable::~Variable() = default;

std::shared_ptr<Variable> CreateVariable(const Common::Guid& guid, const std::u16string& name,
                                         uint8_t unused, uint64_t attributes) {
    (void)unused;
    if (Linux::IsEfivarfsPresent()) return std::make_shared<LinuxVariableEvfs>(guid, name, attributes);
    return std::make_shared<LinuxVariable>(guid, name, attributes);
}

Common::Error ReadVariable(Variable& variable, const uint8_t*& data, size_t& size) {
    data = nullptr;
    size = 0;
    Common::Error error = variable.Obtain();
    if (!error.IsSuccess()) return error;
    // Points into the variable's own buffer, so it is valid only until the data changes or the
    // variable is destroyed.
    data = variable.GetData().data();
    size = variable.GetData().size();
    return error;
}

Common::Error WriteVariable(Variable& variable, const uint8_t* data, size_t size) {
    // Null data counts as zero bytes whatever size says, which makes the save a removal. The bytes
    // must not come from this variable's own buffer, such as a pointer from ReadVariable.
    variable.data_.assign(data, data + (data ? size : 0));
    variable.loaded_ = true;
    return variable.Save();
}

Common::Error RemoveVariable(Variable& variable) {
    variable.data_.clear();
    variable.loaded_ = true;
    return variable.Save();
}

bool VariableExists(Variable& variable) {
    // A successful check leaves the content loaded, so a later ReadVariable reuses it.
    return variable.Obtain().Code() != kErrorNotFound;
}

std::u16string MakeVariableFileName(const std::u16string& name, const Common::Guid& guid) {
    std::string text = Common::GuidToString(guid);
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::u16string fileName = name;
    fileName += u'-';
    // The GUID text is ASCII, so each char widens to one UTF-16 unit.
    fileName.append(text.begin(), text.end());
    return fileName;
}

Common::Error MakeVariableError(uint32_t code, Common::MessageId text,
                                const std::u16string& argument, Common::ErrorLocation location) {
    Fdisk::Markup markup(Common::GetMessageText(text));
    markup.AddArgument(argument);
    return Common::Error(code, markup.Text().c_str(), location);
}

Common::Error WithCause(Common::Error error, const Common::Error& cause) {
    // A success value is not chained.
    if (!cause.IsSuccess()) error.SetCause(cause);
    return error;
}

}  // namespace Uefi
