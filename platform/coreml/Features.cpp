// Named values fed to or returned by a model, and their providers.
#include "platform/coreml/Features.h"

#include "platform/coreml/ModelError.h"

namespace platform::coreml {

// Keeps named feature values in an ordered map. Both value-taking constructors end in the same
// check for empty names and missing values, since the array form builds a map and delegates.
// Lookups hand out pointers into the map.
DictionaryFeatureProvider::DictionaryFeatureProvider(
    std::map<std::string, FeatureValue, std::less<>> values)
    : values_(std::move(values)) {
  for (const auto& [name, value] : values_) {
    if (name.empty())
      throw ModelError(ModelErrorKind::featureType, "Feature provider: empty feature name");
    if (value.type() == FeatureType::invalid ||
        (value.type() == FeatureType::multiArray && !value.multiArrayValue()->isValid()))
      throw ModelError(ModelErrorKind::featureType,
                       "Feature provider: feature '" + name + "' has no value");
  }
}

DictionaryFeatureProvider::DictionaryFeatureProvider(
    std::initializer_list<std::pair<const std::string, MultiArray>> arrays)
    : DictionaryFeatureProvider([&] {
        std::map<std::string, FeatureValue, std::less<>> m;
        // emplace keeps the first of two arrays given the same name.
        for (const auto& [k, v] : arrays) m.emplace(k, FeatureValue(v));
        return m;
      }()) {}

std::vector<std::string> DictionaryFeatureProvider::featureNames() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : values_) names.push_back(name);
  return names;
}

// The map's transparent comparator lets find take the string_view without building a string.
const FeatureValue* DictionaryFeatureProvider::featureValue(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

void DictionaryFeatureProvider::set(const std::string& name, FeatureValue value) {
  // Replacing a value assigns in place, so pointers from featureValue stay valid and see the new
  // value.
  values_[name] = std::move(value);
}

}  // namespace platform::coreml
