/*
 * Runs SQL statements on one SQLite connection and brings its tables up to the schema. Handle
 * takes the mutex and passes each call to a short-lived Conn, whose methods all go through Run,
 * where binding, error conversion and logging happen. Tx keeps the mutex for a whole transaction
 * and gives its callback the Conn to work with. InitDB opens a handle, makes it the current one
 * and migrates it; it has to run before DB() is used.
 */
#include "backend/db/db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <vector>

#include "base/log.h"

namespace pf::db {

namespace {

const log::LoggerPtr& Log() {
  static const log::LoggerPtr lg = log::GetLogger("DB");
  return lg;
}

// Held in nanoseconds, so the default of 200 ms is 200000000. Atomic because SetSlowThreshold may
// change it while other threads run statements.
std::atomic<int64_t> slow_ns{std::chrono::nanoseconds(kSlowStatement).count()};

Error SqlError(const SQLite::Exception& e) { return Error(e.what()); }

// Identifiers come from the schema constants only; quoting keeps keywords
// such as "user" usable as column names.
std::span<const Arg> Span(Args a) { return {a.begin(), a.size()}; }

std::string Quote(std::string_view id) { return fmt::format("\"{}\"", id); }

}  // namespace

void SetSlowThreshold(std::chrono::nanoseconds d) { slow_ns = d.count(); }

// Row -----------------------------------------------------------------------

int Row::Columns() const { return st_.getColumnCount(); }
bool Row::IsNull(int i) const { return st_.getColumn(i).isNull(); }
int64_t Row::Int(int i) const { return st_.getColumn(i).getInt64(); }
uint64_t Row::Uint(int i) const {
  int64_t v = st_.getColumn(i).getInt64();
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}
std::string Row::Text(int i) const { return st_.getColumn(i).getText(""); }

// A text that does not parse is an error naming the column, not a zero time.
Result<Time> Row::TimeAt(int i) const {
  std::string s = Text(i);
  if (s.empty()) return Time();
  auto t = Time::ParseDb(s);
  if (!t) return Fail(Wrap(t.error(), fmt::format("column {}", st_.getColumnName(i))));
  return t;
}

// Only NULL counts as absent: an empty text gives a present value that holds the zero time.
Result<std::optional<Time>> Row::OptTime(int i) const {
  if (IsNull(i)) return std::optional<Time>();
  auto t = TimeAt(i);
  if (!t) return Fail(t.error());
  return std::optional<Time>(*t);
}

Result<model::Model> ReadModel(const Row& r, int first) {
  model::Model m;
  m.ID = r.Uint(first);
  auto c = r.TimeAt(first + 1);
  if (!c) return Fail(c.error());
  auto u = r.TimeAt(first + 2);
  if (!u) return Fail(u.error());
  auto d = r.OptTime(first + 3);
  if (!d) return Fail(d.error());
  m.CreatedAt = *c;
  m.UpdatedAt = *u;
  m.DeletedAt = *d;
  return m;
}

// Conn ----------------------------------------------------------------------

template <class F>
auto Conn::Run(std::string_view sql, std::span<const Arg> args, F&& body)
    -> decltype(body(std::declval<SQLite::Statement&>())) {
  using R = decltype(body(std::declval<SQLite::Statement&>()));
  // The time covers preparing, binding and body, so work done in a Query callback counts. Waiting
  // for the handle's mutex does not, since that is taken before Run.
  auto start = std::chrono::steady_clock::now();
  // The inner lambda gives every return and every SQLite exception, including those thrown while
  // body steps, one way out as an R, so the logging below sees them all. Other exceptions pass
  // through unlogged.
  R result = [&]() -> R {
    try {
      SQLite::Statement st(db_, std::string(sql));
      // An unbound placeholder would silently read as NULL.
      if (static_cast<size_t>(st.getBindParameterCount()) != args.size())
        return Fail(
            fmt::format("statement has {} placeholders, {} arguments given", st.getBindParameterCount(), args.size()));
      // SQLite numbers its parameters from 1.
      int idx = 1;
      for (const Arg& a : args) {
        if (std::holds_alternative<int64_t>(a.v_)) {
          st.bind(idx, std::get<int64_t>(a.v_));
        } else if (std::holds_alternative<std::string>(a.v_)) {
          st.bind(idx, std::get<std::string>(a.v_));
        } else if (std::holds_alternative<Arg::Overflow>(a.v_)) {
          // Arg's constructor has no way to report an error, so it stores a marker that becomes
          // one here, before the statement has run.
          return Fail(
              fmt::format("argument {}: unsigned values above the largest signed 64-bit integer are not "
                          "supported",
                          idx));
        } else {
          // No value is held, as for nullptr or an absent time: bind NULL.
          st.bind(idx);
        }
        ++idx;
      }
      return body(st);
    } catch (const SQLite::Exception& e) {
      return Fail(SqlError(e));
    }
  }();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // A failed statement is logged as failed however long it took; only successful ones are checked
  // for slowness.
  if (!result) {
    Log()->Error("sql failed", {log::F("sql", sql), log::F("elapsed", elapsed), log::Err(result.error())});
  } else if (elapsed.count() >= slow_ns.load()) {
    Log()->Warn("slow sql", {log::F("sql", sql), log::F("elapsed", elapsed),
                             log::F("threshold", std::chrono::nanoseconds(slow_ns.load()))});
  }
  return result;
}

Result<ExecResult> Conn::Exec(std::string_view sql, Args args) {
  return Run(sql, Span(args), [&](SQLite::Statement& st) -> Result<ExecResult> {
    // Any rows are stepped over and dropped, so the statement runs to its end.
    while (st.executeStep()) {
    }
    // SQLite updates these numbers only for statements that change or insert rows; after a BEGIN
    // or CREATE they still show an earlier statement's values.
    return ExecResult{db_.getChanges(), db_.getLastInsertRowid()};
  });
}

Status Conn::Query(std::string_view sql, Args args, const std::function<Status(const Row&)>& each) {
  return Run(sql, Span(args), [&](SQLite::Statement& st) -> Status {
    // One Row serves the whole loop and reads whatever row the statement is on, so each must copy
    // out what it needs before it returns.
    Row row(st);
    while (st.executeStep())
      if (auto s = each(row); !s) return s;
    return {};
  });
}

Result<int64_t> Conn::SoftDelete(const Table& table, std::string_view where, Args args) {
  // The parentheses keep a condition with OR whole: without them, "a = ? OR b = ?" would apply the
  // kLive test to b alone.
  std::string sql =
      fmt::format("UPDATE {} SET {} = ? WHERE ({}) AND {}", Quote(table.name), Quote(kDeletedAt), where, kLive);
  // The time goes first because its placeholder, in SET, stands before those in where.
  std::vector<Arg> all{Arg(Time::Now())};
  all.insert(all.end(), args.begin(), args.end());
  auto r = Run(sql, all, [&](SQLite::Statement& st) -> Result<ExecResult> {
    st.exec();
    return ExecResult{db_.getChanges(), 0};
  });
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// Handle --------------------------------------------------------------------

Handle::Handle(std::string path, std::unique_ptr<SQLite::Database> db) : path_(std::move(path)), db_(std::move(db)) {}
// Defaulted here because the header only declares SQLite::Database, and deleting it through
// unique_ptr needs the full type.
Handle::~Handle() = default;

Result<std::unique_ptr<Handle>> Handle::Open(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 static_cast<int>(kBusyTimeout.count()));
    // The connection test: a statement that touches the file's header.
    SQLite::Statement ping(*db, "PRAGMA schema_version");
    // SQLite puts off reading the file until a statement needs it, so a file that is not a
    // database shows up here and not at a store's first query.
    ping.executeStep();
    // The constructor is private, so make_unique cannot be used. Moving db leaves the Database at
    // its address, so ping stays valid until it is destroyed.
    return std::unique_ptr<Handle>(new Handle(path, std::move(db)));
  } catch (const SQLite::Exception& e) {
    return Fail(SqlError(e));
  }
}

