#include "utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "KXHash.h"
#include "KXLog.h"
#include "KXSys.h"
#include "ShellCommand.h"
#include "osal_file.h"
#include "osal_sysinfo.h"

namespace utils {

namespace {
constexpr size_t kMaxUrlHexDigits = 8192;
constexpr unsigned int kUrlBufferSize = 4096;
constexpr size_t kSysInfoBufferSize = 1025;

// The JSON library converts a float to int with a plain cast, which is
// undefined beyond int's range ("os": 1e70 in a served file). Such a value is
// refused like a wrong type; in-range floats still truncate as before.
int32_t toInt32(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d > -2147483649.0 && d < 2147483648.0)) {
      throw std::out_of_range(std::string("number out of range for key '") + key + "'");
    }
  }
  return v.get<int32_t>();
}

// Links followed while one path is examined, as the kernel allows.
constexpr int kMaxLinks = 40;

bool isOursOrRoots(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Walks path from the root one component at a time, following a link only
// when root or we own it, and leaves in *real the directory reached.
std::string walkDirectories(const std::string& path, std::string* real, int* links) {
  std::string at = "/";
  std::vector<std::string> parts;
  boost::algorithm::split(parts, path, boost::algorithm::is_any_of("/"));
  for (size_t i = 0; i <= parts.size(); ++i) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) return at + " cannot be examined (" + std::strerror(errno) + ")";
    if (S_ISLNK(st.st_mode)) {
      if (!isOursOrRoots(st.st_uid)) return at + " is a link owned by another user";
      if (++*links > kMaxLinks) return at + " is one link too many";
      std::string target(4096, '\0');
      const ssize_t n = readlink(at.c_str(), &target[0], target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return at + " cannot be read as a link";
      target.resize(static_cast<size_t>(n));
      if (target[0] != '/') target.insert(0, at, 0, at.rfind('/') + 1);
      std::string problem = walkDirectories(target, &at, links);
      if (!problem.empty()) return problem;
      if (lstat(at.c_str(), &st) != 0) return at + " cannot be examined (" + std::strerror(errno) + ")";
    }
    if (!S_ISDIR(st.st_mode)) return at + " is not a directory";
    if (!isOursOrRoots(st.st_uid)) return at + " is owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return at + " is writable by others without the sticky bit";
    }
    if (i == parts.size()) break;
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.size() > 1 ? at.substr(0, std::max<size_t>(at.rfind('/'), 1)) : at;
    } else {
      at += (at.size() > 1 ? "/" : "") + part;
    }
  }
  *real = at;
  return std::string();
}

}  // namespace

void from_json(const nlohmann::json& j, AgentSetupDef& d) {
  d.name = j.at("name").get<std::string>();
  d.path = j.at("path").get<std::string>();
  d.setup = j.at("setup").get<std::string>();
  d.version = j.at("version").get<std::string>();
  d.hash = j.at("hash").get<std::string>();
  d.os = toInt32(j, "os");
  d.arch = toInt32(j, "arch");
  d.enable = j.at("enable").get<bool>();
}

bool checkAdmin() { return getuid() == 0; }

std::string getArch() {
  char osName[kSysInfoBufferSize] = {};
  char machine[kSysInfoBufferSize] = {};
  unsigned int kind = 0;
  getsysinfo(osName, machine, &kind);
  return machine;
}

AgentArch stringToAgentArch(const std::string& s) {
  if (s == "amd64" || s == "x64" || s == "x86_64") return X64;
  if (s == "arm64" || s == "aarch64") return Arm64;
  if (s == "x86") return X86;
  if (s == "arm" || s == "aarch32") return Arm;
  if (s.find("armv7") != std::string::npos) return Arm;
  return Unknown;
}

const char* agentArchToString(int arch) {
  switch (arch) {
    case X64:
      return "amd64";
    case Arm64:
      return "arm64";
    case X86:
      return "x86";
    case Arm:
      return "arm";
    default:
      return "none";
  }
}

AgentDistrib stringToAgentDistrib(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  const std::string ext = dot == std::string::npos ? fileName : fileName.substr(dot + 1);
  if (ext == "exe") return Exe;
  if (ext == "deb") return Deb;
  if (ext == "rpm") return Rpm;
  if (ext == "dmg") return Dmg;
  if (ext == "pkg") return Pkg;
  if (ext == "spk") return Spk;
  return None;
}

const char* agentDistribToString(AgentDistrib d) {
  switch (d) {
    case Deb:
      return "deb";
    case Rpm:
      return "rpm";
    case Exe:
      return "exe";
    case Pkg:
      return "pkg";
    case Dmg:
      return "dmg";
    case Spk:
      return "spk";
    default:
      return "None";
  }
}

const char* agentOSToString(int os) {
  switch (os) {
    case Windows:
      return "Windows";
    case Macosx:
      return "Macosx";
    case Linux:
      return "Linux";
    default:
      return "Unkown";
  }
}

const char* agentOSWord(int os) {
  switch (os) {
    case Windows:
      return "windows";
    case Macosx:
      return "macos";
    case Linux:
      return "linux";
    default:
      return "";
  }
}

bool isDebian() {
  struct stat st {};
  return stat("/usr/bin/dpkg", &st) == 0;
}

