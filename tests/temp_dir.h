// A temporary folder for the files a test writes and reads, removed with
// what it holds when the object goes.
#ifndef ZARIX_TESTS_TEMP_DIR_H_
#define ZARIX_TESTS_TEMP_DIR_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zarix::test {

class TempDir {
 public:
  // Under $TEST_TMPDIR, else /tmp; path() is empty when it could not be
  // made.
  TempDir() {
    const char* tmp = std::getenv("TEST_TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/zarix-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `text` to the file NAME with `mode`; returns its path.
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << text;
    chmod(file.c_str(), mode);
    return file;
  }

  // What the file NAME holds ("" when it cannot be read).
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace zarix::test

#endif  // ZARIX_TESTS_TEMP_DIR_H_
