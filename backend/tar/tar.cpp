#include "backend/tar/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pf::tar {

namespace {

constexpr size_t kBlock = 512;

la_ssize_t Append(struct archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Names are UTF-8 whatever the process's locale: libarchive converts with
// the calling thread's, so the build runs under a UTF-8 one of its own.
class Utf8Locale {
 public:
  Utf8Locale() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (loc_) old_ = ::uselocale(loc_);
  }
  ~Utf8Locale() {
    if (!loc_) return;
    ::uselocale(old_);
    ::freelocale(loc_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = LC_GLOBAL_LOCALE;
};

uint64_t ReadOctal(std::string_view field) {
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

void SetChecksum(char* h) {
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);  // six digits, NUL, and the blank kept from above
  h[155] = ' ';
}

// One "length key=value\n" record, the length counting the record itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t body = key.size() + value.size() + 3;  // blank, "=", line feed
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// libarchive ends every directory name with "/"; ours carry none. Rewrites
// the directory entry whose header starts at off, in its extended header
// (if any) and in its ustar header.
void StripDirSlash(std::string& out, size_t off) {
  if (off + kBlock > out.size() || out.compare(off + 257, 5, "ustar") != 0) return;
  char* h = out.data() + off;
  if (h[156] == 'x') {
    size_t size = ReadOctal(std::string_view(h + 124, 12));
    size_t padded = (size + kBlock - 1) / kBlock * kBlock;
    std::string_view data(out.data() + off + kBlock, size);
    std::string rebuilt;
    while (!data.empty()) {
      size_t sp = data.find(' '), len = 0;
      if (sp == std::string_view::npos || sp > 10) return;  // not a record layout we wrote
      for (char c : data.substr(0, sp)) len = len * 10 + static_cast<size_t>(c - '0');
      if (len <= sp + 2 || len > data.size()) return;
      std::string_view rec = data.substr(sp + 1, len - sp - 2);
      size_t eq = rec.find('=');
      std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
      if (key == "path" && value.size() > 1 && value.back() == '/') value.remove_suffix(1);
      rebuilt += PaxRecord(key, value);
      data.remove_prefix(len);
    }
    size_t newPadded = (rebuilt.size() + kBlock - 1) / kBlock * kBlock;
    std::string block = rebuilt;
    block.resize(newPadded, '\0');
    out.replace(off + kBlock, padded, block);
    h = out.data() + off;
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(rebuilt.size()));
    SetChecksum(h);
    off += kBlock + newPadded;
    if (off + kBlock > out.size()) return;
    h = out.data() + off;
  }
  size_t n = strnlen(h, 100);
  if (n < 2 || h[n - 1] != '/') return;
  h[n - 1] = '\0';
  SetChecksum(h);
}

}  // namespace

Result<std::string> Write(const std::vector<Entry>& entries) {
  Utf8Locale utf8;
  std::string out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (!a) return Fail("tar: out of memory");
  auto fail = [&](std::string_view what) {
    const char* why = archive_error_string(a.get());
    return Fail(Error("tar: " + std::string(what) + ": " + (why ? why : "failed")));
  };
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) return fail("format");
  // No blocking: the archive ends right after its end marker.
  if (archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK) return fail("block size");
  if (archive_write_open(a.get(), &out, nullptr, Append, nullptr) != ARCHIVE_OK) return fail("open");

  std::vector<size_t> dirs;
  for (const Entry& e : entries) {
    if (e.name.empty()) return Fail(Error("tar: empty entry name", ErrKind::InvalidArgument));
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> ae(archive_entry_new(), archive_entry_free);
    if (!ae) return Fail("tar: out of memory");
    bool dir = e.type == Entry::Type::Dir;
    if (!archive_entry_update_pathname_utf8(ae.get(), e.name.c_str()) || e.name.find('\0') != std::string::npos)
      return Fail(Error("tar: name is not UTF-8: " + e.name, ErrKind::InvalidArgument));
    archive_entry_set_filetype(ae.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(ae.get(), e.mode & 07777);
    archive_entry_set_size(ae.get(), dir ? 0 : static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_mtime(ae.get(), 0, 0);
    archive_entry_set_uid(ae.get(), 0);
    archive_entry_set_gid(ae.get(), 0);
    size_t off = out.size();
    if (archive_write_header(a.get(), ae.get()) != ARCHIVE_OK) return fail("header of " + e.name);
    if (dir) dirs.push_back(off);
    if (!dir && !e.data.empty()) {
      auto n = archive_write_data(a.get(), e.data.data(), e.data.size());
      if (n < 0 || static_cast<size_t>(n) != e.data.size()) return fail("data of " + e.name);
    }
    // Pads the data now, so the next header starts where out ends.
    if (archive_write_finish_entry(a.get()) != ARCHIVE_OK) return fail("end of " + e.name);
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("close");
  // From the last, so that the offsets before it stay valid.
  std::reverse(dirs.begin(), dirs.end());
  for (size_t off : dirs) StripDirSlash(out, off);
  return out;
}

}  // namespace pf::tar
