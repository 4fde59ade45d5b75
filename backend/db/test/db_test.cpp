/*
 * Runs the SQLite layer against real database files and checks the migration, soft deletion,
 * binding, transactions, lock waits and logging. The Db fixture gives each test its own directory
 * and gathers log output in a string guarded by a mutex, so a test can check what a call logged as
 * well as what it returned. The slow threshold and the log output are shared by the whole process,
 * so the fixture sets them before a test and restores them after it. Failures that end the process
 * are run in a child started from this same binary and judged by exit status and output.
 */
#include "backend/db/db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/test/child.h"
#include "base/test/shell.h"
#include "base/test/wait.h"

namespace pf::db {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the X's in place, so the template is a writable array and not a literal. A
// failure marks the test as failed and yields an empty string.
std::string MakeTempDir() {
  char tmpl[] = "/tmp/db_test_XXXXXX";
  const char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "";
}

// A temporary directory and the captured log.
class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir();
    // A loaded machine must not turn ordinary statements into log lines here.
    SetSlowThreshold(std::chrono::hours(1));
    // The lock is needed because statements, and so log lines, can come from several threads of a
    // test at once.
    log::SetOutputForTest([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.append(l);
    });
  }
  // The log callback captures this, so it is detached before the fixture is destroyed. The
  // directory goes last, after the handles local to the test body have been destroyed.
  void TearDown() override {
    log::SetOutputForTest(nullptr);
    SetSlowThreshold(kSlowStatement);
    fs::remove_all(dir);
  }
  std::string File() const { return dir + "/forward.db"; }
  // The handle is moved out of the result, so the test body owns it and it is gone before TearDown
  // removes the directory.
  std::unique_ptr<Handle> OpenMigrated() {
    auto h = Handle::Open(File());
    EXPECT_TRUE(h) << h.error().Text();
    auto st = AutoMigrate(**h);
    EXPECT_TRUE(st) << st.error().Text();
    return std::move(*h);
  }
  // Returns a copy made under the lock, which the caller can search while other threads go on
  // logging.
  std::string Lines() {
    std::lock_guard lk(mu);
    return lines;
  }

  std::string dir;
  std::mutex mu;
  std::string lines;
};

std::vector<std::string> ColumnNames(Handle& h, std::string_view table) {
  std::vector<std::string> out;
  EXPECT_TRUE(h.Query("SELECT name FROM pragma_table_info(?)", {table}, [&](const Row& r) {
    out.push_back(r.Text(0));
    return Status{};
  }));
  return out;
}

// The name filter drops SQLite's own objects, and the sort makes the result independent of the
// order of creation.
std::vector<std::string> SchemaNames(Handle& h, std::string_view type) {
  std::vector<std::string> out;
  EXPECT_TRUE(h.Query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
                      {type}, [&](const Row& r) {
                        out.push_back(r.Text(0));
                        return Status{};
                      }));
  return out;
}

// Returns the first column of the last row read, so it serves for any single integer and not just
// for counts. With no row the result stays -1, which no count can be.
int64_t Count(Handle& h, std::string_view sql, Args args = {}) {
  int64_t n = -1;
  auto st = h.Query(sql, args, [&](const Row& r) {
    n = r.Int(0);
    return Status{};
  });
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return n;
}

// Spelled out here and not derived from the schema tables, so a changed column there makes these
// tests fail.
const std::vector<std::string> kSSHCols = {"id",   "created_at", "updated_at", "deleted_at", "user_id",
                                           "user", "value",      "s_type",     "server_ip",  "server_port"};
const std::vector<std::string> kPrefCols = {"id",      "created_at", "updated_at", "deleted_at",
                                            "user_id", "sort_field", "sort_order"};

