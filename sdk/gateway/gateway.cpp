/*
 * Opens the connection to the platform API gateway and bundles the service stubs that use it.
 * NewAPIGateway loads the certificate files into TLS credentials, dials until the channel is
 * ready, then creates the stubs on that one channel; the first failure ends the sequence and is
 * returned. Close undoes this by dropping the stubs and then the channel. The file also turns gRPC
 * statuses into the error type used by the rest of the code.
 */
#include "sdk/gateway/gateway.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "sdk/gateway/channel.h"

namespace pf::gateway {

// ---- errors of calls ----------------------------------------------------

namespace {

// Returns null for a number outside the known codes, so that the category can print it instead: 42
// becomes "Code(42)".
const char* CodeName(int code) {
  switch (static_cast<grpc::StatusCode>(code)) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return nullptr;
  }
}

class RpcCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "rpc"; }
  std::string message(int code) const override {
    const char* n = CodeName(code);
    return n ? n : "Code(" + std::to_string(code) + ")";
  }
  // A passed deadline reads as a timeout to code that only knows errc.
  std::error_condition default_error_condition(int code) const noexcept override {
    if (code == grpc::StatusCode::DEADLINE_EXCEEDED) return std::errc::timed_out;
    return std::error_condition(code, *this);
  }
};

}  // namespace

const std::error_category& RpcCategory() {
  // Error codes compare their categories by address, so the whole program must use this single
  // instance.
  static const RpcCategoryImpl c;
  return c;
}

// Keeps the status code in the error beside the text, so callers need not parse the message. Meant
// for failed calls: an OK status would still produce an error.
Error RpcError(const grpc::Status& st) {
  std::error_code ec(st.error_code(), RpcCategory());
  return Error("rpc error: code = " + ec.message() + " desc = " + st.error_message(), Error::FromCode(ec));
}

// ---- credentials --------------------------------------------------------

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Certificates and keys are small; whatever sits at their paths is never
// waited on to open.
Result<std::string> ReadFile(const std::string& path) { return ReadRegularFile(path, 1 << 20); }

// The BIO reads directly from text without copying it, so text must outlive the BIO.
BioPtr MemBio(const std::string& text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Every certificate block of text that parses. A block that does not parse
// is skipped, so one bad entry does not hide the others.
std::vector<X509Ptr> ParseCerts(const std::string& text) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(text);
  for (;;) {
    // Clears old entries so that the error examined below can only come from this read.
    ERR_clear_error();
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x != nullptr) {
      out.emplace_back(x);
      continue;
    }
    unsigned long e = ERR_peek_last_error();
    // Stops at the end of the text or when no further certificate start is found. Any other error
    // means a damaged block that the read has already moved past, so the loop tries the next one.
    if (BIO_eof(bio.get()) || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) break;
  }
  // The final failed read leaves an entry in the thread's OpenSSL error queue, which a later call
  // could mistake for its own.
  ERR_clear_error();
  return out;
}

// Never prompt for a pass phrase: an encrypted key is a load failure.
int NoPassword(char*, int, int, void*) { return -1; }

// Looks only at block labels, not contents, and serves to give a better error when files are mixed
// up.
bool HasPemBlock(const std::string& text, std::string_view what) {
  for (size_t pos = text.find("-----BEGIN "); pos != std::string::npos; pos = text.find("-----BEGIN ", pos + 1)) {
    // 11 is the length of "-----BEGIN ", so the label starts there and runs to the next dashes.
    size_t end = text.find("-----", pos + 11);
    if (end == std::string::npos) break;
    std::string_view type(text.data() + pos + 11, end - pos - 11);
    // Key labels may carry a prefix: "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" both match
    // "PRIVATE KEY".
    if (type == what || (what == "PRIVATE KEY" && type.ends_with(" PRIVATE KEY"))) return true;
  }
  return false;
}

std::string PemOf(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // data points into memory owned by the BIO, so it is copied before b is freed.
  return std::string(data, static_cast<size_t>(n));
}

std::string PemOf(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so the returned string must be handled as a
  // secret.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

struct KeyPair {
  std::string chainPem;  // the leaf first
  std::string keyPem;
};

// Loads both files, checks that they belong together and returns them re-encoded. Only
// certificates that parsed reach chainPem, in file order.
Result<KeyPair> LoadKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certText = ReadFile(certPath);
  if (!certText) return Fail(certText.error());
  auto keyText = ReadFile(keyPath);
  if (!keyText) return Fail(keyText.error());

  std::vector<X509Ptr> chain = ParseCerts(*certText);
  if (chain.empty()) {
    if (HasPemBlock(*certText, "PRIVATE KEY"))
      return Fail("load key pair: no certificate in " + certPath +
                  ", but a private key; the certificate and key files may have been switched");
    return Fail("load key pair: no certificate in " + certPath);
  }
  BioPtr kb = MemBio(*keyText);
  // An encrypted key makes OpenSSL call NoPassword, whose -1 ends the load with an error instead
  // of a terminal prompt.
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr));
  ERR_clear_error();
  if (!key) {
    if (HasPemBlock(*keyText, "CERTIFICATE"))
      return Fail("load key pair: no private key in " + keyPath +
                  ", but a certificate; the certificate and key files may have been switched");
    return Fail("load key pair: no usable private key in " + keyPath);
  }
  // Compares the key with the first certificate only, so the leaf must come first in the file. A
  // mismatch is reported here with both paths rather than later as a handshake failure.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("load key pair: private key " + keyPath + " does not match the certificate " + certPath);
  }
  KeyPair kp;
  for (const auto& c : chain) kp.chainPem += PemOf(c.get());
  kp.keyPem = PemOf(key.get());
  return kp;
}

}  // namespace

