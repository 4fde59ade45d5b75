/*
 * Loads the rule file in whichever layout it has, backs it up, and replaces it by way of a
 * temporary file. Loading parses the bytes once, then tries the current layout, a record-by-record
 * rescue and the two legacy layouts. The normalized result tells the caller whether to rewrite the
 * file and under which reason to back it up. A caller that wants the old content kept must take
 * the backup before the write, as the final rename discards it. Descriptors are plain integers
 * here, so each exit path closes its own.
 */
#include "backend/forward/rule_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <random>
#include <system_error>

#include "backend/forward/forwarder.h"
#include "backend/forward/record.h"
#include "base/quote.h"

namespace pf::forward {

namespace fs = std::filesystem;

namespace {

Error Errno(std::string_view op, const fs::path& p, int err) {
  return Error::FromCode(std::error_code(err, std::system_category()), fmt::format("{} {}", op, p.string()));
}

// Checks the open descriptor rather than the path, so the answer holds for the very file that is
// then read, even if the name is pointed elsewhere meanwhile. The caller still owns fd and closes
// it on failure.
Status CheckRegular(int fd, const fs::path& p) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errno("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", p.string()));
  return {};
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// A decimal integer with an optional sign, its bits kept as unsigned.
Result<uint64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  // from_chars takes a minus but no plus, so the sign is stripped by hand and a second one is
  // refused below: "+-5" is invalid syntax, not -5. "-1" parses as 1, is negated and comes back as
  // 18446744073709551615.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too large still has all its digits consumed, so "99999999999999999999x" is a syntax
  // error, while the same digits without the x are out of range. The magnitude must fit int64_t,
  // which makes 9223372036854775807 the largest value accepted.
  if (digits.empty() || digits[0] == '-' || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    return Fail("parsing " + GoQuote(s) + ": invalid syntax");
  if (ec == std::errc::result_out_of_range) return Fail("parsing " + GoQuote(s) + ": value out of range");
  return static_cast<uint64_t>(neg ? -v : v);
}

bool IsCurrentRecord(const Json& el, const model::ForwardItem& f) {
  return !el.is_null() && !f.Protocol.empty() && !f.LanExport.NetType.empty() && f.LanExport.Port != 0 &&
         !f.TargetIngress.NetType.empty();
}

// A current-layout array record by record: what decodes loads, the rest is
// kept as it stood. Fits only when at least one record decodes, since no
// legacy record passes the current check.
std::optional<CompatLoadResult> DecodeCurrentPartly(const Json& doc) {
  if (!doc.is_array()) return std::nullopt;
  CompatLoadResult r;
  // Each element goes to exactly one of the two lists: three records of which the second is bad
  // give two items and one undecodable.
  for (const auto& el : doc) {
    model::ForwardItem f;
    if (model::FromJson(el, f) && IsCurrentRecord(el, f))
      r.items.push_back(std::move(f));
    else
      r.undecodable.push_back(el);
  }
  if (r.items.empty()) return std::nullopt;
  // Records set aside do not ask for a rewrite by themselves; only a change made by normalizing
  // does.
  if (NormalizeForwardItems(r.items)) {
    r.backupReason = kReasonV3;
    r.needsRewrite = true;
  }
  return r;
}

// All or nothing: one record that fails rejects the whole document, which lets the caller go on to
// the next decoder. A JSON null is an empty rule set, as is an empty array.
Result<std::vector<model::ForwardItem>> DecodeCurrent(const Json& doc) {
  std::vector<model::ForwardItem> items;
  if (doc.is_null()) return items;
  if (!doc.is_array()) return Fail(json::TypeError(doc, "", "[]model.ForwardItem"));
  items.reserve(doc.size());
  for (const auto& el : doc) {
    model::ForwardItem f;
    if (auto st = model::FromJson(el, f); !st) return Fail(st.error());
    items.push_back(std::move(f));
  }
  for (size_t i = 0; i < doc.size(); ++i)
    if (!IsCurrentRecord(doc[i], items[i])) return Fail("not current forward format");
  return items;
}

struct LegacyV2 {
  std::string protocol, user_id, local_addr, target_addr, target_port;
  bool multi_instance = false;
  int64_t local_port = 0;
};

struct LegacyV1 {
  std::string protocol, target;
  int64_t local_port = 0;
};

template <class T, class ReadFn>
Result<std::vector<T>> DecodeArray(const Json& doc, std::string_view type, ReadFn read) {
  std::vector<T> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Fail(json::TypeError(doc, "", type));
  for (const auto& el : doc) {
    T t;
    if (auto st = read(el, t); !st) return Fail(st.error());
    out.push_back(std::move(t));
  }
  return out;
}

// The case numbers are positions in the name list, so a name added or moved there must move its
// case too; the last name falls to default.
Status ReadV2(const Json& v, LegacyV2& o) {
  return json::ReadObject(
      v, "legacyForwardV2",
      {"protocol", "user_id", "multi_instance", "local_addr", "local_port", "target_addr", "target_port"},
      [&](size_t i, const Json& x) -> Status {
        switch (i) {
          case 0:
            return json::Read(x, o.protocol, "protocol");
          case 1:
            return json::Read(x, o.user_id, "user_id");
          case 2:
            return json::Read(x, o.multi_instance, "multi_instance");
          case 3:
            return json::Read(x, o.local_addr, "local_addr");
          case 4:
            return json::Read(x, o.local_port, "local_port");
          case 5:
            return json::Read(x, o.target_addr, "target_addr");
          default:
            return json::Read(x, o.target_port, "target_port");
        }
      });
}

Status ReadV1(const Json& v, LegacyV1& o) {
  return json::ReadObject(v, "legacyForwardV1", {"protocol", "local_port", "target"},
                          [&](size_t i, const Json& x) -> Status {
                            switch (i) {
                              case 0:
                                return json::Read(x, o.protocol, "protocol");
                              case 1:
                                return json::Read(x, o.local_port, "local_port");
                              default:
                                return json::Read(x, o.target, "target");
                            }
                          });
}

// Both legacy layouts are converted here: the rule listens on the named interface and its target
// gets the net type OTHER. The times are not set, as the normalizing that follows fills them.
model::ForwardItem LegacyRecord(std::string protocol, std::string_view iface, int64_t localPort, std::string host,
                                uint64_t port) {
  model::ForwardItem f;
  f.Protocol = std::move(protocol);
  f.LanExport = {std::string(model::kNetInterface), std::string(iface), static_cast<uint64_t>(localPort)};
  f.TargetIngress = {"OTHER", std::move(host), port};
  return f;
}

Result<CompatLoadResult> DecodeV2(const Json& doc, std::string_view iface) {
  auto arr = DecodeArray<LegacyV2>(doc, "[]forward.legacyForwardV2", ReadV2);
  if (!arr) return Fail(arr.error());
  if (arr->empty()) return Fail("not legacy v2 forward format");
  // Every record is checked before any is converted, and zero or empty counts as missing. A record
  // of the first legacy layout has no target_addr, so it fails here and the document goes on to
  // DecodeV1.
  for (const auto& e : *arr)
    if (e.protocol.empty() || e.target_addr.empty() || e.target_port.empty() || e.local_port == 0)
      return Fail("not legacy v2 forward format");
  CompatLoadResult r;
  for (const auto& e : *arr) {
    auto port = ParseDecimal(e.target_port);
    if (!port) return Fail(Wrap(port.error(), "parse v2 target port failed"));
    auto f = LegacyRecord(e.protocol, iface, e.local_port, e.target_addr, *port);
    f.UserID = e.user_id;
    f.MultiInstance = e.multi_instance;
    r.items.push_back(std::move(f));
  }
  // The result is ignored because a converted file is rewritten whether or not this changed
  // anything.
  NormalizeForwardItems(r.items);
  r.backupReason = kReasonV2;
  r.needsRewrite = true;
  return r;
}

Result<CompatLoadResult> DecodeV1(const Json& doc, std::string_view iface) {
  auto arr = DecodeArray<LegacyV1>(doc, "[]forward.legacyForwardV1", ReadV1);
  if (!arr) return Fail(arr.error());
  if (arr->empty()) return Fail("not legacy v1 forward format");
  for (const auto& e : *arr)
    if (e.protocol.empty() || e.target.empty() || e.local_port == 0) return Fail("not legacy v1 forward format");
  CompatLoadResult r;
  for (const auto& e : *arr) {
    auto hp = SplitLegacyTarget(e.target);
    if (!hp) return Fail(hp.error());
    r.items.push_back(LegacyRecord(e.protocol, iface, e.local_port, hp->first, hp->second));
  }
  NormalizeForwardItems(r.items);
  r.backupReason = kReasonV1;
  r.needsRewrite = true;
  return r;
}

Result<CompatLoadResult> DecodeCurrentResult(const Json& doc) {
  auto items = DecodeCurrent(doc);
  if (!items) return Fail(items.error());
  CompatLoadResult r;
  r.items = std::move(*items);
  if (NormalizeForwardItems(r.items)) {
    r.backupReason = kReasonV3;
    r.needsRewrite = true;
  }
  return r;
}

}  // namespace

