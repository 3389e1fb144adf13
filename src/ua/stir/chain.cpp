/*
 * Decides whether a PASSporT is fresh, signed by a certificate that chains to a configured anchor,
 * entitled to its originating number and not seen before. check_certificate runs these steps in
 * turn and stops at the first failure: the decoded bundle goes to build_chain, which finds a path
 * by names and signatures, and check_path then judges the dates, extensions and role of each
 * certificate on it. Anchors are loaded separately by read_trust_anchors. The ReplayCache is the
 * state that lasts between calls, and it is consulted last.
 */
#include "ua/stir/chain.h"

#include <algorithm>

#include "crypto/der.h"
#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "ua/stir/pem.h"

namespace brenvo::stir {

std::string_view message(TrustAnchorError e) noexcept {
    switch (e) {
        case TrustAnchorError::Unreadable: return "unreadable trust anchor";
        case TrustAnchorError::TooLarge: return "trust anchor too large";
        case TrustAnchorError::NoAnchor: return "no trust anchor";
        case TrustAnchorError::NotP256: return "trust anchor key is not P-256";
    }
    return "";
}

// All or nothing: anchors are gathered in a local vector and appended only once every certificate
// has proved usable, so a failure leaves `out` untouched. The result counts the new ones: with 2
// anchors held and 3 read it is 3, and `out` holds 5.
Result<std::size_t, TrustAnchorError> read_trust_anchors(ByteView bytes, std::vector<TrustAnchor>& out) {
    auto bundle = pem::read_bundle(bytes);
    if (!bundle) {
        switch (bundle.error()) {
            case BadIdentityInfo::NoCertificate: return fail(TrustAnchorError::NoAnchor);
            case BadIdentityInfo::TooLarge: return fail(TrustAnchorError::TooLarge);
            default: return fail(TrustAnchorError::Unreadable);
        }
    }
    std::vector<TrustAnchor> read;
    for (const auto& der : *bundle) {
        auto cert = certificate::decode(der);
        if (!cert) {
            return fail(cert.error() == CertificateError::TooLarge ? TrustAnchorError::TooLarge
                                                                    : TrustAnchorError::Unreadable);
        }
        auto key = certificate::p256_key(*cert);
        if (!key) return fail(TrustAnchorError::NotP256);
        read.push_back(TrustAnchor{std::move(cert->subject), std::move(*key)});
    }
    const std::size_t n = read.size();
    for (auto& a : read) out.push_back(std::move(a));
    return n;
}

namespace {

// An empty optional means the extension or field was absent, which check_path treats differently
// from a present zero: no path_len sets no limit, and no key_usage forbids nothing.
struct Extensions {
    std::optional<TnAuthList> tn_auth;
    bool has_basic_constraints = false;
    bool ca = false;
    std::optional<std::uint64_t> path_len;
    std::optional<std::uint16_t> key_usage;  // bit 0 the most significant of the first octet
};

// Both fields are optional, so an empty SEQUENCE is valid and leaves `ca` false. On failure `out`
// may be partly filled, and read_extensions then discards it.
bool read_basic_constraints(ByteView value, Extensions& out) {
    auto seq = der::read_exact(value, 0x30);
    if (!seq) return false;
    ByteView c = *seq;
    if (!c.empty() && c[0] == 0x01) {
        auto b = der::read_element(c, 0x01);
        if (!b || b->content.size() != 1 || (b->content[0] != 0x00 && b->content[0] != 0xFF)) return false;
        out.ca = b->content[0] == 0xFF;
        c = b->rest;
    }
    if (!c.empty()) {
        auto i = der::read_element(c, 0x02);
        if (!i) return false;
        auto v = der::read_uint(i->content);
        if (!v || *v > 255 || !i->rest.empty()) return false;
        out.path_len = *v;
    }
    out.has_basic_constraints = true;
    return true;
}

bool read_key_usage(ByteView value, Extensions& out) {
    auto bits = der::read_exact(value, 0x03);
    if (!bits || bits->empty()) return false;
    const std::uint8_t unused = (*bits)[0];
    const std::size_t octets = bits->size() - 1;
    // Refusing unused bits without data octets also keeps the subtraction below from wrapping.
    if (unused > 7 || (octets == 0 && unused != 0)) return false;
    // Three octets carry at least 24 - 7 = 17 bits, so this leaves at most two and the reads below
    // cover them all. The content 02 04 gives 0x0400, which is kKeyCertSign.
    if (octets * 8 - unused > 16) return false;
    std::uint16_t usage = 0;
    if (octets >= 1) usage = static_cast<std::uint16_t>((*bits)[1] << 8);
    if (octets >= 2) usage = static_cast<std::uint16_t>(usage | (*bits)[2]);
    out.key_usage = usage;
    return true;
}

constexpr std::uint16_t kDigitalSignature = 0x8000;  // bit 0
constexpr std::uint16_t kKeyCertSign = 0x0400;       // bit 5

Result<Extensions, ChainError> read_extensions(const Certificate& cert, std::uint64_t depth) {
    Extensions out;
    if (!cert.extensions) return out;
    const auto& list = *cert.extensions;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        // Runs before the identifier is looked at, so a repeated extension is refused even when it
        // is unknown and not critical.
        for (std::size_t k = 0; k < i; ++k) {
            if (list[k].extn_id == e.extn_id) return fail(ChainError{ChainReason::DuplicateExtension, depth});
        }
        const ChainError unreadable{ChainReason::UnreadableExtension, depth};
        if (e.extn_id == oid::kTnAuthList) {
            auto parsed = tn_auth::parse(e.extn_value);
            if (!parsed) return fail(unreadable);
            out.tn_auth = std::move(*parsed);
        } else if (e.extn_id == oid::kBasicConstraints) {
            if (!read_basic_constraints(e.extn_value, out)) return fail(unreadable);
        } else if (e.extn_id == oid::kKeyUsage) {
            if (!read_key_usage(e.extn_value, out)) return fail(unreadable);
        } else if (e.critical) {
            return fail(ChainError{ChainReason::UnrecognisedCriticalExtension, depth});
        }
    }
    return out;
}

// Greedy, no backtracking: anchors first, then the bundle in order.
Result<std::vector<const Certificate*>, StirError> build_chain(const std::vector<Certificate>& bundle,
                                                               const std::vector<TrustAnchor>& anchors) {
    // The bundle must not be empty, and the leaf must be its first certificate. The path holds
    // pointers into the bundle, so the bundle has to outlive it and must not be resized. The
    // matching anchor itself is not part of the path.
    std::vector<const Certificate*> path{&bundle.front()};
    std::vector<bool> used(bundle.size(), false);
    used[0] = true;
    std::optional<ChainError> first;
    const auto remember = [&](const ChainError& e) {
        if (!first) first = e;
    };
    // Ends because each round either returns or marks one more bundle entry as used, which also
    // stops certificates that name each other as issuer from looping.
    while (true) {
        const Certificate& current = *path.back();
        const std::uint64_t d = path.size() - 1;
        for (const auto& anchor : anchors) {
            if (!(anchor.subject == current.issuer)) continue;
            auto ok = certificate::verify_signed_by(current, anchor.key, d);
            if (ok) return path;
            remember(ok.error());
        }
        bool extended = false;
        for (std::size_t i = 0; i < bundle.size() && !extended; ++i) {
            if (used[i] || !(bundle[i].subject == current.issuer)) continue;
            const auto key = certificate::p256_key(bundle[i]);
            if (!key) {
                // The fault lies in the candidate, which would stand one place above the current
                // certificate, hence d + 1. A failed signature belongs to the current certificate
                // and is reported at d.
                remember(ChainError{ChainReason::UnsupportedAlgorithm, d + 1});
                continue;
            }
            auto ok = certificate::verify_signed_by(current, *key, d);
            if (!ok) {
                remember(ok.error());
                continue;
            }
            used[i] = true;
            path.push_back(&bundle[i]);
            extended = true;
        }
        if (!extended) {
            // A name that matched but failed its check says more than Untrusted, so the first such
            // failure is reported. Failures met on the way are dropped when a path is found.
            if (first) return fail(StirError::of(*first));
            return fail(StirError::of(StirError::Kind::Untrusted));
        }
    }
}

// Dates, extensions and the fitness of each certificate for its place; the
// leaf's TNAuthList.
Result<std::optional<TnAuthList>, StirError> check_path(const std::vector<const Certificate*>& path,
                                                        std::uint64_t now) {
    std::optional<TnAuthList> leaf_list;
    for (std::size_t d = 0; d < path.size(); ++d) {
        const Certificate& cert = *path[d];
        // Both ends of the validity period are inclusive.
        if (now < cert.not_before) return fail(StirError::at_depth(StirError::Kind::NotYetValid, d));
        if (cert.not_after < now) return fail(StirError::at_depth(StirError::Kind::Expired, d));
        auto ext = read_extensions(cert, d);
        if (!ext) return fail(StirError::of(ext.error()));
        const auto forbids = [&](std::uint16_t usage) { return ext->key_usage && (*ext->key_usage & usage) == 0; };
        // The leaf must be allowed to sign and hold a P-256 key; those above it must be CAs
        // allowed to sign certificates. Only the leaf's TNAuthList is returned, and its absence is
        // not an error here.
        if (d == 0) {
            if (forbids(kDigitalSignature)) return fail(StirError::of(ChainError{ChainReason::KeyUsageForbids, 0}));
            if (!certificate::p256_key(cert)) return fail(StirError::of(ChainError{ChainReason::UnsupportedAlgorithm, 0}));
            leaf_list = std::move(ext->tn_auth);
        } else {
            if (!ext->has_basic_constraints || !ext->ca) return fail(StirError::of(ChainError{ChainReason::IssuerNotCa, d}));
            if (forbids(kKeyCertSign)) return fail(StirError::of(ChainError{ChainReason::KeyUsageForbids, d}));
            // d - 1 is the number of intermediates below this certificate, not counting the leaf.
            // A path_len of 0 therefore passes at depth 1 and fails at depth 2.
            if (ext->path_len && *ext->path_len < d - 1) return fail(StirError::of(ChainError{ChainReason::PathTooLong, d}));
        }
    }
    return leaf_list;
}

// `low` must already be in low-s form, like the stored signature. For an ECDSA signature (r, s),
// (r, n - s) verifies too, and without the common form that twin would look like a new PASSporT.
bool same_passport(const ReplayEntry& e, const Passport& p, const Es256Signature& low) {
    return e.iat == p.iat && e.signature == low && e.orig == p.orig && e.tn == p.dest.tn && e.uri == p.dest.uri;
}

}  // namespace

