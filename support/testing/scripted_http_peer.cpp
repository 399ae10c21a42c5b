/*
 * Drives an HTTP server in a child process through two files in a temporary directory: the routes
 * the test writes and the request log it reads back. Route changes go to an in-memory copy first,
 * and the whole file is then rewritten from it. Two helpers pick headers out of a logged request.
 */
#include "support/testing/scripted_http_peer.hpp"

#include <cctype>

#include "support/testing/json_files.hpp"
#include "support/testing/testing.hpp"
#include "support/text/base64.hpp"

namespace korvel::testing {

void to_json(nlohmann::json& out, const Reply& reply) {
  nlohmann::json headers = nlohmann::json::array();
  // Pairs in an array keep the order and repeated names, which an object's keys would not.
  for (const auto& [k, v] : reply.headers) headers.push_back({k, v});
  out = {{"status", reply.status}, {"headers", headers}, {"body_b64", text::base64_encode(reply.body)}};
}

ScriptedHttpPeer::ScriptedHttpPeer(const nlohmann::json& routes, Options options)
    : options_(std::move(options)), dir_(make_temp_dir("scripted-peer")) {
  // Written before the peer starts, so the routes file exists when the peer is given its path.
  set_routes(routes);
  std::vector<std::string> args = {"--routes", dir_ + "/routes.json", "--log", dir_ + "/requests.jsonl",
                                   "--address", options_.address, "--port", std::to_string(options_.port)};
  if (!options_.tls_cert.empty()) args.insert(args.end(), {"--tls", options_.tls_cert, options_.tls_key});
  process_ = start_python_peer("tests/peers/scripted_http_peer.py", args);
}

void ScriptedHttpPeer::set_routes(const nlohmann::json& routes) {
  routes_ = routes;
  write_json(dir_ + "/routes.json", routes_);
}

void ScriptedHttpPeer::route(const std::string& key, int status, const std::string& body) {
  // The body goes in as JSON text, not base64, so bytes that are not valid UTF-8 make the dump
  // throw; a Reply table carries those.
  routes_[key] = {{"status", status}, {"body", body}};
  write_json(dir_ + "/routes.json", routes_);
}

std::vector<nlohmann::json> ScriptedHttpPeer::requests() const { return read_json_lines(dir_ + "/requests.jsonl"); }

std::string request_header(const nlohmann::json& request, const std::string& name) {
  auto lower = [](std::string s) {
    // std::tolower is undefined for negative values, hence the unsigned cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& h : request["headers"]) {
    if (lower(h[0].get<std::string>()) == lower(name)) return h[1].get<std::string>();
  }
  // Tells a missing header from one with an empty value.
  return "<absent>";
}

std::vector<std::pair<std::string, std::string>> own_headers(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request["headers"]) {
    const auto name = h[0].get<std::string>();
    // Compared by exact case, unlike request_header: a logged "host" stays in the result.
    if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
    out.emplace_back(name, h[1].get<std::string>());
  }
  return out;
}

}  // namespace korvel::testing
