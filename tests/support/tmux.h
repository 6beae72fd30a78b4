// Driving a program in a real terminal for end-to-end tests: a detached tmux session on a server
// of its own, a window of a given size running one command, keys sent to it and its screen read
// back.
//
// tmux drops what a program wrote last when the program ends right after a burst of output (the
// pane is closed before its terminal is read empty). So the command runs under a small shell
// that notes `stty -g` before and after it and its exit status in files, and then keeps the pane
// open: the last screen is always complete, if a moment later than the end.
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
  bool utf8 = true;  // the command gets LC_ALL=C.UTF-8, else LC_ALL=C (tmux itself runs -u)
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

  /// The window takes a new size, as when the user resizes the terminal.
  void resize(int columns, int rows);
  /// From now on every byte the command writes to the terminal is appended to the file `path`.
  void record_output(const std::string& path);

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
  /// The signal that ended the command, or 0. (The shell reports a signal as a status of 128 and
  /// the signal's number, so exit statuses 129 to 192 count as signals.)
  int exit_signal();
  /// The process id of the command while it runs, or 0.
  int command_pid();
  /// `stty -g` of the terminal just before the command started and just after it ended (empty
  /// until then).
  std::string modes_before();
  std::string modes_after();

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

  std::string read_note(const std::string& name);

  std::string socket_;
  std::string socket_path_;
  std::string dir_;  // the configuration and the notes of the wrapping shell
  int rows_ = 25;
};

}  // namespace reframe::testing