TEST_F(Db, InitCreatesTheLayoutAndReopeningKeepsRows) {
  // The trailing slash checks the joining of the path: the handle must still report the directory,
  // one slash and the file name.
  InitDB(dir + "/");
  ASSERT_TRUE(fs::exists(File()));
  Handle& h = DB();
  EXPECT_EQ(h.Path(), File());
  EXPECT_EQ(ColumnNames(h, "ssh_items"), kSSHCols);
  EXPECT_EQ(ColumnNames(h, "forward_list_preferences"), kPrefCols);
  EXPECT_EQ(SchemaNames(h, "index"),
            (std::vector<std::string>{"idx_forward_list_preferences_deleted_at", "idx_forward_list_preferences_user_id",
                                      "idx_ssh_items_deleted_at"}));

  // Nanoseconds and an offset of 8 * 3600 = 28800 seconds, that is +08:00, give the round trip
  // through text both digits and a zone to lose.
  Time created = Time::FromUnix(1700000000, 123456789, 8 * 3600);
  // deleted_at and s_type are left out and so become NULL, which the reads after the reopening
  // rely on.
  auto r = h.Exec("INSERT INTO ssh_items (created_at, updated_at, user, value, server_port) VALUES (?, ?, ?, ?, ?)",
                  {created, created, "root", "pw", uint64_t{22}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->last_insert_id, 1);
  EXPECT_EQ(r->rows_affected, 1);

  InitDB(dir);  // the second start on the same file
  Handle& again = DB();
  // From here on h serves only for this comparison of addresses; the statements below go through
  // the new handle.
  EXPECT_NE(&again, &h);
  int rows = 0;
  // The four header columns come first, where ReadModel reads them; user, server_port and s_type
  // follow at positions 4, 5 and 6.
  auto st = again.Query("SELECT id, created_at, updated_at, deleted_at, user, server_port, s_type FROM ssh_items", {},
                        [&](const Row& row) -> Status {
                          ++rows;
                          auto m = ReadModel(row);
                          if (!m) return Fail(m.error());
                          EXPECT_EQ(m->ID, 1u);
                          EXPECT_TRUE(m->CreatedAt.Identical(created)) << m->CreatedAt.Rfc3339Nano();
                          EXPECT_TRUE(m->UpdatedAt.Identical(created));
                          EXPECT_FALSE(m->DeletedAt);
                          EXPECT_EQ(row.Text(4), "root");
                          EXPECT_EQ(row.Uint(5), 22u);
                          EXPECT_EQ(row.Text(6), "") << "NULL text reads empty";
                          return {};
                        });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(Lines(), "");

  // SQLite does not enforce the datetime type and stores this text as it is, so the bad value can
  // only be noticed on reading. The error must name the column.
  ASSERT_TRUE(again.Exec("UPDATE ssh_items SET updated_at = 'not a time'"));
  auto bad =
      again.Query("SELECT id, created_at, updated_at, deleted_at FROM ssh_items", {}, [](const Row& row) -> Status {
        auto m = ReadModel(row);
        if (!m) return Fail(m.error());
        return {};
      });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("updated_at"), std::string::npos) << bad.error().Text();
}

