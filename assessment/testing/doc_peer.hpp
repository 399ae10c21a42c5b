#pragma once
// Test helper: the loopback peer of testdata/doc_peer.py, answering from a routes table.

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

class DocPeer {
 public:
  DocPeer() {
    dir_ = korvel::testing::make_temp_dir("doc-peer");
    set_routes(nlohmann::json::object());
    std::vector<std::string> args = {korvel::testing::kPeerPython,
                                     korvel::testing::source_dir() + "/assessment/testdata/doc_peer.py",
                                     dir_ + "/routes.json", dir_ + "/log.jsonl"};
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    if (line.empty()) throw std::runtime_error("peer did not start");
    port_ = std::stoi(line);
  }
  ~DocPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  DocPeer(const DocPeer&) = delete;
  DocPeer& operator=(const DocPeer&) = delete;

  // {"/path": {"status": 200, "body": "...", "headers": [["k", "v"]]}}
  void set_routes(const nlohmann::json& routes) { std::ofstream(dir_ + "/routes.json") << routes.dump(); }
  void route(const std::string& path, int status, const std::string& body) {
    routes_[path] = {{"status", status}, {"body", body}};
    set_routes(routes_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests received, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string dir_;
  nlohmann::json routes_ = nlohmann::json::object();
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvel::assessment::testing
