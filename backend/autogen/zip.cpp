/*
 * Builds a zip archive in one growing string. Add compresses an entry, appends its header, data
 * and descriptor to out_, and keeps in central_ what the directory will need. Finish writes the
 * directory from central_ and moves the string out. failed_ blocks both calls once an Add has
 * failed or Finish has succeeded. WriteZip runs the whole sequence on a fresh writer.
 */
#include "backend/autogen/zip.h"

#include <zlib.h>

#include <limits>

namespace pf::autogen {

namespace {

// The checks use >=, so this value is refused as well: in a zip size or offset field 0xffffffff
// means that the real number is in a ZIP64 record.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Low byte first whatever the host's byte order: 0x0304 becomes 04 03. Bits above the sixteenth
// are dropped.
void Put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, so 0x04034b50 comes out as 50 4b 03 04, the local header's signature.
void Put32(std::string& o, uint32_t v) {
  Put16(o, v & 0xffff);
  Put16(o, v >> 16);
}

constexpr uint16_t kVersion = 20;  // deflate
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kDeflate = 8;

// "icon.png" gives 0x0008; a name with a byte of 0x80 or above gives 0x0808. Both headers of an
// entry take their flags from here, so they agree.
uint16_t Flags(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return kFlagDescriptor | kFlagUtf8;
  return kFlagDescriptor;
}

Result<std::string> Deflate(std::string_view in) {
  // Negative window bits ask for raw deflate, without zlib's own header and checksum, which is
  // what zip method 8 holds.
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("zip: deflate init failed");
  // With the output sized to zlib's worst case, one deflate call with Z_FINISH can take all the
  // input, so any result but Z_STREAM_END is an error.
  const uLong bound = deflateBound(&z, static_cast<uLong>(in.size()));
  if (bound >= kMax32) {
    deflateEnd(&z);
    return Fail(Error("zip: archive over 4 GiB", ErrKind::InvalidArgument));
  }
  std::string out;
  out.resize(bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("zip: deflate failed");
  out.resize(n);
  return out;
}

}  // namespace

// A refused entry adds nothing to out_ or central_, yet it spends the writer, so no archive can be
// finished with that entry silently left out.
Status ZipWriter::Add(std::string_view name, std::string_view data) {
  if (failed_) return Fail("zip: writer failed before");
  if (name.empty() || name.size() > 0xffff) {
    failed_ = true;
    return Fail(Error("zip: bad entry name", ErrKind::InvalidArgument));
  }
  // zlib takes 32-bit lengths; bigger entries could never fit anyway.
  if (data.size() >= kMax32 || out_.size() + data.size() >= kMax32) {
    failed_ = true;
    return Fail(Error("zip: archive over 4 GiB", ErrKind::InvalidArgument));
  }
  // The end record counts entries in 16 bits: with 65534 stored one more passes, with 65535 it is
  // refused.
  if (central_.size() >= 0xffff) {
    failed_ = true;
    return Fail(Error("zip: too many entries", ErrKind::InvalidArgument));
  }
  auto packed = Deflate(data);
  if (!packed) {
    failed_ = true;
    return Fail(packed.error());
  }
  const uint64_t offset = out_.size();
  // 30 is the fixed part of the local header and 16 the descriptor, so the entry's full length is
  // checked before its first byte is written.
  if (offset + 30 + name.size() + packed->size() + 16 >= kMax32) {
    failed_ = true;
    return Fail(Error("zip: archive over 4 GiB", ErrKind::InvalidArgument));
  }
  // The CRC is taken over the uncompressed data, as zip requires.
  const auto crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const uint16_t flags = Flags(name);
  // Local header: CRC and sizes 0, given by the descriptor instead.
  Put32(out_, 0x04034b50);
  Put16(out_, kVersion);
  Put16(out_, flags);
  Put16(out_, kDeflate);
  Put16(out_, 0);  // time
  Put16(out_, 0);  // date
  Put32(out_, 0);
  Put32(out_, 0);
  Put32(out_, 0);
  Put16(out_, static_cast<uint32_t>(name.size()));
  Put16(out_, 0);  // extra
  out_.append(name);
  out_.append(*packed);
  // Data descriptor, with its signature.
  Put32(out_, 0x08074b50);
  Put32(out_, crc);
  Put32(out_, static_cast<uint32_t>(packed->size()));
  Put32(out_, static_cast<uint32_t>(data.size()));
  central_.push_back({std::string(name), crc, static_cast<uint32_t>(packed->size()), static_cast<uint32_t>(data.size()),
                      static_cast<uint32_t>(offset)});
  return {};
}

Result<std::string> ZipWriter::Finish() {
  if (failed_) return Fail("zip: writer failed before");
  const uint64_t cd_start = out_.size();
  for (const auto& c : central_) {
    Put32(out_, 0x02014b50);
    Put16(out_, kVersion);  // made by: version 2.0, MS-DOS attributes
    Put16(out_, kVersion);
    Put16(out_, Flags(c.name));
    Put16(out_, kDeflate);
    Put16(out_, 0);  // time
    Put16(out_, 0);  // date
    Put32(out_, c.crc);
    Put32(out_, c.csize);
    Put32(out_, c.usize);
    Put16(out_, static_cast<uint32_t>(c.name.size()));
    Put16(out_, 0);  // extra
    Put16(out_, 0);  // comment
    Put16(out_, 0);  // disk
    Put16(out_, 0);  // internal attributes
    Put32(out_, 0);  // external attributes
    Put32(out_, c.offset);
    out_.append(c.name);
  }
  const uint64_t cd_size = out_.size() - cd_start;
  // 22 is the length of the end record without a comment.
  if (out_.size() + 22 >= kMax32) return Fail(Error("zip: archive over 4 GiB", ErrKind::InvalidArgument));
  Put32(out_, 0x06054b50);
  // This disk's number, then the disk where the directory starts; both are 0 in a single-file
  // archive.
  Put16(out_, 0);
  Put16(out_, 0);
  Put16(out_, static_cast<uint32_t>(central_.size()));
  Put16(out_, static_cast<uint32_t>(central_.size()));
  Put32(out_, static_cast<uint32_t>(cd_size));
  Put32(out_, static_cast<uint32_t>(cd_start));
  Put16(out_, 0);  // comment
  // out_ is moved from next, so a later Add or Finish has to fail instead of building on what
  // remains.
  failed_ = true;  // spent
  return std::move(out_);
}

Result<std::string> WriteZip(const std::vector<ZipEntry>& entries) {
  ZipWriter w;
  for (const auto& e : entries)
    if (auto st = w.Add(e.name, e.data); !st) return Fail(st.error());
  return w.Finish();
}

Result<std::string> buildForwardXVD(std::string_view manifest, std::string_view icon) {
  std::vector<ZipEntry> entries{{"manifest.yml", manifest}};
  if (!icon.empty()) entries.push_back({"icon.png", icon});
  return WriteZip(entries);
}

}  // namespace pf::autogen
