/*
 * Runs a file handler, and two content functions called directly, against a temporary directory
 * tree and an in-memory writer. The fixture rebuilds the tree before each of its tests; a request
 * then goes through a new FileServer, which runs to its end on a private io_context, and the
 * writer comes back with the status, headers, body and flush counts to compare. The range and
 * precondition table passes ServeContent a string, so it needs no tree. File work is given the
 * fixture's one-thread pool, apart from the thread that runs the handler.
 */
#include "backend/http/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>

#include "backend/http/test/test_util.h"

namespace pf::http {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::Serve;

// Parents are made first because ofstream creates no directories and would fail without a word.
// The temporary stream closes at the end of its statement, so the bytes are in the file before a
// request reads it. An existing file is overwritten.
void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's trees. A tree
    // left under the same id must go first, as create_symlink throws when the name exists.
    base_ = fs::temp_directory_path() / ("pf-static-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "static";
    Put(root_ / "index.html", "<html>home</html>");
    Put(root_ / "app.js", "let x = 1;\n");
    // The explicit length keeps the trailing zero byte; built from the literal alone, the string
    // would end before it.
    Put(root_ / "data.bin", std::string("\x01\x02\x00", 3));
    Put(root_ / "sub" / "index.html", "<p>sub</p>");
    // A directory with no index.html, which is expected to give 404 and not a listing.
    fs::create_directories(root_ / "empty");
    Put(base_ / "outside" / "secret", "secret");
    // This directory's name begins with the root's own name, "static". A containment check that
    // only compared path text by prefix would take it for part of the root.
    Put(base_ / "static-evil" / "secret", "secret");
    // The target is relative to the link's own directory, so it stays inside the root and is
    // served. The three links after it lead out of the root and must look like missing files.
    fs::create_symlink("app.js", root_ / "link_in");
    fs::create_symlink(base_ / "outside" / "secret", root_ / "link_out");
    fs::create_symlink(base_ / "outside", root_ / "dir_out");
    fs::create_symlink("../static-evil", root_ / "sibling");
  }
  // remove_all deletes symbolic links themselves and does not follow them.
  void TearDown() override { fs::remove_all(base_); }

  // Each call builds its own FileServer, so nothing one request leaves in a server can reach the
  // next. The writer is returned by value and outlives the handler.
  testing::MemWriter Get(const char* method, const char* target) {
    return Serve(FileServer(root_.string(), blocking_.get_executor()), MakeRequest(method, target));
  }

  fs::path base_, root_;
  // Its executor is what FileServer gets for blocking work. With a single thread, one file call
  // that never returned would hold up every later one in the same test.
  boost::asio::thread_pool blocking_{1};
};

// Maps request targets to answers. A directory answers with its index.html, while the index's own
// name redirects to the directory. POST and OPTIONS are answered like GET, and HEAD gives the same
// status with no body. Links that leave the root get the very same 404 text as a name that does
// not exist.
TEST_F(StaticFilesTest, ServesFilesDirectoriesAndRedirects) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;      // nullptr: not checked
    // Locations are relative and resolve against the request's path: "./?x=1" from /sub/index.html
    // gives /sub/?x=1 with the query kept, "sub/" from /sub gives /sub/, and "../app.js" from
    // /app.js/ gives /app.js.
    const char* location;  // nullptr: none
  } cases[] = {
      {"GET", "/", 200, "<html>home</html>", nullptr},
      {"GET", "/index.html", 301, "", "./"},
      {"GET", "/sub/index.html?x=1", 301, "", "./?x=1"},
      {"GET", "/sub", 301, "", "sub/"},
      {"GET", "/sub/", 200, "<p>sub</p>", nullptr},
      {"GET", "/app.js", 200, "let x = 1;\n", nullptr},
      {"POST", "/app.js", 200, "let x = 1;\n", nullptr},
      {"OPTIONS", "/app.js", 200, "let x = 1;\n", nullptr},
      {"HEAD", "/app.js", 200, "", nullptr},
      {"GET", "/app.js/", 301, "", "../app.js"},
      {"GET", "/link_in", 200, "let x = 1;\n", nullptr},
      {"GET", "/missing", 404, "404 page not found\n", nullptr},
      {"GET", "/forward", 404, "404 page not found\n", nullptr},
      {"GET", "/empty/", 404, "404 page not found\n", nullptr},
      {"GET", "/link_out", 404, "404 page not found\n", nullptr},
      {"GET", "/dir_out/secret", 404, "404 page not found\n", nullptr},
      {"GET", "/sibling/secret", 404, "404 page not found\n", nullptr},
      {"GET", "/../outside/secret", 404, "404 page not found\n", nullptr},
      {"GET", "/app.js/x", 404, "404 page not found\n", nullptr},
  };
  for (auto& c : cases) {
    auto w = Get(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    if (c.body) {
      EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    }
    // The writer's Get returns empty text for a header that was not set, so a null location also
    // checks that no redirect target was sent.
    EXPECT_EQ(w.Get("Location"), c.location ? c.location : "") << c.target;
  }
}

