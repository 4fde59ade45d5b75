/*
 * Keeps SSH servers as database rows, sealing the credential on its way in and unsealing it on its
 * way out. Save seals before it writes the row; GetSSHItem is the one call that gives the
 * credential back, while the lists do not select it. Ids reach GetSSHItem and Remove as text and
 * go through ParseID first, so malformed ones are settled without a query. Deleting marks a row,
 * and the lookups pass over marked rows.
 */
#include "backend/ssher/store.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "backend/db/db.h"
#include "backend/ssher/secret.h"
#include "backend/ssher/settings.h"
#include "base/log.h"

namespace pf::ssher {

namespace {

// The order is shared: Save binds its insert values in it, and GetSSHItem reads by position, the
// model's columns from 0 and user_id at 4. A column added or moved here must change in both.
// "user" is quoted because it is a reserved word in standard SQL.
constexpr std::string_view kColumns =
    R"(id, created_at, updated_at, deleted_at, user_id, "user", value, s_type, server_ip, server_port)";

// Only the canonical decimal form names a row: "03", "+3" or "3 " do not.
std::optional<int64_t> ParseID(const std::string& id) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  // Each test turns away something else. Text after the digits, as in "3 ", stops the parse before
  // the end; a number too large sets ec; "03" parses fully to 3, but to_string gives "3", which
  // differs.
  if (ec != std::errc() || end != id.data() + id.size() || v < 0 || std::to_string(v) != id) return std::nullopt;
  return v;
}

// Looks at the leading characters of value in all rows, deleted ones included, and stops at the
// first match. It is handed to Seal as a callback, so the query runs only if Seal asks.
Result<bool> SealedRowsExist() {
  bool found = false;
  auto st = db::DB().Query("SELECT 1 FROM ssh_items WHERE substr(value, 1, ?) = ? LIMIT 1",
                           {static_cast<int64_t>(kSealedPrefix.size()), kSealedPrefix}, [&](const db::Row&) -> Status {
                             found = true;
                             return {};
                           });
  if (!st) return Fail(st.error());
  return found;
}

// An empty credential skips Seal and is stored as empty text.
Result<std::string> SealValue(const std::string& clear, const Settings& st) {
  if (clear.empty()) return std::string();
  return Seal(clear, KeyFilePath(st), SealedRowsExist);
}

}  // namespace

const Error& ErrRecordNotFound() {
  static const Error e("record not found", ErrKind::NotFound);
  return e;
}

// Tests the kind and not identity with ErrRecordNotFound, so any other error of that kind matches
// too.
bool IsRecordNotFound(const Error& e) { return e.Kind() == ErrKind::NotFound; }

std::vector<model::SSHItem> GetList() {
  std::vector<model::SSHItem> out;
  auto st =
      db::DB().Query(R"(SELECT id, "user", server_port, s_type, server_ip FROM ssh_items WHERE deleted_at IS NULL)", {},
                     [&](const db::Row& r) -> Status {
                       model::SSHItem s;
                       // Positions follow the short select above and not kColumns: the port is 2
                       // here but 9 in GetSSHItem. The credential stays empty, so passing such an
                       // item to Save would overwrite the stored one.
                       s.Model.ID = r.Uint(0);
                       s.User = r.Text(1);
                       s.ServerPort = r.Uint(2);
                       s.SType = r.Text(3);
                       s.ServerIP = r.Text(4);
                       out.push_back(std::move(s));
                       return {};
                     });
  if (!st) log::GetLogger("ssh")->Error("get ssh item list", {log::Err(st.error())});
  return out;
}

std::vector<model::TargetNetTypeOption> GetSSHItemLabelList() {
  std::vector<model::TargetNetTypeOption> out;
  for (const auto& s : GetList())
    out.push_back({std::to_string(s.Model.ID), fmt::format("{}-{}-{}", s.User, s.ServerIP, s.ServerPort)});
  return out;
}

