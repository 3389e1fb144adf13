/*
 * brenvo: a SIP user-agent library with a C interface.
 *
 * Every export returns a BrenvoStatus (0 is success) and leaves the text of its
 * last failure for brenvo_last_error_message. Records that cross the interface
 * begin with `size`, the byte count the caller's header declares. Text crosses
 * as a pointer and a byte length, UTF-8, never NUL-terminated.
 *
 * This header compiles as C99, C11 and C++.
 */
#ifndef BRENVO_H
#define BRENVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(BRENVO_BUILDING)
#    define BRENVO_API __declspec(dllexport)
#  else
#    define BRENVO_API __declspec(dllimport)
#  endif
#else
#  if defined(BRENVO_BUILDING)
#    define BRENVO_API __attribute__((visibility("default")))
#  else
#    define BRENVO_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Basic types                                                               */
/* ------------------------------------------------------------------------ */

/** A 64-bit handle: index (bits 0-23), stack tag (24-31), kind (32-35), generation (36-63). */
typedef uint64_t BrenvoHandle;
#define BRENVO_HANDLE_NONE ((BrenvoHandle)0)

/** The result of every export. */
typedef uint32_t BrenvoStatus;
enum {
    BRENVO_STATUS_OK = 0,
    BRENVO_STATUS_INVALID_ARGUMENT = 1,
    BRENVO_STATUS_INVALID_HANDLE = 2,
    BRENVO_STATUS_STALE_HANDLE = 3,
    BRENVO_STATUS_UNSUPPORTED_VERSION = 4,
    BRENVO_STATUS_BUFFER_TOO_SMALL = 5,
    BRENVO_STATUS_BUSY = 6,
    BRENVO_STATUS_EXHAUSTED = 7,
    BRENVO_STATUS_PANIC = 8,
    BRENVO_STATUS_WRONG_STATE = 9,
    BRENVO_STATUS_NOT_SENT = 10,
    BRENVO_STATUS_NOT_SUPPORTED = 11,
    BRENVO_STATUS_STREAM_BROKEN = 12,
    BRENVO_STATUS_NO_SUCH_DEVICE = 13,
    BRENVO_STATUS_DEVICE_UNUSABLE = 14,
    BRENVO_STATUS_DEVICE_TIMED_OUT = 15,
    BRENVO_STATUS_LIMIT_REACHED = 16,
    BRENVO_STATUS_SECURITY_POLICY = 18,
    BRENVO_STATUS_RECORDING_FAILED = 19,
    BRENVO_STATUS_NOT_NEGOTIATED = 20,
    BRENVO_STATUS_NOT_A_FOCUS = 21,
    BRENVO_STATUS_TRANSPORT_DOWN = 22,
    BRENVO_STATUS_CONFERENCE_REFUSED = 23,
    BRENVO_STATUS_CLOCK_BEHIND = 24,
    BRENVO_STATUS_CERTIFICATE_REFUSED = 25,
    BRENVO_STATUS_UNREACHABLE_ADDRESS = 26
};

/* ------------------------------------------------------------------------ */
/* Library queries                                                           */
/* ------------------------------------------------------------------------ */

#define BRENVO_ABI_VERSION_MAJOR 1
#define BRENVO_ABI_VERSION_MINOR 2
#define BRENVO_ABI_VERSION_PATCH 0

/** The version of the C interface this library provides. */
typedef struct brenvo_abi_version_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** Nothing built against another major version will work. */
    uint32_t major;
    /** A higher minor has everything a lower one had. */
    uint32_t minor;
    /** A fix that changed no declaration. */
    uint32_t patch;
    /** Zero. */
    uint32_t reserved;
} brenvo_abi_version_t;

/** What this build can do. */
typedef struct brenvo_capabilities_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** How many codecs this build contains, the same as brenvo_codec_count. */
    size_t codec_count;
    /** The signalling transports, as BRENVO_TRANSPORT_BIT_ bits. */
    uint32_t transports;
    /** Compiled-in features, as BRENVO_FEATURE_ bits. */
    uint32_t features;
} brenvo_capabilities_t;

/** One codec this build carries. */
typedef struct brenvo_codec_info_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** A BrenvoCodec number. */
    uint32_t codec;
    /** The RTP timestamp clock in hertz, the one on the a=rtpmap line. */
    uint32_t clock_rate;
    /** The codec's own rate, which samples crossing the interface use. */
    uint32_t sample_rate;
    /** The payload type of RFC 3551 table 4, when it has one. */
    uint32_t static_payload_type;
    /** 1 or 0. */
    uint32_t has_static_payload_type;
    /** Zero. */
    uint32_t reserved;
} brenvo_codec_info_t;

/* ------------------------------------------------------------------------ */
/* Events */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Events                                                                    */
/* ------------------------------------------------------------------------ */

/** What an event is: names the payload arm it fills. 16 and 44 are unassigned. */
typedef uint32_t BrenvoEventKind;
enum {
    BRENVO_EVENT_KIND_STARTED = 1,
    BRENVO_EVENT_KIND_REGISTRATION_CHANGED = 2,
    BRENVO_EVENT_KIND_INCOMING_CALL = 3,
    BRENVO_EVENT_KIND_CALL_PROGRESS = 4,
    BRENVO_EVENT_KIND_CALL_FORKED = 5,
    BRENVO_EVENT_KIND_CALL_CONFIRMED = 6,
    BRENVO_EVENT_KIND_SESSION_CHANGED = 7,
    BRENVO_EVENT_KIND_SESSION_OFFERED = 8,
    BRENVO_EVENT_KIND_SESSION_CHANGE_FAILED = 9,
    BRENVO_EVENT_KIND_TRANSFER_REQUESTED = 10,
    BRENVO_EVENT_KIND_TRANSFER_PROGRESS = 11,
    BRENVO_EVENT_KIND_TRANSFER_DONE = 12,
    BRENVO_EVENT_KIND_CALL_REPLACED = 13,
    BRENVO_EVENT_KIND_CALL_ENDED = 14,
    BRENVO_EVENT_KIND_SUBSCRIPTION_CHANGED = 15,
    BRENVO_EVENT_KIND_MEDIA_STATISTICS = 17,
    BRENVO_EVENT_KIND_TRANSPORT_WANTED = 18,
    BRENVO_EVENT_KIND_MEDIA_STALLED = 19,
    BRENVO_EVENT_KIND_ANNOUNCED_CALL_MISSING = 20,
    BRENVO_EVENT_KIND_MEDIA_STARTED = 21,
    BRENVO_EVENT_KIND_MEDIA_CHANGED = 22,
    BRENVO_EVENT_KIND_MEDIA_RESUMED = 23,
    BRENVO_EVENT_KIND_MEDIA_FAILED = 24,
    BRENVO_EVENT_KIND_RECORDING_STOPPED = 25,
    BRENVO_EVENT_KIND_DIGIT_RECEIVED = 26,
    BRENVO_EVENT_KIND_DTMF_SENT = 27,
    BRENVO_EVENT_KIND_RECOVERY = 28,
    BRENVO_EVENT_KIND_RESOLVE_NEEDED = 29,
    BRENVO_EVENT_KIND_NOTIFIED = 30,
    BRENVO_EVENT_KIND_CALL_ANNOUNCED = 31,
    BRENVO_EVENT_KIND_MEDIA_SECURED = 32,
    BRENVO_EVENT_KIND_MEDIA_PATH_CHOSEN = 33,
    BRENVO_EVENT_KIND_MESSAGE_RECEIVED = 34,
    BRENVO_EVENT_KIND_MESSAGE_SENT = 35,
    BRENVO_EVENT_KIND_MESSAGES_WAITING = 36,
    BRENVO_EVENT_KIND_QUALITY_REPORT_SENT = 37,
    BRENVO_EVENT_KIND_MEDIA_UNJOINED = 38,
    BRENVO_EVENT_KIND_NAT_MAPPING = 39,
    BRENVO_EVENT_KIND_NAT_RELAY = 40,
    BRENVO_EVENT_KIND_REFERRAL = 41,
    BRENVO_EVENT_KIND_TURN_STREAM = 42,
    BRENVO_EVENT_KIND_AUDIO_DEVICES_CHANGED = 43,
    BRENVO_EVENT_KIND_CALL_ADDRESS_WANTED = 45,
    BRENVO_EVENT_KIND_STUN_SERVER = 46,
    BRENVO_EVENT_KIND_CALLER_VERIFICATION = 47,
    BRENVO_EVENT_KIND_IN_BAND_DIGIT = 48,
    BRENVO_EVENT_KIND_PROGRESS_DETECTED = 49,
    BRENVO_EVENT_KIND_CONFERENCE_CHANGED = 50,
    BRENVO_EVENT_KIND_TEXT_RECEIVED = 51,
    BRENVO_EVENT_KIND_PRESENCE_CHANGED = 52,
    BRENVO_EVENT_KIND_TRANSPORT_FAILED = 53,
    BRENVO_EVENT_KIND_LOCAL_CONFERENCE_CHANGED = 54,
    BRENVO_EVENT_KIND_LOOKUP_WANTED = 55,
    BRENVO_EVENT_KIND_LOCATED = 56,
    BRENVO_EVENT_KIND_LOCATE_FAILED = 57,
    BRENVO_EVENT_KIND_CHALLENGE_DECLINED = 58,
    BRENVO_EVENT_KIND_TOKEN_REQUIRED = 59,
    BRENVO_EVENT_KIND_NETWORK_TEST = 60
};

/** BrenvoCallState: a call's state; 0 when the call has no record any more. */
typedef uint32_t BrenvoCallState;
enum {
    BRENVO_CALL_STATE_CALLING = 1,
    BRENVO_CALL_STATE_INCOMING = 2,
    BRENVO_CALL_STATE_RINGING = 3,
    BRENVO_CALL_STATE_EARLY_MEDIA = 4,
    BRENVO_CALL_STATE_CONFIRMED = 5,
    BRENVO_CALL_STATE_CONSULTING = 6,
    BRENVO_CALL_STATE_TERMINATING = 7,
    BRENVO_CALL_STATE_TERMINATED = 8
};

/** BrenvoCallEndReason: why a call ended; 0 while it lives. */
typedef uint32_t BrenvoCallEndReason;
enum {
    BRENVO_CALL_END_REASON_LOCAL_HANGUP = 1,
    BRENVO_CALL_END_REASON_REMOTE_HANGUP = 2,
    BRENVO_CALL_END_REASON_REFUSED = 3,
    BRENVO_CALL_END_REASON_CANCELLED = 4,
    BRENVO_CALL_END_REASON_UNREACHABLE = 5,
    BRENVO_CALL_END_REASON_FORK_LOST = 6,
    BRENVO_CALL_END_REASON_ABANDONED = 7,
    BRENVO_CALL_END_REASON_EXPIRED = 8
};

/** BrenvoRegistrationState: an account's registration; 0 for an account without one. */
typedef uint32_t BrenvoRegistrationState;
enum {
    BRENVO_REGISTRATION_STATE_IDLE = 1,
    BRENVO_REGISTRATION_STATE_REGISTERING = 2,
    BRENVO_REGISTRATION_STATE_REGISTERED = 3,
    BRENVO_REGISTRATION_STATE_REFRESHING = 4,
    BRENVO_REGISTRATION_STATE_RETRYING = 5,
    BRENVO_REGISTRATION_STATE_UNREGISTERED = 6,
    BRENVO_REGISTRATION_STATE_FAILED = 7,
    BRENVO_REGISTRATION_STATE_UNVERIFIED = 8,
    BRENVO_REGISTRATION_STATE_RESTORED = 9,
    BRENVO_REGISTRATION_STATE_NOT_REGISTERING = 10
};

/** BrenvoRegistrationFailure: why a registration failed; 0 when nothing did. */
typedef uint32_t BrenvoRegistrationFailure;
enum {
    BRENVO_REGISTRATION_FAILURE_REJECTED = 1,
    BRENVO_REGISTRATION_FAILURE_BAD_CREDENTIALS = 2,
    BRENVO_REGISTRATION_FAILURE_UNREACHABLE = 3,
    BRENVO_REGISTRATION_FAILURE_REDIRECTED = 4,
    BRENVO_REGISTRATION_FAILURE_UNREACHABLE_CONTACT = 5
};

/** BrenvoDirection: which way media may flow, seen from this end. */
typedef uint32_t BrenvoDirection;
enum {
    BRENVO_DIRECTION_SEND_RECEIVE = 1,
    BRENVO_DIRECTION_SEND_ONLY = 2,
    BRENVO_DIRECTION_RECEIVE_ONLY = 3,
    BRENVO_DIRECTION_INACTIVE = 4
};

/** BrenvoSrtpSuite: the SRTP transform in use; 0 when none runs. */
typedef uint32_t BrenvoSrtpSuite;
enum {
    BRENVO_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 = 1,
    BRENVO_SRTP_SUITE_AES_CM_128_HMAC_SHA1_32 = 2,
    BRENVO_SRTP_SUITE_F8_128_HMAC_SHA1_80 = 3,
    BRENVO_SRTP_SUITE_AES_256_CM_HMAC_SHA1_80 = 4,
    BRENVO_SRTP_SUITE_AES_256_CM_HMAC_SHA1_32 = 5,
    BRENVO_SRTP_SUITE_AEAD_AES_128_GCM = 6,
    BRENVO_SRTP_SUITE_AEAD_AES_256_GCM = 7
};

/** BrenvoKeyExchange: how a stream's SRTP keys were agreed. */
typedef uint32_t BrenvoKeyExchange;
enum {
    BRENVO_KEY_EXCHANGE_NONE = 0,
    BRENVO_KEY_EXCHANGE_SDES = 1,
    BRENVO_KEY_EXCHANGE_DTLS_SRTP = 2
};

/** BrenvoDigitSource: how a received digit arrived. */
typedef uint32_t BrenvoDigitSource;
enum {
    BRENVO_DIGIT_SOURCE_TELEPHONE_EVENT = 0,
    BRENVO_DIGIT_SOURCE_INFO = 1,
    BRENVO_DIGIT_SOURCE_IN_BAND = 2
};

/** BrenvoMediaFault: what went wrong with a call's media; 0 when nothing did. */
typedef uint32_t BrenvoMediaFault;
enum {
    BRENVO_MEDIA_FAULT_CODEC_UNSUPPORTED = 1,
    BRENVO_MEDIA_FAULT_NO_COMMON_CODEC = 2,
    BRENVO_MEDIA_FAULT_STREAM_REFUSED = 3,
    BRENVO_MEDIA_FAULT_NO_DESCRIPTION = 4,
    BRENVO_MEDIA_FAULT_DESCRIPTION_UNREADABLE = 5,
    BRENVO_MEDIA_FAULT_RECORDING = 6,
    BRENVO_MEDIA_FAULT_CODEC_FAILURE = 7,
    BRENVO_MEDIA_FAULT_OTHER = 8,
    BRENVO_MEDIA_FAULT_ICE = 9,
    BRENVO_MEDIA_FAULT_SRTP_REQUIRED = 10
};

/** BrenvoRecoveryOutcome: how a recovery ladder ended. */
typedef uint32_t BrenvoRecoveryOutcome;
enum {
    BRENVO_RECOVERY_OUTCOME_RUNNING = 1,
    BRENVO_RECOVERY_OUTCOME_GAVE_UP = 2
};

/** BrenvoRecoveryRung: a rung of the recovery ladder; 0 for the give-up rung itself. */
typedef uint32_t BrenvoRecoveryRung;
enum {
    BRENVO_RECOVERY_RUNG_DISTRUST = 1,
    BRENVO_RECOVERY_RUNG_REREGISTER = 2,
    BRENVO_RECOVERY_RUNG_WANT_TRANSPORT = 3,
    BRENVO_RECOVERY_RUNG_WANT_ADDRESS = 4
};

/** BrenvoRecoveryFailure: why recovery gave up. */
typedef uint32_t BrenvoRecoveryFailure;
enum {
    BRENVO_RECOVERY_FAILURE_UNREACHABLE = 1,
    BRENVO_RECOVERY_FAILURE_NO_TRANSPORT = 2,
    BRENVO_RECOVERY_FAILURE_UNRESOLVED = 3
};

/** BrenvoSubscriptionState: where a subscription stands. */
typedef uint32_t BrenvoSubscriptionState;
enum {
    BRENVO_SUBSCRIPTION_STATE_REQUESTING = 1,
    BRENVO_SUBSCRIPTION_STATE_PENDING = 2,
    BRENVO_SUBSCRIPTION_STATE_ACTIVE = 3,
    BRENVO_SUBSCRIPTION_STATE_RETRYING = 4,
    BRENVO_SUBSCRIPTION_STATE_ENDED = 5
};

/** BrenvoSubscriptionEnd: why a subscription is not live; 0 while it is. */
typedef uint32_t BrenvoSubscriptionEnd;
enum {
    BRENVO_SUBSCRIPTION_END_DEACTIVATED = 1,
    BRENVO_SUBSCRIPTION_END_PROBATION = 2,
    BRENVO_SUBSCRIPTION_END_REJECTED = 3,
    BRENVO_SUBSCRIPTION_END_TIMEOUT = 4,
    BRENVO_SUBSCRIPTION_END_GAVE_UP = 5,
    BRENVO_SUBSCRIPTION_END_NO_RESOURCE = 6,
    BRENVO_SUBSCRIPTION_END_INVARIANT = 7,
    BRENVO_SUBSCRIPTION_END_UNSTATED = 8,
    BRENVO_SUBSCRIPTION_END_UNSUBSCRIBED = 9,
    BRENVO_SUBSCRIPTION_END_BAD_EVENT = 10,
    BRENVO_SUBSCRIPTION_END_REFUSED = 11,
    BRENVO_SUBSCRIPTION_END_REDIRECTED = 12,
    BRENVO_SUBSCRIPTION_END_UNREACHABLE = 13,
    BRENVO_SUBSCRIPTION_END_NO_NOTIFY = 14,
    BRENVO_SUBSCRIPTION_END_EXPIRED = 15
};

/** BrenvoVerificationStage: how far caller verification has come. */
typedef uint32_t BrenvoVerificationStage;
enum {
    BRENVO_VERIFICATION_STAGE_CERTIFICATE_WANTED = 1,
    BRENVO_VERIFICATION_STAGE_VERDICT = 2
};

/** BrenvoVerificationOutcome: this stack's verdict on a caller; 0 not verified. */
typedef uint32_t BrenvoVerificationOutcome;
enum {
    BRENVO_VERIFICATION_OUTCOME_VALID = 1,
    BRENVO_VERIFICATION_OUTCOME_INVALID = 2,
    BRENVO_VERIFICATION_OUTCOME_ABSENT = 3
};

/** BrenvoVerstat: what the network concluded about the caller's number; 0 none. */
typedef uint32_t BrenvoVerstat;
enum {
    BRENVO_VERSTAT_PASSED = 1,
    BRENVO_VERSTAT_FAILED = 2,
    BRENVO_VERSTAT_NOT_VALIDATED = 3,
    BRENVO_VERSTAT_OTHER = 4
};

/** BrenvoVerificationFailure: why a verification verdict did not hold. */
typedef uint32_t BrenvoVerificationFailure;
enum {
    BRENVO_VERIFICATION_FAILURE_NO_IDENTITY = 1,
    BRENVO_VERIFICATION_FAILURE_UNSUPPORTED_PPT = 2,
    BRENVO_VERIFICATION_FAILURE_MALFORMED = 3,
    BRENVO_VERIFICATION_FAILURE_UNSUPPORTED_ALGORITHM = 4,
    BRENVO_VERIFICATION_FAILURE_STALE = 5,
    BRENVO_VERIFICATION_FAILURE_CERTIFICATE_UNAVAILABLE = 6,
    BRENVO_VERIFICATION_FAILURE_CERTIFICATE_UNREADABLE = 7,
    BRENVO_VERIFICATION_FAILURE_UNTRUSTED = 8,
    BRENVO_VERIFICATION_FAILURE_EXPIRED = 9,
    BRENVO_VERIFICATION_FAILURE_INVALID_CHAIN = 10,
    BRENVO_VERIFICATION_FAILURE_BAD_SIGNATURE = 11,
    BRENVO_VERIFICATION_FAILURE_NUMBER_NOT_COVERED = 12,
    BRENVO_VERIFICATION_FAILURE_ORIG_MISMATCH = 13,
    BRENVO_VERIFICATION_FAILURE_DEST_MISMATCH = 14
};

/** BrenvoAnswerMode: an INVITE's Answer-Mode; 0 no such header. */
typedef uint32_t BrenvoAnswerMode;
enum {
    BRENVO_ANSWER_MODE_MANUAL = 1,
    BRENVO_ANSWER_MODE_AUTO = 2,
    BRENVO_ANSWER_MODE_OTHER = 3
};

/** BrenvoRingSource: whether the ring says the caller is internal or external; 0 neither. */
typedef uint32_t BrenvoRingSource;
enum {
    BRENVO_RING_SOURCE_INTERNAL = 1,
    BRENVO_RING_SOURCE_EXTERNAL = 2
};

/* A caller's Privacy said none; the other BRENVO_PRIVACY_ bits are those an account asks for. */
#define BRENVO_PRIVACY_NONE 0x00000020u

/** BrenvoProgressKind: what the audio of a call showed. */
typedef uint32_t BrenvoProgressKind;
enum {
    BRENVO_PROGRESS_KIND_TONE = 1,
    BRENVO_PROGRESS_KIND_SPECIAL_INFORMATION = 2,
    BRENVO_PROGRESS_KIND_ANSWERED_BY = 3,
    BRENVO_PROGRESS_KIND_BEEP = 4
};

/** BrenvoProgressTone: a call-progress tone heard. */
typedef uint32_t BrenvoProgressTone;
enum {
    BRENVO_PROGRESS_TONE_DIAL = 1,
    BRENVO_PROGRESS_TONE_RINGBACK = 2,
    BRENVO_PROGRESS_TONE_BUSY = 3,
    BRENVO_PROGRESS_TONE_CONGESTION = 4,
    BRENVO_PROGRESS_TONE_CALL_WAITING = 5,
    BRENVO_PROGRESS_TONE_SPECIAL_INFORMATION = 6
};

/** BrenvoAmdVerdict: who answered, by answering-machine detection. */
typedef uint32_t BrenvoAmdVerdict;
enum {
    BRENVO_AMD_VERDICT_HUMAN = 1,
    BRENVO_AMD_VERDICT_MACHINE = 2,
    BRENVO_AMD_VERDICT_NOT_SURE = 3
};

/** BrenvoAmdReason: what the answering-machine verdict rests on. */
typedef uint32_t BrenvoAmdReason;
enum {
    BRENVO_AMD_REASON_SHORT_GREETING = 1,
    BRENVO_AMD_REASON_TOO_MANY_WORDS = 2,
    BRENVO_AMD_REASON_LONG_GREETING = 3,
    BRENVO_AMD_REASON_INITIAL_SILENCE = 4,
    BRENVO_AMD_REASON_TIME_OUT = 5
};

/** BrenvoConferenceUpdate: what a conference notification did to the picture. */
typedef uint32_t BrenvoConferenceUpdate;
enum {
    BRENVO_CONFERENCE_UPDATE_UNCHANGED = 0,
    BRENVO_CONFERENCE_UPDATE_APPLIED = 1,
    BRENVO_CONFERENCE_UPDATE_ENDED = 2
};

/** BrenvoPresenceKind: whether a presence event is about a watched presentity or this end's publication. */
typedef uint32_t BrenvoPresenceKind;
enum {
    BRENVO_PRESENCE_KIND_WATCHED = 1,
    BRENVO_PRESENCE_KIND_PUBLICATION = 2
};

/** BrenvoBasic: a presentity's basic status; 0 no tuple said. */
typedef uint32_t BrenvoBasic;
enum {
    BRENVO_BASIC_OPEN = 1,
    BRENVO_BASIC_CLOSED = 2
};

/** BrenvoActivity: the first activity a person listed. */
typedef uint32_t BrenvoActivity;
enum {
    BRENVO_ACTIVITY_NONE = 0,
    BRENVO_ACTIVITY_AWAY = 1,
    BRENVO_ACTIVITY_BUSY = 2,
    BRENVO_ACTIVITY_ON_THE_PHONE = 3,
    BRENVO_ACTIVITY_MEETING = 4,
    BRENVO_ACTIVITY_VACATION = 5,
    BRENVO_ACTIVITY_OTHER = 6
};

