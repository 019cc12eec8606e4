#include "media/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harrowbay::media {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  std::string body;
  const char* type;
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, GivesTheStandardType) { EXPECT_EQ(sniffContentType(GetParam().body), GetParam().type); }

const std::string kMp4 = "\x00\x00\x00\x18"s + "ftypmp42" + "\x00\x00\x00\x00"s + "mp42isom";

INSTANTIATE_TEST_SUITE_P(
    Signatures, SniffTest,
    ::testing::Values(
        SniffCase{"Empty", "", "text/plain; charset=utf-8"},
        SniffCase{"HtmlDoctypeAnyCase", "<!DOCTYPE html>", "text/html; charset=utf-8"},
        SniffCase{"HtmlAfterWhitespace", " \t\r\n<HtMl><body>", "text/html; charset=utf-8"},
        SniffCase{"HtmlTagNeedsTerminator", "<html", "text/plain; charset=utf-8"},
        SniffCase{"BoldTag", "<b>bold", "text/html; charset=utf-8"},
        SniffCase{"NotATagPrefix", "<bogus>", "text/plain; charset=utf-8"},
        SniffCase{"Comment", "<!-- c -->", "text/html; charset=utf-8"},
        SniffCase{"Xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"Pdf", "%PDF-1.4", "application/pdf"},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"Utf16BeBom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LeBom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8Bom", "\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
        SniffCase{"Icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
        SniffCase{"Cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"}, SniffCase{"Bmp", "BM\x36\x00"s, "image/bmp"},
        SniffCase{"Gif87", "GIF87a\x01\x00"s, "image/gif"}, SniffCase{"Gif89", "GIF89a\x01\x00"s, "image/gif"},
        SniffCase{"Webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        SniffCase{"Png", "\x89PNG\r\n\x1A\n\x00"s, "image/png"}, SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        SniffCase{"Au", ".snd\x00"s, "audio/basic"},
        SniffCase{"Aiff",
                  "FORM\x00\x00\x00\x00"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"Mp3", "ID3\x03"s, "audio/mpeg"}, SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
        SniffCase{"Avi",
                  "RIFF\x00\x00\x00\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"Wave", "RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"}, SniffCase{"Mp4", kMp4, "video/mp4"},
        SniffCase{"Mp4BoxLongerThanData", "\x00\x00\x00\x40"s + "ftypmp42" + "\x00\x00\x00\x00"s,
                  "application/octet-stream"},
        SniffCase{"Webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        SniffCase{"EmbeddedOpenType", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"TrueType", "\x00\x01\x00\x00\x00"s, "font/ttf"}, SniffCase{"OpenType", "OTTO\x00"s, "font/otf"},
        SniffCase{"FontCollection", "ttcf\x00"s, "font/collection"}, SniffCase{"Woff", "wOFF\x00"s, "font/woff"},
        SniffCase{"Woff2", "wOF2\x00"s, "font/woff2"}, SniffCase{"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04"s, "application/zip"},
        SniffCase{"Rar4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"Wasm", "\x00\x61\x73\x6D\x01"s, "application/wasm"},
        SniffCase{"Json", "{\"a\": [1, 2]}\n", "text/plain; charset=utf-8"},
        SniffCase{"Svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/plain; charset=utf-8"},
        SniffCase{"Utf8TextWithHighBytes", "h\xC3\xA9llo \xE4\xB8\xAD"s, "text/plain; charset=utf-8"},
        SniffCase{"ControlByte", "abc\x01"s, "application/octet-stream"},
        SniffCase{"EscapeIsText", "abc\x1B[0m"s, "text/plain; charset=utf-8"},
        SniffCase{"ControlBytePast512", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"}),
    [](const auto& testParam) { return std::string(testParam.param.name); });

}  // namespace
}  // namespace harrowbay::media
