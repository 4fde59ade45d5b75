// Wire bytes of the messages the service itself sends and reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "baseos/kestrum.pb.h"
#include "common/end_device.pb.h"
#include "sys/package_manager.pb.h"

namespace {

namespace common = cloud::tovrile::apis::common;
namespace sys = cloud::tovrile::apis::sys;

// Writes two lower-case digits per byte with a single space between, the layout Unhex steps
// through. Lower-case input therefore survives Unhex followed by Hex unchanged.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reads a pair, then skips the separator. For "0a 02", of size 5, i takes the values 0 and 3 and
// stops at 6; an empty string gives no bytes. The pairs must be separated by exactly one
// character, and std::stoi throws if a pair does not begin with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One request and its expected bytes. The message is built only when the loop calls encode, and
// name identifies the case in a failure.
struct Sent {
  const char* name;
  std::function<std::string()> encode;
  const char* hex;
};

TEST(SdkWire, RequestsTheServiceSends) {
  const std::vector<Sent> cases = {
      {"device list names the user",
       [] {
         common::ListEndDeviceRequest r;
         r.set_uid("u1");
         return r.SerializeAsString();
       },
       "0a 02 75 31"},
      {"device list without user is empty", [] { return common::ListEndDeviceRequest().SerializeAsString(); }, ""},
      {"application query is empty", [] { return sys::QueryApplicationRequest().SerializeAsString(); }, ""},
      {"install with the URL alone",
       [] {
         sys::InstallRequest r;
         r.set_url("u");
         return r.SerializeAsString();
       },
       "12 01 75"},
      {"install with id, subdomain and title, never sha256",
       [] {
         // The setters run in a different order from the expected bytes: url is set first, yet
         // appid leads, because the serializer writes fields by number. The tags 0a, 12, 22 and 2a
         // are fields 1, 2, 4 and 5.
         sys::InstallRequest r;
         r.set_url("u");
         r.set_appid("a");
         r.set_subdomain("s");
         r.set_title("t");
         return r.SerializeAsString();
       },
       "0a 01 61 12 01 75 22 01 73 2a 01 74"},
      {"relay for the box itself",
       [] {
         sys::KelpwireRequest r;
         r.set_location_type(sys::KelpwireRequest::Local);
         return r.SerializeAsString();
       },
       "08 01"},
      {"relay for a device",
       [] {
         sys::KelpwireRequest r;
         r.set_location_type(sys::KelpwireRequest::Remote);
         // Adds field 2 as tag 12, length 03 and the three letters, after the location's 08 02.
         r.set_target("pid");
         return r.SerializeAsString();
       },
       "08 02 12 03 70 69 64"},
  };
  for (const Sent& c : cases) EXPECT_EQ(Hex(c.encode()), c.hex) << c.name;

  // A proto3 enum field that is not on the wire reads as the enumerator with value 0, so this name
  // must keep that number.
  EXPECT_EQ(sys::KelpwireRequest::Unkonwn, 0);
  sys::KelpwireRequest unset;
  ASSERT_TRUE(unset.ParseFromString(""));
  EXPECT_EQ(unset.location_type(), sys::KelpwireRequest::Unkonwn);
}

TEST(SdkWire, DeviceListReply) {
  // Device 1: peer "p", online, name "n", is_wifi present and false.
  // Device 2: nothing set.
  const std::string bytes = Unhex("0a 0a 0a 01 70 10 01 32 01 6e 68 00 0a 00");
  common::ListEndDeviceReply reply;
  ASSERT_TRUE(reply.ParseFromString(bytes));
  ASSERT_EQ(reply.devices_size(), 2);
  const auto& d0 = reply.devices(0);
  EXPECT_EQ(d0.avoid_use_this_peer_id(), "p");
  EXPECT_TRUE(d0.is_online());
  EXPECT_EQ(d0.name(), "n");
  EXPECT_TRUE(d0.has_is_wifi());
  EXPECT_FALSE(d0.is_wifi());
  const auto& d1 = reply.devices(1);
  EXPECT_FALSE(d1.is_online());
  EXPECT_FALSE(d1.has_is_wifi());
  // An absent timestamp is absent, not the epoch; reading it gives the empty
  // default record, the C++ stand-in for an accessor on a null record.
  EXPECT_FALSE(d1.has_binding_time());
  EXPECT_EQ(&d1.binding_time(), &google::protobuf::Timestamp::default_instance());
  // Writing the reply back must keep 68 00, a false value whose presence is tracked, and the empty
  // second device.
  EXPECT_EQ(Hex(reply.SerializeAsString()), Hex(bytes));

  common::ListEndDeviceReply empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.devices_size(), 0);
}

