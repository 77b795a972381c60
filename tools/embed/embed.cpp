// Build-time tool: writes a C++ source holding a file gzip-compressed and base64-encoded in
// string pieces. Usage: embed INPUT OUTPUT.cpp SYMBOL
#include <fstream>
#include <iostream>
#include <sstream>

#include "lib/http/swagger.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed INPUT OUTPUT.cpp SYMBOL\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "embed: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto zipped = cord::http::Gzip(ss.str());
  if (!zipped) {
    std::cerr << "embed: " << zipped.error().Short() << "\n";
    return 1;
  }
  std::string b64 = cord::http::Base64Encode(*zipped);
  std::ostringstream out;
  out << "// Generated from " << argv[1] << "; do not edit.\n#include <cstddef>\n\n";
  out << "extern const char* const " << argv[3] << "[];\nextern const size_t " << argv[3] << "Count;\n\n";
  out << "const char* const " << argv[3] << "[] = {\n";
  size_t pieces = 0;
  for (size_t i = 0; i < b64.size(); i += 80, pieces++) out << "    \"" << b64.substr(i, 80) << "\",\n";
  out << "};\nconst size_t " << argv[3] << "Count = " << pieces << ";\n";
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o << out.str();
  return o ? 0 : 1;
}