Result<std::pair<std::string, uint64_t>> SplitLegacyTarget(std::string_view target) {
  // Exactly one colon is required: "nas:80" gives host "nas" and port 80, while an IPv6 address
  // with its own colons is refused.
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || target.find(':', colon + 1) != std::string_view::npos)
    return Fail(fmt::format("parse legacy target failed: {}", target));
  auto port = ParseDecimal(target.substr(colon + 1));
  if (!port) return Fail(Wrap(port.error(), "parse legacy target port failed"));
  return std::pair{std::string(target.substr(0, colon)), *port};
}

bool NormalizeForwardItems(std::vector<model::ForwardItem>& items) {
  bool changed = false;
  for (auto& f : items) {
    if (EnsureForwardItemTimestamps(f)) changed = true;
    // An unknown status takes its message and error time with it, since they describe a state that
    // is no longer there. An absent status is left alone and does not count as a change.
    if (f.RuntimeStatus.Exists) {
      const auto& s = f.RuntimeStatus.Value;
      if (s != model::kStatusRunning && s != model::kStatusStopped && s != model::kStatusRetrying &&
          s != model::kStatusPortOccupied) {
        f.RuntimeStatus = kits::Optional<std::string>::None();
        f.RuntimeMessage = kits::Optional<std::string>::None();
        f.LastErrorAt = Time();
        changed = true;
      }
    }
  }
  return changed;
}

