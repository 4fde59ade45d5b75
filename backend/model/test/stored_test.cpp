/*
 * Exercises the stored records' helpers through plain values, with no storage involved. The
 * sort-preference tests cover text normalisation and JSON; the SSH tests use one fixture, Sample,
 * to compare the list output and the log fields with the record they came from. Expected JSON is
 * matched as whole text, so key order, null handling and time format are part of what is pinned
 * here. Reading is tested apart from writing, with keys in mixed case and with values of the wrong
 * type.
 */
#include "backend/model/stored.h"

#include <gtest/gtest.h>

namespace pf::model {
namespace {

// Every input goes through both normalisers, so each row also shows what one of them does with a
// word meant for the other. "ASC" is no field and falls back to created_at, while " Name " is no
// order and falls back to desc. Matching is on the whole word after trimming and lowercasing:
// "ascending" gives desc, and "created" gives the default field only as a fallback.
TEST(SortPreference, Normalisation) {
  struct Case {
    const char* in;
    const char* field;
    const char* order;
  } cases[] = {
      {" Name ", "name", "desc"},         {"NAME", "name", "desc"},          {"target", "target", "desc"},
      {"\tComment\n", "comment", "desc"}, {"created", "created_at", "desc"}, {"", "created_at", "desc"},
      {"ASC", "created_at", "asc"},       {" asc ", "created_at", "asc"},    {"ascending", "created_at", "desc"},
      {"desc", "created_at", "desc"},     {"na me", "created_at", "desc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeForwardSortField(c.in), c.field) << '"' << c.in << '"';
    EXPECT_EQ(NormalizeForwardSortOrder(c.in), c.order) << '"' << c.in << '"';
  }

  ForwardListPreference p;
  p.UserID = "u1";
  p.SortField = " Target";
  p.SortOrder = "ASC ";
  Normalize(&p);
  EXPECT_EQ(p.SortField, "target");
  EXPECT_EQ(p.SortOrder, "asc");
  EXPECT_EQ(p.UserID, "u1");
  Normalize(nullptr);  // no record: nothing to do
}

// A zero time is written as year 1 in UTC, while an unset DeletedAt is written as null.
TEST(SortPreference, DefaultAndJsonRoundTrip) {
  auto d = DefaultForwardListPreference("alice");
  EXPECT_EQ(json::Dump(ToJson(d)),
            R"({"id":0,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z","DeletedAt":null,)"
            R"("user_id":"alice","sort_field":"created_at","sort_order":"desc"})");

  // Keys match whatever their case, even "createdat" without a separator, and the unknown "extra"
  // is ignored.
  auto v = json::Parse(R"({"ID":7,"createdat":"2024-05-01T10:00:00.5+08:00","User_Id":"bob",)"
                       R"("SORT_FIELD":"name","sort_order":"asc","extra":[1]})");
  ASSERT_TRUE(v);
  ForwardListPreference p;
  ASSERT_TRUE(FromJson(*v, p));
  EXPECT_EQ(p.Model.ID, 7u);
  EXPECT_EQ(p.Model.CreatedAt.Rfc3339Nano(), "2024-05-01T10:00:00.5+08:00");
  EXPECT_FALSE(p.Model.DeletedAt);
  EXPECT_EQ(p.UserID, "bob");
  EXPECT_EQ(p.SortField, "name");
  EXPECT_EQ(p.SortOrder, "asc");
  // Writing and reading back must give an equal record, so the half second and the +08:00 offset
  // may not be lost on the way.
  ForwardListPreference back;
  ASSERT_TRUE(FromJson(ToJson(p), back));
  EXPECT_EQ(back, p);
}

SSHItem Sample() {
  SSHItem s;
  s.Model.ID = 3;
  // The arguments are Unix seconds, nanoseconds and the zone offset in seconds. 1700000000 is
  // 22:13:20 UTC, so with 8 * 3600 it prints as 06:13:20.12+08:00 on the next day.
  s.Model.CreatedAt = Time::FromUnix(1700000000, 120000000, 8 * 3600);
  s.Model.UpdatedAt = Time::FromUnix(1700000001, 0, 0);
  s.UserID = "u1";
  s.User = "root";
  s.Value = "hunter2-secret";
  s.SType = std::string(kSTypePassword);
  s.ServerIP = "192.168.1.10";
  s.ServerPort = 22;
  return s;
}

TEST(SSHItemJson, ListFormLeavesTheCredentialOut) {
  // The key "value" stays in the list form with an empty string, so readers still find the full
  // set of keys.
  SSHItem s = Sample();
  EXPECT_EQ(json::Dump(ToListJson(s)),
            R"({"id":3,"CreatedAt":"2023-11-15T06:13:20.12+08:00","UpdatedAt":"2023-11-14T22:13:21Z",)"
            R"("DeletedAt":null,"user_id":"u1","user":"root","value":"","stype":"DIRECT_PSWD",)"
            R"("server_ip":"192.168.1.10","server_port":22})");

  // Five nanoseconds must print with all nine fraction digits, including the leading zeros.
  s.Model.DeletedAt = Time::FromUnix(1700000002, 5, 0);
  Json deleted = ToListJson(s);
  EXPECT_EQ(deleted["DeletedAt"], "2023-11-14T22:13:22.000000005Z");

  Json list = ToListJson(std::vector<SSHItem>{s, Sample()});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json::Dump(list).find("hunter2"), std::string::npos);
  EXPECT_EQ(json::Dump(ToListJson(std::vector<SSHItem>{})), "[]");

