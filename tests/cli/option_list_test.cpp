// One list of tressel-fetch's options: the parser's own. Its help text is written by CLI11
// from the options the parser declares, so the names read from it are the declarations
// themselves; the man page's OPTIONS section, the bash completion's words and the README's
// option table must name exactly those (and "--", which ends the options). An option
// added to the parser and forgotten in a document fails here, and so does a document
// that still offers an option the parser no longer has.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/fetch_options.h"

namespace {

using Names = std::set<std::string>;

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(TRESSEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "-o" and "--output" in a text; a lone "-" (standard output) or "--" is no option name.
Names OptionWords(const std::string& text) {
  static const std::regex word(R"((^|[^A-Za-z0-9-])(--?[A-Za-z][A-Za-z0-9-]*))");
  Names names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[2].str());
  }
  return names;
}

// The help lists each option on a line of its own, indented by two, names first
// ("  -o,--output FILE|DIR/|-  Save as..."), in groups headed by a line such as
// "Options:"; the footer's lines do not start with a dash.
Names DeclaredOptions() {
  const auto help = cli::ParseFetchOptions({"--help"});
  EXPECT_FALSE(help.options);
  Names names;
  for (const auto& line : Lines(help.text)) {
    if (line.rfind("  -", 0) != 0) continue;
    const std::string declared = line.substr(2, line.find(' ', 2) - 2);
    std::istringstream parts(declared);
    for (std::string name; std::getline(parts, name, ',');) names.insert(name);
  }
  return names;
}

// The tags of the man page's OPTIONS section: the line after each .TP, where roff writes
// a dash as "\-".
Names ManPageOptions(const std::string& page) {
  Names names;
  bool inOptions = false;
  bool tag = false;
  for (auto line : Lines(page)) {
    if (line.rfind(".SH", 0) == 0) {
      inOptions = line.find("OPTIONS") != std::string::npos;
      continue;
    }
    if (!inOptions) continue;
    if (tag) {
      for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
      names.merge(OptionWords(line));
    }
    tag = line.rfind(".TP", 0) == 0;
  }
  return names;
}

// The words the completion offers for a word that starts with a dash.
Names CompletionOptions(const std::string& script) {
  Names names;
  static const std::regex words(R"re(compgen -W "([^"]*)")re");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), words); it != std::sregex_iterator();
       ++it) {
    names.merge(OptionWords((*it)[1].str()));
  }
  return names;
}

// The first cells of the README's option table: the first table headed "| option |"
// (the section on tressel-fetch comes before the simulator's).
Names ReadmeOptions(const std::string& readme) {
  Names names;
  bool inTable = false;
  for (const auto& line : Lines(readme)) {
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    if (!inTable) {
      const std::size_t start = first.find_first_not_of(' ');
      inTable = start != std::string::npos && first.compare(start, 7, "option ") == 0;
      continue;
    }
    names.merge(OptionWords(first));
  }
  return names;
}

std::string Listed(const Names& names) {
  std::string text;
  for (const auto& name : names) text.append(text.empty() ? "" : " ").append(name);
  return text.empty() ? "(none)" : text;
}

// What `documented` lacks of `declared`, and what it has beyond it.
void ExpectSameOptions(const Names& declared, const Names& documented, const std::string& where) {
  Names missing, unknown;
  std::set_difference(declared.begin(), declared.end(), documented.begin(), documented.end(),
                      std::inserter(missing, missing.end()));
  std::set_difference(documented.begin(), documented.end(), declared.begin(), declared.end(),
                      std::inserter(unknown, unknown.end()));
  EXPECT_TRUE(missing.empty()) << where << " does not name: " << Listed(missing);
  EXPECT_TRUE(unknown.empty()) << where << " names options the parser does not declare: " << Listed(unknown);
}

TEST(OptionList, TheParserDeclaresTheOptionsEveryoneKnows) {
  // A guard on the reading of the help itself: were its layout to change, every
  // comparison below would compare nothing.
  const Names declared = DeclaredOptions();
  for (const char* name : {"-h", "--help", "--version", "-o", "--output", "--info", "--list", "-q", "-v"}) {
    EXPECT_EQ(declared.count(name), 1u) << name << " in " << Listed(declared);
  }
}

constexpr const char* kManPage = "packaging/man/tressel-fetch.1";
constexpr const char* kCompletion = "packaging/bash-completion/tressel-fetch";

TEST(OptionList, TheManPageNamesEveryOptionInItsOptionsSection) {
  ExpectSameOptions(DeclaredOptions(), ManPageOptions(ReadSource(kManPage)), "the man page's OPTIONS");
}

TEST(OptionList, TheBashCompletionOffersEveryOption) {
  ExpectSameOptions(DeclaredOptions(), CompletionOptions(ReadSource(kCompletion)), "the bash completion");
}

TEST(OptionList, TheReadmeTableNamesEveryOption) {
  ExpectSameOptions(DeclaredOptions(), ReadmeOptions(ReadSource("README.md")), "README.md's option table");
}

// Each document with one option taken out (the man page's tag, the completion's word,
// the README's row) fails, naming it: the readers see the places an option is added.
TEST(OptionList, ADocumentThatLacksAnOptionFails) {
  // `part` taken out of `text`, to the end of its line when `wholeLine`.
  auto without = [](std::string text, const std::string& part, bool wholeLine = false) {
    const std::size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    if (at == std::string::npos) return text;
    const std::size_t end = wholeLine ? text.find('\n', at) + 1 : at + part.size();
    return text.erase(at, end - at);
  };
  const Names declared = DeclaredOptions();
  EXPECT_NONFATAL_FAILURE(
      ExpectSameOptions(declared, ManPageOptions(without(ReadSource(kManPage), ".TP\n.B \\-\\-json\n")), "man"),
      "man does not name: --json");
  EXPECT_NONFATAL_FAILURE(ExpectSameOptions(declared,
                                            CompletionOptions(without(ReadSource(kCompletion), " --json")),
                                            "completion"),
                          "completion does not name: --json");
  EXPECT_NONFATAL_FAILURE(
      ExpectSameOptions(declared, ReadmeOptions(without(ReadSource("README.md"), "| `--json` |", true)),
                        "readme"),
      "readme does not name: --json");
  // And one that offers an option the parser lacks.
  Names more = declared;
  more.insert("--dry-run");
  EXPECT_NONFATAL_FAILURE(ExpectSameOptions(declared, more, "doc"),
                          "doc names options the parser does not declare: --dry-run");
}

}  // namespace
