// The built-in API document: stored gzip-compressed and base64-encoded in string pieces.
#pragma once

#include <string>

#include "lib/error/error.h"
#include "lib/json/json.h"

namespace cord::http {

// Joins the pieces, decodes base64 and decompresses.
Result<std::string> DecodeSpec(const char* const* parts, size_t count);
// The document model of decoded bytes; references outside the document are refused.
Result<json::Value> GetSwagger(const Result<std::string>& decoded);

// Base64 (standard alphabet, padded) and gzip helpers, also used by the build-time embedder.
Result<std::string> Base64Decode(std::string_view in);
std::string Base64Encode(std::string_view in);
Result<std::string> Gunzip(std::string_view in);
Result<std::string> Gzip(std::string_view in);

}  // namespace cord::http
