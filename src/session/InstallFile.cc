#include "session/InstallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "session/HandshakeIo.h"
#include "session/OpenFile.h"
#include "session/ServerNames.h"

namespace {

constexpr mode_t EXECUTABLE_MODE = 0744;
constexpr mode_t CERTIFICATE_MODE = 0600;  // holds the client's private key
constexpr mode_t FILE_MODE = 0644;

void RecordUpdateFailure(RunContext& run) {
  run.SetError("Brisolt client failed to update a file.",
               "Please close all Brisolt windows and try again.", /*force=*/true,
               /*clientUpdated=*/true, 0);
}

bool WriteAllBytes(int fd, const std::string& contents) {
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes the rename just done survive a crash: the folder's entry is what changed.
void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes contents into a fresh temporary file at temp: never through a link or an old file of
// that name. False after its ERROR line and the pending error; no temp file is left then.
bool WriteTemporary(RunContext& run, const std::string& name, const std::string& contents,
                    const std::string& temp) {
  // An earlier run may have left one: the name is removed, whatever it points to.
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
    RUN_LOG_DEBUG(run, "Could not remove " << temp << ": " << strerror(errno));
  }
  mode_t mode = FILE_MODE;
  if (name == CLIENT_EXECUTABLE_NAME) {
    mode = EXECUTABLE_MODE;
  } else if (name == CLIENT_CERTIFICATE_NAME) {
    mode = CERTIFICATE_MODE;
  }
  // Made with its final mode: the private key must never be readable by others, not even
  // while it is written. The umask can only narrow it here; the fchmod below sets it exactly.
  OpenFile file(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) {
    RUN_LOG_ERROR(run, "Could not open file " << temp << " for writing.  Aborting.");
    RecordUpdateFailure(run);
    return false;
  }
  if (!WriteAllBytes(file.get(), contents) || fsync(file.get()) != 0) {
    RUN_LOG_ERROR(run, "Failed to write entire file " << temp << " to disk.  Aborting.");
    RecordUpdateFailure(run);
    unlink(temp.c_str());
    return false;
  }
  RUN_LOG_INFO(run, "Wrote file " << temp << " to disk with size " << contents.size() << " bytes.");
  if (mode == EXECUTABLE_MODE) {
    RUN_LOG_INFO(run, "Setting user executable permissions on client download.");
  }
  // Set explicitly: the umask must not decide what the file becomes.
  if (fchmod(file.get(), mode) != 0) {
    if (mode == EXECUTABLE_MODE) {
      RUN_LOG_ERROR(run, "Failed to set bqcli executable.  Aborting.");
    } else {
      RUN_LOG_ERROR(run, "Failed to set the mode of " << temp << ": " << strerror(errno));
    }
    RecordUpdateFailure(run);
    unlink(temp.c_str());
    return false;
  }
  if (!file.Close()) {
    RUN_LOG_ERROR(run, "Failed to write entire file " << temp << " to disk.  Aborting.");
    RecordUpdateFailure(run);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Keeps the old target as backup. With a hard link the target stays where it is; where none
// can be made the target is moved away (*movedAway). True when there is nothing to keep.
bool KeepBackup(RunContext& run, const std::string& target, const std::string& backup,
                bool* movedAway) {
  *movedAway = false;
  RUN_LOG_INFO(run, "Renaming " << target << " to " << backup << " so it can be replaced.");
  struct stat info {};
  int error = 0;
  if (lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;  // a folder is never replaced by a file
  } else if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
    error = errno;
  } else if (link(target.c_str(), backup.c_str()) == 0) {
    return true;
  } else if (errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP) {
    // No hard links here: the two renames, with the move back on failure.
    if (rename(target.c_str(), backup.c_str()) == 0) {
      *movedAway = true;
      return true;
    }
    error = errno;
  } else {
    error = errno;
  }
  RUN_LOG_ERROR(run, "Failed to rename " << target << " to " << backup << " (" << error << ")");
  RUN_LOG_INFO(run, "cwd is " << CurrentDirectory());
  return false;
}

}  // namespace

std::string SiblingPath(const std::string& path, const std::string& suffix) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  const bool dotInName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const size_t at = dotInName ? dot : path.size();
  return path.substr(0, at) + suffix + path.substr(at);
}

bool InstallFile(RunContext& run, const std::string& name, const std::string& contents,
                 const std::string& directory, const SignatureReport& report) {
  RUN_LOG_INFO(run, "Processing incoming file: " << name << " into: " << directory);
  if (!IsNameInsideFolder(name)) {
    RUN_LOG_ERROR(
        run, "Refusing file name \"" << name << "\": it must stay inside " << directory << ".");
    RecordUpdateFailure(run);
    return false;
  }
  if (name == CLIENT_EXECUTABLE_NAME && contents.empty()) {
    RUN_LOG_ERROR(run, "Refusing an empty client executable.");
    RecordUpdateFailure(run);
    return false;
  }
  const std::string target = directory + name;
  const std::string temp = SiblingPath(target, "_tmp");
  const std::string backup = SiblingPath(target, "_prev");
  if (name.find('/') != std::string::npos) {
    std::error_code ignored;  // a folder that cannot be made shows as the temp file's failure
    std::filesystem::create_directories(target.substr(0, target.rfind('/')), ignored);
  }

  if (!WriteTemporary(run, name, contents, temp)) return false;
  if (report && !report(name, temp)) {
    unlink(temp.c_str());
    return false;
  }
  bool movedAway = false;
  if (!KeepBackup(run, target, backup, &movedAway)) {
    RecordUpdateFailure(run);
    unlink(temp.c_str());
    return false;
  }

  RUN_LOG_INFO(run, "Renaming " << temp << " to " << target << ".");
  if (rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    RUN_LOG_ERROR(run, "Failed to rename " << temp << " to " << target << " (" << error << ")");
    RUN_LOG_INFO(run, "cwd is " << CurrentDirectory());
    RecordUpdateFailure(run);
    if (movedAway && rename(backup.c_str(), target.c_str()) != 0) {
      RUN_LOG_ERROR(run, "Failed to rename " << backup << " to " << target << " (" << errno << ")");
      RUN_LOG_ERROR(run, "Application will need to be reinstalled");
    }
    unlink(temp.c_str());
    return false;
  }
  SyncFolderOf(target);
  RUN_LOG_INFO(run, "Successfully replaced file: " << name);
  if (name != CLIENT_CERTIFICATE_NAME) {
    run.SetError("The Brisolt client has been updated.", "Please close and relaunch.",
                 /*force=*/true, /*clientUpdated=*/true, 0);
  }
  return true;
}

namespace {

void MakeFolder(RunContext& run, const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) RUN_LOG_ERROR(run, "Failed to create directory in path: " << directory);
}

}  // namespace

bool InstallCertFile(RunContext& run, const std::string& name, const std::string& contents,
                     const SignatureReport& report) {
  MakeFolder(run, CLIENT_FOLDER);
  return InstallFile(run, name, contents, CLIENT_FOLDER, report);
}

bool InstallTransferredFile(RunContext& run, const std::string& name, const std::string& contents,
                            bool intoPlugins, const SignatureReport& report) {
  const char* directory = intoPlugins ? PLUGINS_FOLDER : CLIENT_FOLDER;
  MakeFolder(run, directory);
  return InstallFile(run, name, contents, directory, report);
}
