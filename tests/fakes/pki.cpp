/*
 * Makes a set of short-lived test keys and certificates by running the openssl tool through the
 * shell, and offers the temporary directory and the command runner this rests on. Make first fills
 * in the paths, then creates the files in the order they depend on each other: the two CAs, the
 * leaves signed with their keys, and last a bundle of both CA certificates and a text that is no
 * certificate. The first step that fails ends the run, and its error text goes up to the caller.
 */
#include "tests/fakes/pki.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace pf::fakes {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs this writable copy; the finished name is then
  // read back from it.
  std::string tmpl = "/tmp/pf-fake-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Status RunCommand(const std::string& cmdline) {
  std::string full = cmdline + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return Fail("popen failed: " + cmdline);
  std::string out;
  std::array<char, 512> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits. The result is a wait status, not a bare exit code: exit code 1 shows as 256 in
  // the message.
  int rc = ::pclose(p);
  if (rc != 0) return Fail("command failed (" + std::to_string(rc) + "): " + cmdline + "\n" + out);
  return {};
}

namespace {

// Quotes a path for the shell. Blanks pass, but the path must hold no single quote, which would
// end the quoting early.
std::string Q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

Status WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) return Fail("write " + p.string() + " failed");
  return {};
}

Status NewKey(const std::filesystem::path& key) {
  return RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Q(key));
}

Status NewCa(const std::filesystem::path& cert, const std::filesystem::path& key, const std::string& cn) {
  if (auto st = NewKey(key); !st) return st;
  return RunCommand("openssl req -x509 -new -key " + Q(key) + " -out " + Q(cert) + " -days 3 -subj '/CN=" + cn +
                    "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

// Writes name.key, .csr, .crt and .ext into dir. Lines in extra go to the end of the extension
// file, each with its own newline.
Status NewLeaf(const std::filesystem::path& dir, const std::string& name, const std::string& cn,
               const std::string& usage, const std::string& ca, const std::string& caKey,
               const std::string& extra = "") {
  auto key = dir / (name + ".key"), csr = dir / (name + ".csr"), crt = dir / (name + ".crt"),
       ext = dir / (name + ".ext");
  if (auto st = NewKey(key); !st) return st;
  if (auto st = WriteText(ext, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=" +
                                   usage + "\n" + extra);
      !st)
    return st;
  if (auto st = RunCommand("openssl req -new -key " + Q(key) + " -out " + Q(csr) + " -subj '/CN=" + cn + "'"); !st)
    return st;
  // The shell runs the inner openssl call, whose 8 random bytes give each leaf a serial of 16 hex
  // digits.
  return RunCommand("openssl x509 -req -in " + Q(csr) + " -CA " + Q(ca) + " -CAkey " + Q(caKey) +
                    " -set_serial 0x$(openssl rand -hex 8) -days 3 -extfile " + Q(ext) + " -out " + Q(crt));
}

}  // namespace

Result<TestPki> TestPki::Make(const std::filesystem::path& dir) {
  TestPki k;
  auto at = [&](const char* n) { return (dir / n).string(); };
  k.boxCa = at("box.crt");
  k.boxCaKey = at("box-ca.key");
  k.otherCa = at("other-ca.crt");
  k.otherCaKey = at("other-ca.key");
  k.gatewayCert = at("gateway.crt");
  k.gatewayKey = at("gateway.key");
  k.wrongGatewayCert = at("wrong-gateway.crt");
  k.wrongGatewayKey = at("wrong-gateway.key");
  k.appCert = at("app.crt");
  k.appKey = at("app.key");
  k.storeCert = at("store.crt");
  k.storeKey = at("store.key");
  k.strayKey = at("stray.key");
  k.bothCas = at("both-cas.crt");
  k.notPem = at("not-pem.crt");

  if (auto st = NewCa(k.boxCa, k.boxCaKey, "Test Box CA"); !st) return Fail(st.error());
  if (auto st = NewCa(k.otherCa, k.otherCaKey, "Unrelated CA"); !st) return Fail(st.error());
  // NewLeaf builds its file names from this name, so it must agree with the paths set above:
  // "gateway" gives gateway.crt and gateway.key.
  if (auto st = NewLeaf(dir, "gateway", "platform api gateway", "serverAuth", k.boxCa, k.boxCaKey); !st)
    return Fail(st.error());
  // Same CN and usage as the right gateway, so the issuer is what tells them apart.
  if (auto st = NewLeaf(dir, "wrong-gateway", "platform api gateway", "serverAuth", k.otherCa, k.otherCaKey); !st)
    return Fail(st.error());
  if (auto st = NewLeaf(dir, "app", "test-app", "clientAuth", k.boxCa, k.boxCaKey); !st) return Fail(st.error());
  if (auto st = NewLeaf(dir, "store", "store service", "serverAuth", k.boxCa, k.boxCaKey,
                        "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
      !st)
    return Fail(st.error());
  if (auto st = NewKey(k.strayKey); !st) return Fail(st.error());
  // The box CA comes second, so a reader that stops after the first certificate misses it.
  if (auto st = RunCommand("cat " + Q(k.otherCa) + " " + Q(k.boxCa) + " > " + Q(k.bothCas)); !st)
    return Fail(st.error());
  if (auto st = WriteText(k.notPem, "this is the box CA, honestly\n"); !st) return Fail(st.error());
  return k;
}

}  // namespace pf::fakes
