// The phone hooks; see install.h.
#include "core/passkey/install.h"

#include "core/bridge/phone_ops.h"
#include "core/passkey/face_id.h"
#include "core/phone/policy.h"

namespace vorlen::passkey {

std::shared_ptr<ConfirmationStore> install_phone_hooks() {
  auto store = std::make_shared<ConfirmationStore>();
  bridge::PhoneHooks hooks;
  hooks.policy = phone::phone_request_policy;
  hooks.face_id_op = [store](CoreState& core, std::string_view op, const Device& device,
                             const Json& req) { return face_id_op(*store, core, op, device, req); };
  hooks.verify_step_up = [store](CoreState& core, const Device& device,
                                 const ConfirmationPurpose& purpose, const Json& proof) {
    return verify_step_up(*store, core, device, purpose, proof);
  };
  bridge::set_phone_hooks(std::move(hooks));
  return store;
}

}  // namespace vorlen::passkey
