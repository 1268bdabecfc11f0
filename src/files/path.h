#pragma once

// Small path helpers of the setup program: joining and splitting UTF-16 paths ("/" is the only
// separator), checking whether an entry or directory exists, the status of an entry, and a walk
// over a directory with a callback. They reach the file system only through the file layer,
// starting from OpenCurrentDir, and throw Common::Error records of the file utilities (facility
// 0x25E) that carry the parameter "path" and the file layer's error as cause. They keep no
// state and may run on any thread.

#include <functional>
#include <string>

namespace FileUtils {

// first, then "/" unless first ends in "/" (an empty first gives "/"), then second.
std::u16string JoinPath(const std::u16string& first, const std::u16string& second);

// The part of path before its last "/"; the whole path without "/", empty when the only "/" is
// the first character.
std::u16string GetParentPath(const std::u16string& path);

// The path in the platform's form: on this platform an unchanged copy.
std::u16string MakeNativePath(const std::u16string& path);

// The status of an existing entry.
struct PathStatus {
    std::u16string fullPath;       // directoryPath followed by name
    std::u16string directoryPath;  // the holding directory's path, ending in "/"
    std::u16string name;           // the entry's name as the file system reports it
};

// The status of the entry at path (relative paths start at the working directory); throws
// 0x25E0002 "Cannot stat file." with the file layer's error as cause when it cannot be read.
PathStatus StatFile(const std::u16string& path);

// True when path names an existing directory (or a link to a readable one); false when it or a
// parent is missing or it is not a directory; throws 0x25E0003 "Cannot stat directory." for
// any other failure.
bool DirectoryExist(const std::u16string& path);

// True when path names an existing entry of any kind; false when it or a parent is missing;
// throws 0x25E0002 "Cannot stat file." for any other failure.
bool FileExist(const std::u16string& path);

// Called with an entry's name and full path; returns true to stop the walk.
using WalkCallback = std::function<bool(const std::u16string& name, const std::u16string& path)>;

// Calls callback for every regular file of the directory, in the order the system lists them:
// with recurse also for those of its subdirectories (whose links are then never followed), with
// followLinks also for every link to a regular file, under the target's name and path.
// Directories themselves are never passed. True when the callback stopped the walk, false when
// it ran to its end; throws 0x25E0005 "Cannot enumerate directory." (also for a Common::Error
// thrown by the callback).
bool EnumerateFilesInDirectory(const std::u16string& directory, const WalkCallback& callback,
                               bool recurse, bool followLinks);

}  // namespace FileUtils
