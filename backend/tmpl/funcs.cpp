// The function library.
//
// Language:   and or not len index slice print printf println eq ne lt le
//             gt ge html js urlquery
// Text:       upper lower title trim trimAll trimPrefix trimSuffix replace
//             contains hasPrefix hasSuffix repeat substr trunc quote squote
//             cat indent nindent nospace splitList join toString
// Lists:      list first last rest initial append prepend concat uniq has
//             without compact reverse sortAlpha
// Maps:       dict get hasKey keys values pick omit
// Numbers:    add add1 sub mul div mod max min int int64 float64 atoi floor
//             ceil round
// Defaults:   default empty coalesce ternary fail
// Encoding:   b64enc b64dec toJson toPrettyJson
// Dates:      now date unixEpoch htmlDate
//
// Arguments follow the usual order of these libraries: the value a
// pipeline passes comes last ("replace old new text", "default fallback v").
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "backend/tmpl/internal.h"
#include "base/escape.h"
#include "base/json.h"
#include "base/quote.h"

namespace pf::tmpl {

namespace {

// Go's %v of a float: the shortest text that reads back, in exponent form
// when the exponent is below -4 or at least 6.
std::string FormatFloat(double d) {
  // These have no exponent to split off below, so they must leave first.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back, and the exponent
  // decides the layout. 1500000 becomes 1.5e+06, exponent 6, and stays so; 100000 has exponent 5
  // and is written again in fixed form; 0.25 has exponent -1 and prints as 0.25.
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  (void)ec;
  std::string sci(buf, p);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    // The exponent is written with its sign and at least two digits, whatever to_chars produced.
    return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', std::abs(exp));
  }
  auto [q, ec2] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  (void)ec2;
  return std::string(buf, q);
}

}  // namespace

// The printed form of any value, used wherever a function wants text. A nil on its own prints as
// nothing, but inside a list or a map it shows as <nil>, so that its place stays visible: a list
// of 1, nil and x gives [1 <nil> x].
std::string ToText(const Value& v) {
  if (v.IsNil()) return "";
  if (auto b = v.Bool()) return *b ? "true" : "false";
  if (auto i = v.Int()) return std::to_string(*i);
  if (auto f = v.Float()) return FormatFloat(*f);
  if (auto s = v.Text()) return *s;
  if (auto l = v.AsList()) {
    std::string out = "[";
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out += ' ';
      out += (*l)[i].IsNil() ? "<nil>" : ToText((*l)[i]);
    }
    return out + "]";
  }
  if (auto d = v.AsDict()) {
    std::string out = "map[";
    bool first = true;
    // Entries come out in the map's own iteration order; nothing is sorted here.
    for (const auto& [k, e] : *d) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + (e.IsNil() ? "<nil>" : ToText(e));
    }
    return out + "]";
  }
  if (auto t = v.AsTime()) return t->Format("%Y-%m-%d %H:%M:%S %z");
  return "";
}

namespace internal {

// Joins operands as print does. The values 1, 2, "a", 3 give "1 2a3": only the first two are
// neighbours without a text between them. Unlike in ToText, a nil operand prints as <nil>.
std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // A blank between operands when neither is a text.
    if (i > 0 && !args[i].Text() && !args[i - 1].Text()) out += ' ';
    out += args[i].IsNil() ? "<nil>" : ToText(args[i]);
  }
  return out;
}

namespace {

bool IsNumber(const Value& v) { return v.Int() || v.Float(); }
// Call only after IsNumber: any other type would dereference an empty Float.
double AsDouble(const Value& v) { return v.Int() ? static_cast<double>(*v.Int()) : *v.Float(); }

}  // namespace

// Formats in the manner of Go's Sprintf. A mistake in the format or its arguments is written into
// the output as a %!… note and formatting goes on; only exceeding max_out makes the call fail.
// Each verb except %% takes the next argument in order.
Result<std::string> Sprintf(std::string_view f, const std::vector<Value>& args, size_t max_out) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Flags may come in any order and may repeat; the code below only asks whether one is present.
    std::string flags;
    while (i < f.size() && std::string_view("-+# 0").find(f[i]) != std::string_view::npos) flags += f[i++];
    // Reads digits at i and moves past them. Returns false if there are none or if they overflow,
    // and n then keeps its old value, so an overflowing width is skipped as if it had not been
    // given.
    auto number = [&](size_t& n) {
      size_t start = i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
      auto [p, ec] = std::from_chars(f.data() + start, f.data() + i, n);
      (void)p;
      return i > start && ec == std::errc();
    };
    size_t width = 0, prec = 0;
    bool has_width = number(width), has_prec = false;
    if (i < f.size() && f[i] == '.') {
      ++i;
      has_prec = true;
      // A dot without digits means precision zero, so %.f prints no decimals.
      if (!number(prec)) prec = 0;
    }
    // Must come before any padding, since these two numbers decide how much would be allocated.
    if (width > max_out || prec > max_out) return Fail("printf: width or precision too large");
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // A literal percent sign takes no argument, so this comes before the check for missing ones.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Value& a = args[argi++];
    std::string s;
    bool bad = false;
    switch (verb) {
      case 'v':
      case 's':
        // %s accepts whatever has a printed form except numbers, which are reported as a mismatch;
        // %v takes everything.
        if (verb == 's' && !a.Text() && IsNumber(a))
          bad = true;
        else
          s = a.IsNil() ? "<nil>" : ToText(a);
        // For these verbs precision is a maximum length, counted in bytes.
        if (has_prec && s.size() > prec) s.resize(prec);
        break;
      case 'q':
        if (a.Text())
          s = GoQuote(*a.Text());
        else if (a.Int())
          s = "'" + std::string(1, static_cast<char>(*a.Int())) + "'";
        else
          bad = true;
        break;
      case 't':
        if (a.Bool())
          s = *a.Bool() ? "true" : "false";
        else
          bad = true;
        break;
      case 'd':
      case 'x':
      case 'X':
      case 'o':
      case 'b':
      case 'c':
        if (a.Int()) {
          int64_t n = *a.Int();
          if (verb == 'c') {
            s = std::string(1, static_cast<char>(n));
            break;
          }
          int base = verb == 'd' ? 10 : verb == 'o' ? 8 : verb == 'b' ? 2 : 16;
          // Works on the magnitude and adds the sign later. Negating in unsigned arithmetic also
          // holds for the smallest int64, whose positive counterpart does not fit the signed type.
          uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
          // Base 2 needs the most room, 64 digits.
          char buf[72];
          auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), u, base);
          (void)ec;
          s.assign(buf, p);
          if (verb == 'X') std::transform(s.begin(), s.end(), s.begin(), ::toupper);
          // The order of the inserts matters, as each goes in front of the last: precision zeros,
          // base prefix, sign. With %#.4x, -255 goes from ff to 00ff, 0x00ff and then -0x00ff.
          if (has_prec && s.size() < prec) s.insert(0, prec - s.size(), '0');
          if (flags.find('#') != std::string::npos && base != 10)
            s.insert(0, base == 16 ? (verb == 'X' ? "0X" : "0x") : base == 8 ? "0" : "0b");
          if (n < 0)
            s.insert(0, "-");
          else if (flags.find('+') != std::string::npos)
            s.insert(0, "+");
          else if (flags.find(' ') != std::string::npos)
            s.insert(0, " ");
        } else if ((verb == 'x' || verb == 'X') && a.Text()) {
          // A text is dumped byte by byte, two digits each: "hi" under %x gives 6869.
          for (unsigned char c : *a.Text()) s += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        } else {
          bad = true;
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        if (IsNumber(a)) {
          double d = AsDouble(a);
          // Builds the equivalent fmt specification, so %+.2f becomes {:+.2f}. Width is left out
          // because the common padding step below handles it for all verbs.
          std::string spec = "{:";
          if (flags.find('+') != std::string::npos) spec += '+';
          if (has_prec) spec += "." + std::to_string(prec);
          spec += verb == 'F' ? 'f' : verb;
          spec += '}';
          // Plain %g prints a number exactly as %v would; fmt's own choice of exponent form
          // applies only once a precision is given.
          if (verb == 'g' && !has_prec)
            s = FormatFloat(d);
          else
            s = fmt::format(fmt::runtime(spec), d);
        } else {
          bad = true;
        }
        break;
      default:
        bad = true;
    }
    if (bad) {
      // The argument has been consumed, so the verbs after a mismatch still meet their own
      // arguments.
      out += fmt::format("%!{}({}={})", verb, a.TypeName(), ToText(a));
      continue;
    }
    if (has_width && s.size() < width) {
      size_t pad = width - s.size();
      // The minus flag is tested first and so wins over a zero flag. Zeros never pad %s, %v or %q.
      if (flags.find('-') != std::string::npos)
        s.append(pad, ' ');
      else if (flags.find('0') != std::string::npos && verb != 's' && verb != 'v' && verb != 'q') {
        // Zeros go behind a sign: %06d of -42 has three to add and gives -00042, not 000-42.
        size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        s.insert(at, pad, '0');
      } else {
        s.insert(0, pad, ' ');
      }
    }
    out += s;
    if (out.size() > max_out) return Fail("printf: output too large");
  }
  // Arguments left over are listed with their types at the end, so a forgotten verb is noticed.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += fmt::format("{}={}", args[k].TypeName(), ToText(args[k]));
    }
    out += ")";
  }
  return out;
}