TEST_F(Db, OlderLayoutGetsItsMissingColumnsAndKeepsItsRows) {
  {
    // The block closes this connection before the migration opens the same file. Its table lacks
    // deleted_at and s_type.
    SQLite::Database old(File(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE ssh_items (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime, "
        "user_id text, user text, value text, server_ip text, server_port integer)");
    old.exec(
        "INSERT INTO ssh_items (created_at, updated_at, user_id, user, value, server_ip, server_port) VALUES "
        "('2023-01-02 03:04:05.5+08:00', '2023-01-02 03:04:05.5+08:00', 'u1', 'root', 'pw', '10.0.0.1', 22), "
        "('2023-01-03 00:00:00+00:00', '2023-01-03 00:00:00+00:00', 'u2', 'admin', 'k', 'h', 2222)");
  }
  auto h = OpenMigrated();
  ASSERT_TRUE(h);
  // Added columns go to the end of the table, so a migrated file has another column order than a
  // new one. Statements must name their columns and not count on positions in the table.
  EXPECT_EQ(ColumnNames(*h, "ssh_items"),
            (std::vector<std::string>{"id", "created_at", "updated_at", "user_id", "user", "value", "server_ip",
                                      "server_port", "deleted_at", "s_type"}));
  EXPECT_EQ(ColumnNames(*h, "forward_list_preferences"), kPrefCols);
  // Existing rows get NULL in the added columns, and NULL in deleted_at is what makes them live.
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items WHERE deleted_at IS NULL AND s_type IS NULL"), 2);
  EXPECT_EQ(Count(*h, "SELECT server_port FROM ssh_items WHERE user = ?", {"admin"}), 2222);

  // Ids keep increasing after the kept rows.
  auto r = h->Exec("INSERT INTO ssh_items (user, s_type) VALUES (?, ?)", {"new", "PRIVATE_KEY"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->last_insert_id, 3);

  // A migration of the current layout changes nothing.
  ASSERT_TRUE(AutoMigrate(*h));
  EXPECT_EQ(ColumnNames(*h, "ssh_items").size(), kSSHCols.size());
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items"), 3);
}

TEST_F(Db, SecondPreferenceOfAUserIsRefusedAndTheFailureLogsNoValues) {
  auto h = OpenMigrated();
  const char* sql =
      "INSERT INTO forward_list_preferences (created_at, updated_at, user_id, sort_field, sort_order) "
      "VALUES (?, ?, ?, ?, ?)";
  Time now = Time::Now();
  ASSERT_TRUE(h->Exec(sql, {now, now, "u-7f3a", "name", "asc"}));
  EXPECT_EQ(Lines(), "");
  // Only user_id repeats here, so the refusal comes from the unique index on that column.
  auto second = h->Exec(sql, {now, now, "u-7f3a", "target", "desc"});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("UNIQUE constraint failed: forward_list_preferences.user_id"), std::string::npos)
      << second.error().Text();
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM forward_list_preferences"), 1);

  std::string l = Lines();
  EXPECT_NE(l.find("\x1b[31mERROR\x1b[0m\tDB\t"), std::string::npos) << l;
  EXPECT_NE(l.find("\tsql failed\t{\"sql\": \"INSERT INTO forward_list_preferences"), std::string::npos) << l;
  EXPECT_NE(l.find("VALUES (?, ?, ?, ?, ?)"), std::string::npos) << l;
  EXPECT_EQ(l.find("u-7f3a\""), std::string::npos) << "a bound value reached the log: " << l;
  EXPECT_EQ(l.find("target"), std::string::npos) << l;

  // A soft-deleted preference still holds its user's slot.
  ASSERT_TRUE(h->SoftDelete(kForwardListPreferences, "user_id = ?", {"u-7f3a"}));
  // The index covers the whole table with no condition on deleted_at, so a marked row still
  // collides with a new one.
  EXPECT_FALSE(h->Exec(sql, {now, now, "u-7f3a", "name", "asc"}));
}

TEST_F(Db, SoftDeleteMarksRowsAndSkipsDeletedOnes) {
  auto h = OpenMigrated();
  for (const char* u : {"a", "b", "c"}) ASSERT_TRUE(h->Exec("INSERT INTO ssh_items (user) VALUES (?)", {u}));

  // Ids follow the order of insertion: a is 1, b is 2, c is 3. This marks b.
  auto n = h->SoftDelete(kSSHItems, "id = ?", {2});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  // Deleting again finds no live row and is no error.
  n = h->SoftDelete(kSSHItems, "id = ?", {2});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // An id that never existed gives 0 just as an already deleted one does; the count does not tell
  // them apart.
  n = h->SoftDelete(kSSHItems, "id = ?", {99});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  std::vector<std::string> live;
  ASSERT_TRUE(h->Query(std::string("SELECT user FROM ssh_items WHERE ") + std::string(kLive) + " ORDER BY id", {},
                       [&](const Row& r) {
                         live.push_back(r.Text(0));
                         return Status{};
                       }));
  EXPECT_EQ(live, (std::vector<std::string>{"a", "c"}));

  // The row stays, with its deletion time.
  ASSERT_TRUE(h->Query("SELECT deleted_at FROM ssh_items WHERE id = ?", {2}, [&](const Row& r) -> Status {
    auto d = r.OptTime(0);
    if (!d) return Fail(d.error());
    EXPECT_TRUE(d->has_value());
    EXPECT_LE((*d)->Sub(Time::Now()).count(), 0);
    return {};
  }));
  // An earlier deletion time is not overwritten by a later delete of a wider set.
  ASSERT_TRUE(h->Exec("UPDATE ssh_items SET deleted_at = ? WHERE id = 2", {Time::FromUnix(1000, 0)}));
  // The condition matches a, b and c, but b is already marked, so 2 rows change.
  n = h->SoftDelete(kSSHItems, "user <> ?", {"zzz"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items WHERE deleted_at = ?", {Time::FromUnix(1000, 0)}), 1);
}

TEST_F(Db, SlowStatementsAreLoggedWithTheirTextOnly) {
  auto h = OpenMigrated();
  // Lowered only after the migration, so that the migration's own statements stay out of the log.
  // TearDown puts the normal threshold back.
  SetSlowThreshold(std::chrono::nanoseconds(0));
  ASSERT_TRUE(h->Exec("INSERT INTO ssh_items (user, value) VALUES (?, ?)", {"root", "hunter2-secret"}));
  std::string l = Lines();
  EXPECT_NE(l.find("\x1b[33mWARN\x1b[0m\tDB\t"), std::string::npos) << l;
  EXPECT_NE(l.find("\tslow sql\t{\"sql\": \"INSERT INTO ssh_items (user, value) VALUES (?, ?)\", \"elapsed\": "),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("\"threshold\": 0}"), std::string::npos) << l;
  EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

TEST_F(Db, BindingChecksAndTransactions) {
  auto h = OpenMigrated();
  // An unsigned value SQLite cannot hold is refused, not wrapped.
  auto big = h->Exec("INSERT INTO ssh_items (server_port) VALUES (?)", {UINT64_MAX});
  ASSERT_FALSE(big);
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items"), 0);
  // SQLite itself treats an unbound parameter as NULL, so without a check of the count this would
  // store a row with a NULL value.
  EXPECT_FALSE(h->Exec("INSERT INTO ssh_items (user, value) VALUES (?, ?)", {"only one"}));
  EXPECT_FALSE(h->Exec("INSERT INTO ssh_items (user) VALUES (?)", {"a", "b"}));
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items"), 0);
  // Text stays text: quotes and SQL in a value are data.
  std::string tricky = "x'); DROP TABLE ssh_items; --";
  // An empty optional binds as NULL, which leaves the row live.
  ASSERT_TRUE(h->Exec("INSERT INTO ssh_items (user, deleted_at) VALUES (?, ?)", {tricky, std::optional<Time>()}));
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items WHERE user = ? AND deleted_at IS NULL", {tricky}), 1);

  // A failing transaction leaves nothing behind; a good one commits.
  auto st = h->Tx([](Conn& c) -> Status {
    if (auto r = c.Exec("INSERT INTO ssh_items (user) VALUES (?)", {"tx"}); !r) return Fail(r.error());
    return Fail("stop");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stop");
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items WHERE user = 'tx'"), 0);
  ASSERT_TRUE(h->Tx([](Conn& c) -> Status {
    if (auto r = c.Exec("INSERT INTO ssh_items (user) VALUES (?)", {"tx"}); !r) return Fail(r.error());
    auto n = c.SoftDelete(kSSHItems, "user = ?", {"tx"});
    if (!n) return Fail(n.error());
    return {};
  }));
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items WHERE user = 'tx' AND deleted_at IS NOT NULL"), 1);

  // A query whose row reader fails stops with that error.
  auto q = h->Query("SELECT user FROM ssh_items", {}, [](const Row&) -> Status { return Fail("reader"); });
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "reader");
}

// The system's file layer, made the default for as long as it stands, with
// its sleeps counted: SQLite's busy wait sleeps between its tries.
class CountingSleeps {
 public:
  // base_ is set before registration because xSleep calls through it. The copy keeps the system
  // layer's other functions and needs a name of its own. SQLite keeps the pointer to vfs_, so the
  // object must stay in place while registered; the 1 makes it the default for connections opened
  // afterwards.
  CountingSleeps() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "pf-counting-sleeps";
    vfs_.xSleep = [](sqlite3_vfs*, int us) {
      ++sleeps_;
      return base_->xSleep(base_, us);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Connections opened through this layer must be closed by now, since vfs_ goes away with the
  // object.
  ~CountingSleeps() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  int Sleeps() const { return sleeps_; }

 private:
  // Static because xSleep is a plain function pointer and its lambda can capture nothing. The
  // count therefore runs on across instances, and callers compare it with an earlier reading.
  static inline sqlite3_vfs* base_ = nullptr;
  static inline std::atomic<int> sleeps_{0};
  sqlite3_vfs vfs_{};
};

TEST_F(Db, SharedAcrossThreadsAndWaitsForAnotherWriter) {
  CountingSleeps sleeps;  // before the handle, which uses it, and gone after it
  auto h = OpenMigrated();
  std::vector<std::thread> ts;
  // 4 threads with 25 transactions each make the 100 rows expected below. t is captured by value
  // because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&h, t] {
      for (int i = 0; i < 25; ++i) {
        auto st = h->Tx([&](Conn& c) -> Status {
          auto r = c.Exec("INSERT INTO ssh_items (user, server_port) VALUES (?, ?)", {"t" + std::to_string(t), i});
          if (!r) return Fail(r.error());
          return {};
        });
        EXPECT_TRUE(st) << st.error().Text();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items"), 100);

  // Another connection holds the write lock until our write has found it
  // busy and waits; the busy timeout lets it wait instead of failing at once.
  SQLite::Database other(File(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes the write lock at once, not at the first write, so the lock is held before the
  // writing thread starts.
  other.exec("BEGIN IMMEDIATE");
  const int before = sleeps.Sleeps();
  std::atomic<bool> done{false};
  // Written by the thread and read only after join, so it needs no lock; done is the flag that may
  // be read earlier.
  Result<ExecResult> r = Fail("not run");
  std::thread write([&] {
    r = h->Exec("INSERT INTO ssh_items (user) VALUES (?)", {"after"});
    done = true;
  });
  // done ends the wait as well, in case the write returns without ever sleeping. busy then stays
  // false and tells the two outcomes apart.
  const bool waits = pf::test::WaitUntil([&] { return sleeps.Sleeps() > before || done; });
  const bool busy = sleeps.Sleeps() > before;
  // Commit and join come before the assertions: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the process.
  other.exec("COMMIT");
  write.join();
  ASSERT_TRUE(waits);
  EXPECT_TRUE(busy) << "the write did not wait for the lock";
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Count(*h, "SELECT count(*) FROM ssh_items WHERE user = 'after'"), 1);
}

// Fatal paths run in a child: this binary again in its child mode, DB_CHILD
// naming the path.
std::string RunChild(const std::string& which, const std::string& dir, int* status) {
  // The pid is filled in here because /proc/self in the command would not mean this process. The
  // redirection brings the child's error output into the returned text.
  std::string cmd = "PF_TEST_CHILD=DbFatalPath DB_CHILD=" + which + " DB_CHILD_DIR='" + dir + "' /proc/" +
                    std::to_string(getpid()) + "/exe 2>&1";
  return pf::test::RunShell(cmd, status);
}

// Returns only when the path did not end the process.
PF_TEST_CHILD_MODE(DbFatalPath) {
  const char* which = std::getenv("DB_CHILD");
  const char* dir = std::getenv("DB_CHILD_DIR");
  // 2 for a missing setting and 0 for a path that returned both differ from the 1 the parent
  // expects of a fatal end.
  if (!which || !dir) return 2;
  const std::string w = which;
  // SQLite creates a missing file but not missing directories, so this open fails.
  if (w == "open") InitDB(std::string(dir) + "/missing/dir");
  if (w == "migrate") InitDB(dir);
  if (w == "uninit") DB();
  return 0;
}

TEST(DbFatal, EachFailureEndsTheProcessWithItsLine) {
  std::string dir = MakeTempDir();
  {
    // Rows an older version let in that the unique index cannot take.
    SQLite::Database old(dir + "/forward.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("CREATE TABLE forward_list_preferences (id integer PRIMARY KEY AUTOINCREMENT, user_id text)");
    old.exec("INSERT INTO forward_list_preferences (user_id) VALUES ('u1'), ('u1')");
  }
  struct Case {
    const char* which;
    const char* line;
  } cases[] = {
      {"open", "\tcant open db file \t{\"error\": \"unable to open database file\"}\n"},
      {"migrate", "\tauto migrate\t{\"error\": \"UNIQUE constraint failed: forward_list_preferences.user_id\"}\n"},
      {"uninit", "\tnot init sqlite db\n"},
  };
  for (const auto& c : cases) {
    int st = 0;
    std::string out = RunChild(c.which, dir, &st);
    // WIFEXITED excludes death by a signal, so a crash does not pass for an orderly fatal exit.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.which << ": " << out;
    EXPECT_NE(out.find("\x1b[31mFATAL\x1b[0m\tDB\t"), std::string::npos) << c.which << ": " << out;
    // The expected text runs from a tab to the newline, so nothing may follow it on the line.
    EXPECT_NE(out.find(c.line), std::string::npos) << c.which << ": " << out;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pf::db
