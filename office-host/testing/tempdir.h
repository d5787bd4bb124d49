#pragma once
// A fresh folder for one test, removed afterwards. Its name has a blank and non-ASCII letters, so every
// test that uses it also checks that paths are passed through as UTF-8 text.

#include <string>

namespace qva::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace qva::testing
