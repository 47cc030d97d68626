/*
 * Locates the file of the loaded object that contains this code. dl_iterate_phdr walks the loaded
 * objects until one has a loadable segment covering FindObject's own address. The main program is
 * resolved through /proc/self/exe, and a shared object through realpath of the loader's name.
 */
#include "platform/module_info.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace dct {
namespace {

struct Search {
  uintptr_t address = 0;
  bool found = false;
  bool main_program = false;
  std::string name;
};

// Returning 1 stops dl_iterate_phdr at the first match. Each segment covers [start, start +
// p_memsz).
int FindObject(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (search->address >= start && search->address < start + ph.p_memsz) {
      search->found = true;
      search->name = info->dlpi_name ? info->dlpi_name : "";
      // The loader lists the main program first, with an empty name.
      search->main_program = search->name.empty();
      return 1;
    }
  }
  return 0;
}

std::string RealPath(const std::string& path) {
  // realpath with a null buffer allocates its result, which is why it is released with free. On
  // failure, the unresolved path is returned.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

}  // namespace

std::string ModuleFilePath() {
  Search search;
  search.address = reinterpret_cast<uintptr_t>(&FindObject);
  dl_iterate_phdr(&FindObject, &search);
  if (!search.found) return {};
  if (search.main_program) {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string is built from the length n.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
  }
  return RealPath(search.name);
}

std::string FolderOf(const std::string& path) {
  // For example, "/usr/lib/x.so" gives "/usr/lib", "/x.so" gives "/", and "x.so" gives ".".
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ModuleFolder() {
  std::string path = ModuleFilePath();
  return path.empty() ? std::string(".") : FolderOf(path);
}

bool DirectoryExists(const std::string& path) noexcept {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace dct