bool ReplayCache::check_and_add(const Passport& passport, const RequestKey& request, std::uint64_t now) {
    // An entry is kept through iat plus the freshness window of the current call: with iat 1000
    // and 60 seconds it is still there at 1060 and gone at 1061. The sum saturates instead of
    // wrapping, which would drop the entry early.
    brenvo::erase_if(entries_, [&](const ReplayEntry& e) {
        const std::uint64_t until = e.iat > UINT64_MAX - passport.freshness_seconds ? UINT64_MAX
                                                                                     : e.iat + passport.freshness_seconds;
        return until < now;
    });
    const Es256Signature low = es256_low_s(passport.signature);
    for (const auto& e : entries_) {
        if (!same_passport(e, passport, low)) continue;
        // Only the same INVITE reaching another of the agent's accounts may be
        // verified again.
        const bool another_account_same_invite =
            request.text && e.request.text == request.text && e.request.receiving_account != request.receiving_account;
        // The search goes on after an allowed match, because a later entry may record this same
        // account. Accounts 1 and 2 may each verify the INVITE once; a second try by account 2
        // passes over the first entry and is caught by its own.
        if (!another_account_same_invite) return true;
    }
    // The oldest entry makes room. The empty check matters for a limit of 0, where the cache still
    // holds the latest entry.
    if (entries_.size() >= limit_ && !entries_.empty()) entries_.pop_front();
    entries_.push_back(ReplayEntry{passport.orig, passport.dest.tn, passport.dest.uri, low, passport.iat, request});
    return false;
}

