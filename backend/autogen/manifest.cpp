/*
 * Builds the forward package's manifest as a YAML tree and emits it as text. The upstream lands in
 * two places, the route and the inject script, both filled from the same argument so that they
 * agree. A failure of EmitYaml is passed on by buildForwardManifest.
 */
#include "backend/autogen/manifest.h"

#include "base/quote.h"

namespace pf::autogen {

// GoQuote keeps a quote or backslash in the upstream from ending the script's string early.
std::string ForwardInjectScript(std::string_view upstream) {
  return "ctx.proxy.to(" + GoQuote(upstream) +
         ", {\n"
         "  via: ctx.net.via.host(),\n"
         "  use_target_host: true,\n"
         "});";
}

YamlNode ForwardManifest(std::string_view subdomain, std::string_view name, std::string_view upstream,
                         std::string_view packageId, bool skipAuth) {
  using N = YamlNode;
  // The entries are gathered in a vector first because public_path is there only with skipAuth.
  std::vector<YamlEntry> app;
  app.push_back({"subdomain", N::Text(std::string(subdomain))});
  if (skipAuth) app.push_back({"public_path", N::List({N::Text("/")})});
  app.push_back({"routes", N::List({N::Text("/=" + std::string(upstream))})});
  app.push_back({"health_check", N::Map({{"disable", N::Bool(true)}})});
  app.push_back({"injects", N::List({N::Map({
                                {"id", N::Text("forward-via-host-network")},
                                {"on", N::Text("request")},
                                {"auth_required", N::Bool(false)},
                                {"when", N::List({N::Text("/*")})},
                                {"do", N::Literal(ForwardInjectScript(upstream))},
                            })})});
  return N::Map({
      {"jvk-sdk-version", N::Text("0.1")},
      {"package", N::Text(std::string(packageId))},
      {"version", N::Text("0.0.1-autogen")},
      {"name", N::Text(std::string(name))},
      {"description", N::Text("Auto generated forward application")},
      {"application", N::Map(std::move(app))},
      {"ext_config", N::Map({{"disable_grpc_web_on_root", N::Bool(true)}})},
  });
}

Result<std::string> buildForwardManifest(std::string_view subdomain, std::string_view name, std::string_view upstream,
                                         std::string_view packageId, bool skipAuth) {
  return EmitYaml(ForwardManifest(subdomain, name, upstream, packageId, skipAuth));
}

}  // namespace pf::autogen
