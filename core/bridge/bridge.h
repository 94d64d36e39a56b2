// The phone bridge: the program's own HTTP and WebSocket server.
//
// One listener on `VORLEN_BIND` (default 127.0.0.1) and the `[phone]` port
// serves the WebSocket /ws (phones and this computer's browser sign in,
// receive events and send operations), the widget record /widget.json (local
// requests only) and the web interface's files for every other request.
// Once bound it writes `running.json` ({"pid":…,"port":…}) into the data
// folder, so that a second start of the program can send its window here.
//
// Runtime: an io_context on a few threads runs the sockets (one strand per
// connection); blocking work (sign-in, operations, the widget's snapshot)
// runs on a pool of its own, never on the network threads. Each connection
// writes one frame at a time from a bounded queue; a peer that stops reading
// and falls too far behind is closed rather than growing memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/bridge/local.h"
#include "core/bridge/ui_files.h"
#include "core/phone/pairing.h"
#include "core/phone/signin.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::bridge {

// Message limits of a WebSocket connection.
inline constexpr std::size_t kLocalMessageMax = 64u << 20;
// Beast bounds whole messages, not single frames, so a connection that is
// not local is held to the frame limit for its messages as well.
inline constexpr std::size_t kRemoteMessageMax = 16u << 20;
// Before it has signed in, a connection that is not local sends one sign-in
// frame (a token, a pairing code and a name, or a passcode); anything larger
// closes it, so strangers cannot make the bridge hold their megabytes.
inline constexpr std::size_t kSignInMessageMax = 8u << 10;
// A read buffer that a large message grew past this is let go afterwards.
inline constexpr std::size_t kKeptReadBuffer = 64u << 10;
// How far one connection's outgoing queue may fall behind before the
// connection is closed.
inline constexpr std::size_t kMaxQueuedBytes = 64u << 20;
inline constexpr std::size_t kMaxQueuedFrames = 16384;
inline constexpr std::chrono::milliseconds kRefusalDelay{1000};
// After that second, a refused connection has this long to take its refusal
// and answer the close; then it is reset. A phone reads both at once; a
// stranger that never reads must not hold a descriptor for the WebSocket
// layer's half a minute of closing.
inline constexpr std::chrono::milliseconds kRefusedClose{2000};
inline constexpr std::chrono::milliseconds kKeepAliveInterval{25000};
inline constexpr std::chrono::milliseconds kStreamThrottle{500};
// While a large message is still arriving (a photo sent over a slow link),
// the peer hears a ping this often: a page gives up on a computer that stays
// silent, and one that is receiving its upload is not silent. The page's own
// buffer empties into its network at once, so it cannot see this itself.
inline constexpr std::chrono::milliseconds kReceivingPing{2000};
// How much of a message one read takes at most, so that the time between
// two pings is never a whole large message.
inline constexpr std::size_t kReadPiece = 64u << 10;
// For a page that joins them (core/bridge/pieces.h), a message larger than
// this goes in pieces of at most this many bytes: one crosses a 40 kbit/s
// link in under two seconds, so the page hears from the computer every few
// seconds however long the answer, and gives up only on silence.
inline constexpr std::size_t kWritePiece = 8u << 10;
// A connection has this long to send a whole request (head and body), from
// the moment the bridge waits for it: the first one after the connection is
// accepted, the next one after a reply. A browser sends at once, and keeps
// an idle connection only while the server does.
inline constexpr std::chrono::seconds kRequestTime{10};
// How long a reply may take to be written.
inline constexpr std::chrono::seconds kReplyTime{60};
// The most connections that have not finished a request at once, whoever
// opened them; past that the oldest of whoever holds the most of them is
// closed (see core/http/pending_line.h), so a new page, or a phone that
// sends slowly, is read however many strangers leave half a request open.
inline constexpr std::size_t kMaxUnfinishedRequests = 256;
// The most replies being written at once: a peer that never reads holds a
// reply (up to the largest interface file) and a descriptor. Past the bound
// the oldest of whoever holds the most of them is closed, so a stranger's
// unread replies never cut a phone's download; a page's browser opens a
// few connections at once.
inline constexpr std::size_t kMaxWritingReplies = 128;
// Each of those bounds, and the strangers waiting to sign in, is held to
// one part in this many of the descriptors the process may open, so that
// together they never starve the rest of the program (the database, the
// agents' tools, signed-in pages) nor one another.
inline constexpr std::size_t kDescriptorParts = 8;
// No route reads a request's body: a GET's, or a form's sent to an
// interface path, is only read past to answer the request. Whoever may
// connect (another user of this computer, a caller through the tunnel)
// would otherwise have each of the hundreds of connections the lines allow
// hold that much in memory while it waits and while its reply is written;
// a larger body is refused from the head (413) and its connection closed.
inline constexpr std::size_t kMaxRequestBody = 8u << 10;
// A stranger's socket may wait for its sign-in frame while the person types
// a pairing code, but no longer than a code lives, and only so many wait at
// once: past that the oldest of whoever holds the most of them is closed,
// never the phone's pairing screen for another's sockets.
inline constexpr std::size_t kMaxWaitingStrangers = 64;
inline constexpr std::chrono::seconds kStrangerWait{phone::kPairCodeSeconds};

struct BridgeOptions {
  std::optional<std::string> bind_host;  // none: VORLEN_BIND, else 127.0.0.1
  std::chrono::milliseconds refusal_delay = kRefusalDelay;
  std::chrono::milliseconds refused_close = kRefusedClose;
  std::chrono::milliseconds keepalive = kKeepAliveInterval;
  std::chrono::milliseconds receiving_ping = kReceivingPing;
  std::size_t write_piece = kWritePiece;
  phone::SteadyClock clock;  // of the wrong-code log; none: the steady clock
  std::size_t max_queued_bytes = kMaxQueuedBytes;
  std::size_t max_queued_frames = kMaxQueuedFrames;
  int io_threads = 2;
  int pool_threads = 4;
  std::size_t max_waiting_strangers = kMaxWaitingStrangers;
  std::chrono::milliseconds stranger_wait = kStrangerWait;
  std::size_t max_unfinished = kMaxUnfinishedRequests;
  std::size_t max_writing = kMaxWritingReplies;
  std::chrono::milliseconds request_time = kRequestTime;
  PeerOwner peer_owner;  // none: the kernel's socket table
  // For tests: called on a connection's strand once its sign-in's "ok" is
  // written, before the connection goes on; a test holds it there.
  std::function<void()> answered_sign_in;
};

// A running bridge. Destroying it stops the server and waits for its threads
// (the program keeps it for its whole life).
class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual std::uint16_t port() const = 0;
  // "http://<host>:<port>/" of the bound address.
  virtual std::string address() const = 0;
};

// Binds, writes running.json and serves. `passcode` counts only when it has
// a character other than white space. Start failures (no address, bind,
// running.json) are returned; nothing is left bound.
Result<std::unique_ptr<Bridge>> start_bridge(std::shared_ptr<CoreState> core, std::uint16_t port,
                                             UiSource ui, std::optional<std::string> passcode,
                                             BridgeOptions options = {});

// The program's start: on failure writes "phone bridge not started on port
// <port>: <error>" to standard error and returns none.
std::unique_ptr<Bridge> start_bridge_or_report(std::shared_ptr<CoreState> core, std::uint16_t port,
                                               UiSource ui, std::optional<std::string> passcode,
                                               BridgeOptions options = {});

// The text of running.json: {"pid":…,"port":…}.
std::string running_json_text(std::uint32_t pid, std::uint16_t port);

}  // namespace vorlen::bridge