/** BrenvoPublicationState: where this end's presence publication stands. */
typedef uint32_t BrenvoPublicationState;
enum {
    BRENVO_PUBLICATION_STATE_CHALLENGED = 0,
    BRENVO_PUBLICATION_STATE_PUBLISHED = 1,
    BRENVO_PUBLICATION_STATE_REMOVED = 2,
    BRENVO_PUBLICATION_STATE_EXPIRED = 3,
    BRENVO_PUBLICATION_STATE_FAILED = 4
};

/** BrenvoPublishFailure: why a publication failed. */
typedef uint32_t BrenvoPublishFailure;
enum {
    BRENVO_PUBLISH_FAILURE_BAD_EVENT = 1,
    BRENVO_PUBLISH_FAILURE_INTERVAL_TOO_BRIEF = 2,
    BRENVO_PUBLISH_FAILURE_NO_ENTITY_TAG = 3,
    BRENVO_PUBLISH_FAILURE_REFUSED = 4,
    BRENVO_PUBLISH_FAILURE_UNREACHABLE = 5
};

/** BrenvoDnsRecordType: the DNS record type a lookup asks for. */
typedef uint32_t BrenvoDnsRecordType;
enum {
    BRENVO_DNS_RECORD_TYPE_NAPTR = 1,
    BRENVO_DNS_RECORD_TYPE_SRV = 2,
    BRENVO_DNS_RECORD_TYPE_A = 3,
    BRENVO_DNS_RECORD_TYPE_AAAA = 4
};

/** BrenvoLocateFailure: why a lookup named no address. */
typedef uint32_t BrenvoLocateFailure;
enum {
    BRENVO_LOCATE_FAILURE_NOT_FOUND = 1,
    BRENVO_LOCATE_FAILURE_UNANSWERED = 2,
    BRENVO_LOCATE_FAILURE_UNSUPPORTED = 3
};

/** BrenvoChallengeRefusal: why a challenge went unanswered. */
typedef uint32_t BrenvoChallengeRefusal;
enum {
    BRENVO_CHALLENGE_REFUSAL_FOREIGN_SERVER = 1,
    BRENVO_CHALLENGE_REFUSAL_FOREIGN_REALM = 2
};

/** BrenvoTokenError: the error a bearer-token challenge carried. */
typedef uint32_t BrenvoTokenError;
enum {
    BRENVO_TOKEN_ERROR_INVALID_REQUEST = 1,
    BRENVO_TOKEN_ERROR_INVALID_TOKEN = 2,
    BRENVO_TOKEN_ERROR_INSUFFICIENT_SCOPE = 3,
    BRENVO_TOKEN_ERROR_INVALID_SCOPE = 4,
    BRENVO_TOKEN_ERROR_OTHER = 5
};

/** BrenvoNatMapping: what a STUN probe taught about a socket's public address. */
typedef uint32_t BrenvoNatMapping;
enum {
    BRENVO_NAT_MAPPING_LEARNED = 1,
    BRENVO_NAT_MAPPING_MOVED = 2,
    BRENVO_NAT_MAPPING_UNANSWERED = 3
};

/** BrenvoStunServerState: news about the STUN servers. */
typedef uint32_t BrenvoStunServerState;
enum {
    BRENVO_STUN_SERVER_STATE_CHANGED = 1,
    BRENVO_STUN_SERVER_STATE_ALL_FAILED = 2
};

/** BrenvoNatRelay: how a TURN allocation went. */
typedef uint32_t BrenvoNatRelay;
enum {
    BRENVO_NAT_RELAY_ALLOCATED = 1,
    BRENVO_NAT_RELAY_FAILED = 2
};

/** BrenvoTurnStream: whether a TURN stream is wanted or no longer wanted. */
typedef uint32_t BrenvoTurnStream;
enum {
    BRENVO_TURN_STREAM_WANTED = 1,
    BRENVO_TURN_STREAM_UNWANTED = 2
};

/** BrenvoAudioChange: what changed among the audio devices. */
typedef uint32_t BrenvoAudioChange;
enum {
    BRENVO_AUDIO_CHANGE_DEVICES_CHANGED = 1,
    BRENVO_AUDIO_CHANGE_DEFAULT_CHANGED = 2,
    BRENVO_AUDIO_CHANGE_SELECTION_CHANGED = 3,
    BRENVO_AUDIO_CHANGE_DEVICE_LOST = 4,
    BRENVO_AUDIO_CHANGE_OPENED = 5,
    BRENVO_AUDIO_CHANGE_OPEN_FAILED = 6
};

/** BrenvoAudioOrigin: whose doing an audio device change was. */
typedef uint32_t BrenvoAudioOrigin;
enum {
    BRENVO_AUDIO_ORIGIN_SYSTEM = 1,
    BRENVO_AUDIO_ORIGIN_ENGINE = 2
};

/** BrenvoAudioRole: what an audio stream is for. */
typedef uint32_t BrenvoAudioRole;
enum {
    BRENVO_AUDIO_ROLE_MICROPHONE = 1,
    BRENVO_AUDIO_ROLE_SPEAKER = 2,
    BRENVO_AUDIO_ROLE_RINGER = 3
};

/** BrenvoAudioDirection: capture or playback. */
typedef uint32_t BrenvoAudioDirection;
enum {
    BRENVO_AUDIO_DIRECTION_INPUT = 1,
    BRENVO_AUDIO_DIRECTION_OUTPUT = 2
};

/** BrenvoLocalConferenceChange: what happened in a local conference. */
typedef uint32_t BrenvoLocalConferenceChange;
enum {
    BRENVO_LOCAL_CONFERENCE_CHANGE_JOINED = 1,
    BRENVO_LOCAL_CONFERENCE_CHANGE_LEFT = 2,
    BRENVO_LOCAL_CONFERENCE_CHANGE_TALKERS = 3,
    BRENVO_LOCAL_CONFERENCE_CHANGE_RECORDING_FAILED = 4
};

/** BrenvoDeparture: why a member left a local conference. */
typedef uint32_t BrenvoDeparture;
enum {
    BRENVO_DEPARTURE_REMOVED = 1,
    BRENVO_DEPARTURE_MEDIA_ENDED = 2,
    BRENVO_DEPARTURE_MEDIA_CHANGED = 3
};

/** BrenvoNetworkVerdict: how a network test part went; the larger, the worse. */
typedef uint32_t BrenvoNetworkVerdict;
enum {
    BRENVO_NETWORK_VERDICT_NOT_TESTED = 0,
    BRENVO_NETWORK_VERDICT_GOOD = 1,
    BRENVO_NETWORK_VERDICT_DEGRADED = 2,
    BRENVO_NETWORK_VERDICT_POOR = 3
};

/** BrenvoNetworkProbe: whether a network test probe worked. */
typedef uint32_t BrenvoNetworkProbe;
enum {
    BRENVO_NETWORK_PROBE_NOT_TESTED = 0,
    BRENVO_NETWORK_PROBE_WORKED = 1,
    BRENVO_NETWORK_PROBE_FAILED = 2
};

/** BrenvoNatKind: the NAT a STUN answer shows. */
typedef uint32_t BrenvoNatKind;
enum {
    BRENVO_NAT_KIND_UNKNOWN = 0,
    BRENVO_NAT_KIND_NONE = 1,
    BRENVO_NAT_KIND_PORT_KEPT = 2,
    BRENVO_NAT_KIND_PORT_CHANGED = 3
};

/** BrenvoServerReach: how the account's server answered a network test's OPTIONS. */
typedef uint32_t BrenvoServerReach;
enum {
    BRENVO_SERVER_REACH_NOT_TESTED = 0,
    BRENVO_SERVER_REACH_ANSWERED = 1,
    BRENVO_SERVER_REACH_TIMED_OUT = 2,
    BRENVO_SERVER_REACH_TRANSPORT_FAILED = 3
};

/** Kind 2 (registration changed): where an account's registration stands. */
typedef struct brenvo_registration_event_t {
    /** A BrenvoRegistrationState. */
    uint32_t state;
    /** A BrenvoRegistrationFailure, zero when nothing failed. */
    uint32_t failure;
    /** The status the registrar answered with, or zero when none arrived. */
    uint32_t status_code;
    /** The binding's granted lifetime, zero unless it is live. */
    uint64_t expires_ms;
    /** How long until the refresh, zero unless one is scheduled. */
    uint64_t refresh_in_ms;
    /** How long until the next attempt; meaningful only while retrying. */
    uint64_t retry_in_ms;
} brenvo_registration_event_t;

/** The call kinds: a call's state, its session descriptions and what its creating request said. */
typedef struct brenvo_call_event_t {
    /** A BrenvoCallState. */
    uint32_t state;
    /** A BrenvoCallEndReason, zero while the call is alive. */
    uint32_t end_reason;
    /** The status a response carried, or zero. */
    uint32_t status_code;
    /** The sibling of a fork, or the call that was replaced; BRENVO_HANDLE_NONE otherwise. */
    BrenvoHandle other;
    /** Whether this end has asked the far end to stop sending. */
    uint32_t held_here;
    /** Whether the far end has asked this one to. */
    uint32_t held_there;
    /** What this end is describing. */
    const uint8_t *local_sdp;
    /** How many bytes of it. */
    size_t local_sdp_len;
    /** And what the far end is. */
    const uint8_t *remote_sdp;
    /** How many bytes of it. */
    size_t remote_sdp_len;
    /** When a refused session change goes out again by itself, zero when it is not going to. */
    uint64_t retry_in_ms;
    /** The creating request's From URI, as written, without brackets or parameters. Null when unavailable. */
    const uint8_t *from_uri;
    /** How many bytes of it. */
    size_t from_uri_len;
    /** That From's display name, unquoted and unescaped. Null when the header named none. */
    const uint8_t *from_display;
    /** How many bytes of it. */
    size_t from_display_len;
    /** The To URI of the request that created this call, as written. */
    const uint8_t *to_uri;
    /** How many bytes of it. */
    size_t to_uri_len;
    /** The Call-ID of the request that created this call. */
    const uint8_t *call_id;
    /** How many bytes of it. */
    size_t call_id_len;
    /** The digit an INFO this end sent named, for kind 27 (dtmf sent); zero otherwise. */
    uint32_t digit;
    /** Kind 14: the SIP cause in the far end's Reason (RFC 3326); 200 on a CANCEL is answered elsewhere. */
    uint32_t cause_sip;
    /** The Q.850 cause from Reason (16 normal, 17 busy), or zero. */
    uint32_t cause_q850;
    /** The text of the first Reason value, unquoted. Null and zero when there was none. */
    const uint8_t *cause_text;
    /** How many bytes of it. */
    size_t cause_text_len;
    /** Whether an incoming INVITE came from a trusted peer; if not, asserted identity and verstat are empty. */
    uint32_t identity_trusted;
    /** The first P-Asserted-Identity, else a Remote-Party-ID, as written. Null and zero when none. */
    const uint8_t *asserted_uri;
    /** How many bytes of it. */
    size_t asserted_uri_len;
    /** That identity's display name. Null and zero when it named none. */
    const uint8_t *asserted_display;
    /** How many bytes of it. */
    size_t asserted_display_len;
    /** A BrenvoVerstat: what the network concluded about the caller's number. */
    uint32_t verstat;
    /** The BRENVO_PRIVACY_* bits the caller's Privacy asked for. */
    uint32_t privacy;
    /** The top-most Diversion (RFC 5806), as written. Null and zero when none. */
    const uint8_t *diverted_from;
    /** How many bytes of it. */
    size_t diverted_from_len;
    /** Why: its reason. Null and zero when none. */
    const uint8_t *diversion_reason;
    /** How many bytes of it. */
    size_t diversion_reason_len;
    /** How many Diversion values the INVITE carried. */
    uint32_t diversion_count;
    /** How many History-Info entries it carried. */
    uint32_t history_count;
    /** A BrenvoAnswerMode: the INVITE's Answer-Mode (RFC 5373). */
    uint32_t answer_mode;
    /** Whether that field said ;require: refuse with a 403 rather than answer any other way. */
    uint32_t answer_mode_required;
    /** The same for Priv-Answer-Mode, which RFC 5373 section 4.2 holds to a stricter policy. */
    uint32_t priv_answer_mode;
    /** Whether that field said ;require. */
    uint32_t priv_answer_mode_required;
    /** Whether the call asked to be auto-answered after answer_after_ms. */
    uint32_t has_answer_after;
    /** After how long, when has_answer_after is set. */
    uint64_t answer_after_ms;
    /** A BrenvoRingSource: whether the ring says the caller is internal or external. */
    uint32_t ring_source;
    /** The first Alert-Info URI, without angle brackets. Null when none. */
    const uint8_t *alert_info;
    /** How many bytes of it. */
    size_t alert_info_len;
    /** A BrenvoVerificationOutcome: this stack's own verdict, unlike verstat. Zero when not verified. */
    uint32_t verification;
    /** A BrenvoAttestation: the level a valid SHAKEN PASSporT claimed. */
    uint32_t attestation;
    /** A BrenvoVerificationFailure: why the verdict did not hold. */
    uint32_t verification_failure;
} brenvo_call_event_t;

/** Kinds 10 to 12: a transfer the far end asked for, and how it goes. */
typedef struct brenvo_transfer_event_t {
    /** What the far end's own call is doing, or zero. */
    uint32_t status_code;
    /** Whether the request named a dialog to replace: an attended rather than a blind transfer. */
    uint32_t attended;
    /** Who to call, as UTF-8. Not NUL-terminated. */
    const char *target;
    /** How many bytes of it. */
    size_t target_len;
} brenvo_transfer_event_t;

/** The media kinds: a call's stream started, changed, stalled, failed, secured or carried a digit. */
typedef struct brenvo_media_event_t {
    /** A BrenvoCodec: what the negotiation settled on, zero where the event is not about a codec. */
    uint32_t codec;
    /** A BrenvoDirection: which way audio may flow, as seen from here. */
    uint32_t direction;
    /** How long the stream has been silent, for a stall and for its recovery. */
    uint64_t silent_for_ms;
    /** How much audio reached the file, for a recording that stopped by itself. */
    uint64_t recorded_ms;
    /** A BrenvoMediaFault, zero when nothing failed. */
    uint32_t fault;
    /** The sentence behind fault, as UTF-8. Not NUL-terminated, and null when nothing failed. */
    const char *reason;
    /** How many bytes of it. */
    size_t reason_len;
    /** What the stream cost, for the kind that carries it, else null. Valid during the callback only. */
    const struct brenvo_stream_stats_t *statistics;
    /** The key the far end pressed, as its character; zero for an event no keypad has a key for. */
    uint32_t digit;
    /** The RFC 4733 event code behind digit. Codes at and above sixteen are real events that are not keys. */
    uint32_t event_code;
    /** How long the key was held. Zero for no duration or Duration=0. */
    uint64_t held_ms;
    /** A BrenvoSrtpSuite, for kind 32 (media secured) and the encryption report. */
    uint32_t suite;
    /** A BrenvoDigitSource: which way a digit arrived, for kind 26 (digit received). */
    uint32_t source;
    /** Whether the RFC 6035 PUBLISH left this end, for kind 37 (quality report sent). */
    uint32_t quality_report_sent;
    /** A BrenvoKeyExchange, on the start, change and secure kinds. */
    uint32_t key_exchange;
    /** Whether the stream is encrypted now; zero until a DTLS-SRTP handshake ends. */
    uint32_t encrypted;
    /** Whether DTLS-SRTP matched the far end's certificate against the fingerprint. Never for SDES. */
    uint32_t authenticated;
} brenvo_media_event_t;

/** Kind 28 (recovery): how the recovery ladder ended. */
typedef struct brenvo_recovery_event_t {
    /** A BrenvoRecoveryOutcome. */
    uint32_t state;
    /** A BrenvoRecoveryRung: the last rung tried. Zero unless state is BRENVO_RECOVERY_OUTCOME_GAVE_UP. */
    uint32_t rung;
    /** A BrenvoRecoveryFailure. Zero unless state is BRENVO_RECOVERY_OUTCOME_GAVE_UP. */
    uint32_t reason;
    /** Bindings the ladder never proved. Meaningful only when state is BRENVO_RECOVERY_OUTCOME_GAVE_UP. */
    uint32_t unverified;
} brenvo_recovery_event_t;

/** Kind 18 (transport wanted): a request needs a transport the application has to open. */
typedef struct brenvo_transport_wanted_event_t {
    /** What to open, as a BrenvoTransport; zero for an unknown one. */
    uint32_t protocol;
    /** Where to, as host:port. Not NUL-terminated. */
    const char *destination;
    /** How many bytes of it. */
    size_t destination_len;
    /** The request's size in bytes, as it would go on the wire. */
    size_t request_bytes;
    /** The largest size that fits a datagram: path MTU less headroom, or 1300 when the MTU is unknown. */
    uint32_t limit_bytes;
} brenvo_transport_wanted_event_t;

/** Kinds 15 and 30: a subscription changed state or was notified. */
typedef struct brenvo_subscription_event_t {
    /** Which subscription, minted by brenvo_account_subscribe or by this ABI for a fork sibling. */
    BrenvoHandle subscription;
    /** A BrenvoSubscriptionState. */
    uint32_t state;
    /** A BrenvoSubscriptionEnd: why it is not live. Zero while it is. */
    uint32_t reason;
    /** The SIP status a response gave for it, when one did. Zero otherwise. */
    uint32_t status_code;
    /** Whether the notification carried readable dialog state. Zero on every kind but kind 30 (notified). */
    uint32_t has_dialog_info;
    /** What the notifier granted, in milliseconds. Zero until one has. */
    uint64_t expires_ms;
    /** How long until this stack refreshes it, in milliseconds. */
    uint64_t refresh_in_ms;
    /** Milliseconds until the next attempt, when the state is BRENVO_SUBSCRIPTION_STATE_RETRYING; else zero. */
    uint64_t retry_in_ms;
    /** The subscription this one forked from (RFC 6665 section 4.1.4), or BRENVO_HANDLE_NONE. */
    BrenvoHandle forked_from;
} brenvo_subscription_event_t;

/** Kinds 20 and 31: an announced call arrived or never did. */
typedef struct brenvo_announce_event_t {
    /** Which announcement, minted by brenvo_account_announce; stale once either of its events was raised. */
    BrenvoHandle announcement;
    /** How long the call was waited for, in milliseconds; only on kind 20 (announced call missing). */
    uint64_t waited_ms;
} brenvo_announce_event_t;

/** Kind 29 (resolve needed): a dialog needs a host resolved by the application. */
typedef struct brenvo_resolve_event_t {
    /** The handle brenvo_stack_resolved takes; stale once the dialog ends. */
    BrenvoHandle dialog;
    /** The host as the URI spells it; IPv6 literals keep brackets. Not NUL-terminated. */
    const char *host;
    /** How many bytes of it. */
    size_t host_len;
    /** The URI's port, or zero for none (not 5060: an SRV answer carries its own port). */
    uint32_t port;
    /** The transport named, as a BrenvoTransport, or zero, leaving the NAPTR step to the caller. */
    uint32_t protocol;
} brenvo_resolve_event_t;

/** Kinds 34 to 36: a MESSAGE received or sent, or a message-waiting notification. */
typedef struct brenvo_message_event_t {
    /** Kind 35 (message sent): which send; stale after this. */
    BrenvoHandle message;
    /** Kind 36 (messages waiting): which subscription reported it; BRENVO_HANDLE_NONE otherwise. */
    BrenvoHandle subscription;
    /** Kind 35 (message sent): the final status; zero on the other kinds. */
    uint32_t status_code;
    /** Kind 34 (message received): the body's Content-Type, as written; null otherwise or when empty. */
    const char *content_type;
    /** How many bytes of it. */
    size_t content_type_len;
    /** Kind 34 (message received): the body; null the same as content_type. */
    const uint8_t *body;
    /** How many bytes of it. */
    size_t body_len;
    /** Kind 36 (messages waiting): the status line, 1 for yes and 0 for no. */
    uint32_t waiting;
    /** Kind 36 (messages waiting): new voice-message messages; zero when the body had no such line. */
    uint32_t new_messages;
    /** The same, old. */
    uint32_t old_messages;
    /** New messages flagged urgent. */
    uint32_t urgent_new_messages;
    /** Old messages flagged urgent. */
    uint32_t urgent_old_messages;
    /** Kind 36 (messages waiting): Message-Account, when sent; null otherwise. */
    const char *message_account;
    /** How many bytes of it. */
    size_t message_account_len;
} brenvo_message_event_t;

/** Kind 39 (nat mapping): what a STUN server said about a socket. */
typedef struct brenvo_nat_event_t {
    /** A BrenvoNatMapping. */
    uint32_t mapping;
    /** Nonzero for a signalling socket, zero for a media socket. */
    uint32_t signalling;
    /** The transport, when signalling is nonzero; zero otherwise. */
    uint32_t transport;
    /** How many accounts' Contact moved to public; bound ones have registered it already. */
    uint32_t accounts;
    /** The socket, as the application named it. */
    const char *local;
    /** How many bytes of it. */
    size_t local_len;
    /** The public address. Empty for BRENVO_NAT_MAPPING_UNANSWERED. */
    const char *mapped;
    /** How many bytes of it. */
    size_t mapped_len;
    /** The old address, for BRENVO_NAT_MAPPING_MOVED. Empty otherwise. */
    const char *previous;
    /** How many bytes of it. */
    size_t previous_len;
} brenvo_nat_event_t;

/** Kind 40 (nat relay): a TURN relay was allocated or failed. */
typedef struct brenvo_nat_relay_event_t {
    /** A BrenvoNatRelay. */
    uint32_t outcome;
    /** For BRENVO_NAT_RELAY_FAILED, the STUN error code (401, 486, 508), or zero without a usable answer. */
    uint32_t code;
    /** The media socket, as brenvo_stack_nat_map named it. */
    const char *local;
    /** How many bytes of it. */
    size_t local_len;
    /** The relayed host:port. Empty for BRENVO_NAT_RELAY_FAILED. */
    const char *relayed;
    /** How many bytes of it. */
    size_t relayed_len;
    /** Where the server saw the socket from, when it said. Empty otherwise. */
    const char *mapped;
    /** How many bytes of it. */
    size_t mapped_len;
    /** Why there is no relay, in English. Empty for BRENVO_NAT_RELAY_ALLOCATED. */
    const char *reason;
    /** How many bytes of it. */
    size_t reason_len;
} brenvo_nat_relay_event_t;

/** Kind 41 (referral): an out-of-dialog REFER waits for the application, or lapsed. */
typedef struct brenvo_referral_event_t {
    /** Zero while the referral waits; on the lapse event the status answered (408), all else zero. */
    uint32_t status_code;
    /** Whether Refer-To named a dialog to replace (RFC 3891): an attended transfer. */
    uint32_t attended;
    /** Who to call, as UTF-8. Not NUL-terminated. */
    const char *target;
    /** How many bytes of it. */
    size_t target_len;
    /** Its Referred-By (RFC 3892), unverified; null when absent or repeated. Not NUL-terminated. */
    const char *referred_by;
    /** How many bytes of it. */
    size_t referred_by_len;
} brenvo_referral_event_t;

/** Kind 42 (turn stream): a stream to the TURN server is wanted or no longer wanted. */
typedef struct brenvo_turn_stream_event_t {
    /** A BrenvoTurnStream. */
    uint32_t state;
    /** BRENVO_TRANSPORT_TCP or BRENVO_TRANSPORT_TLS, as turn_transport named. */
    uint32_t protocol;
    /** The media socket; the connection's name in the calls that take one. */
    const char *local;
    /** How many bytes of it. */
    size_t local_len;
    /** The TURN server, host:port, as turn_server named it. */
    const char *server;
    /** How many bytes of it. */
    size_t server_len;
} brenvo_turn_stream_event_t;

/** Kind 43 (audio devices changed): a change among the audio devices. */
typedef struct brenvo_audio_event_t {
    /** A BrenvoAudioChange. */
    uint32_t change;
    /** A BrenvoAudioOrigin. */
    uint32_t origin;
    /** A BrenvoAudioRole, for a change about one role; zero otherwise. */
    uint32_t role;
    /** A BrenvoAudioDirection, for BRENVO_AUDIO_CHANGE_DEFAULT_CHANGED; zero otherwise. */
    uint32_t direction;
    /** The device the change is about, or zero. */
    uint32_t device;
} brenvo_audio_event_t;

/** Kind 46 (stun server): the STUN server in use changed, or every one failed. */
typedef struct brenvo_stun_server_event_t {
    /** A BrenvoStunServerState. */
    uint32_t state;
    /** The server in use now (state 1) or the last that failed (state 2). */
    const char *server;
    /** How many bytes of it. */
    size_t server_len;
    /** For state 1, the previous server. Empty otherwise. */
    const char *previous;
    /** How many bytes of it. */
    size_t previous_len;
} brenvo_stun_server_event_t;

