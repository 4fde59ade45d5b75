// The service's one SQLite database and the statement helpers the stores use.
//
// One connection serves the whole process, guarded by the handle's mutex, so
// statements from different threads never interleave and a transaction sees
// only its own statements. Every call blocks (on the lock, on SQLite's file
// lock for up to 5 s, on the disk): call it from the blocking pool, never
// from an I/O thread.
//
// Values reach SQLite only as bound parameters: the SQL text of a statement
// is fixed by its caller and holds ? placeholders, and that text (never the
// values) is what a failed or slow statement logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "backend/db/schema.h"
#include "backend/model/stored.h"
#include "base/error.h"
#include "base/time.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace pf::db {

inline constexpr std::string_view kDefaultDir = "/jvkapp/var";
inline constexpr std::string_view kFileName = "forward.db";
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
inline constexpr std::chrono::milliseconds kSlowStatement{200};

// Statements slower than this are logged; tests lower it.
void SetSlowThreshold(std::chrono::nanoseconds d);

// One value bound to a ? placeholder. Times are stored as text in the
// database form; an absent optional time and nullptr bind NULL.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  template <class I>
  requires(std::is_integral_v<I>) Arg(I v) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      if (v > static_cast<uint64_t>(INT64_MAX)) {
        v_ = Overflow{};
        return;
      }
    }
    v_ = static_cast<int64_t>(v);
  }
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(const std::string& s) : v_(s) {}
  Arg(const Time& t) : v_(t.DbForm()) {}
  Arg(const std::optional<Time>& t) {
    if (t) v_ = t->DbForm();
  }

 private:
  friend class Conn;
  struct Overflow {};
  std::variant<std::monostate, int64_t, std::string, Overflow> v_;
};
using Args = std::initializer_list<Arg>;

// The current row of a query.
class Row {
 public:
  explicit Row(const SQLite::Statement& st) : st_(st) {}
  int Columns() const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;       // NULL reads 0
  uint64_t Uint(int i) const;     // NULL and negative values read 0
  std::string Text(int i) const;  // NULL reads ""
  // NULL and the empty text read as the zero time.
  Result<Time> TimeAt(int i) const;
  // NULL reads as none.
  Result<std::optional<Time>> OptTime(int i) const;

 private:
  const SQLite::Statement& st_;
};

// The row header from the four columns starting at first, in the schema's
// order: id, created_at, updated_at, deleted_at.
Result<model::Model> ReadModel(const Row& r, int first = 0);

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// The connection while its lock is held.
class Conn {
 public:
  explicit Conn(SQLite::Database& db) : db_(db) {}
  Result<ExecResult> Exec(std::string_view sql, Args args = {});
  // Calls each for every row; an error from each stops the query and is returned.
  Status Query(std::string_view sql, Args args, const std::function<Status(const Row&)>& each);
  // Marks the live rows of table that match where (a condition with ?
  // placeholders, bound from args) as deleted now; returns how many.
  Result<int64_t> SoftDelete(const Table& table, std::string_view where, Args args = {});

 private:
  template <class F>
  auto Run(std::string_view sql, std::span<const Arg> args, F&& body)
      -> decltype(body(std::declval<SQLite::Statement&>()));
  SQLite::Database& db_;
};

class Handle {
 public:
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Opens (creating when missing) the file and tests the connection once.
  static Result<std::unique_ptr<Handle>> Open(const std::string& path);

  const std::string& Path() const { return path_; }

  // One statement under the lock.
  Result<ExecResult> Exec(std::string_view sql, Args args = {});
  Status Query(std::string_view sql, Args args, const std::function<Status(const Row&)>& each);
  Result<int64_t> SoftDelete(const Table& table, std::string_view where, Args args = {});

  // fn's statements as one transaction: committed when fn succeeds, rolled
  // back when it fails. The lock is held throughout; fn must not call the
  // handle's other members.
  Status Tx(const std::function<Status(Conn&)>& fn);

 private:
  Handle(std::string path, std::unique_ptr<SQLite::Database> db);
  std::string path_;
  std::unique_ptr<SQLite::Database> db_;
  std::mutex mu_;
};

// Creates the missing tables, columns and indexes of every table in kTables,
// in order, in one transaction; existing rows stay.
Status AutoMigrate(Handle& h);

// The process's handle. InitDB opens "forward.db" in dir and migrates; it
// ends the process on failure. A second call (tests) replaces the handle; the
// previous one stays open, so references to it remain valid.
void InitDB(std::string_view dir);
// Migrates the process's handle; ends the process on failure.
void migrate();
// The process's handle; ends the process when InitDB has not run.
Handle& DB();

}  // namespace pf::db
