/*
 * Puts good and bad entries on one client context, then makes a real call with it and checks the
 * metadata that the recording server received.
 */
#include "sdk/metadata.h"

#include <gtest/gtest.h>

#include "sdk/test/recording_server.h"
#include "sys/package_manager.grpc.pb.h"

namespace {

namespace sys = cloud::tovrile::apis::sys;

// An upper-case key would abort the process inside gRPC; through the helper
// it arrives lowered. Refused entries never reach the context, so the call
// still goes out instead of aborting.
TEST(SdkMetadata, KeysGoOutLowerCaseAndBadEntriesAreRefused) {
  pf::sdk::testing::RecordingServer server;
  auto stub = sys::PackageManager::NewStub(server.Channel());
  grpc::ClientContext ctx;

  EXPECT_TRUE(pf::sdk::AddMetadata(ctx, "X_JVKAPI_UID", "alice").has_value());
  // The explicit length keeps the leading zero byte, which would otherwise end the string. The
  // bytes pass only because the lowered key ends in "-bin".
  EXPECT_TRUE(pf::sdk::AddMetadata(ctx, "Trace-Bin", std::string("\x00\xff", 2)).has_value());
  EXPECT_TRUE(pf::sdk::AddMetadata(ctx, "x-empty", "").has_value());

  struct Bad {
    const char* key;
    std::string value;
  };
  // The first three entries fail on the key. The other three have a legal key and fail on the
  // value: a line break, a zero byte and a non-ASCII character.
  for (const Bad& b : {Bad{"", "v"}, Bad{"has space", "v"}, Bad{"caf\xc3\xa9", "v"}, Bad{"x-text", "line\nbreak"},
                       Bad{"x-text", std::string("\x00", 1)}, Bad{"x-text", "\xc3\xa9"}}) {
    auto st = pf::sdk::AddMetadata(ctx, b.key, b.value);
    EXPECT_FALSE(st.has_value()) << "key " << b.key;
  }

  sys::QueryApplicationRequest req;
  sys::QueryApplicationResponse rep;
  ASSERT_TRUE(stub->QueryApplication(&ctx, req, &rep).ok());

  auto md = server.Last().metadata;
  auto value = [&](const std::string& k) {
    auto it = md.find(k);
    return it == md.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(value("x_jvkapi_uid"), "alice");
  EXPECT_EQ(md.count("X_JVKAPI_UID"), 0u);
  EXPECT_EQ(value("trace-bin"), std::string("\x00\xff", 2));
  EXPECT_EQ(value("x-empty"), "");
  EXPECT_EQ(md.count("x-text"), 0u);
  EXPECT_EQ(md.count("has space"), 0u);
}

}  // namespace
