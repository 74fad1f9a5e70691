#include "version.h"

#include <curl/curl.h>
#include <microhttpd.h>

#include <nlohmann/json.hpp>

#include "build_info.h"
#include "build_libraries.h"

namespace zarix {

std::string VersionText() {
  std::string text = "zarix " ZARIX_VERSION "\n";
  // libcurl names itself, its TLS library and its resolver:
  // "libcurl/7.88.1 OpenSSL/3.0.17 c-ares/1.18.1".
  text += curl_version();
  text += "\n";
  const char* mhd = MHD_get_version();
  text += std::string("libmicrohttpd/") + (mhd != nullptr ? mhd : "?") + "\n";
  text += "nlohmann-json/" + std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
          std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
          std::to_string(NLOHMANN_JSON_VERSION_PATCH) + "\n";
  const std::string packages = ZARIX_LIBRARIES;
  if (!packages.empty()) {
    text += "built with:\n";
    std::size_t start = 0;
    while (start < packages.size()) {
      const std::size_t end = packages.find('\n', start);
      text += "  " + packages.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return text;
}

}  // namespace zarix
