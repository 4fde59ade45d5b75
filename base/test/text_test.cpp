#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace {

TEST(GoQuote, EscapesWhatIsNotPrintable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9 \xe5\x88\xb0", "\"h\xc3\xa9 \xe5\x88\xb0\""},  // printable UTF-8 stays
      {"\xff\xc3", R"("\xff\xc3")"},                             // not UTF-8
      {"\xc2\x85\xe2\x80\xa8", R"("\u0085\u2028")"},             // C1 control, line separator
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                     // a surrogate is not UTF-8
      // Space separators other than the ASCII space, format characters,
      // private use and unassigned code points are escaped.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xc2\xad\xe2\x80\x8b\xe2\x80\x8d", R"("\u00ad\u200b\u200d")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Marks, symbols and letters past the BMP stay.
      {"e\xcc\x81", "\"e\xcc\x81\""},
      {"\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
      {"http://h/\xc3\xa9\xc2\xa0\xe2\x80\x8b", "\"http://h/\xc3\xa9\\u00a0\\u200b\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pf::GoQuote(in), want);
}

TEST(IsPrint, LettersMarksNumbersPunctuationSymbolsAndTheSpace) {
  for (char32_t c : {U' ', U'a', U'~', U'\u00e9', U'\u0301', U'\u0660', U'\u00ab', U'\u20ac', U'\U0001f600'})
    EXPECT_TRUE(pf::IsPrint(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'\t', U'\x7f', U'\u0085', U'\u00a0', U'\u2028', U'\u2029', U'\u200b', U'\ufeff', U'\ue000',
                     U'\ufffe', U'\u0378', char32_t(0xD800), char32_t(0x110000)})
    EXPECT_FALSE(pf::IsPrint(c)) << static_cast<uint32_t>(c);
}

TEST(ToLower, MapsEveryCodePoint) {
  EXPECT_EQ(pf::ToLower("AbC-09"), "abc-09");
  EXPECT_EQ(pf::ToLower("\xc3\x84pp"), "\xc3\xa4pp");  // Ä
  EXPECT_EQ(pf::ToLower("\xe2\x84\xaa"
                        "ey"),
            "key");                                                // the Kelvin sign
  EXPECT_EQ(pf::ToLower("\xce\xa3\xc3\xa4"), "\xcf\x83\xc3\xa4");  // Σ, ä stays
  EXPECT_EQ(pf::ToLower("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
