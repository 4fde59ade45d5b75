// Platform names travel on the wire and are compared letter for letter, so
// the platform's misspellings must survive any "tidying" of the schemas.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using google::protobuf::DescriptorPool;

// The descriptor pool has a separate lookup for each of these kinds, so a row checks what the name
// stands for as well as its spelling. A message that became an enumeration would no longer
// resolve.
enum class Kind { Message, Enum, Value, Field, Service, Method };

struct Name {
  Kind kind;
  const char* full_name;
};

// Looks a full name up among the descriptors of the generated code linked into this program. The
// answer is false both when the name is unknown and when it belongs to another kind of element.
// The comparison is exact, letter case included.
bool Resolves(const Name& n) {
  const auto* pool = DescriptorPool::generated_pool();
  switch (n.kind) {
    case Kind::Message:
      return pool->FindMessageTypeByName(n.full_name) != nullptr;
    case Kind::Enum:
      return pool->FindEnumTypeByName(n.full_name) != nullptr;
    case Kind::Value: {
      // Named through its enumeration: a value's own scope is the one around
      // the enumeration, which says nothing about which enumeration has it.
      std::string name = n.full_name;
      // Splits at the last dot. "...KelpwireRequest.LocationType.Unkonwn" gives the enumeration
      // "...KelpwireRequest.LocationType" and the value "Unkonwn", so enumerations nested in
      // messages work too.
      auto dot = name.rfind('.');
      const auto* e = pool->FindEnumTypeByName(name.substr(0, dot));
      // The null test has to come first: an unknown enumeration gives a null pointer, and the &&
      // keeps it from being used.
      return e != nullptr && e->FindValueByName(name.substr(dot + 1)) != nullptr;
    }
    case Kind::Field:
      return pool->FindFieldByName(n.full_name) != nullptr;
    case Kind::Service:
      return pool->FindServiceByName(n.full_name) != nullptr;
    case Kind::Method:
      return pool->FindMethodByName(n.full_name) != nullptr;
  }
  // Reached only if kind holds a number outside the enumeration, as each named kind returns from
  // the switch.
  return false;
}

