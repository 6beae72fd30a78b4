// The fuzz targets' platform: one directory of files held in memory, standard output captured,
// neither standard handle a terminal. It sits on the recording fake platform, so that a target
// runs thousands of whole runs a second without touching the disk or the terminal.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "fuzz/invariant.h"
#include "platform/platform_fake.h"

namespace reframe::fuzzing {

/// The current directory as the platform names it; the files below live in it.
inline constexpr const char* directory = "/fuzz";

/// While it lives, every platform call reaches the memory directory instead of the system.
class MemoryPlatform {
 public:
  MemoryPlatform();
  ~MemoryPlatform();
  MemoryPlatform(const MemoryPlatform&) = delete;
  MemoryPlatform& operator=(const MemoryPlatform&) = delete;

  /// The files of the directory by name; a target fills and reads them directly.
  std::map<std::string, std::string>& files();
  /// Everything written to descriptor 1.
  const std::string& out() const;
  /// A read hands out at most this many bytes (0: as many as asked for), as a pipe may.
  void limit_reads(unsigned long most);
  /// Descriptors opened and not yet closed.
  int open_handles() const;

  platform::FakePlatform fake;
};

}  // namespace reframe::fuzzing