/** Kind 47 (caller verification): a caller's certificate is wanted, or the verdict is in. */
typedef struct brenvo_verification_event_t {
    /** A BrenvoVerificationStage: the certificate is wanted, or the verdict is in. */
    uint32_t stage;
    /** A BrenvoVerificationOutcome, for a verdict. */
    uint32_t outcome;
    /** A BrenvoVerificationFailure: why it did not hold. */
    uint32_t failure;
    /** A BrenvoAttestation: the level a valid SHAKEN PASSporT claimed. */
    uint32_t attestation;
    /** A BrenvoVerstat: the verstat this verdict comes to (3GPP TS 24.229). */
    uint32_t verstat;
    /** The response prescribed for the failure, zero for a valid one; sent only when refused is set. */
    uint32_t response_code;
    /** Whether the call was refused with it, which only a strict account does. */
    uint32_t refused;
    /** The certificate URL, to fetch or that was verified. Not NUL-terminated; null when none. */
    const char *certificate_url;
    /** How many bytes of it. */
    size_t certificate_url_len;
    /** The calling number a valid PASSporT was signed for, canonical. */
    const char *orig;
    /** How many bytes of it. */
    size_t orig_len;
    /** The origination identifier a valid SHAKEN PASSporT claimed, a UUID. */
    const char *origid;
    /** How many bytes of it. */
    size_t origid_len;
    /** Why it did not hold, in more words than failure, for a log. */
    const char *detail;
    /** How many bytes of it. */
    size_t detail_len;
} brenvo_verification_event_t;

/** Kind 49 (progress detected): a tone, a beep or who answered, as heard in the audio. */
typedef struct brenvo_progress_event_t {
    /** A BrenvoProgressKind. */
    uint32_t what;
    /** A BrenvoProgressTone, for a tone. */
    uint32_t tone;
    /** A BrenvoAmdVerdict, for who answered. */
    uint32_t verdict;
    /** A BrenvoAmdReason, for who answered. */
    uint32_t reason;
    /** When, in milliseconds: the tone's first burst, or after answer. */
    uint64_t at_ms;
    /** How long after answer the first word began, or the silence if nobody spoke. */
    uint64_t initial_silence_ms;
    /** From the first word's start to the last word's end. */
    uint64_t greeting_ms;
    /** How many words were heard. */
    uint32_t words;
    /** The beep's frequency, in hertz, as measured. */
    uint32_t frequency_hz;
    /** How long the beep sounded. */
    uint64_t length_ms;
    /** The special information tone's first frequency, as measured. */
    uint32_t sit_hz_1;
    /** Its second. */
    uint32_t sit_hz_2;
    /** Its third. */
    uint32_t sit_hz_3;
    /** How long the first sounded. */
    uint32_t sit_ms_1;
    /** The second. */
    uint32_t sit_ms_2;
    /** The third. */
    uint32_t sit_ms_3;
} brenvo_progress_event_t;

/** Kind 50 (conference changed): a conference notification arrived. */
typedef struct brenvo_conference_event_t {
    /** Which subscription. */
    BrenvoHandle subscription;
    /** A BrenvoConferenceUpdate. */
    uint32_t update;
    /** The current document version; zero once ended. */
    uint32_t version;
    /** How many users the picture holds. */
    uint32_t users;
} brenvo_conference_event_t;

/** Kind 51 (text received): real-time text from the far end. */
typedef struct brenvo_text_event_t {
    /** What the far end typed, UTF-8, not NUL-terminated. */
    const char *text;
    /** How many bytes of it. */
    size_t text_len;
    /** Unrecoverable lost blocks, each marked in text by U+FFFD. */
    uint32_t missing;
} brenvo_text_event_t;

/** Kind 52 (presence changed): a watched presentity changed, or this end's publication did. */
typedef struct brenvo_presence_event_t {
    /** A BrenvoPresenceKind. */
    uint32_t kind;
    /** Watched: which subscription; BRENVO_HANDLE_NONE for a publication. */
    BrenvoHandle subscription;
    /** Watched: a BrenvoBasic, open when any of the presentity's tuples is open. */
    uint32_t basic;
    /** Watched: a BrenvoActivity, the first the person listed. */
    uint32_t activity;
    /** Watched: the presentity, as the document named it. Not NUL-terminated. */
    const char *entity;
    /** How many bytes of it. */
    size_t entity_len;
    /** Watched: the first note, the document's own or else a tuple's. Null when there is none. */
    const char *note;
    /** How many bytes of it. */
    size_t note_len;
    /** Publication: a BrenvoPublicationState. */
    uint32_t publication_state;
    /** Publication: a BrenvoPublishFailure when the state is BRENVO_PUBLICATION_STATE_FAILED. */
    uint32_t failure;
    /** Publication: the status the compositor answered with, when one did. */
    uint32_t status_code;
    /** Publication: the lifetime granted, in milliseconds, when it was published. */
    uint64_t expires_ms;
    /** Publication: how long until the stack refreshes it, in milliseconds. */
    uint64_t refresh_in_ms;
} brenvo_presence_event_t;

/** Kind 53 (transport failed): a signalling transport stopped carrying traffic. */
typedef struct brenvo_transport_failed_event_t {
    /** Which transport: BRENVO_TRANSPORT_MAIN or a bound number. */
    uint32_t transport;
    /** What it spoke, as a BrenvoTransport. */
    uint32_t protocol;
    /** A BrenvoTransportError; BRENVO_TRANSPORT_ERROR_CLOSED for a closed connection. */
    uint32_t error;
    /** A BrenvoTlsFailure, when TLS refused. */
    uint32_t tls;
    /** The platform's sentence as handed over. Null with length zero for none. */
    const char *detail;
    /** How many bytes of it. */
    size_t detail_len;
} brenvo_transport_failed_event_t;

/** Kind 54 (local conference changed): a member joined or left, or talkers changed. */
typedef struct brenvo_local_conference_event_t {
    /** The conference. */
    BrenvoHandle conference;
    /** A BrenvoLocalConferenceChange. */
    uint32_t change;
    /** A BrenvoDeparture, for BRENVO_LOCAL_CONFERENCE_CHANGE_LEFT. */
    uint32_t departure;
    /** Who joined or left (a call, or the conference handle for this end); BRENVO_HANDLE_NONE otherwise. */
    BrenvoHandle member;
    /** Members now, this end included. */
    uint32_t members;
    /** Members talking now. */
    uint32_t talkers;
    /** The loudest of them, or BRENVO_HANDLE_NONE. */
    BrenvoHandle loudest;
} brenvo_local_conference_event_t;

/** Kinds 55 to 57: a DNS lookup the application has to make, or where an account's server was located. */
typedef struct brenvo_locate_event_t {
    /** A BrenvoDnsRecordType: what to ask name for, on a lookup. */
    uint32_t record;
    /** A BrenvoLocateFailure: why a lookup named no address. */
    uint32_t failure;
    /** The name to ask, on a lookup (_sip._udp. and the domain, or a host); hand it back with the answer. */
    const char *name;
    /** How many bytes of it. */
    size_t name_len;
    /** Every located address, comma-separated host:port, in RFC 3263 order, the one in use first. */
    const char *targets;
    /** How many bytes of it. */
    size_t targets_len;
    /** Milliseconds until the retry after a failure; an earlier address stays in use meanwhile. */
    uint64_t retry_in_ms;
} brenvo_locate_event_t;

/** Kind 58 (challenge declined): a challenge this stack would not answer. */
typedef struct brenvo_challenge_event_t {
    /** A BrenvoChallengeRefusal. */
    uint32_t refusal;
    /** Where the challenged request went, as host:port. Not NUL-terminated. */
    const char *server;
    /** How many bytes of it. */
    size_t server_len;
    /** The challenged realms, separated by line feeds (a realm may hold a comma). Not NUL-terminated. */
    const char *realms;
    /** How many bytes of it. */
    size_t realms_len;
} brenvo_challenge_event_t;

/** Kind 59 (token required): a server asked for a bearer token. */
typedef struct brenvo_token_event_t {
    /** A BrenvoTokenError. */
    uint32_t error;
    /** A BrenvoToggle: on for a proxy's 407, off for a 401. */
    uint32_t proxy;
    /** Where the challenged request went, as host:port. */
    const char *server;
    /** How many bytes of it. */
    size_t server_len;
    /** The protection domain, empty when the challenge named none. */
    const char *realm;
    /** How many bytes of it. */
    size_t realm_len;
    /** The scope the token has to carry: space-separated strings the authorization server defines. */
    const char *scope;
    /** How many bytes of it. */
    size_t scope_len;
    /** The authorization server: a URI of the secure web scheme, or empty if it was not one. */
    const char *authz_server;
    /** How many bytes of it. */
    size_t authz_server_len;
    /** The error code as the server wrote it, for Other. */
    const char *error_code;
    /** How many bytes of it. */
    size_t error_code_len;
} brenvo_token_event_t;

/** Kind 60 (network test): the results of a finished network test. */
typedef struct brenvo_network_test_event_t {
    /** The number brenvo_stack_network_test gave the test. */
    uint32_t test;
    /** A BrenvoNetworkVerdict: the worst of the parts tested. */
    uint32_t verdict;
    /** A BrenvoNetworkProbe: whether a STUN server answered. */
    uint32_t stun;
    /** A BrenvoNatKind, from that answer. */
    uint32_t nat;
    /** A BrenvoNetworkProbe: whether a TURN relay was allocated. */
    uint32_t turn;
    /** A BrenvoTransport the TURN server was reached over, or zero. */
    uint32_t turn_protocol;
    /** A BrenvoServerReach. */
    uint32_t server;
    /** The status the server answered with, or zero. */
    uint32_t server_status;
    /** From sending the OPTIONS to its answer, in milliseconds. */
    uint32_t server_round_trip_ms;
    /** A BrenvoNetworkProbe: whether echo audio came back. */
    uint32_t echo;
    /** A BrenvoNetworkVerdict for the echo alone. */
    uint32_t echo_verdict;
    /** Packets lost or too late to play, as a percentage of those due. */
    float loss_percent;
    /** Interarrival jitter (RFC 3550), in milliseconds. */
    float jitter_ms;
    /** Nonzero when RTCP brought a round trip back in time. */
    uint32_t has_round_trip;
    /** That round trip, in milliseconds. */
    uint32_t round_trip_ms;
    /** Half the round trip plus jitter buffer delay, in milliseconds. */
    uint32_t one_way_delay_ms;
    /** G.107's transmission rating R, 0 to 100, for concealed G.711. */
    uint32_t r_factor;
    /** Conversational MOS estimated from R, 1.0 to 4.5. */
    float mos;
    /** The socket the STUN answer was about. */
    const char *local;
    /** How many bytes of it. */
    size_t local_len;
    /** Where the STUN server saw it. Empty without an answer. */
    const char *mapped;
    /** How many bytes of it. */
    size_t mapped_len;
} brenvo_network_test_event_t;

/** The payload of an event: the arm its kind names. Bytes an arm does not cover are zero. */
typedef union brenvo_event_payload_t {
    /** Kind 2. */
    brenvo_registration_event_t registration;
    /** Kinds 3, 4, 5, 6, 7, 8, 9, 13, 14, 27 and 45. */
    brenvo_call_event_t call;
    /** Kinds 10, 11 and 12. */
    brenvo_transfer_event_t transfer;
    /** Kinds 17, 19, 21, 22, 23, 24, 25, 26, 32, 33, 37, 38 and 48. */
    brenvo_media_event_t media;
    /** Kind 28. */
    brenvo_recovery_event_t recovery;
    /** Kind 18. */
    brenvo_transport_wanted_event_t transport_wanted;
    /** Kinds 15 and 30. */
    brenvo_subscription_event_t subscription;
    /** Kinds 20 and 31. */
    brenvo_announce_event_t announce;
    /** Kind 29. */
    brenvo_resolve_event_t resolve;
    /** Kinds 34, 35 and 36. */
    brenvo_message_event_t message;
    /** Kind 39. */
    brenvo_nat_event_t nat;
    /** Kind 40. */
    brenvo_nat_relay_event_t relay;
    /** Kind 41. */
    brenvo_referral_event_t referral;
    /** Kind 42. */
    brenvo_turn_stream_event_t turn_stream;
    /** Kind 43. */
    brenvo_audio_event_t audio;
    /** Kind 46. */
    brenvo_stun_server_event_t stun_server;
    /** Kind 47. */
    brenvo_verification_event_t verification;
    /** Kind 49. */
    brenvo_progress_event_t progress;
    /** Kind 50. */
    brenvo_conference_event_t conference;
    /** Kind 51. */
    brenvo_text_event_t text;
    /** Kind 52. */
    brenvo_presence_event_t presence;
    /** Kind 53. */
    brenvo_transport_failed_event_t transport_failed;
    /** Kind 54. */
    brenvo_local_conference_event_t local_conference;
    /** Kinds 55, 56 and 57. */
    brenvo_locate_event_t locate;
    /** Kind 58. */
    brenvo_challenge_event_t challenge;
    /** Kind 59. */
    brenvo_token_event_t token;
    /** Kind 60. */
    brenvo_network_test_event_t network_test;
} brenvo_event_payload_t;

/** One event, as the event callback receives it. Its pointers are valid only until the callback returns. */
typedef struct brenvo_event_t {
    /** How many bytes of this record are meaningful: always 384. */
    size_t size;
    /** The stack it is about (the stack whose poll delivers it). */
    BrenvoHandle stack;
    /** A BrenvoEventKind: what it is, and which payload arm it fills. */
    uint32_t kind;
    /** The account it is about, or BRENVO_HANDLE_NONE. */
    BrenvoHandle account;
    /** The call it is about, or BRENVO_HANDLE_NONE. */
    BrenvoHandle call;
    /** The SIP message behind it, whole and unparsed (the request or response as received), or null. */
    const uint8_t *message;
    /** How many bytes of it; 0 when message is null. */
    size_t message_len;
    /** The arm that kind names; all zero for kind 1. */
    brenvo_event_payload_t payload;
} brenvo_event_t;

/** The application's event function: called once per event, in order, after the poll released the stack. */
typedef void (*BrenvoEventCallback)(const struct brenvo_event_t *event, void *user_data);

/* ------------------------------------------------------------------------ */
/* Stack, account and call configuration; logs and callbacks */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Shared enumerations and constants                                         */
/* ------------------------------------------------------------------------ */

/** Room a caller's buffer needs for an address written out as host:port text. */
#define BRENVO_ADDRESS_BYTES 64

/** BrenvoTransport: a signalling or media protocol. */
typedef uint32_t BrenvoTransport;
enum {
    BRENVO_TRANSPORT_UDP = 1,
    BRENVO_TRANSPORT_TCP = 2,
    BRENVO_TRANSPORT_TLS = 3,
    BRENVO_TRANSPORT_WS = 4,
    BRENVO_TRANSPORT_WSS = 5
};

/** The transport number of the stack's main transport, which every stack has from its creation. */
enum { BRENVO_TRANSPORT_MAIN = 0 };

/* The signalling transports a build speaks, one bit each (brenvo_capabilities_t::transports). */
#define BRENVO_TRANSPORT_BIT_UDP 0x00000001u
#define BRENVO_TRANSPORT_BIT_TCP 0x00000002u
#define BRENVO_TRANSPORT_BIT_TLS 0x00000004u
#define BRENVO_TRANSPORT_BIT_WS 0x00000008u
#define BRENVO_TRANSPORT_BIT_WSS 0x00000010u

/* Compiled-in features, one bit each (brenvo_capabilities_t::features). */
#define BRENVO_FEATURE_SRTP 0x00000001u
#define BRENVO_FEATURE_DTLS_SRTP 0x00000002u
#define BRENVO_FEATURE_ICE 0x00000004u
#define BRENVO_FEATURE_STUN 0x00000008u
#define BRENVO_FEATURE_TURN 0x00000010u
#define BRENVO_FEATURE_OPUS 0x00000020u
#define BRENVO_FEATURE_G722 0x00000040u
#define BRENVO_FEATURE_G729 0x00000080u
#define BRENVO_FEATURE_L16 0x00000100u
#define BRENVO_FEATURE_TLS 0x00000200u
#define BRENVO_FEATURE_WEBSOCKET 0x00000400u
#define BRENVO_FEATURE_AUDIO_DEVICE 0x00000800u
#define BRENVO_FEATURE_PRESENCE 0x00001000u
#define BRENVO_FEATURE_STIR_SHAKEN 0x00002000u
#define BRENVO_FEATURE_RECORDING 0x00004000u
#define BRENVO_FEATURE_LOCAL_CONFERENCE 0x00008000u
#define BRENVO_FEATURE_RTT 0x00010000u
#define BRENVO_FEATURE_DTMF_DETECTION 0x00020000u
#define BRENVO_FEATURE_PROGRESS_DETECTION 0x00040000u
#define BRENVO_FEATURE_RTCP_XR 0x00080000u
#define BRENVO_FEATURE_RTCP_FEEDBACK 0x00100000u
#define BRENVO_FEATURE_NETWORK_TEST 0x00200000u
#define BRENVO_FEATURE_PRACK 0x00400000u
#define BRENVO_FEATURE_SESSION_TIMERS 0x00800000u
#define BRENVO_FEATURE_DIAGNOSTICS 0x01000000u
/* Every feature bit above. */
#define BRENVO_FEATURE_ALL 0x01FFFFFFu

/** BrenvoToggle: a setting that is 0 for its default, 1 on or 2 off. */
typedef uint32_t BrenvoToggle;
enum {
    BRENVO_TOGGLE_DEFAULT = 0,
    BRENVO_TOGGLE_ON = 1,
    BRENVO_TOGGLE_OFF = 2
};

/** BrenvoCodec: a codec this library carries, as brenvo_codec_name names it. */
typedef uint32_t BrenvoCodec;
enum {
    BRENVO_CODEC_UNKNOWN = 0,
    BRENVO_CODEC_PCMU = 1,
    BRENVO_CODEC_PCMA = 2,
    BRENVO_CODEC_G722 = 3,
    BRENVO_CODEC_OPUS = 4,
    BRENVO_CODEC_G729 = 5,
    BRENVO_CODEC_L16_8000 = 6,
    BRENVO_CODEC_L16_16000 = 7
};

/** BrenvoLogLevel: how verbose a log line is; a line is written when the stack's level is at least its own. */
typedef uint32_t BrenvoLogLevel;
enum {
    BRENVO_LOG_LEVEL_OFF = 0,
    BRENVO_LOG_LEVEL_ERROR = 1,
    BRENVO_LOG_LEVEL_WARN = 2,
    BRENVO_LOG_LEVEL_INFO = 3,
    BRENVO_LOG_LEVEL_DEBUG = 4,
    BRENVO_LOG_LEVEL_TRACE = 5
};

/** BrenvoSrtp: an SRTP policy; 0 leaves it to the level above (the stack's own default is not offered). */
typedef uint32_t BrenvoSrtp;
enum {
    BRENVO_SRTP_UNSPECIFIED = 0,
    BRENVO_SRTP_NOT_OFFERED = 1,
    BRENVO_SRTP_OFFERED = 2,
    BRENVO_SRTP_REQUIRED = 3,
    BRENVO_SRTP_DTLS_OFFERED = 4,
    BRENVO_SRTP_DTLS_REQUIRED = 5,
    BRENVO_SRTP_DTLS_OR_SDES = 6,
    BRENVO_SRTP_BEST_EFFORT = 7
};

/** BrenvoIce: an ICE policy; 0 leaves it to the level above (the stack's own default is off). */
typedef uint32_t BrenvoIce;
enum {
    BRENVO_ICE_UNSPECIFIED = 0,
    BRENVO_ICE_OFF = 1,
    BRENVO_ICE_OFFERED = 2,
    BRENVO_ICE_REQUIRED = 3,
    BRENVO_ICE_LITE = 4
};

/** BrenvoNat: how a stack learns its public addresses; 0 is the default, off. */
typedef uint32_t BrenvoNat;
enum {
    BRENVO_NAT_DEFAULT = 0,
    BRENVO_NAT_OFF = 1,
    BRENVO_NAT_STUN = 2
};

/** BrenvoAudio: who moves a stack's audio frames. */
typedef uint32_t BrenvoAudio;
enum {
    BRENVO_AUDIO_APPLICATION = 0,
    BRENVO_AUDIO_DEVICE = 1
};

/** BrenvoAudioActivation: whether device mode closes the devices by itself. */
typedef uint32_t BrenvoAudioActivation;
enum {
    BRENVO_AUDIO_ACTIVATION_AUTOMATIC = 0,
    BRENVO_AUDIO_ACTIVATION_MANUAL = 1
};

/** BrenvoDtmfDetection: when digits are listened for in the audio. */
typedef uint32_t BrenvoDtmfDetection;
enum {
    BRENVO_DTMF_DETECTION_AUTO = 0,
    BRENVO_DTMF_DETECTION_OFF = 1,
    BRENVO_DTMF_DETECTION_ALWAYS = 2
};

/** BrenvoHeldAudio: what a held party is sent; 0 is silence. */
typedef uint32_t BrenvoHeldAudio;
enum {
    BRENVO_HELD_AUDIO_DEFAULT = 0,
    BRENVO_HELD_AUDIO_SILENCE = 1,
    BRENVO_HELD_AUDIO_APPLICATION = 2
};

/** BrenvoSessionTimer: an account's RFC 4028 session timer; 0 is the default 1800 s interval. */
typedef uint32_t BrenvoSessionTimer;
enum {
    BRENVO_SESSION_TIMER_DEFAULT = 0,
    BRENVO_SESSION_TIMER_NONE = 1,
    BRENVO_SESSION_TIMER_INTERVAL = 2
};

/* Privacy an account's calls ask for (RFC 3323, RFC 3325), one bit each. */
#define BRENVO_PRIVACY_HEADER 0x00000001u
#define BRENVO_PRIVACY_SESSION 0x00000002u
#define BRENVO_PRIVACY_USER 0x00000004u
#define BRENVO_PRIVACY_ID 0x00000008u
#define BRENVO_PRIVACY_CRITICAL 0x00000010u

/** BrenvoStirVerification: what an account does with received Identity header fields; 0 reports. */
typedef uint32_t BrenvoStirVerification;
enum {
    BRENVO_STIR_VERIFICATION_DEFAULT = 0,
    BRENVO_STIR_VERIFICATION_OFF = 1,
    BRENVO_STIR_VERIFICATION_REPORT = 2,
    BRENVO_STIR_VERIFICATION_REFUSE = 3
};

/** BrenvoAttestation: a SHAKEN attestation level; 0 is none in an event and A in an account. */
typedef uint32_t BrenvoAttestation;
enum {
    BRENVO_ATTESTATION_NONE = 0,
    BRENVO_ATTESTATION_A = 1,
    BRENVO_ATTESTATION_B = 2,
    BRENVO_ATTESTATION_C = 3
};

/** BrenvoTransportError: why a transport failed, as the application reports it. */
typedef uint32_t BrenvoTransportError;
enum {
    BRENVO_TRANSPORT_ERROR_OTHER = 0,
    BRENVO_TRANSPORT_ERROR_REFUSED = 1,
    BRENVO_TRANSPORT_ERROR_RESET = 2,
    BRENVO_TRANSPORT_ERROR_UNREACHABLE = 3,
    BRENVO_TRANSPORT_ERROR_TIMED_OUT = 4,
    BRENVO_TRANSPORT_ERROR_CLOSED = 5
};

/** BrenvoTlsFailure: 0 when TLS did not refuse; 1 to 4 are the application's own reasons, echoed unchanged. */
typedef uint32_t BrenvoTlsFailure;
enum { BRENVO_TLS_FAILURE_NONE = 0 };

/** The longest detail a transport failure carries, in bytes. */
#define BRENVO_TRANSPORT_DETAIL_BYTES 1024

/* The size of each record's first published version, where a later one grew. */
#define BRENVO_STACK_CONFIG_OLDEST_SIZE 368
#define BRENVO_STACK_SETTINGS_OLDEST_SIZE 112
#define BRENVO_ACCOUNT_CONFIG_OLDEST_SIZE 392
#define BRENVO_CALL_CONFIG_OLDEST_SIZE 152

/* ------------------------------------------------------------------------ */
/* Callback records                                                          */
/* ------------------------------------------------------------------------ */

