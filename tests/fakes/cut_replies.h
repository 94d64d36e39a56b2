// Recorded model replies that end at their output limit, written after the
// shapes the two APIs document for such replies.
//
// On the Messages API a reply cut off at "max_tokens" simply stops sending
// events: a tool block whose input was still arriving gets no
// content_block_stop, and the message_delta that follows carries the stop
// reason "max_tokens". On chat completions the last chunk carries the
// finish reason "length", after however much of a tool call's argument
// string had been written.
//
// Each stream is the whole body of the answer, as the server sent it.
#pragma once

#include <string_view>

namespace vorlen::fakes::cut_replies {

// Messages API: a text, then a write_file call cut inside its input.
inline constexpr std::string_view kAnthropicCutInToolInput =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_01Cut","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":812,"output_tokens":1}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"I'll write the report now."}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01Cut","name":"write_file","input":{}}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"report.md\", \"con"}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"tent\": \"# Report\\n\\nThe first"}})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"output_tokens":8000}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";

// Messages API: a text cut off in the middle of a sentence.
inline constexpr std::string_view kAnthropicCutInText =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_01Text","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":640,"output_tokens":1}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: ping\n"
    R"(data: {"type": "ping"})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"The three causes are: first, the"}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" weather; second, the"}})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"output_tokens":8000}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";

// Messages API: a whole list_files call, then a text cut off after it.
inline constexpr std::string_view kAnthropicCutAfterWholeCall =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_01Whole","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":500,"output_tokens":1}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_01Whole","name":"list_files","input":{}}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"path\": "}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"notes\"}"}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Meanwhile, about the"}})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"output_tokens":8000}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";

// Chat completions: a text, then a write_file call whose argument string
// stops halfway, finish reason "length".
inline constexpr std::string_view kOpenAiLengthInArguments =
    R"(data: {"id":"chatcmpl-Cut","object":"chat.completion.chunk","created":1765650000,"model":"gpt-5.5","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}],"usage":null})"
    "\n\n"
    R"(data: {"id":"chatcmpl-Cut","object":"chat.completion.chunk","created":1765650000,"model":"gpt-5.5","choices":[{"index":0,"delta":{"content":"I'll write the report now."},"logprobs":null,"finish_reason":null}],"usage":null})"
    "\n\n"
    R"(data: {"id":"chatcmpl-Cut","object":"chat.completion.chunk","created":1765650000,"model":"gpt-5.5","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_Cut","type":"function","function":{"name":"write_file","arguments":""}}]},"logprobs":null,"finish_reason":null}],"usage":null})"
    "\n\n"
    R"(data: {"id":"chatcmpl-Cut","object":"chat.completion.chunk","created":1765650000,"model":"gpt-5.5","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"report.md\",\"con"}}]},"logprobs":null,"finish_reason":null}],"usage":null})"
    "\n\n"
    R"(data: {"id":"chatcmpl-Cut","object":"chat.completion.chunk","created":1765650000,"model":"gpt-5.5","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"tent\":\"# Report\\n\\nThe first"}}]},"logprobs":null,"finish_reason":null}],"usage":null})"
    "\n\n"
    R"(data: {"id":"chatcmpl-Cut","object":"chat.completion.chunk","created":1765650000,"model":"gpt-5.5","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"length"}],"usage":null})"
    "\n\n"
    R"(data: {"id":"chatcmpl-Cut","object":"chat.completion.chunk","created":1765650000,"model":"gpt-5.5","choices":[],"usage":{"prompt_tokens":812,"completion_tokens":8000,"total_tokens":8812}})"
    "\n\n"
    "data: [DONE]\n\n";

}  // namespace vorlen::fakes::cut_replies
