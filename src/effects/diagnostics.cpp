#include "effects/diagnostics.hpp"

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace tdr::effects {

namespace {

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// What the user's text leaves open or defines, found by a light lexer that
// knows comments, strings, preprocessor lines and braces; lines are counted
// as the compiler counts them (LF, CR LF or a lone CR end a line).
struct Scan {
  std::vector<std::size_t> open_ifs;     // lines of #if, #ifdef, #ifndef without #endif
  std::vector<std::size_t> open_braces;  // lines of '{' without '}'
  std::vector<std::pair<std::string, std::size_t>> defines;  // macro names and their lines
  std::set<std::string> functions;       // names followed by '(' outside any braces
  std::size_t last_line = 1;             // the text's last line (a final line break opens none)
};

Scan scan(std::string_view t) {
  Scan s;
  std::size_t line = 1;
  bool line_start = true;  // nothing but blanks since the line began
  const std::size_t n = t.size();
  std::size_t i = 0;
  // Past the line break at i (if any); true when there was one.
  const auto line_break = [&](std::size_t& k) {
    if (k < n && t[k] == '\r') {
      k += (k + 1 < n && t[k + 1] == '\n') ? 2 : 1;
    } else if (k < n && t[k] == '\n') {
      ++k;
    } else {
      return false;
    }
    ++line;
    return true;
  };
  const auto identifier = [&](std::size_t& k) {
    const std::size_t start = k;
    while (k < n && ident_char(t[k])) ++k;
    return std::string(t.substr(start, k - start));
  };
  const auto blanks = [&](std::size_t& k) {
    while (k < n && (t[k] == ' ' || t[k] == '\t')) ++k;
  };
  while (i < n) {
    const char c = t[i];
    if (line_break(i)) {
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && t[i + 1] == '/') {
      while (i < n && t[i] != '\n' && t[i] != '\r') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      i += 2;
      while (i < n && !(t[i] == '*' && i + 1 < n && t[i + 1] == '/')) {
        if (!line_break(i)) ++i;
      }
      i = i < n ? i + 2 : n;
      continue;
    }
    if (c == '#' && line_start) {
      const std::size_t at = line;
      ++i;
      blanks(i);
      const std::string directive = identifier(i);
      if (directive == "if" || directive == "ifdef" || directive == "ifndef") {
        s.open_ifs.push_back(at);
      } else if (directive == "endif") {
        if (!s.open_ifs.empty()) s.open_ifs.pop_back();
      } else if (directive == "define") {
        blanks(i);
        if (i < n && ident_start(t[i])) s.defines.emplace_back(identifier(i), at);
      }
      // The rest of the directive, with its continued lines, is not code.
      while (i < n) {
        if (t[i] == '\\') {
          std::size_t k = i + 1;
          if (line_break(k)) {
            i = k;
            continue;
          }
        }
        if (t[i] == '\n' || t[i] == '\r') break;
        ++i;
      }
      continue;
    }
    line_start = false;
    if (c == '"' || c == '\'') {
      ++i;
      while (i < n && t[i] != c && t[i] != '\n' && t[i] != '\r') i += (t[i] == '\\' && i + 1 < n) ? 2 : 1;
      if (i < n && t[i] == c) ++i;
      continue;
    }
    if (ident_start(c)) {
      std::string name = identifier(i);
      std::size_t k = i;
      blanks(k);
      if (k < n && t[k] == '(' && s.open_braces.empty()) s.functions.insert(std::move(name));
      continue;
    }
    if (c >= '0' && c <= '9') {
      while (i < n && (ident_char(t[i]) || t[i] == '.')) ++i;
      continue;
    }
    if (c == '{') s.open_braces.push_back(line);
    if (c == '}' && !s.open_braces.empty()) s.open_braces.pop_back();
    ++i;
  }
  const bool ends_with_break = n > 0 && (t[n - 1] == '\n' || t[n - 1] == '\r');
  s.last_line = ends_with_break && line > 1 ? line - 1 : line;
  return s;
}

std::set<std::string> identifiers(std::string_view text) {
  std::set<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    if (!ident_start(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && ident_char(text[i])) ++i;
    out.emplace(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1));
  }
  return out;
}

bool names_file(std::string_view line, std::string_view file) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line.size() > file.size() && line.substr(0, file.size()) == file &&
         (line[file.size()] == ':' || line[file.size()] == '(');
}

std::string at(std::string_view file, std::size_t line, std::string_view text) {
  return std::string(file) + ":" + std::to_string(line) + ": error: " + std::string(text);
}

}  // namespace

std::string_view without_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

std::string author_message(std::string_view raw, Stage stage, std::string_view user, std::string_view wrapper) {
  const bool vertex = stage == Stage::Vertex;
  const std::string_view file = vertex ? "vertex.hlsl" : "pixel.hlsl";

  // The compiler already speaks of the user's lines: keep those, once each
  // (the rest follows from them: a parse that failed, a name in our files).
  std::vector<std::string_view> own;
  std::set<std::string_view> seen;
  for (std::string_view line : lines_of(raw)) {
    if (names_file(line, file) && seen.insert(line).second) own.push_back(line);
  }
  if (!own.empty()) {
    std::string out;
    for (std::string_view line : own) {
      out += line;
      out += '\n';
    }
    // Ends with a line break where the compiler's message does.
    if (raw.empty() || (raw.back() != '\n' && raw.back() != '\r')) out.pop_back();
    return out;
  }

  // Only an error the compiler places in our own texts can have its cause
  // in the user's; any other message (a limit met, a compiler that did not
  // start) is told as it is.
  if (raw.find("tdr_wrapper.hlsl") == std::string_view::npos && raw.find("tdr.hlsl") == std::string_view::npos) {
    return std::string(raw);
  }
  const Scan s = scan(user);
  if (!s.open_ifs.empty()) {
    return at(file, s.last_line,
              "unterminated #if: the block opened on line " + std::to_string(s.open_ifs.back()) + " has no #endif");
  }
  if (!s.open_braces.empty()) {
    return at(file, s.last_line,
              "unterminated block: the '{' on line " + std::to_string(s.open_braces.back()) + " is never closed");
  }
  const std::string_view function = vertex ? "vertex" : "pixel";
  const bool no_definition = raw.find("No function definition") != std::string_view::npos;
  const auto missing = [&] {
    std::string text = std::string(file) + ": error: the shader defines no `" + std::string(function) +
                       "` function; write `" +
                       (vertex ? "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)"
                               : "float4 pixel(VertexOutput input) : SV_Target") +
                       "`";
    if (s.functions.count("main")) text += " (rename `main` to `" + std::string(function) + "`)";
    return text;
  };
  if (!s.functions.count(std::string(function))) return missing();
  const std::set<std::string> ours = identifiers(wrapper);
  for (const auto& [name, line] : s.defines) {
    if (ours.count(name)) {
      return at(file, line, "the macro '" + name + "' redefines a name the shader's entry wrapper uses; "
                            "give the macro another name");
    }
  }
  if (no_definition) return missing();
  return std::string(raw);
}

}  // namespace tdr::effects