// Tells "different" from "cannot be compared": the first is false, the second an error. Nil
// compares with everything and equals only nil. The has, uniq and without functions treat the
// error as not equal.
Result<bool> Equal(const Value& a, const Value& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  if (IsNumber(a) && IsNumber(b)) {
    // Two integers are compared as such, because doubles cannot tell neighbours apart above 2^53.
    // Only a mixed pair goes through double, so 1 equals 1.0.
    if (a.Int() && b.Int()) return *a.Int() == *b.Int();
    return AsDouble(a) == AsDouble(b);
  }
  if (a.Text() && b.Text()) return *a.Text() == *b.Text();
  if (a.Bool() && b.Bool()) return *a.Bool() == *b.Bool();
  if (a.AsTime() && b.AsTime()) return *a.AsTime() == *b.AsTime();
  if (a.AsList() || a.AsDict() || b.AsList() || b.AsDict()) return Fail("non-comparable type");
  return Fail("incompatible types for comparison");
}

// Only numbers, texts and times have an order. Texts compare byte by byte. Two values of one other
// type, such as booleans, get a different error from a pair of mixed types.
Result<bool> Less(const Value& a, const Value& b) {
  if (IsNumber(a) && IsNumber(b)) {
    if (a.Int() && b.Int()) return *a.Int() < *b.Int();
    return AsDouble(a) < AsDouble(b);
  }
  if (a.Text() && b.Text()) return *a.Text() < *b.Text();
  if (a.AsTime() && b.AsTime()) return *a.AsTime() < *b.AsTime();
  if (a.TypeName() != b.TypeName()) return Fail("incompatible types for comparison");
  return Fail(fmt::format("invalid type for comparison: {}", a.TypeName()));
}

// ---- the library ----------------------------------------------------------

namespace {

using Args = std::vector<Value>;

Status Want(const Args& a, size_t n) {
  if (a.size() != n) return Fail(fmt::format("wrong number of args: want {} got {}", n, a.size()));
  return {};
}
Status WantAtLeast(const Args& a, size_t n) {
  if (a.size() < n) return Fail(fmt::format("wrong number of args: want at least {} got {}", n, a.size()));
  return {};
}

// Lenient conversions, as these libraries make them: what does not convert
// is 0 or the printed form.
int64_t ToInt(const Value& v) {
  if (auto i = v.Int()) return *i;
  if (auto f = v.Float()) {
    // Casting a double outside the int64 range is undefined, so anything near the limit of about
    // 9.22e18, as well as NaN and infinity, becomes 0.
    if (!std::isfinite(*f) || *f >= 9.2e18 || *f <= -9.2e18) return 0;
    return static_cast<int64_t>(*f);
  }
  if (auto b = v.Bool()) return *b ? 1 : 0;
  if (auto s = v.Text()) {
    int64_t n = 0;
    // Tried as an integer first, which keeps large numbers exact. The whole text has to be
    // consumed: "12px" gives 0.
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    if (ec == std::errc() && p == s->data() + s->size()) return n;
    double d = 0;
    auto [q, ec2] = std::from_chars(s->data(), s->data() + s->size(), d);
    // A decimal text goes round once more as a float value, which gives it the range check and the
    // cut towards zero: "3.7" becomes 3.
    if (ec2 == std::errc() && q == s->data() + s->size()) return ToInt(Value(d));
  }
  return 0;
}

// The same leniency as ToInt for floating point: a text must convert as a whole, and anything
// without a number in it is 0.
double ToFloat(const Value& v) {
  if (auto i = v.Int()) return static_cast<double>(*i);
  if (auto f = v.Float()) return *f;
  if (auto b = v.Bool()) return *b ? 1 : 0;
  if (auto s = v.Text()) {
    double d = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), d);
    if (ec == std::errc() && p == s->data() + s->size()) return d;
  }
  return 0;
}

