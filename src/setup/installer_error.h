#pragma once

// The installer's own exceptions, apart from the core's Common::Error: an Error carries a
// finished description in the terminal's code page, formatted once (and logged at error level
// while it is formatted) on a local object whose copy is then thrown. Copies share the
// description, so it stays valid whichever copy outlives the others.
//
//     FatalError error;
//     error.Format("Options '%s' and '%s' are mutually exclusive.", first, second);
//     throw error;
//
// Outside text (paths, tool output, error texts) is always an argument of "%s", never the format.

#include <cstdint>
#include <memory>
#include <string>

// An installer error; caught as such it is an ordinary failure of the run.
class Error {
  public:
    // The largest description with its NUL; longer texts are cut.
    static constexpr size_t kDescriptionSize = 4096;

    // An error without description.
    Error() = default;
    virtual ~Error();
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;

    // Logs the message as one error line and keeps it (cut to 4095 bytes) as the description.
    // A second call is reported as the assertion "descr == 0" and changes nothing.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same with a catalogue text as the format, first converted to the terminal code page;
    // when that gives no text the description is empty and nothing is logged.
    void FormatText(const char16_t* format, ...);

    // The description, "" before Format.
    const char* Description() const { return description_ ? description_.get() : ""; }
    // True once Format or FormatText has run.
    bool HasDescription() const { return description_ != nullptr; }

  protected:
    // False (and the assertion reported at the line) when a description is set already.
    bool CheckUnformatted(int line) const;
    // Makes an empty buffer of kDescriptionSize bytes the description and returns it.
    char* NewDescription();

  private:
    std::shared_ptr<char[]> description_;
};

// The run cannot go on.
class FatalError : public Error {
  public:
    FatalError() = default;
    ~FatalError() override;
    FatalError(const FatalError&) = default;
    FatalError& operator=(const FatalError&) = default;
};

// An internal inconsistency; the description starts with the raiser's location.
class InternalError : public FatalError {
  public:
    InternalError(const char* file, int32_t line);
    ~InternalError() override;
    InternalError(const InternalError&) = default;
    InternalError& operator=(const InternalError&) = default;

    // "Internal error at <file>:<line>: " and the message, cut to 4095 bytes, as the
    // description, then logged whole at error level. A second call is reported as "descr == 0".
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const std::string& File() const { return file_; }
    int32_t Line() const { return line_; }

  private:
    std::string file_;
    int32_t line_;
};

// A named member of the installer's data or resources is missing.
class NoResourceError : public FatalError {
  public:
    NoResourceError() = default;
    ~NoResourceError() override;
    NoResourceError(const NoResourceError&) = default;
    NoResourceError& operator=(const NoResourceError&) = default;
};

// Ends the run quietly with this exit status.
// The end of the run with its exit status and no result in the report, by the driver's one path
// of endings (so what was stopped is started again): the container lacks a member it needs.
class QuietExit {
  public:
    explicit QuietExit(int32_t code) : code_(code) {}
    int32_t Code() const { return code_; }

  private:
    int32_t code_;
};

class ExitError {
  public:
    explicit ExitError(int32_t code) : code_(code) {}
    virtual ~ExitError();
    ExitError(const ExitError&) = default;
    ExitError& operator=(const ExitError&) = default;

    int32_t Code() const { return code_; }

  private:
    int32_t code_;
};
