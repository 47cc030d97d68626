/*
 * Wraps one SQLite connection reached through the api_ table from SqliteLibrary::Require, and
 * turns every failure into a thrown SqliteError. The error text carries the action, the numeric
 * code, its symbolic name, the statement and SQLite's own message. Prepare hands out
 * SqliteStatement objects that point back at the database and finalize their handle when destroyed
 * or move-assigned over, so the database must outlive them. A statement is driven by Bind, Step
 * and Reset, while transactions are plain BEGIN/COMMIT run through Execute, with RollbackNoThrow
 * for cleanup paths.
 */
#include "buffer/sqlite_database.h"

#include "platform/text.h"

namespace dct {
namespace {

// Position i names primary code i, so the order must follow SQLite's numbering from 0 to 28.
constexpr const char* kPrimaryCodeNames[] = {
    "SQLITE_OK",       "SQLITE_ERROR",    "SQLITE_INTERNAL", "SQLITE_PERM",     "SQLITE_ABORT",
    "SQLITE_BUSY",     "SQLITE_LOCKED",   "SQLITE_NOMEM",    "SQLITE_READONLY", "SQLITE_INTERRUPT",
    "SQLITE_IOERR",    "SQLITE_CORRUPT",  "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN",
    "SQLITE_PROTOCOL", "SQLITE_EMPTY",    "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
    "SQLITE_MISMATCH", "SQLITE_MISUSE",   "SQLITE_NOLFS",    "SQLITE_AUTH",     "SQLITE_FORMAT",
    "SQLITE_RANGE",    "SQLITE_NOTADB",   "SQLITE_NOTICE",   "SQLITE_WARNING",
};

}  // namespace

std::string SqliteCodeName(int code) {
  // ROW and DONE (100 and 101) lie past the table and are named before masking.
  if (code == SQLITE_ROW) return "SQLITE_ROW";
  if (code == SQLITE_DONE) return "SQLITE_DONE";
  // Extended codes keep the primary code in the low byte: SQLITE_IOERR_READ (266) masks to 10,
  // SQLITE_IOERR.
  const int primary = code & 0xFF;
  if (primary >= 0 && primary < static_cast<int>(std::size(kPrimaryCodeNames))) {
    return kPrimaryCodeNames[primary];
  }
  return "SQLITE_UNKNOWN";
}

// ---- SqliteDatabase -------------------------------------------------------------------------------------

void SqliteDatabase::Fail(const std::string& action, int code, std::string_view sql) const {
  // For example: Execute statement failed: SQLite error 19 (SQLITE_CONSTRAINT) in statement "…":
  // message.
  std::string text = action + " failed: SQLite error " + std::to_string(code) + " (" + SqliteCodeName(code) + ")";
  if (!sql.empty()) text += " in statement \"" + std::string(sql) + "\"";
  std::string message;
  // The connection's errmsg describes its last failure; errstr gives only generic text for the
  // code and serves when no connection is open.
  if (db_ != nullptr) {
    message = api_->errmsg(db_);
  } else if (api_ != nullptr) {
    message = api_->errstr(code);
  }
  if (!message.empty()) text += ": " + message;
  throw SqliteError(text);
}

sqlite3* SqliteDatabase::Require(const char* action) const {
  if (db_ == nullptr) throw SqliteError(std::string(action) + " failed: the database is not open");
  return db_;
}

void SqliteDatabase::Open(const std::string& file_name) {
  Close();
  // api_ stays set after Close, so Fail can still reach errstr.
  api_ = &SqliteLibrary::Require();
  sqlite3* db = nullptr;
  const int rc = api_->open_v2(file_name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // open_v2 may return a handle even on failure; its message is read before that handle is
    // closed.
    std::string message = db != nullptr ? api_->errmsg(db) : api_->errstr(rc);
    if (db != nullptr) api_->close_v2(db);
    throw SqliteError("Open database \"" + file_name + "\" failed: SQLite error " + std::to_string(rc) + " (" +
                      SqliteCodeName(rc) + "): " + message);
  }
  db_ = db;
  file_name_ = file_name;
  // From here on, codes passed to Fail may be extended ones, which SqliteCodeName masks.
  api_->extended_result_codes(db_, 1);
  // Another process may hold the file for a moment (a second host on the same terminal ID).
  api_->busy_timeout(db_, 5000);
}

void SqliteDatabase::Close() noexcept {
  if (db_ == nullptr) return;
  api_->close_v2(db_);
  db_ = nullptr;
  file_name_.clear();
}

void SqliteDatabase::Execute(const std::string& sql) {
  sqlite3* db = Require("Execute statement");
  char* error = nullptr;
  const int rc = api_->exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The error string is freed unused; Fail reads the same message through errmsg.
  if (error != nullptr) api_->free(error);
  if (rc != SQLITE_OK) Fail("Execute statement", rc, sql);
}

SqliteStatement SqliteDatabase::Prepare(std::string sql) {
  sqlite3* db = Require("Prepare statement");
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored.
  const int rc = api_->prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) api_->finalize(stmt);
    Fail("Prepare statement", rc, sql);
  }
  // SQL holding only whitespace or comments prepares with OK but yields no statement.
  if (stmt == nullptr) throw SqliteError("Prepare statement failed: no statement in \"" + sql + "\"");
  return SqliteStatement(*this, stmt, std::move(sql));
}