  for (const auto& f : LogFields(s)) {
    EXPECT_NE(f.key, "value");
    EXPECT_EQ(f.value.dump().find("hunter2"), std::string::npos) << f.key;
  }
}

TEST(SSHItemJson, ReadsTheSaveBody) {
  auto v = json::Parse(R"({"USER":"admin","Value":"pw","stype":"PRIVATE_KEY","server_ip":"h","Server_Port":2222,)"
                       R"("DeletedAt":null,"unknown":{"x":1}})");
  ASSERT_TRUE(v);
  SSHItem s;
  ASSERT_TRUE(FromJson(*v, s));
  EXPECT_EQ(s.Model, Model{});
  EXPECT_EQ(s.User, "admin");
  EXPECT_EQ(s.Value, "pw");
  EXPECT_EQ(s.SType, "PRIVATE_KEY");
  EXPECT_EQ(s.ServerIP, "h");
  EXPECT_EQ(s.ServerPort, 2222u);

  // Each text is valid JSON, so parsing succeeds and it is FromJson that must refuse the wrong
  // type, sign, fraction, time text or top-level array.
  for (const char* bad : {R"({"server_port":"22"})", R"({"server_port":-1})", R"({"id":1.5})", R"({"user":1})",
                          R"({"DeletedAt":"yesterday"})", R"([])"}) {
    auto b = json::Parse(bad);
    ASSERT_TRUE(b) << bad;
    SSHItem x;
    EXPECT_FALSE(FromJson(*b, x)) << bad;
  }

  auto d = json::Parse(R"({"DeletedAt":"2024-01-02T03:04:05Z"})");
  ASSERT_TRUE(d);
  ASSERT_TRUE(FromJson(*d, s));
  ASSERT_TRUE(s.Model.DeletedAt);
  EXPECT_EQ(s.Model.DeletedAt->Rfc3339Nano(), "2024-01-02T03:04:05Z");
}

TEST(TargetNetTypeOption, Json) {
  std::vector<TargetNetTypeOption> opts{{"3", "root-192.168.1.10-22"}};
  EXPECT_EQ(json::Dump(ToJson(opts)), R"([{"value":"3","label":"root-192.168.1.10-22"}])");
  EXPECT_EQ(json::Dump(ToJson(std::vector<TargetNetTypeOption>{})), "[]");
  TargetNetTypeOption o;
  ASSERT_TRUE(FromJson(ToJson(opts[0]), o));
  EXPECT_EQ(o, opts[0]);
}

}  // namespace
}  // namespace pf::model
