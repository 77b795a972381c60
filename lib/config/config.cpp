/*
 * Fills a program's flags from the environment and a configuration file, and opens its log file.
 * ParseText picks a parser by file extension, and each parser reduces its format to one flat map
 * from lower-case keys to plain text, with nesting written as dots: a "Dir" inside "Log" becomes
 * "log.dir". LoadConfig reads the whole file first and then walks the flags, asking the
 * environment before that map, and lets each flag parse its own text. Failures travel as Result;
 * what the YAML and TOML libraries throw is caught in ParseYaml and ParseToml.
 */
#include "lib/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "lib/log/log.h"

namespace cord::config {

namespace {

// The cast to unsigned char is required: tolower is undefined for negative values, which plain
// char can give for bytes above 127.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  // For text of blanks alone b runs up to e, and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Removes one pair of matching quotes and leaves escapes inside as they are. The size check keeps
// a lone quote, which is both front and back, from counting as a pair.
std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Plain text of a JSON value: numbers in decimal without exponent, strings verbatim.
std::string JsonPlain(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string: return v.get<std::string>();
    case json::Value::value_t::number_float: {
      double d = v.get<double>();
      char buf[64];
      // Without a precision to_chars writes the shortest digits that read back as the same number,
      // and the fixed format keeps out the exponent: 2.50 gives "2.5" and 1e6 gives "1000000",
      // which an integer flag can parse.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case json::Value::value_t::null: return "";
    default: {
      // other kinds keep their JSON text
      auto s = json::Encode(v);
      return s ? *s : std::string();
    }
  }
}

// Nulls leave no entry, so a flag set to null in the file keeps its value as if the key were
// absent. Keys that differ only in case fall together, and the one visited last wins.
void FlattenJson(const json::Value& obj, const std::string& prefix, Values& out) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string key = prefix + Lower(it.key());
    if (it->is_object()) {
      FlattenJson(*it, key + ".", out);
    } else if (!it->is_null()) {
      out[key] = JsonPlain(*it);
    }
  }
}

Result<Values> ParseJson(const std::string& text) {
  auto decoded = json::Decode(text);
  if (!decoded) return Fail(decoded.error());
  const json::Value& v = *decoded;
  Values out;
  if (!v.is_object()) return Fail("the document is not an object");
  FlattenJson(v, "", out);
  return out;
}

// A null value matches none of the three branches and leaves no entry. A key that is itself a list
// or map makes as<std::string> throw, which ParseYaml turns into an error.
void FlattenYaml(const YAML::Node& node, const std::string& prefix, Values& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string key = prefix + Lower(it->first.as<std::string>());
    const YAML::Node& v = it->second;
    if (v.IsMap()) {
      FlattenYaml(v, key + ".", out);
    } else if (v.IsScalar()) {
      // The scalar's text as written, without a guess at its type; the flag that receives it
      // decides whether it is valid.
      out[key] = v.Scalar();
    } else if (v.IsSequence()) {
      // Flow style keeps a list on one line, as in "[a, b]", whichever way the file wrote it.
      YAML::Emitter em;
      em << YAML::Flow << v;
      out[key] = em.c_str();
    }
  }
}

Result<Values> ParseYaml(const std::string& text) {
  Values out;
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document, or one with comments alone, loads as null and means no settings rather
    // than an error.
    if (root.IsNull()) return out;
    if (!root.IsMap()) return Fail("the document is not a mapping");
    FlattenYaml(root, "", out);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  return out;
}

void FlattenToml(const toml::table& t, const std::string& prefix, Values& out) {
  for (auto&& [k, node] : t) {
    std::string key = prefix + Lower(std::string(k.str()));
    if (auto* sub = node.as_table()) {
      FlattenToml(*sub, key + ".", out);
    } else if (auto* s = node.as_string()) {
      out[key] = s->get();
    } else if (auto* i = node.as_integer()) {
      out[key] = std::to_string(i->get());
    } else if (auto* f = node.as_floating_point()) {
      // Goes through JsonPlain so that a float has the same text whether it came from JSON or
      // TOML.
      out[key] = JsonPlain(json::Value(f->get()));
    } else if (auto* b = node.as_boolean()) {
      out[key] = b->get() ? "true" : "false";
    } else if (auto* arr = node.as_array()) {
      // An array keeps its TOML text as one value, as lists do in the other parsers; its elements
      // get no keys of their own.
      std::ostringstream os;
      os << *arr;
      out[key] = os.str();
    } else {
      out[key] = "";
    }
  }
}

Result<Values> ParseToml(const std::string& text) {
  Values out;
  try {
    toml::table t = toml::parse(text);
    FlattenToml(t, "", out);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                            e.source().begin.column));
  }
  return out;
}

