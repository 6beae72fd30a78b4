// The bash completion as a shell without the bash-completion package loads it: what it offers
// for each word in a directory of sources, other files and folders; and that it does the same in
// an interactive shell with the options on that turn a failing command, an unset name or a
// pattern that matches nothing into an error, and leaves that shell alive with its options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/tmux.h"

namespace reframe::testing {
namespace {

const std::string script = REFRAME_SOURCE_DIR "/completion/reframe.bash";

// The options a user's shell may have on: a failing command ends the shell, an unset name is an
// error, a pipe fails with any of its commands, a pattern that matches nothing is an error.
const std::string strict_options = "set -euo pipefail; shopt -s failglob";

enum class Shell {
  plain,   // bash as a script runs it, with no option of the user's
  strict,  // an interactive bash (bash -i) with the strict options on
};

// The output of a bash script run in `dir` without any start-up file: `setup`, then
// `completion`. A strict shell turns its options on first, and after the completion says
// "options kept" when they are as they were after `setup`, then "alive".
std::string bash_in(const TempDir& dir, const std::string& setup, const std::string& completion,
                    Shell shell = Shell::plain) {
  std::string commands = setup + completion;
  std::string flags;
  if (shell == Shell::strict) {
    commands = strict_options + "\n" + setup + "options=$(set +o; shopt -p)\n" + completion +
               "[[ $options == \"$(set +o; shopt -p)\" ]] && echo options kept\necho alive\n";
    flags = " -i";
  }
  dir.write(".script", commands);
  std::string command = "cd '" + dir.path() + "' && LC_ALL=C setsid bash --norc --noprofile" +
                        flags + " .script </dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  pclose(pipe);
  // An interactive shell without a terminal says so as it starts.
  for (const char* note : {"bash: cannot set terminal process group (-1): Inappropriate ioctl for "
                           "device\n",
                           "bash: no job control in this shell\n"}) {
    if (std::size_t at = out.find(note); at != std::string::npos)
      out.erase(at, std::string(note).size());
  }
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
  EXPECT_EQ(bash_in(dir, "set -u\nsource " + quoted(script) + "\n",
                    "complete -p reframe\n"
                    "declare -F _init_completion _filedir || echo none of its helpers\n"),
            "complete -F _reframe reframe\nnone of its helpers\n");
}

// What a strict shell printed before its own two lines, once it has said both.
std::string before_alive(const std::string& out) {
  const std::string end = "options kept\nalive\n";
  if (!out.ends_with(end)) return "<the shell died or its options changed>\n" + out;
  return out.substr(0, out.size() - end.size());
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
      {{"\\my\\ d"}, {"my\\ dir/"}},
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
    std::vector<std::string> offered = c.offered;
    if (offered.empty()) offered.push_back("");  // printf prints one empty line for none
    std::sort(offered.begin(), offered.end());
    std::string completion = "COMP_WORDS=(" + words +
                             ")\nCOMP_CWORD=" + std::to_string(c.words.size()) +
                             "\n_reframe\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::string setup = "set -u\nsource " + quoted(script) + "\n";
    std::string out = bash_in(dir, setup, completion);
    EXPECT_EQ(sorted_lines(out), offered) << out;
    out = bash_in(dir, "source " + quoted(script) + "\n", completion, Shell::strict);
    EXPECT_EQ(sorted_lines(before_alive(out)), offered) << "strict shell:\n" << out;
  }
}

// The user's globbing settings neither change what is found nor are changed by it, whichever of
// them are on.
TEST(Completion, KeepsTheShellsGlobbingSettings) {
  TempDir dir;
  fill(dir);
  for (const std::string settings :
       {"shopt -s nocaseglob failglob dotglob; shopt -u nullglob; set -f\n",
        "shopt -s nullglob; shopt -u nocaseglob failglob dotglob; set +f\n"}) {
    SCOPED_TRACE(settings);
    std::string completion =
        "COMP_WORDS=(reframe s)\nCOMP_CWORD=1\n_reframe\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::string out =
        bash_in(dir, "source " + quoted(script) + "\n" + settings, completion, Shell::strict);
    EXPECT_EQ(out, "shop\noptions kept\nalive\n");
  }
}

// A real Tab in an interactive bash with the strict options on, on a terminal: the word is
// completed, and the shell is still there with its options.
TEST(Completion, ATabInAStrictInteractiveShell) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  fill(dir);
  TmuxOptions options;
  options.directory = dir.path();
  options.utf8 = false;
  options.env = {"PS1=$ ", "HOME=" + dir.path(), "INPUTRC=/dev/null"};
  Tmux tmux({"bash", "--norc", "--noprofile", "-i"}, options);
  tmux.type(strict_options + "; source " + quoted(script));
  tmux.send_keys({"Enter"});
  // One completion that lists the folder, one that undoes a backslash at the start of the word.
  for (const auto& [typed, completed] :
       {std::pair<std::string, std::string>{"wo", "work/"}, {"\\my\\ d", "my\\ dir/"}}) {
    SCOPED_TRACE(typed);
    tmux.type("reframe " + typed);
    tmux.send_keys({"Tab"});
    EXPECT_TRUE(tmux.wait_for_text("$ reframe " + completed)) << tmux.screen_text();
    tmux.send_keys({"C-u"});
  }
  tmux.type("echo \"alive: ${-//[^eu]/} $(shopt -p failglob) $(shopt -po pipefail)\"");
  tmux.send_keys({"Enter"});
  EXPECT_TRUE(tmux.wait_for_text("alive: eu shopt -s failglob set -o pipefail"))
      << tmux.screen_text();
  EXPECT_FALSE(tmux.ended());
}

}  // namespace
}  // namespace reframe::testing