// The two tables work together. The first shows that the odd names are still there, the second
// that no tidied spelling has replaced them or been added beside them.
TEST(SdkNames, MisspellingsResolveAndTheirCorrectionsDoNot) {
  // Some rows guard against merging names that look like duplicates: OpenAppResquest and
  // OpenAppRequest are two messages, and AppInfo, PermissionManager and Permission each exist in
  // two packages. A new row needs the full name with its package, and a Value row must also
  // include the enumeration's own name.
  const std::vector<Name> present = {
      {Kind::Value, "cloud.tovrile.apis.sys.KelpwireRequest.LocationType.Unkonwn"},
      {Kind::Field, "cloud.tovrile.apis.common.EndDevice.unique_deivce_id"},
      {Kind::Field, "cloud.tovrile.apis.common.RemoveEndDeviceRequest.unique_deivce_id"},
      {Kind::Service, "cloud.tovrile.apis.sys.AccessControlerService"},
      {Kind::Message, "cloud.tovrile.apis.common.ChangeRoleReqeust"},
      {Kind::Message, "cloud.tovrile.apis.sys.ChangeRoleReqeust"},
      {Kind::Message, "cloud.tovrile.apis.sys.BookmarkWitoutIcon"},
      {Kind::Method, "cloud.tovrile.apis.common.FileTransferService.StartQuque"},
      {Kind::Value, "cloud.tovrile.apis.common.Permission.ACCESS_REMOVEABLE_STOREAGE"},
      {Kind::Value, "cloud.tovrile.apis.common.IntentAction.UN_KNOWN"},
      {Kind::Value, "cloud.tovrile.apis.common.MsgType.USER_NO_TRUSTDEVICE"},
      {Kind::Field, "cloud.tovrile.apis.common.ListFilesystemsReply.umounted"},
      {Kind::Method, "cloud.tovrile.apis.common.PeripheralDeviceService.UmountFilesystem"},
      {Kind::Message, "cloud.tovrile.apis.common.MountRemoteDiskResp"},
      {Kind::Message, "cloud.tovrile.apis.common.ListRemoteFilesystemReply"},
      {Kind::Method, "cloud.tovrile.apis.common.MessageService.ListUnReadMessages"},
      {Kind::Method, "cloud.tovrile.apis.common.MessageService.DelMessage"},
      {Kind::Field, "cloud.tovrile.apis.common.GatewayInfo.port"},
      {Kind::Field, "cloud.tovrile.apis.common.HTTPAccessInfo.auth_headername"},
      {Kind::Method, "cloud.tovrile.apis.common.FileHandler.walkDir"},
      {Kind::Message, "cloud.tovrile.apis.localdevice.ListSinksRepsonse"},
      {Kind::Field, "cloud.tovrile.apis.localdevice.ListSinksRepsonse.defualtSink"},
      {Kind::Field, "cloud.tovrile.apis.localdevice.ScreenLayer.custom_playload"},
      {Kind::Message, "cloud.tovrile.apis.localdevice.OpenAppResquest"},
      {Kind::Message, "cloud.tovrile.apis.localdevice.OpenAppRequest"},
      {Kind::Message, "cloud.tovrile.apis.localdevice.SetSinkMuteRequest"},
      {Kind::Message, "cloud.tovrile.apis.localdevice.OpenFileSeletorRequest"},
      {Kind::Method, "cloud.tovrile.apis.localdevice.DialogManager.OpenFileSeletor"},
      {Kind::Value, "cloud.tovrile.apis.localdevice.PhotoMetasSortType.TOKEN_CREATE_DESC"},
      {Kind::Value, "cloud.tovrile.apis.localdevice.ConnectionType.Unknown"},
      {Kind::Service, "cloud.tovrile.apis.localdevice.PermissionManager"},
      {Kind::Service, "cloud.tovrile.apis.common.PermissionManager"},
      {Kind::Enum, "cloud.tovrile.apis.localdevice.Permission"},
      {Kind::Enum, "cloud.tovrile.apis.common.Permission"},
      {Kind::Field, "cloud.tovrile.apis.sys.QueryBoxServicePeerCredResponse.is_logined"},
      {Kind::Value, "cloud.tovrile.apis.sys.InstanceStatus.Status_Running"},
      {Kind::Method, "cloud.tovrile.apis.sys.PackageManager.StopMySelf"},
      {Kind::Message, "cloud.tovrile.apis.sys.RestartMySelfResponse"},
      {Kind::Value, "cloud.tovrile.apis.sys.KeyMgmt.KeyMgmtWPA_PSK"},
      {Kind::Value, "cloud.tovrile.boxservice.daemon.DriverFanMode.smart_fan"},
      {Kind::Value, "cloud.tovrile.boxservice.daemon.BootOption.BootOptionType.BOOT_OPTION_BACKUP_RESTORE"},
      {Kind::Message, "cloud.tovrile.apis.common.AppInfo"},
      {Kind::Message, "cloud.tovrile.apis.sys.AppInfo"},
  };
  // A failure prints the name and the loop goes on, so a schema change that breaks several names
  // shows them together.
  for (const Name& n : present) EXPECT_TRUE(Resolves(n)) << n.full_name;

  // Most rows are a corrected spelling of a name in the table above. Two differ in another way:
  // WalkDir differs from walkDir only in letter case, and the BootOptionType value is spelled as
  // above but placed in the common package, where it must not be found.
  const std::vector<Name> absent = {
      {Kind::Value, "cloud.tovrile.apis.sys.KelpwireRequest.LocationType.Unknown"},
      {Kind::Field, "cloud.tovrile.apis.common.EndDevice.unique_device_id"},
      {Kind::Service, "cloud.tovrile.apis.sys.AccessControllerService"},
      {Kind::Message, "cloud.tovrile.apis.common.ChangeRoleRequest"},
      {Kind::Message, "cloud.tovrile.apis.sys.BookmarkWithoutIcon"},
      {Kind::Method, "cloud.tovrile.apis.common.FileTransferService.StartQueue"},
      {Kind::Method, "cloud.tovrile.apis.common.FileHandler.WalkDir"},
      {Kind::Method, "cloud.tovrile.apis.common.PeripheralDeviceService.UnmountFilesystem"},
      {Kind::Message, "cloud.tovrile.apis.localdevice.ListSinksResponse"},
      {Kind::Method, "cloud.tovrile.apis.localdevice.DialogManager.OpenFileSelector"},
      {Kind::Value, "cloud.tovrile.apis.common.BootOption.BootOptionType.BOOT_OPTION_BACKUP_RESTORE"},
  };
  for (const Name& n : absent) EXPECT_FALSE(Resolves(n)) << n.full_name;
}

