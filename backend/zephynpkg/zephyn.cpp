/*
 * Decides whether a string may serve as a relay target, reads packaged assets from disk and packs
 * the program with its docs into one tar archive. A target is first checked for forbidden
 * characters, then its number of colons decides whether it is read as IPv6 or as IPv4 or a host
 * name. The docs list read from disk has the shape the archive step takes. Nothing is kept between
 * calls, and a failed file access comes back as an error Result.
 */
#include "backend/zephynpkg/zephyn.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "backend/tar/tar.h"

namespace pf::zephynpkg {

namespace fs = std::filesystem;

namespace {

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The zone names a network interface, and the target goes into the
// platform's launch command: only interface-name characters pass.
bool IsValidZone(std::string_view z) {
  if (z.empty() || z.size() > 15) return false;
  return std::all_of(z.begin(), z.end(), [](char c) { return IsLabelChar(c) || c == '_' || c == '.'; });
}

bool IsIPv6Text(std::string_view s) {
  // inet_pton knows no zones, so the zone is cut off and checked on its own: "fe80::1%eth0" gives
  // "eth0" and "fe80::1". A bare "%" at the end leaves an empty zone, which fails.
  size_t pct = s.find('%');
  if (pct != std::string_view::npos && !IsValidZone(s.substr(pct + 1))) return false;
  std::string addr(s.substr(0, pct));
  in6_addr out{};
  return ::inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

Result<std::string> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "open " + p.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + p.string() + ": read failed");
  return ss.str();
}

size_t Slashes(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '/')); }

}  // namespace

bool isValidZephynHostname(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty case covers a leading, trailing or doubled dot: for "a." start becomes 2, the end
    // of the text, and the last label is empty.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), IsLabelChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isValidZephynTarget(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.find("://") != std::string_view::npos) return false;
  // The length 12 takes in the literal's closing NUL, so a NUL inside s is refused as well; the
  // c_str() calls further on would otherwise stop at it and check only the part before.
  if (s.find_first_of(std::string_view("/?#@\"'\\ \t\r\n", 12)) != std::string_view::npos) return false;
  if (s.front() == '[' || s.back() == ']') return false;
  size_t colons = static_cast<size_t>(std::count(s.begin(), s.end(), ':'));
  // One colon splits into a host and a port, whatever follows it.
  if (colons == 1) return false;
  if (colons > 1) return IsIPv6Text(s);
  in_addr v4{};
  std::string text(s);
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || isValidZephynHostname(s);
}

std::string ZephynAppName(std::string_view target) { return "zephyn to " + std::string(target); }

Result<std::string> resolveAssetBaseDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromCode(ec, "executable path"));
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) resolved = exe;
  return resolved.parent_path().string();
}

std::string ZephynAssetsDir(std::string_view base) { return std::string(base) + "/zephyn-assets"; }

Result<std::string> loadZephynIconPNGFromAssets(const std::string& assetsDir) {
  return ReadWhole(fs::path(assetsDir) / "icon.png");
}

Result<std::string> loadZephynProgramFromAssets(const std::string& assetsDir) {
  return ReadWhole(fs::path(assetsDir) / "zephyn");
}

Result<std::vector<zephynDocsFile>> loadZephynDocsFiles(const std::string& docsDir) {
  std::vector<zephynDocsFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(docsDir, ec), end;
  if (ec) return Fail(Error::FromCode(ec, "walk " + docsDir));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Error::FromCode(ec, "walk " + docsDir));
    // A symbolic link to a directory is skipped, and by default the iterator does not descend into
    // it. A link to a file is read through; a dangling one fails the walk at stat.
    if (it->is_directory(ec)) continue;
    fs::path rel = it->path().lexically_relative(docsDir);
    if (rel.empty() || rel.native().starts_with(".."))
      return Fail("walk " + docsDir + ": no relative path for " + it->path().string());
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0)
      return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "stat " + it->path().string()));
    auto body = ReadWhole(it->path());
    if (!body) return Fail(body.error());
    out.push_back({rel.generic_string(), std::move(*body), static_cast<uint32_t>(st.st_mode & 0777)});
  }
  // A failed increment makes the iterator equal to end, so the loop stops before its own check and
  // the error is caught here; without this a partial list would pass as complete.
  if (ec) return Fail(Error::FromCode(ec, "walk " + docsDir));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

Result<std::string> buildZephynContentTar(std::string_view program, const std::vector<zephynDocsFile>& docs) {
  std::set<std::string> dirSet = {"docs"};
  // Each "/" in a path ends one folder name: "a/b/c.md" adds "docs/a" and "docs/a/b". The set
  // drops repeats from files that share folders.
  for (const auto& f : docs)
    for (size_t slash = f.Path.find('/'); slash != std::string::npos; slash = f.Path.find('/', slash + 1))
      dirSet.insert("docs/" + f.Path.substr(0, slash));
  std::vector<std::string> dirs(dirSet.begin(), dirSet.end());
  // A parent has one "/" less than its child, so it is written first; the stable sort keeps the
  // set's byte order among folders of equal depth.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return Slashes(a) < Slashes(b); });

  // Sorting pointers leaves the caller's list in its own order and copies no body for the sort.
  std::vector<const zephynDocsFile*> files;
  for (const auto& f : docs) files.push_back(&f);
  std::sort(files.begin(), files.end(), [](const auto* a, const auto* b) { return a->Path < b->Path; });

  using E = tar::Entry;
  std::vector<E> entries;
  for (auto& d : dirs) entries.push_back({E::Type::Dir, d, 0755, {}});
  entries.push_back({E::Type::File, "zephyn", 0755, program});
  for (const auto* f : files) entries.push_back({E::Type::File, "docs/" + f->Path, f->Mode ? f->Mode : 0644, f->Body});
  return tar::Write(entries);
}

}  // namespace pf::zephynpkg