// key = value lines: HCL attributes (strings, numbers, booleans), with #, // and /* */ comments.
Result<Values> ParseHcl(const std::string& text) {
  Values out;
  // Holds the text without block comments. Their line feeds are kept, so n below still counts the
  // lines of the original file and the error messages point to the right one.
  std::string stripped;
  // Remove block comments first; line comments are cut per line below.
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "/*") == 0) {
      size_t e = text.find("*/", i + 2);
      if (e == std::string::npos) return Fail("unterminated comment");
      for (size_t k = i; k < e + 2; k++) {
        if (text[k] == '\n') stripped += '\n';
      }
      i = e + 2;
    } else {
      stripped += text[i++];
    }
  }
  std::istringstream in(stripped);
  std::string line;
  int n = 0;
  // The names of the blocks open at the current line, outermost first. A "}" on its own line
  // closes the last of them.
  std::vector<std::string> blocks;
  while (std::getline(in, line)) {
    n++;
    // Cut comments outside quotes.
    bool q = false;
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) q = !q;
      if (!q && (line[i] == '#' || line.compare(i, 2, "//") == 0)) {
        line.resize(i);
        break;
      }
    }
    std::string t = Trim(line);
    if (t.empty()) continue;
    if (t == "}") {
      if (blocks.empty()) return Fail(fmt::format("line {}: unexpected '}}'", n));
      blocks.pop_back();
      continue;
    }
    if (t.back() == '{') {
      std::string name = Unquote(Trim(t.substr(0, t.size() - 1)));
      // Accepts both "log {" and "log = {": in the second form the text before the brace is "log
      // =", which is cut at the equals sign.
      if (auto eq = name.find('='); eq != std::string::npos) name = Trim(name.substr(0, eq));
      blocks.push_back(Lower(Unquote(name)));
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) return Fail(fmt::format("line {}: expected key = value", n));
    std::string key = Lower(Unquote(Trim(t.substr(0, eq))));
    std::string val = Trim(t.substr(eq + 1));
    if (key.empty() || val.empty()) return Fail(fmt::format("line {}: expected key = value", n));
    if (val.front() == '"') {
      if (val.size() < 2 || val.back() != '"') return Fail(fmt::format("line {}: unterminated string", n));
      // A quoted value is decoded as a JSON string, which resolves escapes such as \n and \".
      // Unquoted values, such as numbers and booleans, skip this and stay as written.
      auto decoded = json::DecodeFirst(val);
      if (!decoded || !decoded->is_string()) return Fail(fmt::format("line {}: invalid string", n));
      val = decoded->get<std::string>();
    }
    std::string full;
    // With the blocks a and b open, the key c is stored as "a.b.c".
    for (auto& b : blocks) full += b + ".";
    out[full + key] = val;
  }
  if (!blocks.empty()) return Fail("unclosed block");
  return out;
}

// INI: keys before any section and in [default] are top-level; others are "section.key".
Result<Values> ParseIni(const std::string& text) {
  Values out;
  std::istringstream in(text);
  std::string line, section;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      // The line must end with the bracket, so a comment after a section header is refused.
      if (t.back() != ']') return Fail(fmt::format("line {}: unclosed section: {}", n, t));
      section = Lower(Trim(t.substr(1, t.size() - 2)));
      // An empty section name stands for the top level, so a [default] that follows another
      // section leads back to plain keys.
      if (section == "default") section.clear();
      continue;
    }
    auto sep = t.find_first_of("=:");
    if (sep == std::string::npos) return Fail(fmt::format("line {}: key-value delimiter not found: {}", n, t));
    std::string key = Lower(Trim(t.substr(0, sep)));
    std::string val = Unquote(Trim(t.substr(sep + 1)));
    out[section.empty() ? key : section + "." + key] = val;
  }
  return out;
}

