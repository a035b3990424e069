#include "algo/vmodel/json_util.h"

#include <nlohmann/json.hpp>

bool jsonHasKey(const std::string& key, const nlohmann::json& value)
{
    return value.is_object() && value.contains(key);
}
