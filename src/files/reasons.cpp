/*
 * Turns a platform reason into an error number in two stages: reasons that mean the same at every
 * call are settled first, and the rest depend on where the call was refused.
 */
#include "files/reasons.h"

#include "errors/raise.h"

namespace reframe::files_detail {

using platform::Reason;

int critical_error(Reason reason) {
  switch (reason) {
    case Reason::sharing_violation:
    case Reason::would_block:
    case Reason::write_protected:
      return err::permission_denied;
    case Reason::unit_unknown:
      return err::device_unavailable;
    case Reason::out_of_paper:
      return err::out_of_paper;
    case Reason::write_fault:
      return err::device_fault;
    case Reason::drive_not_ready:
      return err::disk_not_ready;
    case Reason::media_unknown:
      return err::disk_media_error;
    case Reason::device_not_ready:
      return err::device_timeout;
    case Reason::device_io:
      return err::device_io_error;
    default:
      // Zero sends error_for on to its own mapping, so no error returned above may be zero.
      return 0;
  }
}

int error_for(Reason reason, Refused at) {
  // This must come first: would_block in a disk transfer gives permission_denied here, not the
  // path_file_access_error below.
  if (int critical = critical_error(reason)) return critical;
  switch (at) {
    case Refused::device_transfer:
      return err::device_io_error;
    case Refused::disk_transfer:
      return reason == Reason::disk_full ? err::disk_full : err::path_file_access_error;
    case Refused::input_open:
    case Refused::output_open:
      // Only the opens reach the second switch; both transfer cases have returned.
      break;
  }
  switch (reason) {
    case Reason::path_not_found:
      return err::path_not_found;
    case Reason::too_many_files:
      return err::too_many_files;
    case Reason::access_denied:
      return err::path_file_access_error;
    case Reason::bad_name:
      return err::bad_file_name;
    default:
      // A full directory (no_directory_entry) among them: "Too many files" for an output.
      return at == Refused::input_open ? err::file_not_found : err::too_many_files;
  }
}

}  // namespace reframe::files_detail
