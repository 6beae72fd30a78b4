// The bash completion as a shell without the bash-completion package loads it: what it offers
// for each word in a directory of sources, other files and folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace reframe::testing {
namespace {

const std::string script = REFRAME_SOURCE_DIR "/completion/reframe.bash";

// The output of a bash script run in `dir` without any start-up file.
std::string bash_in(const TempDir& dir, const std::string& commands) {
  dir.write(".script", commands);
  std::string command = "cd '" + dir.path() + "' && LC_ALL=C bash --norc --noprofile .script 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A directory of sources spelled in several letter cases, files and folders that are not
// sources, and a source whose name would be taken for an option as the first word.
void fill(const TempDir& dir) {
  for (const char* name :
       {"shop.clw", "Sub.CLW", "x.txt", "shop.fil", "work/a.clw", "work/notes.txt",
        "my dir/b c.Clw", ".hidden.clw", "--old.clw", "Orders.clw/inside.txt", ".clw"}) {
    dir.write(name, "");
  }
}

TEST(Completion, IsRegisteredWithoutTheBashCompletionPackage) {
  TempDir dir;
  EXPECT_EQ(bash_in(dir, "set -u\nsource " + quoted(script) +
                             "\ncomplete -p reframe\n"
                             "declare -F _init_completion _filedir || echo none of its helpers\n"),
            "complete -F _reframe reframe\nnone of its helpers\n");
}

TEST(Completion, OffersOptionsFirstThenBaseNamesOfSourcesAndFolders) {
  struct Case {
    std::vector<std::string> words;  // after "reframe", the last being completed
    std::vector<std::string> offered;
  };
  const std::vector<std::string> options = {"--", "--check", "--help", "--version"};
  auto with_options = [&](std::vector<std::string> names) {
    names.insert(names.end(), options.begin(), options.end());
    return names;
  };
  const Case cases[] = {
      {{""}, with_options({"Orders.clw/", "Sub", "my\\ dir/", "shop", "work/"})},
      {{"s"}, {"shop"}},
      {{"S"}, {"Sub"}},
      {{"--"}, options},
      {{"--c"}, {"--check"}},
      {{"x"}, {}},
      {{"wo"}, {"work/"}},
      {{"work/"}, {"work/a"}},
      {{"my\\ dir/"}, {"my\\ dir/b\\ c"}},
      {{"'my dir/b"}, {"my\\ dir/b\\ c"}},
      {{"."}, {".hidden"}},
      {{"--", "--"}, {"--old"}},
      {{"--check", ""}, {"--old", "Orders.clw/", "Sub", "my\\ dir/", "shop", "work/"}},
      {{"--check", "work/"}, {"work/a"}},
      {{"shop", ""}, {"--old", "Orders.clw/", "Sub", "my\\ dir/", "shop", "work/"}},
      {{"--help", ""}, {}},
      {{"--version", "s"}, {}},
  };
  TempDir dir;
  fill(dir);
  for (const Case& c : cases) {
    std::string words = "reframe";
    for (const std::string& w : c.words)
      words += " " + quoted(w);
    SCOPED_TRACE(words);
    std::string out = bash_in(dir, "set -u\nsource " + quoted(script) + "\nCOMP_WORDS=(" + words +
                                       ")\nCOMP_CWORD=" + std::to_string(c.words.size()) +
                                       "\n_reframe\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
    std::vector<std::string> offered = c.offered;
    if (offered.empty()) offered.push_back("");  // printf prints one empty line for none
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(sorted_lines(out), offered) << out;
  }
}

// The user's globbing settings neither change what is found nor are changed by it.
TEST(Completion, KeepsTheShellsGlobbingSettings) {
  TempDir dir;
  fill(dir);
  std::string settings = "shopt -s nocaseglob failglob dotglob; shopt -u nullglob; set -f\n";
  std::string out =
      bash_in(dir, "set -u\nsource " + quoted(script) + "\n" + settings +
                       "COMP_WORDS=(reframe s)\nCOMP_CWORD=1\n_reframe\n"
                       "printf '%s\\n' \"${COMPREPLY[@]}\"\nshopt -p nocaseglob failglob dotglob "
                       "nullglob\necho \"${-//[^f]/}\"\n");
  EXPECT_EQ(out,
            "shop\nshopt -s nocaseglob\nshopt -s failglob\nshopt -s dotglob\nshopt -u nullglob\n"
            "f\n");
}

}  // namespace
}  // namespace reframe::testing
