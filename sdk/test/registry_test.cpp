// Everything here goes through the generated descriptor pool by name and
// references no generated symbol, so a schema file reaches the pool only if
// the build links its object the way the program does.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Expected shape of one schema file. The vectors are compared element by element in declaration
// order, so reordering imports or services in a schema breaks its row even when the set is
// unchanged.
struct FileRow {
  const char* path;
  const char* package;
  // Must follow the order of the import statements: {kSec, kEmpty} and {kEmpty, kSec} are
  // different rows.
  std::vector<std::string> imports;
  int messages;  // nested messages and map entries included
  int enums;     // nested enumerations included
  // Counts extensions declared at file level, since extension_count() leaves out those declared
  // inside a message.
  int extensions;
  std::vector<std::pair<std::string, int>> services;  // name, method count
};

// Import paths are spelled as the schema files spell them, because the pool reports a dependency
// under that same name.
constexpr const char* kEmpty = "google/protobuf/empty.proto";
constexpr const char* kTime = "google/protobuf/timestamp.proto";
constexpr const char* kSec = "common/security_context.proto";
// The package does not follow from the directory: baseos/kestrum.proto declares kSys while the
// other baseos rows declare kDaemon. Each row therefore states its own.
constexpr const char* kCommon = "cloud.tovrile.apis.common";
constexpr const char* kLocal = "cloud.tovrile.apis.localdevice";
constexpr const char* kSys = "cloud.tovrile.apis.sys";
constexpr const char* kDaemon = "cloud.tovrile.boxservice.daemon";

