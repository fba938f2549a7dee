// Random identifiers for thumbnails and uploaded files.
#pragma once

#include <string>

namespace velto {

// A random (version 4) UUID in its lower-case text form.
std::string random_uuid();

}  // namespace velto
