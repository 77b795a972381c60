// The API documentation page: the document embedded in an HTML page with the viewer script.
#pragma once

#include <string>

#include "lib/error/error.h"
#include "lib/json/json.h"

namespace cord::http {

// The rendered page (built once at start).
Result<std::string> DocsPage(const json::Value& document);
// Escapes text for a place inside a script string literal.
std::string JSStringEscape(std::string_view s);

}  // namespace cord::http
