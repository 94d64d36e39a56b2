// The petition, merge, plan and build tools (bodies.h, village.h). None of
// them waits: the human answers a petition later, a plan is built once
// approved and paid for.
#include "core/base/registered.h"
#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/state/state.h"
#include "core/tools/bodies.h"
#include "core/tools/tools_internal.h"
#include "core/tools/village.h"

namespace vorlen::tools {

namespace {

constinit Registered<VillageOps> installed;

}  // namespace

void set_village_ops(VillageOps ops) { installed.set(std::move(ops)); }

VillageOps village_ops() { return installed.get(); }

namespace detail {

Result<ToolOutput> tool_petition(const ToolContext& ctx, std::string_view kind_arg,
                                 std::string_view text) {
  std::string_view kind = kind_arg == "objection" ? "objection" : "question";
  auto petition = VORLEN_TRY(
      file_petition(*ctx.core, ctx.agent.vorlen_id, ctx.agent.id, kind, text, Json::object()));
  return tool_text("Petition #" + std::to_string(petition.id) +
                   " is with the human. Their answer will come as a new message. End your turn "
                   "now.");
}

Result<ToolOutput> tool_suggest_merge(const ToolContext& ctx, std::string_view keep_name,
                                      std::string_view absorb_name, std::string_view reason) {
  CoreState& core = *ctx.core;
  auto keep = VORLEN_TRY(db::agent_by_handle(*core.lock_db(), ctx.agent.vorlen_id, keep_name));
  auto absorb = VORLEN_TRY(db::agent_by_handle(*core.lock_db(), ctx.agent.vorlen_id, absorb_name));
  if (!keep || !absorb) return tool_error("no such agents in this dunmir");
  if (keep->id == absorb->id || keep->is_mayor || absorb->is_mayor) {
    return tool_error("pick two different agents, neither of them the Mayor");
  }
  std::string ask = "Merge @" + absorb->slug + " into @" + keep->slug + "? " + std::string(reason);
  Json detail = {{"absorb_id", absorb->id}, {"keep_id", keep->id}};
  auto petition =
      VORLEN_TRY(file_petition(core, ctx.agent.vorlen_id, ctx.agent.id, "merge", ask, detail));
  return tool_text("Petition #" + std::to_string(petition.id) + " asks the human to merge @" +
                   absorb->slug + " into @" + keep->slug +
                   ". Carry on; their answer will come as a message.");
}

Result<ToolOutput> tool_plan_construction(const ToolContext& ctx, std::string_view kind,
                                          std::string_view what, std::string_view why,
                                          std::string_view role, std::string_view prompt) {
  VillageOps village = village_ops();
  if (!village.plan_add) return tool_error("the Builder's board is not available yet");
  Json detail = {{"prompt", std::string(prompt)}, {"role", std::string(role)}};
  auto outcome = VORLEN_TRY(
      village.plan_add(*ctx.core, ctx.agent.vorlen_id, kind, what, detail, why, ctx.agent.slug));
  if (const auto* refusal = std::get_if<std::string>(&outcome)) return tool_error(*refusal);
  return tool_text("Pinned plan #" + std::to_string(std::get<std::int64_t>(outcome)) +
                   " to the Builder's board. The human decides; once approved it's built when "
                   "the stores can pay.");
}

Result<ToolOutput> tool_build(const ToolContext& ctx, std::string_view kind) {
  VillageOps village = village_ops();
  if (!village.build_thing) return tool_error("building is not available yet");
  const rpc::Thing* thing = rpc::thing_by_name(kind);
  bool landmark = thing && thing->kind == rpc::Kind::landmark;
  auto refusal = VORLEN_TRY(village.build_thing(*ctx.core, ctx.agent.vorlen_id, kind));
  if (refusal) return tool_error(*refusal);
  std::string built = "Built the " + std::string(kind) + ". The village's stores have changed.";
  if (!landmark) return tool_text(built);
  // A landmark may stay unfinished; it counts as built once the whole cost
  // went in.
  auto count = db::building_count(*ctx.core->lock_db(), ctx.agent.vorlen_id, kind);
  if (count.ok() && count.value() > 0) return tool_text(built);
  return tool_text("Put what the stores could give toward the " + std::string(kind) +
                   ". It isn't finished yet; it rises as more goods go in.");
}

}  // namespace detail

}  // namespace vorlen::tools
