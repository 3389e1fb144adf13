/*
 * Makes test tones, measures what came out at the far side, and carries datagrams between two
 * ends. A test opens both sockets first, since each media is built with the other end's address,
 * and then puts a media in each UdpEnd. pump exchanges pending datagrams until both ends fall
 * quiet, while send and drain move them step by step during audio. They all pass the link's now to
 * the media, and nothing here advances it, so the caller decides how fast protocol time runs.
 */
#pragma once
// Call medias on real loopback UDP sockets with a driven clock: what a capture or
// a poll hands out is sent with sendto, what arrives is read with recvfrom and
// handed to receive. Optional loss and reordering on the way.

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../../dtls/certificate_maker.h"
#include "engine/call_media/call_media.h"
#include "loopback.h"

namespace brenvo::call_media::interop {

namespace lb = brenvo::test::loopback;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

// The phase comes from start + i, so frames made with start = 160 * f join without a jump. The
// level sets the peak: -12 dBFS gives 32767 * 0.2512, about 8231.
inline Samples tone(std::uint32_t rate, double hertz, double dbfs, std::size_t count, std::size_t start = 0) {
    Samples s(count);
    const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
    for (std::size_t i = 0; i < count; ++i) {
        s[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2.0 * M_PI * hertz * static_cast<double>(start + i) / rate)));
    }
    return s;
}

// Best SNR over lags up to max_lag with a least-squares gain, from `skip` on.
inline double aligned_snr(const Samples& want, const Samples& got, std::size_t max_lag, std::size_t skip) {
    double best = -100.0;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        double rr = 0, rg = 0, gg = 0;
        for (std::size_t i = skip; i + lag < got.size() && i < want.size(); ++i) {
            const double r = want[i], g = got[i + lag];
            rr += r * r;
            rg += r * g;
            gg += g * g;
        }
        // A silent side would divide by zero here or below, so that lag is passed over; if none
        // can be judged the result stays -100.
        if (rr == 0 || gg == 0) continue;
        const double gain = rg / gg;
        // With this gain the noise is what scaling cannot explain: if got is want at half level,
        // the gain is 2 and the noise 0. Rounding can push it to zero or below, which counts as
        // 200 dB.
        const double noise = rr - 2 * gain * rg + gain * gain * gg;
        best = std::max(best, noise <= 0 ? 200.0 : 10.0 * std::log10(rr / noise));
    }
    return best;
}

// Pearson correlation at the best lag (speech through a lossy codec).
inline double best_correlation(const Samples& want, const Samples& got, std::size_t max_lag, std::size_t skip) {
    double best = -1.0;
    for (std::size_t lag = 0; lag <= max_lag; lag += 1) {
        double sw = 0, sg = 0, ww = 0, gg = 0, wg = 0;
        std::size_t n = 0;
        for (std::size_t i = skip; i + lag < got.size() && i < want.size(); ++i, ++n) {
            const double w = want[i], g = got[i + lag];
            sw += w, sg += g, ww += w * w, gg += g * g, wg += w * g;
        }
        if (n == 0) continue;
        // These are covariance and variances times n; the factor cancels in the quotient below, so
        // level and constant offset do not matter. A constant signal has no variance and is
        // skipped.
        const double cov = wg - sw * sg / n, vw = ww - sw * sw / n, vg = gg - sg * sg / n;
        if (vw <= 0 || vg <= 0) continue;
        best = std::max(best, cov / std::sqrt(vw * vg));
    }
    return best;
}

inline double crossing_frequency(const Samples& s, std::size_t from, std::uint32_t rate) {
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = from + 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    // N upward crossings span N - 1 periods: 101 crossings over 800 samples at 8000 Hz give 100 *
    // 8000 / 800 = 1000 Hz. Fewer than two give 0.
    return count < 2 ? 0.0 : double(count - 1) * rate / double(last - first);
}

inline double rms_dbfs(const Samples& s, std::size_t from) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
    // The factor sqrt(2) turns a sine's RMS into its peak, so a tone made at -12 dBFS reads as -12
    // here. Silence or an empty range reads -200.
    return n == 0 || sum == 0 ? -200.0 : 20.0 * std::log10(std::sqrt(sum / n) * std::sqrt(2.0) / 32767.0);
}

struct UdpIdentity {
    std::shared_ptr<const DtlsIdentity> shared;
    std::string fingerprint;
};

inline UdpIdentity udp_identity(const std::string& label) {
    auto key = dtls::test::key_from_label(label);
    auto cert = dtls::test::self_signed_certificate(key, label);
    std::string text;
    // The fingerprint must be taken while cert is still whole; the return below moves it away.
    dtls::format_fingerprint(dtls::certificate_fingerprint(cert), text);
    return {std::make_shared<const DtlsIdentity>(DtlsIdentity{std::move(key), std::move(cert)}), text};
}

// One end: a media and the socket it owns.
struct UdpEnd {
    lb::Socket socket = lb::udp_socket();
    SharedCallMedia media;
    SocketAddress address() const { return socket.local(); }
};

class UdpLink {
public:
    Instant now = Instant::from_millis(5'000'000);
    std::function<bool(const Bytes&)> drop;  // true: the datagram is lost
    std::size_t reorder_every = 0;           // hold every n-th RTP datagram back by one

    void send(UdpEnd& from, const MediaDatagram& d) {
        if (!d.destination) return;
        Bytes bytes(d.payload.begin(), d.payload.end());
        if (drop && drop(bytes)) return;
        ++sent_;
        // With 7, the seventh datagram that gets past drop waits until the eighth has gone out.
        // Only one is held at a time, so a second never overwrites it.
        if (reorder_every && sent_ % reorder_every == 0 && !held_) {
            held_ = std::make_pair(*d.destination, std::move(bytes));
            held_from_ = &from;
            return;
        }
        lb::send_to(from.socket, *d.destination, bytes);
        // Either end's next datagram releases the held one, which leaves through its own socket to
        // keep its source address. Without a later send it stays held.
        if (held_) {
            lb::send_to(held_from_->socket, held_->first, held_->second);
            held_.reset();
        }
    }

    // Reads everything waiting on the end's socket into its media.
    std::size_t drain(UdpEnd& end, int wait_ms = 0) {
        std::size_t n = 0;
        for (int k = 0; k < 256; ++k) {
            // Only the first look waits; the rest take what is already queued.
            if (!end.socket.readable(k == 0 ? wait_ms : 0)) break;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            Bytes buf(2048);
            const ssize_t got =
                ::recvfrom(end.socket.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 0) break;
            buf.resize(static_cast<std::size_t>(got));
            outcomes.push_back(receive(*end.media, buf, lb::from_sockaddr(from), now));
            ++n;
        }
        return n;
    }

    void pump(UdpEnd& a, UdpEnd& b) {
        for (int round = 0; round < 32; ++round) {
            bool moved = false;
            for (UdpEnd* e : {&a, &b}) {
                while (auto d = poll_transmit(*e->media, now)) {
                    send(*e, *d);
                    moved = true;
                }
            }
            const std::size_t got = drain(a, 2) + drain(b, 2);
            // A round that sent something is followed by another even if nothing arrived, up to 32
            // rounds.
            if (!moved && got == 0) return;
        }
    }

    std::vector<ReceiveOutcome> outcomes;

private:
    std::size_t sent_ = 0;
    std::optional<std::pair<SocketAddress, Bytes>> held_;
    UdpEnd* held_from_ = nullptr;
};

}  // namespace brenvo::call_media::interop