/** One header field an application adds to a request; an array element that never grows. */
typedef struct brenvo_header_t {
    /** The field name, X-Conversation-Id. A compact form is the field it abbreviates. */
    const char *name;
    /** Bytes of name. */
    size_t name_len;
    /** The value, as it goes on the line after the colon. Null or empty for a field with an empty value. */
    const char *value;
    /** Bytes of value. */
    size_t value_len;
} brenvo_header_t;

/** One log line, handed to the log callback and valid only while it runs. */
typedef struct brenvo_log_record_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** The stack the line is about, the handle given to brenvo_stack_log. */
    BrenvoHandle stack;
    /** A BrenvoLogLevel, never BRENVO_LOG_LEVEL_OFF. */
    uint32_t level;
    /** Which part of the stack wrote it: registration, call, media, decision, sip or api. */
    const char *target;
    /** Bytes of target. */
    size_t target_len;
    /** The line, already redacted; a trace line holding a whole SIP message has line breaks in it. */
    const char *message;
    /** Bytes of message. */
    size_t message_len;
    /** Lines dropped by the rate limit or the queue since the previous line. */
    uint64_t suppressed;
} brenvo_log_record_t;

/** Receives each log line of a stack. */
typedef void (*BrenvoLogCallback)(const brenvo_log_record_t *record, void *user_data);

/** One encoded packet in device mode, handed to the audio transmit callback and valid only while it runs. */
typedef struct brenvo_audio_transmit_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** The call whose socket the packet leaves from. */
    BrenvoHandle call;
    /** A BrenvoTransport: UDP for a datagram from the media socket, TCP or TLS for bytes on its TURN connection. */
    uint32_t protocol;
    /** Zero. */
    uint32_t reserved;
    /** Where the packet goes, host:port. */
    const char *destination;
    /** Bytes of destination. */
    size_t destination_len;
    /** The octets to send. */
    const uint8_t *payload;
    /** Bytes of payload. */
    size_t payload_len;
} brenvo_audio_transmit_t;

/** Runs on the audio engine's thread, once per frame per call; it must send the packet and return. */
typedef void (*BrenvoAudioTransmitCallback)(const brenvo_audio_transmit_t *transmit, void *user_data);

/** One frame of a call's send path, handed to a media processor and valid only while it runs. */
typedef struct brenvo_processor_frame_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** 0 for an ordinary frame; 1 to forget learned state, with every buffer null and every length 0. */
    uint32_t reset;
    /** The frame just captured, as the call is about to send it. */
    const int16_t *near_end;
    /** Samples in near_end; always equal to far_end_len and out_len. */
    size_t near_end_len;
    /** The far-end audio played out over the same span, moved back by the render delay. */
    const int16_t *far_end;
    /** Samples in far_end. */
    size_t far_end_len;
    /** Where the callback writes the replacement for near_end; every sample must be written. */
    int16_t *out;
    /** Samples out holds. */
    size_t out_len;
} brenvo_processor_frame_t;

/** Processes one frame of a call's send path (an echo canceller, a noise suppressor, a gain stage). */
typedef void (*BrenvoProcessorCallback)(const brenvo_processor_frame_t *frame, void *user_data);

/** An incoming INVITE put to the screening callback before it has any effect. */
typedef struct brenvo_screen_request_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** The stack handle that was given to brenvo_stack_screen. */
    BrenvoHandle stack;
    /** The far end of the bytes as host:port; null for a byte stream bound without naming its far end. */
    const char *source;
    /** Bytes of source. */
    size_t source_len;
    /** The INVITE, whole and unparsed. */
    const uint8_t *message;
    /** Bytes of message. */
    size_t message_len;
} brenvo_screen_request_t;

/** Answers 200 to admit the INVITE, or a status from 400 to 699 to refuse it; anything else refuses with 500. */
typedef uint32_t (*BrenvoScreenCallback)(const brenvo_screen_request_t *request, void *user_data);

/* ------------------------------------------------------------------------ */
/* Stack configuration and state                                             */
/* ------------------------------------------------------------------------ */

/** The record a stack is created with; a zero member stands for its default. Oldest size 368. */
typedef struct brenvo_stack_config_t {
    /** sizeof this struct, as the caller's header declares it: 368 to 65536. */
    size_t size;
    /** Where events go. Required. */
    BrenvoEventCallback event_callback;
    /** Handed back to the event callback; never read. */
    void *event_user_data;
    /** The main transport, a BrenvoTransport. Required. */
    uint32_t transport;
    /** The address the far end reaches this end at, host:port with a literal address; goes in every Via. Required. */
    const char *bind_address;
    /** Bytes of bind_address. */
    size_t bind_address_len;
    /** User-Agent value for every REGISTER and INVITE the stack originates; absent for none. */
    const char *user_agent;
    /** Bytes of user_agent. */
    size_t user_agent_len;
    /** Exactly 32 bytes from the platform's generator; seeds every branch, tag and Call-ID. Required. */
    const uint8_t *entropy;
    /** Bytes of entropy. */
    size_t entropy_len;
    /** T1 in ms; 0 is 500 ms. */
    uint64_t timer_t1_ms;
    /** T2 in ms; 0 is 4 s. Only with UDP; not below T1. */
    uint64_t timer_t2_ms;
    /** T4 in ms; 0 is 5 s. Only with UDP. */
    uint64_t timer_t4_ms;
    /** Codec names to offer, comma-separated, in order; absent for the default order. */
    const char *codecs;
    /** Bytes of codecs. */
    size_t codecs_len;
    /** Frame length in ms; 0 is 20. Must suit every codec in the order. */
    uint32_t frame_ms;
    /** A BrenvoToggle: offer RFC 4733 named events. Default on. */
    uint32_t offer_dtmf;
    /** A BrenvoToggle: ask for RFC 5761 multiplexing. Default off. */
    uint32_t offer_rtcp_mux;
    /** A BrenvoToggle: stop sending during silence. Default off. */
    uint32_t silence_suppression;
    /** A BrenvoToggle: report inbound audio that stops. Default on. */
    uint32_t media_stall_watchdog;
    /** Stall threshold in ms; 0 is 10 s. Must be 0 with the watchdog off. */
    uint64_t media_stall_ms;
    /** Wall clock at creation in Unix seconds, for RTCP sender reports; 0 leaves the media clock to brenvo_stack_stir. */
    uint64_t media_clock_unix_seconds;
    /** Exactly 32 bytes for media keys, different from entropy. Required. */
    const uint8_t *media_seed;
    /** Bytes of media_seed. */
    size_t media_seed_len;
    /** A BrenvoSrtp: the default SRTP policy of every call; 0 is BRENVO_SRTP_NOT_OFFERED. */
    uint32_t srtp;
    /** A BrenvoIce: the default ICE policy; 0 is BRENVO_ICE_OFF. */
    uint32_t ice;
    /** A BrenvoNat: 0 the default (off), 1 off, 2 BRENVO_NAT_STUN. */
    uint32_t nat;
    /** The STUN server, host:port. Required with and only with BRENVO_NAT_STUN. */
    const char *stun_server;
    /** Bytes of stun_server. */
    size_t stun_server_len;
    /** A BrenvoToggle: G.729 Annex B allowed. Default on. */
    uint32_t g729_annex_b;
    /** A TURN server, host:port; only with BRENVO_NAT_STUN; needs a user name and a password. */
    const char *turn_server;
    /** Bytes of turn_server. */
    size_t turn_server_len;
    /** The TURN long-term credential's user name. */
    const char *turn_username;
    /** Bytes of turn_username. */
    size_t turn_username_len;
    /** Its password, UTF-8. Copied, wiped when the stack is freed, never logged. */
    const uint8_t *turn_password;
    /** Bytes of turn_password. */
    size_t turn_password_len;
    /** A BrenvoToggle: out-of-dialog REFER reaches the application. Default off. */
    uint32_t referrals;
    /** A BrenvoToggle: double-CRLF keep-alive to the registrar over UDP. Default on. */
    uint32_t registrar_keepalive;
    /** Keep-alive interval in ms; 0 is 25 s; 1000 to 120000; must be 0 with the keep-alive off. */
    uint64_t registrar_keepalive_ms;
    /** How media reaches the TURN server, as a BrenvoTransport: 0 or 1 UDP, 2 TCP, 3 TLS. */
    uint32_t turn_transport;
    /** A BrenvoAudio: BRENVO_AUDIO_APPLICATION pumps frames itself, BRENVO_AUDIO_DEVICE lets the library drive the devices. */
    uint32_t audio;
    /** A BrenvoAudioActivation, device mode only: 0 automatic; 1 the devices are not closed automatically. */
    uint32_t audio_activation;
    /** Device mode: receives each encoded packet. Required with BRENVO_AUDIO_DEVICE. */
    BrenvoAudioTransmitCallback audio_transmit_callback;
    /** Handed back to the audio transmit callback. */
    void *audio_transmit_user_data;
    /** How long a device call may block, in ms; 0 is 3 s. */
    uint64_t audio_probe_ms;
    /** Device rate in hertz; 0 is 48000. */
    uint32_t audio_device_rate_hz;
    /** Most calls at once; 0 is 128. */
    uint32_t max_dialogs;
    /** Most server transactions at once; 0 is 256. */
    uint32_t max_server_transactions;
    /** Decisions kept per diagnostic record; 0 is 64. */
    uint32_t diagnostic_decisions;
    /** Diagnostic records kept at once; 0 is 32. */
    uint32_t diagnostic_records;
    /** A BrenvoDtmfDetection: 0 auto (calls with no telephone event), 1 off, 2 always. */
    uint32_t dtmf_detection;
    /** Fallback STUN servers, comma-separated host:port, in order. Only with stun_server. */
    const char *stun_fallbacks;
    /** Bytes of stun_fallbacks. */
    size_t stun_fallbacks_len;
    /** Lowest port brenvo_stack_rtp_port_reserve hands out; 0 together with rtp_port_max for no range. */
    uint32_t rtp_port_min;
    /** Highest port of that range. The oldest layout ends here. */
    uint32_t rtp_port_max;
    /** SRTP suite names, comma-separated, preferred first; absent for the build's order. */
    const char *srtp_suites;
    /** Bytes of srtp_suites. */
    size_t srtp_suites_len;
    /** Path MTU in bytes; 0 for none given; otherwise at least 576. */
    uint32_t path_mtu;
    /** Largest request sent over UDP once no stream can be had; 0 never; at most 65507. */
    uint32_t datagram_without_stream_bytes;
    /** Per-installation salt, at least 16 bytes; absent keys pseudonyms from media_seed. Secret; copied. */
    const uint8_t *pseudonym_salt;
    /** Bytes of pseudonym_salt. */
    size_t pseudonym_salt_len;
    /** A BrenvoToggle: the trace writes SIP messages unpseudonymised. Default off. */
    uint32_t diagnostic_trace;
    /** Zero; never read. */
    uint32_t reserved;
    /** A BrenvoToggle: device mode uses the platform's echo cancellation. Default on. */
    uint32_t system_echo_cancellation;
    /** Zero; never read. */
    uint32_t reserved_35;
    /** A BrenvoHeldAudio: what a held party is sent, 0 or 1 silence, 2 the application's frames. */
    uint32_t held_audio;
    /** Zero; never read. */
    uint32_t reserved_36;
} brenvo_stack_config_t;

/** What a stack runs with, defaults filled in; toggles here are always 1 or 2. Oldest size 112. */
typedef struct brenvo_stack_settings_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** The BrenvoTransport of the main transport. */
    uint32_t transport;
    /** 1 when transport is UDP, else 0. */
    uint32_t retransmits;
    /** T1 in ms with the default filled in. */
    uint64_t timer_t1_ms;
    /** T2 in ms, likewise. */
    uint64_t timer_t2_ms;
    /** T4 in ms, likewise. */
    uint64_t timer_t4_ms;
    /** The number of codecs in the stack's codec order. */
    uint64_t codec_count;
    /** The frame length in ms with the default filled in. */
    uint32_t frame_ms;
    /** A BrenvoToggle: whether the media policy offers telephone events. */
    uint32_t offer_dtmf;
    /** A BrenvoToggle: whether the media policy asks for RTCP multiplexing. */
    uint32_t offer_rtcp_mux;
    /** A BrenvoToggle: whether sending stops during silence. */
    uint32_t silence_suppression;
    /** The stall interval in ms; 0 when the watchdog is off. */
    uint64_t media_stall_ms;
    /** A BrenvoToggle: whether G.729 Annex B is allowed. */
    uint32_t g729_annex_b;
    /** A BrenvoToggle: whether an out-of-dialog REFER reaches the application. */
    uint32_t referrals;
    /** The registrar keep-alive interval in ms; 0 when off. */
    uint64_t registrar_keepalive_ms;
    /** The dialog limit, capped at 2^32 - 1. */
    uint32_t max_dialogs;
    /** The server-transaction limit, capped. */
    uint32_t max_server_transactions;
    /** Decisions kept per diagnostic record, capped. */
    uint32_t diagnostic_decisions;
    /** Diagnostic records kept, capped. */
    uint32_t diagnostic_records;
    /** The RTP port range's first port, as configured; 0 when the stack has no range. */
    uint32_t rtp_port_min;
    /** Its last port; 0 when none. The oldest layout ends here. */
    uint32_t rtp_port_max;
    /** The path MTU, as configured; 0 for unknown. */
    uint32_t path_mtu;
    /** The largest request sent over UDP once no stream is coming; 0 for never. */
    uint32_t datagram_without_stream_bytes;
    /** The number of SRTP suites calls use by default, capped. */
    uint32_t srtp_suite_count;
    /** A BrenvoToggle: whether a pseudonym_salt was given; the salt itself is never reported. */
    uint32_t pseudonym_salted;
    /** A BrenvoToggle: whether the trace writes whole messages now. */
    uint32_t diagnostic_trace;
    /** A BrenvoToggle: in device mode the audio engine's current setting, otherwise what the configuration asked. */
    uint32_t system_echo_cancellation;
} brenvo_stack_settings_t;

/** A stack's health counters, monotonic since creation and saturating, except the gauge active_calls. */
typedef struct brenvo_counters_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** REGISTER attempts that went out, retries included. */
    uint64_t registrations_attempted;
    /** Bindings the registrar granted. */
    uint64_t registrations_succeeded;
    /** Registrations the registrar refused and would refuse again. */
    uint64_t registrations_failed_rejected;
    /** Registrations failed for a wrong password, or none to answer a challenge. */
    uint64_t registrations_failed_bad_credentials;
    /** Registrations failed for no answer, or a registrar that cannot serve now. */
    uint64_t registrations_failed_unreachable;
    /** Registrations failed by a redirection. */
    uint64_t registrations_failed_redirected;
    /** Calls ended by a local hangup (and any cause outside this list). */
    uint64_t calls_ended_local_hangup;
    /** Calls ended by a remote hangup. */
    uint64_t calls_ended_remote_hangup;
    /** Calls refused (busy, declined, not found). */
    uint64_t calls_ended_refused;
    /** Calls cancelled, from either end, before an answer. */
    uint64_t calls_ended_cancelled;
    /** Calls ended because nothing came back, or the transport died. */
    uint64_t calls_ended_unreachable;
    /** Calls ended because another branch of the fork was kept. */
    uint64_t calls_ended_fork_lost;
    /** Calls whose branch still rang when the answer window closed. */
    uint64_t calls_ended_abandoned;
    /** Calls whose session timer ran out without a refresh. */
    uint64_t calls_ended_expired;
    /** Stalls of a call's inbound audio while signalling was fine. */
    uint64_t media_gaps;
    /** Shrink and stretch adjustments of ended calls' playout buffers. */
    uint64_t jitter_buffer_events;
    /** Streams asked for because a request was too big for a datagram. */
    uint64_t stream_transport_wanted;
    /** Gauge: calls whose media runs now. */
    uint64_t active_calls;
    /** Events dropped because the stack's outbox was at its ceiling. */
    uint64_t events_dropped;
    /** RTCP goodbyes dropped, oldest first, because the farewell queue was full. */
    uint64_t farewells_dropped;
    /** INVITEs the brenvo_stack_screen policy refused. */
    uint64_t screened_refused_by_policy;
    /** INVITEs refused for exceeding brenvo_stack_invite_limit. */
    uint64_t screened_refused_by_rate;
    /** INVITEs refused because every tracked-source seat was taken. */
    uint64_t screened_refused_by_crowding;
    /** INVITEs refused with 403 for an unauthorised Replaces. */
    uint64_t screened_refused_by_replaces;
    /** Requests resent by timers A and E, and ACKs resent for a repeated 2xx. */
    uint64_t requests_retransmitted;
    /** Responses resent by timer G, the reliable-provisional timer, and for a retransmitted request. */
    uint64_t responses_retransmitted;
    /** Transactions ended by timers B, F, H and L, or a reliable provisional response never acknowledged. */
    uint64_t transactions_timed_out;
    /** Requests answered 503 at max_server_transactions, or INVITEs at max_dialogs. */
    uint64_t requests_refused_at_limit;
} brenvo_counters_t;

/** What one brenvo_stack_poll did and when the stack is next due. */
typedef struct brenvo_poll_result_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** Events handed to the callback during this poll. */
    size_t events_delivered;
    /** Engine events this interface has no kind for; counted, not delivered. */
    size_t events_unclaimed;
    /** Always 0. */
    size_t transmits_discarded;
    /** 1 when next_poll_in_ms names a deadline; 0: wait for input. */
    uint32_t has_deadline;
    /** Milliseconds from now_ms until the stack is due; 0 means due now. */
    uint64_t next_poll_in_ms;
} brenvo_poll_result_t;

/** What brenvo_stack_suspending stopped trusting; nothing was sent about any of it. */
typedef struct brenvo_suspending_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** Bindings that read as live and no longer do. */
    size_t unverified;
    /** Subscriptions whose last notification stopped being evidence. */
    size_t subscriptions;
    /** Calls that were up, left untouched. */
    size_t calls;
} brenvo_suspending_t;

/** A signalling transport that failed, with the platform's details. */
typedef struct brenvo_transport_failure_t {
    /** sizeof this struct, as the caller's header declares it. */
    size_t size;
    /** BRENVO_TRANSPORT_MAIN or a number brenvo_stack_transport_bind bound. */
    uint32_t transport;
    /** A BrenvoTransportError. */
    uint32_t error;
    /** A BrenvoTlsFailure; BRENVO_TLS_FAILURE_NONE unless TLS refused. */
    uint32_t tls;
    /** The platform's words, UTF-8; null for none. */
    const char *detail;
    /** Bytes of detail, at most BRENVO_TRANSPORT_DETAIL_BYTES. */
    size_t detail_len;
} brenvo_transport_failure_t;

/** Caller verification settings and the wall clock, given to brenvo_stack_stir. */
typedef struct brenvo_stir_config_t {
    /** sizeof this struct, as the caller's header declares it. */
    size_t size;
    /** Trust anchors, PEM or DER certificates concatenated; null for none. At most 4194304 bytes. */
    const uint8_t *anchors;
    /** Bytes of anchors. */
    size_t anchors_len;
    /** Allowed iat skew either way, in seconds; 0 is 60. */
    uint64_t freshness_seconds;
    /** How long a call waits for brenvo_call_stir_certificate before the certificate counts as unavailable; 0 is 4000. */
    uint64_t certificate_wait_ms;
    /** The wall clock at now_ms, in Unix seconds; 0 keeps the previous one. */
    uint64_t unix_seconds;
    /** A BrenvoToggle: whether a TNAuthList service provider code covers every calling number. Default off. */
    uint32_t accept_service_provider_codes;
    /** Never read. */
    uint32_t reserved;
} brenvo_stir_config_t;

/** What brenvo_stack_network_test probes. */
typedef struct brenvo_network_test_config_t {
    /** sizeof this struct, as the caller's header declares it. */
    size_t size;
    /** The account whose server to probe, or BRENVO_HANDLE_NONE. */
    BrenvoHandle account;
    /** A UDP socket the application bound for the test, host:port; null for the signalling socket only and no relay. */
    const char *probe_socket;
    /** Bytes of probe_socket. */
    size_t probe_socket_len;
    /** A call to an echo service, hung up by the test, or BRENVO_HANDLE_NONE. */
    BrenvoHandle echo_call;
    /** How long the echo is measured, in ms; 0 means 8000. */
    uint32_t echo_ms;
    /** The test's deadline from now, in ms; 0 means 30000. */
    uint32_t timeout_ms;
} brenvo_network_test_config_t;

/* ------------------------------------------------------------------------ */
/* Accounts and calls                                                        */
/* ------------------------------------------------------------------------ */

/** Everything brenvo_account_add makes an account from; a zero member stands for its default. Oldest size 392. */
typedef struct brenvo_account_config_t {
    /** sizeof this struct, as the caller's header declares it: 392 to 65536. */
    size_t size;
    /** The address of record, a URI. Required. */
    const char *aor;
    /** Bytes of aor. */
    size_t aor_len;
    /** The URI a REGISTER is addressed to; absent makes an account that never registers. */
    const char *registrar;
    /** Bytes of registrar. */
    size_t registrar_len;
    /** The Contact URI. Required. */
    const char *contact;
    /** Bytes of contact. */
    size_t contact_len;
    /** Where the account's requests go, host:port: the registrar, or the outbound proxy. Exactly one of this and server_uri. */
    const char *registrar_address;
    /** Bytes of registrar_address. */
    size_t registrar_address_len;
    /** Display name for From; absent for none. */
    const char *display_name;
    /** Bytes of display_name. */
    size_t display_name_len;
    /** User name for challenges; goes with auth_password. */
    const char *auth_user;
    /** Bytes of auth_user. */
    size_t auth_user_len;
    /** The password: UTF-8 on one line. Secret: copied, never logged. */
    const uint8_t *auth_password;
    /** Bytes of auth_password. */
    size_t auth_password_len;
    /** The +sip.instance URN; absent for none. */
    const char *instance_id;
    /** Bytes of instance_id. */
    size_t instance_id_len;
    /** Binding lifetime asked for, in seconds; 0 is 3600; at most 4294967295. */
    uint64_t expires_seconds;
    /** Header fields for every REGISTER, in order. */
    const brenvo_header_t *headers;
    /** Elements of headers. */
    size_t headers_len;
    /** Transport number: BRENVO_TRANSPORT_MAIN, else one the stack has bound. */
    uint32_t transport;
    /** Push service name (RFC 8599); absent for no push. */
    const char *push_provider;
    /** Bytes of push_provider. */
    size_t push_provider_len;
    /** The device token; required with a provider. */
    const char *push_prid;
    /** Bytes of push_prid. */
    size_t push_prid_len;
    /** The service's extra value; optional. */
    const char *push_param;
    /** Bytes of push_param. */
    size_t push_param_len;
    /** Nonzero: the device refreshes without push (+sip.pnsreg). */
    uint32_t push_wakes_itself;
    /** URI for end-of-call quality reports; absent for none. */
    const char *quality_report_uri;
    /** Bytes of quality_report_uri. */
    size_t quality_report_uri_len;
    /** A BrenvoSessionTimer: 0 the default 1800 s interval, 1 none, 2 session_interval_seconds. */
    uint32_t session_timer;
    /** The interval for BRENVO_SESSION_TIMER_INTERVAL, at least 90 s; read for nothing else. */
    uint64_t session_interval_seconds;
    /** BRENVO_PRIVACY_ bits; 0 none. */
    uint32_t privacy;
    /** Comma-separated IP addresses of the trust domain; absent trusts nobody. */
    const char *trusted_peers;
    /** Bytes of trusted_peers. */
    size_t trusted_peers_len;
    /** A BrenvoSrtp over the stack's; also the floor a call may not go below. */
    uint32_t srtp;
    /** The account's SRTP suite order; absent for the stack's. */
    const char *srtp_suites;
    /** Bytes of srtp_suites. */
    size_t srtp_suites_len;
    /** A BrenvoStirVerification: 0 the default (report), 1 off, 2 report, 3 refuse what does not verify. */
    uint32_t stir_verification;
    /** The P-256 signing key: a bare 32-octet scalar, or an EC or PKCS#8 private key in DER or PEM. Secret. */
    const uint8_t *stir_key;
    /** Bytes of stir_key. */
    size_t stir_key_len;
    /** Where the key's certificate chain is published (x5u, info). Required with stir_key, and only with it. */
    const char *stir_certificate_url;
    /** Bytes of stir_certificate_url. */
    size_t stir_certificate_url_len;
    /** The number to sign as; absent for the aor's user part. */
    const char *stir_orig;
    /** Bytes of stir_orig. */
    size_t stir_orig_len;
    /** A UUID every signed call claims as origid; absent for one the stack draws. */
    const char *stir_origid;
    /** Bytes of stir_origid. */
    size_t stir_origid_len;
    /** A BrenvoAttestation: 0 or 1 A, 2 B, 3 C. */
    uint32_t stir_attestation;
    /** A BrenvoToggle, 64 bits wide: whether an encrypted call may be recorded to a server in the clear. Default off. */
    uint64_t recording_in_clear;
    /** Flow keep-alive interval in ms; 0 defers to the stack's registrar_keepalive; 1000 to 120000. */
    uint64_t keepalive_ms;
    /** The server as a URI to locate (RFC 3263), in place of registrar_address. */
    const char *server_uri;
    /** Bytes of server_uri. */
    size_t server_uri_len;
    /** SHA-256 fingerprint of the one TLS certificate trusted: 64 hex digits, colons and spaces ignored. */
    const char *tls_pin_sha256;
    /** Bytes of tls_pin_sha256. */
    size_t tls_pin_sha256_len;
    /** A BrenvoToggle: ask NAPTR before SRV for server_uri. Default off. */
    uint32_t server_naptr;
    /** Never read. */
    uint32_t reserved;
    /** A BrenvoTransport: 0 none; 1 only describes transport; 2 to 5 a connection of the account's own. */
    uint32_t stream_protocol;
    /** Never read. */
    uint32_t reserved_35;
    /** Realms the password answers, one per line. */
    const uint8_t *realms;
    /** Bytes of realms. */
    size_t realms_len;
    /** Host of the WebSocket handshake; absent for the server's address. Only with stream_protocol WS or WSS. */
    const char *websocket_host;
    /** Bytes of websocket_host. */
    size_t websocket_host_len;
    /** Resource of the handshake, from /; absent for /ws. Only with WS or WSS. */
    const char *websocket_resource;
    /** Bytes of websocket_resource. */
    size_t websocket_resource_len;
} brenvo_account_config_t;