// Hands out a copy, which is why append and prepend can change it without touching the caller's
// list. Nil counts as an empty list; any other type is an error.
Result<List> ToList(const Value& v) {
  if (v.IsNil()) return List{};
  if (auto l = v.AsList()) return *l;
  return Fail(fmt::format("cannot use type {} as a list", v.TypeName()));
}

// Returns a pointer and no copy, to be used only while v is alive. Nil maps to one shared empty
// map, which has to be static for the pointer to stay valid.
Result<const Dict*> ToDict(const Value& v) {
  static const Dict empty;
  if (v.IsNil()) return &empty;
  if (auto d = v.AsDict()) return d;
  return Fail(fmt::format("cannot use type {} as a map", v.TypeName()));
}

std::string Str(const Value& v) { return ToText(v); }

// Common body of lt, le, gt and ge: finds out less and equal once, and pick turns the two into the
// answer.
Result<Value> Compare(const Args& a, bool (*pick)(bool less, bool eq)) {
  if (auto st = Want(a, 2); !st) return Fail(st.error());
  auto eq = Equal(a[0], a[1]);
  // For a text or a number a failed Equal is passed over, since Less reports the same mismatch
  // next. Booleans pass Equal but are then refused by Less, as they have no order.
  if (!eq && !(a[0].Text() || IsNumber(a[0]))) return Fail(eq.error());
  auto lt = Less(a[0], a[1]);
  if (!lt) return Fail(lt.error());
  return Value(pick(*lt, eq.value_or(false)));
}

// Converts recursively, with depth counting the nesting. Below 200 levels the rest becomes null,
// which bounds the recursion.
Json ToJsonValue(const Value& v, int depth) {
  if (depth > 200) return nullptr;
  if (v.IsNil()) return nullptr;
  if (auto b = v.Bool()) return *b;
  if (auto i = v.Int()) return *i;
  // JSON has no notation for NaN or infinity.
  if (auto f = v.Float()) return std::isfinite(*f) ? Json(*f) : Json(nullptr);
  if (auto s = v.Text()) return *s;
  if (auto l = v.AsList()) {
    Json a = Json::array();
    for (const auto& e : *l) a.push_back(ToJsonValue(e, depth + 1));
    return a;
  }
  if (auto d = v.AsDict()) {
    Json o = Json::object();
    for (const auto& [k, e] : *d) o[k] = ToJsonValue(e, depth + 1);
    return o;
  }
  if (auto t = v.AsTime()) return t->Rfc3339Nano();
  return nullptr;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits. "Hi" fills
// only two of the bytes: 0x486900 gives the digits 18, 6 and 36, that is S, G and k, and the
// absent third byte becomes the padding in SGk=.
std::string B64Encode(std::string_view in) {
  std::string out;
  // Four characters for each group of three bytes, with a partial group rounded up to a full one.
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kB64[n & 63] : '=';
  }
  return out;
}

// Collects six bits per character and emits a byte as soon as eight are there. For SGk= that is
// after G, with 4 bits left, and after k, with 2 left; those last bits are padding and are
// dropped. At most 12 bits are pending, so older ones may fall off the top of acc.
Result<std::string> B64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // After the first = only more of them may follow.
    if (pad) return Fail("illegal base64 data");
    const char* p = std::strchr(kB64, c);
    // strchr also finds the string's terminating NUL, so a zero byte in the input would pass as
    // digit 64 without its own test.
    if (c == 0 || p == nullptr) return Fail("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Together these leave only the two valid endings, one or two padding signs completing a group
  // of four. Line breaks are refused earlier, as they are not in the alphabet.
  if (in.size() % 4 != 0 || pad > 2) return Fail("illegal base64 data");
  return out;
}

// An empty result from HtmlEntity means the character needs no escape and is copied.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (auto e = HtmlEntity(c); !e.empty())
      out += e;
    else
      out += c;
  }
  return out;
}

std::string JsEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The shared escapes are asked first, so the switch below only sees characters that
    // BackslashEscape leaves alone.
    if (auto e = BackslashEscape(c); !e.empty()) {
      out += e;
      continue;
    }
    // The template language's own: other controls and markup as \uXXXX.
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      // Angle brackets, ampersand and equals sign are written as escapes so that the text forms no
      // markup, such as a closing script tag, when it stands inside a page.
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

