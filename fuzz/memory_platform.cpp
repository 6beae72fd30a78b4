/*
 * Answers the platform's file and terminal calls from maps and strings in memory. The constructor
 * makes a fresh state and puts the functions here into the fake's forward table; from then on an
 * open turns a path into a slot of the handle list, and later calls get from the descriptor to
 * that slot and from its name to the bytes. File contents belong to the name and not to the
 * handle, so handles on one file see each other's writes at once, while each keeps its own
 * position.
 */
#include "fuzz/memory_platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace reframe::fuzzing {
namespace {

using platform::failure;
using platform::Reason;

struct Handle {
  std::string name;
  unsigned long position = 0;
  bool open = false;
};

struct State {
  std::map<std::string, std::string> files;
  std::vector<Handle> handles;  // descriptor 10 + i
  std::string out;
  unsigned long read_limit = 0;
  std::map<std::string, std::uint64_t> inodes;  // given out as the files are first asked about
};

// The calls are plain functions with no object passed in, so they share this one pointer. Two
// platforms must not live at once: the second would take it over, and the first to go would leave
// it null.
State* state = nullptr;

// Descriptors of the memory files start above the standard ones and anything the fuzzer holds.
constexpr int first_handle = 10;

Handle* handle_of(int fd) {
  if (fd < first_handle) return nullptr;
  auto i = static_cast<std::size_t>(fd - first_handle);
  if (i >= state->handles.size() || !state->handles[i].open) return nullptr;
  return &state->handles[i];
}

// "/fuzz/NAME" names a file of the directory; nothing else exists but "/" and "/fuzz".
bool file_name_of(std::string_view path, std::string* name) {
  std::string_view prefix = directory;
  // The name needs at least one character: "/fuzz/a" has 7 and passes the test for more than 6,
  // "/fuzz/" has 6 and fails.
  if (path.size() <= prefix.size() + 1 || path.substr(0, prefix.size()) != prefix ||
      path[prefix.size()] != '/') {
    return false;
  }
  *name = std::string(path.substr(prefix.size() + 1));
  return name->find('/') == std::string::npos;
}

int memory_open(const char* path, platform::OpenMode mode) {
  std::string name;
  if (!file_name_of(path, &name)) return failure(Reason::file_not_found);
  auto found = state->files.find(name);
  // Only write mode creates a missing file. An existing one keeps its bytes in every mode until
  // memory_truncate empties it.
  if (found == state->files.end()) {
    if (mode != platform::OpenMode::write) return failure(Reason::file_not_found);
    state->files.emplace(name, std::string());
  }
  // A closed slot is not reused, so a stale descriptor keeps failing in handle_of instead of
  // reaching a file opened later.
  state->handles.push_back(Handle{name, 0, true});
  return first_handle + static_cast<int>(state->handles.size() - 1);
}

long memory_read(int fd, void* buffer, unsigned long count) {
  Handle* h = handle_of(fd);
  // Standard input reads as empty, which is the end of input and not an error.
  if (h == nullptr) return fd == 0 ? 0 : failure(Reason::other);
  const std::string& bytes = state->files[h->name];
  // With 10 bytes and the position at 8, a read of 512 gets 2; the next one gets 0, the end of the
  // file.
  unsigned long left = bytes.size() - std::min<unsigned long>(h->position, bytes.size());
  unsigned long n = std::min(count, left);
  if (state->read_limit != 0) n = std::min(n, state->read_limit);
  std::memcpy(buffer, bytes.data() + h->position, n);
  h->position += n;
  return static_cast<long>(n);
}

long memory_write(int fd, const void* buffer, unsigned long count) {
  const char* bytes = static_cast<const char*>(buffer);
  if (fd == 1) {
    state->out.append(bytes, count);
    return static_cast<long>(count);
  }
  if (fd == 2) return static_cast<long>(count);
  Handle* h = handle_of(fd);
  if (h == nullptr) return failure(Reason::other);
  std::string& file = state->files[h->name];
  // Writing 3 bytes at position 4 of a 5-byte file grows it to 7 before the replace; bytes beyond
  // the written range stay.
  if (file.size() < h->position + count) file.resize(h->position + count);
  file.replace(h->position, count, bytes, count);
  h->position += count;
  return static_cast<long>(count);
}

int memory_close(int fd) {
  Handle* h = handle_of(fd);
  if (h == nullptr) return failure(Reason::other);
  h->open = false;
  return 0;
}

int memory_handle_kind(int fd, platform::HandleKind* kind) {
  if (handle_of(fd) == nullptr) return failure(Reason::other);
  *kind = platform::HandleKind::regular;
  return 0;
}

int memory_file_identity(int fd, platform::FileIdentity* identity) {
  Handle* h = handle_of(fd);
  if (h == nullptr) return failure(Reason::other);
  // The first name asked about gets 1, the next 2. For a known name emplace inserts nothing and
  // returns the old entry, so its number stays the same.
  auto at = state->inodes.emplace(h->name, state->inodes.size() + 1).first;
  *identity = platform::FileIdentity{1, at->second};
  return 0;
}

// The memory files are one process's own: no other holder can conflict.
int memory_lock_file(int fd, bool) {
  return handle_of(fd) == nullptr ? failure(Reason::other) : 0;
}

int memory_truncate(int fd) {
  Handle* h = handle_of(fd);
  if (h == nullptr) return failure(Reason::other);
  state->files[h->name].clear();
  return 0;
}

// The one drive, whose current directory is the memory directory.
int memory_find_drive(char letter, platform::Drive* drive) {
  if (letter != 0) return failure(Reason::unit_unknown);
  drive->root.clear();
  drive->directory = {std::string(directory + 1)};
  return 0;
}

int memory_list_directory(const char* path, std::vector<std::string>* names) {
  names->clear();
  if (std::string_view(path) == "/") {
    names->push_back(std::string(directory + 1));
    return 0;
  }
  if (std::string_view(path) != directory) return failure(Reason::file_not_found);
  for (const auto& entry : state->files)
    names->push_back(entry.first);
  return 0;
}

int no_terminal(int) {
  return 0;
}
int no_modes(int, platform::TerminalModes*) {
  return failure(Reason::other);
}
int no_set_modes(int, const platform::TerminalModes*) {
  return failure(Reason::other);
}
int no_size(int, int*, int*) {
  return failure(Reason::other);
}
int no_discard(int) {
  return 0;
}
int always_readable(int, int) {
  return 1;
}
int no_controlling_terminal() {
  return failure(Reason::unit_unknown);
}

}  // namespace