/** What the call exports place, answer or accept a transfer with. Oldest size 152. */
typedef struct brenvo_call_config_t {
    /** sizeof this struct, as the caller's header declares it: 152 to 65536. */
    size_t size;
    /** Who to call, a URI. */
    const char *target;
    /** Bytes of target. */
    size_t target_len;
    /** The SDP body to offer, for a call whose audio the application runs. */
    const uint8_t *sdp;
    /** Bytes of sdp. */
    size_t sdp_len;
    /** Where to send the INVITE, host:port; absent for the account's own next hop. */
    const char *destination;
    /** Bytes of destination. */
    size_t destination_len;
    /** Nonzero keeps every forked branch; zero keeps the first that answers. */
    uint32_t keep_all_forks;
    /** Where this end receives media, host:port, for a call whose media this stack runs. */
    const char *media_address;
    /** Bytes of media_address. */
    size_t media_address_len;
    /** Header fields for the INVITE, in order. */
    const brenvo_header_t *headers;
    /** Elements of headers. */
    size_t headers_len;
    /** A BrenvoSrtp: this call's SRTP policy over the one it starts from; 0 keeps it. */
    uint32_t srtp;
    /** Transport number for destination: BRENVO_TRANSPORT_MAIN, else a number brenvo_stack_transport_bind bound. */
    uint32_t transport;
    /** This call's codec order; absent keeps the order it starts from. */
    const char *codecs;
    /** Bytes of codecs. */
    size_t codecs_len;
    /** A BrenvoIce: this call's ICE policy; 0 keeps it. */
    uint32_t ice;
    /** Where this call's real-time text arrives, host:port of a second socket. */
    const char *text_address;
    /** Bytes of text_address. */
    size_t text_address_len;
    /** A BrenvoToggle: ask for RTCP feedback (RTP/AVPF). Default off. */
    uint32_t feedback;
    /** 0 or 1: this end is a conference focus (isfocus on its Contact). */
    uint32_t focus;
    /** 0 or 1: follow 3xx responses. */
    uint32_t follow_redirects;
    /** Never read. */
    uint32_t reserved;
} brenvo_call_config_t;

/* ------------------------------------------------------------------------ */
/* Media statistics                                                          */
/* ------------------------------------------------------------------------ */

/** The statistics of one media stream; times in microseconds unless a name says milliseconds. */
typedef struct brenvo_stream_stats_t {
    /** How many bytes of this struct the library filled in. */
    size_t size;
    /** The stream's codec, a BrenvoCodec. */
    uint32_t codec;
    /** 1 when a round trip is known (an RTCP report came back), else 0. */
    uint32_t has_round_trip;
    /** The round trip; 0 when unknown. */
    uint64_t round_trip_us;
    /** Packets this end put on the wire. */
    uint64_t packets_sent;
    /** Payload octets in them, headers not counted. */
    uint64_t octets_sent;
    /** Packets taken in and held for playout. */
    uint64_t packets_received;
    /** Sequence numbers that came due with nothing in them. */
    uint64_t packets_lost;
    /** Packets that arrived behind the playout point. */
    uint64_t packets_late;
    /** Packets thrown out of the window before they could be played. */
    uint64_t packets_overflowed;
    /** Packets whose sequence number was already held. */
    uint64_t packets_duplicated;
    /** Packets accepted after a higher sequence number. */
    uint64_t packets_reordered;
    /** Frames dropped in a pause to bring the delay down. */
    uint64_t frames_shrunk;
    /** Frames concealment invented in a pause to push the delay up. */
    uint64_t frames_stretched;
    /** How far behind the newest packet the playout point is. */
    uint64_t delay_us;
    /** The delay the buffer aims at. */
    uint64_t target_delay_us;
    /** Interarrival jitter (RFC 3550 section 6.4.1). */
    uint64_t jitter_us;
    /** Frames concealed as a fraction of frames played over about the last ten seconds. */
    float loss_rate;
    /** The quality score, 0 to 100; not a MOS. */
    float score;
    /** 1 when loss_rate is 0.05 or more, else 0. */
    uint32_t suffering;
    /** Time since a packet last arrived, in ms. */
    uint64_t silent_for_ms;
    /** 1 when an RFC 3611 VoIP Metrics block is available; every voip_ member is 0 when this is 0. */
    uint32_t has_voip_metrics;
    /** RFC 3611 loss rate, in 256ths. */
    uint32_t voip_loss_rate_256;
    /** RFC 3611 discard rate, in 256ths. */
    uint32_t voip_discard_rate_256;
    /** RFC 3611 burst density, in 256ths. */
    uint32_t voip_burst_density_256;
    /** Mean burst duration. */
    uint64_t voip_burst_duration_us;
    /** Gap density, in 256ths. */
    uint32_t voip_gap_density_256;
    /** Mean gap duration. */
    uint64_t voip_gap_duration_us;
    /** Gmin, the burst/gap threshold. */
    uint32_t voip_gmin;
    /** RFC 3611 end-system delay; always 0 (it needs the sender's delay). */
    uint64_t voip_end_system_delay_us;
    /** RFC 3611 nominal jitter-buffer delay. */
    uint64_t voip_jitter_buffer_nominal_us;
    /** Current maximum jitter-buffer delay. */
    uint64_t voip_jitter_buffer_maximum_us;
    /** Absolute maximum jitter-buffer delay. */
    uint64_t voip_jitter_buffer_abs_max_us;
    /** 1 when metrics are available and the R factor is not 127, RFC 3611's value for unavailable. */
    uint32_t has_voip_r_factor;
    /** R factor, 0 to 100. */
    uint32_t voip_r_factor;
    /** The same test for MOS-LQ. */
    uint32_t has_voip_mos_lq;
    /** Listening-quality MOS in tenths. */
    uint32_t voip_mos_lq_x10;
    /** The same test for MOS-CQ. */
    uint32_t has_voip_mos_cq;
    /** Conversational-quality MOS in tenths. */
    uint32_t voip_mos_cq_x10;
    /** Frames played empty because the buffer ran dry while the far end still sent. */
    uint64_t frames_underrun;
    /** 1 when the stream runs RTP/AVPF (RFC 4585), else 0. */
    uint32_t feedback;
    /** The agreed trr-int in ms, capped at 2^32 - 1; 0 without feedback. */
    uint32_t trr_interval_ms;
    /** Generic NACKs this end sent. */
    uint64_t nacks_sent;
    /** Packets those NACKs asked for. */
    uint64_t packets_nacked;
    /** Generic NACKs the far end sent. */
    uint64_t nacks_received;
    /** Packets those asked this end for. */
    uint64_t packets_asked_for;
    /** Early RTCP packets this end sent. */
    uint64_t early_packets;
    /** Reduced-size RTCP packets sent (RFC 5506). */
    uint64_t reduced_size_packets;
    /** Feedback held back for lack of RTCP bandwidth. */
    uint64_t feedback_suppressed;
} brenvo_stream_stats_t;

/* ------------------------------------------------------------------------ */
/* Media, audio devices, subscriptions and conferences */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Media, audio, subscription, conference and related records               */
/* ------------------------------------------------------------------------ */

/** Least `capacity` a poll that hands out one datagram accepts. */
#define BRENVO_MEDIA_PACKET_BYTES 1500

/** BrenvoCodecOutcome: what became of one codec this end was prepared to use. */
typedef uint32_t BrenvoCodecOutcome;
enum {
    BRENVO_CODEC_OUTCOME_CHOSEN = 1,
    BRENVO_CODEC_OUTCOME_UNMATCHED = 2,
    BRENVO_CODEC_OUTCOME_OUTRANKED = 3
};

/** BrenvoPathKind: a checked candidate pair or a held TURN relay. */
typedef uint32_t BrenvoPathKind;
enum {
    BRENVO_PATH_KIND_PAIR = 1,
    BRENVO_PATH_KIND_RELAY = 2
};

/** BrenvoPathOutcome: what became of a network path; 0 is never written. */
typedef uint32_t BrenvoPathOutcome;
enum {
    BRENVO_PATH_OUTCOME_SELECTED = 1,
    BRENVO_PATH_OUTCOME_SUCCEEDED = 2,
    BRENVO_PATH_OUTCOME_PENDING = 3,
    BRENVO_PATH_OUTCOME_OUTRANKED = 4,
    BRENVO_PATH_OUTCOME_PASSED_OVER = 5,
    BRENVO_PATH_OUTCOME_TIMED_OUT = 6,
    BRENVO_PATH_OUTCOME_REFUSED = 7,
    BRENVO_PATH_OUTCOME_ASYMMETRIC = 8,
    BRENVO_PATH_OUTCOME_NO_MAPPED_ADDRESS = 9,
    BRENVO_PATH_OUTCOME_RELAY_REFUSED = 10,
    BRENVO_PATH_OUTCOME_ABANDONED = 11,
    BRENVO_PATH_OUTCOME_RELAY_HELD = 12,
    BRENVO_PATH_OUTCOME_RELAY_CLOSED = 13,
    BRENVO_PATH_OUTCOME_LOST = 14
};

/** BrenvoCandidateKind: what an ICE address is; 0 when it is not a candidate at all. */
typedef uint32_t BrenvoCandidateKind;
enum {
    BRENVO_CANDIDATE_KIND_NONE = 0,
    BRENVO_CANDIDATE_KIND_HOST = 1,
    BRENVO_CANDIDATE_KIND_SERVER_REFLEXIVE = 2,
    BRENVO_CANDIDATE_KIND_PEER_REFLEXIVE = 3,
    BRENVO_CANDIDATE_KIND_RELAYED = 4
};

/** BrenvoRtcp: how a call's RTCP travels (RTCP on the RTP port, on a port of its own, or not at all). */
typedef uint32_t BrenvoRtcp;
enum {
    BRENVO_RTCP_MULTIPLEXED = 1,
    BRENVO_RTCP_SEPARATE = 2,
    BRENVO_RTCP_NONE = 3
};

/** BrenvoMediaKind: the kind of a media stream; 0 for any stream that is not audio. */
typedef uint32_t BrenvoMediaKind;
enum {
    BRENVO_MEDIA_KIND_AUDIO = 1
};

/** BrenvoRecordingFormat: the file format of a local recording. */
typedef uint32_t BrenvoRecordingFormat;
enum {
    BRENVO_RECORDING_FORMAT_WAV = 0,
    BRENVO_RECORDING_FORMAT_OGG_OPUS = 1
};

/** BrenvoRecordingLayout: one mixed channel, or this end and the far end in two channels. */
typedef uint32_t BrenvoRecordingLayout;
enum {
    BRENVO_RECORDING_LAYOUT_MIXED = 0,
    BRENVO_RECORDING_LAYOUT_STEREO = 1
};

/** BrenvoToneRegion: whose call-progress tones to expect. */
typedef uint32_t BrenvoToneRegion;
enum {
    BRENVO_TONE_REGION_EUROPE = 0,
    BRENVO_TONE_REGION_NORTH_AMERICA = 1,
    BRENVO_TONE_REGION_UNITED_KINGDOM = 2
};

/** BrenvoDialogPhase: the state of a watched dialog; 0 (idle) only as a busy-lamp phase. */
typedef uint32_t BrenvoDialogPhase;
enum {
    BRENVO_DIALOG_PHASE_IDLE = 0,
    BRENVO_DIALOG_PHASE_TRYING = 1,
    BRENVO_DIALOG_PHASE_PROCEEDING = 2,
    BRENVO_DIALOG_PHASE_EARLY = 3,
    BRENVO_DIALOG_PHASE_CONFIRMED = 4,
    BRENVO_DIALOG_PHASE_TERMINATED = 5,
    BRENVO_DIALOG_PHASE_UNKNOWN = 6
};

/** BrenvoDialogDirection: whether the watched party started the dialog; 0 not said. */
typedef uint32_t BrenvoDialogDirection;
enum {
    BRENVO_DIALOG_DIRECTION_NONE = 0,
    BRENVO_DIALOG_DIRECTION_INITIATOR = 1,
    BRENVO_DIALOG_DIRECTION_RECIPIENT = 2
};

/** BrenvoDialogEnded: how a watched dialog ended; 0 while it has not (or no reason was given). */
typedef uint32_t BrenvoDialogEnded;
enum {
    BRENVO_DIALOG_ENDED_NONE = 0,
    BRENVO_DIALOG_ENDED_CANCELLED = 1,
    BRENVO_DIALOG_ENDED_REJECTED = 2,
    BRENVO_DIALOG_ENDED_REPLACED = 3,
    BRENVO_DIALOG_ENDED_LOCAL_BYE = 4,
    BRENVO_DIALOG_ENDED_REMOTE_BYE = 5,
    BRENVO_DIALOG_ENDED_ERROR = 6,
    BRENVO_DIALOG_ENDED_TIMEOUT = 7
};

/** BrenvoEndpointStatus: a conference endpoint's status; 0 not said or not one of these. */
typedef uint32_t BrenvoEndpointStatus;
enum {
    BRENVO_ENDPOINT_STATUS_NONE = 0,
    BRENVO_ENDPOINT_STATUS_PENDING = 1,
    BRENVO_ENDPOINT_STATUS_DIALING_OUT = 2,
    BRENVO_ENDPOINT_STATUS_DIALING_IN = 3,
    BRENVO_ENDPOINT_STATUS_ALERTING = 4,
    BRENVO_ENDPOINT_STATUS_ON_HOLD = 5,
    BRENVO_ENDPOINT_STATUS_CONNECTED = 6,
    BRENVO_ENDPOINT_STATUS_MUTED_VIA_FOCUS = 7,
    BRENVO_ENDPOINT_STATUS_DISCONNECTING = 8,
    BRENVO_ENDPOINT_STATUS_DISCONNECTED = 9
};

/** One codec this end was prepared to use for a call, and what became of it. */
typedef struct brenvo_codec_candidate_t {
    /** In: sizeof the record as the caller's header declares it; out: the bytes filled in. */
    size_t size;
    /** The candidate, a BrenvoCodec number. */
    uint32_t codec;
    /** What became of it, a BrenvoCodecOutcome. */
    uint32_t outcome;
    /** The settled codec when outranked, else BRENVO_CODEC_UNKNOWN (0). */
    uint32_t outranked_by;
    /** Written 0; never read. */
    uint32_t reserved;
} brenvo_codec_candidate_t;

/** One network path a call's ICE agent tried or one TURN relay it held, with its two addresses as text. */
typedef struct brenvo_path_candidate_t {
    /** In: sizeof the record as the caller's header declares it; out: the bytes filled in. */
    size_t size;
    /** The pair's priority as this end's role computes it; 0 for a relay and the lite-mode row. */
    uint64_t priority;
    /** Pair or relay, a BrenvoPathKind. */
    uint32_t kind;
    /** What became of the path, a BrenvoPathOutcome. */
    uint32_t outcome;
    /** The STUN or TURN error code behind a refused or lost path, else 0. */
    uint32_t code;
    /** What local is, a BrenvoCandidateKind. */
    uint32_t local_kind;
    /** What remote is, a BrenvoCandidateKind; 0 for a relay's server and the lite-mode row. */
    uint32_t remote_kind;
    /** Set to zero by the caller; written back as it was and never read. */
    uint32_t reserved;
    /** Caller's buffer for the local address (a relay's relayed address), or null. */
    char *local;
    /** Room in local; at least BRENVO_ADDRESS_BYTES when local is not null. */
    size_t local_capacity;
    /** Out: bytes written to local, the NUL not counted. */
    size_t local_len;
    /** Caller's buffer for the far address (a relay's TURN server), or null. */
    char *remote;
    /** Room in remote; at least BRENVO_ADDRESS_BYTES when remote is not null. */
    size_t remote_capacity;
    /** Out: bytes written to remote, the NUL not counted. */
    size_t remote_len;
} brenvo_path_candidate_t;

/** What a call's media settled on and what it is doing now. */
typedef struct brenvo_media_info_t {
    /** In: the caller's declared size; out: the bytes filled in. */
    size_t size;
    /** The codec the two ends agreed on, a BrenvoCodec number. */
    uint32_t codec;
    /** The RTP payload type on the wire, 0 to 127. */
    uint32_t payload_type;
    /** The RTP timestamp clock in hertz. */
    uint32_t clock_rate;
    /** The application rate: the rate of the samples crossing the interface. */
    uint32_t sample_rate;
    /** The length of a frame in milliseconds. */
    uint32_t frame_ms;
    /** The frame at the application rate, exactly what playback fills and capture requires. */
    uint64_t frame_samples;
    /** The media's direction, a BrenvoDirection. */
    uint32_t direction;
    /** 1 when the direction is sendrecv or sendonly, else 0. */
    uint32_t sending;
    /** 1 when the direction is sendrecv or recvonly, else 0. */
    uint32_t receiving;
    /** 1 when RFC 4733 telephone events were agreed. */
    uint32_t has_dtmf;
    /** Their payload type when has_dtmf is 1, else 0. */
    uint32_t dtmf_payload_type;
    /** How the call's RTCP travels, a BrenvoRtcp. */
    uint32_t rtcp;
    /** 1 when the media was built with SRTP keying (also while DTLS-SRTP keys are awaited). */
    uint32_t secured;
    /** 1 while a local recording runs on the call. */
    uint32_t recording;
    /** While recording, the audio taken so far in whole milliseconds; 0 when not recording. */
    uint64_t recorded_ms;
    /** 1 while inbound audio is considered stopped. */
    uint32_t stalled;
    /** 1 when the call agreed a real-time text stream (RFC 4103). */
    uint32_t has_text;
    /** 1 when the audio stream runs RTP/AVPF (RFC 4585). */
    uint32_t feedback;
    /** 1 when both ends agreed Generic NACKs; 0 without feedback. */
    uint32_t generic_nack;
    /** 1 when both ends agreed reduced-size RTCP (RFC 5506); 0 without feedback. */
    uint32_t reduced_size;
    /** Written 0, never read. */
    uint32_t reserved;
} brenvo_media_info_t;

/** One datagram on its way out, written into the caller's own buffers. */
typedef struct brenvo_media_packet_t {
    /** sizeof this record as the caller's header declares it; written back as the bytes filled. */
    size_t size;
    /** Where the datagram is written; at least BRENVO_MEDIA_PACKET_BYTES of room. */
    uint8_t *data;
    /** Room at data, in bytes. */
    size_t capacity;
    /**
     * Out: the datagram's length; 0 means there was nothing to send. After status 5, the room needed: the
     * waiting datagram's length, or BRENVO_MEDIA_PACKET_BYTES when data is null or has less room than that.
     * A destination buffer under BRENVO_ADDRESS_BYTES is refused with status 5 and the record left as it was.
     */
    size_t len;
    /** Where the destination host:port is written with a NUL, or null when not wanted. */
    char *destination;
    /** Room at destination; at least BRENVO_ADDRESS_BYTES when destination is not null. */
    size_t destination_capacity;
    /** Out: bytes of the destination text, the NUL not counted. */
    size_t destination_len;
    /** Out: what to send it over, a BrenvoTransport; TCP or TLS for relayed traffic on a TURN connection. */
    uint32_t protocol;
    /** Zero on input; never read; written back as the caller left it. */
    uint32_t reserved;
} brenvo_media_packet_t;

/** One message or datagram to send, with where it goes and where it leaves from. */
typedef struct brenvo_transmit_t {
    /** The caller's sizeof; written back as the bytes filled. */
    size_t size;
    /** Out: the transport number to write to, BRENVO_TRANSPORT_MAIN or a bound number. */
    uint32_t transport;
    /** Out: what that transport speaks for this message, a BrenvoTransport. */
    uint32_t protocol;
    /** Where to write the message; nothing is written unless all of it fits. */
    uint8_t *data;
    /** Room in data. */
    size_t capacity;
    /** Out: bytes written; after status 5, the bytes needed; 0 when there was nothing to send. */
    size_t len;
    /** Where to write the destination host:port with a NUL; null with capacity 0 for a connected socket. */
    char *destination;
    /** Room in destination; at least BRENVO_ADDRESS_BYTES when not null. */
    size_t destination_capacity;
    /** Out: bytes of the destination written, the NUL not counted; 0 for a connected stream. */
    size_t destination_len;
    /** Where to write the address to send from, in the same shape; may be null. */
    char *source;
    /** Room in source; at least BRENVO_ADDRESS_BYTES when not null. */
    size_t source_capacity;
    /** Out: bytes of the source written; 0 means the transport's own address. */
    size_t source_len;
} brenvo_transmit_t;

/** What to subscribe to for an account through a SIP event package. */
typedef struct brenvo_subscribe_config_t {
    /** Bytes the caller's header declares for this record. */
    size_t size;
    /** What to watch, as a SIP URI; required. */
    const char *target;
    /** Byte count of target. */
    size_t target_len;
    /** The event package token, sent exactly as written; required. */
    const char *package;
    /** Byte count of package. */
    size_t package_len;
    /** The Accept value when the package's default body type is not wanted; null sends none. */
    const char *accept;
    /** Byte count of accept. */
    size_t accept_len;
    /** The expiry to ask for; 0 means 3600 seconds. */
    uint32_t expires_seconds;
    /** Where to send the SUBSCRIBE as host:port; null for where the account's requests go. */
    const char *destination;
    /** Byte count of destination. */
    size_t destination_len;
    /** The transport, read only with destination: BRENVO_TRANSPORT_MAIN or a bound number. */
    uint32_t transport;
    /** Zero; never read. */
    uint32_t reserved;
} brenvo_subscribe_config_t;

/** One dialog a dialog subscription was told about. */
typedef struct brenvo_watched_dialog_t {
    /** Bytes of this record the library filled in. */
    size_t size;
    /** The dialog's state, a BrenvoDialogPhase (1 to 6). */
    uint32_t phase;
    /** Who started it, a BrenvoDialogDirection; 0 not said. */
    uint32_t direction;
    /** How it ended, a BrenvoDialogEnded; 0 while it has not. */
    uint32_t ended;
    /** The SIP status behind how it ended (100 to 699), else 0. */
    uint32_t status_code;
    /** How long it has been up in milliseconds; 0 when the document gave none. */
    uint64_t duration_ms;
} brenvo_watched_dialog_t;

/** What the registrar answered about push notifications (RFC 8599). */
typedef struct brenvo_push_echo_t {
    /** Bytes of the record the library filled. */
    size_t size;
    /** 1 when the network promised pushes of the requested kind; 0 means do not rely on a push. */
    uint32_t accepted;
    /** 1 when the registrar sent a refresh lead at all. */
    uint32_t has_refresh_lead;
    /** How long before expiry the network wants a refresh, in milliseconds; 0 when not sent. */
    uint64_t refresh_lead_ms;
} brenvo_push_echo_t;

