// What -version prints: the program's version, the libraries it runs on as
// they name themselves, and the library packages it was built from.
#ifndef ZARIX_VERSION_H_
#define ZARIX_VERSION_H_

#include <string>

namespace zarix {

// "zarix VERSION", then libcurl's version line (with its TLS library and
// resolver), libmicrohttpd's and nlohmann-json's, then, under "built
// with:", the recorded library packages one per line. Each line ends in
// '\n'.
std::string VersionText();

}  // namespace zarix

#endif  // ZARIX_VERSION_H_