Status Save(model::SSHItem s, const Settings& settings) {
  auto sealed = SealValue(s.Value, settings);
  // Wiped before the error is looked at, so that a failed seal leaves no clear text in s either.
  std::fill(s.Value.begin(), s.Value.end(), '\0');
  if (!sealed) return Fail(sealed.error());
  const Time now = Time::Now();

  if (s.Model.ID == 0) {
    // NULL for the id has the database assign one, and NULL for deleted_at makes the row live.
    auto r =
        db::DB().Exec(fmt::format("INSERT INTO ssh_items ({}) VALUES (NULL, ?, ?, NULL, ?, ?, ?, ?, ?, ?)", kColumns),
                      {now, now, s.UserID, s.User, *sealed, s.SType, s.ServerIP, s.ServerPort});
    if (!r) return Fail(r.error());
    return {};
  }

  // One transaction holds both statements, so that finding no live row and inserting one belong
  // together. Both must go through c.
  return db::DB().Tx([&](db::Conn& c) -> Status {
    auto u = c.Exec(R"(UPDATE ssh_items SET created_at = ?, updated_at = ?, deleted_at = ?, user_id = ?, "user" = ?,
                       value = ?, s_type = ?, server_ip = ?, server_port = ? WHERE id = ? AND deleted_at IS NULL)",
                    {s.Model.CreatedAt, now, s.Model.DeletedAt, s.UserID, s.User, *sealed, s.SType, s.ServerIP,
                     s.ServerPort, s.Model.ID});
    if (!u) return Fail(u.error());
    if (u->rows_affected > 0) return {};
    // No live row has the id: write s as new under it, over a deleted row
    // that may still hold the id.
    Time created = s.Model.CreatedAt.IsZero() ? now : s.Model.CreatedAt;
    // In the conflict clause excluded stands for the row the insert tried to write, so everything
    // but the id is replaced. That includes deleted_at, which makes a deleted row live again when
    // s has none.
    auto i = c.Exec(
        fmt::format(R"(INSERT INTO ssh_items ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
                                   ON CONFLICT(id) DO UPDATE SET created_at = excluded.created_at,
                                   updated_at = excluded.updated_at, deleted_at = excluded.deleted_at,
                                   user_id = excluded.user_id, "user" = excluded."user", value = excluded.value,
                                   s_type = excluded.s_type, server_ip = excluded.server_ip,
                                   server_port = excluded.server_port)",
                    kColumns),
        {s.Model.ID, created, now, s.Model.DeletedAt, s.UserID, s.User, *sealed, s.SType, s.ServerIP, s.ServerPort});
    if (!i) return Fail(i.error());
    return {};
  });
}

Result<model::SSHItem> GetSSHItem(const std::string& id, const Settings& settings) {
  auto n = ParseID(id);
  if (!n) return Fail(ErrRecordNotFound());
  std::optional<model::SSHItem> found;
  auto st =
      db::DB().Query(fmt::format("SELECT {} FROM ssh_items WHERE id = ? AND deleted_at IS NULL LIMIT 1", kColumns),
                     {*n}, [&](const db::Row& r) -> Status {
                       auto m = db::ReadModel(r, 0);
                       if (!m) return Fail(m.error());
                       model::SSHItem s;
                       s.Model = *m;
                       s.UserID = r.Text(4);
                       s.User = r.Text(5);
                       s.Value = r.Text(6);
                       s.SType = r.Text(7);
                       s.ServerIP = r.Text(8);
                       s.ServerPort = r.Uint(9);
                       found = std::move(s);
                       return {};
                     });
  if (!st) return Fail(st.error());
  if (!found) return Fail(ErrRecordNotFound());
  auto clear = Unseal(found->Value, KeyFilePath(settings));
  if (!clear) return Fail(Wrap(clear.error(), "ssh server " + id));
  found->Value = std::move(*clear);
  return std::move(*found);
}

Status Remove(const std::string& id) {
  auto n = ParseID(id);
  if (!n) return {};
  // Mark and blanking share one statement, so no deleted row is left holding its credential in
  // between. The filter keeps a second call from moving the time of deletion.
  auto r = db::DB().Exec("UPDATE ssh_items SET deleted_at = ?, value = '' WHERE id = ? AND deleted_at IS NULL",
                         {Time::Now(), *n});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace pf::ssher