// Java properties: key=value, key: value or key value; # and ! comments; backslash escapes
// and line continuations.
Result<Values> ParseProperties(const std::string& text) {
  Values out;
  std::istringstream in(text);
  std::string raw, logical;
  // Resolves the backslash escapes of one key or value. A backslash before a character without a
  // special meaning is dropped, so "\=" gives "=", and one at the very end of the text is kept.
  auto unescape = [](const std::string& s) -> Result<std::string> {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] != '\\' || i + 1 >= s.size()) {
        o += s[i];
        continue;
      }
      char c = s[++i];
      switch (c) {
        case 't': o += '\t'; break;
        case 'n': o += '\n'; break;
        case 'r': o += '\r'; break;
        case 'f': o += '\f'; break;
        case 'u': {
          // Here i is at the "u", and the four digits must lie at i + 1 to i + 4; the check keeps
          // the loop below from reading past the end.
          if (i + 4 >= s.size()) return Fail("invalid unicode escape");
          unsigned cp = 0;
          for (int k = 1; k <= 4; k++) {
            char h = s[i + static_cast<size_t>(k)];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
            else return Fail("invalid unicode escape");
          }
          i += 4;
          if (cp < 0x80) {
            o += static_cast<char>(cp);
          } else if (cp < 0x800) {
            o += static_cast<char>(0xc0 | (cp >> 6));
            o += static_cast<char>(0x80 | (cp & 0x3f));
          } else {
            o += static_cast<char>(0xe0 | (cp >> 12));
            o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            o += static_cast<char>(0x80 | (cp & 0x3f));
          }
          break;
        }
        default: o += c;
      }
    }
    return o;
  };
  // True while the previous line asked to be continued. The next line is then data even when it is
  // blank or starts with # or !, so the comment test is skipped for it.
  bool cont = false;
  while (std::getline(in, raw)) {
    std::string t = Trim(raw);
    if (!cont && (t.empty() || t[0] == '#' || t[0] == '!')) continue;
    // An odd number of trailing backslashes continues the line.
    size_t bs = 0;
    while (bs < t.size() && t[t.size() - 1 - bs] == '\\') bs++;
    // Backslashes at the end pair up as escaped ones, and only an unpaired one continues the line.
    // "a=b\" followed by "c" gives "a=bc", while "a=b\\" is complete and ends in one backslash.
    if (bs % 2 == 1) {
      logical += t.substr(0, t.size() - 1);
      cont = true;
      continue;
    }
    logical += t;
    cont = false;
    // The separator is looked for before escapes are resolved, since an escaped one belongs to the
    // key: "a\=b=c" splits at the second equals sign into the key "a=b" and the value "c".
    size_t sep = std::string::npos;
    for (size_t i = 0; i < logical.size(); i++) {
      if (logical[i] == '\\') {
        i++;
        continue;
      }
      if (logical[i] == '=' || logical[i] == ':' || std::isspace(static_cast<unsigned char>(logical[i]))) {
        sep = i;
        break;
      }
    }
    std::string key = sep == std::string::npos ? logical : logical.substr(0, sep);
    std::string val;
    if (sep != std::string::npos) {
      // Skips blanks, at most one "=" or ":", and blanks again. So "k v", "k=v" and "k : v" all
      // give "v", and a second "=" stays in the value.
      size_t v = sep;
      while (v < logical.size() && std::isspace(static_cast<unsigned char>(logical[v]))) v++;
      if (v < logical.size() && (logical[v] == '=' || logical[v] == ':')) v++;
      while (v < logical.size() && std::isspace(static_cast<unsigned char>(logical[v]))) v++;
      val = logical.substr(v);
    }
    auto k = unescape(key);
    auto vv = unescape(val);
    if (!k) return Fail(k.error());
    if (!vv) return Fail(vv.error());
    out[Lower(*k)] = *vv;
    logical.clear();
  }
  return out;
}

// dotenv: KEY=VALUE lines, optional "export ", quoted values, # comments.
Result<Values> ParseDotenv(const std::string& text) {
  Values out;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The prefix has 7 characters including its blank, so a variable whose name merely begins with
    // "export" is left whole.
    if (t.rfind("export ", 0) == 0) t = Trim(t.substr(7));
    auto eq = t.find('=');
    if (eq == std::string::npos) return Fail(fmt::format("line {}: unexpected character in variable name: {}", n, t));
    std::string key = Trim(t.substr(0, eq));
    std::string val = Trim(t.substr(eq + 1));
    if (key.empty()) return Fail(fmt::format("line {}: zero length variable name", n));
    if (!val.empty() && (val[0] == '"' || val[0] == '\'')) {
      char q = val[0];
      // Looks for the closing quote, passing over those behind a backslash in double quotes. Text
      // after the closing quote, such as a comment, is ignored.
      auto end = val.find(q, 1);
      while (q == '"' && end != std::string::npos && val[end - 1] == '\\') end = val.find(q, end + 1);
      if (end == std::string::npos) return Fail(fmt::format("line {}: unterminated quoted value", n));
      std::string inner = val.substr(1, end - 1);
      // Escapes count only inside double quotes; single-quoted text is taken literally. Apart from
      // n, t and r, an escaped character stands for itself.
      if (q == '"') {
        std::string o;
        for (size_t i = 0; i < inner.size(); i++) {
          if (inner[i] == '\\' && i + 1 < inner.size()) {
            char c = inner[++i];
            o += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
          } else {
            o += inner[i];
          }
        }
        inner = o;
      }
      val = inner;
    } else if (auto hash = val.find(" #"); hash != std::string::npos) {
      val = Trim(val.substr(0, hash));
    }
    out[Lower(key)] = val;
  }
  return out;
}