Result<CompatLoadResult> DecodeCompatibleForwardItems(
    std::string_view content, const std::function<Result<std::string>()>& defaultInterfaceName) {
  if (IsBlank(content)) return CompatLoadResult{};
  auto doc = json::Parse(content);
  // The strict pass goes first, so undecodable stays empty when every record is good. The partial
  // pass comes before the legacy ones, so that one bad record in a current file does not cost the
  // others.
  if (doc) {
    if (auto r = DecodeCurrentResult(*doc)) return r;
    if (auto r = DecodeCurrentPartly(*doc)) return *r;
  }
  // The interface lookup's error wins over "unsupported format": on a box
  // without an interface the legacy layouts cannot be converted anyway.
  auto iface = defaultInterfaceName();
  if (!iface) return Fail(iface.error());
  if (doc) {
    if (auto r = DecodeV2(*doc, *iface)) return r;
    if (auto r = DecodeV1(*doc, *iface)) return r;
  }
  return Fail("unsupported forward config format");
}

Result<CompatLoadResult> DecodeCompatibleForwardItemsFile(
    const fs::path& path, const std::function<Result<std::string>()>& defaultInterfaceName) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file counts as no rules. Any other failure is an error, so an unreadable file
    // is not mistaken for an empty one.
    if (errno == ENOENT) return CompatLoadResult{};
    return Fail(Wrap(Errno("open", path, errno), "read forward config failed"));
  }
  if (auto st = CheckRegular(fd, path); !st) {
    ::close(fd);
    return Fail(Wrap(st.error(), "read forward config failed"));
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the error of the read is saved first.
      int err = errno;
      ::close(fd);
      return Fail(Wrap(Errno("read", path, err), "read forward config failed"));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return DecodeCompatibleForwardItems(content, defaultInterfaceName);
}

Result<std::string> CurrentDefaultInterfaceName(const Deps::InterfaceNames& hostInterfaceNames,
                                                const kits::Settings& hosts) {
  auto names = hostInterfaceNames(hosts);
  if (!names) return Fail(Wrap(names.error(), "get interfaces failed"));
  if (names->empty()) return Fail("no available interface");
  return names->front();
}

std::string EncodeForwardItems(const std::vector<model::ForwardItem>& items, const std::vector<Json>& raw) {
  // Raw records go to the end of the array, so a save that is given them keeps them, though their
  // place may change: A, bad, C is written back as A, C, bad.
  Json arr = Json::array();
  for (const auto& f : items) arr.push_back(model::ToJson(f));
  for (const auto& r : raw) arr.push_back(r);
  return json::Dump(arr) + "\n";
}

void RemoveStaleTempFiles(const fs::path& path, const log::Logger& logger) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Must match the start of what TempName builds; for rules.json it is ".rules.json.tmp-".
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  std::error_code ec;
  size_t removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    if (fs::remove(it->path(), kind)) ++removed;
  }
  if (removed > 0)
    logger.Info("removed stale forward config temporary files",
                {log::F("count", removed), log::F("path", dir.string())});
}

