// Finds one key's value in a configuration document without building the document.
#pragma once

#include <string_view>
#include <vector>

namespace cordtier {

// The deepest nesting that any reader of a document takes, this scanner and the full parser alike.
inline constexpr int kMaxJsonDepth = 512;

enum class ScanResult {
  kFound,     // span holds the value's text
  kAbsent,    // the document is valid and has no value at the path
  kUnsure,    // not plain JSON this scanner vouches for: let the full parser decide
};

// path: member names from the root, as the full tree would be walked; where a member name
// repeats, the later value wins, as in the tree. Anything unusual (escaped names on the path,
// a byte-order mark, deep nesting, numbers beyond a double) is left to the full parser.
ScanResult ScanForKey(std::string_view text, const std::vector<std::string_view>& path,
                      std::string_view& span);

}  // namespace cordtier
