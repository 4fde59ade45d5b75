/*
 * Runs one table of messages through MessageToJson and the project's JSON writer and compares the
 * complete text. Comparing whole strings checks member order, left-out fields, number formats and
 * escaping together. Case holds a recipe for a message rather than the message itself, and Make
 * adapts a typed fill function to that common form.
 */
#include "sdk/pbjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/box.pb.h"
#include "common/file_handler.pb.h"
#include "common/peripheral_device.pb.h"
#include "localdevice/permission.pb.h"
#include "localdevice/remote-control.pb.h"
#include "sys/package_manager.pb.h"

namespace {

namespace common = cloud::tovrile::apis::common;
namespace local = cloud::tovrile::apis::localdevice;
namespace sys = cloud::tovrile::apis::sys;
using google::protobuf::Message;

// The message is made by a function because a unique_ptr cannot be copied out of the initializer
// list that fills the table, while a std::function can.
struct Case {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* want;
};

// T must be named at the call, since it cannot be deduced from a generic lambda. The inner lambda
// keeps its own copy of fill and returns a unique_ptr<T>, which std::function converts to a
// unique_ptr<Message>.
template <class T>
std::function<std::unique_ptr<Message>()> Make(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return m;
  };
}

TEST(SdkJson, Rules) {
  const std::vector<Case> cases = {
      {"all zero is an empty object", Make<sys::AppInfo>([](auto&) {}), "{}"},
      {"implicit zero values are left out", Make<sys::UninstallRequest>([](auto& m) {
         // These fields have no presence, so setting them to zero is the same as not setting them.
         m.set_appid("");
         m.set_clear_data(false);
       }),
       "{}"},
      {"schema names in declaration order, not number order", Make<sys::AppInfo>([](auto& m) {
         // The setters run in the reverse of the declaration order, so the expected text cannot
         // come from the order of the calls.
         m.set_owner("o");
         m.set_subdomain("s");
         m.set_deploy_id("d");
         m.set_version("1");
         m.set_instance_status(sys::Status_Running);
         m.set_status(sys::Installed);
         m.set_appid("a");
       }),
       R"({"appid":"a","status":4,"instance_status":4,"version":"1","deploy_id":"d","subdomain":"s","owner":"o"})"},
      {"present optional fields are written at zero", Make<sys::AppInfo>([](auto& m) {
         m.set_title("");
         m.set_builtin(false);
         // Asking for the mutable sub-message marks it as set, which is enough for an empty object
         // to be written.
         m.mutable_download_progress();
       }),
       R"({"title":"","download_progress":{},"builtin":false})"},
      {"enumerations are numbers, unnamed ones too",
       Make<sys::AppInfo>([](auto& m) { m.set_status(static_cast<sys::AppStatus>(7)); }), R"({"status":7})"},
      {"64-bit values keep every digit", Make<sys::AppDownloadProgress>([](auto& m) {
         // The largest unsigned value does not fit a signed 64-bit integer. The second, 2^53 + 1,
         // is the first whole number a double cannot hold; a detour through double would print
         // 9007199254740992.
         m.set_current(std::numeric_limits<uint64_t>::max());
         m.set_total((uint64_t{1} << 53) + 1);
       }),
       R"({"current":18446744073709551615,"total":9007199254740993})"},
      {"negative 64-bit values",
       Make<common::BoxInfo>([](auto& m) { m.set_cpu_cores(std::numeric_limits<int64_t>::min()); }),
       R"({"cpu_cores":-9223372036854775808})"},
      {"lists keep order and empty items; empty lists are left out", Make<sys::QueryApplicationResponse>([](auto& m) {
         // The first item stays empty and must still hold its place as {}. Leaving out zero values
         // applies to fields, not to list items, which is also why the empty platform text below
         // is kept.
         m.add_info_list();
         auto* b = m.add_info_list();
         b->set_appid("b");
         b->add_unsupported_platforms("x");
         b->add_unsupported_platforms("");
       }),
       R"({"info_list":[{},{"appid":"b","unsupported_platforms":["x",""]}]})"},
      {"map keys are sorted and values written in full", Make<sys::GetAppDownloadProgressResponse>([](auto& m) {
         (*m.mutable_progresses())["b"].set_current(1);
         (*m.mutable_progresses())["a"];
       }),
       R"({"progresses":{"a":{},"b":{"current":1}}})"},
      {"integer map keys are sorted as the key texts", Make<local::ListPermissionsReply>([](auto& m) {
         (*m.mutable_result())[9] = false;
         (*m.mutable_result())[10] = true;
         (*m.mutable_result())[-1] = true;
       }),
       R"({"result":{"-1":true,"10":true,"9":false}})"},
      {"fields the schema does not know are not written", Make<sys::AppInfo>([](auto& m) {
         // The bytes are field 1 with the text "a", then tag 0x68, which is field 13 as a varint
         // (13 << 3 | 0), with the value 5. Parsing succeeds and keeps field 13 as unknown. On
         // failure ASSERT_TRUE leaves just this lambda, and the text comparison then runs on what
         // was filled.
         ASSERT_TRUE(
             m.ParseFromString(std::string("\x0a\x01"
                                           "a"
                                           "\x68\x05",
                                           5)));
       }),
       R"({"appid":"a"})"},
      {"bytes as padded base64; a present empty one is written", Make<common::WalkDirReply>([](auto& m) {
         // The generated setter is all lower case, but the output must show the schema's own
         // spelling, diffInfo.
         m.set_diffinfo("");
         m.set_path("p");
       }),
       R"({"path":"p","diffInfo":""})"},
      {"bytes with padding",
       Make<common::CheckWalkDirRequest>([](auto& m) { m.set_diffinfo(std::string("\x00\xff", 2)); }),
       R"({"diffInfo":"AP8="})"},
      {"bytes without padding",
       Make<common::CheckWalkDirRequest>([](auto& m) { m.set_diffinfo(std::string("\x00\xff\x10", 3)); }),
       R"({"diffInfo":"AP8Q"})"},
      {"floats keep their short decimal form", Make<local::SendMouseWheelRequest>([](auto& m) { m.set_delta(0.1f); }),
       R"({"delta":0.1})"},
      {"a set one-of member is written even when empty",
       Make<common::UmountFilesystemRequest>([](auto& m) { m.set_uuid(""); }), R"({"uuid":""})"},
      {"nested records and repeated enumerations", Make<common::DisksInfo>([](auto& m) {
         // Reaches a value three messages deep: the disk sits in a list inside a group, which sits
         // in a list itself, so Scalar and MessageToJson must call each other at each level.
         auto* g = m.add_groups();
         g->set_type(common::DiskGroup::Data);
         g->add_disks()->set_health(common::DiskInfo::Bad);
       }),
       R"({"groups":[{"type":2,"disks":[{"health":2}]}]})"},
      {"texts are raw values; the writer escapes them once", Make<sys::AppInfo>([](auto& m) { m.set_title("<b>&"); }),
       R"({"title":"\u003cb\u003e\u0026"})"},
  };
  // The message from make() is a temporary that lives until the end of this statement, so the
  // reference passed to MessageToJson stays valid throughout.
  for (const Case& c : cases) EXPECT_EQ(pf::json::Dump(pf::sdk::MessageToJson(*c.make())), c.want) << c.name;
}

}  // namespace