// Built on the first call and kept for the life of the program, so references to the rows stay
// valid. Both the parameterized suite and the option walk below iterate it; a new schema file
// needs a row here before either of them looks at it.
const std::vector<FileRow>& Files() {
  static const std::vector<FileRow> rows = {
      {"common/apk_shell.proto", kCommon, {kEmpty}, 3, 0, 0, {{"ApkShell", 2}}},
      {"common/box.proto", kCommon, {kEmpty}, 19, 8, 0, {{"BoxService", 9}, {"DataDiskService", 3}}},
      {"common/browseronly.proto", kCommon, {kEmpty, kTime}, 3, 0, 0, {{"BrowserOnlyProxy", 4}}},
      {"common/end_device.proto", kCommon, {kEmpty, kTime, kSec}, 4, 0, 0, {{"EndDeviceService", 2}}},
      {"common/file_handler.proto", kCommon, {kEmpty, kTime}, 23, 1, 0, {{"FileHandler", 13}}},
      {"common/filetrans.proto", kCommon, {kEmpty, kTime}, 20, 5, 0, {{"FileTransferService", 19}}},
      {"common/gateway.proto", kCommon, {kEmpty}, 5, 2, 0, {{"APIGateway", 3}}},
      {"common/media_meta.proto", kCommon, {kEmpty}, 4, 0, 0, {{"MediaMeta", 2}, {"Thumbnail", 1}}},
      {"common/message.proto", kCommon, {kEmpty}, 8, 2, 0, {{"MessageService", 9}}},
      {"common/peripheral_device.proto", kCommon, {kSec, kEmpty}, 10, 1, 0, {{"PeripheralDeviceService", 8}}},
      {"common/security_context.proto",
       kCommon,
       {"google/protobuf/descriptor.proto"},
       6,
       3,
       2,
       {{"PermissionManager", 2}}},
      {"common/users.proto", kCommon, {kEmpty, kSec}, 11, 1, 0, {{"UserManager", 9}}},

      {"localdevice/ble.proto", kLocal, {}, 10, 0, 0, {{"BleManager", 4}}},
      {"localdevice/client.proto", kLocal, {kEmpty}, 1, 0, 0, {{"Client", 1}}},
      {"localdevice/cloud-driver.proto", kLocal, {}, 6, 0, 0, {{"CloudDriver", 3}}},
      {"localdevice/config.proto", kLocal, {}, 4, 0, 0, {{"UserConfig", 2}}},
      {"localdevice/contacts.proto", kLocal, {kEmpty}, 12, 0, 0, {{"ContactsManager", 6}}},
      {"localdevice/device.proto", kLocal, {kEmpty}, 1, 0, 0, {{"DeviceService", 1}}},
      {"localdevice/dialog.proto", kLocal, {kEmpty}, 7, 1, 0, {{"DialogManager", 4}}},
      {"localdevice/local-launch.proto", kLocal, {}, 9, 3, 0, {{"LocalLaunchService", 5}}},
      {"localdevice/network.proto", kLocal, {kEmpty}, 1, 1, 0, {{"NetworkManager", 1}}},
      {"localdevice/oneway-sync.proto", kLocal, {kEmpty, kTime}, 4, 1, 0, {{"OnewaySync", 3}}},
      {"localdevice/permission.proto", kLocal, {kEmpty, kTime}, 6, 1, 0, {{"PermissionManager", 4}}},
      {"localdevice/photo.proto", kLocal, {kTime, kEmpty}, 17, 2, 0, {{"PhotoLibrary", 10}}},
      {"localdevice/remote-control.proto", kLocal, {kEmpty, kTime}, 39, 5, 0, {{"RemoteControl", 52}}},
      {"localdevice/remote-input-method.proto", kLocal, {kEmpty}, 3, 0, 0, {{"Rim", 6}}},

      {"sys/btled.proto", kSys, {}, 3, 1, 0, {{"ButtonLedSessionService", 1}}},
      {"sys/btrfs.proto", kSys, {kEmpty}, 6, 0, 0, {{"BtrfsUtil", 4}}},
      {"sys/devopt.proto", kSys, {kEmpty}, 2, 0, 0, {{"DevOptService", 2}}},
      {"sys/dirmon.proto", kSys, {}, 3, 0, 0, {{"DirMonitor", 2}}},
      {"sys/event.proto", kSys, {kEmpty}, 3, 0, 0, {{"EventService", 2}}},
      {"sys/hal.proto", kSys, {kEmpty, kTime}, 10, 2, 0, {{"HalService", 7}, {"FanService", 2}}},
      {"sys/ingress.proto", kSys, {kEmpty}, 6, 0, 0, {{"AccessControlerService", 3}, {"UserSessionService", 1}}},
      {"sys/network_manager.proto", kSys, {kEmpty}, 14, 5, 0, {{"NetworkManager", 10}}},
      {"sys/package_manager.proto", kSys, {kEmpty, kSec}, 29, 3, 0, {{"PackageManager", 17}}},
      {"sys/dorvex.proto", kSys, {kEmpty}, 11, 0, 0, {{"Dorvex", 10}}},
      {"sys/version.proto", kSys, {kEmpty}, 1, 0, 0, {{"VersionInfoService", 1}}},

      {"baseos/driver.proto", kDaemon, {kEmpty}, 6, 1, 0, {{"DriverService", 6}}},
      {"baseos/fault-fix.proto", kDaemon, {kEmpty}, 3, 1, 0, {{"FaultFixService", 2}}},
      {"baseos/kestrum.proto", kSys, {kTime, kEmpty}, 30, 4, 0, {{"OrvaneSys", 20}}},
      {"baseos/osupgrader.proto", kDaemon, {kEmpty}, 3, 1, 0, {{"OSUpgraderService", 4}}},
      {"baseos/power.proto", kDaemon, {kEmpty}, 1, 1, 0, {{"PowerService", 1}}},
  };
  return rows;
}

// Adds d and everything below it to the running totals, so the caller must initialize both
// counters. A message with one nested enum and one map field adds 2 messages and 1 enum, because
// protobuf represents the map's entry as a nested message type. Enums at file level are out of
// reach of this walk.
void Count(const Descriptor* d, int& messages, int& enums) {
  ++messages;
  enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) Count(d->nested_type(i), messages, enums);
}

class SdkRegistry : public testing::TestWithParam<FileRow> {};

