/*
 * Builds the manifest tree for one package and packs a finished manifest with the assets into a
 * package file. ZephynManifest makes the tree and buildZephynManifest turns it into YAML text.
 * buildZephynXVDFromAssets takes manifest text as given and does not parse it, so the two halves
 * meet only through that string. No state is kept between calls.
 */
#include "backend/autogen/zephyn.h"

#include "backend/autogen/zip.h"

namespace pf::autogen {

YamlNode ZephynManifest(std::string_view packageId, std::string_view subdomain, std::string_view target) {
  std::string name = zephynpkg::ZephynAppName(target);
  using Y = YamlNode;
  // The tree keeps the order written here. The SDK version is Text, because a plain 0.1 would read
  // back as a number; as Text it is written in double quotes. kZephynListenPort feeds both the
  // -port argument and the ingress port, so the two stay equal when it changes.
  return Y::Map({
      {"jvk-sdk-version", Y::Text("0.1")},
      {"package", Y::Text(std::string(packageId))},
      {"version", Y::Text("0.0.1-autogen")},
      {"name", Y::Text(name)},
      {"min_os_version", Y::Text("1.3.9")},
      {"locales", Y::Map({{"en", Y::Map({{"name", Y::Text(name)}})},
                          {"zh", Y::Map({{"name", Y::Text("Zephyn \xE5\x88\xB0 " + std::string(target))}})}})},
      {"application",
       Y::Map({
           {"subdomain", Y::Text(std::string(subdomain))},
           {"upstreams",
            Y::List({Y::Map({
                {"location", Y::Text("/")},
                {"backend_launch_command", Y::Text("/jvkapp/pkg/content/zephyn -target=" + std::string(target) +
                                                   " -port=" + std::to_string(zephynpkg::kZephynListenPort))},
                {"backend", Y::Text("file:///jvkapp/var/docs/")},
            })})},
           {"ingress", Y::List({Y::Map({
                           {"protocol", Y::Text("tcp")},
                           {"port", Y::Int(zephynpkg::kZephynListenPort)},
                           {"publish_port", Y::Text("0-65536")},
                           {"send_port_info", Y::Bool(true)},
                           {"yes_i_want_80_443", Y::Bool(true)},
                       })})},
       })},
      {"ext_config",
       Y::Map({{"default_prefix_domain", Y::Text("config")}, {"disable_grpc_web_on_root", Y::Bool(true)}})},
  });
}

Result<std::string> buildZephynManifest(std::string_view packageId, std::string_view subdomain,
                                        std::string_view target) {
  // All three arguments end up in Text nodes, so one that is not valid UTF-8 makes this fail.
  return EmitYaml(ZephynManifest(packageId, subdomain, target));
}

Result<std::string> buildZephynXVDFromAssets(const std::string& assetsDir, std::string_view manifest) {
  auto program = zephynpkg::loadZephynProgramFromAssets(assetsDir);
  if (!program) return Fail(program.error());
  auto icon = zephynpkg::loadZephynIconPNGFromAssets(assetsDir);
  if (!icon) return Fail(icon.error());
  auto docs = zephynpkg::loadZephynDocsFiles(assetsDir + "/docs");
  if (!docs) return Fail(docs.error());
  // A load that succeeds but finds no files is refused too.
  if (docs->empty()) return Fail("zephyn docs is empty");
  auto content = zephynpkg::buildZephynContentTar(*program, *docs);
  if (!content) return Fail(content.error());
  // The entries hold only views, so content, icon and the caller's manifest must live until
  // WriteZip returns.
  return WriteZip({{"manifest.yml", manifest}, {"content.tar", *content}, {"icon.png", *icon}});
}

}  // namespace pf::autogen
