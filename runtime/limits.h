#pragma once
// Every bound the daemon keeps on what its peers can make it hold (memory,
// threads, descriptors, queued work, time, log lines), with its figure and
// why. Each one is enforced where the work is done; that file includes this
// one. A bound never reached by an honest client: where one is, that is a
// fault to mend here, not a setting.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavlink {

// --- Connections --------------------------------------------------------
// Connections from one source (an IPv4 address, or an IPv6 /64, which one
// host commonly owns whole): a few clients behind one NAT, never enough to
// take the descriptors of all the others.
inline constexpr std::size_t kMaxConnectionsPerAddress = 32;
// Inbound connections at once (listeners and Farlink peers; the server's own
// reverse connections have room of their own, below):
// each holds three threads, a descriptor and its queues. When all are taken,
// a newcomer displaces the newest idle connection (no device, no long-lived
// work) of the source holding the most, only when that source holds at least
// two more than the newcomer's: every source gets its share (512 / sources)
// and equals are never swapped; connections the server made are never
// displaced.
inline constexpr std::size_t kMaxConnections = 512;
// A connection counts against both until its threads are joined and its
// descriptor closed, one being closed included: at most three threads and
// one descriptor each, however fast a flood reconnects.
// Of those, ones that have not said hello yet, from one source and in all:
// peers that never get that far cannot crowd out those that do. A newcomer
// past either takes the place of the oldest silent such connection of the
// source holding the most of them (TLS handshakes included); one whose hello
// is arriving keeps its place, one whose first frame cannot be a hello goes
// first.
inline constexpr std::size_t kMaxBeforeHelloPerAddress = 8;
inline constexpr std::size_t kMaxBeforeHello = 192;
// A connection this young is not closed for the pool: a client that says
// hello at once may have it on its way still.
inline constexpr std::chrono::milliseconds kHelloOnItsWay{100};
// A first frame larger than this cannot be a hello (whose fields take 131
// bytes): its connection is silent for the pool however fast it arrives.
inline constexpr std::uint32_t kLargestHelloFrame = 4096;
// Connections closed to make room and not yet gone: past it nothing more is
// closed for a newcomer until some are, so a flood that reconnects as fast
// as it is closed goes only as fast as removal does.
inline constexpr std::size_t kMaxClosingConnections = 32;
// A full listener with nothing it may displace looks again this often, as a
// connection may become idle without giving its slot back; a slot given back
// wakes it at once.
inline constexpr std::chrono::milliseconds kFullListenerRecheck{1000};
// A client that has not said hello by then is removed.
inline constexpr std::int64_t kHelloDeadlineMs = 5000;
// A client that ended its stream keeps its connection this long at most, for
// its replies to go out.
inline constexpr std::int64_t kEndedGraceMs = 3000;
// The slowest a frame may arrive, averaged over the ping time-out: every
// byte counts as a sign of life, so without it a client trickling bytes
// into a frame would hold its connection for good.
inline constexpr std::int64_t kFloorBytesPerSecond = 1024;
// A TLS handshake (listener, reverse, Farlink) that takes longer is dropped.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
// An outgoing reverse connection that is not up by then is given up until
// the next pass.
inline constexpr std::chrono::seconds kReverseConnectTimeout{4};

