/*
 * Declares the agent's state and the free functions that work on it. The records refer to each
 * other by position: a component's selected entry leads to a valid pair, and that leads to local
 * and remote candidates. Lists therefore have to be emptied together or left in order; the check
 * list, which is sorted, is addressed by pair id instead. The caller adds streams, gathers,
 * supplies remote descriptions and transaction ids, and then drives the agent with received
 * datagrams and the current time, collecting datagrams and events from its queues.
 */
#pragma once
// The full ICE agent (RFC 8445) of one call's media, with consent freshness
// (RFC 7675) and relays over TURN. A state machine without I/O, clock or
// randomness: datagrams, instants and transaction ids come in, datagrams, events
// and deadlines go out.

#include <array>
#include <cstdint>
#include "base/fifo.h"
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "nat/ice/relay.h"
#include "nat/ice/types.h"
#include "nat/stun/message.h"
#include "nat/stun/probe.h"
#include "nat/stun/responder.h"
#include "nat/stun/validate.h"
#include "nat/turn/client.h"

namespace brenvo::ice {

// The numbers are explicit and fit one byte. A new value also needs a case in error_text.
enum class IceError : std::uint8_t {
    InvalidCredentials = 0,
    SameCredentials = 1,
    RestartRequired = 2,
    UnknownStream = 3,
    AlreadyStarted = 4,
    TooMany = 5,
    NoUsableHost = 6,
    UnknownBase = 7,
    AlreadyPaired = 8,
    NotAllocated = 9,
};
std::string_view error_text(IceError error) noexcept;

// Applies to the STUN and the TURN list separately, so 8 of each, 16 servers in all, are accepted.
inline constexpr std::size_t kMaxServers = 8;
// Checked by add_stream, so the seventeenth stream is refused with TooMany.
inline constexpr std::size_t kMaxStreams = 16;
// Counted after unusable addresses are dropped: 20 entries for one component with 5 of them
// loopback leave 15 and pass.
inline constexpr std::size_t kMaxBasesPerComponent = 16;
// Ids the agent keeps in stock. It cannot make them itself, so the caller tops the pool up to this
// number, and relays draw from the same stock.
inline constexpr std::size_t kIdPool = 32;
inline constexpr std::size_t kTransmitLimit = 256;
inline constexpr std::size_t kRefusalLimit = 128;
inline constexpr std::size_t kEarlyChecks = 32;
inline constexpr std::size_t kHeldRequests = 32;
inline constexpr std::size_t kReportEntries = 200;
inline constexpr std::size_t kMaxRelays = 8;
// Six times the default consent_interval of 5 seconds, which leaves room for several checks before
// consent runs out.
inline constexpr Duration kConsentLifetime = Duration::from_secs(30);
// Has the same value as the default of IceConfig::check_grace, but the two are independent:
// changing the configuration does not change this one.
inline constexpr Duration kHeldLifetime = Duration::from_millis(39'500);
inline constexpr Duration kRelayReleaseDelay = Duration::from_secs(3);

// Written out because the password is copied only through clone(). Declaring the copy operations
// would suppress the implicit moves, so those are defaulted by name.
struct TurnServerConfig {
    TurnServerConfig() = default;
    TurnServerConfig(TurnServerConfig&&) noexcept = default;
    TurnServerConfig& operator=(TurnServerConfig&&) noexcept = default;
    // Copies clone the password explicitly.
    TurnServerConfig(const TurnServerConfig& o) : address(o.address), transport(o.transport) {
        if (o.credentials) credentials = turn::TurnCredentials{o.credentials->username, o.credentials->password.clone()};
    }
    // Builds the complete copy first and then moves it in, so an exception while cloning leaves
    // this object as it was. The test spares a needless clone on self-assignment.
    TurnServerConfig& operator=(const TurnServerConfig& o) {
        if (this != &o) *this = TurnServerConfig(o);
        return *this;
    }
    ~TurnServerConfig() = default;

    std::optional<turn::TurnCredentials> credentials;
    SocketAddress address;
    std::uint8_t transport = 0;  // 0 UDP, 1 TCP, 2 TLS
};

// new_agent limits the server lists and adjusts pacing and keepalive_interval; the remaining
// values are stored as given.
struct IceConfig {
    std::vector<SocketAddress> stun_servers;
    std::vector<TurnServerConfig> turn_servers;
    // Our own wish, held to 5 ms up to 10 s. The pace in force is IceAgent::pacing, which a slower
    // peer can raise.
    Duration pacing = Duration::from_millis(50);
    Duration gather_timeout = Duration::from_secs(5);
    Duration nomination_wait = Duration::from_secs(1);
    // Also the minimum: new_agent raises shorter values to 15 seconds and keeps longer ones.
    Duration keepalive_interval = Duration::from_secs(15);
    Duration consent_interval = Duration::from_secs(5);
    Duration check_grace = Duration::from_millis(39'500);
    std::uint64_t max_pairs = 100;
    std::uint64_t max_remote_candidates = 32;
};

// add_stream works only in Open, and remote candidates are paired on arrival only in Checking. A
// restart leaves the phase as it is, so the agent does not gather again.
enum class AgentPhase : std::uint8_t { Open = 0, Gathering = 1, Checking = 2 };
// A restart sets every stream back to Running, including a Failed one.
enum class StreamState : std::uint8_t { Running, Completed, Failed };
// The pair states of RFC 8445. A new pair starts Frozen, and has to become Waiting before an
// ordinary check is sent for it.
enum class PairState : std::uint8_t { Frozen = 0, Waiting = 1, InProgress = 2, Succeeded = 3, Failed = 4 };
enum class ProbeState : std::uint8_t { Queued, Probing, Settled };
enum class RelayState : std::uint8_t { Pending = 0, Requested = 1, Ready = 2, Retired = 3 };

// Progress of one component. Apart from id, all of it belongs to the current credentials, so a
// restart replaces the whole record instead of clearing single fields.
struct IceComponent {
    // Position in IceAgent::valid_list, not a pair id. It must be reset whenever that list is
    // emptied.
    std::optional<std::size_t> selected;
    std::optional<std::uint32_t> nomination;
    std::optional<Instant> first_valid_at;
    // Without a value the component has no consented path, and a restart then saves nothing for
    // it.
    std::optional<Instant> consent_expires_at;
    std::optional<Instant> next_consent_check_at;
    std::optional<Instant> last_sent_at;
    // Once set, a restart no longer carries the path over, even if a pair is still selected.
    bool consent_lost = false;
    std::uint16_t id = 0;
};

struct IceStream {
    // Emptied together with the check list on a restart, since the ids refer to its pairs.
    Fifo<std::uint32_t> triggered;
    // In ascending id order without duplicates. It can be shorter than the set of components with
    // host bases, once a first remote description has removed those the peer does not offer.
    std::vector<IceComponent> components;
    // Empty until the first remote description and again after a restart. While it is set, a
    // description with other credentials is refused.
    std::optional<IceCredentials> remote_credentials;
    std::optional<Instant> checks_end_not_before;
    bool checks_started = false;
    StreamState state = StreamState::Running;

    // Gives nullptr for an id that has no host base, and also for one removed because the peer
    // offered no candidate that high. Callers have to expect the second case even for components
    // they added themselves.
    IceComponent* component(std::uint16_t id) noexcept;
    const IceComponent* component(std::uint16_t id) const noexcept;
};

// One usable local address of one component. Bases survive restarts and are the source from which
// component lists are rebuilt.
struct HostBase {
    SocketAddress address;
    std::size_t stream = 0;
    std::uint16_t component = 0;
    // Falls with the order of the entries given to add_stream, in steps wide enough to leave
    // values for the base's reflexive and relayed candidates.
    std::uint16_t local_preference = 0;
};

// Pairs, valid pairs and saved paths hold positions in the list of these, and saved paths keep
// theirs across a restart. Removing or reordering entries would silently redirect them.
struct LocalCandidate {
    std::optional<std::size_t> relay;
    std::string foundation;
    SocketAddress address;
    std::optional<SocketAddress> related_address;
    std::uint32_t priority = 0;
    std::uint16_t component = 0;
    CandidateKind kind = CandidateKind::Host;
    SocketAddress base;
    SocketAddress socket;
    std::size_t stream = 0;
    std::uint16_t local_preference = 0;
};

// Positions in the list of these are valid only until a restart empties it. Anything that must
// last longer has to copy the address, as PreviousPath does.
struct RemoteCandidate {
    std::string foundation;
    SocketAddress address;
    std::optional<SocketAddress> related_address;
    std::uint32_t priority = 0;
    std::uint16_t component = 0;
    CandidateKind kind = CandidateKind::Host;
    std::size_t stream = 0;
};

// Candidates share a foundation when all four members agree. Addresses are held without ports, so
// two bases on one IP with different ports give the same key.
struct FoundationKey {
    IpAddress base;
    std::optional<IpAddress> server;
    CandidateKind kind = CandidateKind::Host;
    std::uint8_t transport = 0;
    friend bool operator==(const FoundationKey&, const FoundationKey&) = default;
};

struct ReflexiveProbe {
    stun::StunProbe probe;
    std::optional<Instant> next_probe_at;
    SocketAddress server;
    std::size_t base = 0;
    std::uint16_t local_preference = 0;
    bool has_result = false;
    ProbeState state = ProbeState::Queued;
};

// Numerically equal to RelayStatus::AllocationFailed, as kRelayLost is to RelayStatus::Lost; keep
// the two sets in step.
inline constexpr std::uint32_t kRelayAllocationFailed = 4;
inline constexpr std::uint32_t kRelayLost = 5;

struct IceRelay {
    std::optional<std::size_t> relayed_candidate;
    std::optional<Instant> keepalive_at;
    SocketAddress server;
    // shared can be empty, so test it before use. The TURN client behind it is reached through
    // locked(), because the relay's state may be shared.
    RelayHandle handle;
    std::size_t base = 0;
    std::optional<std::uint32_t> outcome;
    std::optional<turn::TurnError> detail;
    // Together with the reflexive preference below, this takes the two values that add_stream
    // reserves for each TURN server.
    std::uint16_t relay_preference = 0;
    std::uint16_t reflexive_preference = 0;
    RelayState state = RelayState::Pending;
};

// Refers to its candidates by position in the agent's lists, while other records refer to the pair
// by id.
struct CandidatePair {
    std::optional<std::size_t> valid;
    std::size_t stream = 0;
    std::size_t local = 0;
    std::size_t remote = 0;
    // Valid for the current role only; set_role recomputes it and sorts the list again.
    std::uint64_t priority = 0;
    // Stays the same while sorting moves the pair about, so this is what to keep when a pair has
    // to be found later.
    std::uint32_t id = 0;
    std::uint16_t component = 0;
    bool nominate = false;
    bool peer_nominated = false;
    PairState state = PairState::Frozen;
};

// Report outcome codes; 0 to 23 are a refused relay permission, by TURN error kind.
namespace outcome {
// Follows directly on the 24 permission codes 0 to 23, so another TURN error kind would collide
// with it.
inline constexpr std::uint16_t kUndecided = 24;
inline constexpr std::uint16_t kValid = 25;
inline constexpr std::uint16_t kSelected = 26;
inline constexpr std::uint16_t kOutranked = 27;
inline constexpr std::uint16_t kSuperseded = 28;
inline constexpr std::uint16_t kNoResponse = 29;
inline constexpr std::uint16_t kRefused = 30;
inline constexpr std::uint16_t kBadResponse = 31;
inline constexpr std::uint16_t kNoMappedAddress = 32;
// The numbers are not consecutive: 33 has no meaning here, so a table indexed by code has to allow
// for the gap.
inline constexpr std::uint16_t kDropped = 34;
}  // namespace outcome

// Holds candidate positions, so it is emptied on a restart along with the remote candidates.
// PairReportRow is the form meant to leave the agent.
struct PairReportEntry {
    std::optional<std::uint16_t> outcome;
    std::optional<turn::TurnError> turn_error;  // detail of a relay refusal
    std::uint16_t error_code = 0;               // detail of Refused
    std::size_t stream = 0;
    std::size_t local = 0;
    std::size_t remote = 0;
    std::uint64_t priority = 0;
    std::uint32_t pair_id = 0;
    std::uint16_t component = 0;
};

// Carries addresses and kinds instead of positions, so a caller can keep it after a restart has
// emptied the agent's lists.
struct PairReportRow {
    SocketAddress local_address;
    SocketAddress remote_address;
    std::uint16_t outcome = 0;
    std::optional<turn::TurnError> turn_error;
    std::uint16_t error_code = 0;
    std::size_t stream = 0;
    std::uint64_t priority = 0;
    std::uint16_t component = 0;
    CandidateKind local_kind = CandidateKind::Host;
    CandidateKind remote_kind = CandidateKind::Host;
};

// Not numbered like RelayState: 1 is Requested there but Allocated here, and 2 is Ready there but
// InUse here. Convert case by case, not with a cast.
enum class RelayStatus : std::uint32_t { Pending = 0, Allocated = 1, InUse = 2, Retired = 3, AllocationFailed = 4, Lost = 5 };

struct RelayReportRow {
    RelayStatus status = RelayStatus::Pending;
    std::optional<turn::TurnError> detail;
    SocketAddress server_address;
    std::optional<SocketAddress> relayed_address;
};

// Stays at its position in valid_list while it exists, since components point to it by index. A
// changed priority therefore does not move it.
struct ValidPair {
    std::size_t stream = 0;
    std::size_t local = 0;
    std::size_t remote = 0;
    // Position in local_candidates of the candidate that the path sends from. It is separate from
    // local, which is used for the priority; a restart saves this one as the path's local end.
    std::size_t base = 0;
    std::uint64_t priority = 0;
    std::uint32_t pair_id = 0;
    std::uint16_t component = 0;
    bool nominated = false;
    bool failed = false;
};

// Stores the destination as an address, so the record remains usable after the remote candidates
// are gone.
struct CheckTransaction {
    std::vector<std::uint8_t> request;
    std::string key;
    Duration rto;
    Instant deadline;
    SocketAddress destination;
    // Consent checks are the only transactions that can outlast a restart, and then only if
    // stream, component, local index and destination all match a saved path.
    bool consent = false;
    std::uint8_t consent_target = 0;  // 0 a current component, 1 a previous path
    std::uint32_t pair_id = 0;
    std::size_t stream = 0;
    std::size_t local = 0;
    stun::TransactionId transaction_id{};
    std::uint32_t priority = 0;
    std::uint32_t attempts = 0;
    std::uint16_t component = 0;
    bool nominating = false;
    IceRole role_on_conflict = IceRole::Controlled;
    bool cancelled = false;
};

// Waits for the peer's description. It names the remote fragment and not a remote candidate,
// because there may be none yet to point to.
struct EarlyCheck {
    std::string remote_ufrag;
    SocketAddress source;
    std::size_t local = 0;
    std::uint32_t priority = 0;
    bool use_candidate = false;
};

// Owns a copy of the datagram, because the view handed to receive need not outlive that call. It
// is tied to the pending credentials and dropped when they change.
struct HeldRequest {
    std::vector<std::uint8_t> datagram;
    Instant received_at;
    SocketAddress source;
    std::size_t local = 0;
    stun::TransactionId transaction_id{};
};

// A path from before a restart, kept so that media can continue while new checks run. It copies
// both sides' old credentials and the remote address, since the agent's own are replaced or
// emptied; only local remains an index, into a list that a restart keeps.
struct PreviousPath {
    std::string local_ufrag;
    std::string local_password;
    std::string remote_ufrag;
    std::string remote_password;
    Instant consent_expires_at;
    // Equals consent_expires_at if no next check was planned when the path was saved.
    Instant next_consent_check_at;
    Instant last_sent_at;
    bool lost = false;
    SocketAddress remote;
    std::size_t stream = 0;
    std::size_t local = 0;
    std::uint16_t component = 0;
};

struct TransmitEntry {
    std::vector<std::uint8_t> payload;
    SocketAddress local_base;
    SocketAddress destination;
    std::uint8_t over_stream = 0;  // 0: a datagram; on the relay's connection to its server, 1 TCP or 2 TLS
};

// One flat record for all kinds. Fields not listed for a kind keep their defaults and carry no
// information, so look at kind first.
struct IceEvent {
    enum class Kind : std::uint8_t {
        PairSelected,
        GatheringComplete,
        StreamFailed,
        ChecksCompleted,
        ChecksFailed,
        ConsentLost,
        RoleChanged,
    };
    Kind kind = Kind::GatheringComplete;
    std::size_t stream = 0;      // PairSelected, StreamFailed, ConsentLost
    SocketAddress local;         // PairSelected
    SocketAddress remote;        // PairSelected
    CandidateKind local_kind = CandidateKind::Host;
    CandidateKind remote_kind = CandidateKind::Host;
    std::uint16_t component = 0;  // PairSelected, ConsentLost
    IceRole role = IceRole::Controlling;  // RoleChanged
};

// Plain data without enforced invariants: the functions below keep the lists consistent, and
// direct changes have to respect the indexes between them.
struct IceAgent {
    IceConfig config;
    IceCredentials local_credentials;
    // Each id is used for one request and then gone. feed_relay_ids also takes from here, so the
    // stock can shrink without the agent sending a check itself.
    Fifo<stun::TransactionId> transaction_ids;
    std::vector<IceStream> streams;
    std::vector<HostBase> bases;
    std::vector<LocalCandidate> local_candidates;
    std::vector<RemoteCandidate> remote_candidates;
    std::vector<FoundationKey> foundations;
    std::vector<ReflexiveProbe> probes;
    std::vector<IceRelay> relays;
    // Sorted by priority, so positions change; find a pair through pair().
    std::vector<CandidatePair> check_list;
    std::vector<PairReportEntry> pair_report;
    std::vector<ValidPair> valid_list;
    std::vector<CheckTransaction> checks_in_flight;
    std::vector<EarlyCheck> early_checks;
    std::vector<HeldRequest> held_requests;
    std::vector<PreviousPath> previous_paths;
    Fifo<TransmitEntry> transmit_queue;
    Fifo<IceEvent> events;
    // Credentials announced before the restart that will adopt them. If the restart brings exactly
    // these, requests held for them are kept.
    std::optional<IceCredentials> pending_credentials;
    // The pace in force: the larger of our own and the peers' values. A restart sets it back to
    // config.pacing, because the next description states the peer's value anew.
    Duration pacing;
    std::optional<Instant> gather_deadline;
    std::optional<Instant> next_check_at;
    std::optional<Instant> last_check_at;
    std::optional<Instant> checks_ended_at;
    // Set at creation and kept across restarts. RFC 8445 uses it to decide which side yields when
    // both claim the same role.
    std::uint64_t tie_breaker = 0;
    std::uint64_t stream_cursor = 0;
    std::uint64_t dropped_datagrams = 0;
    // Not reset by a restart, so new pairs do not start again at the ids of dropped ones and a
    // leftover id does not find the wrong pair.
    std::uint32_t next_pair_id = 0;
    std::uint32_t next_prflx_foundation = 0;
    IceRole role = IceRole::Controlling;
    AgentPhase phase = AgentPhase::Open;

    CandidatePair* pair(std::uint32_t id) noexcept;
};

// --- agent, streams and credentials ---

Result<IceAgent, IceError> new_agent(IceConfig config, IceCredentials local_credentials, IceRole role,
                                     std::uint64_t tie_breaker);
// new_agent and restart do not check the shape of the credentials they get, so build them here.
// Fragments of 4 to 32 characters and passwords of 22 to 256 are accepted, from letters, digits,
// plus and slash.
Result<IceCredentials, IceError> new_local_credentials(std::string_view ufrag, std::string_view password);
// The order of entries matters: within a component, earlier ones are preferred.
struct HostEntry {
    std::uint16_t component = 0;
    SocketAddress address;
};
// Returns the index by which the other functions know the stream.
Result<std::size_t, IceError> add_stream(IceAgent& agent, const std::vector<HostEntry>& entries);
// Can be called repeatedly for one stream as candidates trickle in, provided the credentials stay
// the same.
Result<void, IceError> set_remote_description(IceAgent& agent, std::size_t stream, const IceDescription& description,
                                              Instant now);
void set_pending_credentials(IceAgent& agent, std::optional<IceCredentials> credentials);
// After success every stream waits for a new remote description; before it arrives, only the saved
// paths carry consent.
Result<void, IceError> restart(IceAgent& agent, IceCredentials credentials, Instant now);
void set_role(IceAgent& agent, IceRole role);
void feed_relay_ids(IceAgent& agent, std::size_t relay);
// The same credential change for the ICE-lite responder.
void set_local_credentials(LiteResponder& responder, std::string ufrag, SecretBytes password);
// Returns events in the order they arose; call it until it gives nothing.
std::optional<IceEvent> poll_event(IceAgent& agent);
bool usable_host_address(const SocketAddress& address) noexcept;

// --- candidates and gathering ---

std::uint32_t candidate_priority(std::uint8_t type_preference, std::uint16_t local_preference,
                                 std::uint16_t component) noexcept;
std::string foundation_for(IceAgent& agent, CandidateKind kind, const IpAddress& base,
                           const std::optional<IpAddress>& server, std::uint8_t transport);
Result<void, IceError> gather(IceAgent& agent, Instant now);
Result<void, IceError> add_reflexive_candidate(IceAgent& agent, std::size_t stream, std::uint16_t component,
                                               const SocketAddress& base, const SocketAddress& mapped,
                                               const std::optional<SocketAddress>& server);
std::vector<IceCandidate> local_candidates(const IceAgent& agent, std::size_t stream);
bool is_known_remote_address(const IceAgent& agent, const SocketAddress& address) noexcept;
void add_server_reflexive(IceAgent& agent, std::size_t base, const SocketAddress& mapped,
                          const std::optional<IpAddress>& server, std::uint16_t local_preference);
void add_relayed_candidate(IceAgent& agent, std::size_t relay, const SocketAddress& relayed,
                           const std::optional<SocketAddress>& mapped);
void on_probe_output(IceAgent& agent, std::size_t probe, const stun::ProbeOutput& output, Instant now);
void pump_relay(IceAgent& agent, std::size_t relay, Instant now);
void finish_gathering(IceAgent& agent, Instant now);
void add_remote_candidates(IceAgent& agent, std::size_t stream, const std::vector<IceCandidate>& candidates);

// --- check lists ---

std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) noexcept;
// Maps local and remote to controlling and controlled by role, so that both ends arrive at the
// same number for the same pair.
std::uint64_t pair_priority_for(IceRole role, std::uint32_t local, std::uint32_t remote) noexcept;
// Pointers and positions taken before the call may denote other pairs afterwards.
void sort_check_list(std::vector<CandidatePair>& list);
void form_check_list(IceAgent& agent, std::size_t stream, Instant now);
// Called for each accepted description in any phase, and ahead of pairing.
void permit_remote_candidates(IceAgent& agent, std::size_t stream, Instant now);
std::optional<std::uint32_t> add_triggered_pair(IceAgent& agent, std::size_t stream, std::uint16_t component,
                                                std::size_t local, std::size_t remote, Instant now);
void replay_early_checks(IceAgent& agent, std::size_t stream, Instant now);
bool all_components_valid(const IceAgent& agent, std::size_t stream);
void push_triggered(IceStream& stream, std::uint32_t id);

// --- reports ---

void report_pair_added(IceAgent& agent, std::uint32_t pair_id);
// Written only while the entry is undecided.
void report_outcome(IceAgent& agent, std::uint32_t pair_id, std::uint16_t code, std::uint16_t error_code = 0,
                    std::optional<turn::TurnError> turn_error = std::nullopt);
void report_clear(IceAgent& agent, std::uint32_t pair_id);
std::uint16_t turn_error_code(const turn::TurnError& error) noexcept;
std::vector<PairReportRow> pair_report(const IceAgent& agent, std::size_t stream);
std::vector<RelayReportRow> relay_report(const IceAgent& agent);

// --- connectivity checks and pacing ---

void poll(IceAgent& agent, Instant now);
std::optional<TransmitEntry> poll_transmit(IceAgent& agent);
void take_transaction_id(IceAgent& agent, const stun::TransactionId& id);
// Ask for the number, generate that many fresh random ids and hand each to take_transaction_id;
// surplus ids are discarded.
std::size_t transaction_ids_wanted(const IceAgent& agent) noexcept;
// USERNAME is remote_ufrag ":" local_ufrag.
std::optional<std::vector<std::uint8_t>> check_request(const IceAgent& agent, const stun::TransactionId& id,
                                                       ByteView local_ufrag, ByteView remote_ufrag,
                                                       ByteView remote_password, std::uint32_t priority, bool nominate);
void queue_datagram(IceAgent& agent, std::size_t local, const SocketAddress& destination,
                    std::vector<std::uint8_t> payload);
Duration check_rto(const IceAgent& agent) noexcept;
void wake_pacer(IceAgent& agent, Instant now);
void handle_check_response(IceAgent& agent, std::size_t local, const SocketAddress& source,
                           const stun::StunView& view, Instant now);
void cancel_transaction(IceAgent& agent, std::uint32_t pair_id, Instant now);
void fail_pair(IceAgent& agent, bool nominating, std::uint32_t pair_id, std::uint16_t code, std::uint16_t error_code,
               Instant now);
void judge_stream(IceAgent& agent, std::size_t stream, Instant now);
void stream_failed(IceAgent& agent, std::size_t stream, Instant now);
void finish_checks(IceAgent& agent, Instant now);
void prune_component(IceAgent& agent, std::size_t stream, std::uint16_t component, Instant now);
std::uint32_t prflx_priority(std::uint16_t local_preference, std::uint16_t component) noexcept;

// --- inbound checks, role conflicts and nomination ---

struct ReceiveResult {
    enum class Kind : std::uint8_t { Media, Consumed, NotOurs };
    Kind kind = Kind::NotOurs;
    std::size_t stream = 0;
    std::uint16_t component = 0;
    // Offsets and not a view, so the result does not itself refer to the caller's buffer.
    std::size_t start = 0;
    std::size_t end = 0;
    // Media a relay unwrapped: the peer the relay heard it from (the datagram came from the server).
    std::optional<SocketAddress> peer = std::nullopt;
};

ReceiveResult receive(IceAgent& agent, const SocketAddress& local, const SocketAddress& source, ByteView datagram,
                      Instant now);
ReceiveResult serve(IceAgent& agent, std::size_t local, const SocketAddress& source, ByteView datagram,
                    std::size_t offset, Instant now);
void answer_binding_request(IceAgent& agent, std::size_t local, const SocketAddress& source,
                            const stun::StunView& request, Instant now);
// Covers the whole agent, not one stream, and is called at the end of each accepted description,
// whatever the phase.
void replay_held_requests(IceAgent& agent, Instant now);
// USERNAME that begins with the ufrag and a colon, and goes on after it.
bool names_ufrag(ByteView username, ByteView ufrag) noexcept;
bool nomination_acceptable(const IceAgent& agent, std::size_t local, const SocketAddress& source,
                           std::string_view remote_ufrag);
void record_inbound_check(IceAgent& agent, const EarlyCheck& check, Instant now);
void handle_inbound_check(IceAgent& agent, const EarlyCheck& check, Instant now);
void on_role_conflict_response(IceAgent& agent, const CheckTransaction& done, bool recheck, Instant now);
void trigger_check(IceAgent& agent, std::uint32_t pair_id, Instant now);
void select_valid_pair(IceAgent& agent, std::size_t valid, Instant now);
void nominate(IceAgent& agent, Instant now);

// --- consent, keepalives, paths and deadlines ---

struct SelectedPairInfo {
    SocketAddress local;
    SocketAddress remote;
    CandidateKind local_kind = CandidateKind::Host;
    CandidateKind remote_kind = CandidateKind::Host;
};

struct SendPath {
    SocketAddress local_base;
    SocketAddress destination;
    std::uint8_t over_stream = 0;  // 0: a datagram; on the relay's connection to its server, 1 TCP or 2 TLS
};

enum class PathError : std::uint8_t { NoComponent, NoPath, NoConsent };

struct WrapError {
    std::optional<PathError> path;  // none: the TURN client refused (its result byte below)
    // Read it only when path is empty; otherwise it just holds its initial 0.
    std::uint8_t turn_result = 0;
};

std::optional<Instant> next_deadline(const IceAgent& agent);
std::optional<SelectedPairInfo> selected_pair(const IceAgent& agent, std::size_t stream, std::uint16_t component);
Result<SendPath, PathError> send_path(const IceAgent& agent, std::size_t stream, std::uint16_t component);
Result<SendPath, WrapError> wrap_outgoing(IceAgent& agent, std::size_t stream, std::uint16_t component,
                                          ByteView packet, std::vector<std::uint8_t>& out, Instant now);
void consent_step(IceAgent& agent, Instant now);
void on_consent_response(IceAgent& agent, const CheckTransaction& done, const stun::StunView& view, bool symmetric,
                         Instant now);
std::optional<std::vector<std::uint8_t>> keepalive_indication(const stun::TransactionId& id);
void release_unused_relays(IceAgent& agent, Instant now);
std::optional<Instant> relay_release_instant(const IceAgent& agent);
// The agent has no random source, so the transaction id is the input that can vary the interval
// from one check to the next.
Duration consent_interval(Duration tc, const stun::TransactionId& id) noexcept;

struct PathOf {
    std::size_t local = 0;
    SocketAddress remote;
};
Result<PathOf, PathError> path_of_component(const IceAgent& agent, std::size_t stream, std::uint16_t component);

// --- relays over TURN ---

inline constexpr std::uint8_t kRelayAdded = 255;

// The byte kRelayAdded, 255, lies outside the IceError numbers 0 to 9 and cannot be confused with
// one of them.
std::uint8_t add_new_relay(IceAgent& agent, std::size_t stream, std::uint16_t component, const SocketAddress& base,
                           const SocketAddress& server, turn::TurnClient client, Instant now);
// Takes a reference to a relay that may have other users, whereas add_new_relay is handed a TURN
// client of its own.
std::uint8_t add_relay(IceAgent& agent, std::size_t stream, std::uint16_t component, const SocketAddress& base,
                       const SharedRelayRef& relay, Instant now);
void release_allocated_relays(IceAgent& agent, Instant now);
// Takes the agent as an rvalue: the caller gives it up with std::move and should not go on using
// it.
std::vector<std::pair<SocketAddress, turn::TurnClient>> into_relays(IceAgent&& agent);
std::vector<SharedRelayRef> shared_relays(const IceAgent& agent);
std::optional<std::size_t> find_stream_relay(const IceAgent& agent, const SocketAddress& base,
                                             const SocketAddress& server);
// Whether the bytes went into the framing buffer of the agent's relay on base and
// server (one reached over a stream, connected and not closed), and its index.
std::pair<bool, std::size_t> relay_stream_append(IceAgent& agent, const SocketAddress& base,
                                                 const SocketAddress& server, ByteView bytes);
enum class StreamReceive : std::uint8_t { Frame, Nothing, FramingError, NotStreamRelay };
struct StreamReceived {
    StreamReceive kind = StreamReceive::NotStreamRelay;
    std::optional<turn::TurnFramingError> error;  // with FramingError
};
StreamReceived relay_stream_receive(IceAgent& agent, const SocketAddress& base, const SocketAddress& server,
                                    std::vector<std::uint8_t>& out, Instant now);
void relay_stream_closed(IceAgent& agent, const SocketAddress& base, const SocketAddress& server, Instant now);
struct RelayedReceive {
    ReceiveResult result;
    std::optional<SocketAddress> peer;  // with media: the peer the relay heard it from
};
RelayedReceive relay_receive_datagram(IceAgent& agent, const SocketAddress& base, const SocketAddress& server,
                                      ByteView frame, Instant now);
std::uint8_t owns_relayed_datagram(IceAgent& agent, const SocketAddress& base, const SocketAddress& source,
                                   ByteView datagram);
std::uint8_t is_agent_message(const IceAgent& agent, const SocketAddress& source, ByteView datagram);
// Under the relay's lock: whether its client holds an installed permission for the IP.
bool relay_permits(const IceAgent& agent, std::size_t relay, const IpAddress& peer);
// 0 when the relay reaches its server by datagrams, else its connection's transport: 1 TCP, 2 TLS.
std::uint8_t relay_over_stream(const IceAgent& agent, std::size_t relay);
void start_relay(IceAgent& agent, std::size_t relay, Instant now, bool& pool_empty);
void run_relay_timer(IceAgent& agent, std::size_t relay, Instant now);

}  // namespace brenvo::ice
