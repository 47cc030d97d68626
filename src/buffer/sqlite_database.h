// A thin connection layer over the run-time loaded SQLite engine: one connection, prepared statements with
// named (":name") and positional ("?") parameters, fields read by column name, and transactions. Every
// failure is raised as SqliteError whose text names the action, the engine's code and its name, the
// statement and the engine's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buffer/sqlite_library.h"
#include "platform/errors.h"

namespace dct {

class SqliteError : public Error {
 public:
  using Error::Error;
  const char* TypeName() const noexcept override { return "ESQLiteException"; }
};

// The symbolic name of an engine result code ("SQLITE_BUSY", "SQLITE_IOERR_WRITE", ...).
std::string SqliteCodeName(int code);

class SqliteDatabase;

// A prepared statement of one connection; must not outlive it. Bound texts are copied.
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)),
        columns_(std::move(other.columns_)) {}
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Index of a named parameter (":name"); raises when the statement has no such parameter.
  int ParameterIndex(std::string_view name) const;
  int ParameterCount() const noexcept;
  // Positional binding counts from 1.
  void Bind(int index, std::string_view text);
  void Bind(int index, int64_t value);
  void Bind(std::string_view name, std::string_view text) { Bind(ParameterIndex(name), text); }
  void Bind(std::string_view name, int64_t value) { Bind(ParameterIndex(name), value); }
  void ClearBindings();
  // Back to before the first row; bindings stay.
  void Reset();

  // Advances to the next row: true when a row is there, false when the statement is done.
  bool Step();
  // Runs the statement to completion, then resets it for the next use.
  void Execute();

  // Index of a result column by name (letter case ignored); raises when there is none.
  int ColumnIndex(std::string_view name) const;
  // Fields of the current row; NULL reads as "" and 0.
  std::string Text(int column) const;
  std::string_view TextView(int column) const;  // valid until the next Step, Reset or destruction
  int64_t Int64(int column) const;
  bool IsNull(int column) const;
  std::string Text(std::string_view column) const { return Text(ColumnIndex(column)); }
  int64_t Int64(std::string_view column) const { return Int64(ColumnIndex(column)); }

  const std::string& Sql() const noexcept { return sql_; }

 private:
  friend class SqliteDatabase;
  SqliteStatement(SqliteDatabase& db, sqlite3_stmt* stmt, std::string sql);
  [[noreturn]] void Fail(const std::string& action, int code) const;

  SqliteDatabase* db_;
  sqlite3_stmt* stmt_;
  std::string sql_;
  std::vector<std::string> columns_;
};

// One connection. Not thread-safe: its owner serialises use.
class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  ~SqliteDatabase() { Close(); }

  // Opens the file (UTF-8 name), creating it when missing; closes an open connection first.
  void Open(const std::string& file_name);
  // Closes the connection; an open transaction is rolled back by the engine.
  void Close() noexcept;
  bool IsOpen() const noexcept { return db_ != nullptr; }

  // Runs one or more statements without parameters.
  void Execute(const std::string& sql);
  SqliteStatement Prepare(std::string sql);
  // First column of the first row as a 64-bit integer; 0 when there is no row.
  int64_t QueryInt64(const std::string& sql);

  // "BEGIN TRANSACTION"; refused with "Transaction already open" while one is open.
  void BeginTransaction();
  void Commit();
  // Rolls an open transaction back; never raises.
  void RollbackNoThrow() noexcept;
  bool InTransaction() const noexcept;
  // The engine's limit on the number of parameters of one statement.
  int MaxParameters() const noexcept;

  const SqliteApi& Api() const noexcept { return *api_; }
  sqlite3* Handle() const noexcept { return db_; }
  [[noreturn]] void Fail(const std::string& action, int code, std::string_view sql) const;

 private:
  sqlite3* Require(const char* action) const;

  const SqliteApi* api_ = nullptr;
  sqlite3* db_ = nullptr;
  std::string file_name_;
};

// Begins a transaction; the destructor rolls it back unless Commit ran.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& db) : db_(db) { db_.BeginTransaction(); }
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction() {
    if (open_) db_.RollbackNoThrow();
  }
  void Commit() {
    db_.Commit();
    open_ = false;
  }

 private:
  SqliteDatabase& db_;
  bool open_ = true;
};

}  // namespace dct
