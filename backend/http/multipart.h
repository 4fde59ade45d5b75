// multipart/form-data bodies, read as they arrive: text fields up to a
// memory limit, the named file parts up to a limit each (the rest of a
// file, and every other file, is read and dropped), and the number of parts
// and the size of each part's header bounded. Anything malformed (no or a
// wrong boundary, a part that does not end, headers without their blank
// line) is an error of kind InvalidArgument.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http/http.h"
#include "base/error.h"

namespace pf::http {

struct MultipartLimits {
  // Text fields (names and values) kept in memory, all together.
  size_t max_memory = 8 << 20;
  size_t max_parts = 1000;
  // One part's header block.
  size_t max_part_header = 16 << 10;
  // File parts to keep, by field name, with the most bytes kept of each
  // (the first part of that name only).
  std::map<std::string, size_t, std::less<>> files;
};

struct FormFile {
  std::string filename;
  std::string content_type;
  std::string data;        // up to its limit
  bool truncated = false;  // the part had more than the limit
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;  // in order
  std::map<std::string, FormFile, std::less<>> files;

  // The first value of a field.
  std::optional<std::string> Value(std::string_view name) const;
  const FormFile* File(std::string_view name) const;
};

// The boundary of a "multipart/form-data" content type.
Result<std::string> MultipartBoundary(std::string_view content_type);

// A media type and its parameters (names in lower case, quoted values
// unquoted); fails for a malformed one.
Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view v);

// The streaming parser under ReadMultipartForm.
class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartLimits limits);
  Status Feed(std::string_view data);
  // The body has ended: fails unless the closing boundary was seen.
  Status Finish();
  MultipartForm Take() { return std::move(form_); }

 private:
  enum class State { Preamble, Headers, Body, Done };
  Status Step(bool& progressed);
  Status StartPart(std::string_view headers);
  Status PartData(std::string_view d);
  // The first n bytes of buf_: data of the part being read (or preamble).
  Status Consume(size_t n, bool& progressed);
  // At buf_[at], just after a delimiter: 1 a part follows (consumed is set),
  // 2 the closing delimiter, 0 not a delimiter, -1 more bytes needed.
  int AfterDelimiter(size_t at, size_t& consumed) const;

  std::string delim_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  State state_ = State::Preamble;
  std::string buf_;
  MultipartForm form_;
  size_t parts_ = 0, memory_ = 0;
  // The part being read.
  enum class Sink { Drop, Value, File } sink_ = Sink::Drop;
  std::string name_;
  FormFile* file_ = nullptr;
  size_t file_limit_ = 0;
};

// Reads the request's multipart form from its stream (or its body when it
// was read whole). Errors other than a malformed form are the reading's.
asio::awaitable<Result<MultipartForm>> ReadMultipartForm(Request& r, const MultipartLimits& limits);

}  // namespace pf::http
