#pragma once
// The endpoint's dialogs by name: Call-ID byte for byte, tags ignoring ASCII
// case (dialog::keys_equal). An open-addressing table with linear probing;
// each entry keeps its key's hash and a packed copy of the key's texts, so a
// lookup reads the table and one text block, never the dialog records. The
// hash is keyed from the stack's entropy, so that names a peer chooses cannot
// be made to pile up in one run of the table. Nothing iterates the table:
// its order never reaches an outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/dialog.h"
#include "core/endpoint/identifier.h"
#include "core/endpoint/types.h"

namespace brenvo::endpoint {

class DialogIndex {
public:
    // Keyed with zeros: for tests and tables no peer writes to.
    DialogIndex() = default;
    explicit DialogIndex(const Identifier& entropy) noexcept;

    // Files `id` under `key`, in place of a dialog filed under an equal key.
    void assign(const dialog::DialogKey& key, DialogId id);
    std::optional<DialogId> find(const dialog::DialogKey& key) const noexcept;
    std::optional<DialogId> find(const dialog::BorrowedKey& key) const noexcept;
    // Removes the entry of `key` when it names `id` (a dialog filed later
    // under an equal name keeps its entry).
    void erase(const dialog::DialogKey& key, DialogId id) noexcept;
    std::size_t size() const noexcept { return size_; }

private:
    struct Texts {
        std::string_view call_id;
        std::string_view local_tag;
        std::optional<std::string_view> remote_tag;
    };
    struct Entry {
        std::uint64_t hash = 0;
        DialogId id{};
        // Call-ID, local tag and remote tag, one after another, the tags
        // folded to lower case (ASCII letters only, as keys_equal compares).
        std::string texts;
        std::uint32_t call_id_size = 0;
        std::uint32_t local_size = 0;
        std::uint32_t remote_size = 0;
        bool has_remote = false;
        bool used = false;
    };

    static Texts texts_of(const dialog::DialogKey& key) noexcept;
    static Texts texts_of(const dialog::BorrowedKey& key) noexcept;
    static bool matches(const Entry& e, std::uint64_t hash, const Texts& t) noexcept;
    std::uint64_t hash(const Texts& t) const noexcept;
    // The position of the entry named `t`, or none.
    std::optional<std::size_t> position(const Texts& t) const noexcept;
    void grow();

    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
    std::vector<Entry> slots_;  // a power of two in size, at most half used
    std::size_t size_ = 0;
};

}  // namespace brenvo::endpoint
