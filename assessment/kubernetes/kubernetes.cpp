/*
 * Gathers two kinds of evidence from files and returns them as one JSON value. Each config-map
 * reference is checked part by part, read whole and grouped by map name; then the token file is
 * read with the same reader. A failed read becomes a warning and, for a config map, a null value,
 * so one bad file does not cost the rest. With neither part present the value is null, not an
 * empty object.
 */
#include "assessment/kubernetes/kubernetes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "support/error/errno_text.hpp"
#include "support/error/error.hpp"
#include "support/log/log.hpp"
#include "support/text/utf8.hpp"

namespace korvel::assessment::kubernetes {
namespace {

constexpr std::string_view kTarget = "korvel_assessment::kubernetes";

Result<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  // Refused here because nlohmann's dump throws on invalid UTF-8 by default, which would lose the
  // whole assessment.
  if (!text::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

// Both parts of a reference must be plain file names: a slash or ".." could climb out of the
// folder, and a NUL would cut the path short at c_str(), while "a..b" passes.
bool stays_inside(const std::string& component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('/') == std::string::npos && component.find('\0') == std::string::npos;
}

}  // namespace

nlohmann::ordered_json get_kubernetes_assessment(const std::optional<std::vector<directive::ConfigMapPath>>& references,
                                                 const KubernetesPaths& paths) {
  log::debug(kTarget, "Getting Kubernetes assessment.");
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (references) {
    // Sorted maps give byte order whatever the order of the references, and ordered_json then
    // keeps it.
    std::map<std::string, std::map<std::string, nlohmann::ordered_json>> configmap;
    for (const directive::ConfigMapPath& ref : *references) {
      std::string dir = paths.mount_dir;
      if (!dir.empty() && dir.back() != '/') dir.push_back('/');
      std::string path = dir + ref.name + "/" + ref.key;
      Result<std::string> value = stays_inside(ref.name) && stays_inside(ref.key)
                                      ? read_text_file(path)
                                      : fail("config-map name or key would leave the mount folder");
      nlohmann::ordered_json entry = nullptr;
      if (value) {
        entry = std::move(*value);
      } else {
        log::warn(kTarget, "Couldn't read value at {}: {}", text::utf8_lossy_per_byte(path), value.error().message());
      }
      // A repeated reference is read again and overwrites its entry, so the last read counts.
      configmap[ref.name][ref.key] = std::move(entry);
    }
    if (!configmap.empty()) {
      nlohmann::ordered_json maps = nlohmann::ordered_json::object();
      for (auto& [name, keys] : configmap) {
        nlohmann::ordered_json values = nlohmann::ordered_json::object();
        for (auto& [key, v] : keys) values[key] = std::move(v);
        maps[name] = std::move(values);
      }
      result["configmap"] = std::move(maps);
    }
  }
  if (auto token = read_text_file(paths.token_file)) {
    result["serviceAccountToken"] = std::move(*token);
  } else {
    log::warn(kTarget, "Unable to get Kubernetes assessment: {}", token.error().message());
  }
  log::debug(kTarget, "Finished getting Kubernetes assessment.");
  if (result.empty()) return nullptr;
  return result;
}

}  // namespace korvel::assessment::kubernetes
