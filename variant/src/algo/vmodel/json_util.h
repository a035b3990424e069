#ifndef VARIANT_ALGO_VMODEL_JSON_UTIL_H
#define VARIANT_ALGO_VMODEL_JSON_UTIL_H

#include <string>

#include <nlohmann/json_fwd.hpp>

// True only when value is an object holding key.
bool jsonHasKey(const std::string& key, const nlohmann::json& value);

#endif
