// The models this server knows, per provider, compiled in: their names and
// notes as pages show them, the suggested one, and their prices. Provider
// listings describe what a key may use with it; models it does not know
// are still offered, after the known ones, with plain defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gateway.h"

namespace vc::ai {

inline constexpr std::string_view kProviderAnthropic = "anthropic";
inline constexpr std::string_view kProviderOpenAI = "openai";
inline constexpr std::string_view kProviderGoogle = "google";
inline constexpr std::string_view kProviderCompatible = "compatible";

// A model offered for a key, as the key pages show it.
struct Model {
  std::string id;
  std::string name;
  bool suggested = false;
  bool pictures = false;
  bool forms = false;
  std::string note;
  std::optional<Price> price;
};

// One catalogue row.
struct KnownModel {
  std::string_view id;
  std::string_view name;
  std::string_view note;
  bool suggested = false;
  bool pictures = true;
  bool forms = true;
  std::optional<Price> price;
};

// A model with its two sort keys: its place in the catalogue (the number of
// the provider's rows for one it lacks) and its creation time in seconds
// since 1970 where the provider tells it.
struct ListedModel {
  Model model;
  int64_t order = 0;
  int64_t newer = 0;
};

// The provider's rows in catalogue order; empty for one without rows.
const std::vector<KnownModel>& catalogue_rows(std::string_view provider);
// The row of that id (compared exactly) and its place.
std::optional<std::pair<KnownModel, int64_t>> lookup(std::string_view provider,
                                                     std::string_view id);
// The catalogue's name, or the id itself.
std::string name_of(std::string_view provider, std::string_view id);
// The catalogue's price; none without a row or a price.
std::optional<Price> price_of(std::string_view provider, std::string_view id);
// A listed model from the catalogue's row, or the defaults for one it lacks.
ListedModel described(std::string_view provider, std::string_view id, std::string_view offered_name,
                      int64_t newer);
// Catalogue order, then newest first, then id descending; the first is
// suggested when none is.
std::vector<Model> in_order(std::vector<ListedModel> listed);
// Whether an OpenAI or Google model the catalogue lacks can answer.
bool openai_answers(std::string_view id);
bool google_answers(std::string_view id);
// The model of that id in a listing.
std::optional<Model> find_model(const std::vector<Model>& models, std::string_view id);

}  // namespace vc::ai