bool isSyno() { return false; }

std::string getTempDir() {
  try {
    std::string dir = boost::filesystem::temp_directory_path().string();
    const std::string problem = directoryProblem(dir);
    if (problem.empty()) return dir;
    reportRefusal("getTempDir Error: " + logText(dir) + ": " + logText(problem));
  } catch (const std::exception& e) {
    KXLOG(KXLM_ROOT, KXLL_ERR, "getTempDir Error: " << e.what());
  }
  return std::string();
}

std::string directoryProblem(const std::string& dir) {
  std::string path = dir;
  if (path.empty() || path[0] != '/') {
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) return "the working directory cannot be examined";
    path = std::string(cwd) + "/" + path;
  }
  std::string real;
  int links = 0;
  return walkDirectories(path, &real, &links);
}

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

std::string replaceFile(const std::string& path, const std::string& text) {
  const std::string fresh = path + "." + std::to_string(getpid());
  int fd = -1;
  if (osal_openOwned(fresh.c_str(), O_TRUNC, &fd, nullptr, 0600) != 0) return "cannot create " + fresh;
  // On the disk before it takes the old one's name: after a crash the path
  // holds the old content or the new, never an empty file.
  const bool written = osal_writeFix(fd, text.data(), static_cast<unsigned int>(text.size())) == 0 && fsync(fd) == 0;
  const bool closed = osal_close(fd) == 0;
  if (!written || !closed || rename(fresh.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(fresh.c_str());
    return "cannot write " + path + " (" + why + ")";
  }
  // And the rename itself, which lives in the directory.
  const std::string dir = path.substr(0, path.find_last_of('/') + 1);
  const int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dirFd >= 0 && fsync(dirFd) == 0;
  const int err = errno;
  if (dirFd >= 0) close(dirFd);
  if (!synced) return "cannot sync the directory of " + path + " (" + std::strerror(err) + ")";
  return std::string();
}

unsigned long long freeSpace(const std::string& dir) {
  struct statvfs fs {};
  if (statvfs(dir.c_str(), &fs) != 0) return 0;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

void reportRefusal(const std::string& text) {
  KXLOG(KXLM_ROOT, KXLL_ERR, text);
  std::cerr << text << std::endl;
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
    } else if (const size_t len = utf8Length(text, i); len == 0 || (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) {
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

std::string computeMD5(const std::string& path) {
  unsigned char hex[33] = {};
  KXHashMD5::computeFileHexHash(reinterpret_cast<const unsigned char*>(path.c_str()), hex);
  return lowerCase(reinterpret_cast<const char*>(hex));
}

std::string lowerCase(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Version getSetupVersion(const std::string& /*path*/) { return Version(); }

int parseAttachOutput(const std::vector<std::string>& lines, const std::string& packageName, std::string& device,
                      std::string& pkgPath) {
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    boost::algorithm::split(fields, line, boost::algorithm::is_any_of("\t"));
    for (const std::string& field : fields) {
      // hdiutil pads its columns with blanks; a volume name may hold blanks
      // too, so fields are split at tabs only.
      if (field.find("/dev/") != std::string::npos) {
        device = boost::algorithm::trim_copy(field);
        KXLOG(KXLM_ROOT, KXLL_DBG, "Mounted device is " << device);
      }
      if (field.find("/Volumes/") != std::string::npos) {
        pkgPath = boost::algorithm::trim_copy(field) + "/" + packageName + ".pkg";
        KXLOG(KXLM_ROOT, KXLL_DBG, "PKG path is " << pkgPath);
      }
    }
  }
  return device.empty() || pkgPath.empty() ? -1 : 0;
}

int mountAndGetPkgPath(const std::string& packageName, const std::string& imagePath, std::string& device,
                       std::string& pkgPath) {
  try {
    std::string cmd = ShellCommand("hdiutil").word("attach").arg(imagePath).word("-nobrowse").text();
    std::vector<std::string> lines;
    const int r = exec(cmd, lines);
    if (r != 0) return r;
    const int found = parseAttachOutput(lines, packageName, device, pkgPath);
    if (found != 0) return found;
    // The device and the volume's name come from inside the served image and
    // go into the detach and installer lines: see that they can, now, while
    // the image can still be detached without a shell.
    try {
      (void)ShellCommand::bare(device);
      (void)ShellCommand::doubleQuoted(pkgPath);
      return 0;
    } catch (const ShellCommand::Refused& e) {
      KXLOG(KXLM_ROOT, KXLL_ERR, "mountAndGetPkgPath Error: " << e.what());
      runProgram({"hdiutil", "detach", device});
      device.clear();
      pkgPath.clear();
      return -1;
    }
  } catch (const std::exception& e) {
    KXLOG(KXLM_ROOT, KXLL_ERR, "mountAndGetPkgPath Error: " << logText(e.what()));
    return -1;
  }
}

int unmount(const std::string& device) {
  try {
    return runShell(ShellCommand("hdiutil").word("detach").arg(device).text());
  } catch (const ShellCommand::Refused&) {
    // Checked when the image was attached; a device that cannot be written
    // into the line is detached without a shell.
    return runProgram({"hdiutil", "detach", device});
  }
}

}  // namespace utils
