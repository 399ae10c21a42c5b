#pragma once
// Test-only: the loopback peer of metadata_peer.py, with its routes and the requests it received.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testing/testing.hpp"

namespace korvel::assessment::testing {

class MetadataPeer {
 public:
  // Listens on 127.0.0.1 and a free port unless told otherwise.
  explicit MetadataPeer(const nlohmann::json& routes = nlohmann::json::object(), std::string address = "127.0.0.1",
                        int port = 0)
      : address_(std::move(address)) {
    dir_ = korvel::testing::make_temp_dir("metadata-peer");
    set_routes(routes);
    std::ofstream(dir_ + "/requests.jsonl").close();
    std::vector<std::string> args = {korvel::testing::kPeerPython,
                                     korvel::testing::source_dir() + "/assessment/testdata/metadata_peer.py",
                                     dir_ + "/routes.json", dir_ + "/requests.jsonl", address_, std::to_string(port)};
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    if (line.empty()) throw std::runtime_error("metadata peer did not start");
    port_ = std::stoi(line);
  }
  ~MetadataPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  MetadataPeer(const MetadataPeer&) = delete;
  MetadataPeer& operator=(const MetadataPeer&) = delete;

  void set_routes(const nlohmann::json& routes) {
    const std::string tmp = dir_ + "/routes.json.tmp";
    std::ofstream(tmp) << routes.dump();
    std::rename(tmp.c_str(), (dir_ + "/routes.json").c_str());
  }
  // "127.0.0.1:<port>"
  std::string host() const { return address_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }
  std::vector<nlohmann::json> requests() const {
    std::ifstream in(dir_ + "/requests.jsonl");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string address_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The headers of a logged request without the ones every client sends (Host, Accept, Content-Length).
inline std::vector<std::pair<std::string, std::string>> own_headers(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request["headers"]) {
    const auto name = h[0].get<std::string>();
    if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
    out.emplace_back(name, h[1].get<std::string>());
  }
  return out;
}

}  // namespace korvel::assessment::testing
