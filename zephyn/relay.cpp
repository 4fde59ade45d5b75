#include "zephyn/relay.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "kelpwire/forward.h"
#include "kelpwire/spec/system.h"
#include "zephyn/htmltmpl/template.h"

namespace zephyn {

namespace {

// The template is our own page; anything near this size is not.
constexpr std::uintmax_t kMaxTemplateBytes = 4 << 20;

pf::Result<std::string> ReadTemplate(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return pf::Fail(pf::Error::FromCode(ec, "open " + path));
  if (size > kMaxTemplateBytes) return pf::Fail("read " + path + ": template too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return pf::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return pf::Fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// mkdir -p with the given mode for every folder it creates; failures show
// later, when the page file cannot be created.
void MkdirAll(const std::string& dir, mode_t mode) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

pf::Status GenIndexHtml(const Paths& paths, const Options& opt, const std::string& appDomain) {
  auto text = ReadTemplate(paths.templateFile);
  if (!text) return pf::Fail(text.error());
  auto tmpl = htmltmpl::Template::Parse(std::filesystem::path(paths.templateFile).filename().string(), *text);
  if (!tmpl) return pf::Fail(tmpl.error());

  MkdirAll(paths.pageDir, 0755);

  int fd = ::open(paths.pageFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return pf::Fail("open " + paths.pageFile + ": " + std::strerror(errno));

  // An existing link, from an earlier start, stays as it is.
  std::error_code ec;
  std::filesystem::create_directory_symlink(paths.resTarget, paths.resLink, ec);

  const std::map<std::string, std::string, std::less<>> data = {
      {"SetupIndex", std::string(kSetupIndex)},
      {"Target", opt.target},
      {"TargetDomain", appDomain},
      {"ListenPort", opt.port},
  };
  std::string page = tmpl->Execute(data);
  // A short write leaves what came before it; the relay runs either way.
  for (size_t off = 0; off < page.size();) {
    ssize_t n = ::write(fd, page.data() + off, page.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

std::string TargetAddress(std::string_view target, uint16_t port) {
  std::string out;
  if (target.find(':') != std::string_view::npos)
    out = fmt::format("[{}]", target);
  else
    out = target;
  return out + ":" + std::to_string(port);
}

boost::asio::awaitable<void> ServeConn(kelpwire::spec::ConnPtr in, std::string target, LineSink out) {
  // No time limit: a silent client costs one waiting task and nothing else.
  std::array<uint8_t, 2> hdr{};
  uint16_t port = 0;
  if (co_await kelpwire::spec::ReadFull(*in, hdr)) port = static_cast<uint16_t>(hdr[0] | hdr[1] << 8);
  std::string addr = TargetAddress(target, port);
  out(fmt::format("BEGIN FORWARD {} -> {}\n", in->LocalAddr().String(), addr));

  kelpwire::spec::SystemNetstack sys;
  auto dialled = co_await sys.DialContext(pf::Context::Background(), "tcp", addr);
  if (!dialled) {
    out(fmt::format("dial target {} failed, err:{}\n", addr, dialled.error().Text()));
    (void)in->Close();
    co_return;
  }
  (void)co_await kelpwire::ForwardConn(pf::Context::Background(), kelpwire::TCPBufSize, *dialled, in);
}

}  // namespace zephyn