MemoryPlatform::MemoryPlatform() {
  state = new State;
  platform::Calls& f = fake.forward;
  f.open_file = memory_open;
  f.read_file = memory_read;
  f.write_file = memory_write;
  f.close_file = memory_close;
  f.handle_kind = memory_handle_kind;
  f.truncate_file = memory_truncate;
  f.find_drive = memory_find_drive;
  f.list_directory = memory_list_directory;
  f.file_identity = memory_file_identity;
  f.lock_file = memory_lock_file;
  f.is_terminal = no_terminal;
  f.get_modes = no_modes;
  f.set_modes = no_set_modes;
  f.window_size = no_size;
  f.discard_input = no_discard;
  f.wait_readable = always_readable;
  f.open_controlling_terminal = no_controlling_terminal;
}

// References from files() and out() die with the state, so results must be copied out before this
// runs.
MemoryPlatform::~MemoryPlatform() {
  delete state;
  state = nullptr;
}

std::map<std::string, std::string>& MemoryPlatform::files() {
  return state->files;
}

const std::string& MemoryPlatform::out() const {
  return state->out;
}

void MemoryPlatform::limit_reads(unsigned long most) {
  state->read_limit = most;
}

int MemoryPlatform::open_handles() const {
  // Closed slots stay in the list, so its size would count every open ever made.
  return static_cast<int>(std::count_if(state->handles.begin(), state->handles.end(),
                                        [](const Handle& h) { return h.open; }));
}

}  // namespace reframe::fuzzing
