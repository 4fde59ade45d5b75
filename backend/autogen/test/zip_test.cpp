/*
 * Checks the ZIP writer in two ways: by walking the bytes of a small archive, and by giving a
 * larger one to unzip and Python's zipfile, which must both be installed. The walk follows the
 * file from the local entries through the central directory to the end record. Offsets, checksums
 * and compressed sizes gathered in the first part are compared with their copies in the second.
 */
#include "backend/autogen/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "backend/autogen/test/util.h"
#include "tests/fakes/pki.h"

namespace pf::autogen {
namespace {

using testing::Python;
using testing::Sh;
using testing::WriteFile;

// Reads little-endian; the casts keep bytes from 0x80 up from being sign-extended. The bytes 50 4b
// 03 04 give 0x4b50 here and 0x04034b50 from U32.
uint32_t U16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

TEST(ZipTest, BytesFieldByField) {
  // The repetitive icon shrinks a great deal, so swapped compressed and plain sizes would show.
  const std::string manifest = "name: x\n", icon(3000, 'i');
  auto zip = buildForwardXVD(manifest, icon);
  ASSERT_TRUE(zip);
  const std::string& b = *zip;

  struct Want {
    std::string name, data;
  } want[] = {{"manifest.yml", manifest}, {"icon.png", icon}};
  size_t at = 0;
  std::vector<uint32_t> offsets, crcs, csizes;
  for (const auto& w : want) {
    offsets.push_back(static_cast<uint32_t>(at));
    EXPECT_EQ(U32(b, at), 0x04034b50u);
    EXPECT_EQ(U16(b, at + 4), 20u);      // version needed
    EXPECT_EQ(U16(b, at + 6), 0x0008u);  // sizes in the descriptor
    EXPECT_EQ(U16(b, at + 8), 8u);       // deflate
    EXPECT_EQ(U32(b, at + 10), 0u);      // time and date
    EXPECT_EQ(U32(b, at + 14), 0u);      // CRC, sizes: in the descriptor
    EXPECT_EQ(U32(b, at + 18), 0u);
    EXPECT_EQ(U32(b, at + 22), 0u);
    EXPECT_EQ(U16(b, at + 26), w.name.size());
    EXPECT_EQ(U16(b, at + 28), 0u);  // no extra field
    EXPECT_EQ(b.substr(at + 30, w.name.size()), w.name);
    // The fixed header takes 30 bytes, so the data of manifest.yml starts 42 bytes into its entry.
    at += 30 + w.name.size();
    // The descriptor follows the deflated data: find it by inflating.
    z_stream z{};
    // Negative window bits select raw deflate, without zlib's header and trailer. Inflating stops
    // at the end of the stream even though the input runs to the end of the archive, so total_in
    // is the compressed size.
    inflateInit2(&z, -MAX_WBITS);
    // The 16 spare bytes let surplus output show up as a mismatch.
    std::string sink(w.data.size() + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + at));
    z.avail_in = static_cast<uInt>(b.size() - at);
    z.next_out = reinterpret_cast<Bytef*>(sink.data());
    z.avail_out = static_cast<uInt>(sink.size());
    ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    const size_t csize = z.total_in;
    inflateEnd(&z);
    EXPECT_EQ(sink.substr(0, z.total_out), w.data);
    at += csize;
    const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(w.data.data()), w.data.size()));
    EXPECT_EQ(U32(b, at), 0x08074b50u);
    EXPECT_EQ(U32(b, at + 4), crc);
    EXPECT_EQ(U32(b, at + 8), csize);
    EXPECT_EQ(U32(b, at + 12), w.data.size());
    crcs.push_back(crc);
    csizes.push_back(static_cast<uint32_t>(csize));
    // The descriptor is four fields of four bytes: signature, CRC and the two sizes.
    at += 16;
  }
  const size_t cd = at;
  for (size_t i = 0; i < 2; ++i) {
    const auto& w = want[i];
    EXPECT_EQ(U32(b, at), 0x02014b50u);
    EXPECT_EQ(U16(b, at + 4), 20u);  // made by 2.0, MS-DOS: no mode bits
    EXPECT_EQ(U16(b, at + 6), 20u);
    EXPECT_EQ(U16(b, at + 8), 0x0008u);
    EXPECT_EQ(U16(b, at + 10), 8u);
    EXPECT_EQ(U32(b, at + 12), 0u);
    EXPECT_EQ(U32(b, at + 16), crcs[i]);
    EXPECT_EQ(U32(b, at + 20), csizes[i]);
    EXPECT_EQ(U32(b, at + 24), w.data.size());
    EXPECT_EQ(U16(b, at + 28), w.name.size());
    EXPECT_EQ(U16(b, at + 30), 0u);  // extra
    EXPECT_EQ(U16(b, at + 32), 0u);  // comment
    EXPECT_EQ(U16(b, at + 34), 0u);  // disk
    EXPECT_EQ(U16(b, at + 36), 0u);  // internal attributes
    EXPECT_EQ(U32(b, at + 38), 0u);  // external attributes
    EXPECT_EQ(U32(b, at + 42), offsets[i]);
    EXPECT_EQ(b.substr(at + 46, w.name.size()), w.name);
    at += 46 + w.name.size();
  }
  EXPECT_EQ(U32(b, at), 0x06054b50u);
  EXPECT_EQ(U32(b, at + 4), 0u);
  EXPECT_EQ(U16(b, at + 8), 2u);
  EXPECT_EQ(U16(b, at + 10), 2u);
  // Here at still marks the start of the end record, so the difference is the directory's length:
  // 58 + 54 = 112 bytes for these two names.
  EXPECT_EQ(U32(b, at + 12), at - cd);
  EXPECT_EQ(U32(b, at + 16), cd);
  EXPECT_EQ(U16(b, at + 20), 0u);
  // The end record takes 22 bytes and nothing may follow it.
  EXPECT_EQ(at + 22, b.size());
}

