/*
 * Builds the multipart form for a mobile build request, posts it with libcurl and turns the
 * outcome into a Status. The form builder draws a fresh boundary and appends the parts to one
 * string. The sender keeps that string alive while curl reads it and lets Collect gather the start
 * of the answer.
 */
#include "backend/autogen/apk.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/text.h"

namespace pf::autogen {

namespace {

constexpr size_t kAnswerKept = 1024;

// Thirty random bytes become 60 hex digits, high half first, so 0x3f gives "3f". That length makes
// a clash with bytes inside the icon negligible, so the parts need no search for the boundary.
Result<std::string> Boundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("multipart: no random bytes for a boundary");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (unsigned char c : raw) {
    b += kHex[c >> 4];
    b += kHex[c & 15];
  }
  return b;
}

struct Answer {
  std::string kept;
  bool cut = false;
};

// curl calls this for each chunk, and a return other than the chunk's length aborts the transfer
// with CURLE_WRITE_ERROR. With 1000 bytes kept and 100 arriving, room is 24: those 24 are
// appended, cut is set and 0 goes back. kept never passes kAnswerKept, so the subtraction cannot
// wrap.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  size_t len = size * n;
  size_t room = kAnswerKept - a->kept.size();
  a->kept.append(data, std::min(room, len));
  if (len > room) {
    // Enough read: stop the transfer rather than take the rest.
    a->cut = true;
    return 0;
  }
  return len;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<MultipartBody> buildAPKBuildTriggerMultipartBody(std::string_view appId, std::string_view name,
                                                        std::string_view icon) {
  auto boundary = Boundary();
  if (!boundary) return Fail(boundary.error());
  MultipartBody m;
  // extra holds whole header lines with their own CRLF, or nothing; the CRLF after it is the blank
  // line that ends the part's headers.
  auto part = [&](std::string_view disposition, std::string_view extra, std::string_view value) {
    m.body += "--" + *boundary + "\r\n";
    m.body += "Content-Disposition: form-data; ";
    m.body += disposition;
    m.body += "\r\n";
    m.body += extra;
    m.body += "\r\n";
    m.body += value;
    m.body += "\r\n";
  };
  part("name=\"app_id\"", "", appId);
  if (std::string n = TrimSpace(name); !n.empty()) {
    Json map = Json::object();
    map["en"] = n;
    map["zh"] = n;
    part("name=\"app_name_map\"", "", json::Dump(map));
  }
  if (!icon.empty())
    part("name=\"app_icon\"; filename=\"icon.png\"", "Content-Type: application/octet-stream\r\n", icon);
  m.body += "--" + *boundary + "--\r\n";
  m.contentType = "multipart/form-data; boundary=" + *boundary;
  return m;
}

Status triggerAndroidAPKBuild(const StoreSettings& s, std::string_view appId, std::string_view name,
                              std::string_view icon) {
  if (s.baseUrl.empty()) return Fail("store host not configured");
  auto body = buildAPKBuildTriggerMultipartBody(appId, name, icon);
  if (!body) return Fail(body.error());
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string base = s.baseUrl;
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + std::string(kStoreTriggerPath);
  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) return Fail("post " + url + ": cannot make a request");
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, ("Content-Type: " + body->contentType).c_str()));
  // curl would add "Expect: 100-continue" to large bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  char errbuf[CURL_ERROR_SIZE] = {};
  Answer answer;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  // curl keeps only the pointer here, so body must outlive the transfer. The explicit size below
  // is needed because PNG bytes contain zeros, where a string length would stop.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body->body.data());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->body.size()));
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  if (!s.caFile.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, s.caFile.c_str());

  CURLcode rc = curl_easy_perform(c.get());
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // A write error caused by Collect's own stop still counts as an answer, so a long 500 page is
  // reported by its status and not as a transport failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.cut && status != 0)) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    Error e("post " + url + ": " + why, rc == CURLE_OPERATION_TIMEDOUT ? ErrKind::Timeout : ErrKind::Generic);
    return Fail(e);
  }
  if (status >= 200 && status <= 299) return {};
  return Fail("status " + std::to_string(status) + ": " + answer.kept);
}

}  // namespace pf::autogen