// Escapes for a URL query, where a blank becomes a plus sign. It works on bytes, so a two-byte
// UTF-8 letter turns into two escapes: é gives %C3%A9. The unsigned loop variable matters, since
// isalnum is undefined for negative values.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Go's reference-time layouts ("2006-01-02T15:04:05Z07:00").
std::string GoLayout(const Time& t, std::string_view layout) {
  using namespace std::chrono;
  // Shifts to local time first, so that plain day and second arithmetic below yields local fields.
  int64_t local = t.UnixSec() + t.OffsetSec();
  // Rounds down for times before 1970 as well. For -1 the day is -1 and the second of the day
  // 86399, which is 23:59:59 on 31 December 1969; ordinary division would give day 0 and a
  // negative second.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  weekday wd{sys_days{std::chrono::days{days}}};
  int year = static_cast<int>(ymd.year()), mon = static_cast<int>(static_cast<unsigned>(ymd.month()));
  int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int hour = static_cast<int>(secs / 3600), min = static_cast<int>(secs / 60 % 60), sec = static_cast<int>(secs % 60);
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  int off = t.OffsetSec();
  // Writes the zone offset; z asks for the letter Z when the offset is zero. The sign is set apart
  // and the rest uses the absolute value, so -12600 seconds gives -03:30 with no sign on the
  // minutes.
  auto zone = [&](bool z, bool colon, bool secsToo, bool hoursOnly) {
    if (z && off == 0) return std::string("Z");
    int a = std::abs(off);
    std::string s = fmt::format("{}{:02d}", off < 0 ? '-' : '+', a / 3600);
    if (hoursOnly) return s;
    s += fmt::format("{}{:02d}", colon ? ":" : "", a / 60 % 60);
    if (secsToo) s += fmt::format("{}{:02d}", colon ? ":" : "", a % 60);
    return s;
  };
  std::string out;
  size_t i = 0;
  // Moves i past tok only if the layout continues with it; a failed test changes nothing, so the
  // tests below can be chained.
  auto take = [&](std::string_view tok) {
    if (layout.substr(i).starts_with(tok)) {
      i += tok.size();
      return true;
    }
    return false;
  };
  // The order of the tests is essential: a longer token must precede any that begins it. January
  // comes before Jan, 2006 and the two-digit forms before the single digits, Z07:00:00 before
  // Z07:00 and Z07. Tested the other way round, 2006 would print the day followed by a literal
  // 006. What matches no token is copied, so "Jan 2, 2006" can give "Mar 5, 2024".
  while (i < layout.size()) {
    if (take("January"))
      out += kMonths[mon - 1];
    else if (take("Jan"))
      out += std::string_view(kMonths[mon - 1]).substr(0, 3);
    else if (take("Monday"))
      out += kDays[wd.c_encoding()];
    else if (take("Mon"))
      out += std::string_view(kDays[wd.c_encoding()]).substr(0, 3);
    else if (take("MST"))
      out += off == 0 ? std::string("UTC") : zone(false, false, false, false);
    else if (take("2006"))
      out += fmt::format("{:04d}", year);
    else if (take("06"))
      out += fmt::format("{:02d}", year % 100);
    else if (take("01"))
      out += fmt::format("{:02d}", mon);
    else if (take("02"))
      out += fmt::format("{:02d}", day);
    else if (take("_2"))
      out += fmt::format("{:2d}", day);
    else if (take("15"))
      out += fmt::format("{:02d}", hour);
    else if (take("03"))
      out += fmt::format("{:02d}", hour % 12 == 0 ? 12 : hour % 12);
    else if (take("04"))
      out += fmt::format("{:02d}", min);
    else if (take("05"))
      out += fmt::format("{:02d}", sec);
    else if (take("PM"))
      out += hour >= 12 ? "PM" : "AM";
    else if (take("pm"))
      out += hour >= 12 ? "pm" : "am";
    else if (take("Z07:00:00"))
      out += zone(true, true, true, false);
    else if (take("-07:00:00"))
      out += zone(false, true, true, false);
    else if (take("Z070000"))
      out += zone(true, false, true, false);
    else if (take("-070000"))
      out += zone(false, false, true, false);
    else if (take("Z07:00"))
      out += zone(true, true, false, false);
    else if (take("-07:00"))
      out += zone(false, true, false, false);
    else if (take("Z0700"))
      out += zone(true, false, false, false);
    else if (take("-0700"))
      out += zone(false, false, false, false);
    else if (take("Z07"))
      out += zone(true, false, false, true);
    else if (take("-07"))
      out += zone(false, false, false, true);
    else if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
             (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      // A fraction of a second: zeros ask for a fixed number of digits, nines for as many as are
      // needed. With 120000000 nanoseconds .000 gives .120 and .999 gives .12. Surplus digits are
      // cut off, not rounded.
      char sep = layout[i], digit = layout[i + 1];
      size_t n = 0;
      ++i;
      while (i < layout.size() && layout[i] == digit && n < 9) ++i, ++n;
      std::string frac = fmt::format("{:09d}", t.Nanos()).substr(0, n);
      if (digit == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        // With nines a fraction of zero disappears together with its separator.
        if (!frac.empty()) out += sep + frac;
      } else {
        out += sep + frac;
      }
    } else if (take("1"))
      out += std::to_string(mon);
    else if (take("2"))
      out += std::to_string(day);
    else if (take("3"))
      out += std::to_string(hour % 12 == 0 ? 12 : hour % 12);
    else if (take("4"))
      out += std::to_string(min);
    else if (take("5"))
      out += std::to_string(sec);
    else
      out += layout[i++];
  }
  return out;
}

// Numbers are taken as seconds since the Unix epoch and shown in the local zone, the fraction of a
// float being dropped. Texts are not parsed but refused, and so is nil.
Result<Time> ToTime(const Value& v) {
  if (auto t = v.AsTime()) return *t;
  if (auto i = v.Int()) return Time::FromUnix(*i, 0).Local();
  if (auto f = v.Float()) return Time::FromUnix(static_cast<int64_t>(*f), 0).Local();
  return Fail(fmt::format("cannot use type {} as a time", v.TypeName()));
}

}  // namespace

