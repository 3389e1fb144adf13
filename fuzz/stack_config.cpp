// The configuration readers over records whose every member comes from the
// input: integers taken as they are, pointers aimed at slices of the input
// with lengths from it. A reader refuses with a status and a message, or
// returns settings; it never reads outside what it was given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/pseudonym.h"
#include "ffi/stack/account_config.h"
#include "ffi/stack/call_config.h"
#include "ffi/stack/config.h"

namespace {

// Names the failed line, so a finding says which check it broke.
void check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

void fuzz_config_event(const brenvo_event_t*, void*) {}

// Fills a record: each 8-byte word of the image is either an integer or, for
// the offsets that hold pointers, a pointer into `text` whose length is the
// word after it (bounded by what remains of `text`).
template <class T>
T fuzz_record(const std::uint8_t* image, std::size_t image_size, const std::vector<std::size_t>& pointer_offsets,
              const std::uint8_t* text, std::size_t text_size) {
    T record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    std::memcpy(&record, image, std::min(image_size, sizeof record));
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t off : pointer_offsets) {
        std::uint64_t start = 0, len = 0;
        std::memcpy(&start, bytes + off, 8);
        std::memcpy(&len, bytes + off + 8, 8);
        const std::size_t s = text_size == 0 ? 0 : start % (text_size + 1);
        const std::size_t n = std::min<std::size_t>(len % 70000, text_size - s);
        const void* p = (len & 1u) != 0 && n == 0 ? nullptr : text + s;
        std::memcpy(bytes + off, &p, sizeof p);
        std::memcpy(bytes + off + 8, &n, sizeof n);
    }
    return record;
}

bool message_ok(const brenvo::ffi::ApiError& e) { return e.status() != 0 && !e.message().empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    if (size < 1) return 0;
    const std::uint8_t which = data[0] % 3;
    ++data;
    --size;
    const std::size_t image = std::min<std::size_t>(size, 512);
    const std::uint8_t* text = data + image;
    const std::size_t text_size = size - image;
    switch (which) {
        case 0: {
            auto c = fuzz_record<brenvo_stack_config_t>(
                data, image, {32, 48, 64, 104, 160, 192, 216, 232, 248, 344, 368, 392}, text, text_size);
            c.size = std::min<std::size_t>(c.size % 600, sizeof c);
            c.event_callback = (c.transport & 0x100) != 0 ? nullptr : fuzz_config_event;
            c.audio_transmit_callback = nullptr;
            auto r = stack::read_stack_config(&c, Instant::from_millis(1));
            if (!r) {
                check(message_ok(r.error()));
            } else {
                check(r->entropy.size() == 32 && r->media_seed.size() == 32);
                // A salt is kept with its label after it; without one the key is a MAC.
                check(r->pseudonym_key.size() ==
                      (r->pseudonym_salted ? c.pseudonym_salt_len + diag::redact::kSaltLabel.size() : 32));
                check(!r->policy.codecs.empty());
                check(media::frame_length_fits(r->policy.frame_ms, r->policy.codecs));
            }
            break;
        }
        case 1: {
            auto c = fuzz_record<brenvo_call_config_t>(data, image, {8, 24, 40, 64, 104, 128}, text, text_size);
            c.headers = nullptr;
            c.size = std::min<std::size_t>(c.size % 200, sizeof c);
            auto rec = stack::read_call_config(&c);
            if (!rec) {
                check(message_ok(rec.error()));
                break;
            }
            auto media = stack::read_media_address(*rec);
            auto toggles = stack::read_media_toggles(*rec);
            auto codecs = stack::read_call_codecs(*rec);
            auto text_address = stack::read_text_address(*rec, media && media->has_value());
            auto destination = stack::read_destination(*rec, [](std::uint32_t t) { return t < 2; });
            for (const ffi::ApiError* e : {media ? nullptr : &media.error(), toggles ? nullptr : &toggles.error(),
                                           codecs ? nullptr : &codecs.error(),
                                           text_address ? nullptr : &text_address.error(),
                                           destination ? nullptr : &destination.error()}) {
                if (e != nullptr) check(message_ok(*e));
            }
            if (toggles && codecs) {
                auto merged = stack::apply_call_overrides(stack::MediaPolicy{}, stack::SrtpPolicy::Required, *toggles,
                                                          *codecs);
                if (!merged) check(message_ok(merged.error()));
            }
            // The header list over the text as (name, value) pairs.
            std::vector<brenvo_header_t> headers;
            for (std::size_t i = 0; i + 4 <= text_size && headers.size() < 70; i += 4) {
                const std::size_t n = text[i] % 16, v = text[i + 1] % 16;
                if (i + 4 + n + v > text_size) break;
                headers.push_back(brenvo_header_t{reinterpret_cast<const char*>(text + i + 4), n,
                                                  reinterpret_cast<const char*>(text + i + 4 + n), v});
                i += n + v;
            }
            auto list = stack::read_headers(headers.data(), headers.size(),
                                            (which & 1) != 0 ? stack::HeaderListMode::Call : stack::HeaderListMode::Register,
                                            text_size % 2 == 0);
            if (!list) check(message_ok(list.error()));
            else check(list->size() == headers.size());
            break;
        }
        default: {
            auto c = fuzz_record<brenvo_account_config_t>(
                data, image,
                {8, 24, 40, 56, 72, 88, 104, 120, 168, 184, 200, 224, 264, 288, 312, 328, 344, 360, 400, 416, 448, 464,
                 480},
                text, text_size);
            c.headers = nullptr;
            c.headers_len = 0;
            c.size = std::min<std::size_t>(c.size % 600, sizeof c);
            auto pre = stack::read_account_preamble(&c);
            if (!pre) {
                check(message_ok(pre.error()));
                break;
            }
            stack::AccountContext context;
            context.has_transport = [](std::uint32_t t) { return t == 0; };
            context.wall_clock_known = (c.privacy & 64) != 0;
            auto account = stack::read_account_members(*pre, context);
            if (!account) check(message_ok(account.error()));
            break;
        }
    }
    return 0;
}
