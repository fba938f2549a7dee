/*
 * Formats one argument's error, naming its key and the command it belongs to.
 */
#include "lib/args.h"

namespace velto {

std::string argument_error(const std::string& key, const std::string& command,
                           const std::string& message) {
  return "invalid args `" + key + "` for command `" + command + "`: " + message;
}

}  // namespace velto