/** One row of the audio device table. */
typedef struct brenvo_audio_device_t {
    /** How many bytes the library filled. */
    size_t size;
    /** The row's device id, the value brenvo_audio_select takes; never 0. */
    uint32_t id;
    /** Channels the device captures; 0 for a device that is no microphone. */
    uint32_t input_channels;
    /** Channels it plays; 0 for a device that plays nothing. */
    uint32_t output_channels;
    /** 1 when the last enumeration found it the platform's default capture device. */
    uint32_t default_input;
    /** 1 when the last enumeration found it the platform's default playback device. */
    uint32_t default_output;
    /** 1 when the last enumeration found it, else 0. */
    uint32_t present;
} brenvo_audio_device_t;

/** The state of the audio device engine: which devices are open and at what rates. */
typedef struct brenvo_audio_info_t {
    /** How many bytes the library filled. */
    size_t size;
    /** 1 while the engine has its devices open, else 0. */
    uint32_t active;
    /** 1 when the open microphone runs with the platform's echo cancellation behind it. */
    uint32_t system_echo_cancellation;
    /** Latency of the open microphone plus the open loudspeaker, in whole milliseconds. */
    uint64_t render_delay_ms;
    /** The microphone stream's rate, 0 when it is closed. */
    uint32_t microphone_rate_hz;
    /** The loudspeaker stream's rate, 0 when it is closed. */
    uint32_t speaker_rate_hz;
    /** The id of the device the microphone runs on, 0 when it is closed. */
    uint32_t microphone;
    /** The id of the device the loudspeaker runs on, 0 when it is closed. */
    uint32_t speaker;
    /** The id of the device the ringer runs on; 0 when the ring goes through the loudspeaker. */
    uint32_t ringer;
    /** Zero. */
    uint32_t reserved;
} brenvo_audio_info_t;

/** How one of a call's media streams is protected. */
typedef struct brenvo_stream_encryption_t {
    /** In: sizeof the record as the caller's header declares it; out: the bytes filled in. */
    size_t size;
    /** The stream, a BrenvoMediaKind: 1 for audio, else 0. */
    uint32_t media;
    /** 1 while protection runs, else 0 (0 while waiting for keys). */
    uint32_t encrypted;
    /** How its keys were exchanged, a BrenvoKeyExchange. */
    uint32_t key_exchange;
    /** The transform it runs, a BrenvoSrtpSuite; 0 while none runs. */
    uint32_t suite;
    /** 1 when the key exchange authenticated the far end (DTLS-SRTP only). */
    uint32_t authenticated;
    /** 1 while protection is agreed and its keys have not arrived. */
    uint32_t awaiting_keys;
} brenvo_stream_encryption_t;

/** How a call listens for call-progress tones and for who answered; a zero member means its default. */
typedef struct brenvo_progress_config_t {
    /** The byte count the caller's header declares. */
    size_t size;
    /** A BrenvoToggle: on (default) listens; off stops listening and reads nothing else. */
    uint32_t listen;
    /** Whose progress tones to expect, a BrenvoToneRegion; Europe by default. */
    uint32_t region;
    /** A BrenvoToggle: whether to decide who answered; on by default. */
    uint32_t answering_machine;
    /** A BrenvoToggle: whether to listen for the beep after a machine verdict; on by default. */
    uint32_t beep;
    /** How long after the verdict to listen for the beep; 30 s by default. */
    uint32_t beep_window_ms;
    /** The longest silence after answer before the verdict is not sure; 3000 by default. */
    uint32_t max_initial_silence_ms;
    /** The longest greeting a person gives; 1600 by default. */
    uint32_t max_greeting_ms;
    /** The silence after a greeting that says a person is waiting; 700 by default. */
    uint32_t silence_after_greeting_ms;
    /** The most words a person's greeting has; 4 by default. */
    uint32_t max_words;
    /** The shortest run of speech that is a word; 120 by default. */
    uint32_t min_word_ms;
    /** The shortest silence that separates two words; 60 by default. */
    uint32_t min_word_gap_ms;
    /** The longest the decision may take, from answer; 6000 by default. */
    uint32_t max_decision_ms;
    /** How far above the noise floor a frame must be to be speech, in dB; 6 by default. */
    uint32_t min_speech_above_floor_db;
    /** The shortest beep; 120 by default. */
    uint32_t beep_min_ms;
    /** The longest beep (anything held longer is a tone); 3000 by default. */
    uint32_t beep_max_ms;
    /** Whole cycles of a repeating cadence heard before the tone is reported, 1 to 4; 1 by default. */
    uint32_t tone_cycles;
} brenvo_progress_config_t;

/** A periodic beep on a call (the consent tone); a zero member means its default. */
typedef struct brenvo_consent_tone_t {
    /** The byte count the caller's header declares. */
    size_t size;
    /** A BrenvoToggle: on (default) beeps; off plays no tone and reads nothing else. */
    uint32_t enabled;
    /** The beep's frequency, 300 to 3400 Hz; 1400 by default. */
    uint32_t frequency_hz;
    /** How far below 0 dBm0 it sounds, 3 to 40 dB; 18 by default. */
    uint32_t attenuation_db;
    /** How long each beep lasts, 50 to 2000 ms; 200 by default. */
    uint32_t length_ms;
    /** How often it repeats, start to start, at most ten minutes; 15 seconds by default. */
    uint32_t interval_ms;
    /** A BrenvoToggle: whether this end hears it too; on by default. */
    uint32_t local;
} brenvo_consent_tone_t;

/** How a local recording file is written; all zero gives a default WAV file. */
typedef struct brenvo_recording_options_t {
    /** sizeof this record as the caller's header declares it. */
    size_t size;
    /** The file format, a BrenvoRecordingFormat; other values are refused. */
    uint32_t format;
    /** Mixed or stereo, a BrenvoRecordingLayout; other values are refused. */
    uint32_t layout;
    /** The rate the file is written at, in hertz; 0 for the rate of the call's codec. */
    uint32_t sample_rate;
    /** An Ogg Opus recording's bitrate in bits per second, 6000 to 510000; 0 leaves it to the encoder. */
    uint32_t bitrate;
    /** How often what has been written is made to survive a crash, in milliseconds; 0 for 5 seconds. */
    uint32_t checkpoint_ms;
    /** Zero; never read. Keeps later members out of an older caller's padding. */
    uint32_t reserved;
} brenvo_recording_options_t;

/** The conference a conference subscription holds. */
typedef struct brenvo_conference_t {
    /** Bytes of this record the library filled in. */
    size_t size;
    /** The version of the last document merged, 0 when none. */
    uint32_t version;
    /** Users held, indexed by brenvo_subscription_conference_user_at. */
    uint32_t users;
    /** 1 when the conference-state carried user-count, else 0. */
    uint32_t has_user_count;
    /** That count, or 0; it may differ from users. */
    uint32_t user_count;
    /** The conference-state's active: 1 true, 2 false, 0 not said. */
    uint32_t active;
    /** The conference-state's locked: 1 true, 2 false, 0 not said. */
    uint32_t locked;
} brenvo_conference_t;

/** One user of the conference a subscription holds. */
typedef struct brenvo_conference_user_t {
    /** Bytes of this record the library filled in. */
    size_t size;
    /** How many endpoints (devices) the user joined from. */
    uint32_t endpoints;
    /** The first endpoint's status, a BrenvoEndpointStatus; 0 when not said or no endpoint. */
    uint32_t status;
    /** Media streams of the first endpoint, 0 without an endpoint. */
    uint32_t media;
    /** Written as 0. */
    uint32_t reserved;
} brenvo_conference_user_t;

/** The account's own presence to publish. */
typedef struct brenvo_presence_t {
    /** Bytes the caller's header declares for this record. */
    size_t size;
    /** A BrenvoBasic: 1 open, 2 closed; required. */
    uint32_t basic;
    /** A BrenvoActivity from 0 (no person published) to 5; any other value is refused. */
    uint32_t activity;
    /** A note a buddy list shows beside the name; null for none. */
    const char *note;
    /** Byte count of note. */
    size_t note_len;
} brenvo_presence_t;

/** Where and how to record a call to a recording server. */
typedef struct brenvo_record_config_t {
    /** The byte count the caller's header declares. */
    size_t size;
    /** The recording server's URI; required. */
    const char *server;
    /** Bytes of server. */
    size_t server_len;
    /** host:port to send the recording leg's INVITE to; null for the recorded call's account route. */
    const char *destination;
    /** Bytes of destination. */
    size_t destination_len;
    /** The transport for destination, read only with it: BRENVO_TRANSPORT_MAIN or a bound number. */
    uint32_t transport;
    /** Required: a bound socket, host:port, that this end's audio leaves from. */
    const char *this_end;
    /** Bytes of this_end. */
    size_t this_end_len;
    /** Required: a second, distinct socket for the far end's audio. */
    const char *far_end;
    /** Bytes of far_end. */
    size_t far_end_len;
} brenvo_record_config_t;

/** How a local conference is made; a zero member means its default. */
typedef struct brenvo_local_conference_config_t {
    /** sizeof the record as the caller's header declares it. */
    size_t size;
    /** Most members at once, this end included; 0 means 16; at most 1024. */
    uint32_t max_members;
    /** A BrenvoToggle: this end takes part unless it is off; off only bridges calls. */
    uint32_t local;
    /** This end's rate in hertz: 8000, 16000, 32000 or 48000; 0 means 16000. */
    uint32_t sample_rate;
    /** Zero; never read. */
    uint32_t reserved;
} brenvo_local_conference_config_t;

/** The state of a local conference. */
typedef struct brenvo_local_conference_info_t {
    /** The bytes written: the smaller of the caller's size and this record's. */
    size_t size;
    /** Members now, this end included. */
    uint32_t members;
    /** The conference's max_members after defaulting. */
    uint32_t capacity;
    /** Talkers found by the last tick. */
    uint32_t talkers;
    /** 1 when this end takes part, else 0. */
    uint32_t local;
    /** This end's rate; 16000 when this end does not take part. */
    uint32_t sample_rate;
    /** Samples in 20 ms at that rate. */
    uint32_t frame_samples;
    /** 1 while the mix is being recorded, else 0. */
    uint32_t recording;
    /** While recording, the audio written so far in whole milliseconds; 0 while not recording. */
    uint64_t recorded_ms;
    /** Outgoing packets dropped because nobody polled for them in time. */
    uint64_t packets_dropped;
} brenvo_local_conference_info_t;

/** One member of a local conference. */
typedef struct brenvo_local_conference_member_t {
    /** The bytes written: the smaller of the caller's size and this record's. */
    size_t size;
    /** The call's handle; the conference's own handle for this end; BRENVO_HANDLE_NONE when unknown. */
    BrenvoHandle member;
    /** 1 when the mixer found it talking in the last tick, muted or not. */
    uint32_t talking;
    /** 1 when nobody hears it. */
    uint32_t muted_input;
    /** 1 when it hears nothing. */
    uint32_t muted_output;
    /** The level of what it says, in 1/256 steps. */
    uint32_t gain_input;
    /** The level of what it hears, in 1/256 steps. */
    uint32_t gain_output;
    /** Written as 0. */
    uint32_t reserved;
} brenvo_local_conference_member_t;

/** Whether a server certificate is the one an account pins, and what its validity dates say. */
typedef struct brenvo_pinned_certificate_t {
    /** Bytes of this record the library filled in. */
    size_t size;
    /** notBefore in seconds since 1970, or 0 when unread or the account has no pin. */
    uint64_t not_before;
    /** notAfter in seconds since 1970, or 0 when unread or the account has no pin. */
    uint64_t not_after;
    /** 1: the account pins a certificate and this one matches; 0: no pin, the platform's checks apply. */
    uint32_t pinned;
    /** 1 when not_after lies before the time given; still accepted. */
    uint32_t expired;
    /** 1 when not_before lies after the time given; still accepted. */
    uint32_t not_yet_valid;
    /** Written as 0. */
    uint32_t reserved;
} brenvo_pinned_certificate_t;

/* ------------------------------------------------------------------------ */
/* Exports */
/* ------------------------------------------------------------------------ */

BRENVO_API const char *brenvo_status_name(BrenvoStatus status);
BRENVO_API BrenvoStatus brenvo_last_error_message(char *buffer, size_t capacity, size_t *out_len);
BRENVO_API BrenvoStatus brenvo_abi_version(brenvo_abi_version_t *version);
BRENVO_API BrenvoStatus brenvo_abi_check(uint32_t major, uint32_t minor);
BRENVO_API BrenvoStatus brenvo_abi_struct_size(const char *name, size_t name_len, size_t *out_size);
BRENVO_API BrenvoStatus brenvo_abi_versioned_count(size_t *out_count);
BRENVO_API BrenvoStatus brenvo_capabilities(brenvo_capabilities_t *capabilities);
BRENVO_API BrenvoStatus brenvo_codec_count(size_t *out_count);
BRENVO_API BrenvoStatus brenvo_codec_at(size_t index, brenvo_codec_info_t *info);
BRENVO_API const char *brenvo_codec_name(uint32_t codec);
BRENVO_API const char *brenvo_event_kind_name(uint32_t kind);

/*
 * Raw-message readers. `message` is a SIP message the caller holds (the
 * `message` of an event, of a screening request, or any buffer of at most
 * 65536 bytes); it is parsed afresh on every call and nothing is kept. `name`
 * is a header name: known names match in any letter case and their compact
 * forms stand for them ("v" finds the Via lines), extension names match in any
 * letter case. Answers are offsets into the caller's buffer. Index arguments
 * count from 0. No stack is needed; any thread may call them at any time.
 */

/** Offset and length of the value of the index-th header line called `name`, in message order. */
BRENVO_API BrenvoStatus brenvo_message_header(const uint8_t *message, size_t message_len, const char *name,
                                              size_t name_len, size_t index, size_t *out_offset, size_t *out_len);
/** The number of header lines called `name` (0 when there is none). */
BRENVO_API BrenvoStatus brenvo_message_header_count(const uint8_t *message, size_t message_len, const char *name,
                                                    size_t name_len, size_t *out_count);
/**
 * Offset and length of the index-th comma-separated element over every line called `name`: commas inside
 * quoted strings and angle brackets do not split, and each element is trimmed of surrounding white space.
 */
BRENVO_API BrenvoStatus brenvo_message_header_element(const uint8_t *message, size_t message_len, const char *name,
                                                      size_t name_len, size_t index, size_t *out_offset,
                                                      size_t *out_len);
/** The number of such elements over every line called `name`. */
BRENVO_API BrenvoStatus brenvo_message_header_element_count(const uint8_t *message, size_t message_len,
                                                            const char *name, size_t name_len, size_t *out_count);

/*
 * Stack lifecycle. Every export bound to a stack checks, in this order: its
 * plain arguments and records, whether this thread is inside a frame of one of
 * the stack's calls (status 6), the stack handle (2 or 3), the stack's lock
 * (tried once: 6 when another thread holds it), now_ms where it takes one (24
 * when more than 50 ms behind the stack's latest reading), then the handle of
 * the object it acts on.
 */

/**
 * Creates a stack from `config` and stores its handle in `out_stack`. Every member is checked in a fixed order
 * and the first refusal is the result; nothing remains of a refused creation. No thread is started.
 */
BRENVO_API BrenvoStatus brenvo_stack_create(const brenvo_stack_config_t *config, BrenvoHandle *out_stack);
/**
 * Takes the stack out of the registry: its handle and every handle of its objects stop working at once. A stack
 * another thread is still using is freed when that thread lets go. Secrets it was given are wiped when it is freed.
 * Refused (6) from inside a frame of one of its calls and from inside the audio transmit callback.
 */
BRENVO_API BrenvoStatus brenvo_stack_destroy(BrenvoHandle stack);
/**
 * Runs the stack's time-driven work at `now_ms` and hands each event raised since the previous poll to the event
 * callback, in order, after the stack is released. The first poll of a stack delivers "started" first. `result`
 * may be null; otherwise it receives the counts and the time until the stack is next due. A poll made from inside
 * the event callback queues its events and delivers none.
 */
BRENVO_API BrenvoStatus brenvo_stack_poll(BrenvoHandle stack, uint64_t now_ms, brenvo_poll_result_t *result);

/*
 * Log and diagnostics.
 */

/**
 * Installs `callback` at `level` (1 to 5), replacing the one installed before; a null callback or level 0 removes
 * it and drops the lines still queued. Lines reach the callback with no lock held, already redacted.
 */
BRENVO_API BrenvoStatus brenvo_stack_log(BrenvoHandle stack, uint32_t level, BrenvoLogCallback callback,
                                         void *user_data);
/**
 * A BrenvoToggle: 1 writes SIP messages to the trace and log with their identities (credentials and keys are still
 * removed), 2 pseudonymises them again, 0 leaves the setting as it is without looking at the stack.
 */
BRENVO_API BrenvoStatus brenvo_stack_diagnostic_trace(BrenvoHandle stack, uint32_t on);
/**
 * Copies the stack's diagnostic records as one JSON object, {"records_dropped":N,"records":[...]}, with a NUL.
 * A null buffer with capacity 0 asks for the length: status 5 with the needed length in out_len.
 */
BRENVO_API BrenvoStatus brenvo_stack_diagnostics_json(BrenvoHandle stack, char *buffer, size_t capacity,
                                                      size_t *out_len);
/**
 * Copies a readable dump of the stack (transports, queues, counters, port range, log state, last errors), through
 * the stack's redaction and within 16383 bytes, with a NUL. Never refused for a busy stack: while another thread
 * holds it, the snapshot the last poll kept is served. Callable from inside any callback.
 */
BRENVO_API BrenvoStatus brenvo_stack_state_text(BrenvoHandle stack, char *buffer, size_t capacity, size_t *out_len);

/**
 * Copies the stack's health counters, each monotonic since creation and saturating, except active_calls, a gauge.
 * `out`'s size is at least 232; a larger record gets its bytes past 232 zeroed.
 */
BRENVO_API BrenvoStatus brenvo_stack_counters(BrenvoHandle stack, brenvo_counters_t *out);
/**
 * What the stack runs with, defaults filled in; toggles read 1 (on) or 2 (off). `out`'s size is at least 112
 * (the first version); a larger record gets its bytes past this build's zeroed.
 */
BRENVO_API BrenvoStatus brenvo_stack_settings(BrenvoHandle stack, brenvo_stack_settings_t *out);

/*
 * Input recording. The recording text holds every input the stack received between start and stop, unredacted
 * (peers' SDES keys, credentials) and the identifier generator's seed, so that a run can be replayed: it is
 * secret, and belongs wherever the application keeps its credentials.
 */

/** Starts a recording labelled with `note` (one line of text, or none), dropping one running or uncollected. */
BRENVO_API BrenvoStatus brenvo_stack_recording_start(BrenvoHandle stack, const char *note, size_t note_len);
/**
 * Finishes the recording and copies its text with a NUL. Status 5 (the needed length in out_len) and status 1
 * keep the text for the next call; status 9 when no recording runs, or when it could not be produced.
 */
BRENVO_API BrenvoStatus brenvo_stack_recording_stop(BrenvoHandle stack, uint8_t *buffer, size_t capacity,
                                                    size_t *out_len);

/*
 * Stack policy.
 */

/** The stack's default codec order as BrenvoCodec numbers, preferred first; the count in out_len. */
BRENVO_API BrenvoStatus brenvo_stack_codec_order(BrenvoHandle stack, uint32_t *out_codecs, size_t capacity,
                                                 size_t *out_len);
/** The stack's SRTP suite order as BrenvoSrtpSuite numbers, preferred first; the count in out_len. */
BRENVO_API BrenvoStatus brenvo_stack_srtp_suite_order(BrenvoHandle stack, uint32_t *out_suites, size_t capacity,
                                                      size_t *out_len);
/** Admits at most `burst` incoming INVITEs per `interval_ms`; the default is 10 per 2000 ms. */
BRENVO_API BrenvoStatus brenvo_stack_invite_limit(BrenvoHandle stack, uint64_t interval_ms, uint32_t burst);
/**
 * Installs the screening callback asked about every incoming INVITE before it has any effect: 200 admits it,
 * 400 to 699 refuses it with that status, anything else with 500. A null callback removes it.
 */
BRENVO_API BrenvoStatus brenvo_stack_screen(BrenvoHandle stack, BrenvoScreenCallback callback, void *user_data);
/** Caller verification's trust anchors and settings, and the wall clock at `now_ms` (Unix seconds). */
BRENVO_API BrenvoStatus brenvo_stack_stir(BrenvoHandle stack, const brenvo_stir_config_t *config, uint64_t now_ms);
/**
 * Reserves an even RTP port of the stack's range (rtp_port_min to rtp_port_max), the odd port above it for RTCP,
 * never one a call's media uses; successive reservations cycle through the range.
 */
BRENVO_API BrenvoStatus brenvo_stack_rtp_port_reserve(BrenvoHandle stack, uint32_t *out_port);
/** Returns a reserved port to the range. */
BRENVO_API BrenvoStatus brenvo_stack_rtp_port_release(BrenvoHandle stack, uint32_t port);

/*
 * Signalling input. The application owns every socket and connection; it hands
 * the stack what arrives and what happens to them. Transport 0 is
 * BRENVO_TRANSPORT_MAIN, bound at creation; other numbers exist once
 * brenvo_stack_transport_bind has bound them and keep their first protocol.
 */

/**
 * One datagram of 1 to 65535 bytes received on `transport` from `from`; `to` is the local address it arrived on,
 * or absent (length 0) for the main transport's address. Bytes that are not a SIP message: status 1.
 */
BRENVO_API BrenvoStatus brenvo_stack_receive_datagram(BrenvoHandle stack, uint32_t transport, const uint8_t *data,
                                                      size_t len, const char *from, size_t from_len, const char *to,
                                                      size_t to_len, uint64_t now_ms);
/**
 * One chunk of 1 to 65535 bytes read from the stream connection `transport`. Bytes no message starts with: status
 * 1 now, and a "transport failed" event at the next poll.
 */
BRENVO_API BrenvoStatus brenvo_stack_receive_stream(BrenvoHandle stack, uint32_t transport, const uint8_t *data,
                                                    size_t len, uint64_t now_ms);
/** The stream connection `transport` has ended; the next poll reports it as a "transport failed" event. */
BRENVO_API BrenvoStatus brenvo_stack_stream_closed(BrenvoHandle stack, uint32_t transport, uint64_t now_ms);
/**
 * Binds `transport` (new, or bound again) to `local` and, for a connection, its far end `remote`. `protocol` is a
 * BrenvoTransport, or 0 to keep a bound number's own; a number never changes protocol.
 */
BRENVO_API BrenvoStatus brenvo_stack_transport_bind(BrenvoHandle stack, uint32_t transport, uint32_t protocol,
                                                    const char *local, size_t local_len, const char *remote,
                                                    size_t remote_len, uint64_t now_ms, uint32_t *out_transport);
/** `transport` failed to open or broke; `error` is a BrenvoTransportError. */
BRENVO_API BrenvoStatus brenvo_stack_transport_failed(BrenvoHandle stack, uint32_t transport, uint32_t error,
                                                      uint64_t now_ms);
/** The same with the platform's words and, for TLS, the application's refusal reason. */
BRENVO_API BrenvoStatus brenvo_stack_transport_failed_with(BrenvoHandle stack,
                                                           const brenvo_transport_failure_t *failure, uint64_t now_ms);

/*
 * Network lifecycle. The stack cannot see the machine; these notices start the
 * recovery the user agent runs (bindings distrusted, registered and subscribed
 * again, lookups asked again), whose progress arrives as "recovery" events at
 * later polls. Nothing is sent during the call.
 */

/** The application has just started from nothing: time to ready is measured from `now_ms`. */
BRENVO_API BrenvoStatus brenvo_stack_cold_start(BrenvoHandle stack, uint64_t now_ms);
/**
 * The process is about to be suspended: live bindings become unverified and subscriptions stale, and `out`
 * receives how many, with the calls that were up (left untouched). `out`'s size is at least 32.
 */
BRENVO_API BrenvoStatus brenvo_stack_suspending(BrenvoHandle stack, uint64_t now_ms, brenvo_suspending_t *out);
/** The process runs again after a suspension. */
BRENVO_API BrenvoStatus brenvo_stack_resumed(BrenvoHandle stack, uint64_t now_ms);
/**
 * The network path changed. Each side names its link (0 none, 1 to 4 kinds the application numbers), its local
 * IP address (a literal without a port, or absent), its interface name (or absent) and whether names resolve
 * there. A link 0 on the `to` side is an interface lost; another address or interface restarts every binding and
 * asks each call that is up for its media address on the new path ("call address wanted").
 */
