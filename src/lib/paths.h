// Where the program's own files live: beside the running executable.
#pragma once

#include <filesystem>
#include <optional>

namespace velto {

// The running executable's canonical path (/proc/self/exe), if it can be read.
std::optional<std::filesystem::path> executable_path();

// The folder that holds the database, `thumbs` and `uploads`: the
// executable's folder, unless a test has set another.
std::optional<std::filesystem::path> base_dir();

// For tests only: makes base_dir() answer `dir` (empty restores the default).
void set_base_dir_for_tests(std::optional<std::filesystem::path> dir);

}  // namespace velto
