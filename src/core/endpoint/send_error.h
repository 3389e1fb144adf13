/*
 * Describes refusals as plain values: a kind, plus the detail that some kinds need. Each struct
 * serves one sort of operation, and where message() is declared it turns kind and detail into
 * text. SendError is nested in the ACK and PRACK errors, so that a failure while building or
 * sending keeps its own reason.
 */
#pragma once
// Why the endpoint refused to send or answer something; each with its fixed text.

#include <cstdint>
#include <string>

#include "core/endpoint/dialog.h"
#include "core/message/address.h"
#include "core/message/errors.h"

namespace brenvo::endpoint {

// Only the detail that belongs to kind has meaning; the rest stay at their defaults. The static
// makers below keep the two in step.
struct SendError {
    enum class Kind : std::uint8_t {
        MissingField,
        UnknownTransport,
        Build,
        NotKeyable,
        NeedsStreamTransport,
        NoSuchDialog,
        Dialog,
        WrongMethod,
        InviteInProgress,
        LimitReached,
        SipsNeedsTls
    };
    Kind kind = Kind::MissingField;
    // The pointer is kept, not the text, so missing() needs a string that outlives the error, such
    // as a literal.
    const char* field = "";  // MissingField
    message::BuildError build = {};
    message::FieldError key = {};
    dialog::DialogError dialog = {};
    std::uint64_t limit = 0;

    static SendError of(Kind k) { return SendError{k, "", {}, {}, {}, 0}; }
    static SendError missing(const char* name) { return SendError{Kind::MissingField, name, {}, {}, {}, 0}; }
    static SendError of_build(message::BuildError e) { return SendError{Kind::Build, "", e, {}, {}, 0}; }
    static SendError not_keyable(message::FieldError e) { return SendError{Kind::NotKeyable, "", {}, e, {}, 0}; }
    static SendError of_dialog(dialog::DialogError e) { return SendError{Kind::Dialog, "", {}, {}, e, 0}; }
    static SendError limit_reached(std::uint64_t n) { return SendError{Kind::LimitReached, "", {}, {}, {}, n}; }

    std::string message() const;
};

struct RespondError {
    enum class Kind : std::uint8_t { NoSuchTransaction, Build, TooLate, MustBeReliable, NotProvisional, NotOffered,
                                     StillUnacknowledged };
    Kind kind = Kind::NoSuchTransaction;
    message::BuildError build = {};
    std::string message() const;
};

struct AckError {
    enum class Kind : std::uint8_t { NoSuchDialog, Build, NotAnswered, AlreadyAcknowledged, NotOurCall };
    Kind kind = Kind::NoSuchDialog;
    // A SendError and not a BuildError, because build_in_dialog can also fail on the transport or
    // the datagram size.
    SendError build = {};
    std::string message() const;
};

struct PrackError {
    enum class Kind : std::uint8_t { Send, UnknownProvisional, DialogGone };
    Kind kind = Kind::UnknownProvisional;
    SendError send = {};
};

// No display texts: callers only tell success from failure.
struct CancelError {
    enum class Kind : std::uint8_t { Build, NoSuchTransaction, TooLate };
    Kind kind = Kind::NoSuchTransaction;
    message::BuildError build = {};
};

}  // namespace brenvo::endpoint
