// The SQLite engine, loaded at run time: first a libsqlite3 file in the folder of the module that holds this
// code, then the system's libsqlite3.so.0. It is loaded at most once per process and never unloaded, so a
// machine without SQLite can still load the driver and ask whether the engine is present.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace dct {

// The engine functions the connection layer uses.
struct SqliteApi {
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close_v2) close_v2;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_free) free;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_clear_bindings) clear_bindings;
  decltype(&sqlite3_bind_parameter_index) bind_parameter_index;
  decltype(&sqlite3_bind_parameter_count) bind_parameter_count;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_bind_null) bind_null;
  decltype(&sqlite3_column_count) column_count;
  decltype(&sqlite3_column_name) column_name;
  decltype(&sqlite3_column_type) column_type;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_column_int64) column_int64;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_errcode) errcode;
  decltype(&sqlite3_extended_errcode) extended_errcode;
  decltype(&sqlite3_errstr) errstr;
  decltype(&sqlite3_get_autocommit) get_autocommit;
  decltype(&sqlite3_busy_timeout) busy_timeout;
  decltype(&sqlite3_extended_result_codes) extended_result_codes;
  decltype(&sqlite3_limit) limit;
  decltype(&sqlite3_sql) sql;
  decltype(&sqlite3_libversion) libversion;
};

class SqliteLibrary {
 public:
  // The loaded engine, loading it on the first call; nullptr when no usable library was found.
  static const SqliteApi* Api() noexcept;
  // Whether a usable engine library is present (loads it on the first call).
  static bool Present() noexcept { return Api() != nullptr; }
  // The engine or an Error naming the files tried.
  static const SqliteApi& Require();
  // The file that was loaded, or why none could be (after the first load attempt).
  static std::string Describe();

  // Replaces the list of files tried; only effective before the first load attempt (for tests that run
  // in a fresh process).
  static void SetCandidatesForTesting(std::vector<std::string> candidates);
};

}  // namespace dct
