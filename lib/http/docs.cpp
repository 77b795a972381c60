/*
 * Builds the documentation page by encoding the document as JSON, escaping that text for a script
 * string and putting it in the template's marker. The browser undoes the steps in reverse: the
 * script literal gives back the JSON text, and JSON.parse makes the object from it. The escaping
 * must therefore change how the text is spelled but not what the literal evaluates to.
 */
#include "lib/http/docs.h"

#include <fmt/format.h>

namespace cord::http {

namespace {

// The page template; {{.Spec}} is replaced by the escaped document text. The viewer would fetch
// its fonts from the internet, which most cells cannot reach: it keeps to the system's fonts.
const char kDocsTemplate[] = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>OpenAPI Specification</title>
  <link rel="icon" href="logo-custom.png">
  <script type="module" src="rapidoc-min.js"></script>
</head>
<body>
  <rapi-doc id="thedoc"
    theme="dark"
    render-style="read"
    schema-style="table"
    show-method-in-nav-bar="as-colored-text"
    show-components="true"
    show-info="true"
    show-header="true"
    allow-search="true"
    allow-advanced-search="true"
    allow-spec-url-load="false"
    allow-spec-file-load="false"
    allow-spec-file-download="false"
    allow-server-selection="true"
    allow-authentication="true"
    persist-auth="true"
    update-route="false"
    match-type="regex"
    load-fonts="false"
  ></rapi-doc>
  <script>
    window.addEventListener("DOMContentLoaded", function () {
      var doc = document.getElementById("thedoc");
      doc.loadSpec(JSON.parse("{{.Spec}}"));
    });
  </script>
  <script>
    window.addEventListener("DOMContentLoaded", function () {
      document.getElementById("thedoc").addEventListener("before-try", function (e) {
        e.detail.request.headers.append("AAA-BBB", "CCC DDDD");
      });
    });
  </script>
</body>
</html>
)";

}  // namespace

std::string JSStringEscape(std::string_view s) {
  std::string out;
  // The extra eighth is only an estimate to save regrowth; heavily escaped text still makes the
  // string grow.
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\u0022"; break;
      case '\'': out += "\\u0027"; break;
      case '`': out += "\\u0060"; break;
      case '&': out += "\\u0026"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '+': out += "\\u002b"; break;
      case '/': out += "\\/"; break;
      case '=': out += "\\u003d"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older script
          // engines treat as line ends inside a literal. The length test in the condition keeps a
          // sequence cut off at the end from being read past.
          out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes; the loop's own step passes the first.
          i += 2;
        } else {
          // Other bytes, the parts of multi-byte UTF-8 characters among them, pass unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

Result<std::string> DocsPage(const json::Value& document) {
  auto spec = json::Encode(document);
  if (!spec) return Fail(spec.error().Wrap("Failed to marshal the OpenAPI to JSON"));
  std::string page = kDocsTemplate;
  const std::string marker = "{{.Spec}}";
  auto pos = page.find(marker);
  if (pos == std::string::npos) return Fail(Error::New("template has no Spec").Wrap("Failed to parse the html template"));
  // Replaces one place by position and does not search again, so a document that itself contains
  // the marker text is left intact.
  page.replace(pos, marker.size(), JSStringEscape(*spec));
  return page;
}

}  // namespace cord::http