// Field numbers and JSON names where the schema departs from the usual
// pattern: out-of-order numbers, gaps, and names whose letter case is odd.
TEST(SdkNames, OddNumbersAndJsonNames) {
  // What a schema edit could shift without changing the field's name: its number, its place in the
  // message and its JSON name.
  struct Row {
    const char* field;
    // The number identifies the field on the wire, so changing it breaks exchange with programs
    // built on the old schema.
    int number;
    // Counted from 0 and independent of the number: InstallRequest.appid has number 1 but is
    // declared third, so its index is 2.
    int index;  // position in declaration order
    // The name used by the standard Protocol Buffers JSON mapping. By default it drops each
    // underscore and raises the letter after it, as in unique_deivce_id to uniqueDeivceId, and
    // leaves a leading capital alone, as in OS.
    const char* json;
  };
  // The index matters beyond this test, because MessageToJson writes fields in declaration order.
  // Moving a field inside its message changes that output even though the bytes on the wire stay
  // compatible.
  const std::vector<Row> rows = {
      {"cloud.tovrile.apis.common.EndDevice.unique_deivce_id", 4, 3, "uniqueDeivceId"},
      {"cloud.tovrile.apis.common.ListAllDisksResponse.DiskDetail.encrypted", 11, 1, "encrypted"},
      {"cloud.tovrile.apis.common.BoxInfo.cpu_usage", 19, 8, "cpuUsage"},
      {"cloud.tovrile.apis.common.TaskCreateRequests.Requests", 1, 0, "Requests"},
      {"cloud.tovrile.apis.common.GetUserMediaMetaResponse.exifData", 5, 4, "exifData"},
      {"cloud.tovrile.apis.common.WalkDirRequest.depth", 4, 2, "depth"},
      {"cloud.tovrile.apis.common.Filesystem.usedSize", 8, 7, "usedSize"},
      {"cloud.tovrile.apis.localdevice.ScreenLayer.custom_playload", 2, 1, "customPlayload"},
      {"cloud.tovrile.apis.localdevice.DebugTestReply.time", 2, 0, "time"},
      {"cloud.tovrile.apis.localdevice.SetInputTextRequest.text", 2, 0, "text"},
      {"cloud.tovrile.apis.localdevice.DeviceInfo.OS", 1, 0, "OS"},
      {"cloud.tovrile.apis.localdevice.NetworkInformation.IsOnline", 2, 1, "IsOnline"},
      {"cloud.tovrile.apis.localdevice.SetUserConfigRequest.appId", 5, 2, "appId"},
      {"cloud.tovrile.apis.localdevice.GetUserConfigRequest.appId", 4, 2, "appId"},
      {"cloud.tovrile.apis.sys.InstallRequest.appid", 1, 2, "appid"},
      {"cloud.tovrile.apis.sys.AppInfo.instance_status", 12, 2, "instanceStatus"},
      {"cloud.tovrile.apis.sys.QueryBoxServicePeerCredResponse.is_logined", 6, 4, "isLogined"},
      {"cloud.tovrile.apis.sys.AccessPointInfo.frequency", 9, 3, "frequency"},
      {"cloud.tovrile.apis.sys.NetworkDeviceStatusInfo.link_speed", 5, 3, "linkSpeed"},
      {"cloud.tovrile.apis.sys.IngressAppLastAccessTimeRequest.AppId", 1, 0, "AppId"},
      {"cloud.tovrile.apis.sys.LedStream.Session", 3, 2, "Session"},
      {"cloud.tovrile.apis.sys.Bookmark.title", 3, 2, "title"},
      {"cloud.tovrile.apis.sys.BookmarkWitoutIcon.title", 2, 1, "title"},
  };
  for (const Row& r : rows) {
    const auto* f = DescriptorPool::generated_pool()->FindFieldByName(r.field);
    // ASSERT, because the pointer is used right below. The first missing field therefore ends the
    // test and later rows are not checked.
    ASSERT_NE(f, nullptr) << r.field;
    EXPECT_EQ(f->number(), r.number) << r.field;
    EXPECT_EQ(f->index(), r.index) << r.field;
    EXPECT_EQ(f->json_name(), r.json) << r.field;
  }
}

}  // namespace
