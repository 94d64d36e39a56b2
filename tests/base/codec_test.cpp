// Base64, base64url and hex: known vectors both ways, and the strict
// decoders' refusals of everything that is not the encoder's own form.
#include <gtest/gtest.h>

#include <string>

#include "core/base/base64.h"
#include "core/base/hex.h"

namespace vorlen {
namespace {

struct Vector {
  std::string bytes;
  std::string std_text;
  std::string url_text;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific symbols.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
    {std::string("\x00\x00", 2), "AAA=", "AAA"},
};

TEST(Base64, KnownVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.std_text);
    EXPECT_EQ(base64_encode(v.bytes), v.std_text);
    EXPECT_EQ(base64url_encode(v.bytes), v.url_text);
    EXPECT_EQ(base64_decode(v.std_text), v.bytes);
    EXPECT_EQ(base64url_decode(v.url_text), v.bytes);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    bytes.push_back(static_cast<char>((n * 37 + 11) & 0xff));
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << n;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(Base64, StandardDecoderRefusesNonCanonicalText) {
  const char* bad[] = {
      "Zg",            // padding missing
      "Zg=",           // padding short
      "Zg===",         // too much padding
      "Z===",          // one symbol and three pads
      "====",          // padding only
      "Zh==",          // stray bits in the last symbol ('h' carries a 1 past the byte)
      "Zm9=",          // the same with one pad
      "Zg==Zg==",      // padding inside the text
      "Zm=v",          // pad before a symbol
      "Zm9v ",         // white space
      "Zm 9v",         //
      "Zm9v\n",        //
      "-_-_",          // URL-safe symbols
      "Zm9v\xc3\xa9",  // non-ASCII
  };
  for (const char* t : bad) {
    EXPECT_EQ(base64_decode(t), std::nullopt) << t;
  }
  EXPECT_EQ(base64_decode(std::string("Zm\0v", 4)), std::nullopt);
}

TEST(Base64, UrlDecoderRefusesNonCanonicalText) {
  const char* bad[] = {
      "Z",      // a single symbol in the last group carries no byte
      "Zg==",   // padding
      "Zm8=",   //
      "Zh",     // stray bits
      "Zm9",    //
      "+/+/",   // standard symbols
      "Zm9v ",  // white space
  };
  for (const char* t : bad) {
    EXPECT_EQ(base64url_decode(t), std::nullopt) << t;
  }
}

TEST(Hex, LowerCaseAndAppending) {
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  std::string out = "id:";
  hex_lower(std::string("\x01\xab", 2), out);
  EXPECT_EQ(out, "id:01ab");
  hex_lower("", out);
  EXPECT_EQ(out, "id:01ab");
}

TEST(Hex, DecodeEitherCaseRefusesOddLengthAndNonDigits) {
  EXPECT_EQ(hex_decode("000fA0Ff"), std::string("\x00\x0f\xa0\xff", 4));
  EXPECT_EQ(hex_decode(""), std::string());
  for (const char* bad : {"0", "abc", "0g", "zz", " 0f", "0x0f"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vorlen
