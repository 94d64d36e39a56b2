// Prices and the model catalogue: what a model costs per million tokens,
// what one call cost, which of two models is dearer, and the fixed list of
// model choices the interface offers.
//
// User prices (the `prices` settings) override the built-in ones for exactly
// the model id that keys them. Everything here is pure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/providers/providers.h"
#include "core/settings/settings.h"

namespace vorlen::providers {

using UserPrices = std::map<std::string, Price>;

// One entry of the model catalogue.
struct ModelChoice {
  std::string id;
  std::string provider;  // provider_of(id)
  Price price;           // model_price(id) under the user prices
  std::string note;
  bool operator==(const ModelChoice&) const = default;
};

// Dollars per million tokens for a model id.
Price model_price(std::string_view model, const UserPrices& prices);
// The Claude model behind a "claude-code:" id (every leading prefix removed,
// the short names "opus", "haiku", "fable" and "sonnet" mapped to their
// current models, any other text passed through).
std::string claude_code_model_id(std::string_view model);
// Dollars one call cost, from its token counts.
double call_cost(std::string_view model, const Usage& usage, const UserPrices& prices);
// The id whose output price is higher ("rehearsal" counts -1); `a` on a tie.
std::string pricier_model(std::string_view a, std::string_view b, const UserPrices& prices);
// The ten model choices, always in the same order.
std::vector<ModelChoice> model_catalog(const UserPrices& prices);

// {"input": .., "output": ..} and {"id", "provider", "price", "note"}, in
// that order.
OrderedJson price_json(const Price& price);
OrderedJson model_choice_json(const ModelChoice& choice);

}  // namespace vorlen::providers