namespace {

// A write may take fewer bytes than offered, so the view shrinks by what was taken: 10 bytes with
// 4 accepted leave 6 for the next call. Zero is treated as a failure, since repeating it might
// never end.
Status WriteAll(int fd, std::string_view content, const Deps::FileWrite& write) {
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "write"));
    if (n == 0) return Fail("write: short write");
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The process id separates running processes and the counter separates calls within one. The salt,
// drawn once per process, guards against a leftover from an earlier process with the same id.
std::string TempName(const fs::path& path) {
  static std::atomic<uint64_t> seq{0};
  static const uint64_t salt = std::random_device{}();
  return fmt::format(".{}.tmp-{}-{}-{:x}", path.filename().string(), ::getpid(), seq++, salt);
}

}  // namespace

Status WriteRuleFileAtomic(const fs::path& path, std::string_view content, const log::Logger& logger,
                           const Deps::FileWrite& write) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The temporary file sits in the target's own folder because rename cannot move a file across
  // file systems.
  fs::path tmp = dir / TempName(path);
  // The kernel applies the umask to 0666, as for a file created in place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Wrap(Errno("open", tmp, errno), "failed to create file"));
  // For failures while fd is still open. The error passed in is built before close and unlink run,
  // so they cannot disturb its errno.
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(fd, content, write); !st)
    return abandon(Wrap(st.error(), "failed to encode forwards to file"));
  // Flushing before the rename keeps a crash from leaving the new name on data that never reached
  // the disk.
  if (::fsync(fd) != 0) return abandon(Wrap(Errno("fsync", tmp, errno), "failed to encode forwards to file"));
  // close can report a late write error, so it is checked before the rename. abandon is not used
  // from here on: fd has been given up, and closing the number again could hit a descriptor opened
  // by another thread.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(Errno("close", tmp, err), "failed to encode forwards to file"));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(Errno("rename", path, err), "failed to replace forward config"));
  }
  // The new name is only durable once the folder is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already taken effect, so a failed folder flush is logged and the save still
  // succeeds.
  if (dfd < 0 || ::fsync(dfd) != 0)
    logger.Warn("failed to sync forward config folder",
                {log::F("path", dir.string()), log::Err(Errno("fsync", dir, errno))});
  if (dfd >= 0) ::close(dfd);
  return {};
}

namespace {

void CloseFdWithLog(const log::Logger& logger, int fd, std::string_view msg, const log::Fields& fields) {
  if (::close(fd) != 0)
    logger.Warn(
        msg,
        log::Append({fields, {log::Err(Error::FromCode(std::error_code(errno, std::system_category()), "close"))}}));
}

}  // namespace

Status BackupForwardConfig(const fs::path& ruleFile, const fs::path& dir, std::string_view reason,
                           const log::Logger& logger) {
  struct stat st {};
  if (::stat(ruleFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Wrap(Errno("stat", ruleFile, errno), "stat forward config failed"));
  }
  // What is not a regular file cannot be copied, and must not be replaced.
  if (!S_ISREG(st.st_mode))
    return Fail(Wrap(Error(fmt::format("{} is not a regular file", ruleFile.string())), "open source config failed"));
  if (st.st_size == 0) return {};
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return Fail(Wrap(Error::FromCode(ec, "mkdir " + dir.string()), "create backup dir failed"));
  // Only a folder made by this call gets its mode set; an existing one keeps its own. A failure to
  // set it does not stop the backup.
  if (created) fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);

  int src = ::open(ruleFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return Fail(Wrap(Errno("open", ruleFile, errno), "open source config failed"));
  fs::path dst = dir / fmt::format("forward-{}-{}.json", Time::Now().Local().Format("%Y%m%d-%H%M%S.%f"), reason);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    Error e = Wrap(Errno("open", dst, errno), "create backup file failed");
    CloseFdWithLog(logger, src, "failed to close source forward config", {});
    return Fail(e);
  }
  Status result;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(Wrap(Errno("read", ruleFile, errno), "write backup file failed"));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // The break below leaves only the inner loop, so ok carries the failure out to the read loop.
    bool ok = true;
    while (!chunk.empty()) {
      ssize_t w = ::write(out, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = Fail(Wrap(Errno("write", dst, errno), "write backup file failed"));
        ok = false;
        break;
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    if (!ok) break;
  }
  if (result && ::fsync(out) != 0) result = Fail(Wrap(Errno("fsync", dst, errno), "write backup file failed"));
  // Testing result keeps the first error from being replaced by a later one. close stands to the
  // left of && so that out is closed even after a failure.
  if (::close(out) != 0 && result) result = Fail(Wrap(Errno("close", dst, errno), "write backup file failed"));
  CloseFdWithLog(logger, src, "failed to close source forward config", {});
  if (!result) {
    // A partial copy would pass for a backup; the next attempt makes a new one.
    ::unlink(dst.c_str());
    return result;
  }
  logger.Info("forward config backup created", {log::F("path", dst.string()), log::F("reason", reason)});
  return result;
}

}  // namespace pf::forward
