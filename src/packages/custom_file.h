#pragma once

// Files that an install transaction places outside the packages and that every uninstall
// removes again: a plain custom file only makes sure its directory exists (read back from the
// uninstall records, its only work is removal), a resource file is a member of the program's
// archive written into the directory, an executable file is a copy of a program without its
// excluded sections. Process throws FileError; Remove never fails.

#include <memory>

#include "files/xml.h"
#include "setup/installer_error.h"
#include "text/string.h"

// A failure of the installer's own local work.
class LocalError : public Error {
  public:
    LocalError() = default;
    ~LocalError() override;
    LocalError(const LocalError&) = default;
    LocalError& operator=(const LocalError&) = default;
};

// A file that could not be placed.
class FileError : public LocalError {
  public:
    FileError() = default;
    ~FileError() override;
    FileError(const FileError&) = default;
    FileError& operator=(const FileError&) = default;
};

class CustomFile {
  public:
    CustomFile(Processor::String dir, Processor::String name);
    virtual ~CustomFile();
    CustomFile(const CustomFile&) = delete;
    CustomFile& operator=(const CustomFile&) = delete;

    // Makes sure the directory exists (with its parents); throws FileError "Cannot open dir: %s"
    // only when no directory object can be made. A directory that cannot be created is left
    // to the kinds that write into it.
    virtual void Process();
    // Deletes the file GetName from the directory; a missing file or directory is silent.
    virtual void Remove();
    // The directory.
    virtual Processor::String GetDir() const { return dir; }
    // The name under which the file stands in the directory.
    virtual Processor::String GetName() const { return name; }

    // A new "custom-file" element with the attributes "dir" and "name" (GetName).
    std::unique_ptr<xml_tag> ToXml() const;

  protected:
    Processor::String dir;
    Processor::String name;
};

// A member of the program's archive written into the directory.
class CustomFileResource : public CustomFile {
  public:
    // The member name, and the name of the written file (empty: the member's own).
    CustomFileResource(Processor::String directory, Processor::String memberName,
                       Processor::String targetName);
    ~CustomFileResource() override;

    // Writes the member (mode 0644, replacing an older file). Throws FileError "Data file %s not
    // found", "Cannot open dir: %s" or "Cannot write the file %s: %s" with the written path and
    // the system's reason (also when the member cannot be read whole); the old file stays.
    void Process() override;
    // targetName, or the member's name when it is empty.
    Processor::String GetName() const override;

  private:
    Processor::String targetName;
};

// A copy of an executable without its sections flagged for exclusion.
class CustomFileExec : public CustomFile {
  public:
    CustomFileExec(Processor::String directory, Processor::String copyName);
    ~CustomFileExec() override;

    // The path of the program to copy; not taken over, it must outlive Process.
    void SetSourcePath(const char* path) { sourcePath = path; }

    // Writes the copy (mode 0755) as dir/name. A source that does not exist writes nothing and
    // is not an error; one that cannot be opened as a 64-bit ELF file, or a copy that cannot be
    // written completely, throws FileError "Cannot copy the program %s to %s: %s" with the
    // source, the target and the system's reason; the old copy then stays.
    void Process() override;

  private:
    const char* sourcePath = nullptr;
};

// A new plain custom file from a "custom-file" element (absent attributes give empty texts).
std::unique_ptr<CustomFile> CreateCustomFile(const xml_tag& element);
