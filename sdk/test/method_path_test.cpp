// Each client call must send the exact ":path" the platform serves, so the
// calls go through the generated clients to a real server that records them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "baseos/kestrum.grpc.pb.h"
#include "common/box.grpc.pb.h"
#include "common/end_device.grpc.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "common/message.grpc.pb.h"
#include "common/peripheral_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "sdk/test/recording_server.h"
#include "sys/btrfs.grpc.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/dorvex.grpc.pb.h"
#include "sys/ingress.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace {

namespace common = cloud::tovrile::apis::common;
namespace sys = cloud::tovrile::apis::sys;

// One expected path with the call that should produce it. Stub, request and reply types differ
// from method to method; hiding them behind one function type lets a single loop run the whole
// table.
struct Call {
  std::string path;
  // Makes the call; returns its status and the number of replies read.
  std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, int& replies)> run;
};

// Builds a table row for a call with one reply. The stub, request and reply types are deduced from
// the member pointer, so a row needs just the path and the method. The path is never used to make
// the call: it is only the expected text, and what is really sent comes from the generated stub.
template <class Stub, class Req, class Rep>
Call Unary(std::string path, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Rep*)) {
  return {std::move(path), [method](const std::shared_ptr<grpc::Channel>& ch, int& replies) {
            Stub stub(ch);
            // A ClientContext serves one call and cannot be used again, so it is created inside
            // the lambda on each run.
            grpc::ClientContext ctx;
            Req req;
            Rep rep;
            grpc::Status st = (stub.*method)(&ctx, req, &rep);
            // A unary call that succeeds has exactly one reply, so the count follows from the
            // status.
            replies = st.ok() ? 1 : 0;
            return st;
          }};
}

// The counterpart of Unary for server streams. The different return type of the member pointer
// means that a streaming method passed to Unary, or a unary one passed here, does not compile.
template <class Stub, class Req, class Rep>
Call Stream(std::string path,
            std::unique_ptr<grpc::ClientReader<Rep>> (Stub::*method)(grpc::ClientContext*, const Req&)) {
  return {std::move(path), [method](const std::shared_ptr<grpc::Channel>& ch, int& replies) {
            Stub stub(ch);
            // Declared before the reader so that it is destroyed after it; the reader uses the
            // context for as long as the stream lives.
            grpc::ClientContext ctx;
            Req req;
            auto reader = (stub.*method)(&ctx, req);
            Rep rep;
            // The caller passes in -1, so the count has to start afresh here.
            replies = 0;
            while (reader->Read(&rep)) ++replies;
            // Read has returned false by now, so the stream is drained and Finish can deliver the
            // final status. A failed call also ends up here, with whatever number of replies came
            // before the failure.
            return reader->Finish();
          }};
}

