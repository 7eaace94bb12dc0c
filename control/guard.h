// The command guard: which link state, models and variants a method accepts.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "types.h"

namespace trax {

// Models 1 to 10, some accepted only with one ModelVariant.
struct ModelSet {
  std::uint16_t models = 0;       // bit m: Model m accepted whatever its variant
  std::uint16_t conditional = 0;  // bit m: Model m accepted with variant[m] only
  Byte variant[11] = {};

  static constexpr ModelSet Of(std::initializer_list<int> list) {
    ModelSet s;
    for (int m : list) s.models = static_cast<std::uint16_t>(s.models | (1u << m));
    return s;
  }
  static constexpr ModelSet Range(int first, int last) {
    ModelSet s;
    for (int m = first; m <= last; ++m) s.models = static_cast<std::uint16_t>(s.models | (1u << m));
    return s;
  }
  // Adds Model m, accepted only while ModelVariant is v.
  constexpr ModelSet With(int m, Byte v) const {
    ModelSet s = *this;
    s.conditional = static_cast<std::uint16_t>(s.conditional | (1u << m));
    s.variant[m] = v;
    return s;
  }
  constexpr bool Accepts(Byte model, Byte modelVariant) const {
    if (model < 1 || model > 10) return false;
    if (models & (1u << model)) return true;
    return (conditional & (1u << model)) && variant[model] == modelVariant;
  }
};

struct Guard {
  enum class Kind : std::uint8_t {
    None,          // no guard (port methods, GetVersion)
    PortOnly,      // SetUp methods: a link must be open
    PortAndModel,  // SendTrama: a link and any model
    Models,        // the full guard with the method's model list
  };
  Kind kind = Kind::None;
  ModelSet models{};

  static constexpr Guard NoGuard() { return {Kind::None, {}}; }
  static constexpr Guard Port() { return {Kind::PortOnly, {}}; }
  static constexpr Guard AnyModel() { return {Kind::PortAndModel, {}}; }
  static constexpr Guard For(ModelSet s) { return {Kind::Models, s}; }

  // Steps 1 to 3 of the guard: 0 when the method may go on.
  constexpr Byte Check(Byte portType, Byte model, Byte modelVariant) const {
    if (kind == Kind::None) return rc::kAccepted;
    if (portType == 0) return rc::kNoLink;
    if (kind == Kind::PortOnly) return rc::kAccepted;
    if (model == 0) return rc::kNoModel;
    if (kind == Kind::PortAndModel) return rc::kAccepted;
    return models.Accepts(model, modelVariant) ? rc::kAccepted : rc::kNotServed;
  }
};

}  // namespace trax
