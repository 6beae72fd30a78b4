// The fixed texts of the conversion, each made once for the whole run: the per-line work then
// builds no text of its own beyond what the edits themselves produce.
#pragma once

#include <string_view>

#include "text/text.h"

namespace reframe {

/// What every generated label starts with (one_step.h).
inline constexpr std::string_view new_field_prefix = "NewField_";

struct FixedTexts {
  // Names and modes of the three channels.
  Text prompt{"Enter filename (No Extension) "};
  Text input_mode{"i"};
  Text output_mode{"o"};
  Text source_extension{".clw"};
  Text converted_extension{".fil"};
  Text script_name{"update_.bat"};

  // The source's structure.
  Text file_head{"FILE,DRIVER("};
  Text clarion_driver{",DRIVER('Clarion')"};
  Text include{"INCLUDE('"};
  Text thread{",THREAD"};
  Text double_colon{"::"};
  Text dot{"."};
  Text empty;

  // The pieces of update_.bat.
  Text echo_off{"@echo off"};
  Text echo_processing{"echo Processing file "};
  Text please_wait{"  Please wait..."};
  Text if_exist{"if exist "};
  Text if_not_exist{"if not exist "};
  Text dat_cfil{".dat cfil "};
  Text fil_blank{".fil "};
  Text verbose{" /v"};
  Text import_verbose{" I= /v"};
};

/// The one set of fixed texts, made at its first use.
const FixedTexts& fixed();

}  // namespace reframe