// One server and one channel serve both tables. The calls run one after another and each finishes
// before the next begins, which is what lets the loop pair a row with the server's latest record.
TEST(SdkMethodPaths, ClientsSendTheExactPath) {
  pf::sdk::testing::RecordingServer server;
  auto channel = server.Channel();
  using Pm = sys::PackageManager::Stub;
  using Ft = common::FileTransferService::Stub;
  using Pd = common::PeripheralDeviceService::Stub;
  // The requests stay empty, since just the path and the number of replies are checked. Near-twins
  // are told apart by the full path: QueryQueueStatistics is unary while QueryQueueStatistic is a
  // stream, and ChangeRole exists in both UserManager and OrvaneSys.
  const std::vector<Call> unary = {
      // The calls the service makes.
      Unary("/cloud.tovrile.apis.common.EndDeviceService/ListEndDevices",
            &common::EndDeviceService::Stub::ListEndDevices),
      Unary("/cloud.tovrile.apis.sys.PackageManager/QueryApplication", &Pm::QueryApplication),
      Unary("/cloud.tovrile.apis.sys.PackageManager/Install", &Pm::Install),
      Unary("/cloud.tovrile.apis.sys.OrvaneSys/Kelpwire", &sys::OrvaneSys::Stub::Kelpwire),
      // The rest of the gateway bundle, misspellings and near-twins included.
      Unary("/cloud.tovrile.apis.common.EndDeviceService/RemoveEndDevice",
            &common::EndDeviceService::Stub::RemoveEndDevice),
      Unary("/cloud.tovrile.apis.common.FileTransferService/StartQuque", &Ft::StartQuque),
      Unary("/cloud.tovrile.apis.common.FileTransferService/QueryQueueStatistics", &Ft::QueryQueueStatistics),
      Unary("/cloud.tovrile.apis.common.FileTransferService/CreateTask", &Ft::CreateTask),
      Unary("/cloud.tovrile.apis.common.UserManager/ChangeRole", &common::UserManager::Stub::ChangeRole),
      Unary("/cloud.tovrile.apis.common.BoxService/QueryInfo", &common::BoxService::Stub::QueryInfo),
      Unary("/cloud.tovrile.apis.common.PermissionManager/Has", &common::PermissionManager::Stub::Has),
      Unary("/cloud.tovrile.apis.common.PeripheralDeviceService/UmountFilesystem", &Pd::UmountFilesystem),
      Unary("/cloud.tovrile.apis.common.MessageService/ListUnReadMessages",
            &common::MessageService::Stub::ListUnReadMessages),
      Unary("/cloud.tovrile.apis.sys.PackageManager/StopMySelf", &Pm::StopMySelf),
      Unary("/cloud.tovrile.apis.sys.BtrfsUtil/SubvolInfo", &sys::BtrfsUtil::Stub::SubvolInfo),
      Unary("/cloud.tovrile.apis.sys.DirMonitor/FindNew", &sys::DirMonitor::Stub::FindNew),
      Unary("/cloud.tovrile.apis.sys.AccessControlerService/SetAppAccessPolicy",
            &sys::AccessControlerService::Stub::SetAppAccessPolicy),
      Unary("/cloud.tovrile.apis.sys.Dorvex/Status", &sys::Dorvex::Stub::Status),
      Unary("/cloud.tovrile.apis.sys.VersionInfoService/Get", &sys::VersionInfoService::Stub::Get),
      Unary("/cloud.tovrile.apis.sys.OrvaneSys/ChangeRole", &sys::OrvaneSys::Stub::ChangeRole),
  };
  // Every server stream of the services that have a client.
  const std::vector<Call> streams = {
      Stream("/cloud.tovrile.apis.common.FileTransferService/QueryQueue", &Ft::QueryQueue),
      Stream("/cloud.tovrile.apis.common.FileTransferService/QueryQueueStatistic", &Ft::QueryQueueStatistic),
      Stream("/cloud.tovrile.apis.common.FileTransferService/QueryQueueMessage", &Ft::QueryQueueMessage),
      Stream("/cloud.tovrile.apis.common.FileTransferService/CreateTasks", &Ft::CreateTasks),
      Stream("/cloud.tovrile.apis.common.FileTransferService/QueryTask", &Ft::QueryTask),
      Stream("/cloud.tovrile.apis.common.FileTransferService/SubscribeQueueMsg", &Ft::SubscribeQueueMsg),
      Stream("/cloud.tovrile.apis.common.MessageService/LatestMessage", &common::MessageService::Stub::LatestMessage),
      Stream("/cloud.tovrile.apis.common.PeripheralDeviceService/DeviceChanged", &Pd::DeviceChanged),
      Stream("/cloud.tovrile.apis.common.PeripheralDeviceService/MountArchive", &Pd::MountArchive),
      Stream("/cloud.tovrile.apis.sys.PackageManager/SubscribeAppChange", &Pm::SubscribeAppChange),
      Stream("/cloud.tovrile.apis.sys.DirMonitor/FindNewStream", &sys::DirMonitor::Stub::FindNewStream),
      Stream("/cloud.tovrile.apis.sys.OrvaneSys/RegisterBoxService", &sys::OrvaneSys::Stub::RegisterBoxService),
  };

  // The pairs hold pointers, so the tables are not copied. The recording server is expected to
  // send two messages on a stream, which shows that the client reads past the first one.
  for (const auto& [calls, want_replies] : {std::pair{&unary, 1}, std::pair{&streams, 2}}) {
    for (const Call& c : *calls) {
      // Starts at a value that no finished run leaves behind, so a count that was never set fails
      // the comparison below.
      int replies = -1;
      grpc::Status st = c.run(channel, replies);
      // EXPECT rather than ASSERT keeps the loop going, so one run reports each wrong path.
      EXPECT_TRUE(st.ok()) << c.path << ": " << st.error_message();
      EXPECT_EQ(server.Last().path, c.path);
      EXPECT_EQ(replies, want_replies) << c.path;
    }
  }
  // Shows that each row led to one recorded call, with no extras. With 20 unary rows and 12
  // streams the server must have seen 32.
  EXPECT_EQ(server.Calls().size(), unary.size() + streams.size());
}

// The end-device list as the export lookup makes it: the request names the
// user, no metadata of ours goes with it, and the reply decodes through the
// generated client.
TEST(SdkMethodPaths, EndDeviceListRoundTrip) {
  pf::sdk::testing::RecordingServer server;
  common::ListEndDeviceReply canned;
  auto* d = canned.add_devices();
  d->set_avoid_use_this_peer_id("peer-1");
  d->set_is_online(true);
  d->set_name("phone");
  // A second device with no field set. It takes no content bytes on the wire, yet must still
  // arrive as a list item of its own.
  canned.add_devices();
  // The reply is stored under the full path and as serialized bytes, and must be in place before
  // the call is made.
  server.SetReply("/cloud.tovrile.apis.common.EndDeviceService/ListEndDevices", canned.SerializeAsString());

  auto stub = common::EndDeviceService::NewStub(server.Channel());
  grpc::ClientContext ctx;
  common::ListEndDeviceRequest req;
  req.set_uid("alice");
  common::ListEndDeviceReply rep;
  ASSERT_TRUE(stub->ListEndDevices(&ctx, req, &rep).ok());

  auto call = server.Last();
  // Field 1 as a length-delimited value has the tag byte 0x0a (1 << 3 | 2), followed by the length
  // 5 and the text. The literal is split because a hex escape takes in every hex digit that
  // follows: "\x05a" would be the single byte 0x5a.
  EXPECT_EQ(call.request, std::string("\x0a\x05"
                                      "alice"));
  EXPECT_EQ(call.metadata.count("x_jvkapi_uid"), 0u);
  // ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(rep.devices_size(), 2);
  EXPECT_EQ(rep.devices(0).avoid_use_this_peer_id(), "peer-1");
  EXPECT_TRUE(rep.devices(0).is_online());
  EXPECT_EQ(rep.devices(0).name(), "phone");
  EXPECT_FALSE(rep.devices(1).is_online());
}

}  // namespace
