// Page-side scripts embedded at build time from the .js files beside this
// header (NUL-terminated).
#pragma once

namespace velto::platform::gtk {

extern const char kBridgeScript[];

}  // namespace velto::platform::gtk
