/*
 * Runs the credential store against a real database in a temporary folder, checking both what its
 * functions return and what lies on disk. Each test starts from an empty database. Rows go in
 * through the fixture's Save, or by plain SQL where an unsealed value is needed, and are read back
 * through the list and the single-item lookup. Raw goes past the store to the column itself, so
 * sealing and soft deletion can be told apart from what readers see. The key file is part of that
 * state: tests move it away, replace it and put it back to see which calls then fail.
 */
#include "backend/ssher/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "backend/db/db.h"
#include "backend/ssher/secret.h"
#include "backend/ssher/settings.h"
#include "base/log.h"

namespace pf::ssher {
namespace {

namespace fs = std::filesystem;

// A fresh database in a temporary folder; the key file goes beside it.
class SSHStore : public ::testing::Test {
 protected:
  // The database is opened before a test body runs, so the static helpers, which take no folder,
  // reach this one through db::DB().
  SSHStore() {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pf-ssher-store-XXXXXX";
    dir = ::mkdtemp(tmpl);
    db::InitDB(dir);
  }
  ~SSHStore() override { fs::remove_all(dir); }

  // The store with the default settings: the key file beside the database.
  static Status Save(model::SSHItem s) { return ssher::Save(std::move(s), Settings{}); }
  static Result<model::SSHItem> GetSSHItem(const std::string& id) { return ssher::GetSSHItem(id, Settings{}); }

  // Leaves Model.ID unset, so saving the result adds a row. A test that wants to write to a known
  // row sets the ID itself or starts from an item it has read.
  static model::SSHItem Item(std::string user, std::string ip, uint64_t port, std::string value) {
    model::SSHItem s;
    s.UserID = "u1";
    s.User = std::move(user);
    s.ServerIP = std::move(ip);
    s.ServerPort = port;
    s.SType = "DIRECT_PSWD";
    s.Value = std::move(value);
    return s;
  }
  // The stored column as it is on disk, and whether the row is deleted.
  std::pair<std::string, bool> Raw(uint64_t id) {
    // The marker stays in place when the query finds nothing, so a row that was really erased
    // cannot pass for one that was soft-deleted with an empty value.
    std::pair<std::string, bool> out{"<no row>", false};
    auto st = db::DB().Query("SELECT value, deleted_at IS NOT NULL FROM ssh_items WHERE id = ?", {id},
                             [&](const db::Row& r) -> Status {
                               out = {r.Text(0), r.Int(1) != 0};
                               return {};
                             });
    EXPECT_TRUE(st);
    return out;
  }
  // Takes the last list entry as the newest, so it relies on GetList returning rows by ascending
  // ID. Deleted rows are not counted, and 0 means the list is empty.
  uint64_t LastID() {
    auto list = GetList();
    return list.empty() ? 0 : list.back().Model.ID;
  }
  std::string KeyFile() const { return dir + "/ssh_credentials.key"; }

  std::string dir;
};

TEST_F(SSHStore, SaveListGetRemove) {
  // An empty store must serialise as an empty array, not as null.
  EXPECT_EQ(json::Dump(model::ToListJson(GetList())), "[]");
  EXPECT_EQ(json::Dump(model::ToJson(GetSSHItemLabelList())), "[]");

  ASSERT_TRUE(Save(Item("root", "192.168.1.10", 22, "pw-secret")));
  const uint64_t id = LastID();
  ASSERT_NE(id, 0u);
  auto list = GetList();
  ASSERT_EQ(list.size(), 1u);
  // The list reads five columns only: no credential, no owner, no times.
  EXPECT_EQ(list[0].User, "root");
  EXPECT_EQ(list[0].ServerIP, "192.168.1.10");
  EXPECT_EQ(list[0].ServerPort, 22u);
  EXPECT_EQ(list[0].SType, "DIRECT_PSWD");
  EXPECT_EQ(list[0].Value, "");
  EXPECT_EQ(list[0].UserID, "");
  EXPECT_TRUE(list[0].Model.CreatedAt.IsZero());
  // The label joins user, address and port with dashes, and the option's value is the row ID as
  // text.
  EXPECT_EQ(GetSSHItemLabelList(),
            (std::vector<model::TargetNetTypeOption>{{std::to_string(id), "root-192.168.1.10-22"}}));

  auto got = GetSSHItem(std::to_string(id));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Value, "pw-secret");
  EXPECT_EQ(got->UserID, "u1");
  EXPECT_FALSE(got->Model.CreatedAt.IsZero());
  EXPECT_FALSE(got->Model.DeletedAt);

