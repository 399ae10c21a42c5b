/*
 * Moves JSON between a test and its peer through files: a document replaced by rename, and a log
 * read line by line.
 */
#include "support/testing/json_files.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace korvel::testing {

void write_json(const std::string& path, const nlohmann::json& value) {
  const std::string tmp = path + ".tmp";
  // The unnamed stream closes at the end of this statement, so the text has left its buffer before
  // the rename.
  std::ofstream(tmp) << value.dump();
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

std::vector<nlohmann::json> read_json_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace korvel::testing