TEST_P(SdkRegistry, FileResolvesWithItsCounts) {
  const FileRow& row = GetParam();
  // The lookup gives null when the file's generated object was not linked in. The ASSERT then
  // leaves the test before f is dereferenced below.
  const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(row.path);
  ASSERT_NE(f, nullptr) << row.path << " is not in the generated pool";
  // The syntax decides field presence and the default packing of repeated fields, so a change here
  // would alter wire behaviour without changing any count.
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->package(), row.package);

  std::vector<std::string> imports;
  for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
  EXPECT_EQ(imports, row.imports);

  // Starts from the enums at file level, since Count adds only those found inside messages. The
  // row holds the sum: moving an enum into a message of the same file leaves it unchanged.
  int messages = 0, enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) Count(f->message_type(i), messages, enums);
  EXPECT_EQ(messages, row.messages);
  EXPECT_EQ(enums, row.enums);
  EXPECT_EQ(f->extension_count(), row.extensions);

  // Counts are kept per service, so moving a method between two services of one file is caught
  // although the total stays the same. For sys/hal.proto the result must be HalService with 7,
  // then FanService with 2.
  std::vector<std::pair<std::string, int>> services;
  for (int i = 0; i < f->service_count(); ++i)
    services.emplace_back(f->service(i)->name(), f->service(i)->method_count());
  EXPECT_EQ(services, row.services);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and requires the
// names to be unique. "localdevice/cloud-driver.proto" becomes "localdevice_cloud_driver_proto";
// keeping the directory in the name separates equal file names in different directories. Two paths
// that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(AllFiles, SdkRegistry, testing::ValuesIn(Files()), [](const auto& info) {
  std::string name = info.param.path;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace

