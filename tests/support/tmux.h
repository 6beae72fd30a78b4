// Driving a program in a real terminal for end-to-end tests: a detached tmux session on a server
// of its own, a window of a given size running one command, keys sent to it and its screen read
// back. The pane stays after the command ends, so that its last screen and its exit status can
// still be read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace reframe::testing {

struct TmuxOptions {
  int columns = 80;
  int rows = 25;
  std::string directory;         // the command's current directory; empty: the test's
  std::vector<std::string> env;  // extra NAME=value entries for the command
  bool utf8 = true;              // LC_ALL=C.UTF-8 (tmux -u), else LC_ALL=C for the command
};

struct Cursor {
  int row = 0;     // 1-based
  int column = 0;  // 1-based
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

/// True when a tmux program can be run.
bool tmux_available();

class Tmux {
 public:
  /// Starts `command` (program and arguments, no shell) in a new detached session. Throws
  /// std::runtime_error when tmux cannot start it.
  explicit Tmux(const std::vector<std::string>& command, const TmuxOptions& options = {});
  /// Kills the server and whatever still runs in it.
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  /// Keys by tmux's names ("Enter", "C-c", "Left", "F1", "BSpace") or as single characters.
  void send_keys(const std::vector<std::string>& keys);
  /// The text typed as it is, no key names.
  void type(const std::string& text);
  /// These bytes as the terminal would send them (an escape sequence, a byte 127).
  void send_bytes(const std::string& bytes);

  /// The screen's rows as plain text, trailing blanks removed; exactly `rows` of them.
  std::vector<std::string> screen();
  /// The screen rows joined with line ends, for failure messages.
  std::string screen_text();
  Cursor cursor();
  /// The value of a tmux format for the pane, such as "#{window_width}".
  std::string display(const std::string& format);

  /// True once the command has ended.
  bool ended();
  /// The command's exit status once it ended by exit; nullopt while it runs or after a signal.
  std::optional<int> exit_status();
  /// The signal that ended the command, or 0.
  int exit_signal();

  /// Polls `done` until it holds or `timeout` passes; true when it held.
  static bool wait_until(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until some row of the screen contains `text`.
  bool wait_for_text(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the screen satisfies `done`.
  bool wait_for_screen(const std::function<bool(const std::vector<std::string>&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the command has ended.
  bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string run(std::vector<std::string> arguments, bool check = true);

  std::string socket_;
  std::string socket_path_;
  std::string config_;
  int rows_ = 25;
};

}  // namespace reframe::testing