// --- What one connection may queue --------------------------------------
// Requests waiting for the dispatcher are counted by the memory they hold
// (allocation and bookkeeping); the receiver stops reading (TCP
// back-pressure) while this much waits, or while all connections' together
// would pass their budget (a connection holding none is let through). The
// time it waits so is the server's doing: it never counts as the client's
// silence for the keep-alive time-out.
inline constexpr std::size_t kReceiveBacklogLimit = 16u * 1024 * 1024;
// That budget: one part in this of physical memory, at most the ceiling,
// never below one connection's bound.
inline constexpr unsigned kReceiveMemoryShare = 16;
inline constexpr std::uint64_t kReceiveMemoryCeiling = 128ull << 20;
// A connection's queued replies may not hold more (a lone message of any
// size is always taken); past it the client is not reading and is closed.
// It leaves room beside the pending-request bound below for the replies of
// remote commands and small ones.
inline constexpr std::size_t kSendBacklogLimit = 80u * 1024 * 1024;
// Heap records, allocator headers and the queue's slot that come with every
// queued message, beside its buffer.
inline constexpr std::size_t kQueuedMessageBookkeeping = 128;
// Of those, what other clients' forwards may hold: counted apart, so they
// never get the connection closed; a forward past it is dropped.
inline constexpr std::size_t kForwardBacklogLimit = 16u * 1024 * 1024;
// What the queued replies of all connections may hold: one part in this of
// physical memory, at most the ceiling, never below one connection's bound.
inline constexpr unsigned kReplyMemoryShare = 8;
inline constexpr std::uint64_t kReplyMemoryCeiling = 256ull << 20;
// Past it, the connection whose replies have not moved for longest is closed:
// a client reading at its link's pace is never the one.
// While connections closed for that still drain, one with replies of its
// own reads a request at most once in this: what all hold stays near the
// budget, and a client that has gone is still found out.
inline constexpr std::int64_t kReplyRoomWaitMs = 1000;
// A reply goes out in pieces of this on a stream, so its progress shows.
inline constexpr std::size_t kReplyWritePiece = 256u * 1024;

// --- What pending device requests may hold ------------------------------
// A connection's pending requests reserve their replies and data copies up
// to this; past it a request is answered -12 and nothing is held for it.
// Below the queued-reply bound, with room for the replies of its remote
// commands and its small ones: the refusal comes before any close.
// It takes one reply of a whole frame.
inline constexpr std::uint64_t kDefaultConnectionReplyBytes = 56ull << 20;
// The same for every connection at once is the same share of the queued
// reply budget (never below one connection's bound).
// The records of one pending request besides its buffers.
inline constexpr std::uint64_t kPendingRequestOverhead = 512;
// Isochronous packets in one request, the protocol's own bound.
inline constexpr std::uint32_t kMaxIsoPackets = 65535;

// --- Large frame bodies --------------------------------------------------
// A frame above this takes its size from one process budget as its body
// arrives, this much at a time, so a slow sender holds only what it sent;
// smaller ones never wait.
inline constexpr std::size_t kFrameBodyThreshold = 1u << 20;
// That budget: a quarter of physical memory, at most the ceiling.
inline constexpr unsigned kFrameBodyShare = 4;
inline constexpr std::uint64_t kFrameBodyCeiling = 512ull << 20;
// Of that budget, freed bodies' pages kept for the next large frames (a
// fresh mapping costs a page fault for every 4 KiB a body fills): one part in
// this of it, at most the ceiling; enough for a few bodies in flight, and on
// the smallest hosts less than a megabyte beside the one message they take.
inline constexpr unsigned kKeptFrameBodyShare = 64;
inline constexpr std::size_t kKeptFrameBodyCeiling = 8u << 20;
// Kept pages unused for this long go back to the system.
inline constexpr std::int64_t kKeptFrameBodyIdleMs = 3000;

// --- What the daemon holds beyond its budgets --------------------------
// Resident memory stays within the receive, queued-reply and frame-body
// budgets together, plus this for every connection (the used part of its
// threads' stacks, its 64 KiB inbox, the staging and compression buffers it
// keeps, 128 KiB each at most, its records and the allocator's share of
// them) and this for the process (code, libraries, configuration, device
// records, caches and what the allocator keeps free). An idle connection
// takes about 53 kB of it.
inline constexpr std::size_t kConnectionMemoryMargin = 384u * 1024;
inline constexpr std::size_t kProcessMemoryMargin = 48u << 20;
// Allocator arenas at most: every connection thread would otherwise take one
// of up to eight per CPU, and each keeps what was freed in it. Few enough
// that freed memory gathers where trimming finds it; enough that threads
// rarely wait for each other (small blocks come from per-thread caches).
inline constexpr int kHeapArenas = 4;
// Once what the budgets count has fallen by this much from its highest since
// the last time and stayed down for kHeapGiveBackSettleMs, the allocator's
// free pages go back to the system.
inline constexpr std::size_t kHeapGiveBackDrop = 16u << 20;
inline constexpr std::int64_t kHeapGiveBackSettleMs = 2000;