Result<ClientCred> BuildClientCredOption(const std::string& caPath, const std::string& keyPath,
                                         const std::string& certPath) {
  // The argument order differs: this function takes the key path before the certificate path,
  // LoadKeyPair the reverse. All are strings, so the compiler would not notice a swap.
  auto kp = LoadKeyPair(certPath, keyPath);
  if (!kp) return Fail(kp.error());
  auto caText = ReadFile(caPath);
  if (!caText) return Fail(caText.error());
  std::vector<X509Ptr> cas = ParseCerts(*caText);
  if (cas.empty()) return Fail("no usable certificate in CA file " + caPath);
  // Only what was counted becomes a root: re-encoding drops whatever text
  // surrounded the certificates.
  std::string roots;
  for (const auto& c : cas) roots += PemOf(c.get());

  namespace ex = grpc::experimental;
  // Each identity pair is the private key first, then the certificate chain.
  auto provider = std::make_shared<ex::StaticDataCertificateProvider>(
      roots, std::vector<ex::IdentityKeyCertPair>{{kp->keyPem, kp->chainPem}});
  ex::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(provider);
  // The two watch calls make the credentials take their roots and identity from the provider;
  // setting the provider alone does not select either.
  opts.watch_root_certs();
  opts.watch_identity_key_cert_pairs();
  // The chain is still verified against the roots during the handshake; the
  // no-op verifier only replaces gRPC's default host-name check.
  opts.set_verify_server_certs(true);
  opts.set_certificate_verifier(std::make_shared<ex::NoOpCertificateVerifier>());
  opts.set_check_call_host(false);
  ClientCred cred = ex::TlsCredentials(opts);
  if (!cred) return Fail("build TLS client credentials failed");
  return cred;
}

// ---- connection ---------------------------------------------------------

Result<std::shared_ptr<grpc::Channel>> dialConn(const Context& ctx, const ClientCred& cred, const Settings& s) {
  const char* env = std::getenv(kGatewayAddressEnv);
  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  // An empty variable counts as unset. When it has a value, that address is dialled without TLS
  // and cred is not used, though NewAPIGateway has still loaded the certificate files by then.
  if (env != nullptr && *env != '\0') {
    target = env;
    creds = grpc::InsecureChannelCredentials();
  } else {
    target = s.runtimeSocketPath;
    creds = cred;
  }
  if (!creds) return Fail("dial " + target + ": no transport credentials");
  auto ch = NewOwnChannel(target, creds);
  // Blocks until the channel is ready or the wait fails. On failure the local ch is the only
  // reference, so returning releases the channel.
  if (auto st = WaitReady(ctx, *ch, target, s.dialWaitLogEvery); !st) return Fail(st.error());
  return ch;
}

// ---- bundle -------------------------------------------------------------

Status APIGateway::Close() {
  // The stubs hold references to the channel, so it can go away only after they and conn are
  // released, and only if no other holder remains. Stubs must not be used after this; a second
  // Close finds them empty and does nothing.
  Box.reset();
  Users.reset();
  Devices.reset();
  Permisions.reset();
  PeripheralDevice.reset();
  FileTransfer.reset();
  PkgManager.reset();
  AccessControler.reset();
  Btrfs.reset();
  DirMonitor.reset();
  Message.reset();
  Dorvex.reset();
  Version.reset();
  conn.reset();
  return {};
}

Result<std::unique_ptr<APIGateway>> NewAPIGateway(const Context& ctx, const Settings& s) {
  auto cred = BuildClientCredOption(s.caPath, s.appKeyPath, s.appCertPath);
  if (!cred) return Fail(cred.error());
  auto conn = dialConn(ctx, *cred, s);
  if (!conn) return Fail(conn.error());
  // Built only after the dial succeeded, so a caller never receives a bundle without a ready
  // channel.
  auto g = std::make_unique<APIGateway>();
  g->conn = *conn;
  g->cred = *cred;
  // Creating a stub sends nothing, so a service the gateway does not offer shows up at its first
  // call, not here. A stub added here also needs its reset in Close, or it would keep the channel
  // alive.
  g->Box = common::BoxService::NewStub(g->conn);
  g->Users = common::UserManager::NewStub(g->conn);
  g->Devices = common::EndDeviceService::NewStub(g->conn);
  g->Permisions = common::PermissionManager::NewStub(g->conn);
  g->PeripheralDevice = common::PeripheralDeviceService::NewStub(g->conn);
  g->FileTransfer = common::FileTransferService::NewStub(g->conn);
  g->PkgManager = sys::PackageManager::NewStub(g->conn);
  g->AccessControler = sys::AccessControlerService::NewStub(g->conn);
  g->Btrfs = sys::BtrfsUtil::NewStub(g->conn);
  g->DirMonitor = sys::DirMonitor::NewStub(g->conn);
  g->Message = common::MessageService::NewStub(g->conn);
  g->Dorvex = sys::Dorvex::NewStub(g->conn);
  g->Version = sys::VersionInfoService::NewStub(g->conn);
  return g;
}

}  // namespace pf::gateway