TEST(ZipTest, RealReadersAcceptTheArchive) {
  fakes::TempDir dir;
  std::string big;
  // The product stays below 1.6 billion and so fits an int. The pattern repeats every 251 bytes
  // and includes NUL and high bytes.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 7919) % 251);
  // zipfile reads a name as UTF-8 only if the entry's flag says so, which the ä puts to the test.
  auto zip = WriteZip({{"manifest.yml", "a: b\n"}, {"content.tar", big}, {"icon.png", ""}, {"docs/ä.html", "<p>"}});
  ASSERT_TRUE(zip) << zip.error().Text();
  WriteFile(dir.Path() / "p.xvd", *zip);
  WriteFile(dir.Path() / "big", big);
  auto t = Sh("unzip -t '" + (dir.Path() / "p.xvd").string() + "'");
  EXPECT_EQ(t.status, 0) << t.out;
  auto r = Python(dir.Path(), R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_DEFLATED, i
    assert i.date_time == (1980, 0, 0, 0, 0, 0), i.date_time
    assert i.extra == b"" and i.external_attr == 0 and i.create_system == 0, i
print(",".join(i.filename for i in z.infolist()))
assert z.read("content.tar") == open(sys.argv[2], "rb").read()
assert z.read("icon.png") == b""
)",
                  "'" + (dir.Path() / "p.xvd").string() + "' '" + (dir.Path() / "big").string() + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "manifest.yml,content.tar,icon.png,docs/ä.html\n");
}

TEST(ZipTest, EmptyIconLeavesTheEntryOutAndBadNamesAreRefused) {
  auto zip = buildForwardXVD("m", "");
  ASSERT_TRUE(zip);
  // The total entry count stands 10 bytes into the 22-byte end record, hence 12 from the end.
  EXPECT_EQ(U16(*zip, zip->size() - 12), 1u);
  ZipWriter w;
  EXPECT_FALSE(w.Add("", "x"));
  // After a refused entry, finishing must fail as well.
  EXPECT_FALSE(w.Finish());
}

}  // namespace
}  // namespace pf::autogen
