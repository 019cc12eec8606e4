#include "media/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

namespace harrowbay::media {
namespace {

constexpr std::size_t kSniffLen = 512;

bool isWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

bool isTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// A tag name matched ignoring ASCII case after leading whitespace, then a space or '>'.
struct HtmlSig {
  std::string_view tag;
};

// Bytes compared under a mask; optionally after leading whitespace.
struct MaskedSig {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
  bool skipWhitespace = false;
};

struct PrefixSig {
  std::string_view prefix;
  std::string_view type;
};

// An ISO media "ftyp" box naming an mp4 brand.
struct Mp4Sig {};

// Anything without binary control bytes.
struct TextSig {};

using Sig = std::variant<HtmlSig, MaskedSig, PrefixSig, Mp4Sig, TextSig>;

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Order matters: the first match wins.
const Sig kSignatures[] = {
    HtmlSig{"<!DOCTYPE HTML"},
    HtmlSig{"<HTML"},
    HtmlSig{"<HEAD"},
    HtmlSig{"<SCRIPT"},
    HtmlSig{"<IFRAME"},
    HtmlSig{"<H1"},
    HtmlSig{"<DIV"},
    HtmlSig{"<FONT"},
    HtmlSig{"<TABLE"},
    HtmlSig{"<A"},
    HtmlSig{"<STYLE"},
    HtmlSig{"<TITLE"},
    HtmlSig{"<B"},
    HtmlSig{"<BODY"},
    HtmlSig{"<BR"},
    HtmlSig{"<P"},
    HtmlSig{"<!--"},
    MaskedSig{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true},
    PrefixSig{"%PDF-"sv, "application/pdf"},
    PrefixSig{"%!PS-Adobe-"sv, "application/postscript"},

    MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    MaskedSig{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},

    PrefixSig{"\x00\x00\x01\x00"sv, "image/x-icon"},
    PrefixSig{"\x00\x00\x02\x00"sv, "image/x-icon"},
    PrefixSig{"BM"sv, "image/bmp"},
    PrefixSig{"GIF87a"sv, "image/gif"},
    PrefixSig{"GIF89a"sv, "image/gif"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
              "image/webp"},
    PrefixSig{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    PrefixSig{"\xFF\xD8\xFF"sv, "image/jpeg"},

    // Literals are split where a hex escape would otherwise swallow the next letter.
    MaskedSig{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "audio/aiff"},
    MaskedSig{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    MaskedSig{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    MaskedSig{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "video/avi"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
    Mp4Sig{},
    PrefixSig{"\x1A\x45\xDF\xA3"sv, "video/webm"},

    // 34 bytes of anything, then "LP".
    MaskedSig{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              "application/vnd.ms-fontobject"},
    PrefixSig{"\x00\x01\x00\x00"sv, "font/ttf"},
    PrefixSig{"OTTO"sv, "font/otf"},
    PrefixSig{"ttcf"sv, "font/collection"},
    PrefixSig{"wOFF"sv, "font/woff"},
    PrefixSig{"wOF2"sv, "font/woff2"},

    PrefixSig{"\x1F\x8B\x08"sv, "application/x-gzip"},
    PrefixSig{"PK\x03\x04"sv, "application/zip"},
    PrefixSig{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    PrefixSig{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    PrefixSig{"\x00\x61\x73\x6D"sv, "application/wasm"},

    TextSig{},
};

struct Matcher {
  std::string_view data;
  std::size_t firstNonWs;

  std::string_view operator()(const HtmlSig& sig) const {
    std::string_view d = data.substr(firstNonWs);
    if (d.size() < sig.tag.size() + 1) return {};
    for (std::size_t i = 0; i < sig.tag.size(); ++i) {
      auto want = static_cast<unsigned char>(sig.tag[i]);
      auto got = static_cast<unsigned char>(d[i]);
      if (want >= 'A' && want <= 'Z') got &= 0xDF;
      if (want != got) return {};
    }
    return isTagTerminator(static_cast<unsigned char>(d[sig.tag.size()])) ? kHtml : std::string_view{};
  }

  std::string_view operator()(const MaskedSig& sig) const {
    std::string_view d = sig.skipWhitespace ? data.substr(firstNonWs) : data;
    if (d.size() < sig.pattern.size()) return {};
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
      auto masked = static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(sig.mask[i]);
      if (masked != static_cast<unsigned char>(sig.pattern[i])) return {};
    }
    return sig.type;
  }

  std::string_view operator()(const PrefixSig& sig) const {
    return data.starts_with(sig.prefix) ? sig.type : std::string_view{};
  }

  std::string_view operator()(const Mp4Sig&) const {
    if (data.size() < 12) return {};
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    std::size_t boxSize = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (data.size() < boxSize || boxSize % 4 != 0) return {};
    if (data.substr(4, 4) != "ftyp") return {};
    for (std::size_t at = 8; at < boxSize; at += 4) {
      if (at == 12) continue;  // the major brand's version
      if (data.substr(at, 3) == "mp4") return "video/mp4";
    }
    return {};
  }

  std::string_view operator()(const TextSig&) const {
    for (unsigned char b : data.substr(firstNonWs)) {
      if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return {};
    }
    return "text/plain; charset=utf-8";
  }
};

}  // namespace

std::string sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, kSniffLen);
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs]))) {
    ++firstNonWs;
  }
  const Matcher match{data, firstNonWs};
  for (const Sig& sig : kSignatures) {
    std::string_view type = std::visit(match, sig);
    if (!type.empty()) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace harrowbay::media
