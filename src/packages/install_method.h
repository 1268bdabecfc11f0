#pragma once

// The back-end through which the setup program installs, removes and looks up packages with
// one system package tool: the rpm method (install_method_rpm.h) for the product's own
// packages, the APT and YUM methods for the distribution packages the product needs. A failed
// rpm run throws TransactionError carrying rpm's error output.

#include <cstdio>
#include <memory>
#include <string>

#include "setup/installer_error.h"

class Package;
class rpmProgress;

class InstallMethod {
  public:
    InstallMethod() = default;
    InstallMethod(const InstallMethod&) = delete;
    InstallMethod& operator=(const InstallMethod&) = delete;

    // Installs the package, reporting to progress when given (may be null); dependenciesMet
    // (may be null) points at the transaction's flag that a requirement was found installed
    // only under its "()(64bit)" name. Throws the method's error on failure.
    virtual void Install(Package* package, rpmProgress* progress, bool* dependenciesMet) = 0;
    // Removes the package; throws the method's error on failure.
    virtual void Remove(Package* package) = 0;
    // Whether the system already provides the package or capability name. Never throws.
    virtual bool IsInstalled(const std::string& name) = 0;
    virtual ~InstallMethod();
    // Makes the package database ready.
    virtual void PrepareDatabase() = 0;
};

// Rpm failed; the stream holds its error output, rewound to its start. The description stays
// empty; the stream is not closed by the exception: whoever catches it reads and closes it.
class TransactionError : public Error {
  public:
    explicit TransactionError(FILE* stream) : stream_(stream) {}
    ~TransactionError() override;
    TransactionError(const TransactionError&) = default;
    TransactionError& operator=(const TransactionError&) = default;

    FILE* Stream() const { return stream_; }

  private:
    FILE* stream_;
};