Result<ExecResult> Handle::Exec(std::string_view sql, Args args) {
  std::lock_guard lk(mu_);
  return Conn(*db_).Exec(sql, args);
}

// each runs with the mutex held, so it must not call this handle again: the mutex is not
// recursive.
Status Handle::Query(std::string_view sql, Args args, const std::function<Status(const Row&)>& each) {
  std::lock_guard lk(mu_);
  return Conn(*db_).Query(sql, args, each);
}

Result<int64_t> Handle::SoftDelete(const Table& table, std::string_view where, Args args) {
  std::lock_guard lk(mu_);
  return Conn(*db_).SoftDelete(table, where, args);
}

Status Handle::Tx(const std::function<Status(Conn&)>& fn) {
  std::lock_guard lk(mu_);
  Conn c(*db_);
  // Take the write lock up front, so two writers never deadlock upgrading.
  if (auto b = c.Exec("BEGIN IMMEDIATE"); !b) return Fail(b.error());
  Status st;
  // An exception must not leave the transaction open, or the next BEGIN on this shared connection
  // would fail.
  try {
    st = fn(c);
  } catch (...) {
    (void)c.Exec("ROLLBACK");
    throw;
  }
  if (!st) {
    (void)c.Exec("ROLLBACK");
    return st;
  }
  // A failed COMMIT, for example on a busy file, can leave the transaction open, so it is rolled
  // back too.
  if (auto e = c.Exec("COMMIT"); !e) {
    (void)c.Exec("ROLLBACK");
    return Fail(e.error());
  }
  return {};
}