// --- Sizing the bounds from the host's memory ---------------------------
// The memory the daemon sizes itself from is the smallest of the host's
// physical memory, its cgroup's limit and, in a 32-bit process, the address
// space left (runtime/physical_memory.h). Everything clients can make it hold
// (the receive, queued-reply and large-body budgets, the large-body pages
// kept, the margin of every connection the cap admits) together with the
// process margin stays within half of it, so the kernel, the page cache and
// the host's other work keep the rest (runtime/memory_bounds.h).
// The figures of a large host: the receive, reply and large-body ceilings
// above, kMaxConnections connections. Together 1,136 MiB, within half from
// 2,272 MiB up, where they hold unchanged. On a smaller host each is scaled
// down by one factor, except the large-body budget: it always takes one
// whole message of the largest frame the protocol allows, so there large
// messages go one at a time and the others share what is left.
inline constexpr std::uint64_t kLargestFrameBody = 52428800;
// One such message beside what is kept for the next ones.
inline constexpr std::uint64_t kLeastFrameBodyBudget = 51ull << 20;
static_assert(kLeastFrameBodyBudget - kLeastFrameBodyBudget / kKeptFrameBodyShare >= kLargestFrameBody);
// The smallest memory sized for. Below it the daemon takes the figures of
// this much and says so at start-up: that host's other work must then leave
// it about 130 MiB.
inline constexpr std::uint64_t kSmallestSizedMemory = 256ull << 20;

// --- Work a request starts that outlasts it ------------------------------
// Hub requests carried out at once on their workers; past it the request is
// answered at once as busy.
inline constexpr int kMaxHubWorkers = 16;
// Nickname changes (each may write the configuration) carried out at once;
// a request past it is dropped and logged.
inline constexpr int kMaxNicknameChanges = 8;
// Server renames (each runs a hook) at once; past it dropped and logged.
inline constexpr std::size_t kMaxServerRenames = 4;
// How long shutdown waits for the renames under way before the last write.
inline constexpr std::chrono::milliseconds kServerRenameShutdownWait{3000};
// How long shutdown waits, after its other steps, for the detached workers
// still running (a client's disconnect hook, a change whose hook has not
// ended, a request completed on its own thread), within the stop's bound
// below. Past it the process ends without running the statics' destructors,
// which those workers still use.
inline constexpr std::chrono::milliseconds kDetachedWorkerShutdownWait{5000};
// The stop (SIGTERM, SIGINT) ends within 5 s: from its first step no way in
// admits a connection, so disconnecting the clients ends however fast they
// come back, and the waits for work clients started (hub requests, renames,
// nickname changes, each with a bound of its own) all end by this long after
// its beginning, which leaves the rest of the stop and the last write of
// config.ini a second.
inline constexpr std::chrono::milliseconds kStopWaitsForWork{4000};
// Remote commands running at once; a request past it is refused.
inline constexpr std::size_t kMaxRemoteExecs = 4;
// The payload of one command's reply at most (its output is cut to fit): the
// replies of every command that may run at once fit in a connection's
// queued-reply bound beside what its pending device requests reserve.
inline constexpr std::size_t kRemoteExecReplyLimit = 4u * 1024 * 1024;
// RemoteExecTimeout's default, seconds: a command still running after it is stopped.
inline constexpr int kDefaultRemoteExecTimeout = 600;
// A RemoteAdminScript file larger than this is not sent.
inline constexpr std::size_t kMaxAdminDocumentSize = 4u * 1024 * 1024;
// Unplug hooks waiting to start; a removal past it waits for room, so a
// device that comes and goes quickly cannot pile up commands.
inline constexpr std::size_t kMaxQueuedUnplugHooks = 16;

