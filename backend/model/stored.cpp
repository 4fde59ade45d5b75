/*
 * Reads and writes the JSON of stored rows and brings sort preferences into a known form. The row
 * types embed the same header, so their readers send keys 0 to 3 to ReadModelKey and their writers
 * start with AppendModelJson. A server's credential moves one way only: the SSHItem reader accepts
 * it, while the list writer and the log fields leave it out.
 */
#include "backend/model/stored.h"

#include <algorithm>
#include <cctype>

namespace pf::model {

namespace {

Json TimeJson(const Time& t) { return Json(t.Rfc3339Nano()); }

// Works on a copy, so the caller's text is untouched. For "  ASC " the bounds are 2 and 5, which
// gives "asc".
std::string LowerTrimmed(std::string_view v) {
  std::string s(v);
  // The unsigned char parameter matters: std::tolower and std::isspace are undefined for negative
  // values, which a plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), space);
  // base() turns the reverse position of the last non-blank into the forward position just after
  // it.
  auto e = std::find_if_not(s.rbegin(), s.rend(), space).base();
  // In blank text b is the end and e the beginning; the comparison prevents building a string from
  // a reversed range.
  return b < e ? std::string(b, e) : std::string();
}

// Indexes 0-3 of every row reader are the header keys, in this order.
Status ReadModelKey(size_t i, const Json& v, Model& m) {
  switch (i) {
    case 0:
      return json::Read(v, m.ID, "id");
    case 1:
      return json::Read(v, m.CreatedAt, "CreatedAt");
    case 2:
      return json::Read(v, m.UpdatedAt, "UpdatedAt");
    // This branch takes every index above 2, so a row reader must handle its own keys before
    // passing an index on.
    default: {
      // A null has to clear a mark that m may already hold, because the record is not necessarily
      // fresh.
      if (v.is_null()) {
        m.DeletedAt.reset();
        return {};
      }
      // The temporary keeps DeletedAt unchanged when the value is not a valid time.
      Time t;
      if (auto st = json::Read(v, t, "DeletedAt"); !st) return st;
      m.DeletedAt = t;
      return {};
    }
  }
}

}  // namespace

// " Name " becomes "name", while "size" falls back to "created_at". Unknown input is replaced
// rather than reported.
std::string NormalizeForwardSortField(std::string_view value) {
  std::string s = LowerTrimmed(value);
  if (s == "name" || s == "target" || s == "comment") return s;
  return "created_at";
}

std::string NormalizeForwardSortOrder(std::string_view value) {
  std::string s = LowerTrimmed(value);
  return s == "asc" ? s : "desc";
}

// Safe to repeat, since both fallback values and accepted values normalize to themselves.
void ForwardListPreference::Normalize() {
  SortField = NormalizeForwardSortField(SortField);
  SortOrder = NormalizeForwardSortOrder(SortOrder);
}

void Normalize(ForwardListPreference* p) {
  if (p) p->Normalize();
}

ForwardListPreference DefaultForwardListPreference(std::string_view user_id) {
  ForwardListPreference p;
  p.UserID = std::string(user_id);
  // These two values must match the fallbacks of the normalizers, so that a default preference and
  // a normalized blank one sort alike.
  p.SortField = "created_at";
  p.SortOrder = "desc";
  return p;
}

// Writers call this before adding their own keys, which puts the header first in the output. obj
// must already be a JSON object.
void AppendModelJson(const Model& m, Json& obj) {
  obj["id"] = m.ID;
  obj["CreatedAt"] = TimeJson(m.CreatedAt);
  obj["UpdatedAt"] = TimeJson(m.UpdatedAt);
  obj["DeletedAt"] = m.DeletedAt ? TimeJson(*m.DeletedAt) : Json(nullptr);
}

Json ToListJson(const SSHItem& s) {
  Json j = Json::object();
  AppendModelJson(s.Model, j);
  j["user_id"] = s.UserID;
  j["user"] = s.User;
  // The member every listed record has; never the credential itself.
  j["value"] = "";
  j["stype"] = s.SType;
  j["server_ip"] = s.ServerIP;
  j["server_port"] = s.ServerPort;
  return j;
}

Json ToListJson(const std::vector<SSHItem>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(ToListJson(s));
  return a;
}

// Fields are named one by one, so a member added to SSHItem stays out of the log until it is
// listed here.
log::Fields LogFields(const SSHItem& s) {
  return {log::F("id", s.Model.ID), log::F("user", s.User), log::F("stype", s.SType), log::F("server_ip", s.ServerIP),
          log::F("server_port", s.ServerPort)};
}

Json ToJson(const ForwardListPreference& p) {
  Json j = Json::object();
  AppendModelJson(p.Model, j);
  j["user_id"] = p.UserID;
  j["sort_field"] = p.SortField;
  j["sort_order"] = p.SortOrder;
  return j;
}

Json ToJson(const TargetNetTypeOption& o) {
  Json j = Json::object();
  j["value"] = o.Value;
  j["label"] = o.Label;
  return j;
}

Json ToJson(const std::vector<TargetNetTypeOption>& options) {
  Json a = Json::array();
  for (const auto& o : options) a.push_back(ToJson(o));
  return a;
}

Status FromJson(const Json& v, Model& m) {
  return json::ReadObject(v, "MODEL", {"id", "CreatedAt", "UpdatedAt", "DeletedAt"},
                          [&](size_t i, const Json& x) { return ReadModelKey(i, x, m); });
}

Status FromJson(const Json& v, SSHItem& s) {
  return json::ReadObject(
      v, "SSHItem",
      {"id", "CreatedAt", "UpdatedAt", "DeletedAt", "user_id", "user", "value", "stype", "server_ip", "server_port"},
      [&](size_t i, const Json& x) -> Status {
        // Keys 4 to 9 belong to the server itself; 0 to 3 reach the default branch and fill the
        // embedded header.
        switch (i) {
          case 4:
            return json::Read(x, s.UserID, "user_id");
          case 5:
            return json::Read(x, s.User, "user");
          case 6:
            return json::Read(x, s.Value, "value");
          case 7:
            return json::Read(x, s.SType, "stype");
          case 8:
            return json::Read(x, s.ServerIP, "server_ip");
          case 9:
            return json::Read(x, s.ServerPort, "server_port");
          default:
            return ReadModelKey(i, x, s.Model);
        }
      });
}

// Sort values are stored exactly as read. Call Normalize() afterwards where an accepted value is
// required.
Status FromJson(const Json& v, ForwardListPreference& p) {
  return json::ReadObject(v, "ForwardListPreference",
                          {"id", "CreatedAt", "UpdatedAt", "DeletedAt", "user_id", "sort_field", "sort_order"},
                          [&](size_t i, const Json& x) -> Status {
                            switch (i) {
                              case 4:
                                return json::Read(x, p.UserID, "user_id");
                              case 5:
                                return json::Read(x, p.SortField, "sort_field");
                              case 6:
                                return json::Read(x, p.SortOrder, "sort_order");
                              default:
                                return ReadModelKey(i, x, p.Model);
                            }
                          });
}

Status FromJson(const Json& v, TargetNetTypeOption& o) {
  return json::ReadObject(v, "TargetNetTypeOption", {"value", "label"}, [&](size_t i, const Json& x) {
    return i == 0 ? json::Read(x, o.Value, "value") : json::Read(x, o.Label, "label");
  });
}

}  // namespace pf::model