// Migration -----------------------------------------------------------------

namespace {

// A primary column ignores its type: SQLite accepts AUTOINCREMENT only on an integer primary key.
// It also keeps ids of deleted rows from being used again.
std::string ColumnDecl(const Column& c) {
  return c.primary ? fmt::format("{} integer PRIMARY KEY AUTOINCREMENT", Quote(c.name))
                   : fmt::format("{} {}", Quote(c.name), c.type);
}

// Only adds what is missing: columns the schema does not name, and existing columns with another
// type, stay as they are.
Status MigrateTable(Conn& c, const Table& t) {
  bool exists = false;
  auto st = c.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {t.name}, [&](const Row&) {
    exists = true;
    return Status{};
  });
  if (!st) return st;

  if (!exists) {
    std::string cols;
    for (const auto& col : t.columns) cols += (cols.empty() ? "" : ",") + ColumnDecl(col);
    if (auto r = c.Exec(fmt::format("CREATE TABLE {} ({})", Quote(t.name), cols)); !r) return Fail(r.error());
  } else {
    std::set<std::string> have;
    st = c.Query("SELECT name FROM pragma_table_info(?)", {t.name}, [&](const Row& r) {
      have.insert(r.Text(0));
      return Status{};
    });
    if (!st) return st;
    for (const auto& col : t.columns) {
      if (have.contains(std::string(col.name))) continue;
      // SQLite cannot add a key column to a table that has rows.
      if (col.primary) return Fail(fmt::format("table {} has no column {}", t.name, col.name));
      auto r = c.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", Quote(t.name), ColumnDecl(col)));
      if (!r) return Fail(r.error());
    }
  }

  // Indexes come last, since they may name a column added just above. IF NOT EXISTS goes by name
  // alone, so a changed definition under an old name has no effect. A unique index fails if
  // existing rows hold duplicates.
  for (const auto& ix : t.indexes) {
    auto r = c.Exec(fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})", ix.unique ? "UNIQUE " : "", Quote(ix.name),
                                Quote(t.name), Quote(ix.column)));
    if (!r) return Fail(r.error());
  }
  return {};
}

// mu guards handles, while current is atomic so that DB() can read it without the lock. Growing
// the vector moves the unique_ptrs, not the handles, so earlier references hold.
struct Process {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> handles;  // the last is current
  std::atomic<Handle*> current{nullptr};
};

Process& TheProcess() {
  static Process p;
  return p;
}

}  // namespace

Status AutoMigrate(Handle& h) {
  // Schema changes are transactional in SQLite, so a failure in a later table also undoes the
  // changes to earlier ones.
  return h.Tx([](Conn& c) -> Status {
    for (const Table* t : kTables)
      if (auto st = MigrateTable(c, *t); !st) return st;
    return {};
  });
}

void InitDB(std::string_view dir) {
  // Opening creates the file when missing, but not the directory, which must exist.
  std::string path = (std::filesystem::path(dir) / kFileName).lexically_normal().string();
  auto h = Handle::Open(path);
  if (!h) Log()->Fatal("cant open db file ", {log::Err(h.error())});
  auto& p = TheProcess();
  {
    std::lock_guard lk(p.mu);
    p.handles.push_back(std::move(*h));
    // Set before migrate(), which finds its handle through DB().
    p.current = p.handles.back().get();
  }
  migrate();
}

void migrate() {
  if (auto st = AutoMigrate(DB()); !st) Log()->Fatal("auto migrate", {log::Err(st.error())});
}

Handle& DB() {
  Handle* h = TheProcess().current.load();
  if (!h) Log()->Fatal("not init sqlite db");
  return *h;
}

}  // namespace pf::db
