// The corpus of real archives beside the project (../shared/fixtures), for the suites that
// read every one of them. Suites skip when it is absent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

inline std::filesystem::path corpusRoot() {
  return std::filesystem::path(ARCSIFT_SOURCE_DIR) / ".." / "shared" / "fixtures";
}

struct CorpusFile {
  std::string folder;  // "real" or "gnustep"
  std::filesystem::path path;
};

// Every archive of the corpus's two folders, in folder then name order (the folders' list of
// sources left out); none when the corpus is absent.
inline std::vector<CorpusFile> corpusFiles() {
  std::vector<CorpusFile> files;
  for (const char* folder : {"real", "gnustep"}) {
    const std::filesystem::path directory = corpusRoot() / folder;
    if (!std::filesystem::is_directory(directory)) continue;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.is_regular_file() && entry.path().filename() != "SOURCES.tsv") {
        paths.push_back(entry.path());
      }
    }
    std::sort(paths.begin(), paths.end());
    for (auto& path : paths) files.push_back(CorpusFile{folder, std::move(path)});
  }
  return files;
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace test_support