namespace {

using google::protobuf::FieldDescriptor;

// Gives lower-case pairs with one space between them and none at the ends; empty input gives an
// empty string. Iterating as unsigned char keeps the shift in 0 to 15: 0x82 yields index 8, then
// 2, where a signed char would produce a negative index.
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

// Appends d before its nested types, at any depth, so an option placed on an inner message is
// found too. The pointers belong to the descriptor pool and must not be deleted.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>& out) {
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// The serving side enforces these annotations, so a missing, extra or
// mis-encoded one changes who may call a method. The byte forms are the
// options exactly as the descriptor carries them.
TEST(SdkOptions, OnlyTheAnnotatedMethodsAndMessagesCarryThem) {
  const auto* pool = DescriptorPool::generated_pool();
  // Looked up by name, in keeping with the rest of the file. Both results are null if the schema
  // that declares them is not in the pool, hence the asserts before first use.
  const FieldDescriptor* scontext = pool->FindExtensionByName("cloud.tovrile.apis.common.scontext");
  const FieldDescriptor* target_uid = pool->FindExtensionByName("cloud.tovrile.apis.common.target_uid_field");
  ASSERT_NE(scontext, nullptr);
  ASSERT_NE(target_uid, nullptr);
  // The number is part of every encoded form below. With wire type 2 the tag is 70000 * 8 + 2 =
  // 560002, which as a varint is 82 97 22.
  EXPECT_EQ(scontext->number(), 70000);
  EXPECT_EQ(scontext->containing_type()->full_name(), "google.protobuf.MethodOptions");
  EXPECT_EQ(scontext->message_type()->full_name(), "cloud.tovrile.apis.common.SecurityContextRequire");
  EXPECT_EQ(target_uid->number(), 70001);
  EXPECT_EQ(target_uid->containing_type()->full_name(), "google.protobuf.MessageOptions");
  // An int32 uses wire type 0, so the tag is 70001 * 8 = 560008, or 88 97 22 as a varint.
  EXPECT_EQ(target_uid->type(), FieldDescriptor::TYPE_INT32);

  // After the three tag bytes comes the length of the nested message, 02, then 10 01: field 2 as a
  // varint with value 1. The three strings differ only in that last value.
  const std::string normal = "82 97 22 02 10 01", admin = "82 97 22 02 10 02", target = "82 97 22 02 10 03";
  // Here the nested message is 3 bytes long and fills field 1 instead: 0a is its length-delimited
  // tag, 01 the payload length, and the last byte the payload. A payload of 00 still appears on
  // the wire, so the two forms remain distinguishable.
  const std::string user_document = "82 97 22 03 0a 01 00", install = "82 97 22 03 0a 01 01";
  // Compared as a whole map with what the walk collects, so an annotation added to a method
  // outside this list fails the test just as a lost one does.
  const std::map<std::string, std::string> want_methods = {
      {"cloud.tovrile.apis.common.EndDeviceService.RemoveEndDevice", target},
      {"cloud.tovrile.apis.common.UserManager.ListUIDs", normal},
      {"cloud.tovrile.apis.common.UserManager.QueryUserInfo", normal},
      {"cloud.tovrile.apis.common.UserManager.UpdateUserInfo", target},
      {"cloud.tovrile.apis.common.UserManager.ChangeRole", admin},
      {"cloud.tovrile.apis.common.UserManager.ResetPassword", target},
      {"cloud.tovrile.apis.common.UserManager.DeleteUser", admin},
      {"cloud.tovrile.apis.common.UserManager.CreateUser", admin},
      {"cloud.tovrile.apis.common.UserManager.ForceResetPassword", admin},
      {"cloud.tovrile.apis.common.UserManager.CheckPassword", target},
      {"cloud.tovrile.apis.common.PeripheralDeviceService.MountDisk", user_document},
      {"cloud.tovrile.apis.sys.PackageManager.Install", install},
      {"cloud.tovrile.apis.sys.PackageManager.Uninstall", install},
      {"cloud.tovrile.apis.sys.PackageManager.PauseAppDownload", install},
      {"cloud.tovrile.apis.sys.PackageManager.SetUserPermissions", admin},
      {"cloud.tovrile.apis.sys.PackageManager.GetUserPermissions", admin},
  };
  // The trailing 01 is the option's value, following the tag 88 97 22.
  const std::map<std::string, std::string> want_messages = {
      {"cloud.tovrile.apis.common.UserID", "88 97 22 01"},
  };

  std::map<std::string, std::string> methods, messages;
  for (const FileRow& row : Files()) {
    const FileDescriptor* f = pool->FindFileByName(row.path);
    ASSERT_NE(f, nullptr) << row.path;
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        const auto& opts = method->options();
        // Reflection reads the extension through its descriptor, without the generated symbol.
        // Methods lacking it are skipped, but for the others the complete options are serialized:
        // a second option on an annotated method would lengthen its hex string and fail the
        // comparison.
        if (opts.GetReflection()->HasField(opts, scontext))
          methods[method->full_name()] = Hex(opts.SerializeAsString());
      }
    }
    // Filled anew for each file with top-level and nested messages alike, so that the check below
    // covers messages at every depth.
    std::vector<const Descriptor*> all;
    for (int i = 0; i < f->message_type_count(); ++i) CollectMessages(f->message_type(i), all);
    for (const Descriptor* d : all) {
      const auto& opts = d->options();
      if (opts.GetReflection()->HasField(opts, target_uid)) messages[d->full_name()] = Hex(opts.SerializeAsString());
    }
  }
  EXPECT_EQ(methods, want_methods);
  EXPECT_EQ(messages, want_messages);
}

// Only one method option besides the security context exists: the standard
// deprecation mark of the old photo listing.
TEST(SdkOptions, DeprecationMarksStayWhereTheyAre) {
  const auto* pool = DescriptorPool::generated_pool();
  // A null result here means the method was renamed or its file is not linked; the assert keeps
  // that apart from a lost mark.
  const auto* list = pool->FindMethodByName("cloud.tovrile.apis.localdevice.PhotoLibrary.ListPhotoMetas");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->options().deprecated());
  const auto* disk = pool->FindMessageTypeByName("cloud.tovrile.apis.common.DiskInfo");
  ASSERT_NE(disk, nullptr);
  // Names are gathered in the order the fields are declared, which is also the order the expected
  // vector must have. An additional deprecated field in this message fails the comparison as well.
  std::vector<std::string> deprecated;
  for (int i = 0; i < disk->field_count(); ++i)
    if (disk->field(i)->options().deprecated()) deprecated.push_back(disk->field(i)->name());
  EXPECT_EQ(deprecated, (std::vector<std::string>{"encrypted", "free"}));
}

}  // namespace
