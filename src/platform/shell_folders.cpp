/*
 * Picks a writable folder for shared application data. CommonAppDataCandidates lists base folders
 * from the environment. ChooseWritableFolder creates the sub-folder under each base in turn and
 * keeps the first one the process can write into and enter. OpenFolderToAllUsers widens an
 * existing folder's permissions.
 */
#include "platform/shell_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace dct {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string WithSlash(std::string folder) {
  // An empty folder becomes "/", so Join("", "a") gives "/a/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string Join(const std::string& base, std::string_view relative) {
  std::string folder = WithSlash(base);
  folder.append(relative);
  return WithSlash(std::move(folder));
}

}  // namespace

std::vector<std::string> CommonAppDataCandidates() {
  if (std::string override_folder = Env("DCT_COMMON_APPDATA"); !override_folder.empty()) {
    return {override_folder};
  }
  std::vector<std::string> result{"/var/lib"};
  // A relative XDG_DATA_HOME is ignored and HOME is used instead; with neither set, only /var/lib
  // is tried.
  if (std::string xdg = Env("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') {
    result.push_back(xdg);
  } else if (std::string home = Env("HOME"); !home.empty()) {
    result.push_back(WithSlash(home) + ".local/share");
  }
  return result;
}

std::string ChooseWritableFolder(const std::vector<std::string>& bases, std::string_view relative) {
  for (const std::string& base : bases) {
    const std::string folder = Join(base, relative);
    std::error_code ec;
    // Errors go to ec instead of throwing. A folder that already exists passes, and then write and
    // search access are tested.
    std::filesystem::create_directories(folder, ec);
    if (!ec && std::filesystem::is_directory(folder, ec) && access(folder.c_str(), W_OK | X_OK) == 0) {
      return folder;
    }
  }
  return bases.empty() ? WithSlash(std::string(relative)) : Join(bases.front(), relative);
}

std::string CommonAppDataFolder(std::string_view relative) {
  return ChooseWritableFolder(CommonAppDataCandidates(), relative);
}

void OpenFolderToAllUsers(const std::string& folder) noexcept {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  constexpr mode_t kAll = S_IRWXU | S_IRWXG | S_IRWXO;
  if ((info.st_mode & kAll) == kAll) return;
  // Keeps the bits under 07777 and adds rwx for all, so 0755 becomes 0777. A failing chmod is
  // ignored.
  chmod(folder.c_str(), (info.st_mode & 07777) | kAll);
}

}  // namespace dct