BRENVO_API BrenvoStatus brenvo_stack_network_changed(BrenvoHandle stack, uint32_t from_link, const char *from_address,
                                                     size_t from_address_len, const char *from_interface,
                                                     size_t from_interface_len, uint32_t from_resolves,
                                                     uint32_t to_link, const char *to_address, size_t to_address_len,
                                                     const char *to_interface, size_t to_interface_len,
                                                     uint32_t to_resolves, uint64_t now_ms);
/** The interface is gone and nothing replaces it yet: bindings and subscriptions are distrusted, nothing retried. */
BRENVO_API BrenvoStatus brenvo_stack_interface_lost(BrenvoHandle stack, uint64_t now_ms);
/** Names no longer resolve. */
BRENVO_API BrenvoStatus brenvo_stack_name_resolution_lost(BrenvoHandle stack, uint64_t now_ms);

/*
 * Signalling output.
 */

/**
 * The next signalling write: the message in `data`, its transport and protocol, and the destination (empty for a
 * connected stream) and source (empty for the transport's own address) as host:port texts with a NUL. `len` 0:
 * nothing to send. A message longer than `capacity` is neither split nor dropped: status 5 with its length in
 * `len`, and the next call with room for it takes it.
 */
BRENVO_API BrenvoStatus brenvo_stack_poll_transmit(BrenvoHandle stack, brenvo_transmit_t *transmit);
/**
 * The next RTCP goodbye of a call whose media has ended, to send as a datagram from that call's media socket, and
 * the call's handle in out_call (BRENVO_HANDLE_NONE when it has none). `len` 0: nothing waits. The packet buffer
 * holds at least 1500 bytes (a smaller one: status 5 with 1500 in `len`); a longer goodbye is refused with status 5
 * and its length in `len`, and stays first.
 */
BRENVO_API BrenvoStatus brenvo_stack_poll_farewell(BrenvoHandle stack, BrenvoHandle *out_call,
                                                   brenvo_media_packet_t *packet);

/*
 * Calls. Every brenvo_call_ export checks its plain arguments first, then the
 * stack as every stack-bound export does, then the call handle in the stack's
 * call table (2 for a handle that is not a call of this stack, 3 for a call
 * that is gone). Out-pointers are written on success only. What a call does
 * afterwards arrives as call events from brenvo_stack_poll; what it sends waits
 * for brenvo_stack_poll_transmit.
 */

/**
 * Places a call from `account`. Exactly one of config->sdp (an offer the application wrote; its audio is the
 * application's) and config->media_address (this stack writes the offer and runs the call's media) is set.
 * out_call receives the call's handle.
 */
BRENVO_API BrenvoStatus brenvo_call_place(BrenvoHandle stack, BrenvoHandle account, const brenvo_call_config_t *config,
                                          BrenvoHandle *out_call, uint64_t now_ms);
/** Ends the call as its state needs: CANCEL while this end's INVITE waits, 486 to an unanswered call, else BYE. */
BRENVO_API BrenvoStatus brenvo_call_hangup(BrenvoHandle stack, BrenvoHandle call, uint64_t now_ms);
/**
 * The same, saying why in one Reason header (RFC 3326): a SIP cause, a Q.850 cause, or both (0 leaves one out);
 * `text` goes on the first. A refusal of an unanswered call carries only the Q.850 value.
 */
BRENVO_API BrenvoStatus brenvo_call_hangup_for(BrenvoHandle stack, BrenvoHandle call, uint32_t sip_cause,
                                               uint32_t q850_cause, const char *text, size_t text_len,
                                               uint64_t now_ms);
/** Refuses an incoming call not yet answered with `status_code` (300 to 699). */
BRENVO_API BrenvoStatus brenvo_call_reject(BrenvoHandle stack, BrenvoHandle call, uint32_t status_code,
                                           uint64_t now_ms);
/**
 * Answers an incoming call with a 3xx naming `targets` (URIs separated by commas) in one Contact; a non-empty
 * `reason` adds a Diversion header (RFC 5806) with that reason.
 */
BRENVO_API BrenvoStatus brenvo_call_redirect(BrenvoHandle stack, BrenvoHandle call, uint32_t status_code,
                                             const char *targets, size_t targets_len, const char *reason,
                                             size_t reason_len, uint64_t now_ms);
/** Answers an incoming call with a 200 carrying the application's session description (required). */
BRENVO_API BrenvoStatus brenvo_call_answer(BrenvoHandle stack, BrenvoHandle call, const uint8_t *sdp, size_t sdp_len,
                                           uint64_t now_ms);
/** Rings an incoming call: 180 without a description, 183 with the application's. */
BRENVO_API BrenvoStatus brenvo_call_ring(BrenvoHandle stack, BrenvoHandle call, const uint8_t *sdp, size_t sdp_len,
                                         uint64_t now_ms);
/** Answers an incoming call with a description this stack writes; its media arrives at `media_address`. */
BRENVO_API BrenvoStatus brenvo_call_answer_media(BrenvoHandle stack, BrenvoHandle call, const char *media_address,
                                                 size_t media_address_len, uint64_t now_ms);
/**
 * The same under a call configuration: media_address (required), srtp, codecs, ice, text_address, feedback and
 * focus apply; target, sdp, destination, transport, keep_all_forks and headers are refused.
 */
BRENVO_API BrenvoStatus brenvo_call_answer_with(BrenvoHandle stack, BrenvoHandle call,
                                                const brenvo_call_config_t *config, uint64_t now_ms);
/** Rings with early media: a 183 with the description this stack writes, under the configuration. */
BRENVO_API BrenvoStatus brenvo_call_ring_media(BrenvoHandle stack, BrenvoHandle call,
                                               const brenvo_call_config_t *config, uint64_t now_ms);

/** BrenvoIdentityText: which identity texts of a call's creating request brenvo_call_identity_text reads. */
enum {
    BRENVO_IDENTITY_TEXT_ASSERTED_URI = 1,
    BRENVO_IDENTITY_TEXT_ASSERTED_DISPLAY = 2,
    BRENVO_IDENTITY_TEXT_REMOTE_PARTY_URI = 3,
    BRENVO_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY = 4,
    BRENVO_IDENTITY_TEXT_DIVERSION_URI = 5,
    BRENVO_IDENTITY_TEXT_DIVERSION_DISPLAY = 6,
    BRENVO_IDENTITY_TEXT_DIVERSION_REASON = 7,
    BRENVO_IDENTITY_TEXT_HISTORY_URI = 8,
    BRENVO_IDENTITY_TEXT_HISTORY_INDEX = 9,
    BRENVO_IDENTITY_TEXT_ALERT_INFO = 10,
    BRENVO_IDENTITY_TEXT_ALERT_NAME = 11,
    BRENVO_IDENTITY_TEXT_ORIG = 12,
    BRENVO_IDENTITY_TEXT_ORIGID = 13,
    BRENVO_IDENTITY_TEXT_CERTIFICATE_URL = 14,
    BRENVO_IDENTITY_TEXT_DETAIL = 15
};

/** The call's state, a BrenvoCallState; 8 once the call logic no longer holds the call. */
BRENVO_API BrenvoStatus brenvo_call_state(BrenvoHandle stack, BrenvoHandle call, uint32_t *out_state);
/** How many identity texts of kind `which` (a BrenvoIdentityText) the call has. */
BRENVO_API BrenvoStatus brenvo_call_identity_count(BrenvoHandle stack, BrenvoHandle call, uint32_t which,
                                                   size_t *out_count);
/**
 * Copies the index-th identity text of kind `which` with a NUL, invalid UTF-8 replaced by U+FFFD. A null buffer
 * with capacity 0 asks for the length: status 5 with the needed length in out_len.
 */
BRENVO_API BrenvoStatus brenvo_call_identity_text(BrenvoHandle stack, BrenvoHandle call, size_t index,
                                                  uint32_t which, char *buffer, size_t capacity, size_t *out_len);
/** Copies the call's diagnostic record as JSON lines with a NUL ("{}" when none is kept); buffer rules as above. */
BRENVO_API BrenvoStatus brenvo_call_record_json(BrenvoHandle stack, BrenvoHandle call, char *buffer, size_t capacity,
                                                size_t *out_len);
/** A new handle to the call's running media for the brenvo_media_ exports; release it with brenvo_media_release. */
BRENVO_API BrenvoStatus brenvo_call_media(BrenvoHandle stack, BrenvoHandle call, BrenvoHandle *out_media);

/** 1 marks this end as the focus of a conference (isfocus on the call's Contact, RFC 4579); 0 clears the mark. */
BRENVO_API BrenvoStatus brenvo_call_set_focus(BrenvoHandle stack, BrenvoHandle call, uint32_t focus);
/** Copies the far end's conference URI with a NUL; status 21 when the far end never said it is a focus. */
BRENVO_API BrenvoStatus brenvo_call_conference_uri(BrenvoHandle stack, BrenvoHandle call, char *buffer,
                                                   size_t capacity, size_t *out_len);
/** Subscribes the call's account to the far end's conference (event package "conference"). */
BRENVO_API BrenvoStatus brenvo_call_subscribe_conference(BrenvoHandle stack, BrenvoHandle call,
                                                         BrenvoHandle *out_subscription, uint64_t now_ms);
/** Replaces the header fields the call puts on its later requests; an empty list clears them. */
BRENVO_API BrenvoStatus brenvo_call_set_headers(BrenvoHandle stack, BrenvoHandle call, const brenvo_header_t *headers,
                                                size_t headers_len);
/**
 * Hands over the certificate chain (PEM) a waiting caller verification asked for; no chain says none could be
 * fetched. The verdict arrives as an event.
 */
BRENVO_API BrenvoStatus brenvo_call_stir_certificate(BrenvoHandle stack, BrenvoHandle call, const uint8_t *chain,
                                                     size_t chain_len, uint64_t now_ms);

/** Answers the far end's re-INVITE or UPDATE offer with the application's description (calls it describes). */
BRENVO_API BrenvoStatus brenvo_call_accept_session(BrenvoHandle stack, BrenvoHandle call, const uint8_t *sdp,
                                                   size_t sdp_len, uint64_t now_ms);
/** Refuses the far end's offer with `status_code`; a 488 carries a Warning. */
BRENVO_API BrenvoStatus brenvo_call_reject_session(BrenvoHandle stack, BrenvoHandle call, uint32_t status_code,
                                                   uint64_t now_ms);
/** Puts the call on hold (RFC 3264 direction attributes in a new offer); success when it is held or on its way. */
BRENVO_API BrenvoStatus brenvo_call_hold(BrenvoHandle stack, BrenvoHandle call, uint64_t now_ms);
/** Takes the call off hold. */
BRENVO_API BrenvoStatus brenvo_call_resume(BrenvoHandle stack, BrenvoHandle call, uint64_t now_ms);
/** Whether this end holds the call (held_here) and whether the far end does (held_there), each 0 or 1; either may be null. */
BRENVO_API BrenvoStatus brenvo_call_hold_state(BrenvoHandle stack, BrenvoHandle call, uint32_t *out_held_here,
                                               uint32_t *out_held_there);
/** Offers the call's codecs again in the order `codecs` names (comma-separated), for a call whose media this stack runs. */
BRENVO_API BrenvoStatus brenvo_call_change_codecs(BrenvoHandle stack, BrenvoHandle call, const char *codecs,
                                                  size_t codecs_len, uint64_t now_ms);
/** Restarts the call's ICE: new credentials, gathering again, a new offer. */
BRENVO_API BrenvoStatus brenvo_call_restart_ice(BrenvoHandle stack, BrenvoHandle call, uint64_t now_ms);
/** Moves a call without ICE to a new media socket; the new offer names `public_address` when given. */
BRENVO_API BrenvoStatus brenvo_call_media_readdress(BrenvoHandle stack, BrenvoHandle call, const char *media_address,
                                                    size_t media_address_len, const char *public_address,
                                                    size_t public_address_len, uint64_t now_ms);

/* ------------------------------------------------------------------------ */
/* Call media                                                               */
/* ------------------------------------------------------------------------ */
/*
 * A call-media handle (from brenvo_call_media) reaches one call's media from any thread without the stack's
 * lock. Media exports refuse with status 6 when called from inside a processor callback or a local conference's
 * tick; once the call's media has ended they answer 9, and brenvo_media_release is all that is left to do.
 * A poll whose datagram does not fit the caller's buffers answers 5 with the needed length in `len`; the datagram
 * is kept and handed out first by the next brenvo_media_poll_transmit (brenvo_media_poll_rtcp for reports).
 * Every export that writes a brenvo_media_packet_t refuses a data buffer under BRENVO_MEDIA_PACKET_BYTES (or
 * none) with 5 and that floor in `len`, before it looks at its handle and without taking anything out.
 */

/** Gives one call-media handle back; other handles to the same media stay valid. */
BRENVO_API BrenvoStatus brenvo_media_release(BrenvoHandle media);

/**
 * A datagram that arrived on the call's media socket from `from` (host:port). out_outcome, when not null, gets
 * 0 connectivity (STUN/TURN), 1 RTP taken for playout, 2 dropped, 3 RTCP, 4 RTCP with a BYE, 5 RTCP refused,
 * 6 DTLS, 7 protected before the keys arrived. What the datagram brings about for the application (a digit
 * received, the keys agreed, a path chosen, text received) is raised as an event that the next brenvo_stack_poll
 * delivers; the next_poll_in_ms an earlier poll gave does not count it, so an application that
 * wants such events at once polls the stack after receiving media.
 */
BRENVO_API BrenvoStatus brenvo_media_receive(BrenvoHandle media, const uint8_t *data, size_t data_len,
                                             const char *from, size_t from_len, uint64_t now_ms,
                                             uint32_t *out_outcome);
/** The next datagram to send from the media socket (checks, DTLS, RTP); `len` 0 when nothing waits. */
BRENVO_API BrenvoStatus brenvo_media_poll_transmit(BrenvoHandle media, uint64_t now_ms,
                                                   brenvo_media_packet_t *packet);
/** The next RTCP compound packet when one is due; `len` 0 otherwise. */
BRENVO_API BrenvoStatus brenvo_media_poll_rtcp(BrenvoHandle media, uint64_t now_ms, brenvo_media_packet_t *packet);

/** One frame of exactly frame_samples microphone samples; the packet it made, if any, goes to `packet`. */
BRENVO_API BrenvoStatus brenvo_media_capture(BrenvoHandle media, uint64_t now_ms, const int16_t *samples,
                                             size_t sample_count, brenvo_media_packet_t *packet);
/**
 * One frame of the far end's audio into `samples` (room in samples). out_frame_samples gets the frame length even
 * when the room is short; out_source 1 decoded, 2 concealed, 3 comfort noise, 4 silence.
 */
BRENVO_API BrenvoStatus brenvo_media_playback(BrenvoHandle media, int16_t *samples, size_t room,
                                              uint64_t *out_frame_samples, uint32_t *out_source);
/** The rate frames cross this interface at: 8000, 16000, 24000 or 48000, or 0 for the codec's rate. */
BRENVO_API BrenvoStatus brenvo_media_set_app_rate(BrenvoHandle media, uint32_t rate_hz);

/** What the call's media settled on and what it does now. */
BRENVO_API BrenvoStatus brenvo_media_info(BrenvoHandle media, brenvo_media_info_t *info);
/** The call's stream statistics at now_ms. */
BRENVO_API BrenvoStatus brenvo_media_statistics(BrenvoHandle media, uint64_t now_ms, brenvo_stream_stats_t *stats);

/**
 * One frame of a three-way talk: both calls played out, `local` gets their sum at half level each, each call is
 * sent `mic` and the other call at half level each. Both calls run at their codec's rate with one frame length.
 */
BRENVO_API BrenvoStatus brenvo_media_mix(BrenvoHandle first, BrenvoHandle second, uint64_t now_ms,
                                         const int16_t *mic, size_t mic_len, int16_t *local, size_t local_len,
                                         brenvo_media_packet_t *first_packet, brenvo_media_packet_t *second_packet);

/** Whether the call still sends digits (1 or 0), and how many wait not yet begun. */
BRENVO_API BrenvoStatus brenvo_media_dialling(BrenvoHandle media, uint32_t *out_dialling, size_t *out_waiting);
/** Drops the waiting digits and cuts off the one being sent. */
BRENVO_API BrenvoStatus brenvo_media_stop_dialling(BrenvoHandle media);

/** How many codecs this end was prepared to use for the call. */
BRENVO_API BrenvoStatus brenvo_media_codec_candidate_count(BrenvoHandle media, size_t *out_count);
/** One of them and what became of it. */
BRENVO_API BrenvoStatus brenvo_media_codec_candidate_at(BrenvoHandle media, size_t index,
                                                        brenvo_codec_candidate_t *candidate);

/** How many media streams the call's encryption report has (always 1, the audio). */
BRENVO_API BrenvoStatus brenvo_media_encryption_count(BrenvoHandle media, size_t *out_count);
/** How one stream is protected now. */
BRENVO_API BrenvoStatus brenvo_media_encryption_at(BrenvoHandle media, size_t index,
                                                   brenvo_stream_encryption_t *encryption);

/** How many network paths the call's ICE agent tried or holds. */
BRENVO_API BrenvoStatus brenvo_media_path_candidate_count(BrenvoHandle media, size_t *out_count);
/** One of them, with its two addresses written into the record's buffers. */
BRENVO_API BrenvoStatus brenvo_media_path_candidate_at(BrenvoHandle media, size_t index,
                                                       brenvo_path_candidate_t *candidate);

/*
 * Accounts.
 */

/** Adds an account built from `config` (nothing is sent); out_account receives its handle. */
BRENVO_API BrenvoStatus brenvo_account_add(BrenvoHandle stack, const brenvo_account_config_t *config,
                                           BrenvoHandle *out_account);
/** Sends a REGISTER for a new or renewed binding. */
BRENVO_API BrenvoStatus brenvo_account_register(BrenvoHandle stack, BrenvoHandle account, uint64_t now_ms);
/** Sends a REGISTER with expiry 0. */
BRENVO_API BrenvoStatus brenvo_account_unregister(BrenvoHandle stack, BrenvoHandle account, uint64_t now_ms);
/** Refreshes the binding at once; does nothing while a REGISTER is out or after the registration failed for good. */
BRENVO_API BrenvoStatus brenvo_account_refresh_binding(BrenvoHandle stack, BrenvoHandle account, uint64_t now_ms);
/** Moves the account to another flow: its transport, server address (host:port) and Contact URI. */
BRENVO_API BrenvoStatus brenvo_account_rebind(BrenvoHandle stack, BrenvoHandle account, uint32_t transport,
                                              const char *remote, size_t remote_len, const char *contact,
                                              size_t contact_len, uint64_t now_ms);
/** Points a registering account at another registrar address (host:port). */
BRENVO_API BrenvoStatus brenvo_account_retarget(BrenvoHandle stack, BrenvoHandle account,
                                                const char *registrar_address, size_t registrar_address_len,
                                                uint64_t now_ms);
/** The account's registration state, a BrenvoRegistrationState. */
BRENVO_API BrenvoStatus brenvo_account_registration_state(BrenvoHandle stack, BrenvoHandle account,
                                                          uint32_t *out_state);
/** Forgets the account; sends nothing (unregister first to remove a binding). */
BRENVO_API BrenvoStatus brenvo_account_remove(BrenvoHandle stack, BrenvoHandle account);
/** Sets (or with a null or empty token removes) the RFC 6750 bearer token for RFC 8898 challenges. */
BRENVO_API BrenvoStatus brenvo_account_set_access_token(BrenvoHandle stack, BrenvoHandle account,
                                                        const uint8_t *token, size_t token_len);
/**
 * Writes the account's registration snapshot into buffer; out_len (may be null) receives its length even when the
 * buffer is too small (status 5). A null buffer with capacity 0 asks for the length.
 */
BRENVO_API BrenvoStatus brenvo_account_freeze(BrenvoHandle stack, BrenvoHandle account, uint8_t *buffer,
                                              size_t capacity, size_t *out_len, uint64_t now_ms);
/** Restores a binding from a snapshot that was stored for age_ms. */
BRENVO_API BrenvoStatus brenvo_account_thaw(BrenvoHandle stack, BrenvoHandle account, const uint8_t *snapshot,
                                            size_t snapshot_len, uint64_t age_ms, uint64_t now_ms);
/** How long the registration took to become ready after the last cold start; out_has_value 0 while unmeasured. */
BRENVO_API BrenvoStatus brenvo_account_time_to_ready(BrenvoHandle stack, BrenvoHandle account,
                                                     uint32_t *out_has_value, uint64_t *out_ms);
/** What the registrar answered about push notifications (RFC 8599 section 8.2). */
BRENVO_API BrenvoStatus brenvo_account_push_echo(BrenvoHandle stack, BrenvoHandle account,
                                                 brenvo_push_echo_t *out_echo);
/**
 * Answers a lookup-wanted event for `name` and `record` (a BrenvoDnsRecordType). `answer` is 1 with records, 2 for
 * nothing, 3 for a resolver failure; `records` are comma-separated, each its fields separated by blanks with the
 * time-to-live first (NAPTR: ttl order preference flags services replacement; SRV: ttl priority weight port target;
 * A and AAAA: ttl address).
 */
BRENVO_API BrenvoStatus brenvo_account_looked_up(BrenvoHandle stack, BrenvoHandle account, const char *name,
                                                 size_t name_len, uint32_t record, uint32_t answer,
                                                 const char *records, size_t records_len, uint64_t now_ms);
/** Subscribes the account to an event package; out_subscription receives the subscription's handle. */
BRENVO_API BrenvoStatus brenvo_account_subscribe(BrenvoHandle stack, BrenvoHandle account,
                                                 const brenvo_subscribe_config_t *config,
                                                 BrenvoHandle *out_subscription, uint64_t now_ms);
/** The subscription's state, a BrenvoSubscriptionState; 0 for any handle that names no subscription held. */
BRENVO_API BrenvoStatus brenvo_subscription_state(BrenvoHandle stack, BrenvoHandle subscription,
                                                  uint32_t *out_state);
/** Ends the subscription (an in-dialog SUBSCRIBE with Expires 0 when it has a dialog). */
BRENVO_API BrenvoStatus brenvo_subscription_end(BrenvoHandle stack, BrenvoHandle subscription, uint64_t now_ms);
/** How many dialogs a live subscription has been told about. */
BRENVO_API BrenvoStatus brenvo_subscription_dialog_count(BrenvoHandle stack, BrenvoHandle subscription,
                                                         size_t *out_count);
/** One watched dialog of a live subscription. */
BRENVO_API BrenvoStatus brenvo_subscription_dialog_at(BrenvoHandle stack, BrenvoHandle subscription, size_t index,
                                                      brenvo_watched_dialog_t *dialog);
/**
 * One text of a watched dialog (`which`: 1 id, 2 Call-ID, 3 and 4 the local identity and display, 5 and 6 the
 * remote ones, 7 and 8 the local and remote targets) with its NUL; out_len (may be null) receives the bytes needed.
 */
BRENVO_API BrenvoStatus brenvo_subscription_dialog_text(BrenvoHandle stack, BrenvoHandle subscription, size_t index,
                                                        uint32_t which, char *buffer, size_t capacity,
                                                        size_t *out_len);
/** The busy-lamp phase of the watched party, a BrenvoDialogPhase (0 idle). */
BRENVO_API BrenvoStatus brenvo_subscription_lamp(BrenvoHandle stack, BrenvoHandle subscription,
                                                 uint32_t *out_phase);
/** The conference a live conference subscription holds. */
BRENVO_API BrenvoStatus brenvo_subscription_conference(BrenvoHandle stack, BrenvoHandle subscription,
                                                       brenvo_conference_t *conference);
/** One user of that conference. */
BRENVO_API BrenvoStatus brenvo_subscription_conference_user_at(BrenvoHandle stack, BrenvoHandle subscription,
                                                               size_t index, brenvo_conference_user_t *user);
/**
 * One text of the conference (`which`: 1 entity, 2 subject, 3 display text; 4 to 6 of user `index`: entity,
 * display text, first endpoint's entity) with its NUL.
 */
BRENVO_API BrenvoStatus brenvo_subscription_conference_text(BrenvoHandle stack, BrenvoHandle subscription,
                                                            size_t index, uint32_t which, char *buffer,
                                                            size_t capacity, size_t *out_len);
/** Sends one out-of-dialog MESSAGE; out_message names the send until its message-sent event. */
BRENVO_API BrenvoStatus brenvo_account_message(BrenvoHandle stack, BrenvoHandle account, const char *target,
                                               size_t target_len, const char *content_type, size_t content_type_len,
                                               const uint8_t *body, size_t body_len, BrenvoHandle *out_message,
                                               uint64_t now_ms);