TEST(SdkWire, RelayReply) {
  sys::KelpwireReply reply;
  // 0a is the tag of field 1 and 0e the length, 14 characters for this URL.
  ASSERT_TRUE(reply.ParseFromString(std::string("\x0a\x0e") + "socks5://h:100"));
  EXPECT_EQ(reply.server_url(), "socks5://h:100");
  // Parsing clears the message first, so the URL from the previous parse must not remain.
  ASSERT_TRUE(reply.ParseFromString(""));
  EXPECT_EQ(reply.server_url(), "");
}

TEST(SdkWire, ApplicationRecord) {
  // appid "a", status 4, title present and empty, domain "d",
  // instance_status 4, deploy_id "x", subdomain "s", and the reserved
  // number 13 as a field this schema does not declare.
  const std::string bytes = Unhex("0a 01 61 10 04 22 00 3a 01 64 60 04 72 01 78 7a 01 73 68 05");
  sys::QueryApplicationResponse resp;
  // Wraps the record as one entry of the list in field 1. Its 20 bytes fit a one-byte length; a
  // record of 128 bytes or more would need a longer varint here.
  ASSERT_TRUE(resp.ParseFromString("\x0a" + std::string(1, char(bytes.size())) + bytes));
  ASSERT_EQ(resp.info_list_size(), 1);
  const sys::AppInfo& info = resp.info_list(0);
  EXPECT_EQ(info.appid(), "a");
  EXPECT_EQ(info.status(), sys::Installed);
  EXPECT_EQ(info.instance_status(), sys::Status_Running);
  EXPECT_TRUE(info.has_title());
  EXPECT_EQ(info.title(), "");
  EXPECT_FALSE(info.has_icon());
  EXPECT_TRUE(info.has_domain());
  EXPECT_EQ(info.domain(), "d");
  EXPECT_EQ(info.deploy_id(), "x");
  EXPECT_EQ(info.subdomain(), "s");
  EXPECT_FALSE(info.has_download_progress());
  // Unknown fields are written after the known ones. That is why 68 05, field 13, stands last in
  // the input, behind fields 14 and 15: only then can the strings match.
  EXPECT_EQ(Hex(info.SerializeAsString()), Hex(bytes)) << "the undeclared field must travel on";

  sys::AppInfo bare;
  ASSERT_TRUE(bare.ParseFromString(Unhex("0a 01 61")));
  // Without field 12 the status reads as the enumerator with value 0, so a missing status is
  // indistinguishable from this one.
  EXPECT_EQ(bare.instance_status(), sys::Status_Error);

  // Numbers the schema does not name survive a round trip.
  sys::AppInfo odd;
  // 60 is field 12 as a varint. Proto3 enums are open, so the 7 stays in the field itself.
  ASSERT_TRUE(odd.ParseFromString(Unhex("60 07")));
  EXPECT_EQ(static_cast<int>(odd.instance_status()), 7);
  EXPECT_EQ(Hex(odd.SerializeAsString()), "60 07");
  EXPECT_EQ(odd.ShortDebugString(), "instance_status: 7");
}

}  // namespace