  // At rest the credential is sealed, under a key file of its own.
  auto [raw, deleted] = Raw(id);
  EXPECT_TRUE(raw.starts_with(kSealedPrefix)) << raw;
  EXPECT_EQ(raw.find("pw-secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // The same credential twice is sealed differently (a fresh nonce each time).
  ASSERT_TRUE(Save(Item("other", "10.0.0.2", 2222, "pw-secret")));
  const uint64_t id2 = LastID();
  EXPECT_GT(id2, id);
  EXPECT_NE(Raw(id2).first, raw);

  // A re-save keeps the id and replaces the columns.
  auto changed = *got;
  changed.User = "admin";
  changed.Value = "new-pw";
  changed.ServerPort = 2200;
  ASSERT_TRUE(Save(changed));
  EXPECT_EQ(GetList().size(), 2u);
  auto again = GetSSHItem(std::to_string(id));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Model.ID, id);
  EXPECT_EQ(again->User, "admin");
  EXPECT_EQ(again->Value, "new-pw");
  EXPECT_EQ(again->ServerPort, 2200u);
  // Not strictly greater, because both saves may fall on the same clock reading.
  EXPECT_GE(again->Model.UpdatedAt, got->Model.UpdatedAt);

  // Soft delete: gone from every read, kept as a row with its credential blanked.
  ASSERT_TRUE(Remove(std::to_string(id)));
  auto gone = GetSSHItem(std::to_string(id));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsRecordNotFound(gone.error()));
  ASSERT_EQ(GetList().size(), 1u);
  EXPECT_EQ(GetList()[0].Model.ID, id2);
  EXPECT_EQ(Raw(id), (std::pair<std::string, bool>{"", true}));
  // Removing is idempotent: an ID already deleted, one that was not used and text that is no
  // number all succeed.
  for (std::string missing : {std::to_string(id), std::string("999"), std::string("abc"), std::string("")})
    EXPECT_TRUE(Remove(missing)) << missing;

  // Two of these are the live row's ID with a leading zero or a trailing blank. A lenient number
  // parser would find that row, so they prove the text must match exactly.
  for (std::string bad : {std::string("999"), std::string("abc"), "0" + std::to_string(id2), std::to_string(id2) + " ",
                          std::string("-1")}) {
    auto r = GetSSHItem(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "record not found") << bad;
  }

  // Saving under the id of a deleted row writes it anew under that id.
  auto revived = Item("back", "10.0.0.3", 22, "pw3");
  revived.Model.ID = id;
  ASSERT_TRUE(Save(revived));
  auto r = GetSSHItem(std::to_string(id));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->User, "back");
  EXPECT_EQ(r->Value, "pw3");
  // The revived row counts again beside id2, so the save also cleared its deletion mark.
  EXPECT_EQ(GetList().size(), 2u);
}

TEST_F(SSHStore, LegacyClearRowIsReadAndSealedOnSave) {
  // Plain SQL bypasses Save, which would seal the value; this is the only way here to get a clear
  // one into the table.
  auto ins = db::DB().Exec(
      R"(INSERT INTO ssh_items (created_at, updated_at, user_id, "user", value, s_type, server_ip, server_port)
         VALUES (?, ?, 'u1', 'root', 'legacy-pw', 'DIRECT_PSWD', '10.0.0.1', 22))",
      {Time::Now(), Time::Now()});
  ASSERT_TRUE(ins);
  const std::string id = std::to_string(ins->last_insert_id);
  auto r = GetSSHItem(id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Value, "legacy-pw");
  EXPECT_FALSE(fs::exists(KeyFile())) << "reading a clear row needs no key";

  // The item still carries its ID, so this rewrites the same row and seals the value on the way.
  ASSERT_TRUE(Save(*r));
  EXPECT_TRUE(Raw(ins->last_insert_id).first.starts_with(kSealedPrefix));
  auto back = GetSSHItem(id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Value, "legacy-pw");
}

TEST_F(SSHStore, KeyFileIsNeverReplacedWhileSealedRowsExist) {
  ASSERT_TRUE(Save(Item("root", "10.0.0.1", 22, "pw")));
  const std::string id = std::to_string(LastID());
  const std::string key = [&] {
    std::ifstream in(KeyFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  // Renamed rather than deleted, so that the end of the test can put the same key back and show
  // that the stored value survived.
  fs::rename(KeyFile(), KeyFile() + ".away");
  auto r = GetSSHItem(id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("is missing"), std::string::npos) << r.error().Text();
  auto st = Save(Item("second", "10.0.0.2", 22, "pw2"));
  ASSERT_FALSE(st);
  // A new key made at this point would leave the first row impossible to open, so the save has to
  // fail instead.
  EXPECT_NE(st.error().Text().find("missing while encrypted credentials are stored"), std::string::npos)
      << st.error().Text();
  EXPECT_FALSE(fs::exists(KeyFile()));
  EXPECT_EQ(GetList().size(), 1u) << "a failed save writes nothing";

  // A different key cannot open the stored value.
  {
    std::ofstream out(KeyFile(), std::ios::binary);
    // The length is that of a real key, so the failure below comes from the key's content and not
    // from its size.
    out << std::string(32, 'k');
  }
  auto wrong = GetSSHItem(id);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("does not match the key file"), std::string::npos) << wrong.error().Text();

  // rename replaces the wrong key file that now holds this name.
  fs::rename(KeyFile() + ".away", KeyFile());
  auto ok = GetSSHItem(id);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Value, "pw");
  EXPECT_EQ(key.size(), 32u);
}

TEST_F(SSHStore, ListLogsADatabaseErrorAndReturnsWhatItHas) {
  std::mutex mu;
  std::string lines;
  // The callback holds references to locals of this test, so it must be taken out again before
  // they go out of scope.
  log::SetOutputForTest([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines += l;
  });
  // With the table gone the list queries fail, yet both functions return an empty result and leave
  // the error to the log.
  ASSERT_TRUE(db::DB().Exec("DROP TABLE ssh_items"));
  EXPECT_TRUE(GetList().empty());
  EXPECT_TRUE(GetSSHItemLabelList().empty());
  log::SetOutputForTest(nullptr);
  EXPECT_NE(lines.find("get ssh item list"), std::string::npos) << lines;
  EXPECT_NE(lines.find("no such table"), std::string::npos) << lines;
}

}  // namespace
}  // namespace pf::ssher
