// The chat's own operations, which the dispatcher forwards to the chat
// component: asking again, alternatives, edits, a chat's model, new and
// closed chats, the chat view, and the attachments.
//
// The chat component builds on the turn engine, which builds on this one, so
// it registers its operations here at start (`set_chat_ops`, all members in
// one call) rather than being named by the dispatcher. A member not
// registered answers "not available yet". Each member takes the request as
// read and answers the operation's whole value.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/rpc/rpc.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

template <class Request>
using ChatOp = std::function<Result<Json>(const std::shared_ptr<CoreState>&, const Request&)>;

struct ChatOps {
  ChatOp<Rpc::Chat> chat;
  // The chat view as its JSON text (`dispatch_rpc_text`).
  std::function<Result<std::string>(const std::shared_ptr<CoreState>&, const Rpc::Chat&)> chat_text;
  ChatOp<Rpc::TryAgain> try_again;
  ChatOp<Rpc::Alternatives> alternatives;
  ChatOp<Rpc::UseAlternative> use_alternative;
  ChatOp<Rpc::EditMessage> edit_message;
  ChatOp<Rpc::SetChatModel> set_chat_model;
  ChatOp<Rpc::NewChat> new_chat;
  ChatOp<Rpc::NewSession> new_session;
  ChatOp<Rpc::Attach> attach;
  ChatOp<Rpc::Attachments> attachments;
  ChatOp<Rpc::AttachmentFile> attachment_file;
};

// Installs the operations (all at once; an empty member removes that one).
void set_chat_ops(ChatOps ops);
// The operations as they stand now (a copy).
ChatOps chat_ops();

}  // namespace vorlen::rpc