Result<VerifiedPassport, StirError> check_certificate(const Passport& passport, ByteView certificate_bytes,
                                                      const std::vector<TrustAnchor>& anchors, std::uint64_t now,
                                                      ReplayCache& replay, const RequestKey& request) {
    if (auto fresh = check_freshness(passport, now); !fresh) return fail(fresh.error());
    auto bundle = pem::read_bundle(certificate_bytes, kMaxBundleBytes, kMaxBundleCertificates);
    if (!bundle) return fail(StirError::of(bundle.error()));
    std::vector<Certificate> certs;
    certs.reserve(bundle->size());
    for (const auto& der : *bundle) {
        auto cert = certificate::decode(der);
        if (!cert) {
            return fail(StirError::of(cert.error() == CertificateError::TooLarge ? BadIdentityInfo::TooLarge
                                                                                 : BadIdentityInfo::Unreadable));
        }
        certs.push_back(std::move(*cert));
    }
    // `certs` must not change from here on, since the path points into it.
    auto path = build_chain(certs, anchors);
    if (!path) return fail(path.error());
    auto leaf_list = check_path(*path, now);
    if (!leaf_list) return fail(leaf_list.error());

    const auto leaf_key = certificate::p256_key(certs.front());
    const auto digest = digest::sha256(as_bytes(passport.signing_input));
    if (!leaf_key || !crypto::ecdsa::verify_raw(*leaf_key, digest, passport.signature)) {
        return fail(StirError::of(StirError::Kind::BadSignature));
    }
    std::optional<Coverage> coverage;
    // A leaf without a TNAuthList leaves coverage empty and ends as NumberNotCovered.
    if (*leaf_list) coverage = tn_auth::covers(passport.orig, **leaf_list, passport.accept_service_provider_codes);
    if (!coverage) return fail(StirError::of(StirError::Kind::NumberNotCovered));
    // Comes last because it records the PASSporT: one that failed an earlier check must not take
    // up room or make a later valid attempt look like a replay.
    if (replay.check_and_add(passport, request, now)) {
        return fail(StirError::stale_of(StaleKind::Replayed, passport.date.value_or(0), passport.iat, now));
    }
    return VerifiedPassport{passport.orig,        passport.dest,   passport.info, passport.iat,
                            passport.attestation, passport.origid, std::move(*coverage)};
}

}  // namespace brenvo::stir
