/*
 * Keeps generated packages as token-named files in one folder and opens them for download.
 * Prepare, Write, Open and the sweep all enter through OpenDir, which checks the folder afresh on
 * each call; entries are then reached relative to the returned descriptor, while Remove goes by
 * full path. A package passes from a fresh token through Write and Open to Remove, and one left
 * behind falls to the sweep by age. The methods share just the folder setting, so the state lives
 * on disk.
 */
#include "backend/autogen/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "kelpwire/spec/address.h"

namespace pf::autogen {

namespace {

Error SysError(std::string_view op, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()), op);
}

std::chrono::system_clock::time_point MTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

Result<std::string> makeAutogenXVDToken() {
  // 18 is a multiple of 3, so base64 fills whole groups: 18 / 3 * 4 = 24 characters with no
  // padding.
  unsigned char raw[18];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("no random bytes for a download token");
  std::string t = kelpwire::spec::RawStdBase64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // A "/" left in would split the file name and be refused by IsValidToken.
  for (auto& c : t) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return t;
}

// Neither "/" nor "." is accepted, so a valid token cannot name anything outside the folder.
bool IsValidToken(std::string_view token) {
  if (token.size() < 16) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The folder, opened without following a link and checked through the
// descriptor, so what is checked is what is used.
Result<UniqueFd> PackageStore::OpenDir() const {
  UniqueFd fd(::open(s_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Saved at once, because building the message below may change errno.
    int err = errno;
    Error e = SysError("open " + s_.dir, err);
    if (err == ENOENT) return Fail(Error(e.Text(), ErrKind::NotFound));
    if (err == ELOOP || err == ENOTDIR)
      return Fail(Error(s_.dir + " is not a directory of its own (a link or a file)"));
    return Fail(e);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("stat " + s_.dir, errno));
  if (st.st_uid != ::geteuid())
    return Fail(Error(s_.dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to this service's user"));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Fail(Error(s_.dir + " is writable by other users"));
  return fd;
}

Status PackageStore::cleanupAutogenXVDFiles(std::chrono::system_clock::duration maxAge) const {
  auto dfd = OpenDir();
  if (!dfd) {
    if (dfd.error().Kind() == ErrKind::NotFound) return {};
    return Fail(dfd.error());
  }
  // fdopendir takes over the descriptor it gets and closedir closes it, so it works on a duplicate
  // and dfd stays open for fstatat and unlinkat.
  int listing = ::dup(dfd->Get());
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!d) {
    int err = errno;
    if (listing >= 0) ::close(listing);
    return Fail(SysError("read " + s_.dir, err));
  }
  const auto now = std::chrono::system_clock::now();
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".xvd")) continue;
    struct stat st {};
    // A link is judged by its own time, not its target's.
    if (::fstatat(dfd->Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (now - MTime(st) > maxAge) (void)::unlinkat(dfd->Get(), e->d_name, 0);
  }
  ::closedir(d);
  return {};
}

Status PackageStore::Prepare() const {
  std::error_code ec;
  // symlink_status does not follow the last link, so a dangling link counts as present and is left
  // for OpenDir to refuse.
  if (!std::filesystem::exists(std::filesystem::symlink_status(s_.dir, ec))) {
    std::filesystem::path p(s_.dir);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    // EEXIST is accepted because another process may create the folder after the test above;
    // OpenDir then judges what is there.
    if (::mkdir(s_.dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir " + s_.dir, errno));
  }
  auto fd = OpenDir();
  if (!fd) return Fail(fd.error());
  return {};
}

Status PackageStore::Write(std::string_view token, std::string_view bytes) const {
  if (!IsValidToken(token)) return Fail(Error("invalid token", ErrKind::InvalidArgument));
  auto dfd = OpenDir();
  if (!dfd) return Fail(dfd.error());
  const std::string name = FileName(token);
  UniqueFd fd(::openat(dfd->Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // A name already taken ends here, before the unlink calls below, so the existing file stays.
  if (!fd) return Fail(SysError("create " + PathOf(token), errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.Get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 would loop forever and sets no errno, so it is reported as EIO.
    if (n <= 0) {
      Error e = SysError("write " + PathOf(token), n < 0 ? errno : EIO);
      (void)::unlinkat(dfd->Get(), name.c_str(), 0);
      return Fail(e);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as written after
  // this succeeds.
  if (::close(fd.Release()) != 0) {
    Error e = SysError("close " + PathOf(token), errno);
    (void)::unlinkat(dfd->Get(), name.c_str(), 0);
    return Fail(e);
  }
  return {};
}

Result<StoredPackage> PackageStore::Open(std::string_view token) const {
  if (!IsValidToken(token)) return Fail(Error("invalid token", ErrKind::InvalidArgument));
  auto dfd = OpenDir();
  if (!dfd) return Fail(Error(dfd.error().Text(), ErrKind::NotFound));
  StoredPackage p;
  p.name = FileName(token);
  // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat check then refuses it.
  p.fd.Reset(::openat(dfd->Get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!p.fd) return Fail(Error(SysError("open " + PathOf(token), errno).Text(), ErrKind::NotFound));
  struct stat st {};
  if (::fstat(p.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(Error(PathOf(token) + " is not a package file", ErrKind::NotFound));
  p.size = static_cast<uint64_t>(st.st_size);
  p.modified = MTime(st);
  return p;
}

Status PackageStore::Remove(std::string_view token) const {
  if (::unlink(PathOf(token).c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove " + PathOf(token), errno));
  return {};
}

}  // namespace pf::autogen
