// Installing the chat at start: its operations with the dispatcher
// (`rpc::set_chat_ops`) and the turn engine's chat services
// (`agents::set_chat_services`).
//
// Each of those registrations replaces its whole group, so this is the one
// place that builds them: every later member of either group joins here.
#pragma once

namespace vorlen::chat {

void install_chat();

}  // namespace vorlen::chat
