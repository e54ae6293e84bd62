/*
 * Tests the console texts of job reporting: stage chaining, the progress line built from training
 * stage info, the error and registration lines, and the message for an unregistered stage. Lists
 * of strings print in brackets, with each entry quoted and escaped.
 */
#include <gtest/gtest.h>

#include "job/job_reports.hpp"

using namespace solvane::job;

namespace {

TEST(JobReports, StagesChainToTheirPredecessor) {
  // Each stage's parent is the key before it and its stage_id is its index; the first stage has no
  // parent, and an empty list gives no stages.
  auto stages = chain_stages({"a", "b", "c"});
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[0].parent, std::nullopt);
  EXPECT_EQ(stages[1].parent, "a");
  EXPECT_EQ(stages[2].parent, "b");
  EXPECT_EQ(stages[2].stage_key, "c");
  EXPECT_EQ(stages[2].stage_id, 2u);
  EXPECT_TRUE(chain_stages({}).empty());
}

TEST(JobReports, ProgressLineAndLinkRule) {
  ProgressReport r;
  r.tot_num_samples = 100;
  r.processed_num_samples = 10;
  EXPECT_EQ(progress_line("train", training_stage_info(r, std::nullopt)),
            "Stage 'train' -> Train(TrainingJobStage { monitoring_link: None, tot_num_samples: Some(100), "
            "processed_num_samples: Some(10), checkpoints: [] })\n");

  // The report's own monitoring link wins over the fallback M; the fallback is used only when the
  // report has no link, as the next case shows.
  ProgressReport given;
  given.monitoring_link = "L";
  given.checkpoints = std::vector<std::string>{"c1", "c\"2"};
  EXPECT_EQ(progress_line("s", training_stage_info(given, std::string("M"))),
            "Stage 's' -> Train(TrainingJobStage { monitoring_link: Some(\"L\"), tot_num_samples: None, "
            "processed_num_samples: None, checkpoints: [\"c1\", \"c\\\"2\"] })\n");
  EXPECT_EQ(progress_line("s", training_stage_info({}, std::string("M"))),
            "Stage 's' -> Train(TrainingJobStage { monitoring_link: Some(\"M\"), tot_num_samples: None, "
            "processed_num_samples: None, checkpoints: [] })\n");
}

TEST(JobReports, ConsoleLinesAndRefusal) {
  EXPECT_EQ(error_line("boom \"x\""), "Error occured: boom \"x\"\n");
  EXPECT_EQ(stages_line({"a", "b", "c"}), "Registering stages: [\"a\", \"b\", \"c\"]\n");
  EXPECT_EQ(stages_line({}), "Registering stages: []\n");
  JobArtifact a{"i", "n", "weird", std::nullopt, {}};
  EXPECT_EQ(artifact_line(a),
            "Registering job artifact JobArtifact { id: \"i\", name: \"n\", kind: \"weird\", uri: None, metadata: {} }\n");
  EXPECT_EQ(unregistered_stage_message("a", {"b"}),
            "Stage 'a' needs to be previously registered with 'register_stages'. Currently registered stages are: "
            "[\"b\"]");
  // Tab and newline inside an entry are escaped as \t and \n.
  EXPECT_EQ(quoted_list({"t\tab\n"}), "[\"t\\tab\\n\"]");
}

}  // namespace
