// The README's JSON examples are what tressel-fetch prints: every example in its code
// blocks is parsed, and its members, at every depth, are compared with those of a real
// run that ends in the same outcome word (tressel-fetch in the host namespace, ardo-sim in
// the instrument's, an ordinary network with the address in the settings). An example
// that is not valid JSON, or one no run here stands for, fails too.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fetch_program.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"

namespace {

namespace fs = std::filesystem;

// The text of every fenced code block of the README that holds a JSON object.
std::vector<std::string> JsonBlocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  std::istringstream lines(markdown);
  std::string line, block;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      const std::size_t first = block.find_first_not_of(" \n");
      if (inside && first != std::string::npos && block[first] == '{') blocks.push_back(block);
      inside = !inside;
      block.clear();
      continue;
    }
    if (inside) block += line + "\n";
  }
  return blocks;
}

// The members of an object at every depth, as paths: "outcome.word", "instruments[].name".
// An array stands for its elements by its first one.
void CollectKeys(const nlohmann::json& value, const std::string& at, std::set<std::string>& keys) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const std::string path = at.empty() ? key : at + "." + key;
      keys.insert(path);
      CollectKeys(member, path, keys);
    }
  } else if (value.is_array() && !value.empty()) {
    CollectKeys(value.front(), at + "[]", keys);
  }
}

std::set<std::string> KeysOf(const nlohmann::json& value) {
  std::set<std::string> keys;
  CollectKeys(value, "", keys);
  return keys;
}

class ReadmeJson : public testfetch::FetchFixture {
 protected:
  // The one JSON object a run printed on stdout.
  nlohmann::json JsonOf(const std::vector<std::string>& args) {
    const testfetch::Run run = Fetch(args);
    EXPECT_TRUE(run.exitCode.has_value()) << run.Both();
    return testfetch::JsonOf(run);
  }
};

TEST_F(ReadmeJson, EveryExampleHasTheMembersOfARealRun) {
  std::ifstream in(fs::path(TRESSEL_SOURCE_DIR) / "README.md", std::ios::binary);
  ASSERT_TRUE(in) << "README.md";
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, nlohmann::json> examples;  // by outcome word
  for (const std::string& block : JsonBlocks(readme)) {
    nlohmann::json example;
    try {
      example = nlohmann::json::parse(block);
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << "a README example is not JSON (" << e.what() << "):\n" << block;
      continue;
    }
    const std::string word = example.at("outcome").at("word");
    EXPECT_FALSE(examples.count(word)) << "two examples of " << word;
    examples[word] = example;
  }
  ASSERT_FALSE(examples.empty()) << "the README shows no JSON";

  std::map<std::string, nlohmann::json> runs;
  std::string error;
  sim_ = testnet::StartSimulator(pair(),
                                 {"--register", "--address", "198.51.100.2", "--sample-logs", "3",
                                  "--prepare-seconds", "0"},
                                 Env(), &error);
  ASSERT_NE(sim_, nullptr) << error;
  runs["saved"] = JsonOf({"--json", "--output", (out_.path() / "logs.zip").string()});
  runs["ready"] = JsonOf({"--json", "--info"});
  runs["listed"] = JsonOf({"--json", "--list"});
  runs["usage"] = JsonOf({"--json", "--info", "--list"});
  // The settings still name the instrument's address, where nothing answers now.
  sim_.reset();
  runs["cannot-connect"] = JsonOf({"--json", "--info"});

  for (const auto& [word, run] : runs) {
    ASSERT_TRUE(run.contains("outcome")) << word << ": " << run;
    EXPECT_EQ(run["outcome"]["word"], word) << run;
  }
  ASSERT_FALSE(runs["listed"]["instruments"].empty())
      << "the simulator answers the discovery: " << runs["listed"];
  for (const auto& [word, example] : examples) {
    const auto run = runs.find(word);
    if (run == runs.end()) {
      ADD_FAILURE() << "the README shows an example of \"" << word << "\", which no run here makes";
      continue;
    }
    EXPECT_EQ(KeysOf(example), KeysOf(run->second)) << word << ": the README's example and a real run differ\n"
                                                    << "README: " << example << "\nrun:    " << run->second;
  }
}

}  // namespace