int64_t SqliteDatabase::QueryInt64(const std::string& sql) {
  SqliteStatement stmt = Prepare(sql);
  // An empty result and a stored 0 both give 0.
  return stmt.Step() ? stmt.Int64(0) : 0;
}

bool SqliteDatabase::InTransaction() const noexcept {
  // Autocommit is off exactly while a BEGIN is active.
  return db_ != nullptr && api_->get_autocommit(db_) == 0;
}

void SqliteDatabase::BeginTransaction() {
  Require("Begin transaction");
  // Nested transactions are refused rather than left to SQLite's error.
  if (InTransaction()) throw SqliteError("Transaction already open");
  Execute("BEGIN TRANSACTION");
}

void SqliteDatabase::Commit() { Execute("COMMIT"); }

void SqliteDatabase::RollbackNoThrow() noexcept {
  if (!InTransaction()) return;
  // The result is ignored so cleanup after another failure never throws.
  api_->exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int SqliteDatabase::MaxParameters() const noexcept {
  // A limit of -1 reads the current value without changing it.
  return db_ != nullptr ? api_->limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 0;
}

// ---- SqliteStatement ------------------------------------------------------------------------------------

SqliteStatement::SqliteStatement(SqliteDatabase& db, sqlite3_stmt* stmt, std::string sql)
    : db_(&db), stmt_(stmt), sql_(std::move(sql)) {
  // Column names are cached once so ColumnIndex can search them without further API calls.
  const int count = db_->Api().column_count(stmt_);
  columns_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = db_->Api().column_name(stmt_, i);
    columns_.emplace_back(name != nullptr ? name : "");
  }
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The other statement is left with a null handle, so its destructor finalizes nothing.
    if (stmt_ != nullptr) db_->Api().finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
    columns_ = std::move(other.columns_);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr) db_->Api().finalize(stmt_);
}

void SqliteStatement::Fail(const std::string& action, int code) const { db_->Fail(action, code, sql_); }

int SqliteStatement::ParameterIndex(std::string_view name) const {
  const std::string key(name);
  const int index = db_->Api().bind_parameter_index(stmt_, key.c_str());
  // Index 0 means no such name; the name must include its prefix, such as ":id".
  if (index == 0) throw SqliteError("Statement \"" + sql_ + "\" has no parameter " + key);
  return index;
}

int SqliteStatement::ParameterCount() const noexcept { return db_->Api().bind_parameter_count(stmt_); }

void SqliteStatement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after Bind.
  const int rc = db_->Api().bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Fail("Bind parameter " + std::to_string(index), rc);
}

void SqliteStatement::Bind(int index, int64_t value) {
  const int rc = db_->Api().bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) Fail("Bind parameter " + std::to_string(index), rc);
}

void SqliteStatement::ClearBindings() { db_->Api().clear_bindings(stmt_); }

void SqliteStatement::Reset() { db_->Api().reset(stmt_); }

bool SqliteStatement::Step() {
  const int rc = db_->Api().step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement is reset before throwing so it can be stepped again later.
  db_->Api().reset(stmt_);
  Fail("Execute statement", rc);
}

void SqliteStatement::Execute() {
  while (Step()) {
  }
  // Reset allows a rerun; bindings stay until ClearBindings.
  Reset();
}

int SqliteStatement::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    // First case-insensitive match wins when two columns share a name.
    if (EqualIgnoreAsciiCase(columns_[i], name)) return static_cast<int>(i);
  }
  throw SqliteError("Statement \"" + sql_ + "\" has no column " + std::string(name));
}

std::string_view SqliteStatement::TextView(int column) const {
  // column_text must come before column_bytes, so the length matches the converted text; NULL
  // reads as empty, and IsNull tells the two apart.
  const auto* text = db_->Api().column_text(stmt_, column);
  if (text == nullptr) return {};
  const int bytes = db_->Api().column_bytes(stmt_, column);
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(bytes)};
}

std::string SqliteStatement::Text(int column) const { return std::string(TextView(column)); }

int64_t SqliteStatement::Int64(int column) const { return db_->Api().column_int64(stmt_, column); }

bool SqliteStatement::IsNull(int column) const { return db_->Api().column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace dct

