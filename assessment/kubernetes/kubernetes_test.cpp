/*
 * Runs the gatherer against a temporary folder that stands in for the pod's mounts and checks the
 * exact JSON and, in most cases, the log lines. A test writes the files it needs, starts a log
 * capture if it checks warnings, then makes the call, so a file it leaves out plays the missing
 * one.
 */
#include "assessment/kubernetes/kubernetes.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/testing/log_lines.hpp"
#include "support/testing/testing.hpp"

namespace korvel::assessment::kubernetes {
namespace {

using ::testing::ElementsAre;
using testing::log_lines;

class KubernetesTest : public ::testing::Test {
 protected:
  std::string dir = korvel::testing::make_temp_dir("k8s");
  // These are paths and nothing more; neither exists until a test calls write.
  KubernetesPaths paths{dir + "/mnt/", dir + "/token"};
  const std::string t = "korvel_assessment::kubernetes";

  void write(const std::string& rel, const std::string& text) {
    // An ofstream does not create missing folders, so the parents come first.
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel, std::ios::binary) << text;
  }
};

TEST_F(KubernetesTest, NothingGivesNullWithOneWarning) {
  log::ScopedCapture capture;
  EXPECT_TRUE(get_kubernetes_assessment(std::nullopt, paths).is_null());
  EXPECT_THAT(log_lines(capture.sink()),
              ElementsAre("DEBUG " + t + " Getting Kubernetes assessment.",
                          "WARN " + t + " Unable to get Kubernetes assessment: No such file or directory (os error 2)",
                          "DEBUG " + t + " Finished getting Kubernetes assessment."));
}

TEST_F(KubernetesTest, TokenOnlyKeepsItsLineBreak) {
  write("token", "eyJ.token\n");
  // An empty list acts like nullopt: no configmap member appears, not even an empty one.
  auto v = get_kubernetes_assessment(std::vector<directive::ConfigMapPath>{}, paths);
  EXPECT_EQ(v.dump(), R"({"serviceAccountToken":"eyJ.token\n"})");
}

TEST_F(KubernetesTest, ConfigMapsGroupedSortedAndNullWhenUnreadable) {
  write("token", "tok");
  write("mnt/zeta/app.properties", "a=1");
  write("mnt/alpha/first", "one");
  // 0xFF cannot occur in UTF-8, so this file opens and reads but is refused as text.
  write("mnt/alpha/bad", "\xFF");
  log::ScopedCapture capture;
  auto v = get_kubernetes_assessment(
      std::vector<directive::ConfigMapPath>{{"zeta", "app.properties"}, {"alpha", "first"}, {"alpha", "second"},
                                      {"alpha", "bad"}, {"zeta", "app.properties"}},
      paths);
  EXPECT_EQ(v.dump(),
            R"({"configmap":{"alpha":{"bad":null,"first":"one","second":null},"zeta":{"app.properties":"a=1"}},)"
            R"("serviceAccountToken":"tok"})");
  // Warnings follow the order of the references, second before bad, while the JSON above is
  // sorted.
  EXPECT_THAT(log_lines(capture.sink()),
              ElementsAre("DEBUG " + t + " Getting Kubernetes assessment.",
                          "WARN " + t + " Couldn't read value at " + dir +
                              "/mnt/alpha/second: No such file or directory (os error 2)",
                          "WARN " + t + " Couldn't read value at " + dir +
                              "/mnt/alpha/bad: stream did not contain valid UTF-8",
                          "DEBUG " + t + " Finished getting Kubernetes assessment."));
}

TEST_F(KubernetesTest, ReferencesLeavingTheMountFolderAreRefused) {
  // This file exists where "../secret" and "ok/../../secret" point, so a null for them shows
  // refusal and not a missing file.
  write("secret", "outside");
  write("mnt/ok/k", "inside");
  log::ScopedCapture capture;
  auto v = get_kubernetes_assessment(
      std::vector<directive::ConfigMapPath>{{"..", "secret"}, {"ok", "../../secret"}, {"ok", ".."}, {"ok", "k"}}, paths);
  EXPECT_EQ(v.dump(), R"({"configmap":{"..":{"secret":null},"ok":{"..":null,"../../secret":null,"k":"inside"}}})");
  auto lines = log_lines(capture.sink());
  // Two debug lines, three refusals and the warning for the absent token make six.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "WARN " + t + " Couldn't read value at " + dir +
                          "/mnt/../secret: config-map name or key would leave the mount folder");
}

}  // namespace
}  // namespace korvel::assessment::kubernetes