/**
 * Whether a server certificate (DER) is the one the account pins, with its validity dates read against
 * unix_seconds. Status 25 when the account pins another certificate.
 */
BRENVO_API BrenvoStatus brenvo_account_check_certificate(BrenvoHandle stack, BrenvoHandle account,
                                                         const uint8_t *certificate, size_t certificate_len,
                                                         uint64_t unix_seconds, brenvo_pinned_certificate_t *out);
/**
 * The address (host:port, with its NUL) to advertise for a socket bound to `bound` when talking to `peer`; needs
 * no stack and may be called from any thread.
 */
BRENVO_API BrenvoStatus brenvo_advertised_address(const char *bound, size_t bound_len, const char *peer,
                                                  size_t peer_len, char *buffer, size_t capacity, size_t *out_len);

/* ------------------------------------------------------------------------ */
/* Transfers: this end transferring a call, and answering a transfer asked of it */
/* ------------------------------------------------------------------------ */

/** Blind transfer: REFER on the confirmed call to the URI `target`; progress arrives as kinds 11 and 12. */
BRENVO_API BrenvoStatus brenvo_call_transfer(BrenvoHandle stack, BrenvoHandle call, const char *target,
                                             size_t target_len, uint64_t now_ms);
/** Attended transfer: REFER on `call` naming `other`'s far end with its dialog to replace. */
BRENVO_API BrenvoStatus brenvo_call_transfer_to(BrenvoHandle stack, BrenvoHandle call, BrenvoHandle other,
                                                uint64_t now_ms);
/**
 * Places a consultation leg (with the application's `sdp`) from the confirmed call's account while the call stays
 * up; the leg's handle into out_consultation.
 */
BRENVO_API BrenvoStatus brenvo_call_consult(BrenvoHandle stack, BrenvoHandle call, const brenvo_call_config_t *config,
                                            BrenvoHandle *out_consultation, uint64_t now_ms);
/**
 * Accepts the transfer asked on `call` (or the referral `call` names) and places the call the far end named; its
 * handle into out_placed. `target` is not read; `sdp` or `media_address` as for brenvo_call_place.
 */
BRENVO_API BrenvoStatus brenvo_call_accept_transfer(BrenvoHandle stack, BrenvoHandle call,
                                                    const brenvo_call_config_t *config, BrenvoHandle *out_placed,
                                                    uint64_t now_ms);
/** Accepts the transfer asked on `call` with `placed`, a call the application placed itself. */
BRENVO_API BrenvoStatus brenvo_call_accept_transfer_placed(BrenvoHandle stack, BrenvoHandle call,
                                                           BrenvoHandle placed, uint64_t now_ms);
/** Refuses the transfer asked on `call` (or the referral) with a SIP status from 300 to 699. */
BRENVO_API BrenvoStatus brenvo_call_reject_transfer(BrenvoHandle stack, BrenvoHandle call, uint32_t status,
                                                    uint64_t now_ms);

/* ------------------------------------------------------------------------ */
/* Joining two calls' media                                                 */
/* ------------------------------------------------------------------------ */

/** Joins the media of two calls this stack runs the media of, so that each party hears the other. */
BRENVO_API BrenvoStatus brenvo_call_join(BrenvoHandle stack, BrenvoHandle call, BrenvoHandle other);
/** Undoes the join `call` is a member of, for both calls. */
BRENVO_API BrenvoStatus brenvo_call_leave(BrenvoHandle stack, BrenvoHandle call);

/* ------------------------------------------------------------------------ */
/* Presence publication                                                     */
/* ------------------------------------------------------------------------ */

/** Publishes the account's presence by PUBLISH (one tuple, an optional note, an optional activity). */
BRENVO_API BrenvoStatus brenvo_account_publish_presence(BrenvoHandle stack, BrenvoHandle account,
                                                        const brenvo_presence_t *presence, uint64_t now_ms);
/** Withdraws the account's published presence; status 9 when it published none. */
BRENVO_API BrenvoStatus brenvo_account_unpublish_presence(BrenvoHandle stack, BrenvoHandle account, uint64_t now_ms);

/* ------------------------------------------------------------------------ */
/* Call announcements                                                       */
/* ------------------------------------------------------------------------ */

/**
 * Expects a call from `caller` on the account: a call that has just arrived comes back in out_call, else a new
 * announcement in out_announcement (the other is BRENVO_HANDLE_NONE).
 */
BRENVO_API BrenvoStatus brenvo_account_announce(BrenvoHandle stack, BrenvoHandle account, const char *caller,
                                                size_t caller_len, BrenvoHandle *out_announcement,
                                                BrenvoHandle *out_call, uint64_t now_ms);
/** Withdraws an announcement that still waits; status 9 when it was answered or ran out. */
BRENVO_API BrenvoStatus brenvo_announcement_forget(BrenvoHandle stack, BrenvoHandle announcement);

/* ------------------------------------------------------------------------ */
/* NAT: STUN mappings, TURN relays and their streams                         */
/* ------------------------------------------------------------------------ */

/**
 * Replaces the stack's STUN servers: host:port addresses separated by commas, the first the primary; null or
 * empty asks no STUN server any more (refused on a stack with a TURN server). Sockets are asked again.
 */
BRENVO_API BrenvoStatus brenvo_stack_stun_servers(BrenvoHandle stack, const char *servers, size_t servers_len,
                                                  uint64_t now_ms);
/**
 * Names a media socket (host:port) the application bound: the stack asks its STUN server where it is seen from
 * and, with a TURN server, allocates a relay on it. Status 9 on a stack without BRENVO_NAT_STUN.
 */
BRENVO_API BrenvoStatus brenvo_stack_nat_map(BrenvoHandle stack, const char *local, size_t local_len,
                                             uint64_t now_ms);
/** Forgets a media socket brenvo_stack_nat_map named; its relay is released. */
BRENVO_API BrenvoStatus brenvo_stack_nat_unmap(BrenvoHandle stack, const char *local, size_t local_len,
                                               uint64_t now_ms);
/**
 * The next STUN or TURN datagram to send from a media socket: bytes in data, the socket to send from in source,
 * where to in destination; protocol 2 or 3 means the socket's open connection to the TURN server. len 0 when
 * nothing waits; status 5 with len the room needed, and the datagram stays first.
 */
BRENVO_API BrenvoStatus brenvo_stack_poll_stun(BrenvoHandle stack, brenvo_transmit_t *transmit);
/**
 * A datagram that arrived on media socket `to` from `from`: for the TURN relays, the STUN probes, then the calls.
 * Status 1 when nobody takes it.
 */
BRENVO_API BrenvoStatus brenvo_stack_receive_stun(BrenvoHandle stack, const uint8_t *data, size_t data_len,
                                                  const char *from, size_t from_len, const char *to, size_t to_len,
                                                  uint64_t now_ms);
/** The connection to the TURN server BRENVO_EVENT_KIND_TURN_STREAM asked for `local` is open. */
BRENVO_API BrenvoStatus brenvo_stack_turn_connected(BrenvoHandle stack, const char *local, size_t local_len,
                                                    uint64_t now_ms);
/** The connection to the TURN server for `local` could not be opened, or has closed. */
BRENVO_API BrenvoStatus brenvo_stack_turn_closed(BrenvoHandle stack, const char *local, size_t local_len,
                                                 uint64_t now_ms);
/**
 * Bytes read from `local`'s connection to the TURN server, split anywhere. Status 12 when they start no TURN
 * message: close the connection.
 */
BRENVO_API BrenvoStatus brenvo_stack_turn_receive(BrenvoHandle stack, const char *local, size_t local_len,
                                                  const uint8_t *data, size_t data_len, uint64_t now_ms);
/**
 * Starts a network test (STUN and TURN for probe_socket or the signalling socket, the account's server, echo on
 * echo_call); out_test gets its number, and the result arrives from brenvo_stack_poll as a network test event.
 */
BRENVO_API BrenvoStatus brenvo_stack_network_test(BrenvoHandle stack, const brenvo_network_test_config_t *config,
                                                  uint64_t now_ms, uint32_t *out_test);

/* ------------------------------------------------------------------------ */
/* Local recording of a call                                                 */
/* ------------------------------------------------------------------------- */

/**
 * Records both directions of the call into a WAV file at `path` (UTF-8, not NUL-terminated), one mixed channel
 * at the codec's rate, made readable every 5 seconds. Status 9 when the call is already being recorded: nothing
 * is created or emptied then, not even the running recording's own file.
 */
BRENVO_API BrenvoStatus brenvo_media_record_start(BrenvoHandle media, const char *path, size_t path_len);
/** As brenvo_media_record_start, with the format, layout, rate, bitrate and checkpoint interval chosen. */
BRENVO_API BrenvoStatus brenvo_media_record_start_with(BrenvoHandle media, const char *path, size_t path_len,
                                                       const brenvo_recording_options_t *options);
/** Whether a recording runs (1 or 0) and the milliseconds written so far; either pointer may be null. */
BRENVO_API BrenvoStatus brenvo_media_record_state(BrenvoHandle media, uint32_t *out_recording,
                                                  uint64_t *out_recorded_ms);
/** Ends the recording and finishes its file; status 19 "recording: {kind}" when finishing failed. */
BRENVO_API BrenvoStatus brenvo_media_record_stop(BrenvoHandle media);

/* ------------------------------------------------------------------------- */
/* Local conferences                                                         */
/* ------------------------------------------------------------------------- */

/**
 * Creates a local conference on the stack: a process-wide object that mixes calls of this stack, and this end
 * when it takes part, each member hearing everyone but itself. Every local conference export answers status 6 on
 * a thread that is inside a call's media frame (a processor callback) or inside a conference tick.
 */
BRENVO_API BrenvoStatus brenvo_local_conference_create(BrenvoHandle stack,
                                                       const brenvo_local_conference_config_t *config,
                                                       BrenvoHandle *out_conference);
/**
 * Destroys the conference; its calls keep their media. A running recording of the mix is finished: status 19
 * "recording: {kind}" when that fails, the conference being gone all the same.
 */
BRENVO_API BrenvoStatus brenvo_local_conference_destroy(BrenvoHandle conference);
/** The conference's members, capacity, talkers, rate, recording state and dropped packets. */
BRENVO_API BrenvoStatus brenvo_local_conference_info(BrenvoHandle conference, brenvo_local_conference_info_t *out);
/** Adds a call (its call handle) of the conference's stack as a member. */
BRENVO_API BrenvoStatus brenvo_local_conference_add(BrenvoHandle conference, BrenvoHandle call);
/** Takes a call out of the conference; the call keeps its media. */
BRENVO_API BrenvoStatus brenvo_local_conference_remove(BrenvoHandle conference, BrenvoHandle call);
/** One member: index 0 is this end when it takes part, then the calls in joining order. */
BRENVO_API BrenvoStatus brenvo_local_conference_member_at(BrenvoHandle conference, uint64_t index,
                                                          brenvo_local_conference_member_t *out);
/** One of the talkers the last tick found, loudest first. */
BRENVO_API BrenvoStatus brenvo_local_conference_talker_at(BrenvoHandle conference, uint64_t index,
                                                          BrenvoHandle *out_member);
/** A member's gain (direction 1 input, 2 output) in 1/256 steps, 256 unity, capped at 1024. */
BRENVO_API BrenvoStatus brenvo_local_conference_set_gain(BrenvoHandle conference, BrenvoHandle member,
                                                         uint32_t direction, uint32_t gain);
/** Mutes (nonzero) or unmutes a member in one direction (1 input, 2 output). */
BRENVO_API BrenvoStatus brenvo_local_conference_set_muted(BrenvoHandle conference, BrenvoHandle member,
                                                          uint32_t direction, uint32_t muted);
/**
 * 20 ms through the conference: this end's frame in `mic`, this end's mix written to the start of `speaker`; the
 * frame length goes to out_frame_samples (may be null) even when the speaker buffer is short.
 */
BRENVO_API BrenvoStatus brenvo_local_conference_tick(BrenvoHandle conference, uint64_t now_ms, const int16_t *mic,
                                                     size_t mic_len, int16_t *speaker, size_t speaker_len,
                                                     uint64_t *out_frame_samples);
/**
 * The oldest packet a tick produced, with the call to send it from in out_call (BRENVO_HANDLE_NONE and len 0 when
 * nothing waits). A packet that does not fit stays queued for the next poll (status 5 with the length needed).
 */
BRENVO_API BrenvoStatus brenvo_local_conference_poll_transmit(BrenvoHandle conference, BrenvoHandle *out_call,
                                                              brenvo_media_packet_t *packet);
/** Records the conference's mix, one channel, at 8000 Hz unless the options name a rate. */
BRENVO_API BrenvoStatus brenvo_local_conference_record_start(BrenvoHandle conference, const char *path,
                                                             size_t path_len,
                                                             const brenvo_recording_options_t *options);
/** Finishes the recording of the mix. */
BRENVO_API BrenvoStatus brenvo_local_conference_record_stop(BrenvoHandle conference);

/* ------------------------------------------------------------------------ */
/* Call media: processors and real-time text                                */
/* ------------------------------------------------------------------------ */

/**
 * Puts `callback` into the call's send path: every frame the call encodes goes through it first, with the far-end
 * audio played over the same span. A processor already attached is replaced without being called again. The
 * callback runs with the call's media locked; a brenvo_media_ export called from it returns 6. It must not unwind
 * or jump out. Status 1 when callback is null.
 */
BRENVO_API BrenvoStatus brenvo_media_attach_processor(BrenvoHandle media, BrenvoProcessorCallback callback,
                                                      void *user_data);
/** Takes the processor off without calling it; out_attached (may be null) gets 1 when there was one, else 0. */
BRENVO_API BrenvoStatus brenvo_media_detach_processor(BrenvoHandle media, uint32_t *out_attached);
/**
 * Calls the processor once with a reset frame, on this thread, and clears the far-end history; out_attached (may
 * be null) gets 1 when there was one, else 0.
 */
BRENVO_API BrenvoStatus brenvo_media_reset_processor(BrenvoHandle media, uint32_t *out_attached);

/**
 * Queues UTF-8 text (not NUL-terminated) for the call's real-time text stream, whole or not at all. Status 20 when
 * the call agreed no text stream, 7 when the text does not fit the characters still unsent.
 */
BRENVO_API BrenvoStatus brenvo_media_send_text(BrenvoHandle media, const char *text, uint64_t text_len);
/**
 * The next text datagram to send from the text socket, or len 0 when none is due. Poll after each send and at
 * least every 300 ms while text is being sent. A datagram that does not fit is kept for the next poll (status 5,
 * len the bytes needed).
 */
BRENVO_API BrenvoStatus brenvo_media_poll_text(BrenvoHandle media, uint64_t now_ms, brenvo_media_packet_t *packet);
/**
 * A datagram that arrived on the text socket from `from` (host:port). out_taken (may be null) gets 1 when it was
 * taken as the call's text. Before a source is latched only one on the host of the far end's text or audio
 * address is taken. Text that arrives is delivered as "text received" events by the stack's poll.
 */
BRENVO_API BrenvoStatus brenvo_media_receive_text(BrenvoHandle media, const uint8_t *data, uint64_t data_len,
                                                  const char *from, uint64_t from_len, uint64_t now_ms,
                                                  uint32_t *out_taken);

/* ------------------------------------------------------------------------ */
/* Audio devices (device mode)                                              */
/* ------------------------------------------------------------------------ */
/*
 * A stack created with audio at BRENVO_AUDIO_DEVICE drives the platform's audio devices itself. These exports
 * reach its audio engine from any thread, also while another thread polls the stack: they take the engine's own
 * lock, never the stack's. A stack in application mode answers each of them with status 9. A device call that may
 * block is bounded by audio_probe_ms: status 14 when the platform has no device or refuses one, 15 when it does not
 * answer in time. Roles are BrenvoAudioRole (1 microphone, 2 speaker, 3 ringer), directions BrenvoAudioDirection
 * (1 input, 2 output); gains are 1/256 steps, 256 unity, at most 1024; levels are peak magnitudes 0 to 32768.
 */

/** Opens the devices (nothing when they are open); the microphone's failure is reported before the speaker's. */
BRENVO_API BrenvoStatus brenvo_audio_activate(BrenvoHandle stack);
/** Closes the devices, waiting at most audio_probe_ms. */
BRENVO_API BrenvoStatus brenvo_audio_deactivate(BrenvoHandle stack);
/** Lists the platform's devices again; out_count (may be null) gets the number of rows of the device table. */
BRENVO_API BrenvoStatus brenvo_audio_refresh(BrenvoHandle stack, size_t *out_count);
/** Which devices are open, at what rates and with what latency. */
BRENVO_API BrenvoStatus brenvo_audio_info(BrenvoHandle stack, brenvo_audio_info_t *out_info);
/**
 * Plays a copy of the tone (one channel, sample_rate_hz) on the ringer, or on the speaker when the ringer has no
 * device of its own; repeat not zero plays it again each time it ends. With automatic activation the devices open
 * for it; with manual activation and the devices closed nothing plays.
 */
BRENVO_API BrenvoStatus brenvo_audio_ring(BrenvoHandle stack, const int16_t *tone, size_t tone_len,
                                          uint32_t sample_rate_hz, uint32_t repeat);
/** Stops the ring; with automatic activation and no call left the devices close. */
BRENVO_API BrenvoStatus brenvo_audio_stop_ringing(BrenvoHandle stack);
/** A BrenvoToggle: whether the microphone runs with the platform's echo cancellation from now on. */
BRENVO_API BrenvoStatus brenvo_audio_set_system_echo_cancellation(BrenvoHandle stack, uint32_t on);
/** The number of rows of the device table (absent devices included); the first use lists the devices. */
BRENVO_API BrenvoStatus brenvo_audio_device_count(BrenvoHandle stack, size_t *out_count);
/**
 * One row of the device table and its name (UTF-8 and a NUL) in buffer. out_len (may be null) gets the name's
 * length plus one, also with status 5 when capacity is short.
 */
BRENVO_API BrenvoStatus brenvo_audio_device_at(BrenvoHandle stack, size_t index, brenvo_audio_device_t *out_device,
                                               char *buffer, size_t capacity, size_t *out_len);
/** Chooses the device a role runs on; 0 follows the platform's default. */
BRENVO_API BrenvoStatus brenvo_audio_select(BrenvoHandle stack, uint32_t role, uint32_t device);
/** A role's selection and the device its stream runs on now (0 when not open); both pointers may be null. */
BRENVO_API BrenvoStatus brenvo_audio_selection(BrenvoHandle stack, uint32_t role, uint32_t *out_selected,
                                               uint32_t *out_running);
/** The device gain of a direction. */
BRENVO_API BrenvoStatus brenvo_audio_gain(BrenvoHandle stack, uint32_t direction, uint32_t *out_gain);
/** Sets the device gain of a direction (the output gain covers the ringer); above 1024 is taken as 1024. */
BRENVO_API BrenvoStatus brenvo_audio_set_gain(BrenvoHandle stack, uint32_t direction, uint32_t gain);
/** The level of the microphone (1) or the speaker (2) stream; 0 when it is not open. */
BRENVO_API BrenvoStatus brenvo_audio_level(BrenvoHandle stack, uint32_t direction, uint32_t *out_peak);
/** 1 when the direction is muted, else 0. */
BRENVO_API BrenvoStatus brenvo_audio_muted(BrenvoHandle stack, uint32_t direction, uint32_t *out_muted);
/** Mutes (not zero) or unmutes (0) a direction of the devices. */
BRENVO_API BrenvoStatus brenvo_audio_set_muted(BrenvoHandle stack, uint32_t direction, uint32_t muted);
/**
 * A call's own gain in a direction (1 what it is sent, 2 what is heard from it). A call the engine does not carry
 * (its media has not started or has ended) is status 9.
 */
BRENVO_API BrenvoStatus brenvo_audio_call_gain(BrenvoHandle stack, BrenvoHandle call, uint32_t direction,
                                               uint32_t *out_gain);
/** Sets a call's own gain in a direction, from the pump's next frame; above 1024 is taken as 1024. */
BRENVO_API BrenvoStatus brenvo_audio_call_set_gain(BrenvoHandle stack, BrenvoHandle call, uint32_t direction,
                                                   uint32_t gain);
/** The level of a call's audio in a direction. */
BRENVO_API BrenvoStatus brenvo_audio_call_level(BrenvoHandle stack, BrenvoHandle call, uint32_t direction,
                                                uint32_t *out_peak);
/** 1 when the call is muted in that direction, else 0. */
BRENVO_API BrenvoStatus brenvo_audio_call_muted(BrenvoHandle stack, BrenvoHandle call, uint32_t direction,
                                                uint32_t *out_muted);
/** Mutes (not zero) or unmutes (0) a call in a direction. */
BRENVO_API BrenvoStatus brenvo_audio_call_set_muted(BrenvoHandle stack, BrenvoHandle call, uint32_t direction,
                                                    uint32_t muted);

/* ------------------------------------------------------------------------ */
/* Call media controls: consent tone, in-band detection and digits          */
/* ------------------------------------------------------------------------ */

/**
 * Starts, replaces or stops (enabled 2) the periodic consent beep on a call whose media this stack runs. The
 * setting stays with the call: media built later starts with it. The beep plays while a local recording runs, to
 * the far end and, with local on, to this end (after the recording took the far end's audio).
 */
BRENVO_API BrenvoStatus brenvo_call_consent_tone(BrenvoHandle stack, BrenvoHandle call,
                                                 const brenvo_consent_tone_t *tone);
/**
 * Starts, replaces or stops (listen 2) listening for call-progress tones, who answered and a machine's beep in
 * the call's received audio; what is heard arrives as kind 49 (progress detected) events.
 */
BRENVO_API BrenvoStatus brenvo_call_detect_progress(BrenvoHandle stack, BrenvoHandle call,
                                                    const brenvo_progress_config_t *config);
/**
 * When the call listens for keypad digits in its received audio, a BrenvoDtmfDetection; digits heard arrive as
 * kind 48 (in-band digit) events. A key that also came as an RFC 4733 event is reported once.
 */
BRENVO_API BrenvoStatus brenvo_call_dtmf_detection(BrenvoHandle stack, BrenvoHandle call, uint32_t mode);
/**
 * Sends keypad digits (UTF-8, not NUL-terminated; a to d taken as A to D): way 1 in the media (RFC 4733 events
 * when negotiated, else tones), 2 INFO with application/dtmf-relay, 3 INFO with application/dtmf, 4 tones in
 * the audio. duration_ms 0 is 100 ms, else 40 to 10000. Status 7 when more than 32 digits would wait.
 */
BRENVO_API BrenvoStatus brenvo_call_send_dtmf(BrenvoHandle stack, BrenvoHandle call, const char *digits,
                                              size_t digits_len, uint32_t way, uint32_t duration_ms,
                                              uint64_t now_ms);

/* ------------------------------------------------------------------------ */
/* Recording a call to a recording server                                   */
/* ------------------------------------------------------------------------ */

/**
 * Records a running call whose media this stack runs to a recording server (RFC 7866): a second call, the
 * recording leg, goes from the call's account to config->server offering two send-only streams, this end's audio
 * (label 1, sent from this_end) and the far end's (label 2, from far_end), with RFC 7865 metadata. The leg's call
 * handle goes to out_recording; its events arrive like any call's. The streams' packets are taken with
 * brenvo_media_poll_recording on the recorded call's media. Status 9 when the call is already recorded or has no
 * running media; status 7 (nothing placed) when the call table is full.
 */
BRENVO_API BrenvoStatus brenvo_call_record_to(BrenvoHandle stack, BrenvoHandle call,
                                              const brenvo_record_config_t *config, BrenvoHandle *out_recording,
                                              uint64_t now_ms);
/** Stops recording a call (the recorded call's handle, not the leg's) and hangs the leg up; 9 when none runs. */
BRENVO_API BrenvoStatus brenvo_call_stop_recording_to(BrenvoHandle stack, BrenvoHandle call, uint64_t now_ms);
/**
 * The next packet a recorded call's media keeps for the recording server, ready to send from the stream's socket
 * to packet->destination; *out_far_end 0 for this end's stream (this_end), 1 for the far end's (far_end). len 0:
 * nothing waits. A packet that does not fit is kept for the next poll (status 5, the needed length in len). At
 * most 100 wait; older ones are dropped.
 */
BRENVO_API BrenvoStatus brenvo_media_poll_recording(BrenvoHandle media, brenvo_media_packet_t *packet,
                                                    uint32_t *out_far_end);

#ifdef __cplusplus
}
#endif

#endif /* BRENVO_H */
