// The shell's built-in commands that the page of the window "main" may call,
// as data: the default set of each shell facility, by facility. The program's
// own commands go to the dispatcher and are not part of any set.
//
// Built-in names are "shell:{facility}.{command}", for example
// "shell:event.listen"; nothing of the program's own starts with "shell:".
#pragma once

#include <span>
#include <string_view>

namespace velto {

inline constexpr std::string_view kBuiltinPrefix = "shell:";

struct BuiltinSet {
  std::string_view facility;
  std::span<const std::string_view> commands;  // without the prefix
};

// The grant of the window "main": the default sets of the nine core
// facilities and of the opener, then the one command the frameless window's
// drag regions need on this platform.
std::span<const BuiltinSet> main_window_grant();

// True when `name` (prefix included) is opened by one of `grant`'s sets.
bool is_granted(std::span<const BuiltinSet> grant, std::string_view name);

}  // namespace velto
