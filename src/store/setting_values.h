// The text form of the 26 processing settings in the key/value rows of
// profiles and of the older settings table, and their per-key defaults.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "image_processing/records.h"

namespace velto::store {

// The values that a missing or unparsable stored text reads as; also what
// the "Default" profile is seeded with.
image::ProcessingSettings default_settings();

// The 26 key and value texts in field order.
std::vector<std::pair<std::string, std::string>> encode_settings(
    const image::ProcessingSettings& settings);

// The settings from stored rows; never fails.
image::ProcessingSettings decode_settings(const std::map<std::string, std::string>& rows);

// Number texts: shortest round-trip text in positional notation.
std::string encode_number(double value);
std::string encode_number(float value);

}  // namespace velto::store
