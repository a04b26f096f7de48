#include "utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "KXHash.h"
#include "KXLog.h"
#include "KXSys.h"
#include "osal_sysinfo.h"

namespace utils {

namespace {
constexpr size_t kMaxUrlHexDigits = 8192;
constexpr unsigned int kUrlBufferSize = 4096;
constexpr size_t kSysInfoBufferSize = 1025;

bool isPlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("._+-@%,:=", c) != nullptr);
}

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

bool isPlainPath(const std::string& path) {
  return std::all_of(path.begin(), path.end(), [](char c) { return c == '/' || isPlainChar(c); });
}

// Nothing in text changes meaning between double quotes in sh, and no
// character in it could end the quotes or the line.
bool isQuotable(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || std::strchr("$`\"\\;&|<>'", c) != nullptr;
  });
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

bool isDebian() {
  struct stat st {};
  return stat("/usr/bin/dpkg", &st) == 0;
}

bool isSyno() { return false; }

std::string getTempDir() {
  try {
    std::string dir = boost::filesystem::temp_directory_path().string();
    const std::string problem = tempDirProblem(dir);
    if (problem.empty()) return dir;
    KXLOG(KXLM_ROOT, KXLL_ERR, "getTempDir Error: " << logText(dir) << ": " << problem);
  } catch (const std::exception& e) {
    KXLOG(KXLM_ROOT, KXLL_ERR, "getTempDir Error: " << e.what());
  }
  return std::string();
}

std::string tempDirProblem(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "writable by others without the sticky bit";
  }
  if (!isPlainPath(dir)) return "not a plain path";
  return std::string();
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), isPlainChar);
}

std::string logText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t n = std::min(text.size(), kLogTextMax);
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > n) out += "...";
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
    std::string cmd = std::string("hdiutil") + " attach " + imagePath + " -nobrowse";
    std::vector<std::string> lines;
    const int r = exec(cmd, lines);
    if (r != 0) return r;
    const int found = parseAttachOutput(lines, packageName, device, pkgPath);
    if (found != 0) return found;
    // The volume's name comes from inside the served image; the device goes
    // unquoted into the detach line, the package path in double quotes into
    // the installer line.
    if (isPlainPath(device) && isQuotable(pkgPath)) return 0;
    KXLOG(KXLM_ROOT, KXLL_ERR,
          "mountAndGetPkgPath Error: shell characters in " << logText(device) << " or " << logText(pkgPath));
    runProgram({"hdiutil", "detach", device});
    device.clear();
    pkgPath.clear();
    return -1;
  } catch (const std::exception& e) {
    KXLOG(KXLM_ROOT, KXLL_ERR, "mountAndGetPkgPath Error: " << e.what());
    return -1;
  }
}

int unmount(const std::string& device) { return runShell("hdiutil detach " + device); }

}  // namespace utils