TEST_F(StaticFilesTest, TypesLengthAndConditionalRequests) {
  auto js = Get("GET", "/app.js");
  EXPECT_EQ(js.Get("Content-Type"), "text/javascript; charset=utf-8");
  // "let x = 1;\n" is 11 bytes, counting the newline. HEAD must report the same length below,
  // though it sends no body.
  EXPECT_EQ(js.Get("Content-Length"), "11");
  EXPECT_FALSE(js.Get("Last-Modified").empty());
  EXPECT_EQ(Get("GET", "/data.bin").Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Get("HEAD", "/app.js").Get("Content-Length"), "11");
  EXPECT_EQ(Get("GET", "/").Get("Content-Type"), "text/html; charset=utf-8");

  auto r = MakeRequest("GET", "/app.js");
  // Sending back the server's own date must count as unchanged. HTTP dates hold whole seconds, so
  // a fraction in the file's time must not make it look newer.
  r.headers.Set("If-Modified-Since", js.Get("Last-Modified"));
  auto not_modified = Serve(FileServer(root_.string(), blocking_.get_executor()), r);
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  // A date long before the file was written, so the same request now gets the full answer.
  r.headers.Set("If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(Serve(FileServer(root_.string(), blocking_.get_executor()), r).status, 200);
}

// Checks how one 20-byte body is cut by Range and how the conditional headers decide between 200,
// 206, 304, 412 and 416. The name and time are passed in, so the expected dates are fixed.
TEST(ServeContentTest, RangesAndPreconditions) {
  const std::string content = "0123456789abcdefghij";  // 20 bytes
  const time_t mtime = 1700000000;                     // Tue, 14 Nov 2023 22:13:20 GMT
  // One second either side of mtime, the smallest step an HTTP date can express, so the rows test
  // the exact edge of each date comparison.
  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT", before = "Tue, 14 Nov 2023 22:13:19 GMT",
                    after = "Tue, 14 Nov 2023 22:13:21 GMT";
  struct Case {
    const char* method;
    // Pairs of headers show which one wins. A non-matching If-None-Match gives 200 even with an
    // If-Modified-Since that alone would give 304, and a matching If-Match gives 200 even with an
    // If-Unmodified-Since that alone would give 412.
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;           // "*": not checked
    std::string content_range;  // expected Content-Range, or empty
  } cases[] = {
      {"GET", {}, 200, content, ""},
      {"HEAD", {}, 200, "", ""},
      {"GET", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/20"},
      {"GET", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"GET", {{"Range", "bytes=-4"}}, 206, "ghij", "bytes 16-19/20"},
      {"GET", {{"Range", "bytes=-100"}}, 206, content, "bytes 0-19/20"},
      {"GET", {{"Range", "bytes=18-100"}}, 206, "ij", "bytes 18-19/20"},
      {"HEAD", {{"Range", "bytes=0-3"}}, 206, "", "bytes 0-3/20"},
      {"GET", {{"Range", "bytes=20-"}}, 416, "*", "bytes */20"},
      {"GET", {{"Range", "bytes=-0"}}, 416, "*", "bytes */20"},
      {"GET", {{"Range", "bytes=5-2"}}, 416, "*", ""},
      {"GET", {{"Range", "items=0-1"}}, 416, "*", ""},
      {"GET", {{"Range", "bytes=a-b"}}, 416, "*", ""},
      // Overlaps adding up past the content: all of it.
      {"GET", {{"Range", "bytes=0-15,5-19"}}, 200, content, ""},
      // Spans that touch or overlap are one.
      {"GET", {{"Range", "bytes=5-9,0-4"}}, 206, "0123456789", "bytes 0-9/20"},
      {"GET", {{"Range", "bytes=0-3,2-5,4-4"}}, 206, "012345", "bytes 0-5/20"},
      {"GET", {{"Range", "bytes=-2,18-"}}, 206, "ij", "bytes 18-19/20"},
      {"GET", {{"Range", "bytes=0-0,x"}}, 416, "*", ""},
      {"GET", {{"Range", "bytes=0-3"}, {"If-Range", lm}}, 206, "0123", "bytes 0-3/20"},
      {"GET", {{"Range", "bytes=0-3"}, {"If-Range", before}}, 200, content, ""},
      {"GET", {{"Range", "bytes=0-3"}, {"If-Range", "\"etag\""}}, 200, content, ""},
      {"GET", {{"If-Modified-Since", lm}}, 304, "", ""},
      {"GET", {{"If-Modified-Since", after}}, 304, "", ""},
      {"GET", {{"If-Modified-Since", before}}, 200, content, ""},
      {"GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"POST", {{"If-None-Match", "*"}}, 412, "", ""},
      {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", lm}}, 200, content, ""},
      {"GET", {{"If-Match", "\"x\""}}, 412, "", ""},
      {"GET", {{"If-Match", "\"x\", *"}}, 200, content, ""},
      {"GET", {{"If-Unmodified-Since", before}}, 412, "", ""},
      {"GET", {{"If-Unmodified-Since", lm}}, 200, content, ""},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, content, ""},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest(c.method, "/p.xvd");
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    testing::MemWriter w;
    // Set before the call, because the checks below expect ServeContent to keep a type that is
    // already there.
    w.Header().set("Content-Type", "application/octet-stream");
    ServeContent(w, r, "p.xvd", mtime, content);
    // Only the first header's value goes into the label, so rows that differ in a later header
    // print the same text: "GET bytes=0-3" stands for four of them.
    std::string what = std::string(c.method) + " " + (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(w.status, c.status) << what;
    if (c.body != "*") {
      EXPECT_EQ(w.body, c.body) << what;
    }
    EXPECT_EQ(w.Get("Content-Range"), c.content_range) << what;
    // The 304, 412 and 416 answers are left out: these three headers are checked only where
    // content is sent.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.Get("Content-Type"), "application/octet-stream") << what;
      EXPECT_EQ(w.Get("Last-Modified"), lm) << what;
      EXPECT_EQ(w.Get("Accept-Ranges"), "bytes") << what;
    }
  }

  // Several ranges: one part each, in the order asked.
  auto r = MakeRequest("GET", "/p.xvd");
  // The space after a comma is accepted, and "-2" becomes 18-19. None of the three spans touch, so
  // none are merged.
  r.headers.Add("Range", "bytes=0-1, 10-11,-2");
  testing::MemWriter w;
  w.Header().set("Content-Type", "application/octet-stream");
  ServeContent(w, r, "p.xvd", mtime, content);
  EXPECT_EQ(w.status, 206);
  std::string ct = w.Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // The boundary is taken from the answer, so the body can be compared byte for byte whatever it
  // is. The first '=' in the header is the one after "boundary".
  std::string b = ct.substr(ct.find('=') + 1);
  // The first delimiter has no line break before it, each later one does, and the last ends in
  // "--".
  EXPECT_EQ(w.body,
            "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: application/octet-stream\r\n\r\n01" +
                "\r\n--" + b + "\r\nContent-Range: bytes 10-11/20\r\nContent-Type: application/octet-stream\r\n\r\nab" +
                "\r\n--" + b + "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: application/octet-stream\r\n\r\nij" +
                "\r\n--" + b + "--\r\n");
  // The length counts delimiters and part headers too, not just the 6 content bytes.
  EXPECT_EQ(w.Get("Content-Length"), std::to_string(w.body.size()));

  // A merged span stands where the first of its spans was asked.
  r.headers.Set("Range", "bytes=10-11,0-1,2-3,12-12");
  // Here 12-12 joins 10-11 and 2-3 joins 0-1, leaving 10-12 and then 0-3. A new writer is needed,
  // as MemWriter keeps its first status and appends to its body.
  testing::MemWriter merged;
  merged.Header().set("Content-Type", "text/plain");
  ServeContent(merged, r, "p.xvd", mtime, content);
  ct = merged.Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(merged.body, "--" + b + "\r\nContent-Range: bytes 10-12/20\r\nContent-Type: text/plain\r\n\r\nabc" +
                             "\r\n--" + b + "\r\nContent-Range: bytes 0-3/20\r\nContent-Type: text/plain\r\n\r\n0123" +
                             "\r\n--" + b + "--\r\n");
  EXPECT_EQ(merged.Get("Content-Length"), std::to_string(merged.body.size()));
}

TEST_F(StaticFilesTest, FilesAreSentInChunksAndRangesReadOnlyTheirBytes) {
  std::string big;
  // Running numbers keep the text from repeating at a chunk's length, so a chunk sent twice or out
  // of place changes the body. At 64 KiB a chunk, just over 1 MiB takes at least 17 chunks.
  for (int i = 0; big.size() < (1u << 20) + 5; ++i) big += std::to_string(i) + ",";
  Put(root_ / "big.dat", big);
  auto w = Get("GET", "/big.dat");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, big);
  EXPECT_EQ(w.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_GE(w.flushes, 16) << "sent as it is read, not whole";

  auto r = MakeRequest("GET", "/big.dat");
  r.headers.Add("Range", "bytes=1000000-1000009");
  w = Serve(FileServer(root_.string(), blocking_.get_executor()), r);
  EXPECT_EQ(w.status, 206);
  // Both ends of a range are included, so 1000000-1000009 is 10 bytes.
  EXPECT_EQ(w.body, big.substr(1000000, 10));
  EXPECT_EQ(w.flushes, 1);

  EXPECT_LE(w.most_unflushed, 64u << 10) << "one chunk unsent at most";

  EXPECT_EQ(Get("HEAD", "/big.dat").body, "");
  EXPECT_EQ(Get("HEAD", "/big.dat").flushes, 0);

  // A FIFO swapped in for a file is not opened blocking, nor served.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test rather than fail it.
  EXPECT_EQ(Get("GET", "/pipe").status, 404);
}

// Many small spans: what touches is merged, up to 200 parts are sent and
// share their writes, and past that the file is sent once, whole.
TEST_F(StaticFilesTest, ManySpansAreMergedAndBounded) {
  std::string big(1 << 20, '\0');
  // The pattern repeats every 23 bytes, which shares no factor with 2 or with power-of-two chunk
  // sizes, so a read at a wrong offset is likely to show as a wrong letter.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  Put(root_ / "big.dat", big);
  // Builds n one-byte spans, step apart: spans(3, 2) is "bytes=0-0,2-2,4-4". Step 1 makes
  // neighbours touch and merge; step 2 leaves a one-byte gap, so they stay separate.
  auto spans = [](size_t n, size_t step) {
    std::string h = "bytes=";
    for (size_t i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return h;
  };
  auto get = [&](const std::string& range) {
    auto r = MakeRequest("GET", "/big.dat");
    r.headers.Add("Range", range);
    return Serve(FileServer(root_.string(), blocking_.get_executor()), r);
  };

  // The limit counts spans after merging: 70000 asked become one, which is answered as a plain
  // single range without multipart.
  auto touching = get(spans(70000, 1));
  EXPECT_EQ(touching.status, 206);
  EXPECT_EQ(touching.Get("Content-Range"), "bytes 0-69999/1048576");
  EXPECT_EQ(touching.body, big.substr(0, 70000));

  // Exactly at the limit, so each span still gets its own part, and part i carries the single byte
  // at 2 * i.
  auto most = get(spans(200, 2));
  EXPECT_EQ(most.status, 206);
  const std::string ct = most.Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  const std::string b = ct.substr(ct.find('=') + 1);
  std::string want;
  for (size_t i = 0; i < 200; ++i)
    want += (i ? "\r\n--" : "--") + b + "\r\nContent-Range: bytes " + std::to_string(2 * i) + "-" +
            std::to_string(2 * i) + "/1048576\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + big[2 * i];
  want += "\r\n--" + b + "--\r\n";
  EXPECT_EQ(most.body, want);
  EXPECT_EQ(most.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(most.flushes, 1) << "small parts go out together";

  // 201 is the first count past the limit. Both requests ask for far fewer bytes than the file
  // holds, so it is the number of spans, not their total, that brings the whole file.
  for (const std::string& range : {spans(201, 2), spans(35000, 2)}) {
    auto whole = get(range);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.Get("Content-Range"), "");
    EXPECT_EQ(whole.body, big);
  }
}

TEST_F(StaticFilesTest, AFileShorterThanItsLengthCutsTheAnswer) {
  Put(root_ / "short.dat", "0123456789");
  OpenFile f;
  f.fd.Reset(::open((root_ / "short.dat").c_str(), O_RDONLY | O_CLOEXEC));
  // The claimed size is 204810 bytes while 10 exist, so reading meets the end of the file long
  // before the promised length.
  f.size = 10 + (200 << 10);  // as if it shrank after the open
  testing::MemWriter w;
  auto r = MakeRequest("GET", "/short.dat");
  asio::io_context io;
  auto done =
      asio::co_spawn(io, ServeFileContent(w, r, "short.dat", std::move(f), blocking_.get_executor()), asio::use_future);
  // Nothing else drives this context, so it must run before done.get(), which would otherwise wait
  // forever. The writer and request are used by the coroutine until run returns; get then rethrows
  // anything it threw.
  io.run();
  done.get();
  // Status and length are already fixed when the shortfall appears and cannot be changed, so the
  // abort is what marks the answer as incomplete.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Length"), std::to_string(10 + (200 << 10)));
  EXPECT_TRUE(w.aborted);
}

// Building a FileServer on a root that does not exist must not throw; the lack shows as a 404 on
// the request.
TEST_F(StaticFilesTest, MissingRootIsNotFound) {
  auto w = Serve(FileServer((base_ / "nope").string(), blocking_.get_executor()), MakeRequest("GET", "/"));
  EXPECT_EQ(w.status, 404);
}

}  // namespace
}  // namespace pf::http
