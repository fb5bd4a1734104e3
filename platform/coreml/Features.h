// Named values fed to or returned by a model, and their providers.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreml/MultiArray.h"

namespace platform::coreml {

enum class FeatureType { invalid, double_, multiArray, state };

// One named value fed to or returned by a model. Our models read and write
// multi-arrays; a number is accepted where callers build providers by hand.
class FeatureValue {
 public:
  FeatureValue() = default;
  FeatureValue(MultiArray array)
      : type_(FeatureType::multiArray), array_(std::move(array)) {}  // NOLINT
  static FeatureValue fromDouble(double value) {
    FeatureValue v;
    v.type_ = FeatureType::double_;
    v.number_ = value;
    return v;
  }
  FeatureType type() const { return type_; }
  // The multi-array, or null when the value is not one.
  const MultiArray* multiArrayValue() const {
    return type_ == FeatureType::multiArray ? &array_ : nullptr;
  }
  double doubleValue() const { return number_; }

 private:
  FeatureType type_ = FeatureType::invalid;
  MultiArray array_;
  double number_ = 0;
};

// A source of named feature values.
class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  virtual std::vector<std::string> featureNames() const = 0;
  // The value of that name, or null. Must not allocate (models call it on every prediction).
  virtual const FeatureValue* featureValue(std::string_view name) const = 0;
};

// A provider over a fixed dictionary of values. Writing into a multi-array it
// holds changes what the next prediction reads (arrays are shared handles).
class DictionaryFeatureProvider final : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  // Throws ModelError (featureType) when a value is invalid or a name empty.
  explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue, std::less<>> values);
  DictionaryFeatureProvider(std::initializer_list<std::pair<const std::string, MultiArray>> arrays);

  std::vector<std::string> featureNames() const override;
  const FeatureValue* featureValue(std::string_view name) const override;
  // Replaces or adds one value (allocates when the name is new).
  void set(const std::string& name, FeatureValue value);

 private:
  std::map<std::string, FeatureValue, std::less<>> values_;
};

}  // namespace platform::coreml
