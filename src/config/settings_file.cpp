// The settings file on disk: loading (with defaults for a missing file and repair of loose
// permissions), atomic saving with a backup of the text being replaced, and plain backups.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/log.h"
#include "config/settings.h"

namespace nurv::config {
namespace {

// Writes a backup text to path with mode 0600; shared by Backup and Save.
Status WriteBackup(const std::string& path, std::string_view text) {
  if (auto s = file::MakeDirs(file::Dir(path), 0700); !s) return Wrap("create backup directory", s.error());
  if (auto s = file::Write(path, text, 0600); !s) return Wrap("write backup", s.error());
  if (auto s = file::Chmod(path, 0600); !s) {
    log::Printf("⚠️  Warning: Failed to set 0600 permissions on backup %s: %s", path,
                s.error().Message());
  } else {
    log::Printf("✅ Settings backup created with 0600 permissions: %s", path);
  }
  return Ok();
}

}  // namespace

Status Settings::Backup(const std::string& path) const { return WriteBackup(path, Marshal()); }

Status Settings::Save(const std::string& path) {
  if (auto v = Validate(); !v) return Wrap("invalid settings", v.error());

  std::string dir = file::Dir(path);
  if (auto s = file::MakeDirs(dir, 0700); !s) return Wrap("create config dir", s.error());
  if (auto s = file::Chmod(dir, 0700); !s)
    log::Printf("⚠️  Warning: Failed to set config directory permissions to 0700: %s",
                s.error().Message());

  std::string tmp = path + ".tmp";
  if (auto s = file::WriteSynced(tmp, Marshal(), 0600); !s) {
    ::unlink(tmp.c_str());
    return Wrap("write temporary settings", s.error());
  }

  // Keep the text being replaced: the backup holds the file as it was before this save. A second save
  // within the same second gets a name of its own rather than overwriting the first backup.
  if (file::Exists(path)) {
    auto old = file::Read(path);
    Status b = old ? WriteBackup(file::FreeBackupName(path), *old) : Status(Fail(old.error()));
    if (!b) log::Printf("⚠️  Warning: Failed to create backup before save: %s", b.error().Message());
  }

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError("rename " + tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return Wrap("rename settings file", e);
  }
  file::SyncDir(dir);

  if (auto s = file::Chmod(path, 0600); !s) {
    log::Printf("⚠️  Warning: Failed to enforce 0600 permissions on %s: %s", path, s.error().Message());
  } else {
    log::Printf("✅ Settings saved to %s with 0600 permissions", path);
  }
  return Ok();
}

Result<Settings> LoadSettings(const std::string& path, std::string_view first_account) {
  struct stat st {};
  int rc = ::stat(path.c_str(), &st);
  if (rc != 0 && errno == ENOENT) {
    log::Printf("ℹ️  Settings file %s not found, generating defaults", path);
    Settings defaults = generateDefaults();
    if (!first_account.empty()) {
      // Checked as a file that holds the entry would be, before anything is written.
      defaults.auth.accounts = {{"1", std::string(first_account)}};
      if (auto v = defaults.Validate(); !v) return Wrap("invalid settings", v.error());
      log::Printf("ℹ️  User 1 runs as the account %s", first_account);
    }
    if (auto s = defaults.Save(path); !s) {
      log::Printf("⚠️  Warning: Failed to save default settings: %s", s.error().Message());
    } else {
      log::Printf("✅ Created default settings file at %s", path);
    }
    return defaults;
  }

  // A directory at the path is left alone: it is no settings file and reading it fails below.
  if (rc == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0600) {
    log::Printf("⚠️  Warning: %s has insecure permissions: %o (should be 0600)", path,
                static_cast<unsigned>(st.st_mode & 0777));
    if (auto s = file::Chmod(path, 0600); !s) {
      log::Printf("⚠️  Failed to fix permissions for %s: %s", path, s.error().Message());
    } else {
      log::Printf("✅ Fixed permissions for %s to 0600", path);
    }
  }

  auto text = file::Read(path);
  if (!text) return Wrap("read settings", text.error());
  auto parsed = ParseSettings(*text);
  if (!parsed) return Wrap("parse settings", parsed.error());
  Settings s = std::move(*parsed);
  if (auto v = s.Validate(); !v) return Wrap("invalid settings", v.error());

  if (s.wuzo.allowed_commands.empty()) {
    s.wuzo.allowed_commands = DefaultAllowedCommands();
    log::Printf("ℹ️  Using default WUZO allowed commands");
  }
  if (s.bash.allowed_commands.empty()) {
    s.bash.allowed_commands = DefaultAllowedCommands();
    log::Printf("ℹ️  Using default Bash allowed commands");
  }
  return s;
}

}  // namespace nurv::config