// --- Use-device and stop-using requests, device passwords ----------------
// Waiting for the one thread that carries them out, per connection (a client
// may ask for every device a server shares at once) and in all. Past either
// a use-device request is answered BIND_ERROR (dropped when no bind would
// answer it) and a stop-using request is dropped, unless it releases a
// device the sender holds. The shutdown drops what still waits.
inline constexpr std::size_t kMaxBindRequestsPerConnection = 64;
inline constexpr std::size_t kMaxBindRequests = 1024;
// Device passwords a connection keeps, one per device address: a few for
// each device a server shares. Past it a new address pushes out the oldest.
inline constexpr std::size_t kMaxDevicePasswords = 64;

// Connect and disconnect hooks running at once, and waiting for a worker:
// clients that connect and leave in a loop cost at most this many shells,
// and past the queue a hook is dropped (and counted in one line a minute).
inline constexpr std::size_t kClientHookWorkers = 2;
inline constexpr std::size_t kMaxQueuedClientHooks = 2 * kMaxConnections;
// A client hook worker that cannot be started while none runs is tried this
// many times in all, this far apart (a thread limit reached for a moment
// passes); then the waiting hooks are dropped with a line, never left queued
// for a worker that may never come. The raising thread waits at most 200 ms.
inline constexpr unsigned kClientHookWorkerStarts = 5;
inline constexpr std::chrono::milliseconds kClientHookWorkerRetry{50};

// --- Lists clients add to (kept in the configuration) --------------------
// Ignored devices; a new entry past it is refused with a log line.
inline constexpr std::size_t kMaxIgnoredDevices = 256;
// Device nicknames; a change that would add an entry past it is refused.
inline constexpr std::size_t kMaxDeviceNicknames = 512;
// Reverse clients: every entry is an outbound connection on each pass.
inline constexpr std::size_t kMaxReverseClients = 256;
// Connections the server makes itself (the plain and the TLS reverse list)
// have room of their own beside kMaxConnections, asked for before they
// connect: a full inbound pool never refuses them.
inline constexpr std::size_t kMaxOutgoingConnections = 2 * kMaxReverseClients;
// Settings entries before custom events for new keys are refused: every
// settings lookup walks past each one.
inline constexpr std::size_t kMaxEntriesForCustomEvents = 512;
// The longest item a client may add to such a list.
inline constexpr std::size_t kMaxListItem = 254;

// --- Farlink -------------------------------------------------------------
// The link's connect is given up after this.
inline constexpr int kFarlinkConnectMilliseconds = 3000;
// Received bytes the reader has not taken yet; beyond this the service
// thread stops taking datagrams off the socket until the reader catches up.
inline constexpr std::size_t kFarlinkReceiveBacklogLimit = 32u * 1024 * 1024;
// Written bytes the peer has not acknowledged yet, the link's counterpart of
// a TCP socket's send buffer: past it writers wait, so what a client does
// not take piles up in its connection's send queue, under the same bound as
// on TCP, and not inside ENet.
inline constexpr std::size_t kFarlinkSendWindow = 4u * 1024 * 1024;
// Rendezvous datagrams queued beyond this are dropped: what received
// datagrams make the client send cannot pile up.
inline constexpr std::size_t kRendezvousSendQueueLimit = 16;
// Local addresses offered to the rendezvous server.
inline constexpr std::size_t kRendezvousLocalAddresses = 8;

// --- Log lines -----------------------------------------------------------
// A source (connection, or a peer's source: IPv4 address or IPv6 /64, as for
// the connection limits) writes this many lines of one message in
// a window, the rest are counted into one summary; the window starts at the
// first and doubles while the flood lasts, up to the longest.
inline constexpr unsigned kLogLinesPerWindow = 5;
inline constexpr std::chrono::seconds kLogFirstWindow{1};
inline constexpr std::chrono::seconds kLogLongestWindow{64};
// Sources and messages tracked at once; past it they share entries.
inline constexpr std::size_t kLogThrottleEntries = 512;
// Of the first line held back, what its summary quotes.
inline constexpr std::size_t kLogSummaryText = 160;
// Refused connections and accept failures: one line a minute per source
// (or error), with the count, for this many sources at once.
inline constexpr std::chrono::minutes kRefusalLogPeriod{1};
inline constexpr std::size_t kRefusalLogKeys = 256;

}  // namespace tavlink
