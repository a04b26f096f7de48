// Text from and for the outside: server text made fit for a person or a
// JSON document, URLs and their parts, the hex address of the command line.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "KXSys.h"
#include "utils.h"

namespace utils {

namespace {

constexpr size_t kMaxUrlHexDigits = 8192;
constexpr unsigned int kUrlBufferSize = 4096;

}  // namespace

std::string urlDecoded(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto digit = [&](size_t at) {
      const char c = at < path.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(path[at]))) : 'x';
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (path[i] == '%' && digit(i + 1) >= 0 && digit(i + 2) >= 0) {
      out += static_cast<char>(digit(i + 1) * 16 + digit(i + 2));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string fileNameProblem(const std::string& name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it is no file name";
  for (const char c : name) {
    if (c == '/') return "it holds a /";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "it holds a control character";
  }
  return std::string();
}

std::string urlSegment(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((std::isalnum(u) != 0 && u < 0x80) || (u != 0 && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr)) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

namespace {
// Length of the well-formed UTF-8 sequence at text[i] (overlong forms,
// surrogates and code points past U+10FFFF are not), or 0.
size_t utf8Length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    lo = c == 0xe0 ? 0xa0 : 0x80;
    hi = c == 0xed ? 0x9f : 0xbf;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    lo = c == 0xf0 ? 0x90 : 0x80;
    hi = c == 0xf4 ? 0x8f : 0xbf;
  }
  if (n == 0 || i + n > text.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  }
  return n;
}
}  // namespace

std::string logText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t n = std::min(text.size(), kLogTextMax);
  out.reserve(n + 8);
  size_t i = 0;
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t len = utf8Length(text, i);
               len == 0 || (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) {
      // Not UTF-8, or a C1 control (U+0080-U+009F; U+009B starts a terminal
      // escape): byte by byte, so that the result is valid UTF-8 for a JSON
      // document and inert on a terminal.
      escape(c);
      if (len == 2) escape(static_cast<unsigned char>(text[++i]));
    } else if (i + len > n) {
      break;  // cut before a character rather than through it
    } else {
      out.append(text, i, len);
      i += len - 1;
    }
    ++i;
  }
  if (text.size() > i) out += "...";
  return out;
}

std::string logUrl(const std::string& url) {
  // scheme://user:password@host/...: the credentials end at the last '@'
  // before the path.
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return logText(url);
  const size_t hostStart = scheme + 3;
  const size_t pathStart = std::min(url.find_first_of("/?#", hostStart), url.size());
  const size_t at = url.rfind('@', pathStart == 0 ? 0 : pathStart - 1);
  if (at == std::string::npos || at < hostStart) return logText(url);
  return logText(url.substr(0, hostStart) + "***" + url.substr(at));
}

std::string decodeURL(const std::string& hex) {
  size_t n = std::strlen(hex.c_str());
  if (n > kMaxUrlHexDigits) n = kMaxUrlHexDigits;
  unsigned char buffer[kUrlBufferSize + 1] = {};
  KXSys::convertHexStrNullToBin(reinterpret_cast<const unsigned char*>(hex.c_str()), static_cast<unsigned int>(n),
                                buffer, kUrlBufferSize);
  return std::string(reinterpret_cast<const char*>(buffer));
}

int getContentLength(const std::map<std::string, std::string>& headers, unsigned long long& size) {
  auto it = headers.find("content-length");
  if (it == headers.end()) it = headers.find("Content-Length");
  if (it == headers.end()) return -1;
  size = std::stoull(std::string(it->second.c_str()), nullptr, 10);
  return 0;
}

std::string lowerCase(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace utils