// Builds the whole table of functions, each taking its arguments as a vector. Most are made by
// small adapters that check the argument count before the body indexes into it, so a new entry
// should use one or make its own check first.
FuncMap Library(const Limits& lim) {
  // Copied out of lim because the functions capture them by value and live on after this call.
  const size_t max_text = lim.maxOutput, max_items = lim.maxItems;
  FuncMap m;
  auto one = [](auto fn) -> Func {
    return [fn](const Args& a) -> Result<Value> {
      if (auto st = Want(a, 1); !st) return Fail(st.error());
      return fn(a[0]);
    };
  };
  auto two = [](auto fn) -> Func {
    return [fn](const Args& a) -> Result<Value> {
      if (auto st = Want(a, 2); !st) return Fail(st.error());
      return fn(a[0], a[1]);
    };
  };
  // For functions of one text. The argument goes through its printed form, so these accept any
  // type: upper of a number or a nil is no error.
  auto text1 = [&](auto fn) { return one([fn](const Value& v) -> Result<Value> { return Value(fn(Str(v))); }); };

  // -- language --
  m["and"] = [](const Args&) -> Result<Value> { return Value(); };  // evaluated by the engine
  // Like and, a placeholder that also puts the name into the list LibraryNames returns.
  m["or"] = [](const Args&) -> Result<Value> { return Value(); };
  m["not"] = one([](const Value& v) -> Result<Value> { return Value(!v.Truth()); });
  // The length of a text is in bytes, so é counts as 2. Nil and numbers have no length and fail.
  m["len"] = one([](const Value& v) -> Result<Value> {
    if (auto s = v.Text()) return Value(static_cast<int64_t>(s->size()));
    if (auto l = v.AsList()) return Value(static_cast<int64_t>(l->size()));
    if (auto d = v.AsDict()) return Value(static_cast<int64_t>(d->size()));
    return Fail(fmt::format("len of type {}", v.TypeName()));
  });
  // Goes one level deeper with each further argument: index x 1 "k" takes element 1 of x and then
  // its key k. A missing key yields nil without an error, but indexing further into that nil
  // fails. With no index the value itself comes back.
  m["index"] = [](const Args& a) -> Result<Value> {
    if (auto st = WantAtLeast(a, 1); !st) return Fail(st.error());
    Value v = a[0];
    for (size_t i = 1; i < a.size(); ++i) {
      if (v.IsNil()) return Fail("index of untyped nil");
      if (auto l = v.AsList()) {
        if (!a[i].Int()) return Fail(fmt::format("cannot index slice/array with type {}", a[i].TypeName()));
        int64_t k = *a[i].Int();
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one.
        if (k < 0 || static_cast<uint64_t>(k) >= l->size()) return Fail(fmt::format("index out of range: {}", k));
        v = (*l)[static_cast<size_t>(k)];
      } else if (auto d = v.AsDict()) {
        if (!a[i].Text()) return Fail(fmt::format("value has type {}; should be string", a[i].TypeName()));
        auto it = d->find(*a[i].Text());
        v = it == d->end() ? Value() : it->second;
      } else if (auto s = v.Text()) {
        if (!a[i].Int()) return Fail(fmt::format("cannot index string with type {}", a[i].TypeName()));
        int64_t k = *a[i].Int();
        if (k < 0 || static_cast<uint64_t>(k) >= s->size()) return Fail(fmt::format("index out of range: {}", k));
        // Indexing a text gives the byte as a number: position 0 of "abc" is 97.
        v = Value(static_cast<int64_t>(static_cast<unsigned char>((*s)[static_cast<size_t>(k)])));
      } else {
        return Fail(fmt::format("can't index item of type {}", v.TypeName()));
      }
    }
    return v;
  };
  // A half-open range, with the end defaulting to the length: slice "hello" 1 3 gives "el".
  m["slice"] = [](const Args& a) -> Result<Value> {
    if (auto st = WantAtLeast(a, 1); !st) return Fail(st.error());
    if (a.size() > 3) return Fail("too many slice indexes");
    // SIZE_MAX marks a value that is neither text nor list.
    size_t n = a[0].Text() ? a[0].Text()->size() : a[0].AsList() ? a[0].AsList()->size() : SIZE_MAX;
    if (n == SIZE_MAX) return Fail(fmt::format("can't slice item of type {}", a[0].TypeName()));
    int64_t lo = a.size() > 1 ? ToInt(a[1]) : 0, hi = a.size() > 2 ? ToInt(a[2]) : static_cast<int64_t>(n);
    // A start beyond the end of the value is caught as well, because hi must be at least lo and at
    // most n.
    if (lo < 0 || hi < lo || static_cast<uint64_t>(hi) > n) return Fail(fmt::format("index out of range: {}", hi));
    if (auto s = a[0].Text()) return Value(s->substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)));
    const List& l = *a[0].AsList();
    return Value(List(l.begin() + lo, l.begin() + hi));
  };
  m["print"] = [](const Args& a) -> Result<Value> { return Value(Sprint(a)); };
  // Puts a blank between all operands, texts included, which print does not.
  m["println"] = [](const Args& a) -> Result<Value> {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) out += (i ? " " : "") + (a[i].IsNil() ? std::string("<nil>") : ToText(a[i]));
    return Value(out + "\n");
  };
  m["printf"] = [max_text](const Args& a) -> Result<Value> {
    if (auto st = WantAtLeast(a, 1); !st) return Fail(st.error());
    if (!a[0].Text()) return Fail("printf: format is not a string");
    auto s = Sprintf(*a[0].Text(), Args(a.begin() + 1, a.end()), max_text);
    if (!s) return Fail(s.error());
    return Value(std::move(*s));
  };
  // True if the first argument equals any of the others: eq 3 1 2 3 holds. It stops at the first
  // match, so a type that cannot be compared raises an error only if it is reached before one.
  m["eq"] = [](const Args& a) -> Result<Value> {
    if (auto st = WantAtLeast(a, 2); !st) return Fail(st.error());
    for (size_t i = 1; i < a.size(); ++i) {
      auto e = Equal(a[0], a[i]);
      if (!e) return Fail(e.error());
      if (*e) return Value(true);
    }
    return Value(false);
  };
  m["ne"] = two([](const Value& x, const Value& y) -> Result<Value> {
    auto e = Equal(x, y);
    if (!e) return Fail(e.error());
    return Value(!*e);
  });
  m["lt"] = [](const Args& a) { return Compare(a, [](bool lt, bool) { return lt; }); };
  m["le"] = [](const Args& a) { return Compare(a, [](bool lt, bool eq) { return lt || eq; }); };
  m["gt"] = [](const Args& a) { return Compare(a, [](bool lt, bool eq) { return !lt && !eq; }); };
  m["ge"] = [](const Args& a) { return Compare(a, [](bool lt, bool) { return !lt; }); };
  m["html"] = [](const Args& a) -> Result<Value> { return Value(HtmlEscape(Sprint(a))); };
  m["js"] = [](const Args& a) -> Result<Value> { return Value(JsEscape(Sprint(a))); };
  m["urlquery"] = [](const Args& a) -> Result<Value> { return Value(QueryEscape(Sprint(a))); };

  // -- text --
  auto map_chars = [](int (*f)(int)) {
    return [f](std::string s) {
      // The inner cast is needed because toupper and tolower are undefined for negative
      // characters. Each byte is converted on its own.
      for (auto& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
      return s;
    };
  };
  m["upper"] = text1(map_chars(::toupper));
  m["lower"] = text1(map_chars(::tolower));
  // Raises the first letter of each word and leaves the others as they are. Words end at white
  // space only: "hello wORLD-x" becomes "Hello WORLD-x".
  m["title"] = text1([](std::string s) {
    bool start = true;
    for (auto& c : s) {
      if (start && std::islower(static_cast<unsigned char>(c))) c = static_cast<char>(std::toupper(c));
      start = std::isspace(static_cast<unsigned char>(c)) != 0;
    }
    return s;
  });
  // Here set is a set of characters, not a prefix: each character found in it is removed from both
  // ends. A text made up only of such characters becomes empty.
  auto trim_set = [](std::string_view s, std::string_view set) {
    size_t b = s.find_first_not_of(set);
    if (b == std::string_view::npos) return std::string();
    size_t e = s.find_last_not_of(set);
    return std::string(s.substr(b, e - b + 1));
  };
  m["trim"] = text1([trim_set](const std::string& s) { return trim_set(s, " \t\r\n\v\f"); });
  m["trimAll"] =
      two([trim_set](const Value& set, const Value& s) -> Result<Value> { return Value(trim_set(Str(s), Str(set))); });
  // Removes the prefix once at most: trimPrefix "a" "aab" leaves "ab".
  m["trimPrefix"] = two([](const Value& p, const Value& s) -> Result<Value> {
    std::string t = Str(s), pre = Str(p);
    return Value(t.starts_with(pre) ? t.substr(pre.size()) : t);
  });
  m["trimSuffix"] = two([](const Value& p, const Value& s) -> Result<Value> {
    std::string t = Str(s), suf = Str(p);
    return Value(t.ends_with(suf) ? t.substr(0, t.size() - suf.size()) : t);
  });
  m["replace"] = [max_text](const Args& a) -> Result<Value> {
    if (auto st = Want(a, 3); !st) return Fail(st.error());
    std::string from = Str(a[0]), to = Str(a[1]), s = Str(a[2]), out;
    // An empty search text matches everywhere without moving on, so the loop below would not end.
    if (from.empty()) return Value(s);
    size_t pos = 0;
    // The search goes on behind the match in the source, so inserted text is not searched again:
    // replace "a" "aa" "ba" gives "baa" and ends. The size is checked inside the loop so that
    // growth stops early.
    for (size_t f; (f = s.find(from, pos)) != std::string::npos; pos = f + from.size()) {
      out.append(s, pos, f - pos);
      out += to;
      if (out.size() > max_text) return Fail("result too large");
    }
    out.append(s, pos);
    return Value(std::move(out));
  };
  m["contains"] = two([](const Value& sub, const Value& s) -> Result<Value> {
    return Value(Str(s).find(Str(sub)) != std::string::npos);
  });
  m["hasPrefix"] =
      two([](const Value& p, const Value& s) -> Result<Value> { return Value(Str(s).starts_with(Str(p))); });
  m["hasSuffix"] = two([](const Value& p, const Value& s) -> Result<Value> { return Value(Str(s).ends_with(Str(p))); });
  m["repeat"] = two([max_text](const Value& n, const Value& s) -> Result<Value> {
    int64_t k = ToInt(n);
    std::string t = Str(s);
    if (k < 0) return Fail("negative repeat count");
    // Dividing the limit avoids the overflow that multiplying count and length could cause; the
    // test for an empty text keeps the divisor from being zero.
    if (!t.empty() && static_cast<uint64_t>(k) > max_text / t.size()) return Fail("result too large");
    std::string out;
    // The second condition ends the loop at once for an empty text, whose count has no upper
    // bound.
    for (int64_t i = 0; i < k && !t.empty(); ++i) out += t;
    return Value(std::move(out));
  });
  // Takes start, end and text, and bends out-of-range positions instead of failing: a negative
  // start means from the beginning, a negative or too large end means to the end. substr 1 3
  // "hello" gives "el", substr 2 -1 "hello" gives "llo".
  m["substr"] = [](const Args& a) -> Result<Value> {
    if (auto st = Want(a, 3); !st) return Fail(st.error());
    std::string s = Str(a[2]);
    int64_t n = static_cast<int64_t>(s.size()), lo = ToInt(a[0]), hi = ToInt(a[1]);
    if (lo < 0) return Value(s.substr(0, static_cast<size_t>(std::clamp<int64_t>(hi, 0, n))));
    if (lo > n) return Value(std::string());
    if (hi < 0 || hi > n) return Value(s.substr(static_cast<size_t>(lo)));
    if (hi < lo) return Value(std::string());
    return Value(s.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)));
  };
  // A positive count keeps the beginning and a negative one the end: trunc 3 "hello" gives "hel",
  // trunc -3 gives "llo". A text shorter than the count stays whole.
  m["trunc"] = two([](const Value& c, const Value& s) -> Result<Value> {
    std::string t = Str(s);
    int64_t n = ToInt(c), len = static_cast<int64_t>(t.size());
    if (n < 0 && len + n > 0) return Value(t.substr(static_cast<size_t>(len + n)));
    if (n >= 0 && len > n) return Value(t.substr(0, static_cast<size_t>(n)));
    return Value(t);
  });
  // Quotes each argument separately and puts blanks between them. Nil arguments are left out
  // altogether, not quoted as empty text.
  auto quoter = [](char q) {
    return [q](const Args& a) -> Result<Value> {
      std::string out;
      for (const auto& v : a) {
        if (v.IsNil()) continue;
        if (!out.empty()) out += ' ';
        out += q == '"' ? GoQuote(Str(v)) : "'" + Str(v) + "'";
      }
      return Value(out);
    };
  };
  m["quote"] = quoter('"');
  m["squote"] = quoter('\'');
  m["cat"] = [](const Args& a) -> Result<Value> {
    std::string out;
    for (const auto& v : a) {
      if (v.IsNil()) continue;
      if (!out.empty()) out += ' ';
      out += Str(v);
    }
    return Value(out);
  };
  auto indent = [max_text](int64_t n, const std::string& s, bool newline) -> Result<Value> {
    if (n < 0) n = 0;
    // Each line gets the padding, also an empty one after a final line feed. For a width of 2 and
    // "a\nb" that is 2 lines times 2 plus 3 bytes, 7 in all.
    size_t lines = static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
    // The width alone is compared first, which keeps the product that follows small enough not to
    // overflow.
    if (static_cast<uint64_t>(n) > max_text || lines * static_cast<size_t>(n) + s.size() > max_text)
      return Fail("result too large");
    std::string pad(static_cast<size_t>(n), ' '), out = newline ? "\n" + pad : pad;
    for (char c : s) {
      out += c;
      if (c == '\n') out += pad;
    }
    return Value(std::move(out));
  };
  m["indent"] = two([indent](const Value& n, const Value& s) { return indent(ToInt(n), Str(s), false); });
  m["nindent"] = two([indent](const Value& n, const Value& s) { return indent(ToInt(n), Str(s), true); });
  m["nospace"] = text1([](std::string s) {
    std::erase_if(s, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    return s;
  });
  // Keeps empty parts, so "a,,b" split at a comma has three, and an empty text gives one empty
  // part. An empty separator splits into single bytes.
  m["splitList"] = two([max_items](const Value& sep, const Value& s) -> Result<Value> {
    std::string t = Str(s), d = Str(sep);
    List out;
    if (d.empty()) {
      if (t.size() > max_items) return Fail("result too large");
      for (char c : t) out.emplace_back(std::string(1, c));
      return Value(std::move(out));
    }
    size_t pos = 0;
    for (size_t f; (f = t.find(d, pos)) != std::string::npos; pos = f + d.size()) {
      out.emplace_back(t.substr(pos, f - pos));
      if (out.size() > max_items) return Fail("result too large");
    }
    out.emplace_back(t.substr(pos));
    return Value(std::move(out));
  });
  m["join"] = two([max_text](const Value& sep, const Value& l) -> Result<Value> {
    auto list = ToList(l);
    // A value that is not a list is returned as its text, without an error; nil counts as an empty
    // list and gives an empty text.
    if (!list) return Value(Str(l));
    std::string out, d = Str(sep);
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += d;
      out += Str((*list)[i]);
      if (out.size() > max_text) return Fail("result too large");
    }
    return Value(std::move(out));
  });
  m["toString"] = one([](const Value& v) -> Result<Value> { return Value(Str(v)); });

  // -- lists --
  m["list"] = [](const Args& a) -> Result<Value> { return Value(List(a)); };
  // Adapter for functions of one list. It passes on the copy from ToList, so nil arrives as an
  // empty list and other types fail before fn runs.
  auto list1 = [&](auto fn) {
    return one([fn](const Value& v) -> Result<Value> {
      auto l = ToList(v);
      if (!l) return Fail(l.error());
      return fn(*l);
    });
  };
  // An empty list gives nil here and in last, while rest and initial give an empty list.
  m["first"] = list1([](const List& l) -> Result<Value> { return l.empty() ? Value() : l.front(); });
  m["last"] = list1([](const List& l) -> Result<Value> { return l.empty() ? Value() : l.back(); });
  m["rest"] = list1(
      [](const List& l) -> Result<Value> { return l.empty() ? Value(List{}) : Value(List(l.begin() + 1, l.end())); });
  m["initial"] = list1(
      [](const List& l) -> Result<Value> { return l.empty() ? Value(List{}) : Value(List(l.begin(), l.end() - 1)); });
  m["append"] = two([](const Value& l, const Value& v) -> Result<Value> {
    auto list = ToList(l);
    if (!list) return Fail(list.error());
    list->push_back(v);
    return Value(std::move(*list));
  });
  m["prepend"] = two([](const Value& l, const Value& v) -> Result<Value> {
    auto list = ToList(l);
    if (!list) return Fail(list.error());
    list->insert(list->begin(), v);
    return Value(std::move(*list));
  });
  // Checks the combined size before copying, so the result does not grow past the limit even for a
  // moment.
  m["concat"] = [max_items](const Args& a) -> Result<Value> {
    List out;
    for (const auto& v : a) {
      auto l = ToList(v);
      if (!l) return Fail(l.error());
      if (out.size() + l->size() > max_items) return Fail("result too large");
      out.insert(out.end(), l->begin(), l->end());
    }
    return Value(std::move(out));
  };
  // Keeps the first of equal values, in order, comparing each with all those kept so far. Equality
  // is that of eq, so 1 and 1.0 count as one. Values that cannot be compared, such as lists, count
  // as different and all stay.
  m["uniq"] = list1([](const List& l) -> Result<Value> {
    List out;
    for (const auto& v : l) {
      bool seen = false;
      for (const auto& o : out)
        if (auto e = Equal(o, v); e && *e) seen = true;
      if (!seen) out.push_back(v);
    }
    return Value(std::move(out));
  });
  // The value sought comes first and the list last, as a pipeline needs it. Elements of another
  // type are passed over without an error.
  m["has"] = two([](const Value& needle, const Value& l) -> Result<Value> {
    auto list = ToList(l);
    if (!list) return Fail(list.error());
    for (const auto& v : *list)
      if (auto e = Equal(v, needle); e && *e) return Value(true);
    return Value(false);
  });
  // Here the list comes first, followed by the values to drop.
  m["without"] = [](const Args& a) -> Result<Value> {
    if (auto st = WantAtLeast(a, 1); !st) return Fail(st.error());
    auto list = ToList(a[0]);
    if (!list) return Fail(list.error());
    List out;
    for (const auto& v : *list) {
      bool drop = false;
      for (size_t i = 1; i < a.size(); ++i)
        if (auto e = Equal(v, a[i]); e && *e) drop = true;
      if (!drop) out.push_back(v);
    }
    return Value(std::move(out));
  };
  m["compact"] = list1([](const List& l) -> Result<Value> {
    List out;
    for (const auto& v : l)
      if (v.Truth()) out.push_back(v);
    return Value(std::move(out));
  });
  m["reverse"] = list1([](const List& l) -> Result<Value> { return Value(List(l.rbegin(), l.rend())); });
  // Sorts the printed forms byte by byte and returns texts, whatever the types were: 10 comes
  // before 9, and capitals before small letters.
  m["sortAlpha"] = list1([](const List& l) -> Result<Value> {
    std::vector<std::string> s;
    for (const auto& v : l) s.push_back(Str(v));
    std::sort(s.begin(), s.end());
    List out(s.begin(), s.end());
    return Value(std::move(out));
  });

  // -- maps --
  m["dict"] = [](const Args& a) -> Result<Value> {
    Dict d;
    // Arguments alternate between key and value. A last key without a value gets an empty text,
    // and a repeated key keeps its last value: dict "a" 1 "b" holds 1 under a and "" under b.
    for (size_t i = 0; i < a.size(); i += 2) d[Str(a[i])] = i + 1 < a.size() ? a[i + 1] : Value("");
    return Value(std::move(d));
  };
  // A missing key gives an empty text, where index would give nil.
  m["get"] = two([](const Value& d, const Value& k) -> Result<Value> {
    auto dict = ToDict(d);
    if (!dict) return Fail(dict.error());
    auto it = (*dict)->find(Str(k));
    return it == (*dict)->end() ? Value("") : it->second;
  });
  m["hasKey"] = two([](const Value& d, const Value& k) -> Result<Value> {
    auto dict = ToDict(d);
    if (!dict) return Fail(dict.error());
    return Value((*dict)->contains(Str(k)));
  });
  // The set sorts the names and drops duplicates, so the keys of several maps come out as one
  // ordered list.
  m["keys"] = [](const Args& a) -> Result<Value> {
    std::set<std::string> keys;
    for (const auto& v : a) {
      auto dict = ToDict(v);
      if (!dict) return Fail(dict.error());
      for (const auto& [k, e] : **dict) keys.insert(k);
    }
    return Value(List(keys.begin(), keys.end()));
  };
  m["values"] = one([](const Value& v) -> Result<Value> {
    auto dict = ToDict(v);
    if (!dict) return Fail(dict.error());
    List out;
    for (const auto& [k, e] : **dict) out.push_back(e);
    return Value(std::move(out));
  });
  // Shared by pick and omit: an entry stays when being named agrees with keep. From a map with a
  // and b, naming a leaves a for pick and b for omit. Names that are not in the map have no
  // effect.
  auto select = [](bool keep) {
    return [keep](const Args& a) -> Result<Value> {
      if (auto st = WantAtLeast(a, 1); !st) return Fail(st.error());
      auto dict = ToDict(a[0]);
      if (!dict) return Fail(dict.error());
      std::set<std::string> names;
      for (size_t i = 1; i < a.size(); ++i) names.insert(Str(a[i]));
      Dict out;
      for (const auto& [k, e] : **dict)
        if (names.contains(k) == keep) out[k] = e;
      return Value(std::move(out));
    };
  };
  m["pick"] = select(true);
  m["omit"] = select(false);

  // -- numbers --
  auto fold = [](auto op) {
    return [op](const Args& a) -> Result<Value> {
      if (auto st = WantAtLeast(a, 1); !st) return Fail(st.error());
      // Starts from the first argument and works to the right, so a single argument is returned as
      // its integer. Floats lose their fraction before the operation: add 1.5 1.5 is 2.
      int64_t acc = ToInt(a[0]);
      for (size_t i = 1; i < a.size(); ++i) acc = op(acc, ToInt(a[i]));
      return Value(acc);
    };
  };
  // Wrapping arithmetic, as 64-bit integers do elsewhere; never undefined.
  auto wrap = [](auto op) {
    return [op](int64_t x, int64_t y) {
      return static_cast<int64_t>(op(static_cast<uint64_t>(x), static_cast<uint64_t>(y)));
    };
  };
  m["add"] = fold(wrap([](uint64_t x, uint64_t y) { return x + y; }));
  m["mul"] = fold(wrap([](uint64_t x, uint64_t y) { return x * y; }));
  m["max"] = fold([](int64_t x, int64_t y) { return std::max(x, y); });
  m["min"] = fold([](int64_t x, int64_t y) { return std::min(x, y); });
  m["add1"] = one(
      [](const Value& v) -> Result<Value> { return Value(static_cast<int64_t>(static_cast<uint64_t>(ToInt(v)) + 1)); });
  // The unsigned detour has the same reason as in add: the difference of two int64 values may
  // overflow, and signed overflow is undefined.
  m["sub"] = two([](const Value& x, const Value& y) -> Result<Value> {
    return Value(static_cast<int64_t>(static_cast<uint64_t>(ToInt(x)) - static_cast<uint64_t>(ToInt(y))));
  });
  m["div"] = two([](const Value& x, const Value& y) -> Result<Value> {
    int64_t a = ToInt(x), b = ToInt(y);
    if (b == 0) return Fail("integer divide by zero");
    // The one quotient that does not fit int64; the result wraps back to the dividend.
    if (a == INT64_MIN && b == -1) return Value(a);
    // Rounds towards zero: div -7 2 is -3, and mod gives the matching remainder -1.
    return Value(a / b);
  });
  m["mod"] = two([](const Value& x, const Value& y) -> Result<Value> {
    int64_t a = ToInt(x), b = ToInt(y);
    if (b == 0) return Fail("integer divide by zero");
    // Any remainder by -1 is zero, and computing it for the smallest int64 would be undefined.
    if (b == -1) return Value(int64_t{0});
    return Value(a % b);
  });
  m["int"] = one([](const Value& v) -> Result<Value> { return Value(ToInt(v)); });
  // Copies of the function just stored, so these lines must follow the one for int.
  m["int64"] = m["int"];
  m["atoi"] = m["int"];
  m["float64"] = one([](const Value& v) -> Result<Value> { return Value(ToFloat(v)); });
  m["floor"] = one([](const Value& v) -> Result<Value> { return Value(std::floor(ToFloat(v))); });
  m["ceil"] = one([](const Value& v) -> Result<Value> { return Value(std::ceil(ToFloat(v))); });
  // Takes the value, the number of decimals and, if given, the fraction from which to round up,
  // 0.5 by default.
  m["round"] = [](const Args& a) -> Result<Value> {
    if (a.size() < 2 || a.size() > 3) return Fail("wrong number of args: want 2 or 3");
    double x = ToFloat(a[0]);
    // Within this range the power of ten is neither infinite nor zero, so the division below stays
    // meaningful.
    int64_t places = std::clamp<int64_t>(ToInt(a[1]), -300, 300);
    double p = std::pow(10.0, static_cast<double>(places));
    double r = a.size() == 3 ? ToFloat(a[2]) : 0.5;
    double d = x * p, i = std::floor(std::fabs(d));
    // Rounds the magnitude and restores the sign afterwards, so halves move away from zero: for
    // -2.5 and 0 places i is 2, the fraction 0.5 reaches r, and the result is -3.
    double out = (std::fabs(d) - i >= r ? i + 1 : i) / p;
    return Value(d < 0 ? -out : out);
  };

  // -- defaults --
  m["default"] = [](const Args& a) -> Result<Value> {
    if (a.empty() || a.size() > 2) return Fail("wrong number of args: want 1 or 2");
    // The fallback comes first. With one argument there is no value to test, so the fallback is
    // the result; otherwise it replaces a value whose Truth is false.
    if (a.size() == 1 || !a[1].Truth()) return a[0];
    return a[1];
  };
  m["empty"] = one([](const Value& v) -> Result<Value> { return Value(!v.Truth()); });
  // The first value whose Truth holds, or nil if there is none; no arguments are allowed too.
  m["coalesce"] = [](const Args& a) -> Result<Value> {
    for (const auto& v : a)
      if (v.Truth()) return v;
    return Value();
  };
  // The condition comes last, so it can be piped in. Both alternatives have been evaluated by
  // then, as they are ordinary arguments.
  m["ternary"] = [](const Args& a) -> Result<Value> {
    if (auto st = Want(a, 3); !st) return Fail(st.error());
    return a[2].Truth() ? a[0] : a[1];
  };
  // Returns the message as an error, which lets a template report bad input of its own accord.
  m["fail"] = one([](const Value& v) -> Result<Value> { return Fail(Str(v)); });

  // -- encoding --
  m["b64enc"] = text1([](const std::string& s) { return B64Encode(s); });
  m["b64dec"] = one([](const Value& v) -> Result<Value> {
    auto s = B64Decode(Str(v));
    if (!s) return Fail(s.error());
    return Value(std::move(*s));
  });
  m["toJson"] = one([](const Value& v) -> Result<Value> { return Value(json::Dump(ToJsonValue(v, 0))); });
  // The same conversion as toJson, printed with an indentation of two.
  m["toPrettyJson"] = one([](const Value& v) -> Result<Value> { return Value(json::Dump(ToJsonValue(v, 0), 2)); });

  // -- dates --
  m["now"] = [](const Args& a) -> Result<Value> {
    if (auto st = Want(a, 0); !st) return Fail(st.error());
    return Value(Time::Now());
  };
  // Takes the layout first and then a time or a number of Unix seconds; the layout is written with
  // Go's reference date.
  m["date"] = two([](const Value& layout, const Value& t) -> Result<Value> {
    auto tm = ToTime(t);
    if (!tm) return Fail(tm.error());
    return Value(GoLayout(*tm, Str(layout)));
  });
  m["htmlDate"] = one([](const Value& t) -> Result<Value> {
    auto tm = ToTime(t);
    if (!tm) return Fail(tm.error());
    return Value(GoLayout(*tm, "2006-01-02"));
  });
  // The seconds are returned as text, not as a number.
  m["unixEpoch"] = one([](const Value& t) -> Result<Value> {
    auto tm = ToTime(t);
    if (!tm) return Fail(tm.error());
    return Value(std::to_string(tm->UnixSec()));
  });
  return m;
}

}  // namespace internal

// Builds the library once with default limits just to read its keys, so the list cannot drift from
// the functions that exist. The order is that of FuncMap.
std::vector<std::string> LibraryNames() {
  std::vector<std::string> out;
  for (const auto& [k, f] : internal::Library(Limits{})) out.push_back(k);
  return out;
}

}  // namespace pf::tmpl
