/*
 * Loads the SQLite engine at most once per process with dlopen and fills a table of function
 * pointers through dlsym. A process-wide LoadState, reached through State(), holds the call_once
 * flag, an optional test list of files, the function table, a loaded flag and a description. Api
 * runs Load under call_once; Require and Describe both go through Api, so the first caller of any
 * of them triggers the load. A file is accepted only when every listed function resolves;
 * otherwise it is closed, the next candidate is tried, and each reason is added to the
 * description.
 */
#include "buffer/sqlite_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include "platform/errors.h"

namespace dct {
namespace {

struct LoadState {
  std::once_flag once;
  std::optional<std::vector<std::string>> candidates_override;  // written only before `once` runs
  SqliteApi api{};
  bool loaded = false;
  std::string description;  // the file loaded, or why none was
};

LoadState& State() {
  // A function-local static is built on first use with thread-safe initialisation, so the once
  // flag exists before any call_once touches it.
  static LoadState state;
  return state;
}

// The folder (with a trailing "/") of the module file that holds this code; empty when unknown.
std::string OwnModuleFolder() {
  Dl_info info{};
  // Passing the address of this very function makes dladdr report the module that contains this
  // code; failure or a missing file name gives an empty folder, and only the system search is then
  // used.
  if (dladdr(reinterpret_cast<void*>(&OwnModuleFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string file = info.dli_fname;
  const auto slash = file.rfind('/');
  if (slash == std::string::npos) return {};
  return file.substr(0, slash + 1);
}

std::vector<std::string> DefaultCandidates() {
  std::vector<std::string> result;
  // With the folder "/opt/drv/" the order is /opt/drv/libsqlite3.so.0, /opt/drv/libsqlite3.so,
  // then the bare libsqlite3.so.0, which dlopen looks up on the system library search path.
  const std::string folder = OwnModuleFolder();
  if (!folder.empty()) {
    result.push_back(folder + "libsqlite3.so.0");
    result.push_back(folder + "libsqlite3.so");
  }
  result.push_back("libsqlite3.so.0");
  return result;
}

template <typename F>
bool Resolve(void* handle, const char* name, F& target, std::string& missing) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    missing = name;
    return false;
  }
  target = reinterpret_cast<F>(symbol);
  return true;
}

bool ResolveAll(void* handle, SqliteApi& api, std::string& missing) {
// Stringizing builds the symbol name, so open_v2 becomes "sqlite3_open_v2"; the && chain stops at
// the first symbol that is absent, leaving its name in missing.
#define DCT_RESOLVE(field) Resolve(handle, "sqlite3_" #field, api.field, missing)
  return DCT_RESOLVE(open_v2) && DCT_RESOLVE(close_v2) && DCT_RESOLVE(exec) && DCT_RESOLVE(free) &&
         DCT_RESOLVE(prepare_v2) && DCT_RESOLVE(finalize) && DCT_RESOLVE(step) && DCT_RESOLVE(reset) &&
         DCT_RESOLVE(clear_bindings) && DCT_RESOLVE(bind_parameter_index) &&
         DCT_RESOLVE(bind_parameter_count) && DCT_RESOLVE(bind_text) && DCT_RESOLVE(bind_int64) &&
         DCT_RESOLVE(bind_null) && DCT_RESOLVE(column_count) && DCT_RESOLVE(column_name) &&
         DCT_RESOLVE(column_type) && DCT_RESOLVE(column_text) && DCT_RESOLVE(column_bytes) &&
         DCT_RESOLVE(column_int64) && DCT_RESOLVE(errmsg) && DCT_RESOLVE(errcode) &&
         DCT_RESOLVE(extended_errcode) && DCT_RESOLVE(errstr) && DCT_RESOLVE(get_autocommit) &&
         DCT_RESOLVE(busy_timeout) && DCT_RESOLVE(extended_result_codes) && DCT_RESOLVE(limit) &&
         DCT_RESOLVE(sql) && DCT_RESOLVE(libversion);
#undef DCT_RESOLVE
}

void Load(LoadState& state) {
  const std::vector<std::string> candidates =
      state.candidates_override ? *state.candidates_override : DefaultCandidates();
  std::string tried;
  for (const std::string& file : candidates) {
    // The handle is kept for the life of the process: connections may be open until the very end.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      tried += (tried.empty() ? "" : "; ") + file + ": " + (why != nullptr ? why : "not loadable");
      continue;
    }
    std::string missing;
    // Fields already filled from a rejected file are overwritten by the next candidate, and loaded
    // stays false until one file resolves every function.
    if (!ResolveAll(handle, state.api, missing)) {
      tried += (tried.empty() ? "" : "; ") + file + ": no function " + missing;
      dlclose(handle);
      continue;
    }
    state.loaded = true;
    state.description = file + " (SQLite " + state.api.libversion() + ")";
    return;
  }
  state.description = "SQLite library not found (" + tried + ")";
}

}  // namespace

const SqliteApi* SqliteLibrary::Api() noexcept {
  LoadState& state = State();
  try {
    // When Load throws, std::call_once leaves the flag unset, so a later call tries again; this
    // call answers nullptr.
    std::call_once(state.once, [&] { Load(state); });
  } catch (...) {
    return nullptr;
  }
  return state.loaded ? &state.api : nullptr;
}

const SqliteApi& SqliteLibrary::Require() {
  const SqliteApi* api = Api();
  if (api == nullptr) throw Error(Describe());
  return *api;
}

std::string SqliteLibrary::Describe() {
  Api();
  return State().description;
}

void SqliteLibrary::SetCandidatesForTesting(std::vector<std::string> candidates) {
  State().candidates_override = std::move(candidates);
}

}  // namespace dct
