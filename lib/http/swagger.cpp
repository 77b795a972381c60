/*
 * Turns pieces of base64 text into a checked JSON document, and provides the reverse steps as
 * well. DecodeSpec joins the pieces, undoes the base64 and inflates the gzip stream; GetSwagger
 * takes that result, parses it and has CheckRefs walk the tree before the document is handed out.
 * A failure at one stage is passed on by the next, so DecodeSpec's result can go straight into
 * GetSwagger. Nothing is kept between calls.
 */
#include "lib/http/swagger.h"

#include <zlib.h>

#include <fmt/format.h>

namespace cord::http {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every $ref must point inside the document.
Result<void> CheckRefs(const json::Value& root, const json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "$ref" && it->is_string()) {
        // The target is looked up but not walked from here, so schemas that refer to each other in
        // a circle cannot make the recursion endless. Dropping the "#" turns "#/a/b" into the JSON
        // pointer "/a/b"; at() throws when the pointer is malformed or leads nowhere.
        std::string ref = it->get<std::string>();
        if (ref.rfind("#/", 0) != 0) return Fail(fmt::format("path not found: {}", ref));
        try {
          (void)root.at(json::Value::json_pointer(ref.substr(1)));
        } catch (const std::exception&) {
          return Fail(fmt::format("path not found: {}", ref));
        }
      } else if (auto r = CheckRefs(root, *it); !r) {
        return r;
      }
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (auto r = CheckRefs(root, e); !r) return r;
    }
  }
  return {};
}

}  // namespace

Result<std::string> Base64Decode(std::string_view in) {
  int val[256];
  std::fill(std::begin(val), std::end(val), -1);
  for (int i = 0; i < 64; i++) val[static_cast<unsigned char>(kB64[i])] = i;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < in.size(); i++) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\n' || c == '\r') continue;
    if (c == '=') break;
    if (val[c] < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i));
    // Six bits come in per character and a byte leaves once eight are waiting. "QQ==" brings in 16
    // twice: acc is 1040 with 12 bits, 1040 >> 4 is 65, the letter A, and four zero bits remain.
    // Bits shifted off the top of acc have already been written.
    acc = (acc << 6) | static_cast<uint32_t>(val[c]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Only padding may follow, and the padded length must come out whole.
  size_t pad = 0;
  for (; i < in.size(); i++) {
    if (in[i] != '=') return Fail(fmt::format("illegal base64 data at input byte {}", i));
    pad++;
  }
  // Six left-over bits mean a lone last character, too little for a byte. Fewer left-over bits
  // must be zero: "QR==" is refused because it leaves a 1.
  if (bits >= 6 || (bits > 0 && (acc & ((1u << bits) - 1)) != 0) || pad > 2) {
    return Fail(fmt::format("illegal base64 data at input byte {}", in.size()));
  }
  return out;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (i < in.size()) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Gunzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window size makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // The output buffer is fresh in each round, so Z_BUF_ERROR means the input ran out before
      // the stream ended; empty input ends up here too.
      std::string msg = rc == Z_BUF_ERROR ? "unexpected EOF" : (zs.msg ? zs.msg : "gzip: invalid header");
      inflateEnd(&zs);
      return Fail(msg);
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot initialise");
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // The whole input is present from the start, hence Z_FINISH. Z_OK then means that buf filled
    // up and another round is needed.
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  return out;
}

Result<std::string> DecodeSpec(const char* const* parts, size_t count) {
  std::string joined;
  // Joining comes before decoding because a piece may end in the middle of a four-character group.
  for (size_t i = 0; i < count; i++) joined += parts[i];
  auto zipped = Base64Decode(joined);
  if (!zipped) return Fail(zipped.error().Wrap("error base64 decoding spec"));
  auto plain = Gunzip(*zipped);
  if (!plain) return Fail(plain.error().Wrap("error decompressing spec"));
  return plain;
}

Result<json::Value> GetSwagger(const Result<std::string>& decoded) {
  if (!decoded) return Fail(decoded.error());
  auto doc = json::Decode(*decoded);
  if (!doc) return Fail(doc.error());
  if (auto r = CheckRefs(*doc, *doc); !r) return Fail(r.error());
  return doc;
}

}  // namespace cord::http