std::string Extension(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot in a directory name does not count: "/etc/conf.d/app" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

// The extensions ReadFile lets through, compared with their case. The list must agree with the
// branches of ParseText: a format added there alone would still be refused by ReadFile.
const char* const kFormats[] = {"yml", "yaml", "json", "toml", "hcl", "tfvars", "ini",
                                "properties", "props", "prop", "env", "dotenv"};

}  // namespace

Result<Values> ParseText(const std::string& ext, const std::string& text) {
  Result<Values> r;
  if (ext == "yml" || ext == "yaml") {
    r = ParseYaml(text);
  } else if (ext == "json") {
    r = ParseJson(text);
  } else if (ext == "toml") {
    r = ParseToml(text);
  } else if (ext == "hcl" || ext == "tfvars") {
    r = ParseHcl(text);
  } else if (ext == "ini") {
    r = ParseIni(text);
  } else if (ext == "properties" || ext == "props" || ext == "prop") {
    r = ParseProperties(text);
  } else if (ext == "env" || ext == "dotenv") {
    r = ParseDotenv(text);
  } else {
    return Fail(fmt::format("Unsupported Config Type {}", cli::Quote(ext)));
  }
  if (!r) return Fail(r.error().Wrap("While parsing config"));
  return r;
}

// An empty optional means that the file does not exist, which is no error: the settings then come
// from elsewhere. Other read failures and bad content are errors. The extension is checked before
// the file is opened, so an unsupported one fails even when there is no such file.
Result<std::optional<Values>> ReadFile(const std::string& path) {
  if (path.empty()) return Fail(Error::System("Config File \"config\" Not Found in \"[]\""));
  std::string ext = Extension(path);
  if (std::find(std::begin(kFormats), std::end(kFormats), ext) == std::end(kFormats)) {
    return Fail(fmt::format("Unsupported Config Type {}", cli::Quote(ext)));
  }
  auto text = fs::ReadFile(path);
  if (!text) {
    if (text.error().Errnum() == ENOENT) return std::optional<Values>();
    return Fail(text.error());
  }
  auto v = ParseText(ext, *text);
  if (!v) return Fail(v.error());
  return std::optional<Values>(std::move(*v));
}

// The file name without its directory and last extension: "/etc/cordhost.yml" gives "cordhost".
std::string EnvPrefix(const std::string& path) {
  std::string base = path;
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
  return Lower(base);
}

// With the prefix "cordhost" the flag "log-dir" is read from CORDHOST_LOG_DIR. An empty prefix
// adds no underscore.
std::string EnvName(const std::string& prefix, const std::string& flag) {
  std::string name = prefix.empty() ? flag : prefix + "_" + flag;
  for (auto& c : name) {
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

// Must run after the command line was parsed, as it relies on each flag's changed mark. Stops at
// the first value that a flag rejects; flags set before it keep their new values. Keys in the file
// that match no flag are ignored without a message.
Result<void> LoadConfig(const std::string& path, cli::FlagSet& flags) {
  auto file = ReadFile(path);
  if (!file) return Fail(file.error().Wrap(fmt::format("Failed to load config file {}", path)));
  std::string prefix = EnvPrefix(path);
  for (cli::Flag* f : flags.Sorted()) {
    // help and version are answered before any settings are read.
    if (f->changed || f->name == "help" || f->name == "version") continue;
    std::optional<std::string> value;
    const char* env = std::getenv(EnvName(prefix, f->name).c_str());
    // A variable set to the empty string counts as unset, so the file is still asked.
    if (env != nullptr && *env != '\0') {
      value = env;
    } else if (*file) {
      auto it = (*file)->find(Lower(f->name));
      if (it != (*file)->end()) value = it->second;
    }
    if (!value) continue;
    // The kind lets the caller tell a value refused by its flag from a file that could not be
    // loaded, as the two are reported differently.
    if (auto r = flags.Set(f->name, *value); !r) return Fail(std::move(r.error()).WithKind(ErrorKind::kInvalidSetting));
  }
  return {};
}

// Creates the directory when needed, opens the log file in it and directs logging to standard
// output and that file. The returned descriptor is the one logging writes to, so it must stay open
// while logging uses it.
Result<int> SetupLogging(const std::string& dir, const std::string& name) {
  if (auto made = fs::MkdirAll(dir, 0755); !made) {
    return Fail(std::move(made.error()).Wrap(fmt::format("Failed to create log directory {}", dir)));
  }
  std::string file = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
  // O_APPEND keeps the lines of earlier runs and puts each write at the current end of the file;
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, because building the message allocates memory and may change errno.
    int err = errno;
    return Fail(Error::Errno(err, "open " + file).Wrap(fmt::format("Failed to open log file {}", file)));
  }
  log::ToStdoutAndFile(fd);
  return fd;
}

}  // namespace cord::config
